// Account import figures, in a private mount namespace whose /etc and /home
// are overlays (the host's files never change, and nothing is left in its
// /tmp):
//  1. 1,000 users (each with a password, "everyone" as the primary group and
//     one of ten new groups beside it) imported by the importer's file steps
//     (accounts, groups, SHA-512 password hashes, home directories; Samba
//     aside), beside the standard tools doing the same work: `newusers`
//     (accounts and homes; its PAM step, which would set nothing here and
//     costs most of its time, is made to pass at once with pam_permit in the
//     private /etc), `chpasswd -c SHA512` (the hashes, without PAM) and one
//     `groupadd -U` per new group (the groups with their members).  The
//     importer hashes with up to 4 openssl runs side by side, chpasswd on
//     one thread: the wall times say what a caller waits, the CPU times
//     (every process of each side, user and system) what each side spends.
//     newusers also hands each home to its user, one chown more per user.
//     The two sides take turns, the order swapped every round, from the same
//     files each time.  Goal: the importer takes at most twice the tools'
//     time.
//  2. With --samba, the same import with the Samba worker on (the real
//     smbpasswd against a private Samba directory), beside the tools
//     followed by one `smbpasswd -a -s` per user (several minutes: each
//     smbpasswd run takes about 0.3 s), one round.
//
//   bench_account [--samba] [rounds, default 3]
#include "benchutil.h"
#include "ekuserimport.h"
#include "ekpasswordhash.h"
#include "privatemounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <vector>

