// Ten million items pushed and popped through HX2LFQueue at a steady flow,
// with the resident memory before and after, and the same for thousands of
// short-lived producer threads (each has a ring of its own in the queue,
// which must be reused once the thread has ended); then the throughput of
// HX2LFQueue beside a mutex-guarded std::deque and moodycamel's
// ConcurrentQueue, with 1/4/8 producers into one consumer and 4 into 4;
// last the producers' side alone, beside the least that a queue keeping one
// order for all producers must do per push (take a number from one shared
// counter, store the item at that place) and beside the same counter with
// each thread storing into memory of its own.
//
// Usage: bench_lfqueue [items per scenario, default 4000000] [repeats, default 3]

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

struct HX2Adapter
{
    HX2LFQueue<uint64_t> q;
    void push(uint64_t v) { q.push(v); }
    bool pop(uint64_t &v) { return q.pop(v); }
};

struct MoodycamelAdapter
{
    moodycamel::ConcurrentQueue<uint64_t> q;
    void push(uint64_t v) { q.enqueue(v); }
    bool pop(uint64_t &v) { return q.try_dequeue(v); }
};

// Items per second for producers x consumers moving `total` items.
template <typename Q>
double runOnce(int producers, int consumers, uint64_t total)
{
    Q q;
    const uint64_t perProducer = total / producers;
    const uint64_t expected = perProducer * producers;
    std::atomic<uint64_t> consumed{0};
    std::atomic<uint64_t> checksum{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;

    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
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

template <typename Q>
double best(int producers, int consumers, uint64_t total, int repeats)
{
    std::vector<double> runs;
    for (int i = 0; i < repeats; ++i)
        runs.push_back(runOnce<Q>(producers, consumers, total));
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2]; // median
}

// Runs `threads` threads that each call body(thread, i) perThread times once all
// have started; returns calls per second.
template <typename Body>
double timedThreads(int threads, uint64_t perThread, Body body)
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
    return timedThreads(producers, total / producers, [&](int, uint64_t i) { q.push(i); });
}

// One shared claim counter; the item is stored in the claimed cell of one
// shared array (ownStore false) or in a line of the thread's own.
double claimOnce(int producers, uint64_t total, bool ownStore)
{
    std::vector<ClaimCell> cells(total + 64);
    for (auto &c : cells)
        c.tag.store(0, std::memory_order_relaxed);
    struct alignas(64) Own
    {
        ClaimCell cell[4];
    };
    std::vector<Own> own(producers);
    alignas(64) std::atomic<uint64_t> counter{0};
    return timedThreads(producers, total / producers, [&](int t, uint64_t i) {
        const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
        ClaimCell &c = ownStore ? own[t].cell[n & 3] : cells[n];
        c.value = i;
        c.tag.store(n + 1, std::memory_order_release);
    });
}

template <typename F>
double median(int repeats, F f)
{
    std::vector<double> runs;
    for (int i = 0; i < repeats; ++i)
        runs.push_back(f());
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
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
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    // Memory first, so that the peak it prints is its own.
    memoryRun();
    shortLivedRun();
    std::printf("\nQueue throughput, %llu uint64 items per run, median of %d runs, %u hardware threads\n",
                (unsigned long long)total, repeats, std::thread::hardware_concurrency());
    std::printf("%-8s %16s %16s %16s %10s %10s\n", "P x C", "HX2LFQueue/s", "mutex+deque/s", "moodycamel/s",
                "vs mutex", "vs moody");
    const int scenarios[][2] = {{1, 1}, {4, 1}, {8, 1}, {4, 4}};
    for (const auto &s : scenarios) {
        const double hx = best<HX2Adapter>(s[0], s[1], total, repeats);
        const double mx = best<MutexQueue>(s[0], s[1], total, repeats);
        const double mc = best<MoodycamelAdapter>(s[0], s[1], total, repeats);
        char name[16];
        std::snprintf(name, sizeof name, "%d x %d", s[0], s[1]);
        std::printf("%-8s %16.0f %16.0f %16.0f %9.2fx %9.2fx\n", name, hx, mx, mc, hx / mx, hx / mc);
    }
    std::printf("\nProducers alone, %llu items per run, median of %d runs\n", (unsigned long long)total, repeats);
    std::printf("%-8s %16s %16s %16s\n", "P", "HX2LFQueue/s", "claim+shared/s", "claim+own/s");
    for (int producers : {1, 4, 8}) {
        const double hx = median(repeats, [&] { return pushOnce(producers, total); });
        const double shared = median(repeats, [&] { return claimOnce(producers, total, false); });
        const double own = median(repeats, [&] { return claimOnce(producers, total, true); });
        std::printf("%-8d %16.0f %16.0f %16.0f\n", producers, hx, shared, own);
    }
    return 0;
}
