// The process-runner seam: real children (output, input, exit codes,
// time-outs, reaping, a clean start) and the test backend.
#include "fakerunner.h"
#include "hx2error.h"
#include "hx2logger.h"
#include "hx2process.h"
#include "hx2system.h"
#include "hx2worker.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// Registers HX2ProcessResult with Qt's meta-type system, which QTest::addColumn<HX2ProcessResult>
// and QFETCH in checkJudgesAndWords need in order to carry whole results as table data.
Q_DECLARE_METATYPE(HX2ProcessResult)

namespace {

// Treats a pid as alive while /proc/<pid> exists, which Linux keeps for an unreaped zombie too; so
// a false answer for the agent's own child means it was both ended and reaped.
bool processExists(pid_t pid) { return QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }

// Polls every 10 ms until the /proc entry is gone (true) or more than timeoutMs has elapsed
// (false); with 5000 that is at most about 500 polls.
bool waitGone(pid_t pid, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (processExists(pid)) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Returns the rest of the first line of a /proc status text that starts with field, trimmed;
// "SigBlk:\t0000000000000000" with "SigBlk:" gives "0000000000000000". An absent field gives an
// empty string, which then fails the comparisons that use it.
QString statusField(const QByteArray &status, const char *field)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field))
            return QString::fromLatin1(line.mid(int(strlen(field)))).trimmed();
    }
    return QString();
}

} // namespace

// Each slot is one QtTest case, and each _data slot feeds rows to the case of the same name. Cases
// that install FakeRunner route HX2Process runs and system reads to the fake until they uninstall
// it, so they uninstall before returning and later cases spawn real children again.
class TestHx2Process : public QObject
{
    Q_OBJECT
private slots:
    void outputsAndExitCodes_data();
    void outputsAndExitCodes();
    void inputReachesTheTool();
    void bigOutputsDoNotDeadlock();
    void missingProgram();
    void timeoutKillsAndReaps();
    void timeoutDetachedRunsToItsEnd_data();
    void timeoutDetachedRunsToItsEnd();
    void noThreadForAFakeRun();
    void cleanStartForChildren();
    void waitedAndDetachedRuns();
    void probeDevice();
    void namesCutByANulRefused();
    void fakeBackendRecordsAndAnswers();
    void fakeTimeoutsAndGates();
    void checkJudgesAndWords_data();
    void checkJudgesAndWords();
    void checkLogsTheCause();
    void runsInFlightAreBounded();
    void waitForATurnEndsAtTheStartTimeOut();
    void outOfDescriptorsIsSaidSo();
};

// Columns are the argv to run, then the expected ok(), exit code, stdout and stderr; a death by
// signal is expected as code -1.
void TestHx2Process::outputsAndExitCodes_data()
{
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("ok") << QStringList{"sh", "-c", "echo hello; echo oops >&2"} << true << 0 << QByteArray("hello\n") << QByteArray("oops\n");
    QTest::newRow("exit 5") << QStringList{"sh", "-c", "echo partial; exit 5"} << false << 5 << QByteArray("partial\n") << QByteArray();
    QTest::newRow("killed by a signal") << QStringList{"sh", "-c", "kill -9 $$"} << false << -1 << QByteArray() << QByteArray();
    // printf receives its arguments as they are, so the space, "$HOME" and ";ls" come back
    // literally; a shell between argv and exec would split, expand or run them.
    QTest::newRow("arguments are not a shell") << QStringList{"printf", "%s|", "a b", "$HOME", ";ls"} << true << 0 << QByteArray("a b|$HOME|;ls|") << QByteArray();
}

void TestHx2Process::outputsAndExitCodes()
{
    QFETCH(QStringList, argv);
    QFETCH(bool, ok);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    // The two numbers are the start and finish time-outs in milliseconds, as the fake's recorded
    // startMs and finishMs show in fakeBackendRecordsAndAnswers.
    const HX2ProcessResult r = HX2Process::run(argv.first(), argv.mid(1), 10000, 10000);
    QVERIFY(r.started);
    QVERIFY(r.finished);
    QCOMPARE(r.ok(), ok);
    QCOMPARE(r.exitCode, code);
    // Derived from the row's code: exit 5 is still a normal exit, while the signal row's -1 must
    // come with normalExit false.
    QCOMPARE(r.normalExit, code >= 0);
    QCOMPARE(r.out, out);
    QCOMPARE(r.err, err);
}

