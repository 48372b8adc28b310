// HX2DBSqlite: the engine-text parser, binding and row typing (checked with
// typeof), multi-statement texts and their failures, last insert ids,
// creating and opening real database files (directory modes included),
// transactions, and detached calls that wait for another thread's
// transaction.  Every file lives in a QTemporaryDir.

#include <QtTest>

#include <QJsonDocument>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "hx2dbsqlite.h"
#include "hx2worker.h"
#include "sqlitefile.h"
#include "tsansuppressions.h"

namespace {

// Three statements in one text: the table t with a unique name, a comment line between statements,
// and a seed row. Being the first row, the seed gets id 1, which lastInsertId checks right after
// running this script.
const char Schema[] = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, value);\n"
                      "-- a comment between statements\n"
                      "INSERT INTO t (name, value) VALUES ('seed', 1);";

// If the text is not valid JSON, or is not an object, the result is an empty object, so a
// malformed expected string would compare as {}.
QJsonObject json(const char *text) { return QJsonDocument::fromJson(text).object(); }

// Joins the rows into one compact JSON array for string comparison. QJsonObject writes its members
// sorted by key, so expected strings list them that way, e.g. a, b, big, neg, value.
QString rowsText(const QList<QJsonObject> &rows)
{
    QJsonArray array;
    for (const QJsonObject &row : rows)
        array.append(row);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Keeps only the permission bits, so a directory created with rwxr-xr-x gives 0755. A path that
// stat cannot read gives -1.
int fileMode(const QString &path)
{
    struct stat st;
    return ::stat(path.toUtf8().constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Standard output written while fn runs.
template <typename Fn>
QByteArray captureStdout(Fn fn)
{
    // Flushed first so that output buffered before the capture is not written into the file.
    std::fflush(stdout);
    QTemporaryFile file;
    // If the temporary file cannot be opened, fn is never run and an empty capture comes back, so
    // the caller's checks fail instead.
    if (!file.open())
        return QByteArray();
    // The real standard output is kept in a duplicate so that descriptor 1 can be pointed back at
    // it once fn has run.
    const int saved = ::dup(1);
    ::dup2(file.handle(), 1);
    fn();
    // Flushed again before restoring, or output that fn left in the stdio buffer would reach the
    // terminal instead of the file.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // Rewound because QFile still holds its position from open; the bytes written through
    // descriptor 1 are read from the start.
    file.seek(0);
    return file.readAll();
}

} // namespace

class TestHX2DBSqlite : public QObject
{
    Q_OBJECT

private slots:
    void delSqlComments_data();
    void delSqlComments();
    void engineText_data();
    void engineText();
    void engineFromFileAndEmptySource();
    void unknownNameIsReported();
    void binding_data();
    void binding();
    void rowTyping();
    void scripts_data();
    void scripts();
    void lastInsertId();
    void openCreatesWithCreator();
    void openFailures();
    void openOnly();
    void directoryModes_data();
    void directoryModes();
    void failedCommitRollsBack();
    void closedObjectRefuses();
    void detachedCallWaitsForTransaction();
    void detachedCallWithoutAThread();
    void cachedStatementsFollowSchemaAndConnection();
    void callAppendsToArray();

private:
    // A creator script that does nothing, and a temporary database made
    // with it.
    QString noopCreator();
    void openTemporary(HX2DBSqlite &db);
    // A database with the test schema and one statement, "add", that
    // inserts a row by name.
    bool openWithAdd(HX2DBSqlite &db, const QString &path);

    // One directory for the whole test object. Files made by one test function are still there for
    // the next, which lets noopCreator write its script only once.
    QTemporaryDir m_dir;
};

// Writes noop.sql only if it does not exist yet; every later call returns the same path.
QString TestHX2DBSqlite::noopCreator()
{
    const QString creator = m_dir.filePath(QStringLiteral("noop.sql"));
    QFile file(creator);
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.write("SELECT 1;\n");
    return creator;
}

// An empty path asks open() for a temporary database. created must come back true, which shows the
// creator script ran for it.
void TestHX2DBSqlite::openTemporary(HX2DBSqlite &db)
{
    db.loadSqlCreator(noopCreator());
    bool created = false;
    QVERIFY(db.open(QString(), &created));
    QVERIFY(created);
}

void TestHX2DBSqlite::delSqlComments_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    // Blank lines are dropped, so three lines in give two out.
    QTest::newRow("empty lines dropped") << "a\n\n\nb\n" << QStringList{"a", "b"};
    QTest::newRow("comment cut and trimmed") << "  SELECT 1; -- one\n" << QStringList{"SELECT 1;"};
    // A line that held only a comment is kept as an empty entry, unlike the blank lines above.
    QTest::newRow("comment-only line stays empty") << "a\n-- note\nb" << QStringList{"a", "", "b"};
    // The cut ignores quoting: the "--" inside the literal ends the line, leaving only the text
    // before it.
    QTest::newRow("cut inside a literal too") << "SELECT '--x' AS a;" << QStringList{"SELECT '"};
    // With CRLF endings the blank middle line is kept as an empty entry, while the final line
    // break adds nothing.
    QTest::newRow("carriage returns") << "a\r\n\r\nb\r\n" << QStringList{"a", "", "b"};
}

void TestHX2DBSqlite::delSqlComments()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(HX2DBSqlite::delSqlComments(text), lines);
}

