#ifndef BENCHUTIL_H
#define BENCHUTIL_H

// Helpers shared by the benchmarks: figures over rounds, the machine's load,
// a process's CPU time, and a blocking client of the agent's local channel.
// Plain POSIX and the standard library, so that the peers a benchmark sets
// beside the agent are not measured through Qt.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// A "Vm...:" figure of /proc/self/status in kB (VmRSS, VmHWM), -1 when absent.
inline long statusKb(const char *key)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            kb = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// The processors this program may use.
inline std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    }
    return cpus;
}

// Every thread of the process on the processors of `set` (threads it starts
// later inherit them).  On a virtual machine whose processors differ in
// speed, the two sides of a round compare fairly only on the same ones.
inline bool pinProcess(pid_t pid, const cpu_set_t &set)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks)
        return false;
    bool pinned = false;
    bool failed = false;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        if (sched_setaffinity(pid_t(std::atoi(entry->d_name)), sizeof set, &set) == 0)
            pinned = true;
        else
            failed = true;
    }
    closedir(tasks);
    return pinned && !failed;
}

inline bool pinProcess(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pinProcess(pid, set);
}

// The 1-minute load average and the number of online processors, to print
// beside every table: the machine is shared and its load moves the figures.
inline std::string machineLoad()
{
    double one = 0, five = 0, fifteen = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3)
            one = five = fifteen = 0;
        std::fclose(f);
    }
    char text[96];
    std::snprintf(text, sizeof text, "load %.1f %.1f %.1f on %ld processors", one, five, fifteen,
                  sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

// The 1-minute load average alone.
inline double loadAverage()
{
    double one = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1)
            one = 0;
        std::fclose(f);
    }
    return one;
}

// CPU time used so far by every thread of a process, in nanoseconds (the
// scheduler's own accounting, /proc/<pid>/task/*/schedstat); -1 when the
// process is gone.
inline int64_t processCpuNs(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int64_t total = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = dir + "/" + e->d_name + "/schedstat";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1)
                total += ns;
            std::fclose(f);
        }
    }
    closedir(d);
    return total;
}

// User-mode and kernel-mode CPU time of every thread of a process so far,
// in nanoseconds (utime and stime of /proc/<pid>/stat, counted in clock
// ticks); false when it is gone.
inline bool processUserSystemNs(pid_t pid, int64_t &user, int64_t &system)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[1024];
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char *p = ok ? std::strrchr(line, ')') : nullptr;
    if (!p)
        return false;
    // After the command name: state is field 3, utime field 14, stime 15.
    unsigned long long utime = 0, stime = 0;
    int field = 2;
    for (const char *c = p + 1; *c; ++c) {
        if (*c != ' ')
            continue;
        ++field;
        if (field == 14)
            utime = std::strtoull(c + 1, nullptr, 10);
        else if (field == 15) {
            stime = std::strtoull(c + 1, nullptr, 10);
            break;
        }
    }
    const int64_t tick = 1000000000 / sysconf(_SC_CLK_TCK);
    user = int64_t(utime) * tick;
    system = int64_t(stime) * tick;
    return true;
}

// User-mode CPU time of every thread of a process so far, in nanoseconds;
// -1 when it is gone.
inline int64_t processUserNs(pid_t pid)
{
    int64_t user = 0, system = 0;
    return processUserSystemNs(pid, user, system) ? user : -1;
}

// min / median / max of a set of figures from several rounds.
struct Spread
{
    double min = 0, median = 0, max = 0;
    int rounds = 0;

    static Spread of(std::vector<double> v)
    {
        Spread s;
        if (v.empty())
            return s;
        std::sort(v.begin(), v.end());
        s.min = v.front();
        s.max = v.back();
        s.rounds = int(v.size());
        s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        return s;
    }
    // "median (min-max)" with the given printf format for each figure.
    std::string text(const char *fmt = "%.0f") const
    {
        char a[32], b[32], c[32], out[112];
        std::snprintf(a, sizeof a, fmt, median);
        std::snprintf(b, sizeof b, fmt, min);
        std::snprintf(c, sizeof c, fmt, max);
        std::snprintf(out, sizeof out, "%s (%s-%s)", a, b, c);
        return out;
    }
};

