// Ten million items pushed and popped through HX2LFQueue at a steady flow,
// with the resident memory before and after, and the same for thousands of
// short-lived producer threads (each has a ring of its own in the queue,
// which must be reused once the thread has ended); then the throughput of
// HX2LFQueue beside a mutex-guarded std::deque and moodycamel's
// ConcurrentQueue, used as its documentation recommends (a ProducerToken per
// producer thread and a ConsumerToken per consumer) and without tokens, with
// 1 and 4 producers into one consumer, 4 into 4, and 8 into 1 only where the
// machine has the 9 hardware threads it needs (otherwise the row would
// measure the scheduler, not the queue).  The peers take turns within every
// round, the order moving each round, so that the shared machine's noise
// hits all of them; ratios are per round.  Last, the producers' side alone,
// beside the least that a queue keeping one order for all producers must do
// per push (take a number from one shared counter, store the item at that
// place) and beside the same counter with each thread storing into memory of
// its own; each side allocates its memory inside the time measured, as the
// queue allocates its segments while it is pushed into.  Rows that need more
// hardware threads than the machine has are left out, and say so.
//
// What the comparison leaves out: HX2LFQueue keeps one FIFO order for all
// producers (an item whose push returned before another push began comes
// out first, whichever threads pushed them); ConcurrentQueue keeps only each
// producer's own order, with or without tokens.
//
// Usage: bench_lfqueue [items per run, default 4000000] [rounds, default 5]

#include "benchutil.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>

#include "hx2lfqueue.h"

namespace {

struct MutexQueue
{
    std::mutex mutex;
    std::deque<uint64_t> items;
    void push(uint64_t v)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(v);
    }
    bool pop(uint64_t &v)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty())
            return false;
        v = items.front();
        items.pop_front();
        return true;
    }
};

// Each peer gives its producer and consumer threads a handle of their own:
// moodycamel's tokens are per thread.
struct MutexPeer
{
    MutexQueue q;
    struct Producer
    {
        explicit Producer(MutexPeer &p) : q(p.q) {}
        void push(uint64_t v) { q.push(v); }
        MutexQueue &q;
    };
    struct Consumer
    {
        explicit Consumer(MutexPeer &p) : q(p.q) {}
        bool pop(uint64_t &v) { return q.pop(v); }
        MutexQueue &q;
    };
};

struct HX2Peer
{
    HX2LFQueue<uint64_t> q;
    struct Producer
    {
        explicit Producer(HX2Peer &p) : q(p.q) {}
        void push(uint64_t v) { q.push(v); }
        HX2LFQueue<uint64_t> &q;
    };
    struct Consumer
    {
        explicit Consumer(HX2Peer &p) : q(p.q) {}
        bool pop(uint64_t &v) { return q.pop(v); }
        HX2LFQueue<uint64_t> &q;
    };
};

struct MoodycamelPeer
{
    moodycamel::ConcurrentQueue<uint64_t> q;
    struct Producer
    {
        explicit Producer(MoodycamelPeer &p) : q(p.q) {}
        void push(uint64_t v) { q.enqueue(v); }
        moodycamel::ConcurrentQueue<uint64_t> &q;
    };
    struct Consumer
    {
        explicit Consumer(MoodycamelPeer &p) : q(p.q) {}
        bool pop(uint64_t &v) { return q.try_dequeue(v); }
        moodycamel::ConcurrentQueue<uint64_t> &q;
    };
};

struct MoodycamelTokenPeer
{
    moodycamel::ConcurrentQueue<uint64_t> q;
    struct Producer
    {
        explicit Producer(MoodycamelTokenPeer &p) : q(p.q), token(p.q) {}
        void push(uint64_t v) { q.enqueue(token, v); }
        moodycamel::ConcurrentQueue<uint64_t> &q;
        moodycamel::ProducerToken token;
    };
    struct Consumer
    {
        explicit Consumer(MoodycamelTokenPeer &p) : q(p.q), token(p.q) {}
        bool pop(uint64_t &v) { return q.try_dequeue(token, v); }
        moodycamel::ConcurrentQueue<uint64_t> &q;
        moodycamel::ConsumerToken token;
    };
};

