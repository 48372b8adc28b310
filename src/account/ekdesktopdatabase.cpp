// The desktop account database's half of the account commands.
#include "ekdesktopdatabase.h"

#include "hx2codes.h"
#include "hx2dbsqlite.h"
#include "hx2error.h"
#include "hx2log.h"
#include "hx2rsa.h"
#include "hx2utils.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <mutex>

// The database's statements are compiled into the agent's library; a
// static library needs its resources registered by hand.
static void initDesktopResources() { Q_INIT_RESOURCE(ekuserimport); }

namespace {

const HX2Log kLog("account", "import");

// The directory of the database and its key; tests point it elsewhere.
const char kDesktopDir[] = "/tolvik/etc/desktop";
// g_dirMutex guards the directory text because setDir may run while another thread builds a path,
// and desktopDir hands back a copy taken under the lock.
std::mutex g_dirMutex;
QString &g_dir()
{
    // A function-local static is set up on its first call, so the built-in directory is in place
    // before the first setDir or read.
    static QString dir = QString::fromLatin1(kDesktopDir);
    return dir;
}
QString desktopDir()
{
    std::lock_guard<std::mutex> lock(g_dirMutex);
    return g_dir();
}

// Held by the object that has the database open.
std::mutex g_openMutex;

// The password is trimmed of surrounding white space, so blanks at either end never reach the
// encryption or the database.
QString password(const QJsonValue &user) { return toString(user.toObject().value(QLatin1String("pwd"))).trimmed(); }

QStringList groupsOf(const QJsonValue &user) { return toStrings(user.toObject().value(QLatin1String("groups")), false); }

// Names as the desktop database keeps them: a compact JSON array text.
QString namesText(const QStringList &names)
{
    // Compact output has no spaces or line breaks, e.g. ["alice","bob"], which is the text namesOf
    // parses back.
    return QString::fromUtf8(QJsonDocument(toJsonArray(names)).toJson(QJsonDocument::Compact));
}

// A value that is not text holding a JSON array (null, empty or malformed) reads as no names, so a
// damaged MEMBER or GROUPS column counts as an empty list instead of failing.
QStringList namesOf(const QJsonValue &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toString().toUtf8());
    return doc.isArray() ? toStrings(QJsonValue(doc.array()), false) : QStringList();
}

// Closes the connection when an operation ends, however it ends.
struct Closer
{
    HX2DBSqlite &db;
    // Each method declares its Closer after taking g_openMutex, so the Closer is destroyed first
    // and the connection closes while the mutex is still held.
    ~Closer() { db.close(); }
};

} // namespace

class EkDesktopDatabasePrivate
{
public:
    HX2DBSqlite db;
    HX2Rsa rsa;
    // Deferred, so constructing an object takes no lock; open() takes it and keeps it past its
    // return, and the destructor closes the connection only when this object holds it.
    std::unique_lock<std::mutex> openLock{g_openMutex, std::defer_lock};
};

EkDesktopDatabase::EkDesktopDatabase() : d(new EkDesktopDatabasePrivate)
{
    initDesktopResources();
    // The resources must be registered before loadSqlEngine reads from the ":/ekuserimport" path,
    // hence this order.
    d->db.loadSqlEngine(QStringLiteral(":/ekuserimport/engine.sql"));
}

EkDesktopDatabase::~EkDesktopDatabase()
{
    // Only an object whose open() succeeded still has a connection here; importUsers and names
    // close theirs through Closer.
    if (d->openLock.owns_lock())
        d->db.close();
}

QString EkDesktopDatabase::databasePath() { return desktopDir() + QStringLiteral("/config.db"); }

QString EkDesktopDatabase::keyPath() { return desktopDir() + QStringLiteral("/login_public.key"); }

void EkDesktopDatabase::setDir(const QString &dir)
{
    std::lock_guard<std::mutex> lock(g_dirMutex);
    // An empty directory restores the built-in one, so a test can undo its change with
    // setDir(QString()).
    g_dir() = dir.isEmpty() ? QString::fromLatin1(kDesktopDir) : dir;
}

