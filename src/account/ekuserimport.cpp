#include "ekuserimport.h"

#include "accountcheck.h"
#include "accountfiles.h"
#include "appdata.h"
#include "hx2dbsqlite.h"
#include "hx2error.h"
#include "hx2file.h"
#include "hx2lfqueue.h"
#include "hx2localserver.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2rsa.h"
#include "hx2utils.h"
#include "hx2worker.h"
#include "homesdir.h"
#include "linuxuser.h"
#include "passwordhash.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdarg>
#include <thread>

// The desktop database's statements are compiled into the agent's library;
// a static library needs its resources registered by hand.
static void initUserImportResources() { Q_INIT_RESOURCE(ekuserimport); }

namespace {

// Progress of the imports: users of the running imports and those done.
std::mutex g_progressMutex;
int g_smbUsersTotal = 0;
int g_smbUsersPos = 0;

// Samba jobs (user, password) and the number of workers running them (0 or
// 1).  The queue is never destroyed: a worker may still be running it when
// the process ends.
using SmbJob = QPair<QString, QString>;
HX2LFQueue<SmbJob> &g_smbUsers = *new HX2LFQueue<SmbJob>;
std::atomic<int> g_threads{0};
// Held around the test "is a worker running" with the start of one, and
// around the worker's last look at the queue with its exit, so that a job
// pushed just as the worker leaves still finds one.
std::mutex g_smbMutex;

// One import at a time, in the order the commands came: each import draws
// a ticket and runs when g_importServing reaches it.  g_imports counts the
// started imports not yet done.
std::mutex g_importMutex;
std::condition_variable g_importTurn;
quint64 g_importNext = 0;
quint64 g_importServing = 0;
std::atomic<int> g_imports{0};

// The desktop account database and its key, which another component of the
// appliance creates; tests point them elsewhere.
const char kDesktopDir[] = "/tolvik/etc/desktop";
std::mutex g_desktopDirMutex;
QString &g_desktopDir()
{
    static QString dir = QString::fromLatin1(kDesktopDir);
    return dir;
}
QString desktopDir()
{
    std::lock_guard<std::mutex> lock(g_desktopDirMutex);
    return g_desktopDir();
}

// Names as the desktop database keeps them: a compact JSON array text.
QString namesText(const QStringList &names)
{
    return QString::fromUtf8(QJsonDocument(toJsonArray(names)).toJson(QJsonDocument::Compact));
}

QStringList namesOf(const QJsonValue &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toString().toUtf8());
    return doc.isArray() ? toStrings(QJsonValue(doc.array()), false) : QStringList();
}

const int kSmbStartMs = 5000;
const int kSmbFinishMs = 30000;

void note(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (HX2Logger *logger = HX2Logger::i())
        logger->vwrite(level, QStringLiteral("account"), QStringLiteral("import"), 0, format, args);
    va_end(args);
}

QByteArray utf8(const QString &text) { return text.toUtf8(); }

bool quitting()
{
    AppData *app = IAppData();
    return app && app->quitting();
}

void progressAdd(int users)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (g_smbUsersPos >= g_smbUsersTotal) {
        g_smbUsersTotal = users;
        g_smbUsersPos = 0;
    } else {
        g_smbUsersTotal += users;
    }
}

void progressDone(int users)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_smbUsersPos += users;
}

QString password(const QJsonValue &user) { return toString(user.toObject().value(QLatin1String("pwd"))).trimmed(); }

QStringList groupsOf(const QJsonValue &user)
{
    return toStrings(user.toObject().value(QLatin1String("groups")), false);
}

// The names a batch lists that an account file already has.
QSet<QString> accountSet(const QByteArray &passwdText)
{
    const QStringList names = EkAccountFiles::names(passwdText, 4);
    return QSet<QString>(names.begin(), names.end());
}

// Samba's password database, and the tools that look a user up through
// it, do not tell names apart by letter case: names are compared folded.
QString folded(const QString &name) { return name.toCaseFolded(); }

// The rule on the groups that a user may be given, over this text of
// /etc/group, with the first regular gid of /etc/login.defs and the group
// whose holders may use the agent's socket ("localgroup" of the
// configuration).
EkGroupRule groupRule(const QByteArray &groupText)
{
    AppData *app = IAppData();
    const QString access = app && app->localServer() ? app->localServer()->peerGroup() : QString();
    return EkGroupRule(groupText, EkAccountFiles::readRegularIds().firstGid, access);
}

