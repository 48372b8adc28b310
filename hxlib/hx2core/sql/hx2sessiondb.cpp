#include "hx2sessiondb.h"

#include "hx2codes.h"
#include "hx2cabinet.h"
#include "hx2dbsqlite.h"
#include "hx2error.h"
#include "hx2utils.h"

#include <QHash>
#include <QUuid>
#include <QVector>

#include <algorithm>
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
    // What all sessions hold in the store's measure, and what each peer's
    // hold; -1 while unknown (after a failed statement: they are then
    // counted afresh from the database).
    qint64 usage = -1;
    QHash<qint64, qint64> peers;
    // The store's count of writes: a session's last one tells how recently
    // it was used.
    qint64 writes = 0;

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

    static QJsonObject sessionParams(qint64 ssnno) { return QJsonObject{{QStringLiteral("ssnno"), double(ssnno)}}; }

    // The counts, from the database: every session measured from its
    // values (the values of sessions gone are dropped first).  Needed once,
    // and again only after a statement failed halfway.
    bool recount()
    {
        QList<QJsonObject> rows;
        if (!call("session_shrink", QJsonObject()) || !call("session_measure", QJsonObject())
            || !call("peer_usage", QJsonObject(), nullptr, nullptr, &rows))
            return false;
        peers.clear();
        usage = 0;
        for (const QJsonObject &row : qAsConst(rows)) {
            const qint64 bytes = toInt64(row.value(QLatin1String("bytes")));
            peers.insert(toInt64(row.value(QLatin1String("peer"))), bytes);
            usage += bytes;
            writes = qMax(writes, toInt64(row.value(QLatin1String("used"))));
        }
        return true;
    }

    void account(qint64 peer, qint64 bytes)
    {
        usage += bytes;
        qint64 &held = peers[peer];
        held += bytes;
        if (held <= 0)
            peers.remove(peer);
    }

    // Deletes the sessions that have expired, with their values.
    bool expireSessions()
    {
        const QJsonObject expiry{{QStringLiteral("expiretime"), expiredBefore()}};
        QList<QJsonObject> expiring;
        if (!call("usage_expiring", expiry, nullptr, nullptr, &expiring))
            return false;
        if (expiring.isEmpty())
            return true;  // nothing for token_clear to delete
        if (!call("session_expire", expiry) || !call("token_clear", expiry))
            return false;
        for (const QJsonObject &row : qAsConst(expiring))
            account(toInt64(row.value(QLatin1String("peer"))), -toInt64(row.value(QLatin1String("bytes"))));
        return true;
    }

    // Deletes one session with its values, the values first: a session
    // number is reused by the next insert once the newest session is gone,
    // and the new session must never find old values under it.
    bool drop(qint64 ssnno, qint64 peer, qint64 bytes)
    {
        if (!call("session_clear", sessionParams(ssnno)) || !call("token_drop", sessionParams(ssnno)))
            return false;
        account(peer, -bytes);
        return true;
    }

    // Makes room by deleting the least recently written session of the
    // peer whose sessions hold the most, the writer's (`owner`) counted with
    // the `growth` of its write, so that between two that write on it is
    // the writer that gives way on a tie; never the session `self`, being
    // written.  False when there is none, or a statement failed (then
    // *failed is set).
    bool evictOne(qint64 self, qint64 owner, qint64 growth, bool *failed)
    {
        QVector<QPair<qint64, qint64>> order;  // (bytes, peer), the most first
        order.reserve(peers.size() + 1);
        for (auto it = peers.constBegin(); it != peers.constEnd(); ++it)
            order.append(qMakePair(it.value() + (it.key() == owner ? growth : 0), it.key()));
        if (!peers.contains(owner))
            order.append(qMakePair(growth, owner));
        std::sort(order.begin(), order.end(), [](const QPair<qint64, qint64> &a, const QPair<qint64, qint64> &b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (const auto &holder : qAsConst(order)) {
            QList<QJsonObject> rows;
            const QJsonObject params{{QStringLiteral("peer"), double(holder.second)},
                                     {QStringLiteral("self"), double(self)}};
            if (!call("session_oldest", params, nullptr, nullptr, &rows)) {
                *failed = true;
                return false;
            }
            if (rows.isEmpty())
                continue;
            const QJsonObject &oldest = rows.first();
            if (!drop(toInt64(oldest.value(QLatin1String("ssnno"))), holder.second,
                      toInt64(oldest.value(QLatin1String("bytes"))))) {
                *failed = true;
                return false;
            }
            return true;
        }
        return false;
    }

    // The writes of set() inside its transaction; the result is the
    // session's values, {} when a bound refused the write or a statement
    // failed (the counts are then taken afresh by the next operation).
    QJsonObject setLocked(const QString &token, const QJsonObject &values, qint64 peer, HX2Error *error)
    {
        if (usage < 0 && !recount())
            return QJsonObject();
        QJsonObject result;
        if (writeLocked(token, values, peer, error, result) == Failed) {
            usage = -1;
            return QJsonObject();
        }
        return result;
    }

    enum Outcome { Done, Refused, Failed };

    Outcome writeLocked(const QString &token, const QJsonObject &values, qint64 peer, HX2Error *error,
                        QJsonObject &result)
    {
        if (!expireSessions())
            return Failed;

        QList<QJsonObject> rows;
        if (!call("token_acquit", tokenParams(token), nullptr, nullptr, &rows))
            return Failed;
        // The session before and, at most, after this write.  A session
        // stays its maker's, whoever writes to it.
        QHash<QString, qint64> valueBytes;
        qint64 before = 0;
        qint64 ssnno = 0;
        qint64 owner = peer;
        if (!rows.isEmpty()) {
            QList<QJsonObject> held;
            if (!call("session_loadby", tokenParams(token), nullptr, nullptr, &held))
                return Failed;
            valueBytes = rowBytes(held);
            before = sessionBytes(token, valueBytes);
            ssnno = toInt64(rows.first().value(QLatin1String("ssnno")));
            owner = toInt64(rows.first().value(QLatin1String("peer")));
        }
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            valueBytes.insert(it.key(), storedBytes(it.value()));
        if (valueBytes.size() > HX2SessionDb::MaxValues) {
            refuse(error, "会话值超过 %d 个", HX2SessionDb::MaxValues);
            return Refused;
        }
        // A full store gives this session the room of others, taken from
        // whoever holds the most: one peer's sessions never keep out
        // another's.
        const qint64 after = sessionBytes(token, valueBytes);
        while (usage - before + after > HX2SessionDb::MaxTotalBytes) {
            bool failed = false;
            if (!evictOne(ssnno, owner, after - before, &failed)) {
                if (failed)
                    return Failed;
                refuse(error, "会话存储已满(全部会话共 %lld 字节)", HX2SessionDb::MaxTotalBytes);
                return Refused;
            }
        }

        if (rows.isEmpty()) {
            const QJsonObject params{{QStringLiteral("token"), token}, {QStringLiteral("peer"), double(peer)}};
            if (!call("token_append", params, nullptr, &ssnno))
                return Failed;
        }
        if (ssnno <= 0)
            return Failed;

        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            const QJsonObject params{{QStringLiteral("ssnno"), double(ssnno)},
                                     {QStringLiteral("key"), it.key()},
                                     {QStringLiteral("value"), it.value()}};
            int changed = 0;
            if (!call("session_change", params, &changed))
                return Failed;
            if (changed == 0 && !call("session_append", params))
                return Failed;
        }

        rows.clear();
        if (!call("session_loadby", tokenParams(token), nullptr, nullptr, &rows))
            return Failed;
        const qint64 bytes = sessionBytes(token, rowBytes(rows));
        const QJsonObject touch{{QStringLiteral("ssnno"), double(ssnno)},
                                {QStringLiteral("used"), double(++writes)},
                                {QStringLiteral("bytes"), double(bytes)}};
        if (!call("token_touch", touch))
            return Failed;
        account(owner, bytes - before);
        for (const QJsonObject &row : qAsConst(rows))
            result.insert(toString(row.value(QLatin1String("key"))), toString(row.value(QLatin1String("value"))));
        return Done;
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

QJsonObject HX2SessionDb::set(QString &token, const QJsonObject &values, HX2Error *error, qint64 peer) const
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
    const QJsonObject result = d->setLocked(token, values, peer, error);
    // What ran before a failure stays, as the statements leave it.
    d->db.transactionCommit();
    return result;
}

void HX2SessionDb::remove(const QString &token) const
{
    std::lock_guard<std::mutex> lock(d->lock);
    if (!d->ensureOpen() || !d->db.transactionBegin())
        return;
    if (d->usage >= 0 || d->recount()) {
        QList<QJsonObject> rows;
        bool done = d->call("token_acquit", tokenParams(token), nullptr, nullptr, &rows);
        for (const QJsonObject &row : qAsConst(rows)) {
            done = done
                   && d->drop(toInt64(row.value(QLatin1String("ssnno"))), toInt64(row.value(QLatin1String("peer"))),
                              toInt64(row.value(QLatin1String("bytes"))));
        }
        if (!done)
            d->usage = -1;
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

qint64 HX2SessionDb::held() const
{
    std::lock_guard<std::mutex> lock(d->lock);
    if (!d->ensureOpen() || (d->usage < 0 && !d->recount()))
        return -1;
    return d->usage;
}

qint64 HX2SessionDb::heldBy(qint64 peer) const
{
    std::lock_guard<std::mutex> lock(d->lock);
    if (!d->ensureOpen() || (d->usage < 0 && !d->recount()))
        return -1;
    return d->peers.value(peer);
}

void HX2SessionDb::setClock(const std::function<QDateTime()> &now)
{
    std::lock_guard<std::mutex> lock(d->lock);
    d->clock = now;
    d->cachedSecond = -1;
}
