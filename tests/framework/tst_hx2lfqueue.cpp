// HX2LFQueue: order, the two waiting forms and their signals, several
// producers and consumers at once, destruction of the queued items and of
// waiting threads, memory that stays flat under a steady flow, and the
// producers' own rings: items left by threads that have ended, and many
// short-lived producer threads.

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "hx2lfqueue.h"
#include "tsansuppressions.h"

namespace {

// Counts every construction and destruction so that a test can see that no
// item is leaked or destroyed twice.
struct Counted
{
    static std::atomic<int> live;
    static std::atomic<int> constructed;

    int value = 0;
    Counted() { ++live; ++constructed; }
    explicit Counted(int v) : value(v) { ++live; ++constructed; }
    Counted(const Counted &o) : value(o.value) { ++live; ++constructed; }
    Counted(Counted &&o) noexcept : value(o.value) { ++live; ++constructed; }
    Counted &operator=(const Counted &o) = default;
    Counted &operator=(Counted &&o) noexcept = default;
    ~Counted() { --live; }
};
std::atomic<int> Counted::live{0};
std::atomic<int> Counted::constructed{0};

// Waits (with a generous bound) until pred holds; the bound only keeps a
// broken build from hanging the suite.
template <typename Pred>
bool waitFor(Pred pred, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An item whose move into the queue can be held up, so that a test can stop
// a producer between claiming its cell and publishing the item there.
struct Gated
{
    static std::atomic<int> holdValue;   // the value whose move waits
    static std::atomic<bool> holding;    // set while that move is stopped
    static std::atomic<bool> letGo;

    int value = 0;
    Gated() = default;
    explicit Gated(int v) : value(v) {}
    Gated(const Gated &o) = default;
    Gated(Gated &&o) noexcept : value(o.value)
    {
        int expected = o.value;
        if (value >= 0 && holdValue.compare_exchange_strong(expected, -1)) {
            holding = true;
            while (!letGo)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Gated &operator=(const Gated &o) = default;
    Gated &operator=(Gated &&o) noexcept = default;
};
std::atomic<int> Gated::holdValue{-1};
std::atomic<bool> Gated::holding{false};
std::atomic<bool> Gated::letGo{false};

// Encodes producer and sequence number in one item.
inline qint64 tag(int producer, int seq) { return (qint64(producer) << 32) | quint32(seq); }

} // namespace

class TestHX2LFQueue : public QObject
{
    Q_OBJECT

private slots:
    void newQueueIsEmpty();
    void fifoAcrossSegments();
    void pushWaitBlocksAtCapacity();
    void popWaitNotWokenByPush();
    void pendingItemKeepsItsPlace();
    void causalOrderAcrossProducers();
    void producersAndConsumers_data();
    void producersAndConsumers();
    void waitingFormsWithManyWaiters();
    void itemsDestroyedWithQueue();
    void emplaceAndConsumeInPlace();
    void destructorReleasesWaiters();
    void memoryStaysFlat();
    void reusedSegmentsStartEmpty();
    void endedThreadLeavesItsItems();
    void pushAndPopDuringThreadExit();
    void shortLivedProducersKeepMemoryFlat();
    void consumersRaceOverManyRings();
};

void TestHX2LFQueue::newQueueIsEmpty()
{
    HX2LFQueue<QByteArray> q;
    QByteArray out("untouched");
    QVERIFY(!q.pop(out));
    QCOMPARE(out, QByteArray("untouched"));
    QCOMPARE(q.count(), 0);
    QCOMPARE(q.capacity(), 10000);
    QVERIFY(!q.stopped());
}

void TestHX2LFQueue::fifoAcrossSegments()
{
    HX2LFQueue<QString> q;
    const int n = 5 * HX2LFQueue<QString>::SegmentSize + 7;
    for (int i = 0; i < n; ++i)
        q.push(QString::number(i));
    QCOMPARE(q.count(), n);
    QString s;
    for (int i = 0; i < n; ++i) {
        QVERIFY(q.pop(s));
        QCOMPARE(s, QString::number(i));
    }
    QVERIFY(!q.pop(s));
    QCOMPARE(q.count(), 0);
    // Interleaved use keeps the order too.
    for (int round = 0; round < 3000; ++round) {
        q.push(QString::number(2 * round));
        q.push(QString::number(2 * round + 1));
        QVERIFY(q.pop(s));
        QCOMPARE(s, QString::number(round));
    }
    QCOMPARE(q.count(), 3000);
}

void TestHX2LFQueue::pushWaitBlocksAtCapacity()
{
    HX2LFQueue<int> q;
    for (int i = 0; i < q.capacity(); ++i)
        q.pushWait(i); // below the capacity: never blocks
    QCOMPARE(q.count(), 10000);

    // A plain push ignores the capacity.
    q.push(-1);
    QCOMPARE(q.count(), 10001);
    int v = 0;
    QVERIFY(q.pop(v));
    QCOMPARE(v, 0);

    std::atomic<bool> done{false};
    std::thread producer([&] {
        q.pushWait(10000);
        done = true;
    });
    QVERIFY(waitFor([&] { return q.waiting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QVERIFY2(!done, "pushWait of the 10001st item must wait for a consumer");

    QVERIFY(q.popWait(v));
    QCOMPARE(v, 1);
    QVERIFY(waitFor([&] { return done.load(); }));
    producer.join();
    QCOMPARE(q.count(), 10000);

    // Everything comes out in order, the late item last.
    for (int expect = 2; expect < 10000; ++expect) {
        QVERIFY(q.pop(v));
        QCOMPARE(v, expect);
    }
    QVERIFY(q.pop(v));
    QCOMPARE(v, -1);
    QVERIFY(q.pop(v));
    QCOMPARE(v, 10000);
    QVERIFY(!q.pop(v));
}

void TestHX2LFQueue::popWaitNotWokenByPush()
{
    HX2LFQueue<QByteArray> q;
    std::atomic<bool> done{false};
    QByteArray got;
    std::thread consumer([&] {
        QByteArray item;
        if (q.popWait(item))
            got = item;
        done = true;
    });
    QVERIFY(waitFor([&] { return q.waiting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    q.push("first"); // releases no signal
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QVERIFY2(!done, "a plain push must not wake popWait");
    QCOMPARE(q.count(), 1);

    q.pushWait("second");
    QVERIFY(waitFor([&] { return done.load(); }));
    consumer.join();
    QCOMPARE(got, QByteArray("first"));
    QCOMPARE(q.count(), 1);
    QByteArray rest;
    QVERIFY(q.pop(rest));
    QCOMPARE(rest, QByteArray("second"));
}

// A producer stopped between claiming its cell and publishing the item:
// nothing queued behind it is taken first, pop() answers "empty" meanwhile,
// and a consumer in popWait() that was signalled for a later item does not
// go to sleep on the unpublished one (its plain push sends no signal).
void TestHX2LFQueue::pendingItemKeepsItsPlace()
{
    HX2LFQueue<Gated> q;
    Gated::holdValue = 1;
    Gated::holding = false;
    Gated::letGo = false;
    std::thread slow([&] { q.push(Gated(1)); });
    QVERIFY(waitFor([] { return Gated::holding.load(); }));
    QCOMPARE(q.count(), 1); // claimed, not published

    q.push(Gated(2));
    Gated out(-7);
    QVERIFY(!q.pop(out)); // 2 may not overtake 1
    QCOMPARE(out.value, -7);

    std::vector<int> got;
    std::thread consumer([&] {
        Gated item;
        for (int i = 0; i < 3; ++i) {
            if (q.popWait(item))
                got.push_back(item.value);
        }
    });
    QVERIFY(waitFor([&] { return q.waiting() == 1; }));
    q.pushWait(Gated(3)); // the one signal the consumer gets
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Gated::letGo = true; // 1 is published without a signal
    slow.join();
    const bool finished = waitFor([&] { return q.waiting() == 0; }, 5000);
    if (!finished) {
        for (int i = 0; i < 3; ++i)
            q.pushWait(Gated(-1)); // let the stuck consumer finish
    }
    consumer.join();
    QVERIFY2(finished, "popWait slept although items were queued");
    QCOMPARE(got, (std::vector<int>{1, 2, 3}));
    QVERIFY(!q.pop(out));
}

// A push that starts after another push has returned comes out after it,
// whichever threads made them: here four threads take turns, each push
// handing the turn on only once it has returned, while a consumer takes the
// items concurrently.  The items must come out as 0, 1, 2, ...
void TestHX2LFQueue::causalOrderAcrossProducers()
{
    HX2LFQueue<int> q;
    const int producers = 4;
    const int total = 6 * HX2LFQueue<int>::SegmentSize + 123; // several segment changes
    std::atomic<int> turn{0};
    std::atomic<int> wrong{0};
    std::thread consumer([&] {
        int expect = 0;
        int v = 0;
        while (expect < total) {
            if (!q.pop(v)) {
                std::this_thread::yield();
                continue;
            }
            if (v != expect)
                ++wrong;
            expect = v + 1;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int n = p; n < total; n += producers) {
                while (turn.load(std::memory_order_acquire) != n)
                    std::this_thread::yield();
                q.push(n);
                turn.store(n + 1, std::memory_order_release);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    consumer.join();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(q.count(), 0);
}

void TestHX2LFQueue::producersAndConsumers_data()
{
    QTest::addColumn<int>("producers");
    QTest::addColumn<int>("consumers");
    QTest::addColumn<bool>("waiting");
    QTest::newRow("4x1 push/pop") << 4 << 1 << false;
    QTest::newRow("1x4 push/pop") << 1 << 4 << false;
    QTest::newRow("4x4 push/pop") << 4 << 4 << false;
    QTest::newRow("3x3 pushWait/popWait") << 3 << 3 << true;
    QTest::newRow("8x3 push/pop") << 8 << 3 << false;
}

// Every item comes out exactly once, and what one consumer sees of one
// producer comes in that producer's order.
void TestHX2LFQueue::producersAndConsumers()
{
    QFETCH(int, producers);
    QFETCH(int, consumers);
    QFETCH(bool, waiting);
    const int perProducer = 30000;
    const int total = producers * perProducer;

    HX2LFQueue<qint64> q;
    std::vector<std::vector<char>> seen(producers, std::vector<char>(perProducer, 0));
    std::atomic<int> taken{0};
    std::atomic<int> duplicates{0};
    std::atomic<int> outOfOrder{0};
    std::vector<std::thread> threads;

    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            std::vector<int> last(producers, -1);
            qint64 item = 0;
            for (;;) {
                bool ok;
                if (waiting) {
                    ok = q.popWait(item);
                    if (ok && item < 0)
                        return; // end marker
                } else {
                    if (taken.load() >= total)
                        return;
                    ok = q.pop(item);
                    if (!ok) {
                        std::this_thread::yield();
                        continue;
                    }
                }
                if (!ok)
                    return;
                const int p = int(item >> 32);
                const int s = int(item & 0xffffffff);
                if (s <= last[p])
                    ++outOfOrder;
                last[p] = s;
                // Distinct items are written by one consumer each, so the
                // plain char store is race-free unless an item is duplicated.
                if (seen[p][s]++)
                    ++duplicates;
                ++taken;
            }
        });
    }
    std::vector<std::thread> producerThreads;
    for (int p = 0; p < producers; ++p) {
        producerThreads.emplace_back([&, p] {
            for (int s = 0; s < perProducer; ++s) {
                if (waiting)
                    q.pushWait(tag(p, s));
                else
                    q.push(tag(p, s));
            }
        });
    }
    for (auto &t : producerThreads)
        t.join();
    if (waiting) {
        for (int c = 0; c < consumers; ++c)
            q.pushWait(-1);
    }
    for (auto &t : threads)
        t.join();

    QCOMPARE(taken.load(), total);
    QCOMPARE(duplicates.load(), 0);
    QCOMPARE(outOfOrder.load(), 0);
    for (int p = 0; p < producers; ++p)
        for (int s = 0; s < perProducer; ++s)
            QVERIFY(seen[p][s] == 1);
    QCOMPARE(q.count(), 0);
}

// Binary signals merge releases; several blocked consumers and producers must
// still all get through.
void TestHX2LFQueue::waitingFormsWithManyWaiters()
{
    HX2LFQueue<int> q;
    const int consumers = 4;
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            int v;
            if (q.popWait(v))
                ++got;
        });
    }
    QVERIFY(waitFor([&] { return q.waiting() == consumers; }));
    // Items pushed without a signal, then one signal for all of them.
    for (int i = 0; i < consumers - 1; ++i)
        q.push(i);
    q.pushWait(99);
    for (auto &t : threads)
        t.join();
    QCOMPARE(got.load(), consumers);
    threads.clear();

    // Producers blocked at the capacity all get through as room appears.
    for (int i = 0; i < q.capacity(); ++i)
        q.push(i);
    const int producers = 4;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] { q.pushWait(7); });
    QVERIFY(waitFor([&] { return q.waiting() == producers; }));
    int v;
    for (int i = 0; i < 2 * producers; ++i) // two pops per producer, signals may merge
        q.pop(v);
    QVERIFY(q.popWait(v)); // one release for all of them
    for (auto &t : threads)
        t.join();
    QCOMPARE(q.count(), q.capacity() - 2 * producers - 1 + producers);
}

// emplace() builds the item where it lies, consume() reads it there: one
// item made per item queued, none moved, each destroyed once, in FIFO order
// with pop() on the same queue; several producers keep their own order.
void TestHX2LFQueue::emplaceAndConsumeInPlace()
{
    Counted::live = 0;
    Counted::constructed = 0;
    {
        HX2LFQueue<Counted> q;
        const int n = 2 * HX2LFQueue<Counted>::SegmentSize + 5;
        for (int i = 0; i < n; ++i)
            q.emplace(i);
        QCOMPARE(Counted::constructed.load(), n);
        QCOMPARE(q.count(), n);
        int next = 0;
        for (int i = 0; i < n; ++i) {
            if (i % 3 == 2) {
                Counted out;
                QVERIFY(q.pop(out));
                QCOMPARE(out.value, next++);
                continue;
            }
            int seen = -1;
            QVERIFY(q.consume([&](Counted &c) { seen = c.value; }));
            QCOMPARE(seen, next++);
        }
        QVERIFY(!q.consume([](Counted &) { QFAIL("an empty queue handed out an item"); }));
        QCOMPARE(Counted::live.load(), 0);

        const int producers = 4, each = 20000;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&q, p] {
                for (int i = 0; i < each; ++i)
                    q.emplace(p * each + i);
            });
        std::vector<int> last(producers, -1);
        int taken = 0;
        bool ordered = true;
        while (taken < producers * each) {
            if (!q.consume([&](Counted &c) {
                    const int p = c.value / each;
                    ordered = ordered && c.value % each == last[size_t(p)] + 1;
                    last[size_t(p)] = c.value % each;
                }))
                std::this_thread::yield();
            else
                ++taken;
        }
        for (auto &t : threads)
            t.join();
        QVERIFY(ordered);
        QCOMPARE(Counted::live.load(), 0);
    }
    QCOMPARE(Counted::live.load(), 0);
}

void TestHX2LFQueue::itemsDestroyedWithQueue()
{
    Counted::live = 0;
    Counted::constructed = 0;
    {
        HX2LFQueue<Counted> q;
        const int n = 3 * HX2LFQueue<Counted>::SegmentSize + 11;
        for (int i = 0; i < n; ++i)
            q.push(Counted(i));
        Counted out;
        for (int i = 0; i < 1000; ++i) {
            QVERIFY(q.pop(out));
            QCOMPARE(out.value, i);
        }
        QCOMPARE(q.count(), n - 1000);
        // queued items plus the local one
        QCOMPARE(Counted::live.load(), n - 1000 + 1);
    }
    QCOMPARE(Counted::live.load(), 0);
    QVERIFY(Counted::constructed.load() > 0);
}

void TestHX2LFQueue::destructorReleasesWaiters()
{
    auto *q = new HX2LFQueue<Counted>;
    std::atomic<int> results{0};
    std::atomic<int> falses{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            Counted c;
            if (!q->popWait(c))
                ++falses;
            ++results;
        });
    }
    QVERIFY(waitFor([&] { return q->waiting() == 3; }));
    q->push(Counted(5)); // no signal: still queued when the queue dies
    delete q;            // wakes the waiters and waits for them before freeing
    for (auto &t : threads)
        t.join();
    QCOMPARE(results.load(), 3);
    QVERIFY(falses.load() >= 2);
    QCOMPARE(Counted::live.load(), 0);
}