// Whether an import or a group change may put `user` into `group`; a group
// it may not is named in the log.  "everyone", every user's primary group,
// is the appliance's own and always may.
bool groupGiven(const EkGroupRule &rule, const QString &user, const QString &group)
{
    if (group == QLatin1String("everyone"))
        return true;
    const QString problem = rule.problem(group);
    if (problem.isEmpty())
        return true;
    note(HX2Logger::Warn, "group \"%s\" left out for \"%s\": %s", utf8(group).constData(), utf8(user).constData(),
         utf8(problem).constData());
    return false;
}

void smbWorker()
{
    for (;;) {
        SmbJob job;
        {
            std::lock_guard<std::mutex> lock(g_smbMutex);
            if (quitting() || !g_smbUsers.pop(job)) {
                g_threads.fetch_sub(1);
                return;
            }
        }
        if (!job.second.isEmpty()) {
            const QByteArray pw = job.second.toUtf8();
            // The outcome only reaches the log: the user keeps its account either way.
            HX2Process::check(HX2Process::run(QStringLiteral("smbpasswd"),
                                              {QStringLiteral("-a"), job.first, QStringLiteral("-s")}, kSmbStartMs,
                                              kSmbFinishMs, pw + '\n' + pw + '\n'));
        }
        progressDone(1);
    }
}

void readProgress(int &max, int &pos)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (g_smbUsersPos < g_smbUsersTotal) {
        max = g_smbUsersTotal;
        pos = g_smbUsersPos;
    } else {
        max = 0;
        pos = 0;
    }
}

void queueSmbJob(const QString &user, const QString &password)
{
    g_smbUsers.push(qMakePair(user, password));
    std::lock_guard<std::mutex> lock(g_smbMutex);
    if (g_threads.load() >= 1)
        return;
    g_threads.fetch_add(1);
    if (HX2Worker::startDetached("eksmbpasswd", &smbWorker))
        return;
    g_threads.fetch_sub(1);
    note(HX2Logger::Error, "the Samba worker could not be started; Samba passwords not set");
    // Nobody would ever take them: count them done rather than stall the progress.
    SmbJob job;
    int dropped = 0;
    while (g_smbUsers.pop(job))
        ++dropped;
    progressDone(dropped);
}

} // namespace

class EkUserImportPrivate
{
public:
    EkUserImportPrivate()
    {
        initUserImportResources();
        desktopDb.loadSqlEngine(QStringLiteral(":/ekuserimport/engine.sql"));
    }

    mutable std::mutex mutex;  // the members below
    int highestUid = -1;
    QStringList accountNames;
    QDir homeRoot{QString()};

    // The desktop account database and the password encryptor: each
    // operation on them opens, uses and closes the one connection, so one
    // operation at a time holds them, from its open to its close.
    std::mutex desktopMutex;
    HX2DBSqlite desktopDb;
    HX2Rsa rsa;

    void importUsers(const QJsonObject &users);
    void importGroups2(const QJsonObject &users);
    void importShadows(const QJsonObject &users, const QString &salt);
    void makeHomesDir(const QJsonObject &users);
    void importDatabase(const QJsonObject &users, const QByteArray &publicKey);
    bool userGroupsChange(const QString &user, const QStringList &groups, HX2Error &err);
};

EkUserImport::EkUserImport() : d(std::make_shared<EkUserImportPrivate>()) {}

EkUserImport::~EkUserImport() = default;

void EkUserImport::importUsers(const QJsonObject &users) { d->importUsers(users); }
void EkUserImport::importGroups2(const QJsonObject &users) { d->importGroups2(users); }
void EkUserImport::importShadows(const QJsonObject &users, const QString &salt) { d->importShadows(users, salt); }
void EkUserImport::makeHomesDir(const QJsonObject &users) { d->makeHomesDir(users); }
void EkUserImport::importDatabase(const QJsonObject &users, const QByteArray &publicKey)
{
    d->importDatabase(users, publicKey);
}
bool EkUserImport::userGroupsChange(const QString &user, const QStringList &groups, HX2Error &err)
{
    return d->userGroupsChange(user, groups, err);
}

QString EkUserImport::desktopDatabasePath() { return desktopDir() + QStringLiteral("/config.db"); }