void EkDesktopDatabase::importUsers(const QJsonObject &users, const QByteArray &publicKey, const std::function<bool()> &quitting)
{
    const QString path = databasePath();
    std::lock_guard<std::mutex> lock(g_openMutex);
    // The database is another component's: used only where it exists.
    if (!QFileInfo(path).isFile())
        return;
    // The Closer comes after the existence check, since nothing is open before it; from here every
    // return closes the connection.
    Closer closer{d->db};
    if (!d->db.openOnly(path)) {
        kLog.error("desktop account database %s cannot be opened: %s", HX2Log::cut(path).constData(),
                   HX2Log::cut(d->db.lastError()).constData());
        return;
    }
    if (!d->rsa.setPublicKey(publicKey))
        kLog.warn("no RSA public key in %s: the imported users get no desktop password",
                  HX2Log::cut(keyPath()).constData());
    // One transaction: the other component never sees half a batch, and
    // the members read below are still the stored ones when rewritten.
    const bool transaction = d->db.transactionBegin();
    // Without a transaction the statements still run, each on its own, so the batch is not
    // dropped.
    if (!transaction)
        kLog.warn("desktop account database: no transaction: %s", HX2Log::cut(d->db.lastError()).constData());

    int changes = 0;
    qint64 lastId = 0;
    // groupOrder keeps the order in which groups first appear, because QHash iteration order is
    // unspecified; members holds each group's batch users without repeats. E.g. alice [staff, dev]
    // then bob [dev] give the order staff, dev and dev = [alice, bob].
    QStringList groupOrder;
    QHash<QString, QStringList> members;
    for (auto it = users.begin(); it != users.end(); ++it) {
        // Breaking here still writes the groups of the users already inserted and commits them.
        if (quitting())
            break;
        // Without a usable key the cipher is empty, so PASSWORD is stored as empty Base64 text.
        const QByteArray cipher = d->rsa.hasPublicKey() ? d->rsa.encrypt(password(it.value()).toUtf8()) : QByteArray();
        const QStringList groups = groupsOf(it.value());
        const QJsonObject params{{QStringLiteral("name"), it.key()},
                                 {QStringLiteral("description"), it.value().toObject().value(QLatin1String("description")).toString()},
                                 {QStringLiteral("groups"), namesText(groups)},
                                 {QStringLiteral("password"), QString::fromLatin1(cipher.toBase64())}};
        // A refused insert is only logged; the user's groups are still gathered below, so group
        // lists may name a user whose row was not added.
        if (!d->db.call(changes, lastId, QStringLiteral("user_insert"), params))
            kLog.warn("desktop account database: user \"%s\" not added: %s", HX2Log::cut(it.key()).constData(),
                      HX2Log::cut(d->db.lastError()).constData());
        for (const QString &g : groups) {
            if (!members.contains(g))
                groupOrder.append(g);
            QStringList &list = members[g];
            if (!list.contains(it.key()))
                list.append(it.key());
        }
    }

    // A group keeps the members it had (earlier imports, the desktop's own
    // changes) and gains this batch's users.
    QList<QJsonObject> rows;
    // When the read fails, rows stay empty and each group gets only this batch's users.
    if (!d->db.call(changes, lastId, rows, QStringLiteral("group_list"), QJsonObject()))
        kLog.warn("desktop account database: groups not read: %s", HX2Log::cut(d->db.lastError()).constData());
    QHash<QString, QStringList> stored;
    for (const QJsonObject &row : rows) {
        const QString name = row.value(QLatin1String("name")).toString();
        // Only groups this batch touches are kept, and the first row with a given name wins.
        if (members.contains(name) && !stored.contains(name))
            stored.insert(name, namesOf(row.value(QLatin1String("member"))));
    }
    for (const QString &g : groupOrder) {
        // The stored members come first and removeDuplicates keeps the first occurrence. E.g.
        // stored [carol, alice] plus new [alice, bob] gives [carol, alice, bob]; removeAll drops
        // empty names that a stored list may hold.
        QStringList list = stored.value(g) + members.value(g);
        list.removeDuplicates();
        list.removeAll(QString());
        if (!d->db.call(changes, lastId, QStringLiteral("group_upsert"),
                        QJsonObject{{QStringLiteral("name"), g}, {QStringLiteral("members"), namesText(list)}}))
            kLog.warn("desktop account database: group \"%s\" not written: %s", HX2Log::cut(g).constData(),
                      HX2Log::cut(d->db.lastError()).constData());
    }
    // Only a transaction that was begun is committed; a failed commit is logged, since the method
    // returns nothing.
    if (transaction && !d->db.transactionCommit())
        kLog.error("desktop account database: the import was not committed: %s",
                   HX2Log::cut(d->db.lastError()).constData());
}