// A steady flow through the queue keeps a bounded number of segments alive:
// reclaimed segments are freed or reused, not kept until the queue dies.
void TestHX2LFQueue::memoryStaysFlat()
{
    HX2LFQueue<QByteArray> q;
    const QByteArray line(100, 'x');
    const int batches = 300;
    const int batch = 1000; // 300000 items in all
    std::atomic<int> maxSegments{0};
    std::atomic<bool> stop{false};
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
        QByteArray item;
        while (!stop || q.count() > 0) {
            if (q.pop(item))
                ++consumed;
            else
                std::this_thread::yield();
        }
    });
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < batch; ++i)
            q.push(line);
        while (q.count() > batch)
            std::this_thread::yield();
        maxSegments = std::max(maxSegments.load(), q.segmentCount());
    }
    stop = true;
    consumer.join();
    QCOMPARE(consumed.load(), batches * batch);
    // 300 segments' worth of items went through.
    QVERIFY2(maxSegments.load() <= 16, qPrintable(QString::number(maxSegments.load())));
    QVERIFY(q.segmentCount() <= 16);
}

// Segments are reused once the consumers have left them, and a reused
// segment still holds the marks of its earlier items: none of them may pass
// for a new item, neither for pop() nor when the queue is destroyed.
void TestHX2LFQueue::reusedSegmentsStartEmpty()
{
    Counted::live = 0;
    {
        HX2LFQueue<Counted> q;
        const int seg = HX2LFQueue<Counted>::SegmentSize;
        Counted out;
        int next = 0;
        int expect = 0;
        // Runs of different lengths, each drained to empty, so that reused
        // segments are met at every position: at their start, in the middle
        // and past the point where the next segment is linked.
        const int runs[] = {seg + 1, 3 * seg - 1, seg / 2, seg / 2 + 1, 5 * seg, 1, seg, 2 * seg + 17, 7 * seg / 3};
        for (int round = 0; round < 6; ++round) {
            for (int n : runs) {
                for (int i = 0; i < n; ++i)
                    q.push(Counted(next++));
                for (int i = 0; i < n; ++i) {
                    QVERIFY(q.pop(out));
                    QCOMPARE(out.value, expect++);
                }
                QVERIFY(!q.pop(out));
                QCOMPARE(q.count(), 0);
                QCOMPARE(Counted::live.load(), 1); // only `out`
            }
        }
        QVERIFY(q.segmentCount() <= 16); // reused, not piled up
        // Leave a few items in a reused segment for the destructor.
        for (int i = 0; i < seg / 2 + 3; ++i)
            q.push(Counted(next++));
        QCOMPARE(Counted::live.load(), 1 + seg / 2 + 3);
    }
    QCOMPARE(Counted::live.load(), 0);
}

