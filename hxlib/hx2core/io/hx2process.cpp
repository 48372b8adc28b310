/*
 * Runs one system tool, either through a process-wide test backend or through the real runner in
 * HX2ProcessPrivate, and turns the result into one cause text. start() reads the backend once and
 * keeps it in d for the whole run. With a backend, the answer arrives as a future, filled inline
 * or by a detached worker thread, and waitFinished() takes it. Without one, start, wait and kill
 * go to the private's real-process methods. A started run holds a slot from takeSlot(), which the
 * destructor gives back in every case; the caller starts once, then waits.
 */
#include "hx2process.h"

#include "hx2error.h"
#include "hx2log.h"
#include "hx2logger.h"
#include "hx2processprivate.h"
#include "hx2utils.h"
#include "hx2worker.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>

HX2ProcessBackend::~HX2ProcessBackend() = default;

// The default hooks answer nothing, so HX2System falls through to the real system, and each fake
// call gets a thread of its own.
bool HX2ProcessBackend::probeDevice(const QString &, HX2DeviceState &) { return false; }

bool HX2ProcessBackend::readSystemFile(const QString &, QByteArray &) { return false; }

bool HX2ProcessBackend::answersAtOnce() const { return false; }

namespace {

// Guards g_backend, which setBackend() may replace while other threads start tools; backend()
// hands out a shared_ptr, so a run keeps its backend alive after a replacement.
std::mutex g_backendMutex;
std::shared_ptr<HX2ProcessBackend> g_backend;

// A test backend's answer to one call, on a thread of its own.
void answerCall(std::shared_ptr<HX2ProcessBackend> backend, HX2ProcessCall call,
                std::shared_ptr<std::promise<HX2ProcessResult>> answer)
{
    // set_value stores the answer for the future in the HX2Process; if that object was destroyed
    // meanwhile, the answer is simply never read.
    answer->set_value(backend->execute(call));
}

} // namespace

HX2Process::HX2Process(const QString &program, const QStringList &args) : d(std::make_unique<HX2ProcessPrivate>())
{
    d->call.program = program;
    d->call.args = args;
    d->stamp();
}

HX2Process::~HX2Process()
{
    if (d->running) {
        if (d->backend) {
            // The backend's answer is abandoned; its thread holds its own state.
        } else if (d->call.onTimeout == HX2OnTimeout::Detach) {
            hx2ReapOrphan(HX2Orphan{d->pid, d->pidfd, d->outFd, d->errFd, d->inFd, d->slot});
            // Cleared because hx2ReapOrphan now holds these descriptors, while closeAll() below
            // still runs.
            d->pidfd = d->outFd = d->errFd = d->inFd = -1;
            d->leaveSlot(true);
        } else {
            d->killReal();
        }
    }
    d->leaveSlot();
    d->closeAll();
}

void HX2Process::setInput(const QByteArray &bytes) { d->call.input = bytes; }

void HX2Process::setOnTimeout(HX2OnTimeout policy) { d->call.onTimeout = policy; }

void HX2Process::setArgsWithheld(bool withheld)
{
    d->argsWithheld = withheld;
    d->stamp();
}

