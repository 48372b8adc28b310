#include "hx2sessiondb.h"

#include "hx2codes.h"
#include "hx2cabinet.h"
#include "hx2dbsqlite.h"
#include "hx2error.h"
#include "hx2utils.h"

#include <QHash>
#include <QUuid>

#include <mutex>

// The statements and the schema are compiled into the framework library; a
// static library needs its resources registered by hand.
static void initSessionResources() { Q_INIT_RESOURCE(hx2sessiondb); }

namespace {

const char StampFormat[] = "yyyy-MM-dd HH:mm:ss";

QJsonObject tokenParams(const QString &token) { return QJsonObject{{QStringLiteral("token"), token}}; }

// The text a value is stored as, in bytes, at most: a string its UTF-8; a
// number the text SQLite writes for it; anything else is stored as NULL.
qint64 storedBytes(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8().size();
    return value.isDouble() ? 32 : 0;
}

qint64 textBytes(const QString &text) { return text.toUtf8().size(); }

// What a session of these values holds in the store's measure.
qint64 sessionBytes(const QString &token, const QHash<QString, qint64> &valueBytes)
{
    qint64 bytes = HX2SessionDb::EntryBytes + textBytes(token);
    for (auto it = valueBytes.constBegin(); it != valueBytes.constEnd(); ++it)
        bytes += HX2SessionDb::EntryBytes + textBytes(it.key()) + it.value();
    return bytes;
}

// The values of a session as read back: name -> bytes of its text.
QHash<QString, qint64> rowBytes(const QList<QJsonObject> &rows)
{
    QHash<QString, qint64> bytes;
    for (const QJsonObject &row : rows)
        bytes.insert(toString(row.value(QLatin1String("key"))), textBytes(toString(row.value(QLatin1String("value")))));
    return bytes;
}

} // namespace

class HX2SessionDbPrivate
{
public:
    const int expire = HX2SessionDb::Expire;
    const QString dbPath;
    const QString enginePath = QStringLiteral(":/hx2sessiondb/engine.sql");
    HX2DBSqlite db;
    // Held for each whole operation: the lazy open, the transaction and its
    // statements.
    std::mutex lock;
    std::function<QDateTime()> clock;
    qint64 cachedSecond = -1;
    QString cachedThreshold;
    // What all sessions hold in the store's measure; -1 while unknown (it
    // is then counted by the database).
    qint64 usage = -1;

    // The local time before which a session is expired, as the database
    // writes its stamps ("yyyy-MM-dd HH:mm:ss"): text order is time order,
    // so a session is live while its stamp is later than this.  Computed
    // once per second on the real clock: every local-time conversion
    // re-reads the time-zone file.
    QString expiredBefore()
    {
        if (clock)
            return clock().addMSecs(-expire).toString(QLatin1String(StampFormat));
        const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
        if (second != cachedSecond) {
            cachedThreshold = QDateTime::fromSecsSinceEpoch(second)
                                  .addMSecs(-expire)
                                  .toString(QLatin1String(StampFormat));
            cachedSecond = second;
        }
        return cachedThreshold;
    }

    // Opens the database on first use; a failure is tried again next time.
    bool ensureOpen()
    {
        if (db.isOpen())
            return true;
        usage = -1;
        return db.open(dbPath) && db.loadSqlEngine(enginePath);
    }

    qint64 measure(const char *name, const QJsonObject &params)
    {
        QList<QJsonObject> rows;
        if (!call(name, params, nullptr, nullptr, &rows) || rows.isEmpty())
            return -1;
        return toInt64(rows.first().value(QLatin1String("bytes")));
    }

    bool call(const char *name, const QJsonObject &params, int *changes = nullptr, qint64 *lastId = nullptr,
              QList<QJsonObject> *rows = nullptr)
    {
        int c = 0;
        qint64 id = 0;
        QList<QJsonObject> ignored;
        const bool ok = db.call(c, id, rows ? *rows : ignored, QLatin1String(name), params);
        if (changes)
            *changes = c;
        if (lastId)
            *lastId = id;
        return ok;
    }

