// The statement engine against SQLite's own C interface, and the session
// store.  Inserts and selects by key through named statements with JSON
// parameters and rows, beside the same statements prepared once on the raw
// API over a connection opened the same way (SQLite's own locking off: the
// engine serialises its connection itself).  The raw select reads the same
// four columns into the same kind of result as the engine, a list of
// QJsonObject rows built the cheapest way Qt offers (a copy of an object
// that already holds the column names, filled in place); beside it, for
// scale, the raw select into plain C++ rows.  Engine and raw API take turns,
// the order swapped every round, and each round's ratio compares the two
// runs next to each other, on the same processor (a different one each
// round).  Then session get/set per second.
//
// Goals: the engine's select and insert at 0.5x the raw API or better (per
// round, median), session get at 100k/s or better.
//
//   bench_sqlite [rows, default 50000] [rounds, default 7 or one per processor]
//   bench_sqlite --callgrind [rows, default 4000]
//     instructions per select under valgrind's callgrind, a CPU cost that the
//     machine's load does not move: the engine, the raw API into JSON rows
//     and into plain rows.

#include "benchutil.h"
#include "hx2dbsqlite.h"
#include "hx2sessiondb.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QVector>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

const char Schema[] = "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, size INTEGER, ratio REAL);";
const char Insert[] = "INSERT INTO item (name, size, ratio) VALUES (:name, :size, :ratio);";
const char Select[] = "SELECT id, name, size, ratio FROM item WHERE id = :id;";
// The engine's connection flags, for the raw side too.
const int OpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

struct Figures
{
    double insert = 0; // operations per second
    double select = 0;
};

// The engine with its rows: the statements loaded, the parameter objects
// made beforehand (they are the caller's).
class EngineSide
{
public:
    explicit EngineSide(int rows)
    {
        if (!creator.open() || creator.write(Schema) < 0 || !creator.flush())
            std::abort();
        db.loadSqlCreator(creator.fileName());
        if (!db.open(QString()))
            std::abort();
        db.loadSqlEngine(QStringLiteral("SQL: item_append\n%1\nSQL: item_acquit\n%2\n")
                             .arg(QLatin1String(Insert), QLatin1String(Select)));
        inserts.reserve(rows);
        selects.reserve(rows);
        for (int i = 0; i < rows; ++i) {
            inserts.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("item")},
                                       {QStringLiteral("size"), i},
                                       {QStringLiteral("ratio"), i * 0.5}});
            selects.append(QJsonObject{{QStringLiteral("id"), i + 1}});
        }
    }
    __attribute__((noinline)) void insertAll()
    {
        int changes = 0;
        qint64 lastId = 0;
        db.transactionBegin();
        for (const QJsonObject &row : qAsConst(inserts)) {
            if (!db.call(changes, lastId, append, row))
                std::abort();
        }
        db.transactionCommit();
    }
    // Selects rows from..to-1 by key; the sum of their sizes.
    __attribute__((noinline)) qint64 selectRange(int from, int to)
    {
        int changes = 0;
        qint64 lastId = 0;
        qint64 sum = 0;
        QList<QJsonObject> out;
        for (int i = from; i < to; ++i) {
            out.clear();
            if (!db.call(changes, lastId, out, acquit, selects[i]))
                std::abort();
            sum += out.value(0).value(QLatin1String("size")).toInt();
        }
        return sum;
    }

    QTemporaryFile creator;
    HX2DBSqlite db;
    QVector<QJsonObject> inserts;
    QVector<QJsonObject> selects;
    const QString append = QStringLiteral("item_append");
    const QString acquit = QStringLiteral("item_acquit");
};

// One row of the raw select in plain C++.
struct PlainRow
{
    qint64 id = 0;
    std::string name;
    qint64 size = 0;
    double ratio = 0;
};

