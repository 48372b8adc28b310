/*
 * Backs the type-erased handoff with one private lock-free queue of std::any, whose waiting push
 * and pop give the blocking behaviour.
 */
#include "hx2handoff.h"

#include "hx2lfqueue.h"

class HX2HandoffPrivate
{
public:
    HX2LFQueue<std::any> queue;
};

HX2HandoffBase::HX2HandoffBase() : d(std::make_unique<HX2HandoffPrivate>()) {}

HX2HandoffBase::~HX2HandoffBase() = default;

int HX2HandoffBase::count() const { return d->queue.count(); }

void HX2HandoffBase::pushAny(std::any &&item) { d->queue.pushWait(std::move(item)); }

bool HX2HandoffBase::popAny(std::any &item) { return d->queue.popWait(item); }
