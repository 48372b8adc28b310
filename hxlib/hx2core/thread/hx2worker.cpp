#include "hx2worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <vector>

#include <pthread.h>

class HX2WorkerPrivate
{
public:
    std::function<void()> *body = nullptr;  // owned here until a thread takes it
    char name[16] = {0};
    pthread_t thread{};
    bool started = false;
};

namespace {

struct Start
{
    std::function<void()> *body;
    char name[16];
    bool detached;
};

// Detached workers still running, for waitDetached().  Never destroyed: a
// detached worker may still be ending while the program exits.
struct Detached
{
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

Detached &detached()
{
    static Detached *const state = new Detached;
    return *state;
}

void detachedStarting()
{
    std::lock_guard<std::mutex> lock(detached().mutex);
    ++detached().running;
}

void detachedEnded()
{
    std::lock_guard<std::mutex> lock(detached().mutex);
    --detached().running;
    detached().ended.notify_all();
}

void *trampoline(void *arg)
{
    std::unique_ptr<Start> start(static_cast<Start *>(arg));
    {
        std::unique_ptr<std::function<void()>> body(start->body);
        if (start->name[0])
            ::pthread_setname_np(::pthread_self(), start->name);
        (*body)();
    }
    // Counted out only once the body and everything it captured are gone,
    // so that whoever waited for it may free what they shared.
    if (start->detached)
        detachedEnded();
    return nullptr;
}

std::atomic<int> g_failingStarts{0};

// One start that the test seam turns into a failure, while it has any.
bool failThisStart()
{
    int left = g_failingStarts.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_failingStarts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Takes the body over when a thread was made; leaves it with the caller otherwise.
bool launch(std::function<void()> *&body, const char *name, pthread_t &thread, bool detached)
{
    if (failThisStart())
        return false;
    Start *start = new Start{body, {0}, detached};
    std::strncpy(start->name, name, sizeof start->name - 1);
    if (detached)
        detachedStarting();
    if (::pthread_create(&thread, nullptr, &trampoline, start) != 0) {
        delete start;
        if (detached)
            detachedEnded();
        return false;
    }
    body = nullptr;
    return true;
}

} // namespace

HX2Worker::HX2Worker(std::function<void()> body, const char *name) : d(std::make_unique<HX2WorkerPrivate>())
{
    d->body = new std::function<void()>(std::move(body));
    if (name)
        std::strncpy(d->name, name, sizeof d->name - 1);
}

HX2Worker::~HX2Worker()
{
    join();
    delete d->body;
}

bool HX2Worker::start()
{
    if (d->started || !d->body)
        return false;
    d->started = launch(d->body, d->name, d->thread, false);
    return d->started;
}

bool HX2Worker::joinable() const
{
    return d->started;
}

void HX2Worker::join()
{
    if (d->started)
        ::pthread_join(d->thread, nullptr);
    d->started = false;
}

void HX2Worker::detach()
{
    if (d->started)
        ::pthread_detach(d->thread);
    d->started = false;
}

void HX2Worker::runHere()
{
    if (d->body)
        (*d->body)();
}

bool HX2Worker::startBody(std::function<void()> body, const char *name)
{
    std::function<void()> *owned = new std::function<void()>(std::move(body));
    pthread_t thread{};
    if (!launch(owned, name ? name : "", thread, true)) {
        delete owned;
        return false;
    }
    ::pthread_detach(thread);
    return true;
}

void HX2Worker::forEach(int count, int threads, const char *name, const std::function<void(int index)> &work)
{
    std::atomic<int> next{0};
    const auto share = [&next, count, &work] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    };
    // Joined before `next` and `work` go, by the helpers' destructors at the latest.
    std::vector<std::unique_ptr<HX2Worker>> helpers;
    for (int t = 1; t < threads && t < count; ++t) {
        auto helper = std::make_unique<HX2Worker>(share, name);
        if (helper->start())
            helpers.push_back(std::move(helper));
    }
    share();
    for (const std::unique_ptr<HX2Worker> &helper : helpers)
        helper->join();
}

bool HX2Worker::waitDetached(int timeoutMs)
{
    Detached &state = detached();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&state] { return state.running == 0; });
}

void HX2Worker::failNextStarts(int count)
{
    g_failingStarts.store(count > 0 ? count : 0, std::memory_order_relaxed);
}
