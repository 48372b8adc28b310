#ifndef HX2WORKER_H
#define HX2WORKER_H

#include <functional>
#include <memory>
#include <type_traits>

class HX2WorkerPrivate;

// A thread of the system's own, made without exceptions: when the system
// cannot make one, start() says so and nothing has run.
//
// Detached workers (RAID creation and removal, and every later long
// operation) are started with startDetached() and follow one pattern, which
// its signature enforces as far as a compiler can:
//   - the body is a plain function; it gets its own copies of its arguments;
//   - state shared with the object that started it (flags, counters, the
//     owner to signal) goes by std::shared_ptr, so it outlives that object;
//   - what the work is (paths, levels, claims) goes by value, as a plan;
//   - the body makes its own tool objects (its own EkDisk, say) and reads
//     nothing of the starting thread once startDetached() has returned.
// Nothing joins a detached worker; a long operation tells its end through
// its shared state, which the command that polls it reads.
//
// Every thread of the system is started here: a thread that cannot be made
// is a false from start() or startDetached(), which the caller answers
// (drops the work, runs it itself, or reports the failure); it never
// throws and never ends the program.
class HX2Worker
{
public:
    // `name` (up to 15 characters) names the thread for ps and debuggers.
    explicit HX2Worker(std::function<void()> body, const char *name = nullptr);
    // A started thread that was neither joined nor detached is joined here.
    ~HX2Worker();
    HX2Worker(const HX2Worker &) = delete;
    HX2Worker &operator=(const HX2Worker &) = delete;

    bool start();
    // Started, and neither joined nor detached yet.
    bool joinable() const;
    void join();
    void detach();
    // Runs the body on the caller's thread instead, when start() failed.
    void runHere();

    template <typename Fn, typename... Args>
    static bool startDetached(const char *name, Fn fn, Args... args)
    {
        static_assert(std::is_function<std::remove_pointer_t<Fn>>::value,
                      "a worker body is a plain function: it captures nothing of its starter");
        static_assert(!std::disjunction<std::is_pointer<Args>...>::value,
                      "a worker gets values or shared pointers, never raw pointers");
        // The body's arguments are moved into the call, so that once the
        // body returns the thread keeps no copy of them.
        return startBody(std::function<void()>([fn, args...]() mutable { fn(std::move(args)...); }), name);
    }

    // Runs `work(i)` for every i of [0, count) on up to `threads` threads,
    // the caller's among them, each taking the next index until none is
    // left; returns once every index is done.  A thread that cannot be made
    // leaves its share to the others: with none, the caller does it all.
    // `work` must allow calls from several threads at once.
    static void forEach(int count, int threads, const char *name, const std::function<void(int index)> &work);

    // Waits until every detached worker has ended: its body has returned
    // and all it was given is destroyed.  For owners of what detached
    // workers use (a test's fake tool runner, say) that must outlive them.
    // False when some still run after `timeoutMs`.
    static bool waitDetached(int timeoutMs);

    // Test seam: the next `count` starts (of any worker, in the whole
    // process) fail as if the system had no thread left; 0 ends it.
    static void failNextStarts(int count);

private:
    static bool startBody(std::function<void()> body, const char *name);

    std::unique_ptr<HX2WorkerPrivate> d;
};

#endif