// Each row: an engine text, a statement name and the statement object
// expected under it ("null": not stored).
void TestHX2DBSqlite::engineText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Continuation lines are trimmed ("  WHERE" becomes "WHERE"), each kept line ends in a
    // newline, and Params lines map a parameter name to its type.
    QTest::newRow("basic") << "SQL: a_get\nSELECT x FROM t\n  WHERE id = :id;\nParams:\nid int\n"
                           << "a_get"
                           << R"({"id":"a_get","text":"SELECT x FROM t\nWHERE id = :id;\n","params":{"id":"int"}})";
    // A later statement with the same name replaces the earlier one whole.
    QTest::newRow("second of the same name wins")
        << "SQL: dup\nSELECT 1;\nSQL: dup\nSELECT 2;\n" << "dup"
        << R"({"id":"dup","text":"SELECT 2;\n","params":{}})";
    // The keyword is case-insensitive and the name is trimmed and lower-cased. Text after
    // "params:" on its own line is dropped. A parameter keeps its own case without the colon, but
    // its type is lower-cased.
    QTest::newRow("lower-case keyword, mixed-case name")
        << "sql:  MixedCase \nSELECT 1;\nparams: ignored here\n:Key STRING\n" << "mixedcase"
        << R"({"id":"mixedcase","text":"SELECT 1;\n","params":{"Key":"string"}})";
    // The leading colon is stripped. A bare name with no type does not overwrite the typed entry
    // given before it.
    QTest::newRow("colon name and bare name are the same parameter")
        << "SQL: p\nSELECT :token;\nParams:\n:token string\ntoken\n" << "p"
        << R"({"id":"p","text":"SELECT :token;\n","params":{"token":"string"}})";
    // An @ parameter in the SQL text is rewritten to the colon form. Only the word after the name
    // becomes the type, lower-cased.
    QTest::newRow("type is the word after the name")
        << "SQL: p\nSELECT @n;\nParams:\n@n   Int  trailing words\n" << "p"
        << R"({"id":"p","text":"SELECT :n;\n","params":{"n":"int"}})";
    // A statement that has Params but no SQL lines is not stored at all.
    QTest::newRow("no SQL lines: not stored") << "SQL: empty\nParams:\nx int\n" << "empty" << "null";
    // Text before the first SQL header is ignored, Params included.
    QTest::newRow("lines before the first statement ignored")
        << "SELECT 0;\nParams:\nz int\nSQL: s\nSELECT 1;\n" << "s"
        << R"({"id":"s","text":"SELECT 1;\n","params":{}})";
    // A header with no name discards its lines, so nothing is stored under the empty name.
    QTest::newRow("empty name: its lines ignored") << "SQL:\nSELECT 1;\nSQL: next\nSELECT 2;\n" << ""
                                                   << "null";
    // Comments are cut from header lines too, so the name is just "c".
    QTest::newRow("comments cut") << "SQL: c -- the name\nSELECT 1; -- tail\n-- alone\n" << "c"
                                  << R"({"id":"c","text":"SELECT 1;\n","params":{}})";
    // A built-in that is not redefined keeps its own form: there is no id member and no trailing
    // newline, unlike parsed statements.
    QTest::newRow("built-in kept") << "SQL: other\nSELECT 1;\n" << "configure_get"
                                   << R"({"text":"SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = :key LIMIT 1;","params":{"key":"string"}})";
    // A parsed statement replaces the built-in of the same name.
    QTest::newRow("built-in replaced") << "SQL: configure_alload\nSELECT 9;\n" << "configure_alload"
                                       << R"({"id":"configure_alload","text":"SELECT 9;\n","params":{}})";
}

