// The account-file steps of an import.
#include "ekaccountsteps.h"

#include "accountcheck.h"
#include "ekaccountfiles.h"
#include "ekhomesdir.h"
#include "ekpasswordhash.h"
#include "hx2error.h"
#include "hx2log.h"
#include "hx2utils.h"

#include <QDate>
#include <QDir>
#include <QHash>
#include <QSet>

namespace {

const HX2Log kLog("account", "import");

QByteArray utf8(const QString &text) { return text.toUtf8(); }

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

} // namespace

class EkAccountStepsPrivate
{
public:
    std::function<bool()> quitting;
    std::function<QString()> accessGroup;
    int highestUid = -1;
    QStringList accountNames;
    QString homeRoot;
};

EkAccountSteps::EkAccountSteps(std::function<bool()> quitting, std::function<QString()> accessGroup)
    : d(new EkAccountStepsPrivate)
{
    d->quitting = std::move(quitting);
    d->accessGroup = std::move(accessGroup);
}

EkAccountSteps::~EkAccountSteps() = default;

void EkAccountSteps::setHomeRoot(const QString &path) { d->homeRoot = path; }

QString EkAccountSteps::homeRoot() const { return d->homeRoot; }

int EkAccountSteps::highestUid() const { return d->highestUid; }

QStringList EkAccountSteps::accountNames() const { return d->accountNames; }

EkGroupRule EkAccountSteps::groupRule(const QByteArray &groupText, const QByteArray &gshadowText) const
{
    return EkGroupRule(groupText, EkAccountFiles::readRegularIds().firstGid, d->accessGroup ? d->accessGroup() : QString(),
                       gshadowText);
}

EkGroupRule EkAccountSteps::readRule() const
{
    QByteArray groupText, gshadowText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::gshadowPath()), gshadowText);
    return groupRule(groupText, gshadowText);
}

bool EkAccountSteps::groupGiven(const EkGroupRule &rule, const QString &user, const QString &group)
{
    if (group == QLatin1String("everyone"))
        return true;
    const QString problem = rule.problem(group);
    if (problem.isEmpty())
        return true;
    kLog.warn("group \"%s\" left out for \"%s\": %s", HX2Log::cut(group).constData(), HX2Log::cut(user).constData(),
              HX2Log::cut(problem).constData());
    return false;
}

QJsonObject EkAccountSteps::acceptedUsers(const QJsonObject &users, QStringList *refused, bool log)
{
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        QString why = accountNameProblem(it.key());
        if (why.isEmpty() && !isImportPassword(password(it.value())))
            why = QStringLiteral("password with a line break or NUL, or longer than 256 bytes");
        if (why.isEmpty()) {
            // A group name that cannot be one is left out, as a refused
            // group is: the user comes without it.
            const QStringList asked = groupsOf(it.value());
            QStringList kept;
            for (const QString &g : asked) {
                const QString problem = accountNameProblem(g);
                if (problem.isEmpty())
                    kept.append(g);
                else if (log)
                    kLog.warn("group \"%s\" left out for \"%s\": %s", HX2Log::cut(g).constData(),
                              HX2Log::cut(it.key()).constData(), HX2Log::cut(problem).constData());
            }
            QJsonObject user = it.value().toObject();
            if (kept.size() != asked.size())
                user.insert(QStringLiteral("groups"), toJsonArray(kept));
            out.insert(it.key(), kept.size() != asked.size() ? QJsonValue(user) : it.value());
            continue;
        }
        if (refused)
            refused->append(it.key() + QStringLiteral(": ") + why);
        if (log)
            kLog.warn("user \"%s\" refused: %s", HX2Log::cut(it.key()).constData(), HX2Log::cut(why).constData());
    }
    return out;
}

QString EkAccountSteps::primaryGid(QString *why) const
{
    QByteArray groupText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    const QString gid = EkAccountFiles::primaryGid(groupText);
    const QString problem = groupRule(groupText).gidProblem(gid.toLongLong());
    if (why)
        *why = problem;
    return problem.isEmpty() ? gid : QString();
}

