// The import's orchestration: its queue, its progress and the Samba
// worker, on one HX2Job; and the change of one user's groups.
#include "ekuserimport.h"

#include "hx2codes.h"
#include "accountcheck.h"
#include "ekaccountfiles.h"
#include "ekaccountsteps.h"
#include "ekdesktopdatabase.h"
#include "ekhomesdir.h"
#include "hx2error.h"
#include "hx2file.h"
#include "hx2job.h"
#include "hx2log.h"
#include "hx2process.h"
#include "linuxuser.h"

namespace {

const HX2Log kLog("account", "import");

// The keys of the import's runs: the imports, one after the other, whose
// progress counts the users of the running and waiting imports; and the
// Samba jobs, one after the other.
const char kImport[] = "import";
const char kSamba[] = "smbpasswd";

const int kSmbStartMs = 5000;

// What one import is to do, handed to its run by value.
struct ImportPlan
{
    QJsonObject users;     // the users that passed the checks
    QString homesdir;      // empty: no home directories
    QByteArray publicKey;  // the desktop database's key file, as read by the starter
    std::function<QString()> accessGroup;
};

// One Samba job after the other; each advances the import's progress.
void sambaRun(HX2JobRun &run, HX2Job jobs, const QList<EkAccountSteps::SambaJob> &list)
{
    for (const EkAccountSteps::SambaJob &job : list) {
        if (run.quitting())
            return;
        if (!job.second.isEmpty()) {
            const QByteArray pw = job.second.toUtf8();
            // The outcome only reaches the log: the user keeps its account either way.
            HX2Process::check(HX2Process::run(QStringLiteral("smbpasswd"), {QStringLiteral("-a"), job.first, QStringLiteral("-s")},
                                              kSmbStartMs, HX2Process::FinishMs, pw + '\n' + pw + '\n'));
        }
        jobs.advance(QLatin1String(kImport), 1);
    }
}

void queueSamba(HX2Job jobs, const QList<EkAccountSteps::SambaJob> &list)
{
    if (list.isEmpty())
        return;
    HX2Error err;
    if (jobs.queue(err, HX2Job::Start(QLatin1String(kSamba), "eksmbpasswd"),
                   [jobs, list](HX2JobRun &run) { sambaRun(run, jobs, list); }))
        return;
    kLog.error("the Samba worker could not be started; Samba passwords not set");
    // Nobody would ever take them: count them done rather than stall the progress.
    jobs.advance(QLatin1String(kImport), list.size());
}

// The shadow step of a batch: every user advances the progress, those with
// a Samba job once it is done.
void shadows(HX2Job &jobs, EkAccountSteps &steps, const QJsonObject &users, const QString &salt)
{
    const QList<EkAccountSteps::SambaJob> samba = steps.importShadows(users, salt);
    jobs.advance(QLatin1String(kImport), users.size() - samba.size());
    queueSamba(jobs, samba);
}

// One import; every step that the progress does not count comes before
// the password step, whose Samba jobs end it.
void importRun(HX2JobRun &run, HX2Job jobs, const ImportPlan &plan)
{
    EkAccountSteps steps([&run] { return run.quitting(); }, plan.accessGroup);
    // New names are judged against the desktop database's too; one that
    // cannot be read is left alone, as one that does not exist.
    QStringList desktopUsers, desktopGroups;
    QString unread;
    const bool desktop = EkDesktopDatabase().names(desktopUsers, desktopGroups, &unread);
    if (!desktop)
        kLog.error("the desktop account database cannot be read; the import leaves it alone: %s",
                   HX2Log::cut(unread).constData());
    // An existing account is left as it is, whatever the batch says.
    int skipped = 0;
    const QJsonObject fresh = steps.withoutRefusedGroups(steps.newUsers(plan.users, &skipped, desktopUsers), desktopGroups);
    run.advance(skipped);
    // Every new account gets the one primary gid: when the group rule
    // refuses it, no user of the batch is imported.
    QString why;
    if (steps.primaryGid(&why).isEmpty()) {
        kLog.error("nothing imported: the primary gid of new accounts is %s", HX2Log::cut(why).constData());
        run.advance(fresh.size());
        return;
    }

    steps.importUsers(fresh);
    steps.importGroups2(fresh);
    if (!plan.homesdir.isEmpty()) {
        steps.setHomeRoot(plan.homesdir);
        steps.makeHomesDir(fresh);
    }
    // The desktop database lists only users that Linux knows.
    if (desktop)
        EkDesktopDatabase().importUsers(EkAccountSteps::withAccounts(fresh, true), plan.publicKey,
                                        [&run] { return run.quitting(); });
    shadows(jobs, steps, fresh, QString());
}

} // namespace