void TestHX2DBSqlite::engineText()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    HX2DBSqlite db;
    // Here the argument is the engine text itself; engineFromFileAndEmptySource passes a file path
    // to the same method.
    QVERIFY(db.loadSqlEngine(text));
    const QJsonObject map = db.statements();
    // The four built-ins must be present after every load.
    for (const char *builtin : {"configure_alload", "configure_get", "configure_change", "configure_append"})
        QVERIFY2(map.contains(QLatin1String(builtin)), builtin);
    // "null" is a marker meaning the name must be absent from the map.
    if (expected == QLatin1String("null")) {
        QVERIFY(!map.contains(name));
        return;
    }
    QCOMPARE(map.value(name).toObject(), json(expected.toUtf8().constData()));
}

void TestHX2DBSqlite::engineFromFileAndEmptySource()
{
    const QString path = m_dir.filePath(QStringLiteral("engine.sql"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A leading blank line and indentation before the header are accepted.
    file.write("\n  SQL: from_file\nSELECT 1 AS one;\n\n");
    file.close();

    HX2DBSqlite db;
    QVERIFY(db.loadSqlEngine(path));
    QVERIFY(db.statements().contains(QStringLiteral("from_file")));
    // An empty source returns false and leaves the previous map in place.
    QVERIFY(!db.loadSqlEngine(QString()));
    QVERIFY(db.statements().contains(QStringLiteral("from_file"))); // unchanged
    // Text with no header still loads. It replaces the map rather than merging, so only the four
    // built-ins remain.
    QVERIFY(db.loadSqlEngine(QStringLiteral("no statements at all")));
    QCOMPARE(db.statements().size(), 4); // the built-ins alone
}

void TestHX2DBSqlite::unknownNameIsReported()
{
    HX2DBSqlite db;
    openTemporary(db);
    QVERIFY(db.loadSqlEngine(QStringLiteral("sql: MixedCase\nSELECT 1 AS a;\n")));
    QList<QJsonObject> rows;
    int changes = -1;
    qint64 lastId = -1;
    // The stored name was lower-cased but call looks it up exactly as given, so the mixed-case
    // name fails with this error text.
    QVERIFY(!db.call(changes, lastId, rows, QStringLiteral("MixedCase"), QJsonObject()));
    QCOMPARE(db.lastError(), QStringLiteral("sqlid not found: MixedCase"));
    QVERIFY(db.call(changes, lastId, rows, QStringLiteral("mixedcase"), QJsonObject()));
    QCOMPARE(rowsText(rows), QStringLiteral(R"([{"a":1}])"));
}

// A value bound to :v, seen by SQLite's typeof and read back.
void TestHX2DBSqlite::binding_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("readBack");
    // A double with no fractional part is bound as an integer.
    QTest::newRow("3.0 is an integer") << QJsonValue(3.0) << "integer" << R"({"v":3})";
    QTest::newRow("3.5 is a real") << QJsonValue(3.5) << "real" << R"({"v":3.5})";
    QTest::newRow("-2^31 is an integer") << QJsonValue(-2147483648.0) << "integer" << R"({"v":-2147483648})";
    // 2^32 is whole but lies outside the 32-bit range, so it is bound as a real. Its compact JSON
    // still prints no decimals.
    QTest::newRow("2^32 is a real") << QJsonValue(4294967296.0) << "real" << R"({"v":4294967296})";
    QTest::newRow("string") << QJsonValue(QStringLiteral("ä€")) << "text" << R"({"v":"ä€"})";
    // A null QString binds as empty text, not as NULL.
    QTest::newRow("empty string") << QJsonValue(QString()) << "text" << R"({"v":""})";
    // Booleans, nulls and arrays are not bound, so the parameter stays NULL. A NULL column is then
    // left out of the row, which gives {}.
    QTest::newRow("true leaves NULL") << QJsonValue(true) << "null" << "{}";
    QTest::newRow("null leaves NULL") << QJsonValue(QJsonValue::Null) << "null" << "{}";
    QTest::newRow("array leaves NULL") << QJsonValue(QJsonArray{1}) << "null" << "{}";
    // An undefined value is never inserted into params, so the statement runs with :v absent.
    QTest::newRow("missing leaves NULL") << QJsonValue(QJsonValue::Undefined) << "null" << "{}";
}

void TestHX2DBSqlite::binding()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, type);
    QFETCH(QString, readBack);
    HX2DBSqlite db;
    openTemporary(db);
    QJsonObject params;
    if (!value.isUndefined())
        params.insert(QStringLiteral("v"), value);
    int changes = 0;
    qint64 lastId = 0;
    QList<QJsonObject> rows;
    // exec appends to rows instead of clearing them, so the two calls together leave two rows.
    QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT typeof(:v) AS t;"), params));
    QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT :v AS v;"), params));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].value(QLatin1String("t")).toString(), type);
    QCOMPARE(rows[1], json(readBack.toUtf8().constData()));
}

