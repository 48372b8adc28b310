#ifndef HX2PROCESSPRIVATE_H
#define HX2PROCESSPRIVATE_H

#include "hx2process.h"

#include <future>
#include <memory>

#include <sys/types.h>

// The runs in flight in the process, against HX2Process::MaxRunning, and
// those of this thread (which never waits while it has one).
namespace HX2RunSlots {
// False when no place came free within the run's start time-out: a run
// waits for its turn no longer than it would wait for its program to start.
bool take(int waitMs);
void give();
// The places this thread holds.
int &heldByThread();
} // namespace HX2RunSlots

// A child nobody waits for any more: its pipes are drained (so it never
// blocks on a full pipe or dies of SIGPIPE) and it is reaped when it ends.
struct HX2Orphan
{
    pid_t pid = -1;
    int pidfd = -1;
    int outFd = -1;
    int errFd = -1;
    int inFd = -1;
    bool slot = false;  // its place among the runs in flight, given back once it is reaped
};

// Hands the orphan to a reaper thread.  Without one it is reaped here, on
// the owner's thread, which then waits for it: a tool that must not be cut
// off is never killed, nor left a zombie with its pipes open.
void hx2ReapOrphan(const HX2Orphan &orphan);

// The state of one run: its call and result, its place among the runs in
// flight, and either the real child (spawned, waited for and killed in
// hx2processprivate.cpp) or a test backend's pending answer.
class HX2ProcessPrivate
{
public:
    HX2ProcessCall call;
    HX2ProcessResult result;
    bool running = false;
    // Its place among the runs in flight (MaxRunning), and whether this
    // thread counts it as its own.
    bool slot = false;
    bool slotOfThread = false;

    bool takeSlot(int waitMs)
    {
        if (!HX2RunSlots::take(waitMs))
            return false;
        slot = slotOfThread = true;
        ++HX2RunSlots::heldByThread();
        return true;
    }
    // The run is over for its owner; `keepSlot` when a reaper holds the
    // place on until the child ends.
    void leaveSlot(bool keepSlot = false)
    {
        if (slotOfThread)
            --HX2RunSlots::heldByThread();
        slotOfThread = false;
        if (slot && !keepSlot)
            HX2RunSlots::give();
        slot = false;
    }

    // real child
    pid_t pid = -1;
    int pidfd = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    qint64 inWritten = 0;

    // test backend
    std::shared_ptr<HX2ProcessBackend> backend;
    std::future<HX2ProcessResult> pending;

    // Names what runs in the result, which a backend's answer replaces.
    void stamp()
    {
        result.program = call.program;
        result.argsWithheld = argsWithheld;
        result.args = argsWithheld ? QStringList() : call.args;
        result.finishMs = call.finishMs;
    }

    bool argsWithheld = false;

    bool startReal();
    bool waitReal(int finishMs);
    void collectExit(int status);
    void drainNonBlocking();
    void killReal();
    void closeAll();
};

#endif