QString EkUserImport::desktopKeyPath() { return desktopDir() + QStringLiteral("/login_public.key"); }

void EkUserImport::setDesktopDir(const QString &dir)
{
    std::lock_guard<std::mutex> lock(g_desktopDirMutex);
    g_desktopDir() = dir.isEmpty() ? QString::fromLatin1(kDesktopDir) : dir;
}

void EkUserImport::setHomeRoot(const QString &path)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->homeRoot.setPath(path);
}

QString EkUserImport::homeRoot() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->homeRoot.path();
}

int EkUserImport::highestUid() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->highestUid;
}

QStringList EkUserImport::accountNames() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->accountNames;
}

QJsonObject EkUserImport::acceptedUsers(const QJsonObject &users, QStringList *refused, bool log)
{
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        QString why = accountNameProblem(it.key());
        if (why.isEmpty()) {
            for (const QString &g : groupsOf(it.value())) {
                const QString problem = accountNameProblem(g);
                if (!problem.isEmpty()) {
                    why = QStringLiteral("group name \"%1\": %2").arg(g, problem);
                    break;
                }
            }
        }
        if (why.isEmpty() && !isImportPassword(password(it.value())))
            why = QStringLiteral("password with a line break or NUL, or longer than 256 bytes");
        if (why.isEmpty()) {
            out.insert(it.key(), it.value());
            continue;
        }
        if (refused)
            refused->append(it.key() + QStringLiteral(": ") + why);
        if (log)
            note(HX2Logger::Warn, "user \"%s\" refused: %s", utf8(it.key()).constData(), utf8(why).constData());
    }
    return out;
}

void EkUserImportPrivate::importUsers(const QJsonObject &batch)
{
    const QJsonObject users = EkUserImport::acceptedUsers(batch);
    EkAccountLock lock;
    if (!lock.locked()) {
        note(HX2Logger::Error, "the account files are locked by another program; no user added");
        return;
    }
    QByteArray groupText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    const QString gid = EkAccountFiles::primaryGid(groupText);

    const QString path = QString::fromLatin1(EkAccountFiles::passwdPath());
    QByteArray text;
    if (!EkAccountFiles::read(path, text) || quitting())
        return;
    QStringList names = EkAccountFiles::names(text, 4);
    qint64 highest = EkAccountFiles::highestId(text, 4, 60000, 65535);
    {
        std::lock_guard<std::mutex> l(mutex);
        highestUid = static_cast<int>(highest);
        accountNames = names;
    }
    // A name that differs from an account's only by letter case would share
    // its Samba entry: it gets no line either.
    QSet<QString> known;
    for (const QString &n : names)
        known.insert(folded(n));
    const qint64 firstUid = EkAccountFiles::readRegularIds().firstUid;
    QByteArray lines;
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (quitting())
            return;
        if (known.contains(folded(it.key()))) {
            if (!names.contains(it.key()))
                note(HX2Logger::Warn, "user \"%s\" not added: an account of that name in other letter case exists",
                     utf8(it.key()).constData());
            continue;
        }
        const qint64 uid = EkAccountFiles::nextId(highest, firstUid);
        if (uid < 0) {
            note(HX2Logger::Error, "no uid left for \"%s\"", utf8(it.key()).constData());
            continue;
        }
        highest = uid;
        known.insert(folded(it.key()));
        lines += utf8(it.key() + QStringLiteral(":x:") + QString::number(uid) + QLatin1Char(':') + gid
                      + QStringLiteral("::/home/") + it.key() + QStringLiteral(":/bin/sh\n"));
    }
    {
        std::lock_guard<std::mutex> l(mutex);
        highestUid = static_cast<int>(highest);
    }
    if (lines.isEmpty())
        return;
    HX2Error error;
    if (!EkAccountFiles::write(path, EkAccountFiles::append(text, lines), error))
        note(HX2Logger::Error, "%s", utf8(error.errmsg()).constData());
}

