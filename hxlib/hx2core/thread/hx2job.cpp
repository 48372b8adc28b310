/*
 * Runs bodies under named keys and keeps what pollers ask about each key: whether it runs, its
 * stage, progress and last outcome. start() runs a body on a detached thread and run() on the
 * caller's thread; both are refused with Busy while the key has any run. queue() instead lines
 * bodies up behind one worker thread per key, up to MaxWaiting. Each body's run ends through
 * HX2JobRun::finish(), which gives back its holds, records the outcome and queues failures for
 * takeFailure(). Copies of HX2Job share one state, held by shared_ptr so detached threads keep it
 * alive, and waitIdle() waits until no body or worker remains.
 */
#include "hx2job.h"

#include "hx2codes.h"
#include "hx2worker.h"

#include <QHash>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Keys whose runs have all ended are kept for their polls, the most recent
// ones up to this number; failed outcomes not taken yet likewise.
const int kKeptKeys = 256;
const int kKeptFailures = 64;

// A body waiting in a key's queue.
struct Waiting
{
    HX2Job::Body body;
    QList<HX2Job::Hold> holds;
};

// Per-key state read by status(); active is 1 for a start() or run() run, and can exceed 1 only
// through queue(), which counts each queued body until it ends.
struct KeyState
{
    int active = 0;        // runs working or waiting
    // Set by the first begin() or queue() of the key and never cleared afterwards.
    bool started = false;
    bool worker = false;   // a queue worker runs for the key
    // stage, done and total are reset only by begin(), so queued bodies carry on from the values
    // left before them.
    int stage = 0;
    qint64 done = 0;
    qint64 total = 0;
    // Overwritten by each end(), so it holds the most recently ended run's outcome.
    HX2Error outcome;
    std::deque<Waiting> waiting;
    quint64 used = 0;      // when the key was last started, for pruning
};

// Each non-empty hold is called once, in list order.
void giveBack(const QList<HX2Job::Hold> &holds)
{
    for (const HX2Job::Hold &hold : holds) {
        if (hold)
            hold();
    }
}

// What a refused start gives back: the holds, unless the caller keeps them.
QList<HX2Job::Hold> refusedHolds(const HX2Job::Start &how)
{
    // With keepHoldsOnRefusal nothing is called here and the holds stay with the caller.
    return how.keepHoldsOnRefusal ? QList<HX2Job::Hold>() : how.holds;
}

} // namespace

class HX2JobPrivate
{
public:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Optional external stop flag, only read; null makes quitting() false.
    const std::atomic<bool> *quit = nullptr;
    QHash<QString, KeyState> keys;
    // Outcomes of reported failed runs, oldest first, taken by takeFailure().
    std::deque<HX2Error> failures;
    int bodies = 0;  // bodies running, on workers or callers, with their aftermath
    // Stamped into KeyState::used, so a larger stamp means a more recent start.
    quint64 clock = 0;

    // With the mutex held: the key's state, made when new; the oldest idle
    // keys go when there are too many.
    KeyState &key(const QString &name)
    {
        auto it = keys.find(name);
        if (it != keys.end())
            return it.value();
        // Pruning happens only when a new key is added: each pass erases the idle key (no active
        // run, no worker) with the smallest stamp; with 256 keys one goes and the new key makes
        // 256 again.
        while (keys.size() >= kKeptKeys) {
            auto oldest = keys.end();
            for (auto k = keys.begin(); k != keys.end(); ++k) {
                if (k.value().active == 0 && !k.value().worker && (oldest == keys.end() || k.value().used < oldest.value().used))
                    oldest = k;
            }
            // When no key is idle nothing is erased and the map grows past kKeptKeys.
            if (oldest == keys.end())
                break;
            keys.erase(oldest);
        }
        return keys[name];
    }

    // With the mutex held: a run of the key begins.
    void begin(KeyState &state)
    {
        // Set to 1 rather than incremented, since callers begin only a key whose active is 0.
        state.active = 1;
        state.started = true;
        state.stage = 0;
        state.done = 0;
        state.total = 0;
        state.outcome = HX2Error();
        state.used = ++clock;
    }

    static void refuse(HX2Error &err, int code, const QString &text)
    {
        // The text is passed as the argument of "%s", not as the format itself.
        err.setError(code, "%s", text.toUtf8().constData());
    }