class EkUserImportPrivate
{
public:
    EkUserImportPrivate(const std::atomic<bool> &quit, std::function<QString()> accessGroup)
        : jobs(&quit), accessGroup(accessGroup), steps([this] { return jobs.quitting(); }, accessGroup)
    {
    }

    HX2Job jobs;
    std::function<QString()> accessGroup;
    EkAccountSteps steps;
};

EkUserImport::EkUserImport(const std::atomic<bool> &quit, std::function<QString()> accessGroup)
    : d(new EkUserImportPrivate(quit, std::move(accessGroup)))
{
}

EkUserImport::~EkUserImport() = default;

void EkUserImport::importUsers(const QJsonObject &users) { d->steps.importUsers(users); }

void EkUserImport::importGroups2(const QJsonObject &users) { d->steps.importGroups2(users); }

void EkUserImport::importShadows(const QJsonObject &users, const QString &salt)
{
    shadows(d->jobs, d->steps, users, salt);
}

void EkUserImport::makeHomesDir(const QJsonObject &users) { d->steps.makeHomesDir(users); }

void EkUserImport::importDatabase(const QJsonObject &users, const QByteArray &publicKey)
{
    const HX2Job &jobs = d->jobs;
    EkDesktopDatabase().importUsers(EkAccountSteps::acceptedUsers(users), publicKey, [&jobs] { return jobs.quitting(); });
}

void EkUserImport::setHomeRoot(const QString &path) { d->steps.setHomeRoot(path); }

QString EkUserImport::homeRoot() const { return d->steps.homeRoot(); }

int EkUserImport::highestUid() const { return d->steps.highestUid(); }

QStringList EkUserImport::accountNames() const { return d->steps.accountNames(); }

