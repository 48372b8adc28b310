#include "hx2processprivate.h"

#include "hx2logger.h"
#include "hx2worker.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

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
bool takeSlotImpl(int waitMs)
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

// Drains and reaps the orphan until it has ended.
void reapToTheEnd(HX2Orphan orphan)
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
        HX2RunSlots::give();
}

} // namespace

bool HX2RunSlots::take(int waitMs) { return takeSlotImpl(waitMs); }

void HX2RunSlots::give() { giveSlot(); }

int &HX2RunSlots::heldByThread() { return t_slotsHeld; }

void hx2ReapOrphan(const HX2Orphan &orphan)
{
    if (HX2Worker::startDetached("ek-reaper", &reapToTheEnd, orphan))
        return;
    HX2Logger::report(HX2Logger::Warn, QStringLiteral("tool"), QString(), "%s",
                      "no thread to reap a tool left running: waiting for its end");
    reapToTheEnd(orphan);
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
