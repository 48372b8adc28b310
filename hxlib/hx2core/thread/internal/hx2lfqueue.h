#ifndef HX2LFQUEUE_H
#define HX2LFQUEUE_H

// HX2LFQueue: an unbounded multi-producer, multi-consumer FIFO queue.
//
// Design
// ------
// One order for all items: every push takes the next claim number from a
// single shared counter (one fetch-and-add), and items come out strictly in
// claim order.  So each producer's items come out in the order it pushed
// them, and an item pushed after another push has returned comes out after
// it, whichever threads made the two pushes.
//
// The items themselves are not stored in one shared array: each producer
// thread has a ring of its own in every queue it pushes into, a chain of
// segments that only it writes.  A push builds the item in the next entry of
// its ring and publishes it with a release store of the entry's tag (its
// claim number plus one).  Producers so never write to the same cache lines
// (a shared array of cells was the limit: its lines bounced between the
// producers on every push), and the claim counter is the one line they
// share.
//
// Consumers keep a second counter, the next claim number to deliver (k).
// Within a ring claim numbers grow, so k is the first entry of some ring
// that no consumer has claimed yet.  A consumer finds the ring whose first
// unclaimed entry carries tag k+1, claims k by a compare-and-swap of the
// delivery counter from k to k+1 (several consumers may race for it; the
// losers look again) and moves the item out.  Each consumer thread keeps,
// per ring, a position before which all entries are claimed and the tag
// seen there; the tags tell which ring holds k without reading the
// producers' lines.  Both stay true whatever the other consumers do, and a
// consumer checks them against the entry itself before it claims.  These
// hints are the consumer's own, so consumers share no line but the
// delivery counter.  When k is claimed but not published yet (its producer
// is between the claim and the store of the tag), pop() answers "empty"
// after a short pause rather than skip it, and popWait() waits for it.
//
// Memory is reclaimed segment by segment (HX2LFSegments), so a queue that
// carries a steady flow for months keeps a few segments per ring.
// Rings belong to hazard records, which a thread gives back when it ends:
// the items of an ended thread stay queued in its ring, and the next thread
// that gets the record pushes into the same ring.  So the number of rings
// (each keeps at least the segment it is writing) is bounded by the largest
// number of threads that ran at once, not by the number that came and
// went.
//
// push() and pop() never block.  pushWait() blocks while count() is at the
// capacity (10000) and popWait() while the queue is empty; they wait on two
// binary signals (HX2BinarySignal: released/taken, no count), which start
// taken.  pushWait()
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
// the rings, their segments and the items still queued.  Calling
// push()/pop() on a queue that is being destroyed is a bug of the caller.

#include "hx2binarysignal.h"
#include "hx2hazarddomain.h"
#include "hx2lfsegments.h"
#include "hx2lfthreadstate.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

template <typename T>
class HX2LFQueue
{
    // One queued item: its tag (claim number plus one once published, 0
    // while free) and the item built in place.
    struct Entry
    {
        std::atomic<unsigned long long> tag;
        alignas(T) unsigned char storage[sizeof(T)];
        T *item() { return std::launder(reinterpret_cast<T *>(storage)); }
    };

public:
    static constexpr int DefaultCapacity = 10000;
    // Entries per segment: some 32 KiB of entries, between 64 and 1024.
    // Every ring keeps at least one segment, so big items get short ones.
    static constexpr int SegmentSize =
        int(std::max<std::size_t>(64, std::min<std::size_t>(1024, 32768 / sizeof(Entry))));

    HX2LFQueue() : m_serial(++hx2lfq::g_queueSerial) {}

