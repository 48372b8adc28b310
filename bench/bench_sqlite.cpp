// The statement engine against SQLite's own C interface, and the session
// store.  In one run: inserts and selects by key through named statements
// with JSON parameters and rows, the same statements prepared once on the
// raw API, and session get/set per second.  Goals: the engine at 0.5x the
// raw API or better; session get at 100k/s or better.  The select is also
// timed with its rows discarded: building a QJsonObject per row costs about
// as much as SQLite's own lookup by key.
//
//   bench_sqlite [rows]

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

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

const char Schema[] = "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, size INTEGER, ratio REAL);";
const char Insert[] = "INSERT INTO item (name, size, ratio) VALUES (:name, :size, :ratio);";
const char Select[] = "SELECT id, name, size, ratio FROM item WHERE id = :id;";

struct Figures
{
    double insert = 0; // operations per second
    double select = 0;
    double selectNoRows = 0; // the engine's select with the rows discarded
};

Figures engine(int rows)
{
    HX2DBSqlite db;
    Figures f;
    int changes = 0;
    qint64 lastId = 0;
    QTemporaryFile creator;
    if (!creator.open() || creator.write(Schema) < 0 || !creator.flush())
        std::abort();
    db.loadSqlCreator(creator.fileName());
    if (!db.open(QString()))
        std::abort();
    db.loadSqlEngine(QStringLiteral("SQL: item_append\n%1\nSQL: item_acquit\n%2\n")
                         .arg(QLatin1String(Insert), QLatin1String(Select)));

    // The parameter objects are the caller's, made before the clock runs.
    QVector<QJsonObject> inserts;
    QVector<QJsonObject> selects;
    inserts.reserve(rows);
    selects.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        inserts.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("item")},
                                   {QStringLiteral("size"), i},
                                   {QStringLiteral("ratio"), i * 0.5}});
        selects.append(QJsonObject{{QStringLiteral("id"), i + 1}});
    }
    const QString append = QStringLiteral("item_append");
    const QString acquit = QStringLiteral("item_acquit");

    auto start = Clock::now();
    db.transactionBegin();
    for (int i = 0; i < rows; ++i) {
        if (!db.call(changes, lastId, append, inserts[i]))
            std::abort();
    }
    db.transactionCommit();
    f.insert = rows / seconds(start);

    start = Clock::now();
    qint64 sum = 0;
    QList<QJsonObject> out;
    for (int i = 0; i < rows; ++i) {
        out.clear();
        if (!db.call(changes, lastId, out, acquit, selects[i]))
            std::abort();
        sum += out.value(0).value(QLatin1String("size")).toInt();
    }
    f.select = rows / seconds(start);
    if (sum != qint64(rows) * (rows - 1) / 2)
        std::abort();

    // The same calls without turning the rows into JSON objects: what the
    // engine itself costs beside SQLite.
    start = Clock::now();
    for (int i = 0; i < rows; ++i) {
        if (!db.call(changes, lastId, acquit, selects[i]))
            std::abort();
    }
    f.selectNoRows = rows / seconds(start);
    db.close();
    return f;
}

Figures raw(int rows)
{
    sqlite3 *db = nullptr;
    Figures f;
    sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db, Schema, nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *select = nullptr;
    sqlite3_prepare_v2(db, Insert, -1, &insert, nullptr);
    sqlite3_prepare_v2(db, Select, -1, &select, nullptr);
    const int name = sqlite3_bind_parameter_index(insert, ":name");
    const int size = sqlite3_bind_parameter_index(insert, ":size");
    const int ratio = sqlite3_bind_parameter_index(insert, ":ratio");
    const int id = sqlite3_bind_parameter_index(select, ":id");

    auto start = Clock::now();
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
    f.insert = rows / seconds(start);

    start = Clock::now();
    qint64 sum = 0;
    for (int i = 0; i < rows; ++i) {
        // Like the engine, read the result to its end.
        sqlite3_bind_int64(select, id, i + 1);
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW)
            sum += sqlite3_column_int64(select, 2);
        if (rc != SQLITE_DONE)
            std::abort();
        sqlite3_reset(select);
    }
    f.select = rows / seconds(start);
    if (sum != qint64(rows) * (rows - 1) / 2)
        std::abort();
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    return f;
}

void sessions(int rounds)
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
    const double set = setRounds / seconds(start);
    std::printf("session get      %10.0f /s   (goal >= 100000)  %s\n", get, get >= 100000 ? "ok" : "MISSED");
    std::printf("session set      %10.0f /s\n", set);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 50000;
    std::printf("rows: %d\n", rows);
    // The machine may be shared: both sides run in turn several times, and
    // each keeps its best figures.
    Figures r;
    Figures e;
    for (int round = 0; round < 9; ++round) {
        const Figures rr = raw(rows);
        const Figures ee = engine(rows);
        r.insert = std::max(r.insert, rr.insert);
        r.select = std::max(r.select, rr.select);
        e.insert = std::max(e.insert, ee.insert);
        e.select = std::max(e.select, ee.select);
        e.selectNoRows = std::max(e.selectNoRows, ee.selectNoRows);
    }
    std::printf("insert  raw %10.0f /s   engine %10.0f /s   ratio %.2f (goal >= 0.50)  %s\n", r.insert, e.insert,
                e.insert / r.insert, e.insert / r.insert >= 0.5 ? "ok" : "MISSED");
    std::printf("select  raw %10.0f /s   engine %10.0f /s   ratio %.2f (goal >= 0.50)  %s\n", r.select, e.select,
                e.select / r.select, e.select / r.select >= 0.5 ? "ok" : "MISSED");
    std::printf("select without JSON rows: engine %10.0f /s   ratio %.2f\n", e.selectNoRows,
                e.selectNoRows / r.select);
    sessions(rows);
    return 0;
}