bool EkUserImport::userGroupsChange(const QString &user, const QStringList &groups, HX2Error &err)
{
    if (!isAccountName(user)) {
        err.setError(HX2Codes::BadParameter, "缺少参数或参数内容错误:uid(用户名)");
        return false;
    }
    for (const QString &g : groups) {
        if (!isAccountName(g)) {
            err.setError(HX2Codes::BadParameter, "缺少参数或参数内容错误:groups(组名)");
            return false;
        }
    }
    // Only a regular account, and only into regular groups: this command
    // is no way to hand out a system group or the agent's own access.
    QByteArray passwdText, groupText, gshadowText;
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::passwdPath()), passwdText);
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::groupPath()), groupText);
    EkAccountFiles::read(QString::fromLatin1(EkAccountFiles::gshadowPath()), gshadowText);
    const EkGroupRule rule = d->steps.groupRule(groupText, gshadowText);
    const qint64 uid = EkAccountFiles::idOf(passwdText, user, 4);
    // A user that a refused group lists holds rights that this command may
    // not give: its groups are whoever gave it those rights to manage.
    QString why;
    if (uid < 0)
        why = QStringLiteral("no account in /etc/passwd");
    else if (EkAccountFiles::isSystemId(uid, EkAccountFiles::readRegularIds().firstUid))
        why = QStringLiteral("a system account");
    else
        why = rule.listingProblem(user);
    if (!why.isEmpty()) {
        kLog.warn("groups of \"%s\" not changed: %s", HX2Log::cut(user).constData(), HX2Log::cut(why).constData());
        err.setError(HX2Codes::BadParameter, "缺少参数或参数内容错误:uid(用户名):%s", qUtf8Printable(user));
        return false;
    }
    for (const QString &g : groups) {
        if (!EkAccountSteps::groupGiven(rule, user, g)) {
            err.setError(HX2Codes::BadParameter, "缺少参数或参数内容错误:groups(组名):%s", qUtf8Printable(g));
            return false;
        }
    }
    // Without the desktop database neither side changes, so the two never
    // disagree.
    EkDesktopDatabase desktop;
    if (!desktop.open(err))
        return false;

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
    // the answer.  A membership whose tool failed stays as it was in the
    // desktop database too: the database never lists what Linux did not do.
    QStringList unchanged;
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
            kLog.info("\"%s\" stays in group \"%s\": %s", HX2Log::cut(user).constData(), HX2Log::cut(g).constData(),
                      HX2Log::cut(problem).constData());
            continue;
        }
        HX2Error e;
        if (!LinuxUser::delFromGroup(user, g, &e)) {
            failed(e);
            unchanged.append(g);
        }
    }
    // "everyone" comes with every change; where the machine has no such
    // group there is nothing to add the user to.
    const bool everyone = EkAccountFiles::names(groupText, 3).contains(QStringLiteral("everyone"));
    for (const QString &g : wanted) {
        if (current.contains(g) || (g == QLatin1String("everyone") && !everyone))
            continue;
        HX2Error e;
        if (!LinuxUser::addToGroup(user, g, &e)) {
            failed(e);
            unchanged.append(g);
        }
    }
    HX2Error e;
    if (!desktop.setUserGroups(user, wanted, unchanged, e))
        failed(e);
    return ok;
}

bool EkUserImport::importing(HX2Error &err, const QJsonObject &batch, const QString &homesdir)
{
    // A homes directory that cannot be used safely stops the whole import
    // (the command refuses it before it gets here).
    QString why;
    if (!homesdir.isEmpty() && !EkHomesDir::check(homesdir, &why)) {
        kLog.error("nothing imported: homes directory \"%s\": %s", HX2Log::cut(homesdir).constData(),
                   HX2Log::cut(why).constData());
        err.setError(HX2Codes::BadParameter, "%s", qUtf8Printable(why));
        return false;
    }
    QStringList refused;
    ImportPlan plan;
    plan.users = EkAccountSteps::acceptedUsers(batch, &refused, true);
    plan.homesdir = homesdir;
    plan.accessGroup = d->accessGroup;
    d->jobs.addWork(QLatin1String(kImport), batch.size());
    d->jobs.advance(QLatin1String(kImport), refused.size());
    // Read here, when the command comes, rather than whenever the run gets to it.
    plan.publicKey = HX2File::readAll(EkDesktopDatabase::keyPath());

    const HX2Job jobs = d->jobs;
    HX2Job::Start start(QLatin1String(kImport), "ekuserimport");
    start.busyText = QStringLiteral("等待中的导入过多,请稍后再试");
    if (d->jobs.queue(err, start, [jobs, plan](HX2JobRun &run) { importRun(run, jobs, plan); }))
        return true;
    d->jobs.advance(QLatin1String(kImport), plan.users.size());
    kLog.error("the import could not be started: %s", HX2Log::cut(err.errmsg()).constData());
    return false;
}

void EkUserImport::imported(int &max, int &pos)
{
    const HX2Job::Status status = d->jobs.status(QLatin1String(kImport));
    const bool counting = status.done < status.total;
    max = counting ? int(status.total) : 0;
    pos = counting ? int(status.done) : 0;
}

void EkUserImport::addSmbUser(const QString &user, const QString &password)
{
    queueSamba(d->jobs, {qMakePair(user, password)});
}

bool EkUserImport::waitIdle(int timeoutMs) const
{
    if (!d->jobs.waitIdle(timeoutMs))
        return false;
    const HX2Job::Status status = d->jobs.status(QLatin1String(kImport));
    return status.done >= status.total;
}