void TestHx2Process::inputReachesTheTool()
{
    // Spaces, quotes, a backslash, a non-ASCII letter and a newline pass through cat byte for
    // byte, so the input is written to stdin unaltered.
    const QByteArray secret = "pa ss$\"\\wörd\n";
    const HX2ProcessResult r = HX2Process::run("cat", {}, 10000, 10000, secret);
    QVERIFY(r.ok());
    QCOMPARE(r.out, secret);
    // Without input the tool reads an empty stdin instead of waiting.
    const HX2ProcessResult empty = HX2Process::run("cat", {}, 10000, 10000);
    QVERIFY(empty.ok());
    QVERIFY(empty.out.isEmpty());
    // A tool that does not read its input does not hurt the agent.
    const HX2ProcessResult ignored = HX2Process::run("true", {}, 10000, 10000, QByteArray(4 << 20, 'x'));
    QVERIFY(ignored.ok());
}

void TestHx2Process::bigOutputsDoNotDeadlock()
{
    // 3 MiB echoed to stdout and then 2,000,000 bytes to stderr, far beyond a pipe buffer on each
    // stream, so the runner has to feed input and drain both outputs together or child and agent
    // would block on each other; the finish time-out is raised to 20000 for it.
    const QByteArray input(3 << 20, 'a');
    const HX2ProcessResult r = HX2Process::run("sh", {"-c", "cat; head -c 2000000 /dev/zero >&2"}, 10000, 20000, input);
    QVERIFY(r.ok());
    QCOMPARE(r.out.size(), input.size());
    QCOMPARE(r.err.size(), 2000000);
}

void TestHx2Process::missingProgram()
{
    // A name on no PATH entry leaves started false; the second half reaches the same result
    // through start() with an absolute path that does not exist.
    const HX2ProcessResult r = HX2Process::run("no-such-tool-anywhere", {}, 10000, 10000);
    QVERIFY(!r.started);
    QVERIFY(!r.ok());
    HX2Process p("/nonexistent/tool", {});
    QVERIFY(!p.start());
    QVERIFY(!p.result().started);
}

void TestHx2Process::timeoutKillsAndReaps()
{
    pid_t pid = 0;
    pid_t grandchild = 0;
    {
        // The shell prints its own pid ($$) and the background sleep's pid ($!) and then waits;
        // the 300 ms finish time-out given to start makes waitFinished return false long before
        // sleep 30 ends.
        HX2Process p("sh", {"-c", "sleep 30 & echo $$ $!; wait"});
        QVERIFY(p.start(10000, 300));
        QElapsedTimer t;
        t.start();
        QVERIFY(!p.waitFinished());
        // Under 5000 ms shows the time-out cut the wait short rather than letting the 30 s sleep
        // run.
        QVERIFY(t.elapsed() < 5000);
        QVERIFY(!p.result().finished);
        QVERIFY(!p.result().ok());
        // stdout gathered so far is "<shell pid> <sleep pid>", split on the space into exactly two
        // ids.
        const QList<QByteArray> ids = p.result().out.trimmed().split(' ');
        QCOMPARE(ids.size(), 2);
        pid = ids[0].toInt();
        grandchild = ids[1].toInt();
        // The shell is alive while p is in scope; destroying p at the end of the block must remove
        // it, with no zombie left for processExists to find.
        QVERIFY(processExists(pid));
    }
    // Killed with its process group and reaped: no zombie is left.
    QVERIFY(!processExists(pid));
    // The sleep is the shell's child, not the agent's, so its /proc entry is polled for up to 5 s
    // rather than checked once.
    QVERIFY(waitGone(grandchild, 5000));
}

void TestHx2Process::timeoutDetachedRunsToItsEnd_data()
{
    // true lets the reaper thread start when p is destroyed; false makes that start fail through
    // failNextStarts(1), so the owner must reap the child itself.
    QTest::addColumn<bool>("reaperThread");
    QTest::newRow("reaped on a thread of its own") << true;
    // Without a thread to reap it, a tool that must not be cut off is still
    // let run to its end and reaped: by its owner, before the owner goes.
    QTest::newRow("no thread: reaped by its owner") << false;
}

