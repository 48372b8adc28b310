// Every rewrite of a system file, killed with SIGKILL at random points: the
// file is always the complete old or the complete new content (never empty,
// never partial) with its owner and mode, whenever the writer dies.
//
// Each row of the table is one system file and the agent's own code that
// rewrites it.  A trial writes the old content (owner daemon:shadow, so a
// kept owner shows), forks, and the child runs the rewrite with its tools
// faked; the parent kills the child after a random delay spread over the
// rewrite's measured length, then checks the file.  The whole runs in a
// private mount namespace with an overlay over /etc: the host's files are
// never touched.  EK_CRASH_TRIALS sets the trials per row (1000).
//
// A new writer joins with one row: its file, the mode it gives it, and a
// function that makes the agent rewrite it with the given content (setting
// up the fake tools it runs, in the child).
#include "accountfiles.h"
#include "ekraidconf.h"
#include "hx2error.h"
#include "fakerunner.h"
#include "hx2file.h"
#include "privatemounts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct CrashCase
{
    const char *name;
    QString path;
    int mode;
    QByteArray oldContent;
    QByteArray newContent;
    // Runs in the forked child: makes the agent rewrite `path` with `content`.
    void (*rewrite)(const QByteArray &content);
};

// Lines enough for the write to take a while: a kill then lands in the
// middle of it, not only before or after.
QByteArray lines(const char *format, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(format).replace("%N", QByteArray::number(i)) + '\n';
    return out;
}

void rewriteMdadmConf(const QByteArray &content)
{
    auto fake = FakeRunner::install();
    fake->onProgram(QStringLiteral("/usr/share/mdadm/mkconf"), FakeAnswer::ok(content));
    fake->onProgram(QStringLiteral("update-initramfs"), FakeAnswer::ok());
    EkRaidConf::updateConf();
}

// The account files: the import's one writer, as it replaces them.
template <const char *(*Path)()>
void rewriteAccountFile(const QByteArray &content)
{
    HX2Error error;
    EkAccountFiles::write(QString::fromLatin1(Path()), content, error);
}

QList<CrashCase> crashCases()
{
    const QByteArray system = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
    return {
        {"mdadm.conf", QStringLiteral("/etc/mdadm/mdadm.conf"), 0644,
         "HOMEHOST <system>\nMAILADDR root\n" + lines("ARRAY /dev/md/%N metadata=1.2 UUID=0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9 name=old:%N", 1500),
         "HOMEHOST <system>\nMAILADDR root\n" + lines("ARRAY /dev/md/%N metadata=1.2 UUID=f9e8d7c6:b5a49382:71605f4e:3d2c1b0a name=new:%N", 3000),
         rewriteMdadmConf},
        {"passwd", QString::fromLatin1(EkAccountFiles::passwdPath()), 0644,
         system + lines("user%N:x:1%N:1002::/home/user%N:/usr/sbin/nologin", 1000),
         system + lines("user%N:x:1%N:1002::/home/user%N:/usr/sbin/nologin", 1000) + lines("new%N:x:2%N:1002::/home/new%N:/usr/sbin/nologin", 1000),
         rewriteAccountFile<EkAccountFiles::passwdPath>},
    };
}

const uid_t kOwner = 1;  // daemon
const gid_t kGroup = 42; // shadow

bool writePlain(const QString &path, const QByteArray &content, int mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size()
                    && ::fchown(fd, kOwner, kGroup) == 0 && ::fchmod(fd, mode_t(mode)) == 0;
    return ::close(fd) == 0 && ok;
}

// The writer's temporary files a killed rewrite left beside the file.
QStringList leftovers(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".*")},
                                               QDir::Files | QDir::Hidden | QDir::System);
}

struct Trial
{
    bool finished = false;  // the child finished before the kill
    qint64 rewriteUs = 0;   // from the start of the rewrite to its end (finished trials)
};