    // A run whose body has returned, or will never start.
    static void end(std::shared_ptr<HX2JobPrivate> p, const QString &name, const QList<HX2Job::Hold> &holds,
                    const HX2Error &outcome, bool report)
    {
        // Holds are called before the mutex is taken, so a hold that calls back into this job does
        // not deadlock on the non-recursive mutex.
        giveBack(holds);
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            KeyState &state = p->key(name);
            state.outcome = outcome;
            // Floored at zero so active never goes negative.
            if (state.active > 0)
                --state.active;
            // Only reported runs with a nonzero code are queued; past kKeptFailures the oldest
            // fall off.
            if (report && outcome.errcode() != 0) {
                p->failures.push_back(outcome);
                while (int(p->failures.size()) > kKeptFailures)
                    p->failures.pop_front();
            }
        }
        // Wakes waitIdle() after the lock is released.
        p->changed.notify_all();
    }

    void bodyDone()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Balances the ++bodies made by begin().
            --bodies;
        }
        changed.notify_all();
    }

    static void runBody(std::shared_ptr<HX2JobPrivate> p, QString name, QList<HX2Job::Hold> holds, const HX2Job::Body &body);
    static void startedThread(std::shared_ptr<HX2JobPrivate> p, QString name, QList<HX2Job::Hold> holds,
                              std::shared_ptr<HX2Job::Body> body);
    static void queueThread(std::shared_ptr<HX2JobPrivate> p, QString name);
};

class HX2JobRunPrivate
{
public:
    std::shared_ptr<HX2JobPrivate> job;
    QString key;
    QList<HX2Job::Hold> holds;
    // Set by finish(); after it own() returns null, so later setStage, setProgress and advance
    // calls change nothing.
    bool finished = false;

    // With the job's mutex held: the key's state while this run has it.
    KeyState *own()
    {
        if (finished)
            return nullptr;
        auto it = job->keys.find(key);
        return it == job->keys.end() ? nullptr : &it.value();
    }
};

HX2JobRun::HX2JobRun() : d(new HX2JobRunPrivate) {}

HX2JobRun::~HX2JobRun() = default;

QString HX2JobRun::key() const { return d->key; }

bool HX2JobRun::quitting() const { return d->job->quit && d->job->quit->load(); }

void HX2JobRun::setStage(int stage)
{
    std::lock_guard<std::mutex> lock(d->job->mutex);
    if (KeyState *state = d->own())
        state->stage = stage;
}

void HX2JobRun::setProgress(qint64 done, qint64 total)
{
    std::lock_guard<std::mutex> lock(d->job->mutex);
    if (KeyState *state = d->own()) {
        state->done = done;
        state->total = total;
    }
}

void HX2JobRun::advance(qint64 done)
{
    std::lock_guard<std::mutex> lock(d->job->mutex);
    if (KeyState *state = d->own())
        state->done += done;
}

void HX2JobRun::finish(const HX2Error &outcome)
{
    // A second call, such as runBody's after a body that finished itself, does nothing.
    if (d->finished)
        return;
    d->finished = true;
    // Given back and let go of before the run shows as finished.
    QList<HX2Job::Hold> holds;
    holds.swap(d->holds);
    giveBack(holds);
    holds.clear();
    // The holds were already called, so none are passed; report is true, so a failing outcome also
    // goes to takeFailure().
    HX2JobPrivate::end(d->job, d->key, QList<HX2Job::Hold>(), outcome, true);
}

void HX2JobPrivate::runBody(std::shared_ptr<HX2JobPrivate> p, QString name, QList<HX2Job::Hold> holds, const HX2Job::Body &body)
{
    HX2JobRun run;
    run.d->job = p;
    run.d->key = name;
    run.d->holds = std::move(holds);
    // An empty body still has its run finished at once.
    if (body)
        body(run);
    // Ends the run when the body did not finish it itself.
    run.finish();
}

void HX2JobPrivate::startedThread(std::shared_ptr<HX2JobPrivate> p, QString name, QList<HX2Job::Hold> holds,
                                  std::shared_ptr<HX2Job::Body> body)
{
    runBody(p, name, std::move(holds), *body);
    // What the body kept, and the thread's copies of what it was given, go
    // before the job says it is idle: whoever waited for that may then free
    // what they shared with the run.
    *body = HX2Job::Body();
    body.reset();
    name = QString();
    p->bodyDone();
}

void HX2JobPrivate::queueThread(std::shared_ptr<HX2JobPrivate> p, QString name)
{
    // Drains the key's queue one body at a time on this single thread, so a key's queued bodies
    // never overlap.
    for (;;) {
        Waiting next;
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            KeyState &state = p->key(name);
            // The empty check and the clearing of worker happen under the same lock as queue()'s
            // push, so no body is left waiting with no worker.
            if (state.waiting.empty()) {
                state.worker = false;
                name = QString();
                // The worker's share of bodies, counted in queue(), is dropped here instead of
                // through bodyDone().
                --p->bodies;
                p->changed.notify_all();
                return;
            }
            next = std::move(state.waiting.front());
            state.waiting.pop_front();
            state.used = ++p->clock;
        }
        runBody(p, name, std::move(next.holds), next.body);
    }
}

// The flag is only read, never owned by the job.
HX2Job::HX2Job(const std::atomic<bool> *quit) : d(std::make_shared<HX2JobPrivate>())
{
    d->quit = quit;
}

HX2Job::~HX2Job() = default;

// Copies share the same private state, so the same keys, failures and counts.
HX2Job::HX2Job(const HX2Job &other) = default;