// A producer thread that ends leaves its items in its ring: they come out
// in claim order with the items pushed after them, they are destroyed with
// the queue if nobody takes them, and the ring is used again by a later
// thread instead of piling up.
void TestHX2LFQueue::endedThreadLeavesItsItems()
{
    Counted::live = 0;
    {
        HX2LFQueue<Counted> q;
        const int seg = HX2LFQueue<Counted>::SegmentSize;
        int next = 0;
        // Three threads one after the other, each ending with its items
        // (several segments' worth) still queued; the main thread pushes
        // between them.
        for (int t = 0; t < 3; ++t) {
            const int first = next;
            const int n = 2 * seg + 5 * t + 1;
            std::thread([&q, first, n] {
                for (int i = 0; i < n; ++i)
                    q.push(Counted(first + i));
            }).join();
            next += n;
            q.push(Counted(next++));
        }
        QCOMPARE(q.count(), next);
        // Ended threads' rings are reused, not added one per thread.
        QVERIFY2(q.ringCount() <= 3, qPrintable(QString::number(q.ringCount())));
        Counted out;
        for (int expect = 0; expect < next / 2; ++expect) {
            QVERIFY(q.pop(out));
            QCOMPARE(out.value, expect);
        }
        // The rest is destroyed with the queue, rings of ended threads
        // included.
        QCOMPARE(Counted::live.load(), next - next / 2 + 1);
    }
    QCOMPARE(Counted::live.load(), 0);
}

