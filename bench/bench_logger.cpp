// Log lines per second into a rotating file (10 MiB, 10 backups, in a
// temporary directory) from 1 thread (the agent's real load) and from 8,
// for HX2Logger in queued mode beside spdlog's two fair loggers with the same
// line text and the same rotation limits.  HX2Logger is called the way the
// agent's code logs nearly all its lines, through HX2Logger::report(), which
// like spdlog's calls returns nothing (write() also hands the caller the
// line as a QString, which costs an allocation and a copy of its own).
// The peers:
//   - the synchronous rotating logger (rotating_file_sink_mt): the caller
//     formats and writes each line itself, under the sink's mutex;
//   - the asynchronous logger with a queue that never blocks its callers:
//     the overrun policy, with a queue as long as the run, so that it never
//     fills and nothing is dropped (its memory is the price, and shows).
// A rate counts until every line is in the file.  Each run happens in a
// child process of its own, so that its peak memory belongs to that logger
// alone; afterwards the child reads every file back and checks that each
// line is there once, each thread's lines in order (across the rotations).
// The loggers take turns, the order moving every round, so that the shared
// machine's noise hits all of them; each round's ratio sets HX2Logger beside
// the better of the two spdlog loggers of that round.
//
// Usage: bench_logger [lines at 1 thread, default 400000]
//                     [lines per thread at 8 threads, default 100000]
//                     [rounds, default 5]

#include "benchutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hx2logger.h"

#ifdef EK_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr qint64 kSizeLimit = 10485760;
constexpr int kBackups = 10;
const char kPayload[] = "disk /dev/sdb temperature probe done";

enum Peer { Hx2, SpdSync, SpdAsync, PeerCount };
const char *const kPeerNames[PeerCount] = {"HX2Logger (queued)", "spdlog sync rotating_mt",
                                           "spdlog async, never-full queue"};

struct Result
{
    double linesPerSec = 0; // until every line is in the file
    double cpuNsPerLine = 0; // CPU time of all the process's threads, user and system
    long peakKb = 0;
    long long dropped = 0;
    long long missing = 0;  // lines not found in the files
    long long disorder = 0; // lines out of their thread's order
};

template <typename Body, typename Drain>
Result measure(int threads, long perThread, Body body, Drain drain)
{
    std::vector<std::thread> pool;
    rusage u0{};
    getrusage(RUSAGE_SELF, &u0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (long i = 0; i < perThread; ++i)
                body(t, i);
        });
    for (auto &t : pool)
        t.join();
    drain();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage u1{};
    getrusage(RUSAGE_SELF, &u1);
    auto ns = [](const timeval &t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
    const double lines = double(threads) * double(perThread);
    Result r;
    r.linesPerSec = lines / secs;
    r.cpuNsPerLine = (ns(u1.ru_utime) + ns(u1.ru_stime) - ns(u0.ru_utime) - ns(u0.ru_stime)) / lines;
    return r;
}

Result runHx2(const QString &dir, int threads, long perThread)
{
    HX2Logger logger;
    logger.setFilePath(dir + "/bench.log");
    logger.setImmediate(false);
    Result r = measure(
        threads, perThread,
        [&](int t, long i) {
            HX2Logger::report(HX2Logger::Info, QStringLiteral("bench"), QStringLiteral("worker"), "thread %d line %ld %s",
                              t, i, kPayload);
        },
        [&] { logger.flush(300000); });
    r.dropped = logger.droppedLines();
    return r;
}

#ifdef EK_HAVE_SPDLOG
// "yyyy-MM-dd HH:mm:ss " and the message: the same bytes as HX2Logger's line.
const char kPattern[] = "%Y-%m-%d %H:%M:%S %v";

Result runSpdSync(const QString &dir, int threads, long perThread)
{
    auto logger = spdlog::rotating_logger_mt("bench", (dir + "/bench.log").toStdString(), kSizeLimit, kBackups);
    logger->set_pattern(kPattern);
    Result r = measure(
        threads, perThread,
        [&](int t, long i) { logger->info("Info bench worker thread {} line {} {}", t, i, kPayload); },
        [&] { logger->flush(); });
    spdlog::drop_all();
    return r;
}

Result runSpdAsync(const QString &dir, int threads, long perThread)
{
    const size_t lines = size_t(threads) * size_t(perThread);
    auto pool = std::make_shared<spdlog::details::thread_pool>(lines + 1024, 1);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir + "/bench.log").toStdString(),
                                                                       kSizeLimit, kBackups);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                         spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern(kPattern);
    long long overruns = 0;
    Result r = measure(
        threads, perThread,
        [&](int t, long i) { logger->info("Info bench worker thread {} line {} {}", t, i, kPayload); },
        [&] {
            // The pool's destructor lets its worker finish the queue, then
            // joins it; the sink closes (and flushes) its file with the
            // last reference.
            overruns = (long long)pool->overrun_counter();
            logger.reset();
            pool.reset();
            sink.reset();
        });
    r.dropped = overruns;
    return r;
}
#endif

