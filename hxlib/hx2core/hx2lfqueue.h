#ifndef HX2LFQUEUE_H
#define HX2LFQUEUE_H

// HX2LFQueue: an unbounded multi-producer, multi-consumer FIFO queue.
//
// Design
// ------
// The queue is a linked list of segments, each an array of cells.  A producer
// takes the next free cell of the tail segment with one fetch-and-add on the
// segment's claim index, builds the item in place and publishes it with a
// release store of the cell's state.  A consumer looks at the next cell in
// order; once it is published the consumer takes it by advancing the
// segment's take index with a compare-and-swap (several consumers may race
// for it; the loser looks again).  When a segment is used up a new one is
// linked behind it.  Items come out strictly in the order in which their
// cells were claimed, so each producer's items come out in the order it
// pushed them, and an item pushed after another push has returned comes out
// after it.  An item is visible once every item claimed before it is
// published: a pop that meets a cell whose producer is between its claim and
// its publication waits a few cycles, and then answers "empty" rather than
// skip it.
//
// Memory is reclaimed: a segment that the head has left is retired and freed
// as soon as no thread holds a hazard pointer to it, so a queue that carries
// a steady flow for months keeps a few segments alive, never more.  The head
// never passes the tail (a consumer helps the tail forward first), so a
// retired segment is unreachable for every thread that has not protected it.
//
// push() and pop() never block.  pushWait() blocks while count() is at the
// capacity (10000) and popWait() while the queue is empty; they wait on two
// binary signals (released/taken, no count), which start taken.  pushWait()
// releases "not empty" after it enqueues, popWait() releases "not full" after
// it dequeues.  A plain push() releases nothing, so it does not wake a
// consumer blocked in popWait().  Because a binary signal can merge two
// releases into one, a waiter that gets through passes the signal on while
// there is still work for the next one (items left for a consumer, room left
// for a producer), so several blocked consumers or producers all make
// progress.
//
// The destructor sets the stop flag, wakes every thread blocked in
// pushWait()/popWait(), waits until they have all left and only then frees
// the segments and the items still queued.  Calling push()/pop() on a queue
// that is being destroyed is a bug of the caller.

#include <algorithm>
#include <atomic>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace hx2lfq {

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// ---------------------------------------------------------------------------
// Asymmetric memory barrier.  Publishing a hazard pointer needs a store-load
// barrier between the store and the re-read of the shared pointer; on every
// push and pop that is a costly locked instruction.  Where the kernel offers
// the expedited private membarrier, the rare reclaimer instead forces a full
// barrier on every running thread of the process, and the hot path needs only
// a compiler barrier.  Without it (old kernel, filtered system call) both
// sides use sequentially consistent operations.
inline bool asymmetricBarrier()
{
    static const bool available = [] {
#if defined(__NR_membarrier)
        const long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0);
        if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)
            || !(cmds & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED))
            return false;
        return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
        return false;
#endif
    }();
    return available;
}

// The reclaimer's side: after it, every store that another thread made
// before its own later loads is visible here.  Without the system call the
// protecting side is sequentially consistent and nothing more is needed.
inline void heavyBarrier()
{
#if defined(__NR_membarrier)
    if (asymmetricBarrier())
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
#endif
}

// ---------------------------------------------------------------------------
// Hazard pointers, shared by every queue of the process.  Each thread owns
// one record with two slots (0: the tail segment a producer works on, 1: the
// head segment a consumer works on).  Records are never freed; a thread that
// ends gives its record back for reuse.

struct alignas(64) HazardRecord // one cache line per thread: no false sharing
{
    std::atomic<const void *> slot[2];
    std::atomic<bool> active;
    HazardRecord *next;
};

class HazardDomain
{
public:
    static HazardDomain &instance()
    {
        // Never destroyed: threads may still use it while statics go away.
        static HazardDomain *domain = new HazardDomain;
        return *domain;
    }