void TestHx2Process::timeoutDetachedRunsToItsEnd()
{
    QFETCH(bool, reaperThread);
    QTemporaryDir dir;
    const QString mark = dir.path() + "/done";
    pid_t pid = 0;
    {
        // "$0" is mark, the first argument after the -c script. The script prints its pid, writes
        // the mark after 0.5 s and then emits 300000 bytes; the 100 ms finish time-out ends
        // waitFinished before any of that.
        HX2Process p("sh", {"-c", "echo $$; sleep 0.5; echo finished > \"$0\"; yes | head -c 300000", mark});
        // Detach leaves a timed-out child running instead of killing it.
        p.setOnTimeout(HX2OnTimeout::Detach);
        QVERIFY(p.start(10000, 100));
        QVERIFY(!p.waitFinished());
        pid = p.result().out.trimmed().toInt();
        QVERIFY(pid > 0);
        // Set inside the block so it is in force when p's destructor runs; it is reset to 0
        // straight after so later cases get their threads.
        HX2Worker::failNextStarts(reaperThread ? 0 : 1);
    }
    HX2Worker::failNextStarts(0);
    // With no reaper thread the destructor itself waited for the end, so the mark exists and the
    // pid is gone as soon as the block closes; with a thread that end is only polled for below.
    if (!reaperThread) {
        QVERIFY(QFile::exists(mark));
        QVERIFY(!processExists(pid));
    }
    // Left to finish (its output drained, so it never blocks), then reaped.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 10000);
    // Both rows then need the child reaped within 10 s.
    QVERIFY(waitGone(pid, 10000));
}

// A fake run answers on a thread of its own; without one it has not
// started, and says why.
void TestHx2Process::noThreadForAFakeRun()
{
    // install returns the fake backend, which answers HX2Process runs until uninstall; setDefault
    // answers any argv no rule matches.
    auto fake = FakeRunner::install();
    fake->setDefault(FakeAnswer::ok("answered"));
    HX2Worker::failNextStarts(1);
    const HX2ProcessResult r = HX2Process::run("lsblk", {"-aJb"}, 10000, 30000);
    HX2Worker::failNextStarts(0);
    QVERIFY(!r.started);
    // The refused thread start surfaces as startErrno EAGAIN, and failureText names both the
    // program and that errno.
    QCOMPARE(r.startErrno, EAGAIN);
    QCOMPARE(HX2Process::failureText(r), QStringLiteral("lsblk: 无法启动(EAGAIN)"));
    // With threads again, the same run answers.
    QCOMPARE(HX2Process::run("lsblk", {"-aJb"}, 10000, 30000).out, QByteArray("answered"));
    // Uninstalled before returning so later cases run real children.
    FakeRunner::uninstall();
}

void TestHx2Process::cleanStartForChildren()
{
    // Whatever the agent blocks or ignores, a tool starts with defaults.
    sigset_t block, old;
    // SIGTERM and SIGUSR1 are blocked in the calling thread's mask; old keeps the previous mask to
    // restore.
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign {}, oldHup {};
    ign.sa_handler = SIG_IGN;
    // SIGHUP is ignored for the whole process while the runs below happen; oldHup keeps the former
    // action.
    sigaction(SIGHUP, &ign, &oldHup);
    // Without close-on-exec this descriptor would pass into every child unless the runner closes
    // extra descriptors itself; the fd listing must not show it.
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose

    // Three real runs while the altered state is in force: the child's own status masks, its open
    // descriptors, and its locale and process group.
    const HX2ProcessResult status = HX2Process::run("cat", {"/proc/self/status"}, 10000, 10000);
    const HX2ProcessResult fds = HX2Process::run("ls", {"/proc/self/fd"}, 10000, 10000);
    const HX2ProcessResult env = HX2Process::run("sh", {"-c", "echo \"$LC_ALL\"; ps -o pgid= -p $$; echo $$"}, 10000, 10000);

    ::close(leaked);
    // Signal state is restored before any QVERIFY, since a failing check returns early and would
    // otherwise leave it in place for later cases.
    sigaction(SIGHUP, &oldHup, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    QVERIFY(status.ok());
    // SigBlk is a 64-bit hex mask; all zeros means no blocked signal reached the child.
    QCOMPARE(statusField(status.out, "SigBlk:"), QStringLiteral("0000000000000000"));
    // glibc's posix_spawn leaves only its own two internal signals (32 and
    // 33) ignored; a glibc program takes them back when it needs them.
    const quint64 glibcInternal = (Q_UINT64_C(1) << 31) | (Q_UINT64_C(1) << 32);
    QCOMPARE(statusField(status.out, "SigIgn:").toULongLong(nullptr, 16) & ~glibcInternal, Q_UINT64_C(0));
    QVERIFY(fds.ok());
    const QStringList open = QString::fromLatin1(fds.out).split('\n', Qt::SkipEmptyParts);
    // Only 0-2 and the descriptor ls opens for itself; the leaked one would show as another
    // number.
    QCOMPARE(open, (QStringList{"0", "1", "2", "3"}));  // 3 is ls's own directory
    QVERIFY(env.ok());
    const QStringList lines = QString::fromLatin1(env.out).split('\n', Qt::SkipEmptyParts);
    // The child sees LC_ALL=C.UTF-8, and ps's pgid equal to the shell's pid means it leads its own
    // process group, the group a time-out kills.
    QCOMPARE(lines.value(0), QStringLiteral("C.UTF-8"));
    QCOMPARE(lines.value(1).trimmed(), lines.value(2).trimmed());  // its own process group
}

void TestHx2Process::waitedAndDetachedRuns()
{
    QTemporaryDir dir;
    const QString a = dir.path() + "/a", b = dir.path() + "/b";
    // runWaited returns only after the child ends, so a exists at once; startDetached returns
    // immediately, so b is polled for.
    HX2Process::runWaited("sh", {"-c", "sleep 0.2; touch \"$0\"", a});
    QVERIFY(QFile::exists(a));
    QVERIFY(HX2Process::startDetached("sh", {"-c", "sleep 0.2; touch \"$0\"", b}));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(b), 10000);
    // A program that cannot start makes startDetached return false.
    QVERIFY(!HX2Process::startDetached("no-such-tool-anywhere", {}));
}

