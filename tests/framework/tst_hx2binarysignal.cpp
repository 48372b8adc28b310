// HX2BinarySignal: it starts taken, a release lets exactly one take through
// (two releases merge), a take blocks until a release from another thread,
// and setting the stop flag with wakeAll() frees every sleeper.
#include "hx2binarysignal.h"
#include "tsansuppressions.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

class TestHX2BinarySignal : public QObject
{
    Q_OBJECT
private slots:
    void releasedOnceTakenOnce()
    {
        HX2BinarySignal signal;
        std::atomic<bool> stop{true}; // a take that would block returns at once
        QVERIFY(!signal.take(stop));  // starts taken
        signal.release();
        signal.release(); // no count: merges with the first
        QVERIFY(signal.take(stop));
        QVERIFY(!signal.take(stop));
    }

    void takeWaitsForARelease()
    {
        HX2BinarySignal signal;
        std::atomic<bool> stop{false};
        std::atomic<bool> taken{false};
        std::thread sleeper([&] { taken.store(signal.take(stop)); });
        QTest::qWait(50);
        QVERIFY(!taken.load());
        signal.release();
        sleeper.join();
        QVERIFY(taken.load());
    }

    void stopFreesEverySleeper()
    {
        HX2BinarySignal signal;
        std::atomic<bool> stop{false};
        std::atomic<int> gaveUp{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < 4; ++i)
            sleepers.emplace_back([&] {
                if (!signal.take(stop))
                    gaveUp.fetch_add(1);
            });
        QTest::qWait(50);
        stop.store(true);
        signal.wakeAll();
        for (std::thread &t : sleepers)
            t.join();
        QCOMPARE(gaveUp.load(), 4);
    }
};

QTEST_GUILESS_MAIN(TestHX2BinarySignal)
#include "tst_hx2binarysignal.moc"
