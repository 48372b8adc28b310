// HX2EventDispatcher as the main thread's dispatcher: timers (repeating,
// zero, killed or restarted in their own handler, remaining time), socket
// notifiers (read and write on one descriptor, one disabled by the handler
// of another ready in the same pass, a descriptor number closed and opened
// again), posted events and deferred deletes, a wake-up and an exit from
// another thread, a nested loop, and a pass that leaves the sockets alone.
#include "hx2eventdispatcher.h"
#include "tsansuppressions.h"

#include <QtTest>

#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

struct SocketPair
{
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
};

// Reads its descriptor byte by byte whenever it is readable, counting.
struct ByteReader
{
    int reads = 0;
    QSocketNotifier notifier;
    explicit ByteReader(int fd) : notifier(fd, QSocketNotifier::Read)
    {
        QObject::connect(&notifier, &QSocketNotifier::activated, [this, fd] {
            char c;
            while (::read(fd, &c, 1) == 1)
                ++reads;
        });
    }
};

// Counts its timer events; may kill or restart its timer from the handler.
class TimerCounter : public QObject
{
public:
    int fired = 0;
    int killAfter = -1;
    int restartAfter = -1;
    int id = 0;
    void timerEvent(QTimerEvent *event) override
    {
        QCOMPARE(event->timerId(), id);
        ++fired;
        if (fired == killAfter)
            killTimer(id);
        if (fired == restartAfter) {
            killTimer(id);
            id = startTimer(1);
        }
    }
};

// Runs the main loop until `done` holds or `ms` pass.
bool spinUntil(const std::function<bool()> &done, int ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

} // namespace

// Raised by a call queued from another thread.
class Flag : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void raise() { raised = true; }
    std::atomic<bool> raised{false};
};

class TestHx2EventDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void installed();
    void timers();
    void timerKilledOrRestartedInItsHandler();
    void zeroTimerDoesNotStarveSockets();
    void timerBookkeeping();
    void readAndWriteOnOneDescriptor();
    void notifierDisabledByAnotherInTheSamePass();
    void descriptorNumberReused();
    void postedEventsAndDeferredDelete();
    void wakeUpAndExitFromAnotherThread();
    void nestedLoop();
    void passWithoutSockets();
    void awakeAndAboutToBlockSignals();
};

void TestHx2EventDispatcher::installed()
{
    QVERIFY(qobject_cast<HX2EventDispatcher *>(QAbstractEventDispatcher::instance()));
    QVERIFY(static_cast<HX2EventDispatcher *>(QAbstractEventDispatcher::instance())->isValid());
}

void TestHx2EventDispatcher::timers()
{
    int single = 0, repeating = 0;
    QTimer::singleShot(20, [&] { ++single; });
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] { ++repeating; });
    timer.start(5);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(spinUntil([&] { return repeating >= 5 && single == 1; }));
    // A timer never fires early.
    QVERIFY(clock.elapsed() >= 20);
    timer.stop();
    const int stopped = repeating;
    QTest::qWait(30);
    QCOMPARE(repeating, stopped);
    QCOMPARE(single, 1);
}

void TestHx2EventDispatcher::timerKilledOrRestartedInItsHandler()
{
    TimerCounter killed;
    killed.killAfter = 2;
    killed.id = killed.startTimer(1);
    TimerCounter restarted;
    restarted.restartAfter = 1;
    restarted.id = restarted.startTimer(1);
    QVERIFY(spinUntil([&] { return killed.fired >= 2 && restarted.fired >= 4; }));
    QTest::qWait(20);
    QCOMPARE(killed.fired, 2);
    QVERIFY(restarted.fired > 4);
}

void TestHx2EventDispatcher::zeroTimerDoesNotStarveSockets()
{
    SocketPair pair;
    int zero = 0;
    QTimer busy;
    connect(&busy, &QTimer::timeout, [&] { ++zero; });
    busy.start(0);
    ByteReader reader(pair.fd[0]);
    const int &reads = reader.reads;
    QCOMPARE(::write(pair.fd[1], "x", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return reads == 1 && zero > 10; }));
}

