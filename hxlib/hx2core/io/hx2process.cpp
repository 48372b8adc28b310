#include "hx2process.h"

#include "hx2error.h"
#include "hx2logger.h"
#include "hx2utils.h"
#include "hx2worker.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

HX2ProcessBackend::~HX2ProcessBackend() = default;

bool HX2ProcessBackend::probeDevice(const QString &, HX2DeviceState &) { return false; }

bool HX2ProcessBackend::readSystemFile(const QString &, QByteArray &) { return false; }

bool HX2ProcessBackend::answersAtOnce() const { return false; }

namespace {

std::mutex g_backendMutex;
std::shared_ptr<HX2ProcessBackend> g_backend;

// The runs in flight in the process, against HX2Process::MaxRunning, and
// those of this thread (which never waits while it has one).  Never
// destroyed: a reaper thread may give its place back while the program
// exits.
struct Slots
{
    std::mutex mutex;
    std::condition_variable free;
    int taken = 0;
};

Slots &runSlots()
{
    static Slots *const all = new Slots;
    return *all;
}

thread_local int t_slotsHeld = 0;

// False when no place came free within the run's start time-out: a run
// waits for its turn no longer than it would wait for its program to start.
bool takeSlot(int waitMs)
{
    Slots &s = runSlots();
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto placeFree = [&s] { return s.taken < HX2Process::MaxRunning; };
    if (t_slotsHeld == 0) {
        if (waitMs < 0)
            s.free.wait(lock, placeFree);
        else if (!s.free.wait_for(lock, std::chrono::milliseconds(waitMs), placeFree))
            return false;
    }
    ++s.taken;
    return true;
}

void giveSlot()
{
    Slots &s = runSlots();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.taken;
    }
    s.free.notify_one();
}

using Clock = std::chrono::steady_clock;