void TestHX2DBSqlite::rowTyping()
{
    HX2DBSqlite db;
    openTemporary(db);
    int changes = 0;
    qint64 lastId = 0;
    QList<QJsonObject> rows;
    // Mixed-case aliases, a NULL, a blob and a value needing more than 32 bits all in one row.
    QVERIFY(db.exec(changes, lastId, rows,
                    QStringLiteral("SELECT 1 AS A, 2.5 AS B, 'x' AS Value, NULL AS Gone, x'00' AS Blob,"
                                   " 5000000000 AS Big, -7 AS neg;"),
                    QJsonObject()));
    // Column names in lower case; NULL and BLOB left out; an integer beyond
    // 32 bits keeps its value.
    QCOMPARE(rowsText(rows), QStringLiteral(R"([{"a":1,"b":2.5,"big":5000000000,"neg":-7,"value":"x"}])"));
    // A repeated name is one member: the last column that has a value.
    rows.clear();
    // Both aliases fold to "a", and the later column, 2, wins.
    QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT 1 AS a, 'z' AS b, 2 AS A;"), QJsonObject()));
    // A later NULL does not erase the earlier value, so "a" stays 1. This row is appended after
    // the previous one.
    QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT 1 AS a, NULL AS A;"), QJsonObject()));
    QCOMPARE(rowsText(rows), QStringLiteral(R"([{"a":2,"b":"z"},{"a":1}])"));
}

// Each row: a script run on a table t (id, unique name, value) holding one
// row "seed"; the result, the rows it returns, a piece of the error text
// and the names in t afterwards.
void TestHX2DBSqlite::scripts_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("names");
    // Only the SELECT yields rows. Its count of 2 covers the seed and the row just inserted.
    QTest::newRow("two statements") << "INSERT INTO t (name) VALUES ('a');\n SELECT count(*) AS n FROM t;" << true
                                    << R"([{"n":2}])" << "" << "a,seed";
    // Whitespace-only and comment-only texts fail without any particular error text.
    QTest::newRow("empty text") << "  " << false << "[]" << "" << "seed";
    QTest::newRow("comment only") << "-- nothing" << false << "[]" << "" << "seed";
    QTest::newRow("trailing comment") << "SELECT 1 AS A; -- done" << true << R"([{"a":1}])" << "" << "seed";
    // The row from the SELECT that ran before the syntax error stays in the output even though the
    // script fails.
    QTest::newRow("syntax error after a select") << "SELECT 1 AS A; SELEC 2;" << false << R"([{"a":1}])"
                                                 << "syntax error" << "seed";
    QTest::newRow("syntax error alone") << "SELEC 2;" << false << "[]" << "syntax error" << "seed";
    // Statements run in order: 'b' is inserted and kept, the duplicate 'seed' stops the script,
    // and 'c' is never inserted.
    QTest::newRow("failed step stops the script")
        << "INSERT INTO t (name) VALUES ('b'); INSERT INTO t (name) VALUES ('seed');"
           " INSERT INTO t (name) VALUES ('c');"
        << false << "[]" << "UNIQUE constraint failed: t.name" << "b,seed";
    QTest::newRow("failed single statement") << "INSERT INTO t (name) VALUES ('seed');" << false << "[]"
                                             << "UNIQUE constraint failed" << "seed";
    QTest::newRow("unknown table") << "SELECT * FROM nowhere;" << false << "[]" << "no such table" << "seed";
}