class RawSide
{
public:
    explicit RawSide(int rows) : rows(rows)
    {
        sqlite3_open_v2("", &db, OpenFlags, nullptr);
        sqlite3_exec(db, Schema, nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, Insert, -1, &insert, nullptr);
        sqlite3_prepare_v2(db, Select, -1, &select, nullptr);
        name = sqlite3_bind_parameter_index(insert, ":name");
        size = sqlite3_bind_parameter_index(insert, ":size");
        ratio = sqlite3_bind_parameter_index(insert, ":ratio");
        id = sqlite3_bind_parameter_index(select, ":id");
        // The row object every select fills: the column names, lower case,
        // in the object's own order.
        for (int c = 0; c < sqlite3_column_count(select); ++c) {
            const QString key = QString::fromUtf8(sqlite3_column_name(select, c)).toLower();
            shape.insert(key, QJsonValue());
            keys.push_back(key);
        }
        for (const QString &key : keys)
            places.push_back(int(std::distance(shape.constBegin(), shape.constFind(key))));
    }
    ~RawSide()
    {
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
    __attribute__((noinline)) void insertAll()
    {
        sqlite3_exec(db, "begin transaction", nullptr, nullptr, nullptr);
        for (int i = 0; i < rows; ++i) {
            sqlite3_bind_text(insert, name, "item", 4, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, size, i);
            sqlite3_bind_double(insert, ratio, i * 0.5);
            if (sqlite3_step(insert) != SQLITE_DONE)
                std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
    }
    // The same select as the engine's, every column read into a JSON row of
    // a list (NULL and BLOB columns would be left out, as the engine does).
    __attribute__((noinline)) qint64 selectJsonRange(int from, int to)
    {
        qint64 sum = 0;
        QList<QJsonObject> out;
        for (int i = from; i < to; ++i) {
            out.clear();
            sqlite3_bind_int64(select, id, i + 1);
            int rc;
            while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
                QJsonObject row = shape;
                const QJsonObject::iterator first = row.begin();
                for (int c = 0; c < int(keys.size()); ++c) {
                    QJsonValueRef v = (first + places[size_t(c)]).value();
                    switch (sqlite3_column_type(select, c)) {
                    case SQLITE_INTEGER: v = QJsonValue(qint64(sqlite3_column_int64(select, c))); break;
                    case SQLITE_FLOAT: v = QJsonValue(sqlite3_column_double(select, c)); break;
                    case SQLITE_TEXT:
                        v = QJsonValue(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, c)),
                                                         sqlite3_column_bytes(select, c)));
                        break;
                    default: break;
                    }
                }
                out.append(row);
            }
            if (rc != SQLITE_DONE)
                std::abort();
            sqlite3_reset(select);
            sum += out.value(0).value(QLatin1String("size")).toInt();
        }
        return sum;
    }
    // The same select into plain C++ rows.
    __attribute__((noinline)) qint64 selectPlainRange(int from, int to)
    {
        qint64 sum = 0;
        std::vector<PlainRow> out;
        for (int i = from; i < to; ++i) {
            out.clear();
            sqlite3_bind_int64(select, id, i + 1);
            int rc;
            while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
                PlainRow row;
                row.id = sqlite3_column_int64(select, 0);
                row.name.assign(reinterpret_cast<const char *>(sqlite3_column_text(select, 1)),
                                size_t(sqlite3_column_bytes(select, 1)));
                row.size = sqlite3_column_int64(select, 2);
                row.ratio = sqlite3_column_double(select, 3);
                out.push_back(std::move(row));
            }
            if (rc != SQLITE_DONE)
                std::abort();
            sqlite3_reset(select);
            sum += out.empty() ? 0 : out.front().size;
        }
        return sum;
    }

    const int rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *select = nullptr;
    int name = 0, size = 0, ratio = 0, id = 0;
    QJsonObject shape;
    std::vector<QString> keys;
    std::vector<int> places;
};

qint64 expectedSum(int rows) { return qint64(rows) * (rows - 1) / 2; }

Figures engine(int rows)
{
    EngineSide e(rows);
    Figures f;
    auto start = Clock::now();
    e.insertAll();
    f.insert = rows / seconds(start);
    start = Clock::now();
    if (e.selectRange(0, rows) != expectedSum(rows))
        std::abort();
    f.select = rows / seconds(start);
    return f;
}