    ~HX2LFQueue()
    {
        m_stopped.store(true, std::memory_order_seq_cst);
        m_notEmpty.wakeAll();
        m_notFull.wakeAll();
        while (m_waiting.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();

        // No operation runs any more: every entry whose claim is below the
        // delivery counter has been taken, the others still hold an item.
        // Consumers only ever take entries of a ring's head segment; the
        // segments behind it are untouched.
        const unsigned long long delivered = m_deq.load(std::memory_order_acquire);
        Ring *r = m_rings.load(std::memory_order_acquire);
        while (r) {
            Segment *s = r->head.load(std::memory_order_acquire);
            while (s) {
                Segment *next = s->next.load(std::memory_order_acquire);
                for (int idx = 0; idx < SegmentSize; ++idx) {
                    Entry &e = s->entries[idx];
                    const unsigned long long tag = e.tag.load(std::memory_order_acquire);
                    if (tag != 0 && tag - 1 >= delivered)
                        e.item()->~T();
                }
                Segments::destroy(s);
                s = next;
            }
            Ring *nextRing = r->next;
            delete r;
            r = nextRing;
        }
        ConsumerView *v = m_views.load(std::memory_order_acquire);
        while (v) {
            ConsumerView *nextView = v->next;
            delete v;
            v = nextView;
        }
        // The retired segments and the spares go with m_segments.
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
    // Builds the item in its place in the queue from the arguments, saving
    // the move of a finished item; otherwise like push().
    template <typename... Args>
    void emplace(Args &&...args)
    {
        enqueueWith([&](void *at) { ::new (at) T(std::forward<Args>(args)...); });
    }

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
    bool pop(T &out)
    {
        MoveOut taken;
        if (dequeue(taken, false) != Take::Taken)
            return false;
        taken.moveTo(out);
        return true;
    }

    // Like pop(), but hands the first item to use(T &) where it lies in the
    // queue, and destroys it there afterwards, instead of moving it out:
    // for a consumer that only reads the item (and copies it on).  use()
    // must not touch the queue.
    template <typename Use>
    bool consume(Use &&use)
    {
        UseInPlace<Use> sink{use};
        return dequeue(sink, false) == Take::Taken;
    }

    // Like pop(), but waits on "not empty" while the queue is empty.  False
    // only when the queue is empty and stopping.  Releases "not full" after
    // taking an item.
    bool popWait(T &out)
    {
        WaitScope scope(m_waiting);
        for (;;) {
            MoveOut item;
            const Take taken = dequeue(item, true);
            if (taken == Take::Taken) {
                item.moveTo(out);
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

    // Number of items, as a hint: claims of pushes in progress count
    // already.  Exact while no operation runs.
    int count() const
    {
        // The delivery counter first: it never passes the claim counter.
        const unsigned long long removed = m_deq.load(std::memory_order_seq_cst);
        const unsigned long long added = m_enq.load(std::memory_order_seq_cst);
        return added > removed ? int(std::min<unsigned long long>(added - removed, 0x7fffffff)) : 0;
    }

    int capacity() const { return m_capacity; }
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }

    // Diagnostics: threads inside pushWait()/popWait(), segments currently
    // allocated (in the rings, retired but still protected, and spares),
    // and producer rings.
    int waiting() const { return m_waiting.load(std::memory_order_acquire); }
    int segmentCount() const { return m_segments.count(); }
    int ringCount() const { return m_ringCount.load(std::memory_order_relaxed); }

private:
    // How long (in pause instructions, some 25 ns each on a current x86)
    // pop() gives an unpublished first item before it answers "empty".  A
    // consumer that polls an empty queue in a loop otherwise takes the lines
    // that the producers are writing on every turn; letting it breathe lets
    // them fill a few entries in a row.
    static constexpr int EmptyBackoff = 4;
    // Pause instructions after losing the race for a claim to another
    // consumer, doubled after each loss in a row.
    static constexpr int MinClaimBackoff = 16;
    static constexpr int MaxClaimBackoff = 128;
    // How far ahead in its ring a consumer fetches the entries it will take
    // (some four cache lines of small items).
    static constexpr int PrefetchAhead = int(std::max<std::size_t>(1, 256 / sizeof(Entry)));

    // A segment is written by one producer only, in order; its entries get
    // their tags cleared before each use, so a tag is never left over from
    // an earlier life.  `base` is the ring position of entries[0] (positions
    // count the entries of one ring since it began).
    struct Segment
    {
        alignas(64) std::atomic<Segment *> next; // set once, by the producer
        unsigned long long base;
        Segment *retiredNext;
        bool mapped; // memory from mmap() rather than new
        alignas(64) Entry entries[SegmentSize];
    };

    // One producer's ring.  The first line is the consumers' (the head
    // segment, which moves once per segment); the owner never writes it.
    // The second is the owner's: where it writes next.
    struct Ring
    {
        alignas(64) std::atomic<Segment *> head;
        Ring *next;  // the queue's list of rings; set before the ring is listed
        int ordinal; // rings are numbered 0, 1, 2... as they are made
        alignas(64) Segment *tail;
        int tailIdx;
        const HX2HazardDomain::Record *owner;
    };

    // Where one consumer looks in a ring: every entry before scanPos is
    // claimed.  That stays true whatever the other consumers do, so a stale
    // cursor only costs a few steps forward.
    struct Cursor
    {
        Ring *ring;
        unsigned long long scanPos;
    };

    // The hints of one consumer thread (one per hazard record, like the
    // rings), written by that thread only, so that consumers do not bounce
    // shared lines between them on every pop.  Per ring, a cursor and the
    // tag seen at a position before which every entry was claimed (0: that
    // entry was not published yet), which also stays true: the tags tell
    // which ring holds the next claim without reading the producers' lines.
    // They are kept apart from the cursors, so that finding the next claim
    // is a scan of one short array.
    struct ConsumerView
    {
        const HX2HazardDomain::Record *owner;
        ConsumerView *next; // the queue's list of views
        Ring *seenRings = nullptr; // the list head when the view was last completed
        unsigned long long *nextTags = nullptr; // by ring ordinal; ~0 for a ring not listed yet
        Cursor *cursors = nullptr;
        int size = 0;
        ~ConsumerView()
        {
            delete[] nextTags;
            delete[] cursors;
        }
    };

    enum class Take { Taken, Empty, Pending };

    // What a consumer does with the item it has claimed, while it still lies
    // in its entry: moves it out (pop) or hands it to the caller (consume).
    // The item is destroyed in the entry afterwards either way.
    struct MoveOut
    {
        alignas(T) unsigned char storage[sizeof(T)];
        bool full = false;
        MoveOut() = default;
        MoveOut(const MoveOut &) = delete;
        MoveOut &operator=(const MoveOut &) = delete;
        ~MoveOut()
        {
            if (full)
                item()->~T();
        }
        T *item() { return std::launder(reinterpret_cast<T *>(storage)); }
        void operator()(T &in)
        {
            ::new (static_cast<void *>(storage)) T(std::move(in));
            full = true;
        }
        // Assigning may destroy the caller's old value: done once the
        // segment is no longer protected by this thread.
        void moveTo(T &out) { out = std::move(*item()); }
    };
    template <typename Use>
    struct UseInPlace
    {
        Use &use;
        void operator()(T &in) { use(in); }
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

    // The calling thread's ring (made on its first push).  `me` is the
    // caller's hazard record, its own or borrowed for this one operation.
    Ring *ownRing(const HX2HazardDomain::Record *me, bool borrowed)
    {
        hx2lfq::QueueCacheEntry &cached = hx2lfq::t_ringCache[m_serial & 7];
        if (!borrowed && cached.queue == m_serial)
            return static_cast<Ring *>(cached.object);
        Ring *r = m_rings.load(std::memory_order_acquire);
        while (r && r->owner != me)
            r = r->next;
        if (!r) {
            r = new Ring;
            Segment *first = m_segments.take();
            first->base = 0;
            r->head.store(first, std::memory_order_relaxed);
            r->ordinal = m_ringCount.fetch_add(1, std::memory_order_relaxed);
            r->tail = first;
            r->tailIdx = 0;
            r->owner = me;
            Ring *top = m_rings.load(std::memory_order_relaxed);
            do {
                r->next = top;
            } while (!m_rings.compare_exchange_weak(top, r, std::memory_order_release, std::memory_order_relaxed));
        }
        if (!borrowed) {
            cached.queue = m_serial;
            cached.object = r;
        }
        return r;
    }

    // The calling consumer's hints, brought up to date with the list of
    // rings.
    ConsumerView *ownView(const HX2HazardDomain::Record *me, bool borrowed)
    {
        hx2lfq::QueueCacheEntry &cached = hx2lfq::t_viewCache[m_serial & 7];
        ConsumerView *v = nullptr;
        if (!borrowed && cached.queue == m_serial) {
            v = static_cast<ConsumerView *>(cached.object);
        } else {
            v = m_views.load(std::memory_order_acquire);
            while (v && v->owner != me)
                v = v->next;
            if (!v) {
                v = new ConsumerView;
                v->owner = me;
                ConsumerView *top = m_views.load(std::memory_order_relaxed);
                do {
                    v->next = top;
                } while (!m_views.compare_exchange_weak(top, v, std::memory_order_release,
                                                        std::memory_order_relaxed));
            }
            if (!borrowed) {
                cached.queue = m_serial;
                cached.object = v;
            }
        }
        Ring *const rings = m_rings.load(std::memory_order_acquire);
        if (rings != v->seenRings)
            refreshView(v, rings);
        return v;
    }

    // Adds the rings made since the view was last completed.  New rings are
    // at the front of the list; a ring may be listed after a younger one, so
    // the whole list is walked (it happens once per new ring).
    static void refreshView(ConsumerView *v, Ring *rings)
    {
        int size = 0;
        for (Ring *r = rings; r; r = r->next)
            size = std::max(size, r->ordinal + 1);
        if (size > v->size) {
            unsigned long long *tags = new unsigned long long[size];
            Cursor *cursors = new Cursor[size];
            for (int i = 0; i < size; ++i) {
                tags[i] = i < v->size ? v->nextTags[i] : ~0ull;
                cursors[i] = i < v->size ? v->cursors[i] : Cursor{nullptr, 0};
            }
            delete[] v->nextTags;
            delete[] v->cursors;
            v->nextTags = tags;
            v->cursors = cursors;
            v->size = size;
        }
        for (Ring *r = rings; r; r = r->next) {
            Cursor &c = v->cursors[r->ordinal];
            if (!c.ring) {
                c.ring = r;
                v->nextTags[r->ordinal] = 0;
            }
        }
        v->seenRings = rings;
    }

    // Moves item into the queue (it is left moved-from).
    void enqueue(T &item)
    {
        enqueueWith([&](void *at) { ::new (at) T(std::move(item)); });
    }

    // Enqueues the item that make(void *) builds at the given place.
    template <typename Make>
    void enqueueWith(Make &&make)
    {
        HX2HazardDomain::Guard guard; // names this thread; protects nothing
        Ring *r = ownRing(guard.record(), guard.borrowed());
        Segment *seg = r->tail;
        int idx = r->tailIdx;
        if (idx == SegmentSize) {
            // Link the next segment and leave this one for good: from here
            // on the consumers may retire it.
            Segment *fresh = m_segments.take();
            fresh->base = seg->base + SegmentSize;
            seg->next.store(fresh, std::memory_order_release);
            r->tail = seg = fresh;
            idx = 0;
        }
        // The claims form a single modification order, and a
        // read-modify-write always reads the latest one: a push that starts
        // after another has returned gets a later claim whatever the memory
        // order.  The item itself is handed over by the release store of the
        // tag.
        const unsigned long long claim = m_enq.fetch_add(1, std::memory_order_relaxed);
        Entry &e = seg->entries[idx];
        make(static_cast<void *>(e.storage));
        e.tag.store(claim + 1, std::memory_order_release);
        r->tailIdx = idx + 1;
    }

    // Looks for the entry of claim k at the front of the hint's ring.  True
    // with the entry's segment protected in the guard's slot 1 and its
    // index; false when the ring's first unclaimed entry is another claim or
    // is not published.  Brings the hint forward on the way.
    bool probe(HX2HazardDomain::Guard &guard, Cursor &hint, unsigned long long &nextTag, unsigned long long k,
               Segment *&segOut, int &idxOut)
    {
        Ring *const r = hint.ring;
        const unsigned long long want = k + 1;
        for (;;) {
            Segment *seg = guard.protect(1, r->head);
            int idx = 0;
            if (hint.scanPos > seg->base)
                idx = int(std::min<unsigned long long>(hint.scanPos - seg->base, SegmentSize));
            for (; idx < SegmentSize; ++idx) {
                const unsigned long long tag = seg->entries[idx].tag.load(std::memory_order_acquire);
                if (tag == want) {
                    segOut = seg;
                    idxOut = idx;
                    hint.scanPos = seg->base + idx;
                    return true;
                }
                if (tag == 0 || tag > want) {
                    hint.scanPos = seg->base + idx;
                    nextTag = tag;
                    guard.clear(1);
                    return false;
                }
                // tag < want: claimed by another consumer already.
            }
            // Every entry of the head segment is claimed.  Once its producer
            // has moved on, it is retired (a consumer still taking one of
            // its items holds a hazard pointer to it).
            Segment *next = seg->next.load(std::memory_order_acquire);
            if (!next) {
                guard.clear(1);
                return false;
            }
            Segment *expected = seg;
            if (r->head.compare_exchange_strong(expected, next, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
                guard.clear(1);
                m_segments.retire(seg);
            }
        }
    }

    // Takes the first item.  An unpublished first item ends the search, as
    // FIFO order demands: pop() then answers Empty after a short pause; with
    // probeClaims the claim counter tells an empty queue (Empty) from one
    // whose first item is being published (Pending).  The claim counter is
    // read only when the hints do not tell where the first item is, so
    // that a consumer that keeps up does not take that line away from the
    // producers.
    template <typename Sink>
    Take dequeue(Sink &out, bool probeClaims)
    {
        HX2HazardDomain::Guard guard;
        ConsumerView *const view = ownView(guard.record(), guard.borrowed());
        unsigned long long k = m_deq.load(std::memory_order_acquire);
        // The usual case, kept short: the ring whose next entry was seen to
        // carry k still has it at the cursor.  Which ring that is changes at
        // random from one item to the next, so it is found without
        // branches.
        const unsigned long long want = k + 1;
        const unsigned long long *const nextTags = view->nextTags;
        int candidate = -1;
        for (int i = 0; i < view->size; ++i)
            candidate = nextTags[i] == want ? i : candidate;
        if (candidate >= 0) {
            Cursor &cursor = view->cursors[candidate];
            Segment *seg = guard.protect(1, cursor.ring->head);
            const unsigned long long idx = cursor.scanPos - seg->base; // huge when below base
            if (idx < (unsigned long long)SegmentSize
                && seg->entries[idx].tag.load(std::memory_order_acquire) == want
                && m_deq.compare_exchange_strong(k, want, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                take(guard, view, candidate, seg, int(idx), out);
                return Take::Taken;
            }
            guard.clear(1);
        }
        return dequeueSlow(guard, view, k, out, probeClaims);
    }

    // Moves out the item of the claimed entry seg->entries[idx], found in
    // the ring with the given ordinal, and leaves the hints for the next
    // look.
    template <typename Sink>
    void take(HX2HazardDomain::Guard &guard, ConsumerView *view, int ordinal, Segment *seg, int idx, Sink &out)
    {
        // The consumer visits the rings in claim order, a few entries of
        // each at a time: fetch this ring's coming lines ahead, so that
        // their misses overlap instead of stalling each claim in turn.
        if (idx + PrefetchAhead < SegmentSize)
            __builtin_prefetch(&seg->entries[idx + PrefetchAhead]);
        T *p = seg->entries[idx].item();
        out(*p);
        p->~T();
        // Everything up to this entry is claimed; note the tag of the entry
        // after it if it is there.
        view->cursors[ordinal].scanPos = seg->base + idx + 1;
        view->nextTags[ordinal] =
            idx + 1 < SegmentSize ? seg->entries[idx + 1].tag.load(std::memory_order_acquire) : 0;
        guard.clear(1);
    }

    // Everything else: hints that are out of date (other consumers took
    // items, a segment was left), several consumers racing for the same
    // claim, an empty queue or an unpublished first item.
    template <typename Sink>
    __attribute__((noinline)) Take dequeueSlow(HX2HazardDomain::Guard &guard, ConsumerView *view, unsigned long long k,
                                               Sink &out, bool probeClaims)
    {
        unsigned long long *const nextTags = view->nextTags;
        Cursor *const cursors = view->cursors;
        const int size = view->size;
        bool backedOff = false;
        int backoff = MinClaimBackoff;
        for (;;) {
            const unsigned long long want = k + 1;
            int found = -1;
            Segment *seg = nullptr;
            int idx = 0;
            // First the ring whose next entry was seen to carry k...
            bool known = false;
            for (int i = 0; i < size; ++i) {
                if (nextTags[i] == want) {
                    known = true;
                    if (probe(guard, cursors[i], nextTags[i], k, seg, idx))
                        found = i;
                    break;
                }
            }
            // ...else, when nobody has claimed k yet, the queue is empty: one
            // look at the claim counter costs less than a look at every
            // ring, each on a line that its producer is writing...
            if (found < 0 && !known && m_enq.load(std::memory_order_acquire) == k)
                return Take::Empty;
            // ...then every ring whose next entry is not known to come
            // later.  (A hint tag above k+1 is safe to trust: the entries
            // before it were claimed when it was seen, so either k is not
            // in that ring or k has been claimed meanwhile, which the check
            // of the delivery counter below catches.)
            for (int i = 0; i < size && found < 0; ++i) {
                if (nextTags[i] <= want && probe(guard, cursors[i], nextTags[i], k, seg, idx))
                    found = i;
            }
            if (found < 0) {
                const unsigned long long now = m_deq.load(std::memory_order_seq_cst);
                if (now != k) {
                    k = now; // another consumer took k: look again
                    continue;
                }
                if (probeClaims)
                    return k < m_enq.load(std::memory_order_seq_cst) ? Take::Pending : Take::Empty;
                if (backedOff)
                    return Take::Empty;
                backedOff = true;
                for (int i = 0; i < EmptyBackoff; ++i)
                    hx2lfq::cpuRelax();
                k = m_deq.load(std::memory_order_acquire);
                continue;
            }
            // Claim it; losing means another consumer took k, so look again.
            // (With a single consumer it never fails.)
            if (!m_deq.compare_exchange_strong(k, want, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                // k now holds the claim to look for.  Other consumers are
                // racing for the same items: give them a moment, which
                // costs less than fighting over the counter's line.
                guard.clear(1);
                for (int i = 0; i < backoff; ++i)
                    hx2lfq::cpuRelax();
                backoff = std::min(2 * backoff, MaxClaimBackoff);
                continue;
            }
            take(guard, view, found, seg, idx, out);
            return Take::Taken;
        }
    }

    // Read by every push and pop, written never: a line of its own, so that
    // neither side misses on it because the other wrote next to it.
    alignas(64) const unsigned long long m_serial;
    // Producers' line: the claim counter.
    alignas(64) std::atomic<unsigned long long> m_enq{0};
    // Consumers' line: the delivery counter and the list of rings (which
    // only grows, and only when a thread pushes for the first time).
    alignas(64) std::atomic<unsigned long long> m_deq{0};
    std::atomic<Ring *> m_rings{nullptr};
    std::atomic<ConsumerView *> m_views{nullptr};
    // Rarely touched.
    using Segments = HX2LFSegments<Segment>;
    alignas(64) Segments m_segments;
    std::atomic<int> m_ringCount{0};
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_waiting{0};
    const int m_capacity = DefaultCapacity;
    HX2BinarySignal m_notEmpty;
    HX2BinarySignal m_notFull;
};

#endif