void EkUserImportPrivate::importGroups2(const QJsonObject &batch)
{
    const QJsonObject users = EkUserImport::acceptedUsers(batch);
    EkAccountLock lock;
    if (!lock.locked()) {
        note(HX2Logger::Error, "the account files are locked by another program; no group changed");
        return;
    }
    QByteArray passwdText, groupText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::passwdPath()), passwdText);
    const QString groupPath = QString::fromLatin1(EkAccountFiles::groupPath());
    if (!EkAccountFiles::read(groupPath, groupText))
        return;
    const QSet<QString> accounts = accountSet(passwdText);
    const EkGroupRule rule = groupRule(groupText);

    EkGroupMembers wanted;
    QHash<QString, int> at;
    for (auto it = users.begin(); it != users.end(); ++it) {
        // A member without an account would be a dangling name (grpck).
        if (!accounts.contains(it.key()))
            continue;
        for (const QString &g : groupsOf(it.value())) {
            if (g == QLatin1String("everyone") || !groupGiven(rule, it.key(), g))
                continue;
            if (!at.contains(g)) {
                at.insert(g, wanted.size());
                wanted.append(qMakePair(g, QStringList()));
            }
            QStringList &members = wanted[at.value(g)].second;
            if (!members.contains(it.key()))
                members.append(it.key());
        }
    }
    if (wanted.isEmpty())
        return;

    QStringList missing;
    const QByteArray changed = EkAccountFiles::addMembers(groupText, wanted, 4, &missing);
    qint64 highest = EkAccountFiles::highestId(groupText, 3, 60001, 69999);
    QByteArray lines;
    QSet<QString> created;
    for (const QString &g : missing) {
        const qint64 gid = EkAccountFiles::nextId(highest, EkAccountFiles::readRegularIds().firstGid);
        if (gid < 0) {
            note(HX2Logger::Error, "no gid left for group \"%s\"", utf8(g).constData());
            continue;
        }
        highest = gid;
        created.insert(g);
        lines += utf8(g + QStringLiteral(":x:") + QString::number(gid) + QLatin1Char(':')
                      + wanted.at(at.value(g)).second.join(QLatin1Char(',')) + QLatin1Char('\n'));
    }
    HX2Error error;
    if (!EkAccountFiles::write(groupPath, EkAccountFiles::append(changed, lines), error)) {
        note(HX2Logger::Error, "%s", utf8(error.errmsg()).constData());
        return;
    }

    // The group shadow file follows, as groupadd and gpasswd keep it.
    const QString gshadowPath = QString::fromLatin1(EkAccountFiles::gshadowPath());
    QByteArray gshadowText;
    if (!EkAccountFiles::read(gshadowPath, gshadowText))
        return;
    QStringList gmissing;
    const QByteArray gchanged = EkAccountFiles::addMembers(gshadowText, wanted, 4, &gmissing);
    QByteArray glines;
    const QSet<QString> groups = [&] {
        const QStringList n = EkAccountFiles::names(changed, 3);
        return QSet<QString>(n.begin(), n.end()) + created;
    }();
    for (const QString &g : gmissing) {
        if (groups.contains(g))
            glines += utf8(g + QStringLiteral(":!::") + wanted.at(at.value(g)).second.join(QLatin1Char(','))
                           + QLatin1Char('\n'));
    }
    if (!EkAccountFiles::write(gshadowPath, EkAccountFiles::append(gchanged, glines), error))
        note(HX2Logger::Error, "%s", utf8(error.errmsg()).constData());
}