// Reads the files back in the order they were written and checks the lines:
// `backups` lists the backup numbers oldest first.
void check(const QString &dir, const QList<int> &backups, int threads, long perThread, Result &r)
{
    std::vector<long> next(size_t(threads), 0);
    QStringList files;
    for (int n : backups)
        files << dir + "/bench." + QString::number(n) + ".log";
    files << dir + "/bench.log";
    long long seen = 0;
    for (const QString &path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray all = f.readAll();
        const char *p = all.constData();
        const char *end = p + all.size();
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            if (!nl)
                nl = end;
            const char *t = static_cast<const char *>(memmem(p, size_t(nl - p), " thread ", 8));
            if (t) {
                char *after = nullptr;
                const long thread = std::strtol(t + 8, &after, 10);
                const char *l = after ? static_cast<const char *>(memmem(after, size_t(nl - after), " line ", 6)) : nullptr;
                if (l && thread >= 0 && thread < threads) {
                    const long line = std::strtol(l + 6, nullptr, 10);
                    if (line != next[size_t(thread)])
                        ++r.disorder;
                    next[size_t(thread)] = line + 1;
                    ++seen;
                }
            }
            p = nl + 1;
        }
    }
    r.missing = (long long)threads * perThread - seen;
}

// Runs one measurement in a child process and reads its figures back.
bool runChild(Peer peer, int threads, long perThread, Result &out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        Result r;
        {
            QTemporaryDir dir;
            QList<int> order; // backups, oldest first
            switch (peer) {
            case Hx2:
                r = runHx2(dir.path(), threads, perThread);
                for (int n = 1; n <= kBackups; ++n) // filled from 1 upwards
                    order << n;
                break;
#ifdef EK_HAVE_SPDLOG
            case SpdSync:
            case SpdAsync:
                r = peer == SpdSync ? runSpdSync(dir.path(), threads, perThread)
                                    : runSpdAsync(dir.path(), threads, perThread);
                for (int n = kBackups; n >= 1; --n) // 1 is the newest
                    order << n;
                break;
#endif
            default:
                _exit(1);
            }
            r.peakKb = statusKb("VmHWM");
            check(dir.path(), order, threads, perThread, r);
        }
        if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r))
            _exit(1);
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    const bool ok = read(fds[0], &out, sizeof out) == ssize_t(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median of the per-round ratios (0 without spdlog) and the highest
// 1-minute load seen around the run.
struct Outcome
{
    double ratio = 0;
    double load = 0;
};

Outcome compare(int threads, long perThread, int rounds)
{
    Outcome outcome;
    outcome.load = loadAverage();
#ifdef EK_HAVE_SPDLOG
    const int peers = PeerCount;
#else
    const int peers = 1;
#endif
    std::printf("%d thread%s x %ld lines (%ld in all) into a 10 MiB x 10 rotating file, %d rounds, loggers "
                "alternating; %s\n",
                threads, threads == 1 ? "" : "s", perThread, threads * perThread, rounds, machineLoad().c_str());
    std::vector<double> rate[PeerCount], cpu[PeerCount], ratio;
    long peak[PeerCount] = {};
    long long dropped[PeerCount] = {}, missing[PeerCount] = {}, disorder[PeerCount] = {};
    for (int round = 0; round < rounds; ++round) {
        double thisRound[PeerCount] = {};
        for (int k = 0; k < peers; ++k) {
            const Peer p = Peer((round + k) % peers);
            Result r;
            if (!runChild(p, threads, perThread, r)) {
                std::fprintf(stderr, "%s: run failed\n", kPeerNames[p]);
                continue;
            }
            rate[p].push_back(r.linesPerSec);
            cpu[p].push_back(r.cpuNsPerLine);
            thisRound[p] = r.linesPerSec;
            peak[p] = std::max(peak[p], r.peakKb);
            dropped[p] += r.dropped;
            missing[p] += r.missing;
            disorder[p] += r.disorder;
        }
        const double better = std::max(thisRound[SpdSync], thisRound[SpdAsync]);
        if (better > 0)
            ratio.push_back(thisRound[Hx2] / better);
    }
    std::printf("%-31s %-32s %-20s %8s %7s %7s %8s\n", "logger", "lines/s median (min-max)", "CPU ns/line (all",
                "peak kB", "dropped", "missing", "disorder");
    std::printf("%-31s %-32s %-20s\n", "", "", "threads), median");
    for (int p = 0; p < peers; ++p)
        std::printf("%-31s %-32s %-20.0f %8ld %7lld %7lld %8lld\n", kPeerNames[p], Spread::of(rate[p]).text().c_str(),
                    Spread::of(cpu[p]).median, peak[p], dropped[p], missing[p], disorder[p]);
    if (!ratio.empty()) {
        const Spread s = Spread::of(ratio);
        outcome.ratio = s.median;
        std::printf("HX2Logger / the better spdlog logger of each round: %sx\n", s.text("%.2f").c_str());
    }
    std::printf("(peak kB: the highest VmHWM of a run's process, which holds nothing but that logger)\n\n");
    outcome.load = std::max(outcome.load, loadAverage());
    return outcome;
}

void judge(int threads, double goal, const Outcome &o)
{
    char figure[96];
    std::snprintf(figure, sizeof figure, "%.2fx, load up to %.1f", o.ratio, o.load);
    char text[96];
    std::snprintf(text, sizeof text, "logger at %d thread%s >= %.1fx the better spdlog logger (median of rounds, load <= 4)",
                  threads, threads == 1 ? "" : "s", goal);
    printGoal(text, figure, o.ratio >= goal && o.load <= 4.0);
}

} // namespace

int main(int argc, char **argv)
{
    const long single = argc > 1 ? std::atol(argv[1]) : 400000;
    const long perThread = argc > 2 ? std::atol(argv[2]) : 100000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
#ifndef EK_HAVE_SPDLOG
    std::printf("spdlog was not found at build time: HX2Logger alone\n");
#endif
    const Outcome one = compare(1, single, rounds);
    const Outcome eight = compare(8, perThread, rounds);
    std::printf("after: %s\n", machineLoad().c_str());
    judge(1, 1.0, one);
    judge(8, 2.0, eight);
    return 0;
}
