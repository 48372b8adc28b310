// HX2Job: one run per key at a time, the holds given back before a run
// shows as finished (or left to a caller that keeps them when refused), the outcome kept for the poll, an early finish with
// its aftermath, stage and progress, the quit flag, queues run in order on
// one worker, failures told once, runs on the caller's thread, and a start
// that cannot make its thread.
#include "hx2codes.h"
#include "hx2job.h"
#include "tsansuppressions.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds a body until the test lets it go on.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool waitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

HX2Job::Start how(const QString &key, QList<HX2Job::Hold> holds = {})
{
    return HX2Job::Start(key, "ek-test-job", holds);
}

} // namespace

class TestHx2Job : public QObject
{
    Q_OBJECT
private slots:
    // A key works one run at a time; a refused start gives its holds back
    // at once, and another key is not held up.
    void oneRunPerKey()
    {
        HX2Job job;
        auto gate = std::make_shared<Gate>();
        HX2Error err;
        QVERIFY(job.start(err, how("a"), [gate](HX2JobRun &) { gate->pass(); }));
        QVERIFY(gate->waitEntered(1));
        QVERIFY(job.running("a"));
        QVERIFY(job.busy());

        std::atomic<int> given{0};
        HX2Job::Start second = how("a", {[&given] { given.fetch_add(1); }});
        second.busyText = QStringLiteral("busy now");
        QVERIFY(!job.start(err, second, [](HX2JobRun &) {}));
        QCOMPARE(err.errcode(), int(HX2Codes::Busy));
        QCOMPARE(err.errmsg(), QStringLiteral("busy now"));
        QCOMPARE(given.load(), 1);
        QVERIFY(!job.run(err, second, [](HX2JobRun &) {}));
        QCOMPARE(given.load(), 2);
        HX2Error bare;
        QVERIFY(!job.start(bare, how("a"), [](HX2JobRun &) {}));
        QCOMPARE(bare.errcode(), int(HX2Codes::Busy));
        QVERIFY(bare.errmsg().isEmpty());

        QVERIFY(job.start(err, how("b"), [gate](HX2JobRun &) { gate->pass(); }));
        QVERIFY(gate->waitEntered(2));
        gate->release();
        QVERIFY(job.waitIdle(10000));
        QVERIFY(!job.running("a"));
        QVERIFY(!job.busy());
    }

    // A start that keeps its holds on refusal leaves them to the caller,
    // uncalled, whether the key is busy, its queue full or no thread made
    // (noThread); once started, the run gives them back as any other.
    void refusalLeavesHoldsToTheCaller()
    {
        HX2Job job;
        auto gate = std::make_shared<Gate>();
        HX2Error err;
        QVERIFY(job.start(err, how("a"), [gate](HX2JobRun &) { gate->pass(); }));
        QVERIFY(job.queue(err, how("q"), [gate](HX2JobRun &) { gate->pass(); }));
        QVERIFY(gate->waitEntered(2));

        std::atomic<int> given{0};
        HX2Job::Start kept = how("a", {[&given] { given.fetch_add(1); }});
        kept.keepHoldsOnRefusal = true;
        QVERIFY(!job.start(err, kept, [](HX2JobRun &) {}));
        QCOMPARE(err.errcode(), int(HX2Codes::Busy));
        QVERIFY(!job.run(err, kept, [](HX2JobRun &) {}));
        for (int i = 0; i < HX2Job::MaxWaiting; ++i)
            QVERIFY(job.queue(err, how("q"), [](HX2JobRun &) {}));
        HX2Job::Start full = kept;
        full.key = QStringLiteral("q");
        QVERIFY(!job.queue(err, full, [](HX2JobRun &) {}));
        QCOMPARE(err.errcode(), int(HX2Codes::Busy));
        QCOMPARE(given.load(), 0);

        gate->release();
        QVERIFY(job.waitIdle(10000));
        QVERIFY(job.start(err, kept, [](HX2JobRun &) {}));
        QVERIFY(job.waitIdle(10000));
        QCOMPARE(given.load(), 1);
    }

    // The holds go back before the run shows as finished, and the outcome
    // stays for the poll until the key's next start.
    void holdsThenOutcome()
    {
        HX2Job job;
        auto seenRunning = std::make_shared<std::atomic<int>>(-1);
        HX2Error err;
        QVERIFY(job.start(err, how("md1", {[job, seenRunning] { seenRunning->store(job.running("md1") ? 1 : 0); }}),
                          [](HX2JobRun &run) {
                              HX2Error failure;
                              failure.setError(9999, "mdadm: %s", "no");
                              run.finish(failure);
                          }));
        QVERIFY(job.waitIdle(10000));
        QCOMPARE(seenRunning->load(), 1);
        const HX2Job::Status status = job.status("md1");
        QVERIFY(status.started);
        QVERIFY(!status.running);
        QCOMPARE(status.outcome.errcode(), 9999);
        QCOMPARE(status.outcome.errmsg(), QStringLiteral("mdadm: no"));

        QVERIFY(job.start(err, how("md1"), [](HX2JobRun &) {}));
        QVERIFY(job.waitIdle(10000));
        QCOMPARE(job.status("md1").outcome.errcode(), 0);
        QVERIFY(!job.status("never").started);
    }

