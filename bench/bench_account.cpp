// Account import figures, in a private mount namespace whose /etc and /home
// are overlays (the host's files never change):
//  1. 1,000 users (each with a password, "everyone" and one of ten new
//     groups) imported by the importer's file steps, beside `newusers` (the
//     accounts and homes; its password field left empty, since through PAM
//     it would spend ~0.25 s a user on yescrypt and a rewrite of
//     /etc/shadow) and `chpasswd -c SHA512` (the passwords), one run each.  Goal: at most twice their time, Samba
//     aside.
//  2. With --samba, the same import with the Samba worker on (the real
//     smbpasswd against a private Samba directory), beside the two tools
//     followed by one `smbpasswd -a -s` per user (several minutes: each
//     smbpasswd run takes about 0.3 s).
#include "ekuserimport.h"
#include "privatemounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const int kUsers = 1000;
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

struct Fixture
{
    QHash<QString, QByteArray> files;
    QJsonObject batch;
    QByteArray newusers, chpasswd;

    void restore() const
    {
        for (const char *f : kFiles)
            writeFile(f, files.value(f));
        for (const QString &name : batch.keys())
            QDir(QStringLiteral("/home/") + name).removeRecursively();
    }
};

double importer(const Fixture &fx, bool waitSamba)
{
    fx.restore();
    static const std::atomic<bool> noQuit{false};
    EkUserImport imp(noQuit);
    imp.setHomeRoot(QStringLiteral("/home"));
    QElapsedTimer t;
    t.start();
    imp.importUsers(fx.batch);
    imp.importGroups2(fx.batch);
    imp.importShadows(fx.batch, QString());
    imp.makeHomesDir(fx.batch);
    if (waitSamba)
        imp.waitIdle(3600000);
    const double s = t.nsecsElapsed() / 1e9;
    imp.waitIdle(3600000);
    return s;
}

double tools(const Fixture &fx, bool samba)
{
    fx.restore();
    QElapsedTimer t;
    t.start();
    // newusers answers 1 for the empty passwords it cannot hand to PAM;
    // the accounts are made all the same.
    runTool(QStringLiteral("newusers"), QStringList(), fx.newusers);
    int rc = runTool(QStringLiteral("chpasswd"), {QStringLiteral("-c"), QStringLiteral("SHA512")}, fx.chpasswd);
    if (samba) {
        for (auto it = fx.batch.begin(); it != fx.batch.end(); ++it) {
            const QByteArray pw = it.value().toObject().value("pwd").toString().toUtf8();
            rc |= runTool(QStringLiteral("smbpasswd"), {QStringLiteral("-a"), it.key(), QStringLiteral("-s")},
                          pw + '\n' + pw + '\n');
        }
    }
    if (rc != 0)
        std::printf("  (a tool failed: %d)\n", rc);
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")) || !overlayOver(QStringLiteral("/home")))
        return 1;
    QCoreApplication app(argc, argv);

    Fixture fx;
    writeFile("/etc/group", readFile("/etc/group") + "everyone:x:1002:\n");
    writeFile("/etc/gshadow", readFile("/etc/gshadow") + "everyone:!::\n");
    for (const char *f : kFiles)
        fx.files.insert(f, readFile(f));
    for (int i = 0; i < kUsers; ++i) {
        const QString name = QStringLiteral("bu%1").arg(i, 4, 10, QLatin1Char('0'));
        const QString pwd = QStringLiteral("pw-%1-x").arg(i);
        const QString group = QStringLiteral("bgroup%1").arg(i % 10);
        fx.batch.insert(name, QJsonObject{{"pwd", pwd}, {"groups", QJsonArray{"everyone", group}}});
        fx.newusers += (name + ":::everyone::/home/" + name + ":/bin/sh\n").toUtf8();
        fx.chpasswd += (name + ":" + pwd + "\n").toUtf8();
    }

    // Samba aside: smbpasswd is a stub that does nothing, and only the file
    // steps are timed.
    QTemporaryDir stubs;
    writeFile(stubs.filePath("smbpasswd"), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(stubs.filePath("smbpasswd"), QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", stubs.path().toUtf8() + ':' + path);
    const double ours = importer(fx, false);
    qputenv("PATH", path);
    const double theirs = tools(fx, false);
    std::printf("import of %d users, Samba aside: importer %.2f s, newusers + chpasswd -c SHA512 %.2f s, ratio %.2f (goal <= 2)\n",
                kUsers, ours, theirs, ours / theirs);

    if (!app.arguments().contains(QStringLiteral("--samba")))
        return 0;
    // With Samba: a private passdb.
    QTemporaryDir samba;
    QDir().mkpath("/etc/samba");
    QByteArray conf = "[global]\n";
    for (const char *key : {"private dir", "lock directory", "state directory", "cache directory", "pid directory"})
        conf += QByteArray("  ") + key + " = " + samba.path().toUtf8() + "\n";
    writeFile("/etc/samba/smb.conf", conf);
    const double oursSmb = importer(fx, true);
    const double theirsSmb = tools(fx, true);
    std::printf("import of %d users with Samba: importer %.2f s, the tools and one smbpasswd per user %.2f s, ratio %.2f\n",
                kUsers, oursSmb, theirsSmb, oursSmb / theirsSmb);
    return 0;
}
