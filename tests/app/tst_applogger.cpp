// AppLogger: the rows its writer thread stores (read back from a real
// database file with SQLite's own interface), records from several
// threads, the wait of a writer that finds 10000 records queued, and what
// the destructor still stores.

#include <QScopeGuard>
#include <QtTest>

#include <QTemporaryDir>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "applogger.h"
#include "hx2worker.h"
#include "sqlitefile.h"
#include "tsansuppressions.h"

class TestAppLogger : public QObject
{
    Q_OBJECT

private slots:
    void oneRecordOneRow();
    void schemaAndConfiguration();
    void temporaryDatabase();
    void recordsFromManyThreads();
    void fullQueueWaitsForTheWriter();
    void destructorStoresWhatIsQueued();
    void withoutAWriterThread();

private:
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    // The log stores each record on its own, so on a disk every record
    // costs a sync; in memory the tests measure the logger, not the disk.
    QTemporaryDir m_dir{QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                            ? QStringLiteral("/dev/shm/tst_applogger-XXXXXX")
                            : QDir::tempPath() + QStringLiteral("/tst_applogger-XXXXXX")};
};

void TestAppLogger::oneRecordOneRow()
{
    const QString db = path("one.db");
    AppLogger log(db);
    QCOMPARE(log.database(), db);
    log.write(QStringLiteral("hx20vov"), QStringLiteral("server"), QStringLiteral("httpserver_relisten"), 3, 9988,
              QString(), QStringLiteral("权限不足，只有管理员才能执行本操作: httpserver_relisten"));
    QVERIFY(log.flush());
    const QStringList rows = sqliteRows(
        db, QStringLiteral("SELECT LOG_No, LOG_App, LOG_Module, LOG_Method, LOG_Level, typeof(LOG_Level), LOG_Err,"
                           " typeof(LOG_Err), typeof(LOG_Content), LOG_Content, LOG_Description FROM T_AppLog"));
    QCOMPARE(rows, QStringList{"1|hx20vov|server|httpserver_relisten|3|integer|9988|integer|text||"
                               "权限不足，只有管理员才能执行本操作: httpserver_relisten"});
    // Every column the record has no member for stays NULL.
    const QStringList nulls = sqliteRows(
        db, QStringLiteral("SELECT count(*) FROM T_AppLog WHERE LOG_Time IS NULL AND LOG_Protocol IS NULL"
                           " AND LOG_Token IS NULL AND LOG_System IS NULL AND LOG_UserID IS NULL AND LOG_Remote IS NULL"
                           " AND LOG_Keywords IS NULL AND LOG_Request IS NULL AND LOG_Respond IS NULL"
                           " AND LOG_Environment IS NULL AND LOG_Succeed IS NULL"));
    QCOMPARE(nulls, QStringList{"1"});
}

void TestAppLogger::schemaAndConfiguration()
{
    const QString db = path("schema.db");
    {
        AppLogger log(db);
        log.write("a", "m", "x", 2, 0, "c", "d");
    }
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT CFG_Key, CFG_Value FROM SYS_Configure WHERE CFG_Key NOT LIKE "
                                           "'%Date' ORDER BY CFG_No")),
             (QStringList{"System.Id|ZI20RUZ.dblogger", "System.Version|1", "Database.Id|ZI20RUZ.dblogger",
                          "Database.Version|1"}));
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT count(*) FROM SYS_Configure WHERE CFG_Key = 'Database.First.Date'"
                                           " AND CFG_Value GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] *'")),
             QStringList{"1"});
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT group_concat(name, ',') FROM pragma_table_info('T_AppLog')")),
             QStringList{"LOG_No,LOG_Time,LOG_Protocol,LOG_Token,LOG_System,LOG_App,LOG_Module,LOG_Method,"
                         "LOG_UserID,LOG_Remote,LOG_Level,LOG_Keywords,LOG_Content,LOG_Description,LOG_Request,"
                         "LOG_Respond,LOG_Environment,LOG_Err,LOG_Succeed"});
}