    // A finished run keeps nothing of its holds, and an idle job's threads
    // keep nothing of what they were given: whoever polled or waited may
    // then free what it shared with them.
    void nothingKeptOnceFinished()
    {
        HX2Job job;
        auto token = std::make_shared<int>(0);
        auto gate = std::make_shared<Gate>();
        HX2Error err;
        QVERIFY(job.start(err, how("k", {[token] {}}), [token, gate](HX2JobRun &run) {
            run.finish();
            gate->pass();
        }));
        QVERIFY(gate->waitEntered(1));
        QVERIFY(!job.running("k"));
        QCOMPARE(token.use_count(), 2L);  // the body's own copy, no hold's
        gate->release();
        QVERIFY(job.waitIdle(10000));
        QCOMPARE(token.use_count(), 1L);
        QVERIFY(job.queue(err, how("q", {[token] {}}), [token](HX2JobRun &) {}));
        QVERIFY(job.waitIdle(10000));
        QCOMPARE(token.use_count(), 1L);
    }

    // After finish() the key is free while the body goes on with its
    // aftermath; waitIdle waits for that too.
    void aftermath()
    {
        HX2Job job;
        auto gate = std::make_shared<Gate>();
        HX2Error err;
        QVERIFY(job.start(err, how("create"), [gate](HX2JobRun &run) {
            run.finish();
            run.setStage(5);  // after the end: no longer this run's to set
            gate->pass();
        }));
        QVERIFY(gate->waitEntered(1));
        QVERIFY(!job.running("create"));
        QCOMPARE(job.status("create").stage, 0);
        QVERIFY(!job.waitIdle(50));
        QVERIFY(job.start(err, how("create"), [](HX2JobRun &) {}));
        gate->release();
        QVERIFY(job.waitIdle(10000));
    }

    // Stage and progress as a poll reads them, and the quit flag handed in.
    void stageProgressAndQuit()
    {
        std::atomic<bool> quit{false};
        HX2Job job(&quit);
        auto gate = std::make_shared<Gate>();
        auto quitSeen = std::make_shared<std::atomic<int>>(0);
        HX2Error err;
        QVERIFY(job.start(err, how("restore"), [gate, quitSeen](HX2JobRun &run) {
            run.setStage(2);
            run.setProgress(10, 40);
            run.advance(5);
            gate->pass();
            quitSeen->store(run.quitting() ? 2 : 1);
        }));
        QVERIFY(gate->waitEntered(1));
        const HX2Job::Status status = job.status("restore");
        QVERIFY(status.running);
        QCOMPARE(status.stage, 2);
        QCOMPARE(status.done, qint64(15));
        QCOMPARE(status.total, qint64(40));
        QVERIFY(!job.quitting());
        quit.store(true);
        QVERIFY(job.quitting());
        gate->release();
        QVERIFY(job.waitIdle(10000));
        QCOMPARE(quitSeen->load(), 2);
        QCOMPARE(job.status("restore").stage, 2);  // kept for the poll
    }

    // Queued bodies run one after the other, in order, on one worker;
    // a full queue refuses and gives the holds back.
    void queueInOrder()
    {
        HX2Job job;
        auto gate = std::make_shared<Gate>();
        auto order = std::make_shared<QStringList>();
        auto orderMutex = std::make_shared<std::mutex>();
        auto threads = std::make_shared<std::set<std::thread::id>>();
        HX2Error err;
        QVERIFY(job.queue(err, how("import"), [gate](HX2JobRun &) { gate->pass(); }));
        QVERIFY(gate->waitEntered(1));
        for (int i = 0; i < HX2Job::MaxWaiting; ++i) {
            QVERIFY(job.queue(err, how("import"), [i, order, orderMutex, threads](HX2JobRun &) {
                std::lock_guard<std::mutex> lock(*orderMutex);
                order->append(QString::number(i));
                threads->insert(std::this_thread::get_id());
            }));
        }
        std::atomic<int> given{0};
        QVERIFY(!job.queue(err, how("import", {[&given] { given.fetch_add(1); }}), [](HX2JobRun &) {}));
        QCOMPARE(err.errcode(), int(HX2Codes::Busy));
        QCOMPARE(given.load(), 1);
        QVERIFY(job.running("import"));
        gate->release();
        QVERIFY(job.waitIdle(10000));
        QVERIFY(!job.running("import"));
        QStringList expected;
        for (int i = 0; i < HX2Job::MaxWaiting; ++i)
            expected.append(QString::number(i));
        QCOMPARE(*order, expected);
        QCOMPARE(int(threads->size()), 1);
        QVERIFY(!threads->count(std::this_thread::get_id()));
    }