    // The writes of set() inside its transaction; the result is the
    // session's values, {} when a statement failed.  A new session's
    // number comes only from its own successful insert, after the values
    // of deleted sessions have been removed, so it never sees stale values.
    QJsonObject setLocked(const QString &token, const QJsonObject &values, HX2Error *error)
    {
        const QJsonObject expiry{{QStringLiteral("expiretime"), expiredBefore()}};
        const qint64 expiring = usage >= 0 ? measure("usage_expiring", expiry) : 0;
        if (expiring < 0)
            usage = -1;
        if (!call("token_clear", expiry) || !call("session_shrink", QJsonObject())) {
            usage = -1;
            return QJsonObject();
        }
        if (usage >= 0)
            usage -= expiring;
        else
            usage = measure("store_usage", QJsonObject());
        if (usage < 0)
            return QJsonObject();

        QList<QJsonObject> rows;
        if (!call("token_acquit", tokenParams(token), nullptr, nullptr, &rows))
            return QJsonObject();
        // The session before and, at most, after this write.
        QHash<QString, qint64> valueBytes;
        qint64 before = 0;
        if (!rows.isEmpty()) {
            QList<QJsonObject> held;
            if (!call("session_loadby", tokenParams(token), nullptr, nullptr, &held))
                return QJsonObject();
            valueBytes = rowBytes(held);
            before = sessionBytes(token, valueBytes);
        }
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            valueBytes.insert(it.key(), storedBytes(it.value()));
        if (valueBytes.size() > HX2SessionDb::MaxValues) {
            refuse(error, "会话值超过 %d 个", HX2SessionDb::MaxValues);
            return QJsonObject();
        }
        if (usage - before + sessionBytes(token, valueBytes) > HX2SessionDb::MaxTotalBytes) {
            refuse(error, "会话存储已满(全部会话共 %lld 字节)", HX2SessionDb::MaxTotalBytes);
            return QJsonObject();
        }

        qint64 ssnno = 0;
        if (rows.isEmpty()) {
            if (!call("token_append", tokenParams(token), nullptr, &ssnno))
                return QJsonObject();
        } else {
            ssnno = toInt(rows.first().value(QLatin1String("ssnno")));
        }
        if (ssnno <= 0)
            return QJsonObject();

        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            const QJsonObject params{{QStringLiteral("ssnno"), double(ssnno)},
                                     {QStringLiteral("key"), it.key()},
                                     {QStringLiteral("value"), it.value()}};
            int changed = 0;
            if (!call("session_change", params, &changed))
                return QJsonObject();
            if (changed == 0 && !call("session_append", params))
                return QJsonObject();
        }
        if (!call("token_reset", tokenParams(token)))
            return QJsonObject();

        rows.clear();
        if (!call("session_loadby", tokenParams(token), nullptr, nullptr, &rows)) {
            usage = -1;
            return QJsonObject();
        }
        usage += sessionBytes(token, rowBytes(rows)) - before;
        QJsonObject result;
        for (const QJsonObject &row : qAsConst(rows))
            result.insert(toString(row.value(QLatin1String("key"))), toString(row.value(QLatin1String("value"))));
        return result;
    }

    template <typename... Args>
    static void refuse(HX2Error *error, const char *format, Args... args)
    {
        if (error)
            error->setError(HX2Codes::BadParameter, format, args...);
    }

    // The bounds that need no database: the token and each value alone.
    static bool fits(const QString &token, const QJsonObject &values, HX2Error *error)
    {
        if (textBytes(token) > HX2SessionDb::MaxTokenBytes) {
            refuse(error, "会话令牌超过 %d 字节", HX2SessionDb::MaxTokenBytes);
            return false;
        }
        if (values.size() > HX2SessionDb::MaxValues) {
            refuse(error, "会话值超过 %d 个", HX2SessionDb::MaxValues);
            return false;
        }
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            const QByteArray name = it.key().left(64).toUtf8();
            if (textBytes(it.key()) > HX2SessionDb::MaxNameBytes) {
                refuse(error, "会话值名称超过 %d 字节: %s", HX2SessionDb::MaxNameBytes, name.constData());
                return false;
            }
            if (storedBytes(it.value()) > HX2SessionDb::MaxValueBytes) {
                refuse(error, "会话值超过 %d 字节: %s", HX2SessionDb::MaxValueBytes, name.constData());
                return false;
            }
        }
        return true;
    }
};