void EkAccountSteps::importUsers(const QJsonObject &batch)
{
    const QJsonObject users = acceptedUsers(batch);
    EkAccountLock lock;
    if (!lock.locked()) {
        kLog.error("the account files are locked by another program; no user added");
        return;
    }
    // Every new line carries this gid: one the group rule refuses would
    // give each new account that group's rights.
    QString refusedGid;
    const QString gid = primaryGid(&refusedGid);
    if (gid.isEmpty()) {
        kLog.error("no user added: the primary gid is %s", HX2Log::cut(refusedGid).constData());
        return;
    }

    // Judged again here, under the lock: the files may have changed since
    // the batch was planned.
    const EkGroupRule rule = readRule();

    const QString path = QString::fromLatin1(EkAccountFiles::passwdPath());
    QByteArray text;
    if (!EkAccountFiles::read(path, text) || d->quitting())
        return;
    QStringList names = EkAccountFiles::names(text, 4);
    qint64 highest = EkAccountFiles::highestId(text, 4, 60000, 65535);
    d->highestUid = static_cast<int>(highest);
    d->accountNames = names;
    // A name that differs from an account's only by letter case would share
    // its Samba entry: it gets no line either.
    QSet<QString> known;
    for (const QString &n : names)
        known.insert(folded(n));
    const qint64 firstUid = EkAccountFiles::readRegularIds().firstUid;
    QByteArray lines;
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (d->quitting())
            return;
        if (known.contains(folded(it.key()))) {
            if (!names.contains(it.key()))
                kLog.warn("user \"%s\" not added: an account of that name in other letter case exists",
                          HX2Log::cut(it.key()).constData());
            continue;
        }
        const QString listed = rule.listingProblem(it.key());
        if (!listed.isEmpty()) {
            kLog.warn("user \"%s\" not added: %s", HX2Log::cut(it.key()).constData(), HX2Log::cut(listed).constData());
            continue;
        }
        const qint64 uid = EkAccountFiles::nextId(highest, firstUid);
        if (uid < 0) {
            kLog.error("no uid left for \"%s\"", HX2Log::cut(it.key()).constData());
            continue;
        }
        highest = uid;
        known.insert(folded(it.key()));
        lines += utf8(it.key() + QStringLiteral(":x:") + QString::number(uid) + QLatin1Char(':') + gid
                      + QStringLiteral("::/home/") + it.key() + QStringLiteral(":/bin/sh\n"));
    }
    d->highestUid = static_cast<int>(highest);
    if (lines.isEmpty())
        return;
    HX2Error error;
    if (!EkAccountFiles::write(path, EkAccountFiles::append(text, lines), error))
        kLog.error("%s", HX2Log::cut(error.errmsg()).constData());
}

void EkAccountSteps::importGroups2(const QJsonObject &batch)
{
    const QJsonObject users = acceptedUsers(batch);
    EkAccountLock lock;
    if (!lock.locked()) {
        kLog.error("the account files are locked by another program; no group changed");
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
    QHash<QString, QString> createdFolded;
    for (const QString &g : missing) {
        // The rule refused names that equal a listed group's but for case;
        // two new spellings of one name get one group, the first.
        if (createdFolded.contains(asciiFolded(g))) {
            kLog.warn("group \"%s\" not made: equals the new group \"%s\" but for letter case",
                      HX2Log::cut(g).constData(),
                      HX2Log::cut(createdFolded.value(asciiFolded(g))).constData());
            continue;
        }
        createdFolded.insert(asciiFolded(g), g);
        const qint64 gid = EkAccountFiles::nextId(highest, EkAccountFiles::readRegularIds().firstGid);
        if (gid < 0) {
            kLog.error("no gid left for group \"%s\"", HX2Log::cut(g).constData());
            continue;
        }
        highest = gid;
        created.insert(g);
        lines += utf8(g + QStringLiteral(":x:") + QString::number(gid) + QLatin1Char(':')
                      + wanted.at(at.value(g)).second.join(QLatin1Char(',')) + QLatin1Char('\n'));
    }
    HX2Error error;
    if (!EkAccountFiles::write(groupPath, EkAccountFiles::append(changed, lines), error)) {
        kLog.error("%s", HX2Log::cut(error.errmsg()).constData());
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
        kLog.error("%s", HX2Log::cut(error.errmsg()).constData());
}

QList<EkAccountSteps::SambaJob> EkAccountSteps::importShadows(const QJsonObject &batch, const QString &salt)
{
    QList<SambaJob> jobs;
    [&] {
        const QJsonObject users = acceptedUsers(batch);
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
        if (!EkAccountFiles::read(shadowPath, shadowText) || d->quitting())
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
        if (d->quitting())
            return;

        EkAccountLock lock;
        if (!lock.locked()) {
            kLog.error("the account files are locked by another program; no password set");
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
        QList<SambaJob> written;
        for (int i = 0; i < names.size(); ++i) {
            if (!accounts.contains(names.at(i)) || entries.contains(names.at(i)))
                continue;
            const QString hash = hashes.at(i).isEmpty() ? QStringLiteral("!") : hashes.at(i);
            if (!passwords.at(i).isEmpty() && hashes.at(i).isEmpty())
                kLog.error("no password hash for \"%s\"; its password is locked",
                           HX2Log::cut(names.at(i)).constData());
            lines += utf8(names.at(i) + QLatin1Char(':') + hash + tail);
            if (!passwords.at(i).isEmpty())
                written.append(qMakePair(names.at(i), passwords.at(i)));
        }
        HX2Error error;
        if (lines.isEmpty())
            return;
        if (!EkAccountFiles::write(shadowPath, EkAccountFiles::append(shadowText, lines), error)) {
            kLog.error("%s", HX2Log::cut(error.errmsg()).constData());
            return;
        }
        jobs = written;
    }();
    // Samba only for users whose account and shadow entry now exist.
    return jobs;
}

void EkAccountSteps::makeHomesDir(const QJsonObject &batch)
{
    const QJsonObject users = acceptedUsers(batch);
    const QDir root(d->homeRoot);
    EkHomesDir homes;
    QString why;
    if (!homes.open(root.path(), &why)) {
        kLog.error("home directories not made under \"%s\": %s", HX2Log::cut(root.path()).constData(),
                   HX2Log::cut(why).constData());
        return;
    }
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (!homes.makeHome(it.key(), &why))
            kLog.warn("home directory \"%s\" not made under \"%s\": %s", HX2Log::cut(it.key()).constData(),
                      HX2Log::cut(root.path()).constData(), HX2Log::cut(why).constData());
    }
}

QJsonObject EkAccountSteps::withAccounts(const QJsonObject &users, bool log)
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
        if (log)
            kLog.warn("user \"%s\" got no account", HX2Log::cut(it.key()).constData());
    }
    return out;
}