void EkUserImportPrivate::importShadows(const QJsonObject &batch, const QString &salt)
{
    int done = batch.size();
    QList<SmbJob> jobs;
    [&] {
        const QJsonObject users = EkUserImport::acceptedUsers(batch);
        const QString shadowPath = QString::fromLatin1(EkAccountFiles::shadowPath());
        const QString passwdPath = QString::fromLatin1(EkAccountFiles::passwdPath());

        // Who needs an entry: users with an account and no entry yet.
        auto shadowNames = [](const QByteArray &text) {
            QSet<QString> names;
            for (const QByteArray &line : EkAccountFiles::lines(text)) {
                const int colon = line.indexOf(':');
                if (colon > 0)
                    names.insert(QString::fromUtf8(line.left(colon)).trimmed());
            }
            return names;
        };
        QByteArray passwdText, shadowText;
        if (!EkAccountFiles::read(shadowPath, shadowText) || quitting())
            return;
        EkAccountFiles::read(passwdPath, passwdText);
        QSet<QString> accounts = accountSet(passwdText);
        QSet<QString> entries = shadowNames(shadowText);
        QStringList names, passwords;
        for (auto it = users.begin(); it != users.end(); ++it) {
            if (accounts.contains(it.key()) && !entries.contains(it.key())) {
                names.append(it.key());
                passwords.append(password(it.value()));
            }
        }
        if (names.isEmpty())
            return;

        // Hashing takes a while; the lock is taken only for the rewrite.
        QStringList hashes;
        if (salt.isEmpty()) {
            hashes = EkPasswordHash::hash(passwords);
        } else {
            // One run per distinct password: equal passwords give equal hashes.
            QStringList distinct;
            for (const QString &p : passwords) {
                if (!distinct.contains(p))
                    distinct.append(p);
            }
            const QStringList h = EkPasswordHash::hash(distinct, salt);
            for (const QString &p : passwords)
                hashes.append(h.at(distinct.indexOf(p)));
        }
        if (quitting())
            return;

        EkAccountLock lock;
        if (!lock.locked()) {
            note(HX2Logger::Error, "the account files are locked by another program; no password set");
            return;
        }
        if (!EkAccountFiles::read(shadowPath, shadowText))
            return;
        EkAccountFiles::read(passwdPath, passwdText);
        accounts = accountSet(passwdText);
        entries = shadowNames(shadowText);
        const QString tail = QLatin1Char(':') + QString::number(QDate(1970, 1, 1).daysTo(QDate::currentDate()))
                             + QStringLiteral("::::::\n");
        QByteArray lines;
        QList<SmbJob> written;
        for (int i = 0; i < names.size(); ++i) {
            if (!accounts.contains(names.at(i)) || entries.contains(names.at(i)))
                continue;
            const QString hash = hashes.at(i).isEmpty() ? QStringLiteral("!") : hashes.at(i);
            if (!passwords.at(i).isEmpty() && hashes.at(i).isEmpty())
                note(HX2Logger::Error, "no password hash for \"%s\"; its password is locked",
                     utf8(names.at(i)).constData());
            lines += utf8(names.at(i) + QLatin1Char(':') + hash + tail);
            if (!passwords.at(i).isEmpty())
                written.append(qMakePair(names.at(i), passwords.at(i)));
        }
        HX2Error error;
        if (lines.isEmpty())
            return;
        if (!EkAccountFiles::write(shadowPath, EkAccountFiles::append(shadowText, lines), error)) {
            note(HX2Logger::Error, "%s", utf8(error.errmsg()).constData());
            return;
        }
        jobs = written;
    }();
    // Samba only for users whose account and shadow entry now exist.
    done -= jobs.size();
    progressDone(done);
    for (const SmbJob &job : jobs)
        queueSmbJob(job.first, job.second);
}

void EkUserImportPrivate::makeHomesDir(const QJsonObject &batch)
{
    const QJsonObject users = EkUserImport::acceptedUsers(batch);
    QDir root;
    {
        std::lock_guard<std::mutex> l(mutex);
        root = homeRoot;
    }
    EkHomesDir homes;
    QString why;
    if (!homes.open(root.path(), &why)) {
        note(HX2Logger::Error, "home directories not made under \"%s\": %s", utf8(root.path()).constData(),
             utf8(why).constData());
        return;
    }
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (!homes.makeHome(it.key(), &why))
            note(HX2Logger::Warn, "home directory \"%s\" not made under \"%s\": %s", utf8(it.key()).constData(),
                 utf8(root.path()).constData(), utf8(why).constData());
    }
}