// The agent's own log: no path, a private temporary database, and the
// working directory keeps its mode.
void TestAppLogger::temporaryDatabase()
{
    const QString cwd = path("cwd");
    QVERIFY(QDir().mkpath(cwd));
    QVERIFY(::chmod(cwd.toUtf8().constData(), 0711) == 0);
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(cwd));
    {
        AppLogger log;
        QCOMPARE(log.database(), QString());
        log.write("a", "m", "x", 2, 0, "c", "d");
        QVERIFY(log.flush());
    }
    QDir::setCurrent(old);
    struct stat st;
    QVERIFY(::stat(cwd.toUtf8().constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), 0711);
    QCOMPARE(QDir(cwd).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestAppLogger::recordsFromManyThreads()
{
    const QString db = path("threads.db");
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    {
        AppLogger log(db);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < PerThread; ++i)
                    log.write("app", "module", "method", 2, i, QString::number(t), QStringLiteral("%1/%2").arg(t).arg(i));
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QVERIFY(log.flush());
        QCOMPARE(sqliteRows(db, QStringLiteral("SELECT count(*), count(DISTINCT LOG_Description) FROM T_AppLog")),
                 QStringList{QStringLiteral("%1|%1").arg(Threads * PerThread)});
    }
    // Each thread's records in the order it wrote them.
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT count(*) FROM T_AppLog a JOIN T_AppLog b ON a.LOG_Content ="
                                           " b.LOG_Content AND a.LOG_Err < b.LOG_Err AND a.LOG_No > b.LOG_No")),
             QStringList{"0"});
}

// The writer is stalled on a database locked by another program: it holds
// one record, 10000 more fill the queue, and the next write waits until the
// writer takes one.  The writer gives a record up (with a warning) after
// the database's busy timeout and takes the next, which lets one more
// write in: on a slow machine that happens during the fill, so the
// producer has writes to spare and the test looks for a moment where the
// queue is full and the producer stands still.
void TestAppLogger::fullQueueWaitsForTheWriter()
{
    const QString db = path("full.db");
    AppLogger log(db);
    log.write("app", "module", "first", 2, 0, "", "");
    QVERIFY(log.flush());

    SqliteLock lock(db);
    QVERIFY(lock.locked());
    log.write("app", "module", "stalled", 2, 0, "", "");
    // The waits are long: a loaded machine is slow, not wrong.
    QTRY_COMPARE_WITH_TIMEOUT(log.queued(), 0, 60000); // taken by the writer, which now waits for the lock

    constexpr int Capacity = 10000;
    constexpr int Spare = 50; // writes beyond the capacity
    std::atomic<int> done{0};
    std::thread producer([&] {
        for (int i = 0; i < Capacity + Spare; ++i) {
            log.write("app", "module", "fill", 2, i, "", "");
            done.fetch_add(1);
        }
    });
    // A failed check still lets the producer end before the test does.
    const auto finish = qScopeGuard([&] {
        lock.release();
        if (producer.joinable())
            producer.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load() >= Capacity, 60000);
    bool waited = false;
    for (int tries = 0; tries < 20 && !waited; ++tries) {
        const int before = done.load();
        const bool full = log.queued() == Capacity;
        QTest::qWait(300);
        waited = full && log.queued() == Capacity && done.load() == before;
    }
    QVERIFY2(waited, qPrintable(QString("%1 written, %2 queued").arg(done.load()).arg(log.queued())));
    QVERIFY(done.load() < Capacity + Spare);
    lock.release();
    producer.join();
    QCOMPARE(done.load(), Capacity + Spare);
    QVERIFY(log.flush(60000));
    // Only records the writer gave up while the lock was held are missing:
    // the first ones of the fill, never one after them.
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT count(*) = max(LOG_Err) - min(LOG_Err) + 1, max(LOG_Err) FROM T_AppLog"
                                           " WHERE LOG_Method = 'fill'")),
             QStringList{QString("1|%1").arg(Capacity + Spare - 1)});
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT count(*) FROM T_AppLog WHERE LOG_Method = 'first'")),
             QStringList{"1"});
}

void TestAppLogger::destructorStoresWhatIsQueued()
{
    const QString db = path("destructor.db");
    {
        AppLogger log(db);
        for (int i = 0; i < 300; ++i)
            log.write("app", "module", "method", 2, i, "", "");
    }
    QCOMPARE(sqliteRows(db, QStringLiteral("SELECT count(*), min(LOG_Err), max(LOG_Err) FROM T_AppLog")),
             QStringList{"300|0|299"});
}

// No thread for the writer: the log takes nothing, and neither a write, a
// flush nor the destructor waits for a writer that is not there.
void TestAppLogger::withoutAWriterThread()
{
    const QString db = path("nothread.db");
    {
        HX2Worker::failNextStarts(1);
        AppLogger log(db);
        HX2Worker::failNextStarts(0);
        log.write("app", "module", "method", 2, 0, "", "");
        QCOMPARE(log.queued(), 0);
        QVERIFY(log.flush(1000));
    }
    QVERIFY(!QFileInfo::exists(db));
}

QTEST_GUILESS_MAIN(TestAppLogger)
#include "tst_applogger.moc"
