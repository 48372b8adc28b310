#include "hx2outputbudget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<HX2OutputBudget::Holder *> g_holders;  // those that hold any output
std::atomic<qint64> g_total{0};
std::atomic<qint64> g_limit{HX2OutputBudget::DefaultLimit};
qint64 g_yielding = 0;  // held by holders asked to give way, not yet gone

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

HX2OutputBudget::Holder::~Holder()
{
    // A holder clears itself before it goes (giveWay() must not reach a
    // holder being destroyed); this is the last resort.
    Q_ASSERT(m_held == 0);
    if (m_held != 0)
        HX2OutputBudget::hold(this, 0);
}

qint64 HX2OutputBudget::limit() { return g_limit.load(std::memory_order_relaxed); }

void HX2OutputBudget::setLimit(qint64 bytes) { g_limit.store(qMax<qint64>(bytes, 1024 * 1024), std::memory_order_relaxed); }

qint64 HX2OutputBudget::total() { return g_total.load(std::memory_order_relaxed); }

bool HX2OutputBudget::tight() { return total() > limit() / 2; }

bool HX2OutputBudget::crowded() { return total() >= limit() / 16; }

void HX2OutputBudget::hold(Holder *holder, qint64 bytes)
{
    bytes = qMax<qint64>(0, bytes);
    std::lock_guard<std::mutex> lock(g_mutex);
    const qint64 was = holder->m_held;
    if (bytes == was)
        return;
    if (bytes < was || was == 0)
        holder->m_since = nowMs();
    holder->m_held = bytes;
    if (holder->m_yielding.load(std::memory_order_relaxed))
        g_yielding += bytes - was;
    const qint64 total = g_total.fetch_add(bytes - was, std::memory_order_relaxed) + bytes - was;
    if (bytes == 0) {
        // Out of the list: the last holder takes its place.
        const int slot = holder->m_slot;
        if (slot >= 0) {
            g_holders[size_t(slot)] = g_holders.back();
            g_holders[size_t(slot)]->m_slot = slot;
            g_holders.pop_back();
        }
        holder->m_slot = -1;
        holder->m_yielding.store(false, std::memory_order_release);
        return;
    }
    if (holder->m_slot < 0) {
        holder->m_slot = int(g_holders.size());
        g_holders.push_back(holder);
    }
    const qint64 limit = g_limit.load(std::memory_order_relaxed);
    if (total - g_yielding <= limit)
        return;
    // Past the limit: the output that has waited longest goes first.
    std::vector<Holder *> order;
    order.reserve(g_holders.size());
    for (Holder *h : g_holders) {
        if (!h->m_yielding.load(std::memory_order_relaxed))
            order.push_back(h);
    }
    std::sort(order.begin(), order.end(), [](const Holder *a, const Holder *b) { return a->m_since < b->m_since; });
    for (Holder *h : order) {
        if (total - g_yielding <= limit)
            break;
        h->m_yielding.store(true, std::memory_order_release);
        g_yielding += h->m_held;
        h->giveWay();
    }
}