void TestHX2DBSqlite::scripts()
{
    QFETCH(QString, sql);
    QFETCH(bool, ok);
    QFETCH(QString, rows);
    QFETCH(QString, error);
    QFETCH(QString, names);
    HX2DBSqlite db;
    openTemporary(db);
    int changes = 0;
    qint64 lastId = 0;
    // The overload without a rows list, used where results are not needed.
    QVERIFY(db.exec(changes, lastId, QString::fromLatin1(Schema), QJsonObject()));
    QList<QJsonObject> out;
    QCOMPARE(db.exec(changes, lastId, out, sql, QJsonObject()), ok);
    QCOMPARE(rowsText(out), rows);
    if (!error.isEmpty())
        QVERIFY2(db.lastError().contains(error), qPrintable(db.lastError()));
    out.clear();
    // Names sorted by the subquery and joined with commas, e.g. "a,seed".
    QVERIFY(db.exec(changes, lastId, out, QStringLiteral("SELECT group_concat(name) AS n FROM (SELECT name FROM t ORDER BY name);"),
                    QJsonObject()));
    // With no rows, value(0) is an empty object and the string is empty.
    QCOMPARE(out.value(0).value(QLatin1String("n")).toString(), names);
}

void TestHX2DBSqlite::lastInsertId()
{
    HX2DBSqlite db;
    openTemporary(db);
    int changes = 0;
    qint64 lastId = 0;
    QVERIFY(db.exec(changes, lastId, QString::fromLatin1(Schema), QJsonObject()));
    // After the schema script, the seed's id 1 is reported.
    QCOMPARE(lastId, qint64(1));

    const QString insert = QStringLiteral("INSERT INTO t (name) VALUES (:name);");
    QVERIFY(db.exec(changes, lastId, insert, json(R"({"name":"a"})")));
    QCOMPARE(changes, 1);
    QCOMPARE(lastId, qint64(2));

    // A statement that inserts nothing reports no id, however recent the
    // connection's last insert.
    QVERIFY(db.exec(changes, lastId, QStringLiteral("UPDATE t SET value = 5;"), QJsonObject()));
    // The UPDATE touches both rows, so changes is 2, and lastId drops to 0 because nothing was
    // inserted.
    QCOMPARE(changes, 2);
    QCOMPARE(lastId, qint64(0));
    // A unique violation fails and reports zero for both the changes and the id.
    QVERIFY(!db.exec(changes, lastId, insert, json(R"({"name":"a"})")));
    QCOMPARE(lastId, qint64(0));
    QCOMPARE(changes, 0);
    // ... and SQL's own last_insert_rowid() is left as it was.
    QList<QJsonObject> rows;
    QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT last_insert_rowid() AS r;"), QJsonObject()));
    // The connection's own value still says 2, the last row actually inserted.
    QCOMPARE(rowsText(rows), QStringLiteral(R"([{"r":2}])"));
    QCOMPARE(changes, 0); // a select changes nothing
    // An upsert that only updated inserted nothing.
    QVERIFY(db.exec(changes, lastId,
                    QStringLiteral("INSERT INTO t (name) VALUES ('a') ON CONFLICT(name) DO UPDATE SET value = 9;"),
                    QJsonObject()));
    // The conflicting insert turned into an update of one row, so the id stays 0.
    QCOMPARE(changes, 1);
    QCOMPARE(lastId, qint64(0));

    // The last insert of a script counts, also before a later select.
    QVERIFY(db.exec(changes, lastId,
                    QStringLiteral("INSERT INTO t (name) VALUES ('b'); INSERT INTO t (id, name) VALUES (40, 'c');"
                                   " SELECT 1;"),
                    QJsonObject()));
    // The explicit id 40 of the script's last insert is reported although a SELECT follows it.
    QCOMPARE(lastId, qint64(40));
    // Beyond 32 bits.
    QVERIFY(db.exec(changes, lastId, QStringLiteral("INSERT INTO t (id, name) VALUES (8589934592, 'd');"),
                    QJsonObject()));
    // 2^33 comes back whole, with no 32-bit truncation.
    QCOMPARE(lastId, qint64(8589934592LL));
}

void TestHX2DBSqlite::openCreatesWithCreator()
{
    const QString creator = m_dir.filePath(QStringLiteral("creator.sql"));
    QFile file(creator);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Blank lines before and a newline after Schema. creatorSql below must still equal Schema
    // exactly, comment line included.
    file.write(QByteArray("\n\n") + Schema + "\n");
    file.close();
    const QString path = m_dir.filePath(QStringLiteral("created.db"));

    HX2DBSqlite db;
    db.loadSqlCreator(QStringLiteral("/nonexistent/creator.sql"));
    // Loading a missing file leaves an empty creator text.
    QCOMPARE(db.creatorSql(), QString());
    db.loadSqlCreator(creator);
    QCOMPARE(db.creatorSql(), QString::fromLatin1(Schema));
    bool created = false;
    QVERIFY(db.open(path, &created));
    QVERIFY(created);
    db.close();
    QVERIFY(!db.isOpen());
    // Checked through a separate reader after close; the expected form joins a row's columns with
    // "|".
    QCOMPARE(sqliteRows(path, QStringLiteral("SELECT name, value FROM t")), QStringList{"seed|1"});

    // An existing file is opened as it is: the creator does not run again.
    created = false;
    QVERIFY(db.open(path, &created));
    QVERIFY(!created);
    // Opening again while already open succeeds.
    QVERIFY(db.open(path)); // reopening closes the first connection
    db.close();
    // Still one row: neither reopen ran the creator again.
    QCOMPARE(sqliteRows(path, QStringLiteral("SELECT count(*) FROM t")), QStringList{"1"});
}

