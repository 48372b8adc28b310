#ifndef HX2HANDOFF_H
#define HX2HANDOFF_H

#include <any>
#include <memory>
#include <utility>

class HX2HandoffPrivate;

// Hands items from the threads that produce them to the one thread that
// consumes them, through the framework's lock-free queue (its capacity of
// 10000 included): pushWait() waits while the queue is full, popWait()
// while it is empty.  Items travel type-erased so that users need not see
// the queue's internals; HX2Handoff<T> below is the typed face.
class HX2HandoffBase
{
public:
    HX2HandoffBase();
    ~HX2HandoffBase();
    HX2HandoffBase(const HX2HandoffBase &) = delete;
    HX2HandoffBase &operator=(const HX2HandoffBase &) = delete;

    // Items queued now.
    int count() const;

protected:
    void pushAny(std::any &&item);
    bool popAny(std::any &item);

private:
    std::unique_ptr<HX2HandoffPrivate> d;
};

template <typename T>
class HX2Handoff : public HX2HandoffBase
{
public:
    void pushWait(T item) { pushAny(std::any(std::move(item))); }
    // False only while the queue is being destroyed.
    bool popWait(T &out)
    {
        std::any item;
        if (!popAny(item))
            return false;
        out = std::any_cast<T &&>(std::move(item));
        return true;
    }
};

#endif