void EkUserImportPrivate::importDatabase(const QJsonObject &batch, const QByteArray &publicKey)
{
    const QJsonObject users = EkUserImport::acceptedUsers(batch);
    const QString path = EkUserImport::desktopDatabasePath();
    std::lock_guard<std::mutex> lock(desktopMutex);
    // The database is another component's: used only where it exists.
    if (!QFileInfo(path).isFile())
        return;
    if (!desktopDb.openOnly(path)) {
        note(HX2Logger::Error, "desktop account database %s cannot be opened: %s", utf8(path).constData(),
             utf8(desktopDb.lastError()).constData());
        return;
    }
    if (!rsa.setPublicKey(publicKey))
        note(HX2Logger::Warn, "no RSA public key in %s: the imported users get no desktop password",
             utf8(EkUserImport::desktopKeyPath()).constData());
    // One transaction: the other component never sees half a batch, and
    // the members read below are still the stored ones when rewritten.
    const bool transaction = desktopDb.transactionBegin();
    if (!transaction)
        note(HX2Logger::Warn, "desktop account database: no transaction: %s", utf8(desktopDb.lastError()).constData());

    int changes = 0;
    qint64 lastId = 0;
    QStringList groupOrder;
    QHash<QString, QStringList> members;
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (quitting())
            break;
        const QByteArray cipher = rsa.hasPublicKey() ? rsa.encrypt(password(it.value()).toUtf8()) : QByteArray();
        const QStringList groups = groupsOf(it.value());
        const QJsonObject params{{QStringLiteral("name"), it.key()},
                                 {QStringLiteral("description"), it.value().toObject().value(QLatin1String("description")).toString()},
                                 {QStringLiteral("groups"), namesText(groups)},
                                 {QStringLiteral("password"), QString::fromLatin1(cipher.toBase64())}};
        if (!desktopDb.call(changes, lastId, QStringLiteral("user_insert"), params))
            note(HX2Logger::Warn, "desktop account database: user \"%s\" not added: %s", utf8(it.key()).constData(),
                 utf8(desktopDb.lastError()).constData());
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
    if (!desktopDb.call(changes, lastId, rows, QStringLiteral("group_list"), QJsonObject()))
        note(HX2Logger::Warn, "desktop account database: groups not read: %s", utf8(desktopDb.lastError()).constData());
    QHash<QString, QStringList> stored;
    for (const QJsonObject &row : rows) {
        const QString name = row.value(QLatin1String("name")).toString();
        if (members.contains(name) && !stored.contains(name))
            stored.insert(name, namesOf(row.value(QLatin1String("member"))));
    }
    for (const QString &g : groupOrder) {
        QStringList list = stored.value(g) + members.value(g);
        list.removeDuplicates();
        list.removeAll(QString());
        if (!desktopDb.call(changes, lastId, QStringLiteral("group_upsert"),
                            QJsonObject{{QStringLiteral("name"), g}, {QStringLiteral("members"), namesText(list)}}))
            note(HX2Logger::Warn, "desktop account database: group \"%s\" not written: %s", utf8(g).constData(),
                 utf8(desktopDb.lastError()).constData());
    }
    if (transaction && !desktopDb.transactionCommit())
        note(HX2Logger::Error, "desktop account database: the import was not committed: %s",
             utf8(desktopDb.lastError()).constData());
    desktopDb.close();
}

