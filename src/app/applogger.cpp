/*
 * Keeps the agent's operation log: write() builds a JSON record, shows it to an optional tap, and
 * queues it for one writer thread, which stores it in SQLite through the "applog_append"
 * statement. The database is opened lazily on that thread, and the thread alone uses it. The
 * counters `written` and `done` let flush() wait until every record written so far has been
 * handled. A second queue and thread for handled commands run beside the first. Destruction ends
 * both threads with sentinel entries before it closes the database.
 */
#include "applogger.h"

#include "hx2dbsqlite.h"
#include "hx2handoff.h"
#include "hx2log.h"
#include "hx2worker.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// The log's statements and schema are compiled into the agent's library; a
// static library needs its resources registered by hand.
static void initAppLoggerResources() { Q_INIT_RESOURCE(applogger); }

namespace {

// A handled command as its connection saw it.
struct DoSlotData
{
    QString time;
    int protocol = 0;
    QString remote;
    QJsonObject reply;
    QJsonObject command;
    QJsonObject environment;
    bool stop = false; // ends the thread that drains the queue
};

} // namespace

class AppLoggerPrivate
{
public:
    explicit AppLoggerPrivate(const QString &path) : dbPath(path)
    {
        initAppLoggerResources();
        db.loadSqlCreator(QStringLiteral(":/applogger/creator.sql"));
        // Without its writer the log drops what it is given.
        accepting.store(recordThread.start());
        if (accepting.load())
            slotThread.start();
        else
            HX2Log("applogger").warn("%s",
                              "no thread for the operation log's writer: records are dropped");
    }

    ~AppLoggerPrivate()
    {
        // An empty record is never written by write(): it ends the writer
        // after everything queued before it has been stored.
        if (recordThread.joinable()) {
            // The sentinel queues behind every earlier record, so join() returns only after all of
            // them are handled.
            records.pushWait(QJsonObject());
            recordThread.join();
        }
        if (slotThread.joinable()) {
            DoSlotData stop;
            stop.stop = true;
            slotRecords.pushWait(std::move(stop));
            slotThread.join();
        }
        // Closing comes after both joins, because only the writer thread touches `db`.
        db.close();
    }

    void writeRecords()
    {
        QJsonObject record;
        while (records.popWait(record)) {
            if (record.isEmpty())
                return;
            store(record);
            std::lock_guard<std::mutex> lock(doneLock);
            // `done` counts a record even when store() fails, so flush() does not wait forever on
            // a log that cannot be written.
            ++done;
            doneChanged.notify_all();
        }
    }

    // Nothing feeds this queue yet; its thread waits for the life of the
    // log.
    void drainSlots()
    {
        DoSlotData data;
        while (slotRecords.popWait(data)) {
            if (data.stop)
                return;
        }
    }

    void store(const QJsonObject &record)
    {
        // A failed open drops only this record; the open is tried again with the next one.
        if (!db.isOpen() && !db.open(dbPath)) {
            HX2Log("applogger").warn("operation log cannot be opened: %s", HX2Log::cut(db.lastError()).constData());
            return;
        }
        // The engine is loaded once, after the database is open; if loading fails, it is tried
        // again on the next record.
        if (!engineLoaded)
            engineLoaded = db.loadSqlEngine(enginePath);
        int changes = 0;
        qint64 lastId = 0;
        if (!db.call(changes, lastId, QStringLiteral("applog_append"), record))
            HX2Log("applogger").warn("operation log record not stored: %s", HX2Log::cut(db.lastError()).constData());
    }

    const QString enginePath = QStringLiteral(":/applogger/engine.sql");
    const QString dbPath;
    HX2DBSqlite db; // used by the writer thread only
    bool engineLoaded = false;

    HX2Handoff<QJsonObject> records;
    HX2Handoff<DoSlotData> slotRecords;
    HX2Worker recordThread{[this] { writeRecords(); }, "ek-applog"};
    HX2Worker slotThread{[this] { drainSlots(); }, "ek-applog-slots"};
    std::atomic<bool> accepting{true};

    // `written` counts records handed to the queue, and `done` those the writer has handled; their
    // difference is the work still pending.
    std::atomic<quint64> written{0};
    std::mutex tapLock;
    std::function<void(const QJsonObject &)> tap;
    mutable std::mutex doneLock;
    mutable std::condition_variable doneChanged;
    quint64 done = 0;
};

AppLogger::AppLogger(const QString &dbPath) : d(std::make_unique<AppLoggerPrivate>(dbPath)) {}

AppLogger::~AppLogger() = default;

void AppLogger::write(const QString &app, const QString &module, const QString &method, int level, int err,
                      const QString &content, const QString &description)
{
    if (!d->accepting.load())
        return;
    QJsonObject record{{QStringLiteral("app"), app},
                       {QStringLiteral("module"), module},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("level"), level},
                       {QStringLiteral("err"), err},
                       {QStringLiteral("content"), content},
                       {QStringLiteral("description"), description}};
    {
        std::lock_guard<std::mutex> lock(d->tapLock);
        // The tap runs on the caller's thread under tapLock before queueing, so it sees every
        // accepted record, stored or not, and setTap() waits for a running tap.
        if (d->tap)
            d->tap(record);
    }
    // The count rises before the push, so a flush() that starts after write() returns also waits
    // for this record.
    d->written.fetch_add(1);
    d->records.pushWait(std::move(record));
}

QString AppLogger::database() const { return d->dbPath; }

int AppLogger::queued() const { return d->records.count(); }

bool AppLogger::flush(int timeoutMs) const
{
    // Only records written before the call are awaited: with written at 5 and done at 3, it waits
    // until done reaches 5. It returns false if the time-out comes first.
    const quint64 target = d->written.load();
    std::unique_lock<std::mutex> lock(d->doneLock);
    return d->doneChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->done >= target; });
}

void AppLogger::setTap(const std::function<void(const QJsonObject &)> &tap)
{
    std::lock_guard<std::mutex> lock(d->tapLock);
    d->tap = tap;
}
