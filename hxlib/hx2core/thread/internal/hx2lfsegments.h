#ifndef HX2LFSEGMENTS_H
#define HX2LFSEGMENTS_H

// HX2LFSegments: where the segments of HX2LFQueue's rings come from and go
// to.  A producer takes a fresh segment when its ring's tail is full; a
// consumer retires a ring's head segment once every entry of it has been
// claimed and its producer has moved on; retired segments are freed (or
// kept for reuse) as soon as no consumer holds a hazard pointer to one
// (the hazard pointers are HX2HazardDomain's, shared by all queues).
// Producers need no hazard pointer: a segment is never retired before its
// producer has linked the next one, and after that it never touches it.
//
// `Segment` is the queue's: it has `next` (atomic), `retiredNext`,
// `mapped` and an array `entries` whose elements carry an atomic `tag`.

#include "hx2hazarddomain.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <new>
#include <sys/mman.h>

template <typename Segment>
class HX2LFSegments
{
public:
    HX2LFSegments() = default;
    HX2LFSegments(const HX2LFSegments &) = delete;
    HX2LFSegments &operator=(const HX2LFSegments &) = delete;

    // Called once no operation runs any more: the retired segments and the
    // spares go; the segments still in the rings are the queue's to free.
    ~HX2LFSegments()
    {
        Segment *s = m_retired.load(std::memory_order_acquire);
        while (s) {
            Segment *next = s->retiredNext;
            destroy(s);
            s = next;
        }
        for (auto &spare : m_spare)
            destroy(spare.load(std::memory_order_acquire));
    }

    // An empty segment that nobody else can reach yet; the caller sets its
    // base and publishes it.
    Segment *take()
    {
        Segment *s = nullptr;
        for (auto &spare : m_spare) {
            if (spare.load(std::memory_order_relaxed) && (s = spare.exchange(nullptr, std::memory_order_acquire)))
                break;
        }
        if (s) {
            clearTags(s);
        } else {
            s = create();
            m_count.fetch_add(1, std::memory_order_relaxed);
        }
        s->next.store(nullptr, std::memory_order_relaxed);
        s->retiredNext = nullptr;
        return s;
    }

    // s has left its ring: it is freed once no consumer protects it.
    void retire(Segment *s)
    {
        Segment *top = m_retired.load(std::memory_order_relaxed);
        do {
            s->retiredNext = top;
        } while (!m_retired.compare_exchange_weak(top, s, std::memory_order_release, std::memory_order_relaxed));
        if (m_retiredCount.fetch_add(1, std::memory_order_acq_rel) + 1 >= ScanThreshold)
            reclaim();
    }

    // Segments allocated now: in the rings, retired but still protected,
    // and spares.
    int count() const { return m_count.load(std::memory_order_relaxed); }

    static void destroy(Segment *s)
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

private:
    // Retired segments gathered before a reclamation pass.  Each pass costs
    // one process-wide barrier (an interrupt on every CPU running one of
    // our threads), so passes are batched.
    static constexpr int ScanThreshold = 8;

    // Freed segments kept for reuse, some 1 MiB of them.  Each producer
    // thread allocates its own segments, from its own malloc arena: a
    // segment that went back to the allocator would stay in that arena,
    // unused by the others, and with many producers those leftovers add up.
    // Recycling them here keeps the memory of all the rings in one pool.
    static constexpr int SpareSegments =
        int(std::max<std::size_t>(8, std::min<std::size_t>(32, (1 << 20) / sizeof(Segment))));

    // Large segments (big items) are mapped from the kernel directly, so
    // that one given back really leaves the process instead of lingering in
    // the malloc arena of the producer thread that allocated it.
    static constexpr bool MappedSegments = sizeof(Segment) >= 64 * 1024;

    // A new segment with every tag cleared.
    static Segment *create()
    {
        Segment *s = nullptr;
        if (MappedSegments) {
            void *p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                // Fresh pages read as zero: the tags are clear already, and
                // a page becomes resident only when its entries are used.
                s = ::new (p) Segment;
                s->mapped = true;
                return s;
            }
        }
        s = new Segment;
        s->mapped = false;
        clearTags(s);
        return s;
    }

    // A tag is never left over from a segment's earlier life.
    static void clearTags(Segment *s)
    {
        for (auto &entry : s->entries)
            entry.tag.store(0, std::memory_order_relaxed);
    }

    // s is unreachable and unprotected.
    void giveBack(Segment *s)
    {
        for (auto &spare : m_spare) {
            Segment *expected = nullptr;
            if (!spare.load(std::memory_order_relaxed)
                && spare.compare_exchange_strong(expected, s, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        m_count.fetch_sub(1, std::memory_order_relaxed);
        destroy(s);
    }

    // Frees retired segments that no thread protects.  One thread reclaims at
    // a time; a thread that finds the pass taken just leaves it to the other.
    void reclaim()
    {
        if (m_reclaiming.exchange(true, std::memory_order_acquire))
            return;
        // Sequentially consistent, like every step of a ring's head, and
        // followed by the heavy side of the asymmetric barrier: a thread
        // whose hazard pointer was set before the segment was unlinked is
        // seen by the loads below.
        Segment *list = m_retired.exchange(nullptr, std::memory_order_seq_cst);
        HX2HazardDomain::heavyBarrier();
        HX2HazardDomain &domain = HX2HazardDomain::instance();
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
                giveBack(list);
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

    std::atomic<Segment *> m_retired{nullptr};
    std::atomic<int> m_retiredCount{0};
    std::atomic<bool> m_reclaiming{false};
    std::atomic<Segment *> m_spare[SpareSegments] = {};
    std::atomic<int> m_count{0};
};

#endif