QJsonObject EkAccountSteps::newUsers(const QJsonObject &users, int *skipped, const QStringList &desktopUsers) const
{
    QByteArray passwdText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::passwdPath()), passwdText);
    const QSet<QString> accounts = accountSet(passwdText);
    QSet<QString> taken;
    for (const QString &name : accounts)
        taken.insert(folded(name));
    QHash<QString, QString> desktop;
    for (const QString &name : desktopUsers)
        desktop.insert(folded(name), name);
    QHash<QString, int> batch;
    for (auto it = users.begin(); it != users.end(); ++it)
        ++batch[folded(it.key())];
    const EkGroupRule rule = readRule();
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        const QString name = folded(it.key());
        QString why;
        if (accounts.contains(it.key()))
            why = QStringLiteral("exists already; left as it is");
        else if (taken.contains(name))
            why = QStringLiteral("skipped: an account of that name in other letter case exists");
        else if (desktop.contains(name) && desktop.value(name) != it.key())
            why = QStringLiteral("skipped: the desktop account database has the user \"%1\", the same name but for letter case")
                      .arg(desktop.value(name));
        else if (batch.value(name) > 1)
            why = QStringLiteral("skipped: another user of the import has that name in other letter case");
        else if (!rule.listingProblem(it.key()).isEmpty())
            why = QStringLiteral("not imported: ") + rule.listingProblem(it.key());
        if (why.isEmpty()) {
            out.insert(it.key(), it.value());
            continue;
        }
        kLog.warn("user \"%s\" %s", HX2Log::cut(it.key()).constData(), HX2Log::cut(why).constData());
        ++*skipped;
    }
    return out;
}

QJsonObject EkAccountSteps::withoutRefusedGroups(const QJsonObject &users, const QStringList &desktopGroups) const
{
    QByteArray groupText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    EkGroupRule rule = groupRule(groupText);
    // The desktop database keys its group rows by the exact name: "Sales"
    // beside its "sales" would be a second group there.
    rule.addOtherGroups(QStringLiteral("the desktop account database"), desktopGroups);
    // New groups of the batch by their folded names: a second spelling of
    // one ("Team" after "team") would be made beside it.
    const QStringList names = EkAccountFiles::names(groupText, 3);
    const QSet<QString> listed(names.begin(), names.end());
    QHash<QString, QString> made;
    QJsonObject out;
    for (auto it = users.begin(); it != users.end(); ++it) {
        QStringList given;
        for (const QString &g : groupsOf(it.value())) {
            if (!groupGiven(rule, it.key(), g))
                continue;
            if (g != QLatin1String("everyone") && !listed.contains(g)) {
                const QString first = made.value(asciiFolded(g));
                if (!first.isEmpty() && first != g) {
                    kLog.warn("group \"%s\" left out for \"%s\": equals the new group \"%s\" but for letter case",
                              HX2Log::cut(g).constData(), HX2Log::cut(it.key()).constData(),
                              HX2Log::cut(first).constData());
                    continue;
                }
                made.insert(asciiFolded(g), g);
            }
            given.append(g);
        }
        QJsonObject user = it.value().toObject();
        user.insert(QStringLiteral("groups"), toJsonArray(given));
        out.insert(it.key(), user);
    }
    return out;
}