void TestHx2Process::probeDevice()
{
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo";
    // 0 means the FIFO was created with owner read and write.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A FIFO is not opened at all, so nobody is needed on its other end.
    HX2DeviceState s = HX2System::probeDevice(fifo);
    QVERIFY(s.exists);
    // The FIFO exists but is neither a block device nor opened exclusively.
    QVERIFY(!s.isBlock);
    QVERIFY(!s.exclusiveOk);
    s = HX2System::probeDevice(dir.path() + "/missing");
    QVERIFY(!s.exists);
    QFile f(dir.path() + "/regular");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(!HX2System::probeDevice(f.fileName()).isBlock);
    // An empty path is reported as not existing.
    QVERIFY(!HX2System::probeDevice(QString()).exists);
    QCOMPARE(HX2System::readSystemFile("/proc/self/comm").trimmed().isEmpty(), false);
    QVERIFY(HX2System::readSystemFile(dir.path() + "/missing").isEmpty());
    // Missing files and directories read as empty; anything else is read whole.
    QVERIFY(HX2System::readSystemFile(dir.path()).isEmpty()); // a directory reads as nothing
    QFile big(dir.path() + "/big");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 16 bytes repeated 1000 times makes 16000, so equality needs every byte, not just the first
    // chunk read.
    const QByteArray bytes = QByteArray("0123456789abcdef").repeated(1000); // beyond one read
    QCOMPARE(big.write(bytes), qint64(bytes.size()));
    big.close();
    QCOMPARE(HX2System::readSystemFile(big.fileName()), bytes);
}

// A path or argument holding a NUL would be read cut short by stat() and
// execve, as another name than the one checked: not probed, not run.
void TestHx2Process::namesCutByANulRefused()
{
    // /dev/null itself exists, so reporting not-existing can only come from the NUL and what
    // follows it.
    const QString cut = QStringLiteral("/dev/null") + QChar(0) + QStringLiteral("x");
    QVERIFY(!HX2System::probeDevice(cut).exists);
    QVERIFY(!HX2System::probeDevice(QStringLiteral("/dev/loop0") + QChar(0)).isBlock);
    QTemporaryDir dir;
    const QString file = dir.path() + "/written";
    // A NUL inside an argument stops the run before it starts: touch never creates the file at the
    // cut-short name.
    HX2ProcessResult r = HX2Process::run("touch", {file + QChar(0) + "/x"}, 10000, 10000);
    QVERIFY(!r.started);
    QVERIFY(!QFileInfo::exists(file));
    // A NUL at the end of the program name is refused the same way.
    r = HX2Process::run(QStringLiteral("touch") + QChar(0), {file}, 10000, 10000);
    QVERIFY(!r.started);
    QVERIFY(!QFileInfo::exists(file));
    // Nor does a fake see such a run.
    auto fake = FakeRunner::install();
    fake->setDefault(FakeAnswer::ok());
    // Refusal comes before the fake is asked, so it records no call.
    QVERIFY(!HX2Process::run("wipefs", {"-a", QStringLiteral("/dev/sdb") + QChar(0)}, 10000, 10000).started);
    QCOMPARE(fake->calls().size(), 0);
    FakeRunner::uninstall();
}