bool EkUserImportPrivate::userGroupsChange(const QString &user, const QStringList &groups, HX2Error &err)
{
    if (!isAccountName(user)) {
        err.setError(9995, "缺少参数或参数内容错误:uid(用户名)");
        return false;
    }
    for (const QString &g : groups) {
        if (!isAccountName(g)) {
            err.setError(9995, "缺少参数或参数内容错误:groups(组名)");
            return false;
        }
    }
    // Only a regular account, and only into regular groups: this command
    // is no way to hand out a system group or the agent's own access.
    QByteArray passwdText, groupText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::passwdPath()), passwdText);
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    const EkGroupRule rule = groupRule(groupText);
    const qint64 uid = EkAccountFiles::idOf(passwdText, user, 4);
    if (uid < 0 || EkAccountFiles::isSystemId(uid, EkAccountFiles::readRegularIds().firstUid)) {
        note(HX2Logger::Warn, "groups of \"%s\" not changed: %s", utf8(user).constData(),
             uid < 0 ? "no account in /etc/passwd" : "a system account");
        err.setError(9995, "缺少参数或参数内容错误:uid(用户名):%s", utf8(user).constData());
        return false;
    }
    for (const QString &g : groups) {
        if (!groupGiven(rule, user, g)) {
            err.setError(9995, "缺少参数或参数内容错误:groups(组名):%s", utf8(g).constData());
            return false;
        }
    }
    const QString path = EkUserImport::desktopDatabasePath();
    std::lock_guard<std::mutex> lock(desktopMutex);
    // Without the desktop database neither side changes, so the two never
    // disagree.
    if (!QFileInfo(path).isFile() || !desktopDb.openOnly(path)) {
        err.setError(9999, "桌面账户数据库无法打开: %s", utf8(path).constData());
        return false;
    }
    struct Closer
    {
        HX2DBSqlite &db;
        ~Closer() { db.close(); }
    } closer{desktopDb};

    QStringList wanted = groups;
    wanted.append(QStringLiteral("everyone"));
    wanted.removeDuplicates();
    wanted.sort(Qt::CaseSensitive);

    // A failed `groups` would make every wanted group look new and every
    // old one look kept: change nothing then (a gid without a name is no
    // failure: see LinuxUser::belongGroup).
    HX2Error groupsErr;
    const QStringList current = LinuxUser::belongGroup(user, &groupsErr);
    if (groupsErr.errcode() != 0) {
        err = groupsErr;
        return false;
    }

    // Each step runs even when one before it failed; the first failure is
    // the answer.
    bool ok = true;
    auto failed = [&](const HX2Error &e) {
        if (ok)
            err = e;
        ok = false;
    };
    for (const QString &g : current) {
        if (wanted.contains(g))
            continue;
        // Memberships this command may not give it does not take either.
        const QString problem = rule.problem(g);
        if (!problem.isEmpty()) {
            note(HX2Logger::Info, "\"%s\" stays in group \"%s\": %s", utf8(user).constData(), utf8(g).constData(),
                 utf8(problem).constData());
            continue;
        }
        HX2Error e;
        if (!LinuxUser::delFromGroup(user, g, &e))
            failed(e);
    }
    // "everyone" comes with every change; where the machine has no such
    // group there is nothing to add the user to.
    const bool everyone = EkAccountFiles::names(groupText, 3).contains(QStringLiteral("everyone"));
    for (const QString &g : wanted) {
        if (current.contains(g) || (g == QLatin1String("everyone") && !everyone))
            continue;
        HX2Error e;
        if (!LinuxUser::addToGroup(user, g, &e))
            failed(e);
    }

    auto dbFailed = [&]() {
        HX2Error e;
        e.setError(9999, "桌面账户数据库: %s", utf8(desktopDb.lastError()).constData());
        failed(e);
    };
    if (!desktopDb.transactionBegin()) {
        dbFailed();
        return false;
    }
    int changes = 0;
    qint64 lastId = 0;
    QList<QJsonObject> rows;
    if (!desktopDb.call(changes, lastId, rows, QStringLiteral("group_list"), QJsonObject()))
        dbFailed();
    QSet<QString> known;
    for (const QJsonObject &row : rows) {
        const QString name = row.value(QLatin1String("name")).toString();
        QStringList members = namesOf(row.value(QLatin1String("member")));
        known.insert(name);
        const bool member = members.contains(user);
        if (wanted.contains(name) == member)
            continue;
        if (member)
            members.removeOne(user);
        else
            members.append(user);
        if (!desktopDb.call(changes, lastId, QStringLiteral("group_members_update"),
                            QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("members"), namesText(members)}}))
            dbFailed();
    }
    QStringList listed;
    for (const QString &g : wanted) {
        if (known.contains(g))
            listed.append(g);
    }
    if (!desktopDb.call(changes, lastId, QStringLiteral("user_groups_update"),
                        QJsonObject{{QStringLiteral("name"), user}, {QStringLiteral("groups"), namesText(listed)}}))
        dbFailed();
    if (!desktopDb.transactionCommit())
        dbFailed();
    return ok;
}

namespace {

// What one import is to do, handed to its worker by value.
struct ImportPlan
{
    QJsonObject users;     // the users that passed the checks
    QString homesdir;      // empty: no home directories
    QByteArray publicKey;  // the desktop database's key file, as read by the starter
    quint64 ticket = 0;    // its turn among the imports
};

// The users of a batch that have a /etc/passwd line.
QJsonObject withAccounts(const QJsonObject &users, bool log, int *others)
{
    QByteArray passwdText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::passwdPath()), passwdText);
    const QSet<QString> accounts = accountSet(passwdText);
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (accounts.contains(it.key())) {
            out.insert(it.key(), it.value());
            continue;
        }
        if (others)
            ++*others;
        if (log)
            note(HX2Logger::Warn, "user \"%s\" got no account", utf8(it.key()).constData());
    }
    return out;
}