HX2Job &HX2Job::operator=(const HX2Job &other) = default;

// A key that has a run working refuses another.
bool HX2Job::start(HX2Error &err, const Start &how, Body body)
{
    if (!begin(err, how))
        return false;
    // The thread receives the shared_ptr d, so the state outlives this HX2Job while the body runs.
    if (HX2Worker::startDetached(how.thread, &HX2JobPrivate::startedThread, d, how.key, how.holds,
                                 std::make_shared<Body>(std::move(body))))
        return true;
    // If the thread cannot start, the run begun above is ended unreported with ToolFailed (a
    // default text names the key), bodyDone() undoes begin()'s count, and the failure reaches the
    // caller only through err.
    HX2Error failure;
    failure.setError(HX2Codes::ToolFailed, "%s",
                     (how.failText.isEmpty() ? QStringLiteral("无法启动任务线程: ") + how.key : how.failText).toUtf8().constData());
    HX2JobPrivate::end(d, how.key, refusedHolds(how), failure, false);
    d->bodyDone();
    err = failure;
    return false;
}

bool HX2Job::queue(HX2Error &err, const Start &how, Body body)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        KeyState &state = d->key(how.key);
        // A full queue refuses with Busy; the holds go back after the lock is dropped.
        if (int(state.waiting.size()) >= MaxWaiting) {
            HX2JobPrivate::refuse(err, HX2Codes::Busy, how.busyText);
        } else {
            state.waiting.push_back(Waiting{std::move(body), how.holds});
            ++state.active;
            state.started = true;
            if (state.worker)
                return true;
            // Made under the lock: a body queued meanwhile either finds
            // this worker or makes its own, never neither.
            if (HX2Worker::startDetached(how.thread, &HX2JobPrivate::queueThread, d, how.key)) {
                state.worker = true;
                ++d->bodies;
                return true;
            }
            // Undoes the push and the count, leaving the queue and active as they were.
            state.waiting.pop_back();
            --state.active;
            HX2JobPrivate::refuse(err, HX2Codes::ToolFailed,
                                  how.failText.isEmpty() ? QStringLiteral("无法启动任务线程: ") + how.key : how.failText);
        }
    }
    // Both refusals arrive here with the mutex released.
    giveBack(refusedHolds(how));
    return false;
}

bool HX2Job::run(HX2Error &err, const Start &how, Body body)
{
    if (!begin(err, how))
        return false;
    // Runs on the caller's thread; returns true even for a failing outcome, which is recorded for
    // status() and takeFailure().
    HX2JobPrivate::runBody(d, how.key, how.holds, body);
    d->bodyDone();
    return true;
}

bool HX2Job::begin(HX2Error &err, const Start &how)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        KeyState &state = d->key(how.key);
        // Queued bodies count too, so start() and run() are refused while a key has a queue.
        if (state.active == 0) {
            d->begin(state);
            ++d->bodies;
            return true;
        }
        HX2JobPrivate::refuse(err, HX2Codes::Busy, how.busyText);
    }
    giveBack(refusedHolds(how));
    return false;
}

bool HX2Job::running(const QString &key) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->keys.constFind(key);
    // An unknown key is reported as not running.
    return it != d->keys.constEnd() && it.value().active > 0;
}

bool HX2Job::busy() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const KeyState &state : d->keys) {
        if (state.active > 0)
            return true;
    }
    return false;
}

HX2Job::Status HX2Job::status(const QString &key) const
{
    Status status;
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->keys.constFind(key);
    // An unknown key gives a default Status.
    if (it == d->keys.constEnd())
        return status;
    status.started = it.value().started;
    status.running = it.value().active > 0;
    status.stage = it.value().stage;
    status.done = it.value().done;
    status.total = it.value().total;
    status.outcome = it.value().outcome;
    return status;
}

void HX2Job::addWork(const QString &key, qint64 work)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    KeyState &state = d->key(key);
    // Work finished starts a new count: total 10 and done 10, adding 5, gives total 5, done 0;
    // total 10 and done 4 gives total 15, done 4.
    if (state.done >= state.total) {
        state.total = work;
        state.done = 0;
    } else {
        state.total += work;
    }
}

void HX2Job::advance(const QString &key, qint64 done)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Creates the key if needed and leaves total unchanged.
    d->key(key).done += done;
}

bool HX2Job::takeFailure(HX2Error &err)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->failures.empty())
        return false;
    // Failures are taken oldest first.
    err = d->failures.front();
    d->failures.pop_front();
    return true;
}

bool HX2Job::quitting() const { return d->quit && d->quit->load(); }

bool HX2Job::waitIdle(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    // Woken by end(), bodyDone() and a worker's exit; false when the timeout passes first. Idle
    // means no counted body or worker and no key with an active run.
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        if (d->bodies > 0)
            return false;
        for (const KeyState &state : d->keys) {
            if (state.active > 0)
                return false;
        }
        return true;
    });
}