// Runs `program` with `args` under valgrind's callgrind, counting only the
// instructions executed inside the functions that match `function` (a
// callgrind --toggle-collect pattern, such as "*Side::select*"; everything
// when empty), and returns their number; -1 when valgrind is missing or the
// run fails.  Instruction counts do not move with the machine's load.
// The valgrind command line that runs `program` under callgrind, its
// counts going to `dump`; with `function`, only what runs inside the
// matching functions is counted.
inline std::vector<std::string> callgrindCommand(const std::string &dump, const std::string &function,
                                                 const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> all{"valgrind", "--tool=callgrind", "--callgrind-out-file=" + dump};
    if (!function.empty())
        all.push_back("--toggle-collect=" + function);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Starts a command (found on PATH) with its output and errors going to
// /dev/null, and the environment `envp` (this process's when null); its
// process id, or -1.
inline pid_t spawnQuietly(std::vector<std::string> command, char *const *envp = nullptr)
{
    std::vector<char *> argv;
    for (std::string &a : command)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    extern char **environ;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp ? envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The instructions counted in a callgrind dump; -1 when it cannot be read.
inline double callgrindTotal(const std::string &dump)
{
    double total = -1;
    if (FILE *f = std::fopen(dump.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "summary:", 8) == 0 || std::strncmp(line, "totals:", 7) == 0) {
                total = std::atof(std::strchr(line, ':') + 1);
                break;
            }
        }
        std::fclose(f);
    }
    return total;
}

// Runs `program` with `args` under valgrind's callgrind, counting only the
// instructions executed inside the functions that match `function` (a
// callgrind --toggle-collect pattern, such as "*Side::select*"; everything
// when empty), and returns their number; -1 when valgrind is missing or the
// run fails.  Instruction counts do not move with the machine's load.
inline double callgrindInstructions(const std::string &program, const std::vector<std::string> &args,
                                    const std::string &function = std::string())
{
    char out[] = "/tmp/ek-bench-callgrind-XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0)
        return -1;
    ::close(fd);
    const pid_t pid = spawnQuietly(callgrindCommand(out, function, program, args));
    int status = 0;
    double total = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        total = callgrindTotal(out);
    ::unlink(out);
    return total;
}