// The users of a batch that may be added: an existing account is left as
// it is, and a name that equals an account's or another new user's without
// regard to letter case is skipped, since Samba would take one for the
// other (the import of "Alice" would set alice's Samba password).  Each
// skipped user is named in the log and counted in `skipped`.
QJsonObject newUsers(const QJsonObject &users, int *skipped)
{
    QByteArray passwdText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::passwdPath()), passwdText);
    const QSet<QString> accounts = accountSet(passwdText);
    QSet<QString> taken;
    for (const QString &name : accounts)
        taken.insert(folded(name));
    QHash<QString, int> batch;
    for (auto it = users.begin(); it != users.end(); ++it)
        ++batch[folded(it.key())];
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        const char *why = nullptr;
        if (accounts.contains(it.key()))
            why = "exists already; left as it is";
        else if (taken.contains(folded(it.key())))
            why = "skipped: an account of that name in other letter case exists";
        else if (batch.value(folded(it.key())) > 1)
            why = "skipped: another user of the import has that name in other letter case";
        if (!why) {
            out.insert(it.key(), it.value());
            continue;
        }
        note(HX2Logger::Warn, "user \"%s\" %s", utf8(it.key()).constData(), why);
        ++*skipped;
    }
    return out;
}

// The batch with the groups that no import may give (see groupGiven) left
// out of each user's list.
QJsonObject withoutRefusedGroups(const QJsonObject &users)
{
    QByteArray groupText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    const EkGroupRule rule = groupRule(groupText);
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        QStringList given;
        for (const QString &g : groupsOf(it.value())) {
            if (groupGiven(rule, it.key(), g))
                given.append(g);
        }
        QJsonObject user = it.value().toObject();
        user.insert(QStringLiteral("groups"), toJsonArray(given));
        out.insert(it.key(), user);
    }
    return out;
}

// One import after the other; within one, every step that the progress
// does not count comes before the password step, whose Samba jobs end it.
void importWorker(std::shared_ptr<EkUserImportPrivate> p, ImportPlan plan)
{
    {
        std::unique_lock<std::mutex> turn(g_importMutex);
        g_importTurn.wait(turn, [&] { return g_importServing == plan.ticket; });
    }
    {
        // An existing account is left as it is, whatever the batch says.
        int skipped = 0;
        const QJsonObject fresh = withoutRefusedGroups(newUsers(plan.users, &skipped));
        progressDone(skipped);

        p->importUsers(fresh);
        p->importGroups2(fresh);
        if (!plan.homesdir.isEmpty()) {
            {
                std::lock_guard<std::mutex> l(p->mutex);
                p->homeRoot.setPath(plan.homesdir);
            }
            p->makeHomesDir(fresh);
        }
        // The desktop database lists only users that Linux knows.
        p->importDatabase(withAccounts(fresh, true, nullptr), plan.publicKey);
        p->importShadows(fresh, QString());
    }
    {
        std::lock_guard<std::mutex> turn(g_importMutex);
        ++g_importServing;
    }
    g_importTurn.notify_all();
    g_imports.fetch_sub(1);
}

} // namespace

void EkUserImport::importing(const QJsonObject &batch, const QString &homesdir)
{
    QStringList refused;
    ImportPlan plan;
    // A homes directory that cannot be used safely stops the whole import
    // (the command refuses it before it gets here).
    QString why;
    if (!homesdir.isEmpty() && !EkHomesDir::check(homesdir, &why)) {
        note(HX2Logger::Error, "nothing imported: homes directory \"%s\": %s", utf8(homesdir).constData(),
             utf8(why).constData());
        return;
    }
    plan.users = acceptedUsers(batch, &refused, true);
    plan.homesdir = homesdir;
    progressAdd(batch.size());
    progressDone(refused.size());
    // Read here, when the command comes, rather than whenever the worker gets to it.
    plan.publicKey = HX2File::readAll(desktopKeyPath());

    {
        std::lock_guard<std::mutex> turn(g_importMutex);
        plan.ticket = g_importNext++;
    }
    g_imports.fetch_add(1);
    const int users = plan.users.size();
    if (!HX2Worker::startDetached("ekuserimport", &importWorker, d, plan)) {
        // Only this thread draws tickets, so the one drawn above is still the last.
        {
            std::lock_guard<std::mutex> turn(g_importMutex);
            --g_importNext;
        }
        g_imports.fetch_sub(1);
        progressDone(users);
        note(HX2Logger::Error, "the import could not be started");
    }
}

void EkUserImport::imported(int &max, int &pos) { readProgress(max, pos); }

void EkUserImport::addSmbUser(const QString &user, const QString &password) { queueSmbJob(user, password); }

bool EkUserImport::waitIdle(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int max = 0, pos = 0;
        readProgress(max, pos);
        if (max == 0 && g_imports.load() == 0 && g_threads.load() == 0)
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
