#ifndef HX2LFTHREADSTATE_H
#define HX2LFTHREADSTATE_H

// What HX2LFQueue keeps per thread and per process rather than per queue:
// the number that tells queues apart, each thread's cache of its ring and
// hints in the queues it used last, and the pause of a spinning wait.

#include <atomic>

namespace hx2lfq {

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Every queue gets a number of its own, never reused, so that a thread's
// cache of "my ring in queue N" cannot mistake a new queue for a dead one
// that lived at the same address.
inline std::atomic<unsigned long long> g_queueSerial{0};

struct QueueCacheEntry
{
    unsigned long long queue;
    void *object;
};
// The calling thread's ring (as a producer) and hints (as a consumer) in
// the queues it used last, direct-mapped by queue number; a miss only costs
// a walk of the queue's list.  Used only with the thread's own hazard
// record: a borrowed one may name another thread's ring later.
inline thread_local QueueCacheEntry t_ringCache[8] = {};
inline thread_local QueueCacheEntry t_viewCache[8] = {};

} // namespace hx2lfq

#endif