// The raw insert and both raw selects (into JSON rows and into plain rows).
Figures raw(int rows, double &plainSelect)
{
    RawSide r(rows);
    Figures f;
    auto start = Clock::now();
    r.insertAll();
    f.insert = rows / seconds(start);
    start = Clock::now();
    if (r.selectJsonRange(0, rows) != expectedSum(rows))
        std::abort();
    f.select = rows / seconds(start);
    start = Clock::now();
    if (r.selectPlainRange(0, rows) != expectedSum(rows))
        std::abort();
    plainSelect = rows / seconds(start);
    return f;
}

double sessions(int rounds, double &set)
{
    HX2SessionDb store;
    QString token;
    store.set(token, QJsonObject{{QStringLiteral("logined"), QStringLiteral("1")},
                                 {QStringLiteral("uid"), QStringLiteral("1000")}});
    // A few hundred other live sessions around it.
    for (int i = 0; i < 300; ++i) {
        QString other;
        store.set(other, QJsonObject{{QStringLiteral("n"), i}});
    }
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (store.get(token).isEmpty())
            std::abort();
    }
    const double get = rounds / seconds(start);
    const int setRounds = rounds / 10;
    start = Clock::now();
    for (int i = 0; i < setRounds; ++i) {
        if (store.set(token, QJsonObject{{QStringLiteral("n"), i}}).isEmpty())
            std::abort();
    }
    set = setRounds / seconds(start);
    return get;
}

int timed(int rows, int rounds)
{
    std::printf("SQLite: %d rows inserted in one transaction, then selected one by one by key; %d rounds, engine "
                "and raw API alternating; %s\n",
                rows, rounds, machineLoad().c_str());
    const std::vector<int> cpus = allowedCpus();
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    std::printf("in round r both on processor %s[r mod %zu]\n", cpus.empty() ? "(not pinned: affinity unknown) " : "",
                cpus.size());
    std::vector<double> eIns, eSel, rIns, rSel, rPlain, insRatio, selRatio, plainRatio;
    for (int round = 0; round < rounds; ++round) {
        if (!cpus.empty() && !pinProcess(getpid(), cpus[size_t(round) % cpus.size()]))
            std::printf("round %d: not pinned\n", round);
        Figures e, r;
        double plain = 0;
        inTurns(round, [&] { e = engine(rows); }, [&] { r = raw(rows, plain); });
        eIns.push_back(e.insert);
        eSel.push_back(e.select);
        rIns.push_back(r.insert);
        rSel.push_back(r.select);
        rPlain.push_back(plain);
        insRatio.push_back(e.insert / r.insert);
        selRatio.push_back(e.select / r.select);
        plainRatio.push_back(e.select / plain);
    }
    std::printf("%-44s %s\n", "operations/s, median (min-max)", "");
    std::printf("  %-42s %s\n", "insert, engine", Spread::of(eIns).text().c_str());
    std::printf("  %-42s %s\n", "insert, raw API", Spread::of(rIns).text().c_str());
    std::printf("  %-42s %s\n", "select, engine (QJsonObject rows)", Spread::of(eSel).text().c_str());
    std::printf("  %-42s %s\n", "select, raw API into QJsonObject rows", Spread::of(rSel).text().c_str());
    std::printf("  %-42s %s\n", "select, raw API into plain C++ rows", Spread::of(rPlain).text().c_str());
    std::printf("engine / raw per round, median (min-max): insert %sx, select %sx (beside plain rows %sx)\n",
                Spread::of(insRatio).text("%.2f").c_str(), Spread::of(selRatio).text("%.2f").c_str(),
                Spread::of(plainRatio).text("%.2f").c_str());
    if (!cpus.empty())
        pinProcess(getpid(), all);
    double set = 0;
    const double get = sessions(rows, set);
    std::printf("session get %.0f/s, set %.0f/s\n", get, set);
    std::printf("after: %s\n", machineLoad().c_str());
    const double sel = Spread::of(selRatio).median, ins = Spread::of(insRatio).median;
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx", sel);
    printGoal("SQLite select >= 0.50x the raw API reading the same columns into QJsonObject rows", text, sel >= 0.5);
    std::snprintf(text, sizeof text, "%.2fx", ins);
    printGoal("SQLite insert >= 0.50x the raw API", text, ins >= 0.5);
    std::snprintf(text, sizeof text, "%.0f/s", get);
    printGoal("session get >= 100000/s", text, get >= 100000);
    return 0;
}