// One rewrite in a child, killed `delayUs` after it starts (never when < 0).
bool runTrial(const CrashCase &c, qint64 delayUs, Trial &trial)
{
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(pipefd[0]);
        (void)::write(pipefd[1], "r", 1);
        c.rewrite(c.newContent);
        (void)::write(pipefd[1], "d", 1);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char mark = 0;
    bool ok = ::read(pipefd[0], &mark, 1) == 1 && mark == 'r';
    QElapsedTimer clock;
    clock.start();
    if (ok && delayUs >= 0) {
        // Sleep most of the way, spin the rest: a sleep's wake-up is coarse.
        if (delayUs > 2000)
            ::usleep(useconds_t(delayUs - 2000));
        while (clock.nsecsElapsed() / 1000 < delayUs) {
        }
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    trial.finished = ::read(pipefd[0], &mark, 1) == 1 && mark == 'd';
    trial.rewriteUs = clock.nsecsElapsed() / 1000;
    ::close(pipefd[0]);
    return ok && (delayUs >= 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

} // namespace

class TestCrashInject : public QObject
{
    Q_OBJECT
private slots:
    void killedRewrites_data();
    void killedRewrites();
};

void TestCrashInject::killedRewrites_data()
{
    QTest::addColumn<int>("row");
    const QList<CrashCase> cases = crashCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(cases.at(i).name) << i;
}

void TestCrashInject::killedRewrites()
{
    QFETCH(int, row);
    const CrashCase c = crashCases().at(row);
    const QByteArray path = QFile::encodeName(c.path);
    QVERIFY(c.oldContent != c.newContent && !c.oldContent.isEmpty() && !c.newContent.isEmpty());
    const int trials = qEnvironmentVariableIsSet("EK_CRASH_TRIALS") ? qEnvironmentVariableIntValue("EK_CRASH_TRIALS") : 1000;

    // How long an unhindered rewrite takes, and that it does write the new content.
    QVector<qint64> took;
    for (int i = 0; i < 7; ++i) {
        QVERIFY(writePlain(c.path, c.oldContent, c.mode));
        Trial t;
        QVERIFY(runTrial(c, -1, t));
        QVERIFY(t.finished);
        QCOMPARE(HX2File::readAll(c.path), c.newContent);
        took.append(t.rewriteUs);
    }
    std::sort(took.begin(), took.end());
    const qint64 typical = took.at(took.size() / 2);
    // Kills fall over the whole of a typical rewrite and a little past it.
    const qint64 window = qMax<qint64>(typical * 6 / 5, 200);

    int sawOld = 0, sawNew = 0, finished = 0, temps = 0;
    for (int i = 0; i < trials; ++i) {
        QVERIFY(writePlain(c.path, c.oldContent, c.mode));
        const qint64 delay = qint64(QRandomGenerator::global()->bounded(quint32(window + 1)));
        Trial t;
        QVERIFY2(runTrial(c, delay, t), qPrintable(QStringLiteral("trial %1").arg(i)));
        finished += t.finished ? 1 : 0;

        struct stat st;
        QVERIFY2(::stat(path.constData(), &st) == 0, qPrintable(QStringLiteral("trial %1 (kill after %2 us): %3 is gone").arg(i).arg(delay).arg(c.path)));
        const QByteArray now = HX2File::readAll(c.path);
        const bool isOld = now == c.oldContent;
        const bool isNew = now == c.newContent;
        QVERIFY2(isOld || isNew, qPrintable(QStringLiteral("trial %1 (kill after %2 us): %3 holds %4 bytes, neither the old %5 nor the new %6")
                                                .arg(i).arg(delay).arg(c.path).arg(now.size()).arg(c.oldContent.size()).arg(c.newContent.size())));
        QCOMPARE(int(st.st_mode & 07777), c.mode);
        QCOMPARE(st.st_uid, kOwner);
        QCOMPARE(st.st_gid, kGroup);
        sawOld += isOld ? 1 : 0;
        sawNew += isNew ? 1 : 0;
        for (const QString &left : leftovers(c.path)) {
            ++temps;
            QFile::remove(QFileInfo(c.path).absolutePath() + QLatin1Char('/') + left);
        }
    }
    qInfo("%s: %d trials, kills spread over %lld us (an unhindered rewrite: %lld us): %d left the old content, "
          "%d the new (%d finished before the kill); %d temporary files left by killed writers",
          c.name, trials, window, typical, sawOld, sawNew, finished, temps);
    // The kills did land on both sides of the replacement, and inside the
    // writer (a temporary file written but not yet renamed).
    QVERIFY(sawOld > 0);
    QVERIFY(sawNew > 0);
    QVERIFY(temps > 0);
}

EK_TEST_MAIN_PRIVATE_MOUNTS(TestCrashInject, "/etc")
#include "tst_crashinject.moc"