void TestHX2DBSqlite::openFailures()
{
    // No creator script: the trace, false, and the new empty file stays open.
    const QString bare = m_dir.filePath(QStringLiteral("bare.db"));
    HX2DBSqlite db;
    bool result = true;
    // The trace that open() prints is captured from standard output.
    const QByteArray out = captureStdout([&] { result = db.open(bare); });
    QVERIFY(!result);
    QVERIFY(db.isOpen());
    QVERIFY(QFileInfo::exists(bare));
    // The exact trace line, with its source tag and message as written here, must appear in the
    // capture.
    QVERIFY2(out.contains("hx2dbsqlite#126 => open: \"缺少数据库创建SQL\" = 缺少数据库创建SQL\n"), out.constData());
    db.close();

    // A creator script that fails: the new file is removed, nothing open.
    const QString broken = m_dir.filePath(QStringLiteral("broken.sql"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The second CREATE of the same table makes the creator fail with "already exists".
    file.write("CREATE TABLE a (x);\nCREATE TABLE a (x);\n");
    file.close();
    db.loadSqlCreator(broken);
    const QString path = m_dir.filePath(QStringLiteral("broken.db"));
    bool created = false;
    QVERIFY(!db.open(path, &created));
    QVERIFY(!created);
    QVERIFY(!db.isOpen());
    // The file that open() created is removed again when its creator fails.
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(db.lastError().contains(QLatin1String("already exists")));

    // A path SQLite cannot open.
    QVERIFY(!db.open(m_dir.path()));
    QVERIFY(!db.isOpen());
}

void TestHX2DBSqlite::openOnly()
{
    const QString path = m_dir.filePath(QStringLiteral("only.db"));
    HX2DBSqlite db;
    // openOnly never creates a file: a missing path and an empty path both fail and leave nothing
    // behind.
    QVERIFY(!db.openOnly(path));
    QVERIFY(!db.openOnly(QString()));
    QVERIFY(!db.isOpen());
    QVERIFY(!QFileInfo::exists(path));

    {
        QFile file(path);
        // A zero-byte file is accepted by SQLite as an empty database.
        QVERIFY(file.open(QIODevice::WriteOnly)); // an empty file is an empty database
    }
    QVERIFY(db.openOnly(path));
    int changes = 0;
    qint64 lastId = 0;
    // The schema is run by hand, because openOnly runs no creator.
    QVERIFY(db.exec(changes, lastId, QString::fromLatin1(Schema), QJsonObject()));
    db.close();
    QCOMPARE(sqliteRows(path, QStringLiteral("SELECT name FROM t")), QStringList{"seed"});
}

// Where open() creates a database and what it does to the directory's mode:
// a missing directory is made with mode 755; a directory that already
// existed, and the working directory of a temporary database, keep theirs.
void TestHX2DBSqlite::directoryModes_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("mode");
    // open() must create both missing levels; the 0755 is checked on the deepest one, the
    // directory the database goes in.
    QTest::newRow("missing directory") << "new/deeper" << false << "x.db" << 0755;
    QTest::newRow("existing directory") << "kept" << true << "x.db" << 0700;
    // An empty file name asks for a temporary database. The working directory is set to this
    // directory, whose 0711 must stay unchanged.
    QTest::newRow("temporary database") << "cwd" << true << "" << 0711;
}

void TestHX2DBSqlite::directoryModes()
{
    QFETCH(QString, directory);
    QFETCH(bool, exists);
    QFETCH(QString, file);
    QFETCH(int, mode);
    // Each row gets its own subtree named after its tag, e.g. "missing_directory/new/deeper", so
    // rows never share directories.
    const QString dir = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + '/' + directory);
    if (exists) {
        QVERIFY(QDir().mkpath(dir));
        // Set explicitly so the expected mode does not depend on the umask.
        QVERIFY(::chmod(dir.toUtf8().constData(), mode_t(mode)) == 0);
    }
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    if (file.isEmpty())
        QVERIFY(QDir::setCurrent(dir));

    HX2DBSqlite db;
    db.loadSqlCreator(noopCreator());
    QVERIFY(db.loadSqlEngine(QStringLiteral("SQL: x\nSELECT 1;")));
    const QString path = file.isEmpty() ? QString() : dir + '/' + file;
    // The result of open is not checked; only the directory mode and the file's existence are.
    db.open(path);
    const int seen = fileMode(dir);
    db.close();
    // The working directory is restored before the comparisons, because a failing QCOMPARE returns
    // from the function at once.
    QDir::setCurrent(oldCwd);
    QCOMPARE(seen, mode);
    if (!file.isEmpty())
        QVERIFY(QFileInfo::exists(path));
}