void TestHx2Process::fakeBackendRecordsAndAnswers()
{
    auto fake = FakeRunner::install();
    // on matches the whole argv; onPrefix matches leading arguments. The first mdadm answer, given
    // a count of 1, serves once, so the second mdadm run gets "second".
    fake->on({"lsblk", "-aJb"}, FakeAnswer::ok("{}"));
    fake->onPrefix({"mdadm", "-D"}, FakeAnswer::fail(1, "mdadm: cannot open"), 1);
    fake->onPrefix({"mdadm", "-D"}, FakeAnswer::ok("second"));
    // setDevice and setSystemFile feed probeDevice and readSystemFile while the fake is installed.
    fake->setDevice("/dev/sdz", true, false);
    fake->setSystemFile("/proc/mdstat", "Personalities :\n");

    QCOMPARE(HX2Process::run("lsblk", {"-aJb"}, 10000, 30000).out, QByteArray("{}"));
    const HX2ProcessResult first = HX2Process::run("mdadm", {"-D", "/dev/md0"}, 10000, 30000);
    QCOMPARE(first.exitCode, 1);
    QVERIFY(!first.ok());
    QCOMPARE(first.err, QByteArray("mdadm: cannot open"));
    QCOMPARE(HX2Process::run("mdadm", {"-D", "/dev/md0"}, 10000, 30000).out, QByteArray("second"));
    // An argv with no rule and no default is answered as not started.
    QVERIFY(!HX2Process::run("unknown", {}, 10000, 30000).started);
    HX2Process::runWaited("rm", {"-f", "/x"});
    QVERIFY(HX2Process::startDetached("systemctl", {"daemon-reload"}));

    // Six calls: lsblk, two mdadm, unknown, rm and systemctl; the detached one is recorded later,
    // so the count is polled.
    QTRY_COMPARE(fake->calls().size(), 6);  // a detached run is recorded from its own thread
    const QList<HX2ProcessCall> calls = fake->calls();
    QCOMPARE(calls.size(), 6);
    // Each call keeps the start and finish time-outs it was given and its mode; a waited run has
    // no finish time-out and records -1.
    QCOMPARE(calls[0].startMs, 10000);
    QCOMPARE(calls[0].finishMs, 30000);
    QCOMPARE(calls[0].mode, HX2ProcessCall::Timed);
    QCOMPARE(FakeRunner::argvOf(calls[4]), (QStringList{"rm", "-f", "/x"}));
    QCOMPARE(calls[4].mode, HX2ProcessCall::Waited);
    QCOMPARE(calls[4].finishMs, -1);
    QCOMPARE(calls[5].mode, HX2ProcessCall::Detached);

    const HX2DeviceState dev = HX2System::probeDevice("/dev/sdz");
    QVERIFY(dev.isBlock && !dev.exclusiveOk);
    QCOMPARE(HX2System::readSystemFile("/proc/mdstat"), QByteArray("Personalities :\n"));
    FakeRunner::uninstall();
}

void TestHx2Process::fakeTimeoutsAndGates()
{
    auto fake = FakeRunner::install();
    FakeAnswer slow = FakeAnswer::ok("late");
    // The fake answers after 500 ms, so a 100 ms finish time-out gives started but not finished,
    // while 2000 ms gives success.
    slow.delayMs = 500;
    fake->on({"slow"}, slow);
    auto gate = std::make_shared<FakeGate>();
    FakeAnswer held = FakeAnswer::ok("done");
    held.gate = gate;
    fake->on({"held"}, held);

    const HX2ProcessResult timedOut = HX2Process::run("slow", {}, 10000, 100);
    QVERIFY(timedOut.started);
    QVERIFY(!timedOut.finished);
    QVERIFY(HX2Process::run("slow", {}, 10000, 2000).ok());

    HX2Process p("held", {});
    QVERIFY(p.start(10000, 60000));
    // Waits up to 5 s for one run to be held at the gate; the run stays there until open(), so
    // waitFinished can only succeed afterwards.
    QVERIFY(gate->waitEntered(1, 5000));
    QVERIFY(!gate->isOpen());
    gate->open();
    QVERIFY(p.waitFinished());
    QCOMPARE(p.result().out, QByteArray("done"));
    FakeRunner::uninstall();
}