void TestHx2EventDispatcher::timerBookkeeping()
{
    auto *dispatcher = QAbstractEventDispatcher::instance();
    QObject owner;
    const int a = owner.startTimer(1000);
    const int b = owner.startTimer(50, Qt::CoarseTimer);
    const QList<QAbstractEventDispatcher::TimerInfo> infos = dispatcher->registeredTimers(&owner);
    QCOMPARE(infos.size(), 2);
    const int remaining = dispatcher->remainingTime(a);
    QVERIFY(remaining > 900 && remaining <= 1000);
    QVERIFY(dispatcher->remainingTime(b) <= 50);
    owner.killTimer(a);
    QCOMPARE(dispatcher->remainingTime(a), -1);
    QCOMPARE(dispatcher->registeredTimers(&owner).size(), 1);
    QVERIFY(dispatcher->unregisterTimers(&owner));
    QVERIFY(dispatcher->registeredTimers(&owner).isEmpty());
}

void TestHx2EventDispatcher::readAndWriteOnOneDescriptor()
{
    SocketPair pair;
    int reads = 0, writes = 0;
    QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fd[0], QSocketNotifier::Write);
    connect(&reader, &QSocketNotifier::activated, [&] {
        char buf[16];
        while (::read(pair.fd[0], buf, sizeof buf) > 0)
            ++reads;
    });
    connect(&writer, &QSocketNotifier::activated, [&] {
        ++writes;
        writer.setEnabled(false);  // room was there; no more wanted
    });
    QVERIFY(spinUntil([&] { return writes == 1; }));
    QCOMPARE(reads, 0);
    QCOMPARE(::write(pair.fd[1], "ab", 2), ssize_t(2));
    QVERIFY(spinUntil([&] { return reads == 1; }));
    QCOMPARE(writes, 1);
    // Disabling the writer left the reader armed, and the other way round.
    writer.setEnabled(true);
    reader.setEnabled(false);
    QCOMPARE(::write(pair.fd[1], "c", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return writes == 2; }));
    QTest::qWait(20);
    QCOMPARE(reads, 1);
    reader.setEnabled(true);
    QVERIFY(spinUntil([&] { return reads == 2; }));
}

void TestHx2EventDispatcher::notifierDisabledByAnotherInTheSamePass()
{
    SocketPair first, second;
    int secondActivations = 0;
    auto *late = new QSocketNotifier(second.fd[0], QSocketNotifier::Read);
    QPointer<QSocketNotifier> lateAlive(late);
    QSocketNotifier early(first.fd[0], QSocketNotifier::Read);
    bool ran = false;
    connect(&early, &QSocketNotifier::activated, [&] {
        ran = true;
        early.setEnabled(false);
        delete late;  // the other ready notifier goes before its turn
    });
    connect(late, &QSocketNotifier::activated, [&] { ++secondActivations; });
    // Both ready before the pass that finds them.
    QCOMPARE(::write(first.fd[1], "x", 1), ssize_t(1));
    QCOMPARE(::write(second.fd[1], "y", 1), ssize_t(1));
    QVERIFY(spinUntil([&] { return ran; }));
    QTest::qWait(20);
    QVERIFY(lateAlive.isNull());
    // Whichever the kernel listed first: a deleted notifier is never sent
    // an event (the test would crash or count it).
    QVERIFY(secondActivations <= 1);
}

void TestHx2EventDispatcher::descriptorNumberReused()
{
    // A descriptor closed under its enabled notifier leaves the kernel's
    // set; when its number comes back, a new notifier for it must work
    // whether the stale one is disabled before or after.
    for (const bool staleFirst : {true, false}) {
        SocketPair pair;
        auto *stale = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read);
        ::close(pair.fd[0]);
        const int number = pair.fd[0];
        pair.fd[0] = -1;
        SocketPair again;
        if (again.fd[0] != number && again.fd[1] == number)
            std::swap(again.fd[0], again.fd[1]);
        QCOMPARE(again.fd[0], number);
        if (staleFirst)
            delete stale;
        ByteReader fresh(again.fd[0]);
        if (!staleFirst)
            delete stale;
        QCOMPARE(::write(again.fd[1], "z", 1), ssize_t(1));
        QVERIFY2(spinUntil([&] { return fresh.reads == 1; }), staleFirst ? "stale first" : "fresh first");
    }
}