void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Finds the program the way execvp would, but in the parent, so that the
// child only has to call execve.
QByteArray resolveProgram(const QString &program)
{
    const QByteArray name = QFile::encodeName(program);
    if (name.isEmpty())
        return QByteArray();
    if (name.contains('/'))
        return ::access(name.constData(), X_OK) == 0 ? name : QByteArray();
    const char *path = ::getenv("PATH");
    const QByteArray dirs = (path && *path) ? QByteArray(path) : QByteArray("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    for (const QByteArray &dir : dirs.split(':')) {
        const QByteArray candidate = (dir.isEmpty() ? QByteArray(".") : dir) + '/' + name;
        struct stat st;
        if (::stat(candidate.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.constData(), X_OK) == 0)
            return candidate;
    }
    return QByteArray();
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Writes to a pipe whose reader may have gone without the process taking
// SIGPIPE: the signal is blocked for this thread and a pending one consumed.
ssize_t writeNoSigpipe(int fd, const char *data, size_t len)
{
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const ssize_t n = ::write(fd, data, len);
    const int err = errno;
    if (n < 0 && err == EPIPE) {
        const struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = err;
    return n;
}

// A child nobody waits for any more: its pipes are drained (so it never
// blocks on a full pipe or dies of SIGPIPE) and it is reaped when it ends.
struct Orphan
{
    pid_t pid = -1;
    int pidfd = -1;
    int outFd = -1;
    int errFd = -1;
    int inFd = -1;
    bool slot = false;  // its place among the runs in flight, given back once it is reaped
};

// Drains and reaps the orphan until it has ended.
void reapToTheEnd(Orphan orphan)
{
    closeFd(orphan.inFd);
    char buf[4096];
    for (;;) {
        struct pollfd fds[3];
        nfds_t n = 0;
        if (orphan.outFd >= 0)
            fds[n++] = {orphan.outFd, POLLIN, 0};
        if (orphan.errFd >= 0)
            fds[n++] = {orphan.errFd, POLLIN, 0};
        if (orphan.pidfd >= 0)
            fds[n++] = {orphan.pidfd, POLLIN, 0};
        if (n == 0)
            break;
        const int ready = ::poll(fds, n, orphan.pidfd >= 0 ? -1 : 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (orphan.pidfd < 0) {
            int status = 0;
            if (::waitpid(orphan.pid, &status, WNOHANG) == orphan.pid) {
                orphan.pid = -1;
                break;
            }
        }
        bool exited = false;
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == orphan.pidfd) {
                exited = true;
                continue;
            }
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r <= 0 && !(r < 0 && (errno == EINTR || errno == EAGAIN)))
                closeFd(fds[i].fd == orphan.outFd ? orphan.outFd : orphan.errFd);
        }
        if (exited)
            break;
    }
    closeFd(orphan.outFd);
    closeFd(orphan.errFd);
    closeFd(orphan.pidfd);
    int status = 0;
    if (orphan.pid > 0) {
        while (::waitpid(orphan.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (orphan.slot)
        giveSlot();
}

// Hands the orphan to a reaper thread.  Without one it is reaped here, on
// the owner's thread, which then waits for it: a tool that must not be cut
// off is never killed, nor left a zombie with its pipes open.
void reap(const Orphan &orphan)
{
    if (HX2Worker::startDetached("ek-reaper", &reapToTheEnd, orphan))
        return;
    HX2Logger::report(HX2Logger::Warn, QStringLiteral("tool"), QString(), "%s",
                      "no thread to reap a tool left running: waiting for its end");
    reapToTheEnd(orphan);
}

// A test backend's answer to one call, on a thread of its own.
void answerCall(std::shared_ptr<HX2ProcessBackend> backend, HX2ProcessCall call,
                std::shared_ptr<std::promise<HX2ProcessResult>> answer)
{
    answer->set_value(backend->execute(call));
}

} // namespace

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
        if (!::takeSlot(waitMs))
            return false;
        slot = slotOfThread = true;
        ++t_slotsHeld;
        return true;
    }
    // The run is over for its owner; `keepSlot` when a reaper holds the
    // place on until the child ends.
    void leaveSlot(bool keepSlot = false)
    {
        if (slotOfThread)
            --t_slotsHeld;
        slotOfThread = false;
        if (slot && !keepSlot)
            giveSlot();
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
            reap(Orphan{d->pid, d->pidfd, d->outFd, d->errFd, d->inFd, d->slot});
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
        HX2Logger::report(HX2Logger::Warn, QStringLiteral("tool"), d->call.program.section(QChar(0), 0, 0), "%s",
                          "an argument holds a NUL byte: not run");
        d->result.startErrno = EINVAL;
        return false;
    }
    d->backend = HX2Process::backend();
    // Beyond the runs in flight, this one waits for its turn.
    if (!d->takeSlot(startMs)) {
        d->result.startErrno = EAGAIN;
        return false;
    }
    if (d->backend) {
        const HX2ProcessCall call = d->call;
        std::shared_ptr<HX2ProcessBackend> backend = d->backend;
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
    d->leaveSlot();
    return false;
}

bool HX2Process::waitFinished() { return waitFinished(d->call.finishMs); }

bool HX2Process::waitFinished(int finishMs)
{
    if (!d->running)
        return d->result.finished;
    if (d->backend) {
        // The fake honours the time-out itself; the slack only guards a test
        // whose fake never answers.
        if (finishMs >= 0 && d->pending.wait_for(std::chrono::milliseconds(finishMs + 2000)) != std::future_status::ready)
            return false;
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
    if (!process.start(StartMs, -1))
        return check(process.result());
    return true;  // the destructor hands the child (or the fake's answer) to a reaper
}

namespace {

// The first few non-empty lines of a tool's text, up to its first NUL, on one line.
QString firstLines(const QByteArray &bytes)
{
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
    QString line = r.program;
    if (r.argsWithheld)
        return line + QStringLiteral(" (参数略)");
    for (const QString &a : r.args)
        line += QLatin1Char(' ') + a;
    return line.size() > 500 ? line.left(500) + QStringLiteral("...") : line;
}

bool succeeded(const HX2ProcessResult &r, int options)
{
    return r.started && r.finished && r.normalExit && (r.exitCode == 0 || (options & HX2Process::AnyExitCode));
}

void logFailure(const HX2ProcessResult &r, const QString &cause)
{
    const QString line = commandLine(r) + QStringLiteral(" -> ") + cause;
    HX2Logger::report(HX2Logger::Warn, QStringLiteral("tool"), r.program, "%s", line.toUtf8().constData());
}

} // namespace

QString HX2Process::failureText(const HX2ProcessResult &r, int options)
{
    if (succeeded(r, options))
        return QString();
    if (!r.started) {
        // For want of descriptors (or another cause the system gave) the
        // program is not to blame.
        if (r.startErrno == EMFILE)
            return r.program + QStringLiteral(": 无法启动(EMFILE: 描述符已用尽)");
        if (r.startErrno == ENFILE)
            return r.program + QStringLiteral(": 无法启动(ENFILE: 系统的描述符已用尽)");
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
    if ((options & QuoteStderr) && r.started && r.finished) {
        const int nul = r.err.indexOf('\0');
        const QString quoted = QString::fromUtf8(nul < 0 ? r.err : r.err.left(nul)).trimmed();
        if (!quoted.isEmpty())
            message = quoted;
    }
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
    g_backend = std::move(backend);
}

std::shared_ptr<HX2ProcessBackend> HX2Process::backend()
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    return g_backend;
}

namespace {

// stat() of a device path as the probes see it: a test backend's canned
// device first.  False when there is nothing (a path holding a NUL names no
// one file: stat() would read it cut short).
bool statPath(const QString &path, HX2DeviceState &state, bool &canned)
{
    canned = false;
    if (path.contains(QChar(0)))
        return false;
    if (const std::shared_ptr<HX2ProcessBackend> fake = HX2Process::backend()) {
        if (fake->probeDevice(path, state)) {
            canned = true;
            return true;
        }
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0)
        return false;
    state.exists = true;
    state.isBlock = S_ISBLK(st.st_mode);
    state.number = state.isBlock ? quint64(st.st_rdev) : 0;
    return true;
}

} // namespace

HX2DeviceState HX2Process::probeDevice(const QString &path)
{
    HX2DeviceState state;
    bool canned = false;
    if (!statPath(path, state, canned) || canned || !state.isBlock)
        return state;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        state.exclusiveOk = true;
        ::close(fd);
    }
    return state;
}

bool HX2Process::isBlockDevice(const QString &path)
{
    HX2DeviceState state;
    bool canned = false;
    return statPath(path, state, canned) && state.isBlock;
}

HX2DeviceState HX2Process::statDevice(const QString &path)
{
    HX2DeviceState state;
    bool canned = false;
    if (!statPath(path, state, canned))
        return HX2DeviceState();
    state.exclusiveOk = false;
    return state;
}

QByteArray HX2Process::readSystemFile(const QString &path)
{
    if (const std::shared_ptr<HX2ProcessBackend> fake = backend()) {
        QByteArray content;
        if (fake->readSystemFile(path, content))
            return content;
    }
    // A small kernel file, read plainly: callers read two of them per disk
    // of an inventory, and QFile's machinery cost more than the reads.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            content.append(buf, static_cast<int>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(fd);
    return content;
}

// ---- the real child --------------------------------------------------------

bool HX2ProcessPrivate::startReal()
{
    const QByteArray path = resolveProgram(call.program);
    if (path.isEmpty())
        return false;

    // Everything the child needs is prepared before it starts.
    std::vector<QByteArray> argStore;
    argStore.push_back(QFile::encodeName(call.program));
    for (const QString &a : call.args)
        argStore.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envStore;
    for (char **e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) != 0)
            envStore.emplace_back(*e);
    }
    envStore.emplace_back("LC_ALL=C.UTF-8");
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closePipes = [&]() {
        for (int *p : {inPipe, outPipe, errPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    const bool withInput = !call.input.isEmpty();
    if ((withInput && ::pipe2(inPipe, O_CLOEXEC) != 0) || ::pipe2(outPipe, O_CLOEXEC) != 0
        || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.startErrno = errno;
        closePipes();
        return false;
    }
    int devNull = -1;
    if (!withInput) {
        devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) {
            result.startErrno = errno;
            closePipes();
            return false;
        }
    }
    const int childIn = withInput ? inPipe[0] : devNull;

    // posix_spawn, not fork: the child borrows the agent's memory until it
    // execs (vfork), so the agent neither copies its page tables for every
    // tool nor takes a copy-on-write fault on each page it writes afterwards
    // (on a virtual machine that costs more than many a tool's whole run).
    // The child gets a process group of its own, default signal
    // dispositions, an empty signal mask, the pipes as its standard streams
    // and no other descriptor of the agent (sockets, databases).
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    bool prepared = posix_spawn_file_actions_adddup2(&actions, childIn, 0) == 0
                    && posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1) == 0
                    && posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2) == 0
                    && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0
                    && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0
                    && posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0
                    && posix_spawnattr_setsigmask(&attr, &none) == 0;
    pid_t child = -1;
    // A child that cannot exec is reaped by posix_spawn, which then fails
    // with the cause.
    if (!prepared) {
        result.startErrno = ENOMEM;
    } else if (const int rc = ::posix_spawn(&child, path.constData(), &actions, &attr, argv.data(), envp.data())) {
        result.startErrno = rc;
        prepared = false;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(devNull);
    if (!prepared) {
        closeFd(inPipe[1]);
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        return false;
    }

    pid = child;
    pidfd = pidfdOpen(child);
    inFd = inPipe[1];
    outFd = outPipe[0];
    errFd = errPipe[0];
    for (int fd : {inFd, outFd, errFd}) {
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    inWritten = 0;
    result.started = true;
    running = true;
    return true;
}

void HX2ProcessPrivate::collectExit(int status)
{
    running = false;
    leaveSlot();
    result.finished = true;
    result.normalExit = WIFEXITED(status);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid = -1;
    drainNonBlocking();
    closeAll();
}

void HX2ProcessPrivate::drainNonBlocking()
{
    char buf[65536];
    for (int *fd : {&outFd, &errFd}) {
        while (*fd >= 0) {
            const ssize_t r = ::read(*fd, buf, sizeof buf);
            if (r > 0) {
                (fd == &outFd ? result.out : result.err).append(buf, static_cast<int>(r));
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            break;  // EOF, or nothing more right now (a grandchild may hold the pipe)
        }
    }
}

bool HX2ProcessPrivate::waitReal(int finishMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(finishMs < 0 ? 0 : finishMs);
    char buf[65536];
    for (;;) {
        int status = 0;
        if (pidfd < 0) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                collectExit(status);
                return true;
            }
        }

        struct pollfd fds[4];
        nfds_t n = 0;
        const bool stdinOpen = inFd >= 0;
        if (stdinOpen)
            fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0)
            fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[n++] = {errFd, POLLIN, 0};
        if (pidfd >= 0)
            fds[n++] = {pidfd, POLLIN, 0};

        int timeout = -1;
        if (finishMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                result.finished = false;
                return false;
            }
            timeout = static_cast<int>(left);
        }
        if (pidfd < 0 && (timeout < 0 || timeout > 20))
            timeout = 20;  // no pidfd: look at the child now and then

        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            result.finished = false;
            return false;
        }
        for (nfds_t i = 0; i < n; ++i) {
            const int fd = fds[i].fd;
            if (!fds[i].revents)
                continue;
            if (fd == inFd) {
                const qint64 left = call.input.size() - inWritten;
                const ssize_t w = left > 0 ? writeNoSigpipe(inFd, call.input.constData() + inWritten, static_cast<size_t>(left)) : 0;
                if (w > 0)
                    inWritten += w;
                if (inWritten >= call.input.size() || (w < 0 && errno != EAGAIN && errno != EINTR))
                    closeFd(inFd);
            } else if (fd == outFd || fd == errFd) {
                const ssize_t r = ::read(fd, buf, sizeof buf);
                if (r > 0)
                    (fd == outFd ? result.out : result.err).append(buf, static_cast<int>(r));
                else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    closeFd(fd == outFd ? outFd : errFd);
            } else if (fd == pidfd) {
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                collectExit(status);
                return true;
            }
        }
    }
}

void HX2ProcessPrivate::killReal()
{
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    running = false;
    leaveSlot();
    closeAll();
}

void HX2ProcessPrivate::closeAll()
{
    closeFd(pidfd);
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
}
