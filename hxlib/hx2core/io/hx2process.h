#ifndef HX2PROCESS_H
#define HX2PROCESS_H

#include "hx2codes.h"
#include "hx2system.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class HX2Error;

// What one run of a system tool did.
struct HX2ProcessResult
{
    bool started = false;     // the program was found and executed
    bool finished = false;    // it ended within its finish time-out
    bool normalExit = false;  // it exited rather than being killed by a signal
    int exitCode = -1;
    QByteArray out;           // standard output
    QByteArray err;           // standard error
    // What ran, for the messages of HX2Process::check (set by the runner).
    QString program;
    QStringList args;         // empty when the arguments carry a secret
    bool argsWithheld = false;
    int finishMs = -1;        // the finish time-out it was given
    // Why it did not start, when the system said (an errno: EMFILE when the
    // pipes found no descriptor, say); 0 when the program was not found.
    int startErrno = 0;

    // The only success: started, finished in time, exited normally with 0.
    bool ok() const { return started && finished && normalExit && exitCode == 0; }
};

// What happens to a tool still running when its owner gives up on it.
enum class HX2OnTimeout {
    Kill,    // kill its process group and reap it
    Detach   // let it run to its end under a reaper (tools that must never be cut off)
};

class HX2ProcessBackend;
class HX2ProcessPrivate;

// The one way the system runs a tool: argv without a shell, the program
// looked up on PATH, stdin from the given bytes (or /dev/null), stdout and
// stderr captured.  Children start in their own process group with default
// signal dispositions, an empty signal mask and no inherited descriptors,
// and with LC_ALL=C.UTF-8 so that the texts the parsers read are the
// tools' own English, UTF-8 output.
class HX2Process
{
public:
    // Runs in flight at once, in the whole process.  A run's pipes take up
    // to six descriptors while it starts, so these fit the descriptors the
    // servers keep free for tools (64); a run started beyond them waits
    // for its turn (in start()) up to its start time-out, and then fails
    // as not started (EAGAIN).  A thread that already
    // has a run in flight is not made to wait for a second one (it could
    // wait for itself); the system's code runs one tool at a time per
    // thread.
    static constexpr int MaxRunning = 8;

    // The time-outs of an ordinary tool run, in milliseconds: to start, and
    // to finish once started.  A tool with a reason for another bound (a
    // format, a long copy) names its own finish time-out.
    static constexpr int StartMs = 10000;
    static constexpr int FinishMs = 30000;

    HX2Process(const QString &program, const QStringList &args);
    ~HX2Process();  // a child still running is killed or detached (setOnTimeout)
    HX2Process(const HX2Process &) = delete;
    HX2Process &operator=(const HX2Process &) = delete;

    void setInput(const QByteArray &bytes);
    void setOnTimeout(HX2OnTimeout policy);
    // The arguments carry a secret: results and log lines name the program only.
    void setArgsWithheld(bool withheld);

    // Starts the tool without waiting for it; finishMs is the time-out that
    // waitFinished() applies.
    bool start(int startMs = StartMs, int finishMs = FinishMs);
    // Waits for the end; false when the time-out passed first (the tool is
    // then still running).  A negative time-out waits for ever.
    bool waitFinished();
    bool waitFinished(int finishMs);
    void kill();
    bool isRunning() const;
    const HX2ProcessResult &result() const;

    // A timed run: started within startMs, finished within finishMs.
    static HX2ProcessResult run(const QString &program, const QStringList &args, int startMs, int finishMs,
                                const QByteArray &input = QByteArray(),
                                HX2OnTimeout onTimeout = HX2OnTimeout::Kill);
    // A run waited for without a time-out whose result does not matter.
    static void runWaited(const QString &program, const QStringList &args);
    // Started and never waited for; a reaper collects it.
    static bool startDetached(const QString &program, const QStringList &args);

    // The one judgement of a run.  True when it started, finished in time,
    // exited normally and returned 0 (any code with AnyExitCode, for tools
    // whose exit code reports findings).  Otherwise `err` gets `code` and the
    // cause, and the cause is logged as a warning (unless Quiet):
    //   "<program>: 无法启动(程序不存在或不可执行)"      not started: not found
    //   "<program>: 无法启动(EMFILE: 描述符已用尽)"       not started: no descriptor
    //                                                    (ENFILE likewise; another
    //                                                    cause by its errno name)
    //   "<program>: 超时(<n> 秒内未结束)"                  timed out
    //   "<program>: 异常终止"                              killed by a signal
    //   "<program>: 退出码 <n>: <first lines of stderr>"   bad exit code
    // With QuoteStderr a tool that ran and failed leaves its standard error
    // alone (up to its first NUL) as the message, for replies that quote the
    // tool; the cause stays in the log.
    enum CheckOption { AnyExitCode = 0x1, QuoteStderr = 0x2, Quiet = 0x4 };
    static bool check(const HX2ProcessResult &result, HX2Error &err, int code = HX2Codes::ToolFailed, int options = 0);
    // The same judgement for a run whose failure only gets logged.
    static bool check(const HX2ProcessResult &result, int options = 0);
    // The cause check() would give; empty for a successful run.
    static QString failureText(const HX2ProcessResult &result, int options = 0);

    // Test seam: a backend in place of the real tools (null: real tools).
    static void setBackend(std::shared_ptr<HX2ProcessBackend> backend);
    static std::shared_ptr<HX2ProcessBackend> backend();

private:
    std::unique_ptr<HX2ProcessPrivate> d;
};

// One run as the runner sees it; a test backend answers from this.
struct HX2ProcessCall
{
    enum Mode { Timed, Waited, Detached };
    QString program;
    QStringList args;
    QByteArray input;
    int startMs = HX2Process::StartMs;
    int finishMs = HX2Process::FinishMs;  // -1: no time-out
    Mode mode = Timed;
    HX2OnTimeout onTimeout = HX2OnTimeout::Kill;
};

// Replaces the real tools, for tests: answers each call (it may block to
// imitate a slow tool, up to call.finishMs) and may record it.  It may also
// present canned devices and kernel files (/proc, /sys) to the system seam
// (HX2System); returning false from those falls through to the real system.
class HX2ProcessBackend
{
public:
    virtual ~HX2ProcessBackend();
    virtual HX2ProcessResult execute(const HX2ProcessCall &call) = 0;
    virtual bool probeDevice(const QString &path, HX2DeviceState &state);
    virtual bool readSystemFile(const QString &path, QByteArray &content);
    // Whether execute() may run on the thread that starts the tool rather
    // than a thread of its own: only for a backend whose answers never
    // wait (fuzzing, where a thread per run costs more than the run).
    virtual bool answersAtOnce() const;
};

#endif
