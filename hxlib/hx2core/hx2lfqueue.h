#ifndef HX2LFQUEUE_H
#define HX2LFQUEUE_H

// HX2LFQueue: an unbounded multi-producer, multi-consumer FIFO queue.
//
// Design
// ------
// The queue is a linked list of segments, each an array of cells.  A producer
// takes the next free cell of the tail segment with one fetch-and-add on the
// segment's claim index, builds the item in place and publishes it with a
// release store of the cell's tag (its claim number plus one).  A consumer
// looks at the next cell in order; once it is published the consumer takes
// it by advancing the segment's take index with a compare-and-swap (several
// consumers may race for it; the loser looks again).  The producer that
// takes the middle cell of a segment links the next segment ahead of need,
// so that the producers that fill the segment move on without waiting.
// Items come out strictly in the order in which their cells were claimed, so
// each producer's items come out in the order it pushed them, and an item
// pushed after another push has returned comes out after it.  An item is
// visible once every item claimed before it is published: a pop that meets
// a cell whose producer is between its claim and its publication answers
// "empty" rather than skip it, and popWait() waits for it.
//
// The claim index is the one place that every push writes, and a pop that
// polls an empty queue reads only the cell it waits for, never that index,
// so that it does not take the index away from the producers.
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
        first->base = 0;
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

        // A cell holds an item when it carries the tag of its own claim and
        // the consumers have not passed it: the cells below the head
        // segment's take index were consumed (the consumer writes nothing
        // back, to leave the line to the producers).  Consumers only ever
        // take cells of the head segment; the segments behind it are whole.
        Segment *s = m_head.load(std::memory_order_acquire);
        int from = std::min(s->deqIdx.load(std::memory_order_acquire), SegmentSize);
        while (s) {
            Segment *next = s->next.load(std::memory_order_acquire);
            for (int idx = from; idx < SegmentSize; ++idx) {
                Cell &cell = s->cells[idx];
                if (cell.tag.load(std::memory_order_acquire) == tagOf(s, idx))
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

    // Takes the first item; false at once when the queue is empty.  An item
    // whose push is still under way (claimed, not yet published) is not in
    // the queue yet, and nothing behind it is taken before it.
    bool pop(T &out) { return dequeue(out, false) == Take::Taken; }

    // Like pop(), but waits on "not empty" while the queue is empty.  False
    // only when the queue is empty and stopping.  Releases "not full" after
    // taking an item.
    bool popWait(T &out)
    {
        WaitScope scope(m_waiting);
        for (;;) {
            const Take taken = dequeue(out, true);
            if (taken == Take::Taken) {
                m_notFull.release();
                if (count() > 0)
                    m_notEmpty.release(); // more items: let the next waiting consumer in
                return true;
            }
            if (m_stopped.load(std::memory_order_seq_cst))
                return false;
            if (taken == Take::Pending) {
                // The first item's producer is between its claim and its
                // publication.  Its signal (if it sends one) may already have
                // been taken by this very call, and the items queued behind
                // it may have signalled too: sleeping now could miss them.
                std::this_thread::yield();
                continue;
            }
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
    // The claim whose producer links the next segment ahead of need, once its
    // own item is published, so that the producers that fill the tail
    // segment move on at once instead of waiting for one of them to build
    // the next one.
    static constexpr int PrelinkAt = SegmentSize / 2;
    // How long a producer that overran the tail segment waits for another
    // one to link the next segment before it builds one itself (only when
    // the early link has not happened yet).
    static constexpr int LinkPatience = 4096;
    // How long (in pause instructions, some 25 ns each on a current x86)
    // pop() gives an unpublished first cell before it answers "empty".  A
    // consumer that polls an empty queue in a loop otherwise takes the line
    // that the producers are writing on every turn; letting it breathe lets
    // them fill a few cells in a row.
    static constexpr int EmptyBackoff = 4;
    // Retired segments gathered before a reclamation pass.  Each pass costs
    // one process-wide barrier (an interrupt on every CPU running one of
    // our threads), so passes are batched.
    static constexpr int ScanThreshold = 8;

    // A cell is published by storing its claim number plus one (its tag);
    // 0 means never used.  Claim numbers only grow, so whatever tag a reused
    // segment still carries from an earlier life never matches the claim it
    // now stands for, and a segment needs no clearing before reuse.
    struct Cell
    {
        std::atomic<unsigned long long> tag;
        alignas(T) unsigned char storage[sizeof(T)];
        T *item() { return std::launder(reinterpret_cast<T *>(storage)); }
    };

    // Cells are laid out in claim order.  Consecutive claims share a cache
    // line: a producer that gets several claims in a row writes them into a
    // line it already holds.  (Spreading consecutive claims over different
    // lines, as ring queues often do, was measured slower here: every store
    // then misses.)
    struct Segment
    {
        alignas(64) std::atomic<int> deqIdx; // consumers' line
        alignas(64) std::atomic<int> enqIdx; // producers' line
        alignas(64) std::atomic<Segment *> next;
        long long base; // claim number of cells[0] since the queue began
        Segment *retiredNext;
        bool mapped; // memory from mmap() rather than new
        alignas(64) Cell cells[SegmentSize];
    };

    static unsigned long long tagOf(const Segment *s, int idx) { return (unsigned long long)(s->base + idx) + 1; }

    enum class Take { Taken, Empty, Pending };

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
        Segment *s = nullptr;
        if (MappedSegments) {
            void *p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                s = ::new (p) Segment;
                s->mapped = true;
            }
        }
        if (!s) {
            s = new Segment;
            s->mapped = false;
        }
        for (int i = 0; i < SegmentSize; ++i)
            s->cells[i].tag.store(0, std::memory_order_relaxed);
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

    // An empty segment, not linked yet; the caller sets its base.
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

    // Links an empty segment behind tail unless another thread has; returns
    // the segment that follows tail.  The caller protects tail.
    Segment *linkNext(Segment *tail)
    {
        Segment *fresh = newSegment();
        fresh->base = tail->base + SegmentSize;
        Segment *expected = nullptr;
        if (tail->next.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
            return fresh;
        freeSegment(fresh); // never published: nobody can hold it
        return expected;
    }

    // Moves item into the queue (it is left moved-from).
    void enqueue(T &item)
    {
        hx2lfq::HazardGuard guard;
        for (;;) {
            Segment *tail = guard.protect(0, m_tail);
            // The claims of one segment form a single modification order, and
            // a read-modify-write always reads the latest one: a push that
            // starts after another has returned gets a later claim whatever
            // the memory order (on x86 it is the same locked instruction
            // anyway).  The item itself is handed over by the release store
            // of the tag.
            const int idx = tail->enqIdx.fetch_add(1, std::memory_order_relaxed);
            if (idx < SegmentSize) {
                // This producer alone owns the cell: build the item and
                // publish it.
                Cell &cell = tail->cells[idx];
                ::new (static_cast<void *>(cell.storage)) T(std::move(item));
                cell.tag.store(tagOf(tail, idx), std::memory_order_release);
                if (idx == PrelinkAt && !tail->next.load(std::memory_order_acquire))
                    linkNext(tail);
                guard.clear(0);
                return;
            }
            // The tail segment is used up: move the tail on (a segment that
            // follows it in the chain was claimed after it, so no order is
            // lost), linking the next segment first if nobody has.
            Segment *next = tail->next.load(std::memory_order_acquire);
            for (int spin = 0; !next && idx > SegmentSize && spin < LinkPatience; ++spin) {
                hx2lfq::cpuRelax();
                next = tail->next.load(std::memory_order_acquire);
            }
            if (!next)
                next = linkNext(tail);
            m_tail.compare_exchange_strong(tail, next, std::memory_order_seq_cst, std::memory_order_relaxed);
        }
    }

    // Takes the first item.  An unpublished first cell ends the search, as
    // FIFO order demands: pop() then answers Empty after a short pause,
    // reading nothing but that cell, so that a consumer polling an empty
    // queue leaves the producers' claim index alone; with probeClaims the
    // claim index tells an empty queue (Empty) from one whose first item is
    // being published (Pending).
    Take dequeue(T &out, bool probeClaims)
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
                    return Take::Empty;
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
            const unsigned long long want = tagOf(head, d);
            if (cell.tag.load(std::memory_order_acquire) != want) {
                if (probeClaims) {
                    const bool claimed = d < head->enqIdx.load(std::memory_order_acquire);
                    guard.clear(1);
                    return claimed ? Take::Pending : Take::Empty;
                }
                for (int i = 0; i < EmptyBackoff; ++i)
                    hx2lfq::cpuRelax();
                if (cell.tag.load(std::memory_order_acquire) != want) {
                    guard.clear(1);
                    return Take::Empty;
                }
            }
            // Claim the published cell; losing means another consumer took
            // it, so look again.  (With a single consumer it never fails,
            // and uncontended it is cheap beside the cache miss that fetching
            // the item costs.)
            if (!head->deqIdx.compare_exchange_strong(d, d + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                continue;
            T *p = cell.item();
            T taken(std::move(*p));
            p->~T();
            guard.clear(1);
            // Assigning may destroy the caller's old value: do it once the
            // segment is no longer protected by this thread.
            out = std::move(taken);
            return Take::Taken;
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