namespace {

// Builds a result that started, finished and exited normally for mdadm --stop /dev/md0 with a
// 30000 ms finish time-out; the rows below clear flags to turn it into the other failures.
HX2ProcessResult ran(int exitCode, const QByteArray &err = QByteArray(), const QByteArray &out = QByteArray())
{
    HX2ProcessResult r;
    r.started = r.finished = r.normalExit = true;
    r.exitCode = exitCode;
    r.err = err;
    r.out = out;
    r.program = QStringLiteral("mdadm");
    r.args = QStringList{"--stop", "/dev/md0"};
    r.finishMs = 30000;
    return r;
}

} // namespace

void TestHx2Process::checkJudgesAndWords_data()
{
    QTest::addColumn<HX2ProcessResult>("result");
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("message");  // empty: success

    // Told apart by the three flags alone: missing never started, slow started but never finished,
    // killed finished without a normal exit.
    HX2ProcessResult missing = ran(-1);
    missing.started = missing.finished = missing.normalExit = false;
    HX2ProcessResult slow = ran(-1);
    slow.finished = slow.normalExit = false;
    HX2ProcessResult killed = ran(-1);
    killed.normalExit = false;
    const QByteArray busy("mdadm: Cannot get exclusive access to /dev/md0:Perhaps a running process, mounted filesystem or active volume group?\n");

    QTest::newRow("success") << ran(0) << 0 << QString();
    QTest::newRow("not started") << missing << 0 << "mdadm: 无法启动(程序不存在或不可执行)";
    // The 30000 ms finish time-out is worded as 30 seconds.
    QTest::newRow("timed out") << slow << 0 << "mdadm: 超时(30 秒内未结束)";
    QTest::newRow("killed") << killed << 0 << "mdadm: 异常终止";
    QTest::newRow("exit code with stderr") << ran(1, busy) << 0 << "mdadm: 退出码 1: " + QString::fromUtf8(busy).trimmed();
    // 25 bytes of stderr; at most three non-empty lines are kept, each trimmed and joined by "; ",
    // so "four" and all after it are dropped.
    QTest::newRow("first three lines, up to a NUL")
        << ran(2, QByteArray("one\n\n two \nthree\nfour\n\0five", 25)) << 0 << "mdadm: 退出码 2: one; two; three";
    // With stderr empty, stdout's text is quoted instead.
    QTest::newRow("no stderr: stdout speaks") << ran(5, QByteArray(), "Error: Partition doesn't exist.\n") << 0
                                             << "mdadm: 退出码 5: Error: Partition doesn't exist.";
    QTest::newRow("silent failure") << ran(3) << 0 << "mdadm: 退出码 3";
    // AnyExitCode passes a normal exit whatever its code; the next row shows a killed run still
    // fails.
    QTest::newRow("findings in the exit code") << ran(4, "SMART says") << int(HX2Process::AnyExitCode) << QString();
    QTest::newRow("killed whatever the code") << killed << int(HX2Process::AnyExitCode) << "mdadm: 异常终止";
    // QuoteStderr makes the message the stderr text alone; without stderr, or without a start, the
    // usual wording is used.
    QTest::newRow("quoted stderr") << ran(1, busy) << int(HX2Process::QuoteStderr) << QString::fromUtf8(busy).trimmed();
    QTest::newRow("quoted stderr, none given") << ran(1) << int(HX2Process::QuoteStderr) << "mdadm: 退出码 1";
    QTest::newRow("quoted stderr, never started") << missing << int(HX2Process::QuoteStderr)
                                                  << "mdadm: 无法启动(程序不存在或不可执行)";
    // printf-style directives in stderr are copied as plain text.
    QTest::newRow("directives stay text") << ran(1, "bad %s%n%d") << 0 << "mdadm: 退出码 1: bad %s%n%d";
}