HX2SessionDb::HX2SessionDb() : d(std::make_unique<HX2SessionDbPrivate>())
{
    initSessionResources();
    d->db.loadSqlCreator(QStringLiteral(":/hx2sessiondb/creator.sql"));
}

HX2SessionDb::~HX2SessionDb() = default;

QString HX2SessionDb::generate() const
{
    const QString seed = QStringLiteral("hx2sid") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"))
                         + QUuid::createUuid().toString() + QUuid::createUuid().toString();
    return HX2ToBase62(seed);
}

QJsonObject HX2SessionDb::get(const QString &token) const
{
    std::lock_guard<std::mutex> lock(d->lock);
    if (!d->ensureOpen())
        return QJsonObject();
    QList<QJsonObject> rows;
    if (!d->call("session_loadby", tokenParams(token), nullptr, nullptr, &rows))
        return QJsonObject();
    const QString expiredBefore = d->expiredBefore();
    QJsonObject result;
    for (const QJsonObject &row : qAsConst(rows)) {
        if (!(row.value(QLatin1String("crtstamp")).toString() > expiredBefore))
            return QJsonObject();
        const QJsonValue value = row.value(QLatin1String("value"));
        if (!value.isUndefined())
            result.insert(toString(row.value(QLatin1String("key"))), value);
    }
    return result;
}

QJsonObject HX2SessionDb::set(QString &token, const QJsonObject &values, HX2Error *error) const
{
    // Everything that reads the local time zone runs under the lock: glibc
    // guards its zone state with a lock that ThreadSanitizer cannot see.
    std::lock_guard<std::mutex> lock(d->lock);
    if (token.trimmed().isEmpty())
        token = generate();
    if (!HX2SessionDbPrivate::fits(token, values, error))
        return QJsonObject();
    if (!d->ensureOpen() || !d->db.transactionBegin())
        return QJsonObject();
    const QJsonObject result = d->setLocked(token, values, error);
    // What ran before a failure stays, as the statements leave it.
    d->db.transactionCommit();
    return result;
}

void HX2SessionDb::remove(const QString &token) const
{
    std::lock_guard<std::mutex> lock(d->lock);
    if (!d->ensureOpen() || !d->db.transactionBegin())
        return;
    // What the session holds, to give its room back.
    QList<QJsonObject> rows;
    QList<QJsonObject> held;
    qint64 bytes = -1;
    if (d->call("token_acquit", tokenParams(token), nullptr, nullptr, &rows)
        && d->call("session_loadby", tokenParams(token), nullptr, nullptr, &held))
        bytes = rows.size() == 1 ? sessionBytes(token, rowBytes(held)) : 0;
    int changes = 0;
    if (d->call("token_remove", tokenParams(token), &changes) && changes > 0) {
        d->call("session_shrink", QJsonObject());
        if (d->usage >= 0)
            d->usage = bytes >= 0 && rows.size() == 1 ? d->usage - bytes : -1;
    }
    d->db.transactionCommit();
}

QJsonObject HX2SessionDb::get(const HX2Cabinet *cabinet, const QString &token) const
{
    if (!cabinet)
        return QJsonObject();
    switch (toInt(cabinet->value(QStringLiteral("protocol")))) {
    case 4: // HTTP
        return token.isEmpty() ? QJsonObject() : get(token);
    case 8: // WebSocket
        return cabinet->value(QStringLiteral("sessions")).toObject();
    default:
        return QJsonObject();
    }
}

QString HX2SessionDb::database() const { return d->dbPath; }

void HX2SessionDb::setClock(const std::function<QDateTime()> &now)
{
    std::lock_guard<std::mutex> lock(d->lock);
    d->clock = now;
    d->cachedSecond = -1;
}