// The selects of one side, run under callgrind by callgrindRun: 100 selects
// of warm-up, then `count` more, in calls of the select function that
// callgrind counts alone.
int inner(const char *which, int rows, int count)
{
    const qint64 want = expectedSum(100 + count);
    if (std::strcmp(which, "engine-insert") == 0) {
        EngineSide e(rows);
        e.insertAll();
        return 0;
    }
    if (std::strcmp(which, "raw-insert") == 0) {
        RawSide r(rows);
        r.insertAll();
        return 0;
    }
    if (std::strcmp(which, "engine") == 0) {
        EngineSide e(rows);
        e.insertAll();
        return e.selectRange(0, 100) + e.selectRange(100, 100 + count) == want ? 0 : 1;
    }
    RawSide r(rows);
    r.insertAll();
    if (std::strcmp(which, "json") == 0)
        return r.selectJsonRange(0, 100) + r.selectJsonRange(100, 100 + count) == want ? 0 : 1;
    return r.selectPlainRange(0, 100) + r.selectPlainRange(100, 100 + count) == want ? 0 : 1;
}

int callgrindRun(const char *self, int rows)
{
    struct Side
    {
        const char *name, *which, *function;
    } sides[] = {{"engine, QJsonObject rows", "engine", "*EngineSide::selectRange*"},
                 {"raw API, QJsonObject rows", "json", "*RawSide::selectJsonRange*"},
                 {"raw API, plain C++ rows", "plain", "*RawSide::selectPlainRange*"}};
    const int count = rows - 100;
    std::printf("Instructions per select under callgrind (a table of %d rows, %d selects by key after 100 of "
                "warm-up)\n",
                rows, count);
    double figure[3] = {};
    for (int i = 0; i < 3; ++i) {
        // The warm-up alone, then with the selects: the difference is theirs.
        const std::string r = std::to_string(rows);
        const double warm = callgrindInstructions(self, {"--inner", sides[i].which, r, "0"}, sides[i].function);
        const double all =
            callgrindInstructions(self, {"--inner", sides[i].which, r, std::to_string(count)}, sides[i].function);
        figure[i] = warm >= 0 && all >= 0 ? (all - warm) / count : -1;
        std::printf("  %-28s %8.0f\n", sides[i].name, figure[i]);
    }
    if (figure[0] > 0)
        std::printf("raw API / engine: %.2fx into QJsonObject rows, %.2fx into plain rows\n", figure[1] / figure[0],
                    figure[2] / figure[0]);
    // Inserts: all the rows in one transaction, per row.
    const double engineInsert =
        callgrindInstructions(self, {"--inner", "engine-insert", std::to_string(rows), "0"}, "*EngineSide::insertAll*");
    const double rawInsert =
        callgrindInstructions(self, {"--inner", "raw-insert", std::to_string(rows), "0"}, "*RawSide::insertAll*");
    std::printf("Instructions per insert (%d rows in one transaction): engine %.0f, raw API %.0f; raw API / engine "
                "%.2fx\n",
                rows, engineInsert / rows, rawInsert / rows, rawInsert / engineInsert);
    return figure[0] > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 4 && std::strcmp(argv[1], "--inner") == 0)
        return inner(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0)
        return callgrindRun(argv[0], argc > 2 ? std::atoi(argv[2]) : 4000);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : std::max<int>(7, int(allowedCpus().size()));
    return timed(rows, rounds);
}
