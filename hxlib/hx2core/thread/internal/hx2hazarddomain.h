#ifndef HX2HAZARDDOMAIN_H
#define HX2HAZARDDOMAIN_H

// Hazard pointers, shared by every lock-free structure of the process.
//
// A thread that is about to read a node that another thread may free
// publishes the node's address in a slot of its own record first (a Guard
// does it, and checks that the node is still reachable afterwards); a
// thread that has unlinked a node frees it only once no record names it.
// Each thread owns one record with two slots (slot 1: the segment a
// consumer reads; slot 0 is spare).  Records are never freed; a thread that
// ends gives its record back for reuse.  A record also names its thread:
// the queue keeps one producer ring per record that ever pushed into it,
// so the ring of a thread that has ended passes to the next thread that
// gets the same record.
//
// Header only: the guard is on the hot path of every push and pop.

#include <atomic>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

class HX2HazardDomain
{
public:
    struct alignas(64) Record // one cache line per thread: no false sharing
    {
        std::atomic<const void *> slot[2];
        std::atomic<bool> active;
        Record *next;
    };

    // Protects nodes for the calling thread while it lives.
    class Guard;

    static HX2HazardDomain &instance()
    {
        // Never destroyed: threads may still use it while statics go away.
        static HX2HazardDomain *domain = new HX2HazardDomain;
        return *domain;
    }

    Record *acquire()
    {
        for (Record *r = m_head.load(std::memory_order_acquire); r; r = r->next) {
            bool expected = false;
            if (!r->active.load(std::memory_order_relaxed)
                && r->active.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
                return r;
        }
        Record *r = new Record;
        r->slot[0].store(nullptr, std::memory_order_relaxed);
        r->slot[1].store(nullptr, std::memory_order_relaxed);
        r->active.store(true, std::memory_order_relaxed);
        Record *head = m_head.load(std::memory_order_relaxed);
        do {
            r->next = head;
        } while (!m_head.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
        return r;
    }

    void release(Record *r)
    {
        r->slot[0].store(nullptr, std::memory_order_release);
        r->slot[1].store(nullptr, std::memory_order_release);
        r->active.store(false, std::memory_order_release);
    }

    // True when some thread has p in one of its slots.  The caller has made
    // p unreachable beforehand by sequentially consistent operations and
    // called heavyBarrier().
    bool isProtected(const void *p) const
    {
        for (Record *r = m_head.load(std::memory_order_acquire); r; r = r->next) {
            if (r->slot[0].load(std::memory_order_seq_cst) == p || r->slot[1].load(std::memory_order_seq_cst) == p)
                return true;
        }
        return false;
    }

    // Asymmetric memory barrier.  Publishing a hazard pointer needs a
    // store-load barrier between the store and the re-read of the shared
    // pointer; on every push and pop that is a costly locked instruction.
    // Where the kernel offers the expedited private membarrier, the rare
    // reclaimer instead forces a full barrier on every running thread of the
    // process, and the hot path needs only a compiler barrier.  Without it
    // (old kernel, filtered system call) both sides use sequentially
    // consistent operations.
    static bool asymmetricBarrier()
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
    // before its own later loads is visible here.  Without the system call
    // the protecting side is sequentially consistent and nothing more is
    // needed.
    static void heavyBarrier()
    {
#if defined(__NR_membarrier)
        if (asymmetricBarrier())
            syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
#endif
    }

private:
    HX2HazardDomain() = default;

    // The calling thread's record, taken on first use and given back when
    // the thread ends.  A guard made from a thread-exit handler after that
    // point borrows a record just for its own life.
    static inline thread_local Record *t_record = nullptr;
    static inline thread_local bool t_recordGone = false;

    struct RecordOwner
    {
        ~RecordOwner()
        {
            if (t_record)
                instance().release(t_record);
            t_record = nullptr;
            t_recordGone = true;
        }
    };

    std::atomic<Record *> m_head{nullptr};
};

class HX2HazardDomain::Guard
{
public:
    Guard() : m_light(asymmetricBarrier())
    {
        m_record = t_record;
        if (!m_record) {
            m_record = instance().acquire();
            if (t_recordGone) {
                m_borrowed = true;
            } else {
                static thread_local RecordOwner owner;
                (void)owner;
                t_record = m_record;
            }
        }
    }
    ~Guard()
    {
        if (m_borrowed)
            instance().release(m_record);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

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

    // The record is the calling thread's alone while the guard lives; a
    // borrowed one is given back when the guard ends.
    const Record *record() const { return m_record; }
    bool borrowed() const { return m_borrowed; }

private:
    Record *m_record = nullptr;
    bool m_borrowed = false;
    const bool m_light;
};

#endif