bool EkDesktopDatabase::names(QStringList &users, QStringList &groups, QString *why)
{
    // The lists are cleared first, so a false return or a missing database leaves both empty.
    users.clear();
    groups.clear();
    const QString path = databasePath();
    std::lock_guard<std::mutex> lock(g_openMutex);
    // A missing database is no error: an import then has no desktop names to avoid.
    if (!QFileInfo(path).isFile())
        return true;
    Closer closer{d->db};
    int changes = 0;
    qint64 lastId = 0;
    QList<QJsonObject> userRows, groupRows;
    // The steps stop at the first failure, whose message is left in lastError and copied to `why`;
    // the Closer still closes.
    if (!d->db.openOnly(path) || !d->db.call(changes, lastId, userRows, QStringLiteral("user_list"), QJsonObject())
        || !d->db.call(changes, lastId, groupRows, QStringLiteral("group_list"), QJsonObject())) {
        if (why)
            *why = path + QStringLiteral(": ") + d->db.lastError();
        return false;
    }
    for (const QJsonObject &row : userRows)
        users.append(row.value(QLatin1String("name")).toString());
    for (const QJsonObject &row : groupRows)
        groups.append(row.value(QLatin1String("name")).toString());
    return true;
}

bool EkDesktopDatabase::open(HX2Error &err)
{
    const QString path = databasePath();
    // The lock is taken only if this object does not hold it yet, so a second open() on one object
    // does not lock its own mutex twice.
    if (!d->openLock.owns_lock())
        d->openLock.lock();
    if (!QFileInfo(path).isFile() || !d->db.openOnly(path)) {
        err.setError(HX2Codes::ToolFailed, "桌面账户数据库无法打开: %s", qUtf8Printable(path));
        // On failure the lock is released for other objects; on success it stays held until the
        // destructor.
        d->openLock.unlock();
        return false;
    }
    return true;
}

bool EkDesktopDatabase::setUserGroups(const QString &user, const QStringList &wanted, const QStringList &unchanged,
                                      HX2Error &err)
{
    bool ok = true;
    // Only the first failure is written to `err`, but `ok` becomes false on any; later statements
    // still run.
    auto failed = [&]() {
        if (ok)
            err.setError(HX2Codes::ToolFailed, "桌面账户数据库: %s", qUtf8Printable(d->db.lastError()));
        ok = false;
    };
    if (!d->db.transactionBegin()) {
        failed();
        return false;
    }
    int changes = 0;
    qint64 lastId = 0;
    QList<QJsonObject> rows;
    if (!d->db.call(changes, lastId, rows, QStringLiteral("group_list"), QJsonObject()))
        failed();
    QSet<QString> known;
    for (const QJsonObject &row : rows) {
        const QString name = row.value(QLatin1String("name")).toString();
        QStringList members = namesOf(row.value(QLatin1String("member")));
        known.insert(name);
        const bool member = members.contains(user);
        // A group is skipped when the membership already matches the wish, or when it is listed in
        // `unchanged`. E.g. for alice with wanted [dev], staff holding [alice] loses her and dev
        // without her gains her.
        if (wanted.contains(name) == member || unchanged.contains(name))
            continue;
        if (member)
            members.removeOne(user);
        else
            members.append(user);
        if (!d->db.call(changes, lastId, QStringLiteral("group_members_update"),
                        QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("members"), namesText(members)}}))
            failed();
    }
    // What GROUPS held of the groups left as they were.
    QStringList stored;
    // GROUPS is only read when some group must keep its old place; otherwise `stored` is not
    // needed.
    if (!unchanged.isEmpty()) {
        QList<QJsonObject> userRows;
        if (!d->db.call(changes, lastId, userRows, QStringLiteral("user_groups"), QJsonObject{{QStringLiteral("name"), user}}))
            failed();
        if (!userRows.isEmpty())
            stored = namesOf(userRows.first().value(QLatin1String("groups")));
    }
    QStringList listed;
    // Only groups that have a row are listed: an unchanged group if GROUPS held it, any other if
    // wanted. A wanted group without a row is left out.
    for (const QString &g : known) {
        if (unchanged.contains(g) ? stored.contains(g) : wanted.contains(g))
            listed.append(g);
    }
    // The set gives no order, so the list is sorted by code units: "Dev" comes before "admin".
    listed.sort(Qt::CaseSensitive);
    if (!d->db.call(changes, lastId, QStringLiteral("user_groups_update"),
                    QJsonObject{{QStringLiteral("name"), user}, {QStringLiteral("groups"), namesText(listed)}}))
        failed();
    // The commit is tried even after a failure, and `err` keeps the earlier error.
    if (!d->db.transactionCommit())
        failed();
    return ok;
}