    // Work added once everything counted is done starts a new count.
    void progressCounts()
    {
        HX2Job job;
        job.addWork("import", 5);
        job.advance("import", 2);
        job.addWork("import", 3);
        HX2Job::Status status = job.status("import");
        QCOMPARE(status.done, qint64(2));
        QCOMPARE(status.total, qint64(8));
        job.advance("import", 6);
        job.addWork("import", 4);
        status = job.status("import");
        QCOMPARE(status.done, qint64(0));
        QCOMPARE(status.total, qint64(4));
    }

    // Each failed outcome is told once, the oldest first; a start refused
    // for its thread is told by the start alone.
    void failuresToldOnce()
    {
        HX2Job job;
        HX2Error err;
        for (const char *dev : {"/dev/md1", "/dev/md2", "/dev/md3"}) {
            const QString name = QString::fromLatin1(dev);
            QVERIFY(job.start(err, how(name), [name](HX2JobRun &run) {
                HX2Error failure;
                if (name != QLatin1String("/dev/md2"))
                    failure.setError(9999, "%s would not stop", name.toUtf8().constData());
                run.finish(failure);
            }));
            QVERIFY(job.waitIdle(10000));
        }
        HX2Error failure;
        QVERIFY(job.takeFailure(failure));
        QCOMPARE(failure.errmsg(), QStringLiteral("/dev/md1 would not stop"));
        QVERIFY(job.takeFailure(failure));
        QCOMPARE(failure.errmsg(), QStringLiteral("/dev/md3 would not stop"));
        QVERIFY(!job.takeFailure(failure));
    }

    // run() works on the caller's thread under the key.
    void runHere()
    {
        HX2Job job;
        HX2Error err;
        std::thread::id seenOn;
        bool runningInside = false;
        QVERIFY(job.run(err, how("vg1/lv1"), [&](HX2JobRun &run) {
            seenOn = std::this_thread::get_id();
            runningInside = job.running(run.key());
        }));
        QCOMPARE(seenOn, std::this_thread::get_id());
        QVERIFY(runningInside);
        QVERIFY(!job.running("vg1/lv1"));
    }

    // The state outlives the job object that started the run.
    void bodiesOutliveTheirStarter()
    {
        auto gate = std::make_shared<Gate>();
        HX2Job watcher;
        {
            HX2Job job;
            watcher = job;
            HX2Error err;
            QVERIFY(job.start(err, how("x"), [gate](HX2JobRun &) { gate->pass(); }));
            QVERIFY(gate->waitEntered(1));
        }
        QVERIFY(watcher.running("x"));
        gate->release();
        QVERIFY(watcher.waitIdle(10000));
    }

    // Without a thread the start fails as an error: the holds go back, the
    // body never runs, and the failure is the key's outcome.  Threads are
    // taken away in a child that runs as an ordinary user with a process
    // limit it has reached.
    void noThread()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer makes no threads in a child forked from a threaded process");
#endif
        if (::geteuid() != 0)
            QSKIP("needs root to take the child's threads away");
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            struct rlimit one = {1, 1};
            if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
                ::_exit(2);
            HX2Job job;
            HX2Error err;
            std::atomic<int> given{0};
            std::atomic<int> ran{0};
            HX2Job::Start start = how("restore", {[&given] { given.fetch_add(1); }});
            start.failText = QStringLiteral("no thread");
            const bool started = job.start(err, start, [&ran](HX2JobRun &) { ran.fetch_add(1); });
            const HX2Job::Status status = job.status("restore");
            HX2Error queued;
            const bool inQueue = job.queue(queued, how("sessions"), [&ran](HX2JobRun &) { ran.fetch_add(1); });
            HX2Job::Start kept = how("mount", {[&given] { given.fetch_add(1); }});
            kept.keepHoldsOnRefusal = true;
            HX2Error keptErr;
            const bool keptStarted = job.start(keptErr, kept, [&ran](HX2JobRun &) { ran.fetch_add(1); });
            const bool ok = !started && err.errcode() == HX2Codes::ToolFailed && err.errmsg() == QLatin1String("no thread")
                            && given.load() == 1 && ran.load() == 0 && status.started && !status.running
                            && status.outcome.errmsg() == QLatin1String("no thread") && !inQueue
                            && queued.errcode() == HX2Codes::ToolFailed && !job.running("sessions") && !keptStarted
                            && keptErr.errcode() == HX2Codes::ToolFailed && job.waitIdle(1000);
            HX2Error none;
            ::_exit(ok && !job.takeFailure(none) ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(TestHx2Job)
#include "tst_hx2job.moc"