bool HX2Process::start(int startMs, int finishMs)
{
    // An object runs at most once. A start refused by the NUL check or the slot wait leaves both
    // flags false, so start() may be called again.
    if (d->running || d->result.started)
        return false;
    d->call.startMs = startMs;
    d->call.finishMs = finishMs;
    d->stamp();
    // execve reads its arguments as C strings: one holding a NUL would reach
    // the tool cut short, naming another thing than the one checked.
    bool cut = d->call.program.contains(QChar(0));
    for (const QString &a : d->call.args)
        cut = cut || a.contains(QChar(0));
    if (cut) {
        // The name is logged only up to its first NUL: a program "ls" followed by a NUL and "x" is
        // logged as "ls".
        HX2Logger::report(HX2Logger::Warn, QStringLiteral("tool"), d->call.program.section(QChar(0), 0, 0), "%s",
                          "an argument holds a NUL byte: not run");
        d->result.startErrno = EINVAL;
        return false;
    }
    // Kept in d so that wait and kill use the same backend as this start, even if setBackend()
    // changes it meanwhile.
    d->backend = HX2Process::backend();
    // Beyond the runs in flight, this one waits for its turn.
    if (!d->takeSlot(startMs)) {
        d->result.startErrno = EAGAIN;
        return false;
    }
    if (d->backend) {
        // Taken out of d, so nothing handed to the worker refers to d, which the destructor may
        // free while the fake is still answering.
        const HX2ProcessCall call = d->call;
        std::shared_ptr<HX2ProcessBackend> backend = d->backend;
        // Here execute() runs inline, so start() blocks for the fake's whole answer, and the
        // future is ready before start() returns.
        if (backend->answersAtOnce()) {
            std::promise<HX2ProcessResult> answer;
            answer.set_value(backend->execute(call));
            d->pending = answer.get_future();
        } else {
            auto answer = std::make_shared<std::promise<HX2ProcessResult>>();
            d->pending = answer->get_future();
            if (!HX2Worker::startDetached("ek-fake-tool", &answerCall, backend, call, answer)) {
                // No thread to answer on: the run has not started.
                d->pending = std::future<HX2ProcessResult>();
                d->result.startErrno = EAGAIN;
                d->leaveSlot();
                return false;
            }
        }
        // Whether the fake tool "started" is part of its answer; a run is
        // only reported as not started once that answer is known.
        d->running = true;
        d->result.started = true;
        return true;
    }
    if (d->startReal())
        return true;
    // The slot is given back here; startReal() decides what result records about the failure.
    d->leaveSlot();
    return false;
}

bool HX2Process::waitFinished() { return waitFinished(d->call.finishMs); }

bool HX2Process::waitFinished(int finishMs)
{
    // Not running means never started or already collected, so a second wait repeats the first
    // answer.
    if (!d->running)
        return d->result.finished;
    if (d->backend) {
        // The fake honours the time-out itself; the slack only guards a test
        // whose fake never answers.
        if (finishMs >= 0 && d->pending.wait_for(std::chrono::milliseconds(finishMs + 2000)) != std::future_status::ready)
            return false;
        // The answer replaces the whole result, startErrno and started included. get() may be
        // taken only once, which running = false below ensures.
        d->result = d->pending.get();
        d->stamp();
        d->running = false;
        d->leaveSlot();
        return d->result.finished;
    }
    return d->waitReal(finishMs);
}

void HX2Process::kill()
{
    if (!d->running)
        return;
    if (d->backend)
        return;  // a fake run ends on its own; its answer is dropped
    d->killReal();
}

bool HX2Process::isRunning() const { return d->running; }

const HX2ProcessResult &HX2Process::result() const { return d->result; }

HX2ProcessResult HX2Process::run(const QString &program, const QStringList &args, int startMs, int finishMs,
                                 const QByteArray &input, HX2OnTimeout onTimeout)
{
    // A local object: a child that did not finish is killed or detached by its destructor when
    // run() returns, following onTimeout.
    HX2Process process(program, args);
    process.setInput(input);
    process.setOnTimeout(onTimeout);
    if (process.start(startMs, finishMs))
        process.waitFinished();
    return process.result();
}

void HX2Process::runWaited(const QString &program, const QStringList &args)
{
    HX2Process process(program, args);
    // The mode is recorded in the call for a test backend. A time-out of -1 on both start and wait
    // means no limit, and check() logs a failure as a warning.
    process.d->call.mode = HX2ProcessCall::Waited;
    if (process.start(StartMs, -1))
        process.waitFinished(-1);
    check(process.result());
}

bool HX2Process::startDetached(const QString &program, const QStringList &args)
{
    HX2Process process(program, args);
    process.d->call.mode = HX2ProcessCall::Detached;
    process.setOnTimeout(HX2OnTimeout::Detach);
    // The run stays in flight when this returns, so the Detach policy makes the destructor hand it
    // to the reaper.
    if (!process.start(StartMs, -1))
        return check(process.result());
    return true;  // the destructor hands the child (or the fake's answer) to a reaper
}

namespace {

// The first few non-empty lines of a tool's text, up to its first NUL, on one line.
QString firstLines(const QByteArray &bytes)
{
    // Blank lines are skipped, each kept line is cut to 300 characters plus "...", and at most
    // three are kept: "a; b; c".
    QStringList lines;
    for (const QString &raw : toLines(bytes)) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        lines.append(line.size() > 300 ? line.left(300) + QStringLiteral("...") : line);
        if (lines.size() == 3)
            break;
    }
    return lines.join(QStringLiteral("; "));
}