// A thread-exit handler that runs after the thread has given back its
// hazard record (as a logger's might) still pushes and pops: it borrows a
// record for each operation, and its items keep their place in the order.
namespace {
struct AtExit
{
    HX2LFQueue<int> *queue = nullptr;
    int first = 0;
    int *popped = nullptr;
    ~AtExit()
    {
        if (!queue)
            return;
        for (int i = 0; i < 3000; ++i) // several segments
            queue->push(first + i);
        if (!queue->pop(*popped))
            *popped = -99;
    }
};
thread_local AtExit t_atExit;
} // namespace

void TestHX2LFQueue::pushAndPopDuringThreadExit()
{
    HX2LFQueue<int> q;
    q.push(-1);
    int popped[3] = {-2, -2, -2};
    const int marker = 1000000;
    for (int t = 0; t < 3; ++t) {
        std::thread([&q, &popped, t] {
            // Set up before the thread's first queue operation, so
            // destroyed after the thread has given its hazard record back.
            t_atExit.queue = &q;
            t_atExit.first = t * 3000;
            t_atExit.popped = &popped[t];
            q.push(marker + t);
        }).join();
    }
    // Each exit took the first item left: -1, then thread 0's marker, then
    // thread 0's first exit item.
    QCOMPARE(popped[0], -1);
    QCOMPARE(popped[1], marker);
    QCOMPARE(popped[2], 0);
    std::vector<int> want;
    for (int i = 1; i < 3000; ++i)
        want.push_back(i);
    for (int t = 1; t < 3; ++t) {
        want.push_back(marker + t);
        for (int i = 0; i < 3000; ++i)
            want.push_back(t * 3000 + i);
    }
    QCOMPARE(q.count(), int(want.size()));
    std::vector<int> got;
    int v = 0;
    while (q.pop(v))
        got.push_back(v);
    QVERIFY(got == want);
}