    HazardRecord *acquire()
    {
        for (HazardRecord *r = m_head.load(std::memory_order_acquire); r; r = r->next) {
            bool expected = false;
            if (!r->active.load(std::memory_order_relaxed)
                && r->active.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
                return r;
        }
        HazardRecord *r = new HazardRecord;
        r->slot[0].store(nullptr, std::memory_order_relaxed);
        r->slot[1].store(nullptr, std::memory_order_relaxed);
        r->active.store(true, std::memory_order_relaxed);
        HazardRecord *head = m_head.load(std::memory_order_relaxed);
        do {
            r->next = head;
        } while (!m_head.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
        return r;
    }

    void release(HazardRecord *r)
    {
        r->slot[0].store(nullptr, std::memory_order_release);
        r->slot[1].store(nullptr, std::memory_order_release);
        r->active.store(false, std::memory_order_release);
    }

    // True when some thread has p in one of its slots.  The caller has made
    // p unreachable beforehand by sequentially consistent operations.
    bool isProtected(const void *p) const
    {
        for (HazardRecord *r = m_head.load(std::memory_order_acquire); r; r = r->next) {
            if (r->slot[0].load(std::memory_order_seq_cst) == p || r->slot[1].load(std::memory_order_seq_cst) == p)
                return true;
        }
        return false;
    }

private:
    std::atomic<HazardRecord *> m_head{nullptr};
};

// The calling thread's record, taken on first use and given back when the
// thread ends.  A queue operation run from a thread-exit handler after that
// point borrows a record just for the operation.
inline thread_local HazardRecord *t_hazardRecord = nullptr;
inline thread_local bool t_hazardRecordGone = false;

struct HazardRecordOwner
{
    ~HazardRecordOwner()
    {
        if (t_hazardRecord)
            HazardDomain::instance().release(t_hazardRecord);
        t_hazardRecord = nullptr;
        t_hazardRecordGone = true;
    }
};

class HazardGuard
{
public:
    HazardGuard() : m_light(asymmetricBarrier())
    {
        m_record = t_hazardRecord;
        if (!m_record) {
            m_record = HazardDomain::instance().acquire();
            if (t_hazardRecordGone) {
                m_borrowed = true;
            } else {
                static thread_local HazardRecordOwner owner;
                (void)owner;
                t_hazardRecord = m_record;
            }
        }
    }
    ~HazardGuard()
    {
        if (m_borrowed)
            HazardDomain::instance().release(m_record);
    }
    HazardGuard(const HazardGuard &) = delete;
    HazardGuard &operator=(const HazardGuard &) = delete;

    template <typename P>
    P *protect(int slot, const std::atomic<P *> &source)
    {
        P *p = source.load(std::memory_order_acquire);
        for (;;) {
            if (m_light) {
                m_record->slot[slot].store(p, std::memory_order_release);
                std::atomic_signal_fence(std::memory_order_seq_cst); // the reclaimer supplies the rest
            } else {
                m_record->slot[slot].store(p, std::memory_order_seq_cst);
            }
            P *again = source.load(std::memory_order_seq_cst);
            if (again == p)
                return p;
            p = again;
        }
    }
    void clear(int slot) { m_record->slot[slot].store(nullptr, std::memory_order_release); }

private:
    HazardRecord *m_record = nullptr;
    bool m_borrowed = false;
    const bool m_light;
};

// ---------------------------------------------------------------------------
// A binary wake-up signal: released or taken, no count.  take() returns at
// once (leaving it taken) when it is released, otherwise it blocks until a
// release or until the owner's stop flag is set.  The mutex is touched only
// when somebody sleeps.
class BinarySignal
{
public:
    void release()
    {
        if (m_released.exchange(true, std::memory_order_seq_cst))
            return; // already released: whoever released it wakes the sleeper
        if (m_sleepers.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_one();
        }
    }

    // Returns false when it gave up because stop was set.
    bool take(const std::atomic<bool> &stop)
    {
        if (m_released.load(std::memory_order_relaxed) && m_released.exchange(false, std::memory_order_seq_cst))
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        bool taken = false;
        for (;;) {
            if (m_released.exchange(false, std::memory_order_seq_cst)) {
                taken = true;
                break;
            }
            if (stop.load(std::memory_order_seq_cst))
                break;
            m_cv.wait(lock);
        }
        m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
        return taken;
    }

    // Called after the owner has set its stop flag: every sleeper wakes,
    // sees the flag and returns.
    void wakeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }

private:
    std::atomic<bool> m_released{false};
    std::atomic<int> m_sleepers{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

} // namespace hx2lfq

template <typename T>
class HX2LFQueue
{
public:
    static constexpr int DefaultCapacity = 10000;

    HX2LFQueue()
    {
        Segment *first = newSegment();
        m_head.store(first, std::memory_order_relaxed);
        m_tail.store(first, std::memory_order_relaxed);
    }

    ~HX2LFQueue()
    {
        m_stopped.store(true, std::memory_order_seq_cst);
        m_notEmpty.wakeAll();
        m_notFull.wakeAll();
        while (m_waiting.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();

        // A consumed cell stays marked Full (the consumer writes nothing back,
        // to leave the line to the producers); the cells below the head
        // segment's dequeue index are the consumed ones.  Consumers only ever
        // take cells of the head segment.
        Segment *s = m_head.load(std::memory_order_acquire);
        int from = std::min(s->deqIdx.load(std::memory_order_acquire), SegmentSize);
        while (s) {
            Segment *next = s->next.load(std::memory_order_acquire);
            for (int idx = from; idx < SegmentSize; ++idx) {
                Cell &cell = s->cells[idx];
                if (cell.state.load(std::memory_order_acquire) == Full)
                    cell.item()->~T();
            }
            destroySegment(s);
            s = next;
            from = 0;
        }
        s = m_retired.load(std::memory_order_acquire);
        while (s) {
            Segment *next = s->retiredNext;
            destroySegment(s);
            s = next;
        }
        for (auto &spare : m_spare)
            destroySegment(spare.load(std::memory_order_acquire));
    }

    HX2LFQueue(const HX2LFQueue &) = delete;
    HX2LFQueue &operator=(const HX2LFQueue &) = delete;

    // Enqueues a copy; never waits, ignores the capacity, releases no signal.
    void push(const T &item)
    {
        T copy(item);
        enqueue(copy);
    }
    void push(T &&item) { enqueue(item); }

    // Waits while count() is at the capacity (unless the queue is stopping),
    // then enqueues and releases "not empty".
    void pushWait(const T &item)
    {
        T copy(item);
        pushWaitImpl(copy);
    }
    void pushWait(T &&item) { pushWaitImpl(item); }

    // Takes the first item; false at once when the queue is empty.
    bool pop(T &out) { return dequeue(out); }

    // Like pop(), but waits on "not empty" while the queue is empty.  False
    // only when the queue is empty and stopping.  Releases "not full" after
    // taking an item.
    bool popWait(T &out)
    {
        WaitScope scope(m_waiting);
        for (;;) {
            if (dequeue(out)) {
                m_notFull.release();
                if (count() > 0)
                    m_notEmpty.release(); // more items: let the next waiting consumer in
                return true;
            }
            if (m_stopped.load(std::memory_order_seq_cst))
                return false;
            m_notEmpty.take(m_stopped);
        }
    }

    // Number of items, as a hint: cells claimed by operations in progress
    // count already.  Exact while no operation runs.  It is worked out from
    // the claim indexes of the head and tail segments, so push and pop pay
    // for no shared counter.
    int count() const
    {
        hx2lfq::HazardGuard guard;
        Segment *head = guard.protect(1, m_head);
        Segment *tail = guard.protect(0, m_tail);
        const long long removed = head->base + std::min(head->deqIdx.load(std::memory_order_seq_cst), SegmentSize);
        const long long added = tail->base + std::min(tail->enqIdx.load(std::memory_order_seq_cst), SegmentSize);
        guard.clear(0);
        guard.clear(1);
        return added > removed ? int(std::min<long long>(added - removed, 0x7fffffff)) : 0;
    }

    int capacity() const { return m_capacity; }
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }

    // Diagnostics: threads inside pushWait()/popWait(), and segments
    // currently allocated (live, retired but still protected, and spares).
    int waiting() const { return m_waiting.load(std::memory_order_acquire); }
    int segmentCount() const { return m_segments.load(std::memory_order_relaxed); }

    static constexpr int SegmentSize = 1024;

private:
    enum : uint32_t { Empty = 0, Full = 1 };
    // How long a consumer waits for a producer that has claimed the next cell
    // but not published its item yet before it answers "empty".
    static constexpr int Patience = 64;
    // How long a producer that overran the tail segment waits for the first
    // one to link the next segment before it builds one itself.
    static constexpr int LinkPatience = 4096;
    // Retired segments gathered before a reclamation pass.
    static constexpr int ScanThreshold = 4;

    struct Cell
    {
        std::atomic<uint32_t> state;
        alignas(T) unsigned char storage[sizeof(T)];
        T *item() { return std::launder(reinterpret_cast<T *>(storage)); }
    };

    struct Segment
    {
        alignas(64) std::atomic<int> deqIdx;
        alignas(64) std::atomic<int> enqIdx;
        std::atomic<Segment *> next;
        Segment *retiredNext;
        long long base; // claim number of cells[0] since the queue began
        bool mapped;    // memory from mmap() rather than new
        alignas(64) Cell cells[SegmentSize];
    };

    struct WaitScope
    {
        explicit WaitScope(std::atomic<int> &c) : counter(c) { counter.fetch_add(1, std::memory_order_acq_rel); }
        ~WaitScope() { counter.fetch_sub(1, std::memory_order_acq_rel); } // last touch of the queue
        std::atomic<int> &counter;
    };

    void pushWaitImpl(T &item)
    {
        WaitScope scope(m_waiting);
        while (count() >= m_capacity && !m_stopped.load(std::memory_order_seq_cst))
            m_notFull.take(m_stopped);
        enqueue(item);
        m_notEmpty.release();
        if (count() < m_capacity)
            m_notFull.release(); // room left: let the next waiting producer in
    }

    // Large segments (big items) are mapped from the kernel directly, so
    // that one given back really leaves the process instead of lingering in
    // the malloc arena of whichever thread happened to allocate it.
    static constexpr bool MappedSegments = sizeof(Segment) >= 64 * 1024;

    static Segment *createSegment()
    {
        if (MappedSegments) {
            void *p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                Segment *s = ::new (p) Segment;
                s->mapped = true;
                return s;
            }
        }
        Segment *s = new Segment;
        s->mapped = false;
        return s;
    }

    static void destroySegment(Segment *s)
    {
        if (!s)
            return;
        if (s->mapped) {
            s->~Segment();
            munmap(s, sizeof(Segment));
        } else {
            delete s;
        }
    }

    Segment *newSegment()
    {
        Segment *s = nullptr;
        for (auto &spare : m_spare) {
            if (spare.load(std::memory_order_relaxed) && (s = spare.exchange(nullptr, std::memory_order_acquire)))
                break;
        }
        if (!s) {
            s = createSegment();
            m_segments.fetch_add(1, std::memory_order_relaxed);
        }
        s->deqIdx.store(0, std::memory_order_relaxed);
        s->enqIdx.store(0, std::memory_order_relaxed);
        s->next.store(nullptr, std::memory_order_relaxed);
        s->retiredNext = nullptr;
        s->base = 0;
        for (int i = 0; i < SegmentSize; ++i)
            s->cells[i].state.store(Empty, std::memory_order_relaxed);
        return s;
    }

    // s is unreachable and unprotected (or was never published).
    void freeSegment(Segment *s)
    {
        for (auto &spare : m_spare) {
            Segment *expected = nullptr;
            if (!spare.load(std::memory_order_relaxed)
                && spare.compare_exchange_strong(expected, s, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        m_segments.fetch_sub(1, std::memory_order_relaxed);
        destroySegment(s);
    }

    // Moves item into the queue (it is left moved-from on success).
    void enqueue(T &item)
    {
        hx2lfq::HazardGuard guard;
        for (;;) {
            Segment *tail = guard.protect(0, m_tail);
            const int idx = tail->enqIdx.fetch_add(1, std::memory_order_seq_cst);
            if (idx < SegmentSize) {
                // This producer alone owns the cell: build the item and
                // publish it with a plain release store.
                Cell &cell = tail->cells[idx];
                ::new (static_cast<void *>(cell.storage)) T(std::move(item));
                cell.state.store(Full, std::memory_order_release);
                guard.clear(0);
                return;
            }
            // The tail segment is used up: link a new one or help the tail on.
            if (tail != m_tail.load(std::memory_order_seq_cst))
                continue;
            Segment *next = tail->next.load(std::memory_order_acquire);
            // The producer that overran first (claim number SegmentSize)
            // links the next segment; the others give it a moment rather
            // than each building a segment that all but one throw away.
            for (int spin = 0; !next && idx > SegmentSize && spin < LinkPatience; ++spin) {
                hx2lfq::cpuRelax();
                next = tail->next.load(std::memory_order_acquire);
            }
            if (next) {
                m_tail.compare_exchange_strong(tail, next, std::memory_order_seq_cst, std::memory_order_relaxed);
                continue;
            }
            Segment *fresh = newSegment();
            Cell &first = fresh->cells[0];
            T *p = ::new (static_cast<void *>(first.storage)) T(std::move(item));
            first.state.store(Full, std::memory_order_relaxed);
            fresh->enqIdx.store(1, std::memory_order_relaxed);
            fresh->base = tail->base + SegmentSize;
            Segment *expected = nullptr;
            if (tail->next.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
                m_tail.compare_exchange_strong(tail, fresh, std::memory_order_seq_cst, std::memory_order_relaxed);
                guard.clear(0);
                return;
            }
            item = std::move(*p);
            p->~T();
            freeSegment(fresh);
        }
    }

    bool dequeue(T &out)
    {
        hx2lfq::HazardGuard guard;
        for (;;) {
            Segment *head = guard.protect(1, m_head);
            int d = head->deqIdx.load(std::memory_order_acquire);
            if (d >= SegmentSize) {
                // The head segment is used up: move on to the next one.
                Segment *next = head->next.load(std::memory_order_acquire);
                if (!next) {
                    guard.clear(1);
                    return false;
                }
                // Never let the head pass the tail: a lagging tail is moved
                // on first, so a retired segment is never the tail.
                Segment *tail = head;
                if (m_tail.load(std::memory_order_seq_cst) == head)
                    m_tail.compare_exchange_strong(tail, next, std::memory_order_seq_cst, std::memory_order_relaxed);
                Segment *expected = head;
                if (m_head.compare_exchange_strong(expected, next, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed)) {
                    guard.clear(1);
                    retire(head);
                }
                continue;
            }
            Cell &cell = head->cells[d];
            uint32_t state = cell.state.load(std::memory_order_acquire);
            if (state != Full) {
                if (d >= head->enqIdx.load(std::memory_order_acquire)) {
                    guard.clear(1); // nobody has claimed this cell: empty
                    return false;
                }
                // Its producer has claimed it and is about to publish.
                for (int spin = 0; state != Full && spin < Patience; ++spin) {
                    hx2lfq::cpuRelax();
                    state = cell.state.load(std::memory_order_acquire);
                }
                if (state != Full) {
                    guard.clear(1); // the item is not in the queue yet
                    return false;
                }
            }
            // Claim the published cell; losing means another consumer took
            // it, so look again.
            if (!head->deqIdx.compare_exchange_strong(d, d + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                continue;
            T *p = cell.item();
            T taken(std::move(*p));
            p->~T();
            guard.clear(1);
            // Assigning may destroy the caller's old value: do it once the
            // segment is no longer protected by this thread.
            out = std::move(taken);
            return true;
        }
    }

    void retire(Segment *s)
    {
        Segment *top = m_retired.load(std::memory_order_relaxed);
        do {
            s->retiredNext = top;
        } while (!m_retired.compare_exchange_weak(top, s, std::memory_order_release, std::memory_order_relaxed));
        if (m_retiredCount.fetch_add(1, std::memory_order_acq_rel) + 1 >= ScanThreshold)
            reclaim();
    }

    // Frees retired segments that no thread protects.  One thread reclaims at
    // a time; a thread that finds the pass taken just leaves it to the other.
    void reclaim()
    {
        if (m_reclaiming.exchange(true, std::memory_order_acquire))
            return;
        // Sequentially consistent, like every step on head and tail, and
        // followed by the heavy side of the asymmetric barrier: a thread
        // whose hazard pointer was set before the segment was unlinked is
        // seen by the loads below.
        Segment *list = m_retired.exchange(nullptr, std::memory_order_seq_cst);
        hx2lfq::heavyBarrier();
        hx2lfq::HazardDomain &domain = hx2lfq::HazardDomain::instance();
        Segment *keep = nullptr;
        Segment *keepLast = nullptr;
        int freed = 0;
        while (list) {
            Segment *next = list->retiredNext;
            if (domain.isProtected(list)) {
                list->retiredNext = keep;
                keep = list;
                if (!keepLast)
                    keepLast = list;
            } else {
                freeSegment(list);
                ++freed;
            }
            list = next;
        }
        if (keep) {
            Segment *top = m_retired.load(std::memory_order_relaxed);
            do {
                keepLast->retiredNext = top;
            } while (!m_retired.compare_exchange_weak(top, keep, std::memory_order_release, std::memory_order_relaxed));
        }
        m_retiredCount.fetch_sub(freed, std::memory_order_acq_rel);
        m_reclaiming.store(false, std::memory_order_release);
    }

    // Consumers' side.
    alignas(64) std::atomic<Segment *> m_head{nullptr};
    // Producers' side.
    alignas(64) std::atomic<Segment *> m_tail{nullptr};
    // Rarely touched.
    alignas(64) std::atomic<Segment *> m_retired{nullptr};
    std::atomic<int> m_retiredCount{0};
    std::atomic<bool> m_reclaiming{false};
    std::atomic<Segment *> m_spare[8] = {}; // freed segments kept for reuse
    std::atomic<int> m_segments{0};
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_waiting{0};
    const int m_capacity = DefaultCapacity;
    hx2lfq::BinarySignal m_notEmpty;
    hx2lfq::BinarySignal m_notFull;
};

#endif