namespace {

const int kUsers = 1000;
const int kGroups = 10;
const char *kFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

int runTool(const QString &program, const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// CPU time of this process and of its children that have ended, in seconds.
double cpuSeconds()
{
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

struct Fixture
{
    QHash<QString, QByteArray> files;
    QJsonObject batch;
    QByteArray newusers, chpasswd;
    QHash<QString, QStringList> members; // new group -> its users

    void restore() const
    {
        for (const char *f : kFiles)
            writeFile(f, files.value(f));
        for (const QString &name : batch.keys())
            QDir(QStringLiteral("/home/") + name).removeRecursively();
    }
};

struct Timing
{
    double wall = 0; // seconds
    double cpu = 0;  // seconds, every process of the side
    double parts[3] = {}; // the tools' side: newusers, chpasswd, groupadd (wall seconds)
};

Timing importer(const Fixture &fx, bool waitSamba)
{
    fx.restore();
    static const std::atomic<bool> noQuit{false};
    EkUserImport imp(noQuit);
    imp.setHomeRoot(QStringLiteral("/home"));
    const double cpu0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    imp.importUsers(fx.batch);
    imp.importGroups2(fx.batch);
    imp.importShadows(fx.batch, QString());
    imp.makeHomesDir(fx.batch);
    if (waitSamba)
        imp.waitIdle(3600000);
    Timing r{t.nsecsElapsed() / 1e9, 0};
    r.cpu = cpuSeconds() - cpu0;
    imp.waitIdle(3600000);
    return r;
}

Timing tools(const Fixture &fx, bool samba)
{
    fx.restore();
    const double cpu0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    Timing r;
    int rc = runTool(QStringLiteral("newusers"), QStringList(), fx.newusers);
    r.parts[0] = t.nsecsElapsed() / 1e9;
    rc |= runTool(QStringLiteral("chpasswd"), {QStringLiteral("-c"), QStringLiteral("SHA512")}, fx.chpasswd);
    r.parts[1] = t.nsecsElapsed() / 1e9 - r.parts[0];
    for (auto it = fx.members.constBegin(); it != fx.members.constEnd(); ++it)
        rc |= runTool(QStringLiteral("groupadd"), {QStringLiteral("-U"), it.value().join(QLatin1Char(',')), it.key()},
                      QByteArray());
    r.parts[2] = t.nsecsElapsed() / 1e9 - r.parts[0] - r.parts[1];
    if (samba) {
        for (auto it = fx.batch.begin(); it != fx.batch.end(); ++it) {
            const QByteArray pw = it.value().toObject().value("pwd").toString().toUtf8();
            rc |= runTool(QStringLiteral("smbpasswd"), {QStringLiteral("-a"), it.key(), QStringLiteral("-s")},
                          pw + '\n' + pw + '\n');
        }
    }
    r.wall = t.nsecsElapsed() / 1e9;
    r.cpu = cpuSeconds() - cpu0;
    if (rc != 0)
        std::printf("  (a tool failed: %d)\n", rc);
    return r;
}

// The same accounts as the importer made them?  Names with "everyone" as
// primary group, a hash each, the new groups with their members.
QString compareResults(const Fixture &fx)
{
    const QByteArray passwd = readFile("/etc/passwd"), shadow = readFile("/etc/shadow"), group = readFile("/etc/group");
    int users = 0, hashes = 0;
    for (const QString &name : fx.batch.keys()) {
        users += passwd.contains("\n" + name.toUtf8() + ":x:") ? 1 : 0;
        hashes += shadow.contains("\n" + name.toUtf8() + ":$6$") ? 1 : 0;
    }
    int groups = 0;
    for (auto it = fx.members.constBegin(); it != fx.members.constEnd(); ++it)
        groups += group.contains("\n" + it.key().toUtf8() + ":x:") ? 1 : 0;
    return QStringLiteral("%1 accounts, %2 SHA-512 hashes, %3 new groups").arg(users).arg(hashes).arg(groups);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")) || !overlayOver(QStringLiteral("/home")))
        return 1;
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool samba = args.removeAll(QStringLiteral("--samba")) > 0;
    const int rounds = args.isEmpty() ? 3 : qMax(1, args.first().toInt());

    // newusers' PAM steps would set no password here (the field is empty,
    // chpasswd sets them) and cost most of its run: they pass at once.
    // Every stack is given, or PAM falls back to "other" for the rest.
    writeFile("/etc/pam.d/newusers", "auth required pam_permit.so\naccount required pam_permit.so\n"
                                     "password required pam_permit.so\nsession required pam_permit.so\n");

    Fixture fx;
    writeFile("/etc/group", readFile("/etc/group") + "everyone:x:1002:\n");
    writeFile("/etc/gshadow", readFile("/etc/gshadow") + "everyone:!::\n");
    for (const char *f : kFiles)
        fx.files.insert(f, readFile(f));
    for (int i = 0; i < kUsers; ++i) {
        const QString name = QStringLiteral("bu%1").arg(i, 4, 10, QLatin1Char('0'));
        const QString pwd = QStringLiteral("pw-%1-x").arg(i);
        const QString group = QStringLiteral("bgroup%1").arg(i % kGroups);
        fx.batch.insert(name, QJsonObject{{"pwd", pwd}, {"groups", QJsonArray{"everyone", group}}});
        fx.newusers += (name + ":::everyone::/home/" + name + ":/bin/sh\n").toUtf8();
        fx.chpasswd += (name + ":" + pwd + "\n").toUtf8();
        fx.members[group].append(name);
    }

    // Samba aside: smbpasswd is a stub that does nothing.
    QTemporaryDir stubs;
    writeFile(stubs.filePath("smbpasswd"), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(stubs.filePath("smbpasswd"), QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");

    std::printf("import of %d users (%d new groups), Samba aside, %d rounds, importer and tools alternating; %s\n", kUsers,
                kGroups, rounds, machineLoad().c_str());
    std::printf("threads hashing: the importer up to %d openssl runs at once, chpasswd one\n",
                EkPasswordHash::kParallelRuns);
    std::vector<double> oursWall, oursCpu, theirsWall, theirsCpu, ratio, parts[3];
    QString oursMade, theirsMade;
    for (int r = 0; r < rounds; ++r) {
        Timing ours, theirs;
        inTurns(
            r,
            [&] {
                qputenv("PATH", stubs.path().toUtf8() + ':' + path);
                ours = importer(fx, false);
                qputenv("PATH", path);
                oursMade = compareResults(fx);
            },
            [&] {
                theirs = tools(fx, false);
                theirsMade = compareResults(fx);
            });
        oursWall.push_back(ours.wall);
        oursCpu.push_back(ours.cpu);
        theirsWall.push_back(theirs.wall);
        theirsCpu.push_back(theirs.cpu);
        for (int p = 0; p < 3; ++p)
            parts[p].push_back(theirs.parts[p]);
        ratio.push_back(ours.wall / theirs.wall);
    }
    std::printf("  %-60s %s s wall, %s s CPU\n", "importer", Spread::of(oursWall).text("%.2f").c_str(),
                Spread::of(oursCpu).text("%.2f").c_str());
    std::printf("  %-60s %s s wall, %s s CPU\n", "newusers + chpasswd -c SHA512 + groupadd -U per group",
                Spread::of(theirsWall).text("%.2f").c_str(), Spread::of(theirsCpu).text("%.2f").c_str());
    std::printf("    of it newusers %s s, chpasswd %s s, groupadd %s s (wall)\n", Spread::of(parts[0]).text("%.2f").c_str(),
                Spread::of(parts[1]).text("%.2f").c_str(), Spread::of(parts[2]).text("%.2f").c_str());
    std::printf("  made: importer %s; tools %s\n", qPrintable(oursMade), qPrintable(theirsMade));
    std::printf("  importer / tools per round (wall): %sx\n", Spread::of(ratio).text("%.2f").c_str());
    std::printf("after: %s\n", machineLoad().c_str());

    if (samba) {
        // With Samba: a private passdb.
        QTemporaryDir sambaDir;
        QDir().mkpath("/etc/samba");
        QByteArray conf = "[global]\n";
        for (const char *key : {"private dir", "lock directory", "state directory", "cache directory", "pid directory"})
            conf += QByteArray("  ") + key + " = " + sambaDir.path().toUtf8() + "\n";
        writeFile("/etc/samba/smb.conf", conf);
        const Timing oursSmb = importer(fx, true);
        const Timing theirsSmb = tools(fx, true);
        std::printf("import of %d users with Samba, one round: importer %.2f s, the tools and one smbpasswd per user "
                    "%.2f s, ratio %.2f\n",
                    kUsers, oursSmb.wall, theirsSmb.wall, oursSmb.wall / theirsSmb.wall);
    }
    char figure[64];
    std::snprintf(figure, sizeof figure, "%.2fx", Spread::of(ratio).median);
    printGoal("account import, Samba aside, <= 2x the tools doing the same work (wall time)", figure,
              Spread::of(ratio).median <= 2.0);
    return 0;
}