// Thousands of producer threads that each push a little and end, a few at a
// time, while a consumer takes everything: every item comes out once and in
// each producer's order, and neither rings nor segments grow with the
// number of threads that came and went.
void TestHX2LFQueue::shortLivedProducersKeepMemoryFlat()
{
    HX2LFQueue<qint64> q;
    const int rounds = 500;
    const int perRound = 4;
    const int perThread = 300;
    const int total = rounds * perRound * perThread;
    std::atomic<int> taken{0};
    std::atomic<int> outOfOrder{0};
    std::thread consumer([&] {
        std::vector<int> last(rounds * perRound, -1);
        qint64 item = 0;
        while (taken.load() < total) {
            if (!q.pop(item)) {
                std::this_thread::yield();
                continue;
            }
            const int p = int(item >> 32);
            const int s = int(item & 0xffffffff);
            if (s != last[p] + 1)
                ++outOfOrder;
            last[p] = s;
            ++taken;
        }
    });
    int ringsAfterWarmUp = 0;
    int maxSegments = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < perRound; ++t) {
            const int producer = round * perRound + t;
            threads.emplace_back([&q, producer] {
                for (int s = 0; s < perThread; ++s)
                    q.push(tag(producer, s));
            });
        }
        for (auto &t : threads)
            t.join();
        while (q.count() > perRound * perThread) // a steady flow, not a growing backlog
            std::this_thread::yield();
        if (round == 10)
            ringsAfterWarmUp = q.ringCount();
        maxSegments = std::max(maxSegments, q.segmentCount());
    }
    consumer.join();
    QCOMPARE(taken.load(), total);
    QCOMPARE(outOfOrder.load(), 0);
    QCOMPARE(q.count(), 0);
    // 2000 threads came and went: the rings are those of the few that ran
    // at once, and each keeps a segment or two.
    QVERIFY2(q.ringCount() <= ringsAfterWarmUp + 2,
             qPrintable(QString("%1 rings after warm-up, %2 at the end").arg(ringsAfterWarmUp).arg(q.ringCount())));
    QVERIFY2(q.ringCount() <= 16, qPrintable(QString::number(q.ringCount())));
    QVERIFY2(maxSegments <= 2 * q.ringCount() + 24, qPrintable(QString::number(maxSegments)));
}

