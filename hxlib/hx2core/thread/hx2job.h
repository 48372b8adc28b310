#ifndef HX2JOB_H
#define HX2JOB_H

#include "hx2error.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class HX2JobPrivate;
class HX2JobRunPrivate;

// What a run's body gets: its key, the quit flag, and the parts of its
// status that a poll reads.
class HX2JobRun
{
public:
    ~HX2JobRun();
    HX2JobRun(const HX2JobRun &) = delete;
    HX2JobRun &operator=(const HX2JobRun &) = delete;

    QString key() const;
    // The quit flag handed to the job: read it between steps and stop at
    // the next one once it is set.
    bool quitting() const;
    // A number the run's poll reads (which step it is at, say).
    void setStage(int stage);
    // The run's progress: done of total, or `done` more of it.
    void setProgress(qint64 done, qint64 total);
    void advance(qint64 done = 1);
    // The work is done: what the run holds is given back, then `outcome` is
    // kept for the poll and the key is free for the next run, in this
    // order.  What the body does after it (an announcement, a configuration
    // rebuilt) is its aftermath: nothing waits for it but waitIdle().  When
    // the body returns without calling it, the job calls it with no error.
    void finish(const HX2Error &outcome = HX2Error());

private:
    friend class HX2Job;
    friend class HX2JobPrivate;
    HX2JobRun();
    std::unique_ptr<HX2JobRunPrivate> d;
};

// Long operations: a body run on a worker thread of its own, once per key
// at a time, with a status that the command polling it reads (running or
// not, a stage, progress, and the outcome of the last run as an HX2Error).
//
// A run takes over what the command has claimed for it before the start
// (its devices, claimed first and probed while claimed) as "holds": each is
// given back once when the run finishes, before the run shows as finished.
// A refused start gives them back at once, or, when the Start says so,
// leaves them to the caller uncalled: a caller that made something for the
// run (a new volume) then undoes it while it still holds the claims, and
// lets them go after.  The job knows no device: a hold is whatever gives a
// claim back (EkDeviceClaim::hold() in the agent).
//
// Threads are made through HX2Worker: a thread that cannot be made is an
// error of the start, never an exception.  Copies of an HX2Job are handles
// to the same jobs, and a body may keep one (to queue further work or to
// count progress under another key); the jobs' state lives as long as any
// handle or running body, so a body may end after its starter has gone.
//
// A body gets copies of what it works on (a plan by value, handles such as
// this one or the claim registry) and reads nothing of its starter.
//
// The simplest user to copy is the RAID removal: EkRaid::remove
// (src/raid/ekraid.cpp) claims the array and its disks, starts the removal
// under the array's path with that claim as its hold, and raid_removing
// (EkRaidRouter) polls busy() and takeFailure().
class HX2Job
{
public:
    using Body = std::function<void(HX2JobRun &run)>;
    // Gives back something a run holds.
    using Hold = std::function<void()>;

    // How a run starts.
    struct Start
    {
        Start() = default;
        Start(const QString &key, const char *thread, const QList<Hold> &holds = QList<Hold>())
            : key(key), thread(thread), holds(holds)
        {
        }

        QString key;
        const char *thread = "hx2job";  // the worker thread's name (15 characters are kept)
        QList<Hold> holds;
        // The messages of a refused start: another run of the key works,
        // or its queue is full (Busy; empty: the code alone); no thread
        // could be made (ToolFailed; empty: the job's own words; also kept
        // as the outcome of a started run).
        QString busyText;
        QString failText;
        // A refused start (busy, full, no thread) leaves the holds to the
        // caller instead of giving them back: none is called, and the
        // caller, which still has them, gives them back itself.
        bool keepHoldsOnRefusal = false;
    };

    // What a poll sees of a key.
    struct Status
    {
        bool started = false;  // a run of the key has been started
        bool running = false;  // a run works or waits for its turn
        int stage = 0;
        qint64 done = 0;
        qint64 total = 0;
        HX2Error outcome;      // of the last run that finished
    };

    // Runs waiting in one key's queue, at the most.
    static constexpr int MaxWaiting = 100;

    // `quit`, when given, is the process's quit flag: it must outlive every
    // run, and runs read it through HX2JobRun::quitting().
    explicit HX2Job(const std::atomic<bool> *quit = nullptr);
    ~HX2Job();
    HX2Job(const HX2Job &other);
    HX2Job &operator=(const HX2Job &other);

    // Starts the body on a thread of its own.  Refused (false, the holds
    // given back unless the caller keeps them, `err` filled) while a run of
    // the key works, and when no thread can be made.  A start resets the
    // key's stage, progress and outcome.
    bool start(HX2Error &err, const Start &how, Body body);
    // Puts the body in the key's queue: one worker thread per key runs the
    // queued bodies one after the other, in the order they came.  Refused
    // when MaxWaiting bodies wait, and when no worker can be made.
    bool queue(HX2Error &err, const Start &how, Body body);
    // Runs the body on the caller's thread, as a start would on a thread of
    // its own (refused the same way while the key works).
    bool run(HX2Error &err, const Start &how, Body body);

    bool running(const QString &key) const;
    // Whether any key has a run working or waiting.
    bool busy() const;
    Status status(const QString &key) const;
    // Progress counted for the key from outside its runs: work to do, and
    // work done.  Work added once everything counted is done starts a new
    // count.
    void addWork(const QString &key, qint64 work);
    void advance(const QString &key, qint64 done);
    // The oldest failed outcome not taken yet: true, once for each, with
    // its code and message in `err`.
    bool takeFailure(HX2Error &err);
    bool quitting() const;

    // For tests: waits until no run works or waits and every body has
    // returned (its aftermath included); false when the time ran out.
    bool waitIdle(int timeoutMs) const;

private:
    // Takes the key for a run, or refuses.
    bool begin(HX2Error &err, const Start &how);

    std::shared_ptr<HX2JobPrivate> d;
};

#endif