// Items per second for producers x consumers moving `total` items.
template <typename Peer>
double runOnce(int producers, int consumers, uint64_t total)
{
    Peer peer;
    const uint64_t perProducer = total / producers;
    const uint64_t expected = perProducer * producers;
    std::atomic<uint64_t> consumed{0};
    std::atomic<uint64_t> checksum{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;

    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            typename Peer::Consumer q(peer);
            ++ready;
            while (!go.load(std::memory_order_acquire)) {
            }
            uint64_t local = 0, sum = 0, v = 0;
            for (;;) {
                if (q.pop(v)) {
                    sum += v;
                    if (++local == 1024) {
                        consumed.fetch_add(local);
                        local = 0;
                    }
                    continue;
                }
                if (local) {
                    consumed.fetch_add(local);
                    local = 0;
                }
                if (consumed.load() >= expected)
                    break;
            }
            checksum.fetch_add(sum);
        });
    }
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            typename Peer::Producer q(peer);
            ++ready;
            while (!go.load(std::memory_order_acquire)) {
            }
            const uint64_t base = uint64_t(p) * perProducer;
            for (uint64_t i = 0; i < perProducer; ++i)
                q.push(base + i + 1);
        });
    }
    while (ready.load() < producers + consumers) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto &t : threads)
        t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t want = expected * (expected + 1) / 2;
    if (checksum.load() != want) {
        std::fprintf(stderr, "checksum mismatch: items lost or duplicated\n");
        std::exit(1);
    }
    return double(expected) / secs;
}

// Runs `threads` threads that each call body(thread, i) perThread times once all
// have started; returns calls per second.  The clock starts before
// setup() runs: memory a run needs is allocated inside the time measured,
// as the queue allocates its segments while it is pushed into.
template <typename Setup, typename Body>
double timedThreads(int threads, uint64_t perThread, Setup setup, Body body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ++ready;
            while (!go.load(std::memory_order_acquire)) {
            }
            for (uint64_t i = 0; i < perThread; ++i)
                body(t, i);
        });
    }
    while (ready.load() < threads) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    setup();
    go.store(true, std::memory_order_release);
    for (auto &t : pool)
        t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(perThread * threads) / secs;
}

struct alignas(16) ClaimCell
{
    std::atomic<uint64_t> tag;
    uint64_t value;
};

// Pushes only: nobody consumes while the producers run.
double pushOnce(int producers, uint64_t total)
{
    HX2LFQueue<uint64_t> q;
    return timedThreads(producers, total / producers, [] {}, [&](int, uint64_t i) { q.push(i); });
}

// One shared claim counter; the item is stored in the claimed cell of one
// shared array (ownStore false) or in a line of the thread's own.  The
// shared array is allocated on the clock, zeroed by the kernel page by page
// as the producers first touch it (calloc of fresh pages), as the queue's
// segments are.
double claimOnce(int producers, uint64_t total, bool ownStore)
{
    struct alignas(64) Own
    {
        ClaimCell cell[4];
    };
    std::vector<Own> own(producers);
    alignas(64) std::atomic<uint64_t> counter{0};
    ClaimCell *cells = nullptr;
    const double rate = timedThreads(
        producers, total / producers,
        [&] {
            if (!ownStore)
                cells = static_cast<ClaimCell *>(std::calloc(total + 64, sizeof(ClaimCell)));
        },
        [&](int t, uint64_t i) {
            const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
            ClaimCell &c = ownStore ? own[t].cell[n & 3] : cells[n];
            c.value = i;
            c.tag.store(n + 1, std::memory_order_release);
        });
    std::free(cells);
    return rate;
}