void TestHx2Process::checkJudgesAndWords()
{
    QFETCH(HX2ProcessResult, result);
    QFETCH(int, options);
    QFETCH(QString, message);
    HX2Error err;
    // 9982 is the code to set on failure; Quiet keeps check from logging. On success err keeps
    // code 0.
    const bool ok = HX2Process::check(result, err, 9982, options | HX2Process::Quiet);
    QCOMPARE(ok, message.isEmpty());
    QCOMPARE(err.errcode(), ok ? 0 : 9982);
    QCOMPARE(err.errmsg(), message);
    // failureText words a failure exactly as check does, except under QuoteStderr, whose rows are
    // skipped here.
    if (!(options & HX2Process::QuoteStderr))
        QCOMPARE(HX2Process::failureText(result, options), message);
}

void TestHx2Process::checkLogsTheCause()
{
    QTemporaryDir dir;
    HX2Logger logger;
    // Immediate writes make each entry readable from the file as soon as check returns.
    logger.setFilePath(dir.filePath("agent.log"));
    logger.setImmediate(true);
    auto readLog = [&]() {
        QFile f(dir.filePath("agent.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };

    // A real run of a tool that is not there: an error, never an empty success.
    HX2Error err;
    // With no code given, check sets 9999.
    QVERIFY(!HX2Process::check(HX2Process::run("no-such-tool-anywhere", {"-x", "/dev/sdb"}, 10000, 10000), err));
    QCOMPARE(err.errcode(), 9999);
    QCOMPARE(err.errmsg(), QStringLiteral("no-such-tool-anywhere: 无法启动(程序不存在或不可执行)"));
    QString log = readLog();
    // The log line holds the Warn level, "tool", the program, the full argv, then "->" and the
    // message.
    QVERIFY2(log.contains(" Warn tool no-such-tool-anywhere no-such-tool-anywhere -x /dev/sdb -> no-such-tool-anywhere: 无法启动"),
             qPrintable(log));

    // Quiet: judged, not logged.  Without an error holder: logged only.
    QVERIFY(!HX2Process::check(HX2Process::run("sh", {"-c", "echo gone >&2; exit 3"}, 10000, 10000), HX2Process::Quiet));
    QCOMPARE(readLog(), log);
    QVERIFY(!HX2Process::check(HX2Process::run("sh", {"-c", "echo 'No such device' >&2; exit 4"}, 10000, 10000)));
    QVERIFY(readLog().endsWith("sh -c echo 'No such device' >&2; exit 4 -> sh: 退出码 4: No such device\n"));

    // Withheld arguments (a password, say) reach neither the result nor the log.
    HX2Process secret("sh", {"-c", "echo refused >&2; exit 1", "s3cret"});
    // With arguments withheld the result's args are empty and the log prints "(参数略)" in their
    // place, so "s3cret" appears nowhere.
    secret.setArgsWithheld(true);
    QVERIFY(secret.start(10000, 10000));
    secret.waitFinished();
    QVERIFY(secret.result().args.isEmpty());
    QVERIFY(!HX2Process::check(secret.result(), err));
    QCOMPARE(err.errmsg(), QStringLiteral("sh: 退出码 1: refused"));
    log = readLog();
    QVERIFY(log.contains("sh (参数略) -> sh: 退出码 1: refused"));
    QVERIFY(!log.contains("s3cret"));

    // A fake's answer is named like a real run.
    auto fake = FakeRunner::install();
    // A fake's failure is worded and logged in the same form as a real run's.
    fake->on({"wipefs", "-a", "/dev/sdb"}, FakeAnswer::fail(1, "wipefs: error: /dev/sdb: probing initialization failed: Device or resource busy\n"));
    QVERIFY(!HX2Process::check(HX2Process::run("wipefs", {"-a", "/dev/sdb"}, 10000, 30000), err, 9982));
    QCOMPARE(err.errmsg(), QStringLiteral("wipefs: 退出码 1: wipefs: error: /dev/sdb: probing initialization failed: Device or resource busy"));
    QVERIFY(readLog().endsWith("wipefs -a /dev/sdb -> " + err.errmsg() + "\n"));
    FakeRunner::uninstall();
}

// While every place is held by long runs, a new run waits for its turn no
// longer than its start time-out and then fails as not started, by name.
void TestHx2Process::waitForATurnEndsAtTheStartTimeOut()
{
    auto fake = FakeRunner::install();
    // release holds every long run inside the handler; inFlight counts the runs that have entered
    // it.
    std::atomic<bool> release{false};
    std::atomic<int> inFlight{0};
    fake->onCall([](const QStringList &args) { return args.contains(QLatin1String("long")); },
                 [&](const HX2ProcessCall &) {
                     ++inFlight;
                     while (!release.load())
                         QThread::msleep(5);
                     return FakeAnswer::ok("done");
                 });
    std::vector<std::thread> holders;
    // MaxRunning holders take every place; QTRY waits until all are inside the handler before the
    // short run is tried.
    for (int i = 0; i < HX2Process::MaxRunning; ++i)
        holders.emplace_back([] { HX2Process::run("tool", {"long"}, 10000, 30000); });
    QTRY_COMPARE(inFlight.load(), HX2Process::MaxRunning);
    QElapsedTimer clock;
    clock.start();
    // A 300 ms start time-out: with no place free the run gives up as not started, worded with
    // EAGAIN; 250 to 10000 ms allows for timer slack.
    const HX2ProcessResult r = HX2Process::run("tool", {"short"}, 300, 30000);
    const qint64 waited = clock.elapsed();
    // Released and joined before the checks, so a failing check leaves no thread blocked.
    release.store(true);
    for (std::thread &t : holders)
        t.join();
    FakeRunner::uninstall();
    QVERIFY(!r.started);
    HX2Error err;
    QVERIFY(!HX2Process::check(r, err));
    QVERIFY2(err.errmsg().contains(QLatin1String("EAGAIN")), qPrintable(err.errmsg()));
    QVERIFY2(waited >= 250 && waited < 10000, qPrintable(QString::number(waited)));
}

// Forty runs started at once from forty threads: at most a few are in
// flight (their pipes fit the descriptors kept for tools), the others wait
// their turn, and every one of them runs.
void TestHx2Process::runsInFlightAreBounded()
{
    auto fake = FakeRunner::install();
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    // Every call matches; each handler raises most to the number of handlers running at that
    // moment.
    fake->onCall([](const QStringList &) { return true; }, [&](const HX2ProcessCall &) {
        const int now = ++inFlight;
        int seen = most.load();
        // compare_exchange_weak reloads seen on failure, so the loop ends once most is at least
        // now and never lowers it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holding each run 100 ms makes the 40 overlap, so any breach of the bound would show in
        // most.
        QThread::msleep(100);
        --inFlight;
        return FakeAnswer::ok("done");
    });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&] {
            if (HX2Process::run("tool", {}, 10000, 30000).ok())
                ++ok;
        });
    }
    for (std::thread &t : threads)
        t.join();
    FakeRunner::uninstall();
    qInfo("40 runs of 100 ms: %d succeeded, at most %d in flight, %lld ms in all", ok.load(), most.load(),
          clock.elapsed());
    QCOMPARE(ok.load(), 40);
    // All 40 succeeded, and no more than MaxRunning were ever in the handler together.
    QVERIFY2(most.load() <= HX2Process::MaxRunning, qPrintable(QString::number(most.load())));
}