void TestHx2EventDispatcher::postedEventsAndDeferredDelete()
{
    int queued = 0;
    QMetaObject::invokeMethod(this, [&] { ++queued; }, Qt::QueuedConnection);
    QPointer<QObject> doomed(new QObject);
    doomed->deleteLater();
    // A deferred delete is carried out by a running loop.
    QEventLoop loop;
    QTimer check;
    connect(&check, &QTimer::timeout, [&] {
        if (queued == 1 && doomed.isNull())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(queued, 1);
    QVERIFY(doomed.isNull());
}

void TestHx2EventDispatcher::wakeUpAndExitFromAnotherThread()
{
    // A waiting loop with no timer and no ready socket is woken by an event
    // posted from another thread, and ended by an exit from there.
    QEventLoop loop;
    Flag delivered;
    std::thread poster([&] {
        QThread::msleep(50);
        // By name: a functor's slot object would be freed by whichever
        // thread lets it go last, ordered only by Qt's own reference count.
        QMetaObject::invokeMethod(&delivered, "raise", Qt::QueuedConnection);
        QThread::msleep(50);
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    QElapsedTimer clock;
    clock.start();
    loop.exec();
    poster.join();
    QVERIFY(delivered.raised);
    QVERIFY(clock.elapsed() < 5000);
}

void TestHx2EventDispatcher::nestedLoop()
{
    SocketPair pair;
    ByteReader reader(pair.fd[0]);
    const int &reads = reader.reads;
    // A repeating timer whose handler waits in a loop of its own: sockets
    // and other timers go on meanwhile, but the timer never fires into its
    // own running handler.
    int depth = 0, deepest = 0, calls = 0, others = 0;
    bool innerDone = false;
    QTimer other;
    connect(&other, &QTimer::timeout, [&] { ++others; });
    QTimer repeating;
    connect(&repeating, &QTimer::timeout, [&] {
        ++calls;
        deepest = qMax(deepest, ++depth);
        if (calls == 1) {
            other.start(1);
            QEventLoop inner;
            QTimer::singleShot(10, [&] { QCOMPARE(::write(pair.fd[1], "n", 1), ssize_t(1)); });
            QTimer::singleShot(60, &inner, &QEventLoop::quit);
            inner.exec();
            innerDone = true;
        }
        --depth;
    });
    repeating.start(1);
    QVERIFY(spinUntil([&] { return innerDone && calls > 2; }));
    QCOMPARE(reads, 1);
    QVERIFY(others > 0);
    QCOMPARE(deepest, 1);
}

void TestHx2EventDispatcher::passWithoutSockets()
{
    SocketPair pair;
    ByteReader reader(pair.fd[0]);
    const int &reads = reader.reads;
    QCOMPARE(::write(pair.fd[1], "s", 1), ssize_t(1));
    int fired = 0;
    QTimer::singleShot(30, [&] { ++fired; });
    // The ready socket neither ends the wait nor is served: the timer does.
    QElapsedTimer clock;
    clock.start();
    while (fired == 0 && clock.elapsed() < 5000)
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
    QCOMPARE(fired, 1);
    QCOMPARE(reads, 0);
    QVERIFY(spinUntil([&] { return reads == 1; }));
}

// The pass signals reach their receivers while they have any, whichever
// way they were connected and disconnected.
void TestHx2EventDispatcher::awakeAndAboutToBlockSignals()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    int awake = 0, blocking = 0;
    // One pass that waits, for the timer each step starts.
    const auto pass = [dispatcher] { dispatcher->processEvents(QEventLoop::WaitForMoreEvents); };
    QMetaObject::Connection a = connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++awake; });
    QObject receiver;
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &receiver, [&] { ++blocking; });
    QTimer::singleShot(5, [] {});
    pass();
    QVERIFY(awake > 0);
    QVERIFY(blocking > 0);

    disconnect(a);
    awake = blocking = 0;
    QTimer::singleShot(5, [] {});
    pass();
    QCOMPARE(awake, 0);
    QVERIFY(blocking > 0);

    // A receiver going away takes its connection with it; a second one
    // connected meanwhile still hears.
    int second = 0;
    QObject other;
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &other, [&] { ++second; });
    {
        QObject gone;
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &gone, [] {});
    }
    receiver.disconnect();
    dispatcher->disconnect(&receiver);
    blocking = second = 0;
    QTimer::singleShot(5, [] {});
    pass();
    QCOMPARE(blocking, 0);
    QVERIFY(second > 0);
    dispatcher->disconnect(&other);
    second = 0;
    QTimer::singleShot(5, [] {});
    pass();
    QCOMPARE(second, 0);
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new HX2EventDispatcher);
    QCoreApplication app(argc, argv);
    TestHx2EventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hx2eventdispatcher.moc"
