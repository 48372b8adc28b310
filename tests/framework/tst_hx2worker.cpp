// HX2Worker: joined threads, detached workers that get copies of their
// arguments and outlive what started them, thread names, the work run on
// the caller's thread when no thread is made, and the parallel for.
#include "hx2worker.h"
#include "tsansuppressions.h"

#include <QFile>
#include <QThread>
#include <QString>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What a detached worker shares with its starter.
struct Shared
{
    std::atomic<int> done{0};
    std::mutex mutex;
    QStringList seen;
    QString threadName;
};

QString ownThreadName()
{
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(::syscall(SYS_gettid)));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
}

void record(std::shared_ptr<Shared> shared, QString plan, int n)
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->seen.append(plan + QString::number(n));
    shared->threadName = ownThreadName();
    shared->done.fetch_add(1);
}

} // namespace

class TestHx2Worker : public QObject
{
    Q_OBJECT
private slots:
    void detachedWorkersGetCopies()
    {
        auto shared = std::make_shared<Shared>();
        QString plan = QStringLiteral("md");
        QVERIFY(HX2Worker::startDetached("ek-test-worker-long-name", &record, shared, plan, 1));
        plan = QStringLiteral("changed after the start");  // the worker has its own copy
        QTRY_COMPARE(shared->done.load(), 1);
        std::lock_guard<std::mutex> lock(shared->mutex);
        QCOMPARE(shared->seen, QStringList{"md1"});
        QCOMPARE(shared->threadName, QStringLiteral("ek-test-worker-"));  // 15 characters at most
    }

    void sharedStateOutlivesTheStarter()
    {
        std::weak_ptr<Shared> watch;
        {
            auto shared = std::make_shared<Shared>();
            watch = shared;
            for (int i = 0; i < 8; ++i)
                QVERIFY(HX2Worker::startDetached("ek-test", &record, shared, QStringLiteral("w"), i));
        }
        // The starter's reference is gone; the workers' copies keep the state alive.
        QTRY_VERIFY(watch.expired());
    }

    // Once waitDetached() says so, no detached worker holds anything it was
    // given: its owner may free what it shared with them.
    void waitDetachedMeansNothingIsHeld()
    {
        auto shared = std::make_shared<Shared>();
        for (int i = 0; i < 4; ++i) {
            QVERIFY(HX2Worker::startDetached("ek-test", +[](std::shared_ptr<Shared> s, int n) {
                QThread::msleep(20 * n);
                s->done.fetch_add(1);
            }, shared, i));
        }
        QVERIFY(HX2Worker::waitDetached(10000));
        QCOMPARE(shared->done.load(), 4);
        QCOMPARE(shared.use_count(), 1L);
        HX2Worker::failNextStarts(1);
        QVERIFY(!HX2Worker::startDetached("ek-test", &record, shared, QStringLiteral("x"), 1));
        QVERIFY(HX2Worker::waitDetached(0));  // a start that failed is not waited for
    }

    void joinedWorker()
    {
        std::atomic<int> runs{0};
        std::thread::id seenOn;
        {
            HX2Worker worker([&]() {
                seenOn = std::this_thread::get_id();
                runs.fetch_add(1);
            }, "ek-probe");
            QVERIFY(worker.start());
            QVERIFY(!worker.start());  // one thread per worker
            worker.join();
            QCOMPARE(runs.load(), 1);
            QVERIFY(seenOn != std::this_thread::get_id());
            worker.runHere();  // the thread took the body: nothing left to run
            QCOMPARE(runs.load(), 1);
        }
        // Not started: the body runs on the caller's thread when asked.
        HX2Worker idle([&]() { runs.fetch_add(10); });
        idle.runHere();
        QCOMPARE(runs.load(), 11);
    }

    // A thread the system cannot make is a false, never an exception: the
    // body has not run, and the caller may run it itself.
    void failedStartIsAnAnswer()
    {
        auto shared = std::make_shared<Shared>();
        HX2Worker::failNextStarts(2);
        QVERIFY(!HX2Worker::startDetached("ek-test", &record, shared, QStringLiteral("x"), 1));
        std::atomic<int> runs{0};
        {
            HX2Worker worker([&]() { runs.fetch_add(1); });
            QVERIFY(!worker.start());
            worker.runHere();  // the body stayed with the caller
            QCOMPARE(runs.load(), 1);
        }
        // The seam is spent: threads start again.
        QVERIFY(HX2Worker::startDetached("ek-test", &record, shared, QStringLiteral("y"), 2));
        QTRY_COMPARE(shared->done.load(), 1);
        std::lock_guard<std::mutex> lock(shared->mutex);
        QCOMPARE(shared->seen, QStringList{"y2"});
    }

    // forEach: every index once, on no more threads than asked (the
    // caller's among them), and all of it on the caller when no thread can
    // be made.
    void forEachIndexOnce_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("failingStarts");
        QTest::newRow("more work than threads") << 40 << 4 << 0;
        QTest::newRow("more threads than work") << 3 << 8 << 0;
        QTest::newRow("one thread: the caller") << 5 << 1 << 0;
        QTest::newRow("no work") << 0 << 4 << 0;
        QTest::newRow("no thread to be had") << 10 << 4 << 100;
    }
    void forEachIndexOnce()
    {
        QFETCH(int, count);
        QFETCH(int, threads);
        QFETCH(int, failingStarts);
        std::mutex mutex;
        std::vector<int> done(size_t(count), 0);
        std::set<std::thread::id> ran;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        HX2Worker::failNextStarts(failingStarts);
        HX2Worker::forEach(count, threads, "ek-test-each", [&](int i) {
            const int now = inside.fetch_add(1) + 1;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            QThread::msleep(2);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++done[size_t(i)];
                ran.insert(std::this_thread::get_id());
            }
            inside.fetch_sub(1);
        });
        HX2Worker::failNextStarts(0);
        QCOMPARE(done, std::vector<int>(size_t(count), 1));
        QVERIFY(most.load() <= threads);
        QVERIFY(int(ran.size()) <= threads);
        if (failingStarts > 0)
            QCOMPARE(ran, std::set<std::thread::id>{std::this_thread::get_id()});
    }

    void destructorJoins()
    {
        std::atomic<bool> finished{false};
        {
            HX2Worker worker([&]() {
                QThread::msleep(50);
                finished.store(true);
            });
            QVERIFY(worker.start());
        }
        QVERIFY(finished.load());
    }
};

QTEST_GUILESS_MAIN(TestHx2Worker)
#include "tst_hx2worker.moc"
