#ifndef HX2BINARYSIGNAL_H
#define HX2BINARYSIGNAL_H

#include <atomic>
#include <condition_variable>
#include <mutex>

// A binary wake-up signal: released or taken, no count.  It starts taken.
// take() returns at once (leaving it taken) when it is released, otherwise
// it blocks until a release or until the owner's stop flag is set.
// Releasing a released signal leaves it released, so two releases may
// merge into one.  The mutex is touched only when somebody sleeps.
//
// Header only: the queue releases one on every waiting push and pop.
class HX2BinarySignal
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

#endif
