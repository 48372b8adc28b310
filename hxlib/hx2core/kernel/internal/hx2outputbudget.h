#ifndef HX2OUTPUTBUDGET_H
#define HX2OUTPUTBUDGET_H

#include <QtGlobal>

#include <atomic>

// The replies that the process's connections hold unsent (written, not yet
// taken by their peers), as its servers share them: the local channel and
// the TCP servers count what each connection holds here, and all together
// hold at most limit() bytes.  When a reply takes the total past it, the
// connections whose peers have gone longest without taking any of their
// output give way (they are closed) until the total is back within; a peer
// that reads is never the one that has waited longest, unless every peer
// holding output has stopped reading more recently still.  While the total
// is above half the limit, a connection that holds any unsent output runs
// no further command until its peer has read it (tight()).
class HX2OutputBudget
{
public:
    static constexpr qint64 DefaultLimit = qint64(128) * 1024 * 1024;

    // One connection's unsent output as the budget sees it.  A holder sets
    // what it holds with hold(); it must hold 0 again (hold(this, 0)) before
    // it is destroyed.
    class Holder
    {
    public:
        Holder() = default;
        virtual ~Holder();
        Holder(const Holder &) = delete;
        Holder &operator=(const Holder &) = delete;

        // Called from any thread with the budget's lock held: arrange for
        // the connection to close soon (queue its close) and return; it
        // must not call back into the budget.
        virtual void giveWay() = 0;
        // Whether it has been asked to give way (until it holds nothing).
        bool givingWay() const { return m_yielding.load(std::memory_order_acquire); }

    private:
        friend class HX2OutputBudget;
        qint64 m_held = 0;
        qint64 m_since = 0;  // when its output began to wait, or last went out in part
        int m_slot = -1;     // its place among the holders of output
        std::atomic<bool> m_yielding{false};
    };

    static qint64 limit();
    // For tests and the configuration; a limit below 1 MiB counts as 1 MiB.
    static void setLimit(qint64 bytes);
    // Bytes held unsent by every connection now.
    static qint64 total();
    static bool tight();
    // At least a sixteenth of the limit is held: some peers leave their
    // replies unread, and new connections' first commands wait their turn.
    static bool crowded();

    // The holder now holds `bytes` unsent (0: none, or it is closing).
    static void hold(Holder *holder, qint64 bytes);
};

#endif
