// HX2HazardDomain: a guard protects what it published until it clears it,
// a thread keeps one record for all its guards, and the record of a thread
// that has ended is given back and taken by the next thread.
#include "hx2hazarddomain.h"
#include "tsansuppressions.h"

#include <QtTest>

#include <atomic>
#include <thread>

class TestHX2HazardDomain : public QObject
{
    Q_OBJECT
private slots:
    void protectUntilCleared()
    {
        HX2HazardDomain &domain = HX2HazardDomain::instance();
        int node = 0;
        std::atomic<int *> shared{&node};
        HX2HazardDomain::Guard guard;
        QVERIFY(!domain.isProtected(&node));
        QCOMPARE(guard.protect(1, shared), &node);
        HX2HazardDomain::heavyBarrier();
        QVERIFY(domain.isProtected(&node));
        guard.clear(1);
        QVERIFY(!domain.isProtected(&node));
    }

    void oneRecordPerThread()
    {
        const HX2HazardDomain::Record *first = nullptr;
        {
            HX2HazardDomain::Guard guard;
            first = guard.record();
            QVERIFY(!guard.borrowed());
        }
        HX2HazardDomain::Guard again;
        QCOMPARE(again.record(), first);
    }

    void endedThreadGivesItsRecordBack()
    {
        const HX2HazardDomain::Record *used = nullptr;
        std::thread([&] {
            HX2HazardDomain::Guard guard;
            used = guard.record();
        }).join();
        const HX2HazardDomain::Record *next = nullptr;
        std::thread([&] {
            HX2HazardDomain::Guard guard;
            next = guard.record();
        }).join();
        QVERIFY(used != nullptr);
        QCOMPARE(next, used);
    }
};

QTEST_GUILESS_MAIN(TestHX2HazardDomain)
#include "tst_hx2hazarddomain.moc"