// A pipe or a spawn that fails for want of descriptors is reported as
// such, never as a missing program.
void TestHx2Process::outOfDescriptorsIsSaidSo()
{
    // saved keeps the original limit to restore.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    rlimit lowered = saved;
    // The soft limit becomes the descriptors now open plus 16; with 10 open it is 26, quickly
    // filled.
    lowered.rlim_cur = rlim_t(QDir(QStringLiteral("/proc/self/fd")).count() + 16);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Opens /dev/null until open fails, taking every descriptor the lowered limit allows, so the
    // run below finds none for its pipes or spawn.
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        taken.push_back(fd);
    }
    const HX2ProcessResult r = HX2Process::run("true", {}, 10000, 10000);
    // Descriptors and limit are restored before the checks, so a failure leaves the process its
    // descriptors.
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const QString text = HX2Process::failureText(r);
    qInfo("with every descriptor taken: %s", qPrintable(text));
    QVERIFY(!r.started);
    QVERIFY2(text.contains(QLatin1String("EMFILE")), qPrintable(text));
    // The wording must name EMFILE and must not claim the program is missing.
    QVERIFY2(!text.contains(QStringLiteral("程序不存在")), qPrintable(text));
    // With descriptors again, it runs.
    QVERIFY(HX2Process::run("true", {}, 10000, 10000).ok());
}

QTEST_GUILESS_MAIN(TestHx2Process)
#include "tst_hx2process.moc"