QString commandLine(const HX2ProcessResult &r)
{
    // With withheld arguments, only the program and a marker are shown; otherwise they are joined
    // by spaces and cut to 500 characters.
    QString line = r.program;
    if (r.argsWithheld)
        return line + QStringLiteral(" (参数略)");
    for (const QString &a : r.args)
        line += QLatin1Char(' ') + a;
    return line.size() > 500 ? line.left(500) + QStringLiteral("...") : line;
}

bool succeeded(const HX2ProcessResult &r, int options)
{
    // Like ok(), except that AnyExitCode accepts any code; a normal exit is still required.
    return r.started && r.finished && r.normalExit && (r.exitCode == 0 || (options & HX2Process::AnyExitCode));
}

void logFailure(const HX2ProcessResult &r, const QString &cause)
{
    HX2Logger::report(HX2Logger::Warn, QStringLiteral("tool"), r.program, "%s -> %s",
                      HX2Log::cut(commandLine(r)).constData(), HX2Log::cut(cause).constData());
}

} // namespace

QString HX2Process::failureText(const HX2ProcessResult &r, int options)
{
    if (succeeded(r, options))
        return QString();
    // The first failing condition names the cause, in order: not started, not finished, abnormal
    // exit, exit code.
    if (!r.started) {
        // For want of descriptors (or another cause the system gave) the
        // program is not to blame.
        if (r.startErrno == EMFILE)
            return r.program + QStringLiteral(": 无法启动(EMFILE: 描述符已用尽)");
        if (r.startErrno == ENFILE)
            return r.program + QStringLiteral(": 无法启动(ENFILE: 系统的描述符已用尽)");
        // An errno of 0, ENOENT, EACCES or ENOEXEC falls to the not-found text. Another errno,
        // such as EAGAIN from the slot wait, is named by strerrorname_np, or by its number when
        // that gives null.
        if (r.startErrno != 0 && r.startErrno != ENOENT && r.startErrno != EACCES && r.startErrno != ENOEXEC) {
            const char *name = strerrorname_np(r.startErrno);
            return r.program + QStringLiteral(": 无法启动(%1)").arg(name ? QString::fromLatin1(name) : QString::number(r.startErrno));
        }
        return r.program + QStringLiteral(": 无法启动(程序不存在或不可执行)");
    }
    if (!r.finished)
        return r.program + QStringLiteral(": 超时(%1 秒内未结束)").arg(r.finishMs < 0 ? 0 : (r.finishMs + 999) / 1000);
    if (!r.normalExit)
        return r.program + QStringLiteral(": 异常终止");
    QString text = r.program + QStringLiteral(": 退出码 ") + QString::number(r.exitCode);
    // Standard error is quoted first; standard output only when standard error is blank.
    const QString said = firstLines(r.err.trimmed().isEmpty() ? r.out : r.err);
    if (!said.isEmpty())
        text += QStringLiteral(": ") + said;
    return text;
}

bool HX2Process::check(const HX2ProcessResult &r, HX2Error &err, int code, int options)
{
    const QString cause = failureText(r, options);
    if (cause.isEmpty())
        return true;
    if (!(options & Quiet))
        logFailure(r, cause);
    QString message = cause;
    // Only a run that started and finished (an abnormal exit or a bad code) is quoted; blank
    // standard error keeps the cause as the message.
    if ((options & QuoteStderr) && r.started && r.finished) {
        const int nul = r.err.indexOf('\0');
        const QString quoted = QString::fromUtf8(nul < 0 ? r.err : r.err.left(nul)).trimmed();
        if (!quoted.isEmpty())
            message = quoted;
    }
    // The text goes in as an argument to "%s", so a '%' in a tool's output is never read as a
    // conversion.
    err.setError(code, "%s", message.toUtf8().constData());
    return false;
}

bool HX2Process::check(const HX2ProcessResult &r, int options)
{
    HX2Error ignored;
    return check(r, ignored, HX2Codes::ToolFailed, options);
}

void HX2Process::setBackend(std::shared_ptr<HX2ProcessBackend> backend)
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    // Runs already started keep the backend they read in start().
    g_backend = std::move(backend);
}

std::shared_ptr<HX2ProcessBackend> HX2Process::backend()
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    return g_backend;
}