void memoryRun()
{
    const uint64_t total = 10000000;
    const int producers = 2;
    std::printf("Steady flow: %llu items through HX2LFQueue<std::string> (%d producers, 1 consumer)\n",
                (unsigned long long)total, producers);
    HX2LFQueue<std::string> q;
    std::printf("  before: VmRSS %ld kB, VmHWM %ld kB, segments %d\n", statusKb("VmRSS"), statusKb("VmHWM"),
                q.segmentCount());
    std::atomic<uint64_t> consumed{0};
    std::atomic<int> maxSegments{0};
    std::thread consumer([&] {
        std::string s;
        uint64_t n = 0;
        while (n < total) {
            if (q.pop(s))
                ++n;
            else
                std::this_thread::yield();
        }
        consumed = n;
    });
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            // 40 bytes: beyond the small-string buffer, so each item owns a
            // heap block, like a log line.
            const std::string line(40, 'x');
            for (uint64_t i = 0; i < total / producers; ++i) {
                while (q.count() > 20000) // a steady flow, not a growing backlog
                    std::this_thread::yield();
                q.push(line);
                if ((i & 0xffff) == 0) {
                    int seen = q.segmentCount();
                    int cur = maxSegments.load();
                    while (seen > cur && !maxSegments.compare_exchange_weak(cur, seen)) {
                    }
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    consumer.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  after:  VmRSS %ld kB, VmHWM %ld kB, segments %d (most seen %d), rings %d, %.1f s\n",
                statusKb("VmRSS"), statusKb("VmHWM"), q.segmentCount(), maxSegments.load(), q.ringCount(), secs);
    std::printf("  moved %llu items; without reclamation the segments alone would hold %llu MiB\n",
                (unsigned long long)consumed.load(),
                (unsigned long long)(total / HX2LFQueue<std::string>::SegmentSize * (sizeof(std::string) + 8) *
                                     HX2LFQueue<std::string>::SegmentSize / 1048576));
}

// 4000 threads, four at a time, each pushing 500 items and ending, while one
// consumer takes them.
void shortLivedRun()
{
    const int rounds = 1000;
    const int perRound = 4;
    const int perThread = 500;
    const uint64_t total = uint64_t(rounds) * perRound * perThread;
    std::printf("Short-lived producers: %d threads (%d at a time) x %d items through HX2LFQueue<std::string>\n",
                rounds * perRound, perRound, perThread);
    HX2LFQueue<std::string> q;
    const long rssBefore = statusKb("VmRSS");
    std::atomic<uint64_t> consumed{0};
    std::thread consumer([&] {
        std::string s;
        uint64_t n = 0;
        while (n < total) {
            if (q.pop(s))
                ++n;
            else
                std::this_thread::yield();
        }
        consumed = n;
    });
    int maxSegments = 0;
    int ringsAfter10 = 0;
    long rssAfter10 = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < perRound; ++t) {
            threads.emplace_back([&] {
                const std::string line(40, 'x');
                for (int i = 0; i < perThread; ++i)
                    q.push(line);
            });
        }
        for (auto &t : threads)
            t.join();
        while (q.count() > perRound * perThread)
            std::this_thread::yield();
        maxSegments = std::max(maxSegments, q.segmentCount());
        if (round == 10) {
            ringsAfter10 = q.ringCount();
            rssAfter10 = statusKb("VmRSS");
        }
    }
    consumer.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  VmRSS %ld kB before, %ld kB after 40 threads, %ld kB after %d; rings %d after 40 threads, %d after "
                "%d; segments %d (most seen %d); moved %llu items, %.1f s\n",
                rssBefore, rssAfter10, statusKb("VmRSS"), rounds * perRound, ringsAfter10, q.ringCount(),
                rounds * perRound, q.segmentCount(), maxSegments, (unsigned long long)consumed.load(), secs);
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    // Memory first, so that the peak it prints is its own.
    memoryRun();
    shortLivedRun();
    const unsigned hw = std::thread::hardware_concurrency();
    std::printf("\nQueue throughput: %llu uint64 items per run, %d rounds, peers alternating; %s\n",
                (unsigned long long)total, repeats, machineLoad().c_str());
    std::printf("Items/s, median (min-max) over the rounds; ratios are HX2LFQueue / peer, per round.\n");
    std::printf("HX2LFQueue keeps one FIFO order for all producers; ConcurrentQueue keeps each producer's own.\n");
    enum { Hx2, Mutex, Moody, MoodyTokens, Peers };
    const char *names[Peers] = {"HX2LFQueue", "mutex+deque", "moodycamel", "moodycamel+tokens"};
    const int scenarios[][2] = {{1, 1}, {4, 1}, {8, 1}, {4, 4}};
    for (const auto &sc : scenarios) {
        const int producers = sc[0], consumers = sc[1];
        if (unsigned(producers + consumers) > hw) {
            std::printf("%d x %d: left out, it needs %d hardware threads and this machine has %u\n", producers,
                        consumers, producers + consumers, hw);
            continue;
        }
        std::vector<double> rate[Peers], ratio[Peers];
        for (int round = 0; round < repeats; ++round) {
            double r[Peers] = {};
            for (int k = 0; k < Peers; ++k) {
                const int peer = (round + k) % Peers;
                switch (peer) {
                case Hx2: r[peer] = runOnce<HX2Peer>(producers, consumers, total); break;
                case Mutex: r[peer] = runOnce<MutexPeer>(producers, consumers, total); break;
                case Moody: r[peer] = runOnce<MoodycamelPeer>(producers, consumers, total); break;
                default: r[peer] = runOnce<MoodycamelTokenPeer>(producers, consumers, total); break;
                }
            }
            for (int k = 0; k < Peers; ++k) {
                rate[k].push_back(r[k]);
                ratio[k].push_back(r[Hx2] / r[k]);
            }
        }
        std::printf("%d x %d\n", producers, consumers);
        for (int k = 0; k < Peers; ++k) {
            std::printf("  %-18s %-38s", names[k], Spread::of(rate[k]).text().c_str());
            if (k != Hx2)
                std::printf(" HX2LFQueue / it: %sx", Spread::of(ratio[k]).text("%.2f").c_str());
            std::printf("\n");
        }
    }
    std::printf("\nProducers alone, %llu items per run, %d rounds, alternating; items/s median (min-max); every "
                "side allocates its memory on the clock\n",
                (unsigned long long)total, repeats);
    std::printf("%-3s %-30s %-30s %-30s %s\n", "P", "HX2LFQueue", "claim+shared", "claim+own",
                "HX2LFQueue / claim+shared per round");
    for (int producers : {1, 4, 8}) {
        if (unsigned(producers) > hw) {
            std::printf("%-3d left out: it needs %d hardware threads and this machine has %u\n", producers, producers, hw);
            continue;
        }
        std::vector<double> rate[3], ratio;
        for (int round = 0; round < repeats; ++round) {
            double r[3] = {};
            for (int k = 0; k < 3; ++k) {
                const int which = (round + k) % 3;
                r[which] = which == 0 ? pushOnce(producers, total) : claimOnce(producers, total, which == 2);
                rate[which].push_back(r[which]);
            }
            ratio.push_back(r[0] / r[1]);
        }
        std::printf("%-3d %-30s %-30s %-30s %s\n", producers, Spread::of(rate[0]).text().c_str(),
                    Spread::of(rate[1]).text().c_str(), Spread::of(rate[2]).text().c_str(),
                    Spread::of(ratio).text("%.2f").c_str());
    }
    std::printf("after: %s\n", machineLoad().c_str());
    std::printf("No goal is set for the queue's figures.\n");
    return 0;
}