void TestHX2DBSqlite::failedCommitRollsBack()
{
    HX2DBSqlite db;
    openTemporary(db);
    int changes = 0;
    qint64 lastId = 0;
    QVERIFY(db.exec(changes, lastId,
                    QStringLiteral("PRAGMA foreign_keys = ON;"
                                   "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                                   "CREATE TABLE c (pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"),
                    QJsonObject()));
    // The deferred key is checked at the commit, which SQLite refuses and
    // leaves the transaction open; the engine ends it.
    QVERIFY(db.transactionBegin());
    // Accepted for now, since a deferred key is only checked at commit.
    QVERIFY(db.exec(changes, lastId, QStringLiteral("INSERT INTO c VALUES (7);"), QJsonObject()));
    QVERIFY(!db.transactionCommit());
    QVERIFY(db.lastError().contains(QLatin1String("FOREIGN KEY")));
    // This begin succeeds only because the failed commit's transaction was ended. The count of 0
    // shows the insert was rolled back.
    QVERIFY(db.transactionBegin());
    QList<QJsonObject> rows;
    QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT count(*) AS n FROM c;"), QJsonObject()));
    QVERIFY(db.transactionCommit());
    QCOMPARE(rowsText(rows), QStringLiteral(R"([{"n":0}])"));
}

void TestHX2DBSqlite::closedObjectRefuses()
{
    HX2DBSqlite db;
    int changes = 0;
    qint64 lastId = 0;
    // Without an open database every operation returns false.
    QVERIFY(!db.transactionBegin());
    QVERIFY(!db.transactionCommit());
    QVERIFY(!db.exec(changes, lastId, QStringLiteral("SELECT 1;"), QJsonObject()));
    // On a closed object callDetach returns without doing anything.
    db.callDetach(QStringLiteral("configure_alload"), QJsonObject()); // nothing happens
    db.close();
    // A second close is harmless.
    db.close();
    QVERIFY(!db.isOpen());

    // Closing inside a transaction ends it: the next begin works.
    openTemporary(db);
    QVERIFY(db.transactionBegin());
    db.close();
    openTemporary(db);
    // This begin works on the new connection, so the close above also ended the open transaction.
    QVERIFY(db.transactionBegin());
    QVERIFY(db.transactionCommit());
}

bool TestHX2DBSqlite::openWithAdd(HX2DBSqlite &db, const QString &path)
{
    db.loadSqlCreator(noopCreator());
    int changes = 0;
    qint64 lastId = 0;
    // The steps run in order and stop at the first failure. The engine text is loaded only once
    // the table exists.
    return db.open(path) && db.exec(changes, lastId, QString::fromLatin1(Schema), QJsonObject())
           && db.loadSqlEngine(QStringLiteral("SQL: add\nINSERT INTO t (name) VALUES (:name);\n"));
}

// A detached call waits until the transaction of another thread has been
// committed: it never runs inside it.
void TestHX2DBSqlite::detachedCallWaitsForTransaction()
{
    const QString path = m_dir.filePath(QStringLiteral("detach.db"));
    {
        HX2DBSqlite db;
        QVERIFY(openWithAdd(db, path));
        int changes = 0;
        qint64 lastId = 0;

        QVERIFY(db.transactionBegin());
        for (int i = 0; i < 8; ++i)
            db.callDetach(QStringLiteral("add"), QJsonObject{{QStringLiteral("name"), QStringLiteral("d%1").arg(i)}});
        QThread::msleep(200);
        QList<QJsonObject> rows;
        QVERIFY(db.exec(changes, lastId, rows, QStringLiteral("SELECT count(*) AS n FROM t;"), QJsonObject()));
        // After 200 ms the count is still the seed's 1: no detached call ran inside the
        // transaction.
        QCOMPARE(rowsText(rows), QStringLiteral(R"([{"n":1}])"));
        // Deletes the seed as well, so the final count sees only rows inserted after the commit.
        QVERIFY(db.exec(changes, lastId, QStringLiteral("DELETE FROM t;"), QJsonObject()));
        QVERIFY(db.transactionCommit());
        // The destructor waits for the detached calls.
    }
    // The scope ended and the destructor waited, so all eight detached rows are in the file.
    QCOMPARE(sqliteRows(path, QStringLiteral("SELECT count(*) FROM t WHERE name LIKE 'd%'")), QStringList{"8"});
}

// A detached call for which no thread can be made is dropped; the object
// does not wait for it.
void TestHX2DBSqlite::detachedCallWithoutAThread()
{
    const QString path = m_dir.filePath(QStringLiteral("nothread.db"));
    {
        HX2DBSqlite db;
        QVERIFY(openWithAdd(db, path));
        // The next worker start fails, so the first call is dropped. The count is reset before the
        // second call so that it does get a thread.
        HX2Worker::failNextStarts(1);
        db.callDetach(QStringLiteral("add"), QJsonObject{{QStringLiteral("name"), QStringLiteral("dropped")}});
        HX2Worker::failNextStarts(0);
        db.callDetach(QStringLiteral("add"), QJsonObject{{QStringLiteral("name"), QStringLiteral("kept")}});
    }
    QCOMPARE(sqliteRows(path, QStringLiteral("SELECT name FROM t WHERE name IN ('dropped', 'kept')")),
             QStringList{"kept"});
}

void TestHX2DBSqlite::cachedStatementsFollowSchemaAndConnection()
{
    const QString a = m_dir.filePath(QStringLiteral("cache-a.db"));
    const QString b = m_dir.filePath(QStringLiteral("cache-b.db"));
    HX2DBSqlite db;
    db.loadSqlCreator(noopCreator());
    // Loaded once before any connection exists; the statement is kept across opens.
    QVERIFY(db.loadSqlEngine(QStringLiteral("SQL: all\nSELECT * FROM t ORDER BY 1;\n")));
    int changes = 0;
    qint64 lastId = 0;
    for (const QString &path : {a, b}) {
        // Both files are new and made through the no-op creator; each gets its own row naming its
        // file.
        db.open(path);
        QVERIFY(db.exec(changes, lastId,
                        QStringLiteral("CREATE TABLE t (x); INSERT INTO t VALUES ('%1');").arg(QFileInfo(path).baseName()),
                        QJsonObject()));
    }
    for (const QString &path : {a, b}) {
        QVERIFY(db.open(path));
        QList<QJsonObject> rows;
        QVERIFY(db.call(changes, lastId, rows, QStringLiteral("all"), QJsonObject()));
        // Each connection returns its own row, so a statement prepared on one file is not used on
        // the other.
        QCOMPARE(rows.value(0).value(QLatin1String("x")).toString(), QFileInfo(path).baseName());
    }
    // The schema changes under a statement that has run before.
    QVERIFY(db.exec(changes, lastId, QStringLiteral("ALTER TABLE t ADD COLUMN y DEFAULT 3;"), QJsonObject()));
    QList<QJsonObject> rows;
    QVERIFY(db.call(changes, lastId, rows, QStringLiteral("all"), QJsonObject()));
    // After the ALTER, the same call returns the new column y with its default of 3.
    QCOMPARE(rowsText(rows), QStringLiteral(R"([{"x":"cache-b","y":3}])"));
    db.close();
}

void TestHX2DBSqlite::callAppendsToArray()
{
    HX2DBSqlite db;
    openTemporary(db);
    QVERIFY(db.loadSqlEngine(QStringLiteral("SQL: two\nSELECT 1 AS n UNION ALL SELECT 2;\n")));
    // call appends to the array, so the existing "kept" stays in front.
    QJsonArray rows{QStringLiteral("kept")};
    QVERIFY(db.call(rows, QStringLiteral("two"), QJsonObject()));
    QCOMPARE(QJsonDocument(rows).toJson(QJsonDocument::Compact), QByteArray(R"(["kept",{"n":1},{"n":2}])"));
    // An unknown name fails and adds nothing, so the size stays 3.
    QVERIFY(!db.call(rows, QStringLiteral("three"), QJsonObject()));
    QCOMPARE(rows.size(), 3);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHX2DBSqlite)
#include "tst_hx2dbsqlite.moc"