// Runs a program plainly (posix_spawnp, found on PATH, the caller's
// environment), reading its standard output to the end and dropping it, as
// a caller that uses it would read it; its standard error goes to
// /dev/null.  False unless it exits 0.  The peer of the agent's own runner
// in the benchmarks: no time-out, no process group, nothing kept.
inline bool runPlain(const std::string &program, const std::vector<std::string> &args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    extern char **environ;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    static thread_local std::vector<char> buf(1 << 16);
    while (rc == 0) {
        const ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        break;
    }
    ::close(out[0]);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A goal's closing line, the same in every benchmark, so that a run of all
// of them can be read (or grepped) for "goal:" lines.
inline void printGoal(const std::string &goal, const std::string &figure, bool met)
{
    std::printf("goal: %s: %s (%s)\n", goal.c_str(), figure.c_str(), met ? "met" : "not met");
}

// Runs a and b one after the other: a first in even rounds, b first in odd
// ones, so that a slow moment of a shared machine falls on both alike.
template <typename A, typename B>
void inTurns(int round, A a, B b)
{
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// The median time in milliseconds of `calls` calls of f, which returns
// false when it failed; failures are added to `failures`.
template <typename F>
double medianMs(int calls, F f, int &failures)
{
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        failures += f() ? 0 : 1;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return Spread::of(times).median;
}

// One frame of the local channel around a JSON text: mark, 01 01, n, m = 0,
// FF FF FF, the text.
inline std::string channelFrame(const std::string &json)
{
    std::string f("\x00\x68\x78\x01\x01", 5);
    const uint32_t n = uint32_t(json.size());
    for (int i = 0; i < 4; ++i)
        f.push_back(char((n >> (8 * i)) & 0xff));
    f.append(4, '\0');
    f.append("\xff\xff\xff", 3);
    f.append(json);
    return f;
}

// Writes an agent configuration into `dir` whose local socket is
// `dir`/agent.sock; the configuration file's path, empty on failure.
inline std::string writeAgentConfig(const std::string &dir)
{
    const std::string path = dir + "/config.json";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return std::string();
    const bool ok = std::fprintf(f, "{\"localname\": \"%s/agent.sock\"}\n", dir.c_str()) > 0;
    return std::fclose(f) == 0 && ok ? path : std::string();
}

// A blocking client of a Unix stream socket that speaks the channel's frames.
class ChannelClient
{
public:
    ~ChannelClient() { close(); }

    bool connectTo(const std::string &path, int attempts = 500)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        for (int i = 0; i < attempts; ++i) {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                return true;
            close();
            ::usleep(10000);
        }
        return false;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Sends one frame and reads the next reply frame; its size, 0 on failure.
    size_t roundTrip(const std::string &frame)
    {
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::write(m_fd, frame.data() + sent, frame.size() - sent);
            if (n <= 0)
                return 0;
            sent += size_t(n);
        }
        return readFrame();
    }
    // The JSON text of the last reply.
    std::string replyJson() const { return m_reply.size() > 16 ? m_reply.substr(16, m_replyJson) : std::string(); }

private:
    size_t readFrame()
    {
        for (;;) {
            if (m_have >= 4 && std::memcmp(m_buf.data(), "\x00\x6b\x61\x00", 4) == 0) {
                consume(4); // keep-alive
                continue;
            }
            if (m_have >= 16) {
                const auto *b = reinterpret_cast<const unsigned char *>(m_buf.data());
                const size_t n = size_t(b[5]) | size_t(b[6]) << 8 | size_t(b[7]) << 16 | size_t(b[8]) << 24;
                const size_t m = size_t(b[9]) | size_t(b[10]) << 8 | size_t(b[11]) << 16 | size_t(b[12]) << 24;
                const size_t total = 16 + n + m;
                if (m_have >= total) {
                    m_reply.assign(m_buf.data(), total);
                    m_replyJson = n;
                    consume(total);
                    return total;
                }
                if (m_buf.size() < total)
                    m_buf.resize(total);
            }
            if (m_buf.size() - m_have < 4096)
                m_buf.resize(m_buf.size() * 2);
            const ssize_t got = ::read(m_fd, &m_buf[m_have], m_buf.size() - m_have);
            if (got <= 0)
                return 0;
            m_have += size_t(got);
        }
    }
    void consume(size_t n)
    {
        std::memmove(&m_buf[0], m_buf.data() + n, m_have - n);
        m_have -= n;
    }

    int m_fd = -1;
    std::string m_buf = std::string(65536, '\0');
    size_t m_have = 0;
    std::string m_reply;
    size_t m_replyJson = 0;
};

// Instructions per command of the ekagent binary (or any server of the
// channel's frames) run under callgrind: the server is started with `args`
// (and `env`, "NAME=value" entries added to this process's environment),
// `warmup` commands are sent, the counters zeroed (callgrind_control -z),
// `commands` more sent and the counters dumped.  Only the server's own
// instructions count, the tools it starts are not followed.  `function`, a
// --toggle-collect pattern, counts only what runs inside the matching
// functions.  -1 when valgrind is missing or the run fails.
inline double callgrindPerCommand(const std::string &server, const std::vector<std::string> &args,
                                  const std::vector<std::string> &env, const std::string &socket,
                                  const std::string &frame, int warmup, int commands,
                                  const std::string &function = std::string())
{
    char out[] = "/tmp/ek-bench-callgrind-XXXXXX";
    if (!mkdtemp(out))
        return -1;
    const std::string dump = std::string(out) + "/callgrind.out";
    // This process's environment, with `env`'s entries in place of its own.
    extern char **environ;
    std::vector<std::string> envStore(env);
    std::vector<char *> envp;
    for (std::string &e : envStore)
        envp.push_back(&e[0]);
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        bool replaced = false;
        for (const std::string &mine : env)
            replaced = replaced || (eq && mine.compare(0, size_t(eq - *e) + 1, *e, size_t(eq - *e) + 1) == 0);
        if (!replaced)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const pid_t pid = spawnQuietly(callgrindCommand(dump, function, server, args), envp.data());
    double total = -1;
    if (pid > 0) {
        ChannelClient c;
        int done = 0;
        const std::string id = std::to_string(pid);
        if (c.connectTo(socket, 6000)) {
            for (int i = 0; i < warmup && c.roundTrip(frame) > 0; ++i) {
            }
            runPlain("callgrind_control", {"-z", id});
            while (done < commands && c.roundTrip(frame) > 0)
                ++done;
            runPlain("callgrind_control", {"-d", id});
        }
        c.close();
        ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (done == commands) {
            total = callgrindTotal(dump + ".1");
            if (total >= 0)
                total /= commands;
        }
    }
    // EK_BENCH_KEEP names a directory where the profile stays, for
    // callgrind_annotate (the first of each run's counts).
    if (const char *keep = std::getenv("EK_BENCH_KEEP")) {
        const std::string kept = std::string(keep) + "/callgrind." + std::to_string(pid) + (function.empty() ? "" : ".part");
        ::rename((dump + ".1").c_str(), kept.c_str());
    }
    for (const char *suffix : {"", ".1"})
        ::unlink((dump + suffix).c_str());
    ::rmdir(out);
    return total;
}

#endif