// Several consumers racing for the items of many rings: each item once, each
// consumer seeing every producer's items in order, and the items destroyed.
void TestHX2LFQueue::consumersRaceOverManyRings()
{
    Counted::live = 0;
    {
        HX2LFQueue<Counted> q;
        const int producers = 6;
        const int consumers = 3;
        const int perProducer = 20000;
        const int total = producers * perProducer;
        std::vector<std::atomic<int>> seen(total);
        for (auto &s : seen)
            s = 0;
        std::atomic<int> taken{0};
        std::atomic<int> outOfOrder{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&] {
                std::vector<int> last(producers, -1);
                Counted item;
                while (taken.load() < total) {
                    if (!q.pop(item)) {
                        std::this_thread::yield();
                        continue;
                    }
                    const int p = item.value / perProducer;
                    const int s = item.value % perProducer;
                    if (s <= last[p])
                        ++outOfOrder;
                    last[p] = s;
                    ++seen[item.value];
                    ++taken;
                }
            });
        }
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&q, p] {
                for (int s = 0; s < perProducer; ++s)
                    q.push(Counted(p * perProducer + s));
            });
        }
        for (auto &t : threads)
            t.join();
        QCOMPARE(taken.load(), total);
        QCOMPARE(outOfOrder.load(), 0);
        int wrong = 0;
        for (auto &s : seen)
            wrong += s.load() != 1;
        QCOMPARE(wrong, 0);
        QCOMPARE(q.count(), 0);
    }
    QCOMPARE(Counted::live.load(), 0);
}

QTEST_GUILESS_MAIN(TestHX2LFQueue)
#include "tst_hx2lfqueue.moc"
