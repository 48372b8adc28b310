// Queued log lines per second from 8 threads into a rotating file (10 MiB,
// 10 backups, in a temporary directory) and the peak resident memory, for
// HX2Logger and, beside it, spdlog's asynchronous logger with the same
// rotation.  Each run happens in a child process of its own so that the peak
// memory belongs to that logger alone.
//
// Usage: bench_logger [lines per thread, default 250000] [runs, default 3]
//
// A single-thread run of both follows, for scale: spdlog's queue is a mutex
// with two condition variables, which is fine for one producer and collapses
// under eight.

#include "benchutil.h"
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

int Threads = 8;


struct Result
{
    double linesPerSec = 0;    // until every line is in the file
    double producerPerSec = 0; // until every write() call has returned
    long baseKb = 0;
    long peakKb = 0;
    long dropped = 0;
};

template <typename Body, typename Drain>
Result measure(int perThread, Body body, Drain drain)
{
    Result r;
    r.baseKb = statusKb("VmRSS");
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                body(t, i);
        });
    for (auto &t : threads)
        t.join();
    const auto t1 = std::chrono::steady_clock::now();
    drain();
    const auto t2 = std::chrono::steady_clock::now();
    const double lines = double(Threads) * perThread;
    r.producerPerSec = lines / std::chrono::duration<double>(t1 - t0).count();
    r.linesPerSec = lines / std::chrono::duration<double>(t2 - t0).count();
    r.peakKb = statusKb("VmHWM");
    return r;
}

Result runHx2(const QString &dir, int perThread)
{
    HX2Logger logger;
    logger.setFilePath(dir + "/hx2.log");
    logger.setImmediate(false);
    const char payload[] = "disk /dev/sdb temperature probe done";
    Result r = measure(
        perThread,
        [&](int t, int i) {
            logger.write(HX2Logger::Info, QStringLiteral("bench"), QStringLiteral("worker"), 42,
                         "thread %d line %d %s", t, i, payload);
        },
        [&] { logger.flush(120000); });
    r.dropped = long(logger.droppedLines());
    return r;
}

#ifdef EK_HAVE_SPDLOG
Result runSpdlog(const QString &dir, int perThread)
{
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::create_async<spdlog::sinks::rotating_file_sink_mt>(
        "bench", (dir + "/spdlog.log").toStdString(), 10485760, 10);
    logger->set_pattern("%Y-%m-%d %H:%M:%S %l %v");
    const char payload[] = "disk /dev/sdb temperature probe done";
    Result r = measure(
        perThread,
        [&](int t, int i) { logger->info("bench worker #42 thread {} line {} {}", t, i, payload); },
        [&] {
            logger.reset();
            spdlog::shutdown(); // drains the queue and joins the worker
        });
    return r;
}
#endif

// Runs one measurement in a child process and reads its figures back.
bool runChild(const char *which, int perThread, Result &out)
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
        QTemporaryDir dir;
        Result r;
        if (std::strcmp(which, "hx2") == 0)
            r = runHx2(dir.path(), perThread);
#ifdef EK_HAVE_SPDLOG
        else
            r = runSpdlog(dir.path(), perThread);
#endif
        if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r))
            _exit(1);
        close(fds[1]);
        dir.remove();
        _exit(0);
    }
    close(fds[1]);
    const bool ok = read(fds[0], &out, sizeof out) == ssize_t(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result median(const char *which, int perThread, int runs)
{
    std::vector<Result> all;
    for (int i = 0; i < runs; ++i) {
        Result r;
        if (runChild(which, perThread, r))
            all.push_back(r);
    }
    if (all.empty())
        return Result();
    std::sort(all.begin(), all.end(), [](const Result &a, const Result &b) { return a.linesPerSec < b.linesPerSec; });
    Result m = all[all.size() / 2];
    for (const Result &r : all)
        m.peakKb = std::max(m.peakKb, r.peakKb); // report the worst peak
    return m;
}

void print(const char *name, const Result &r)
{
    std::printf("%-26s %14.0f %16.0f %10ld %10ld %8ld\n", name, r.linesPerSec, r.producerPerSec, r.baseKb, r.peakKb,
                r.dropped);
}

} // namespace

void compare(int perThread, int runs)
{
    std::printf("Queued logging: %d threads x %d lines into a 10 MiB x 10 rotating file, median of %d runs\n", Threads,
                perThread, runs);
    std::printf("%-26s %14s %16s %10s %10s %8s\n", "logger", "lines/s", "write() calls/s", "RSS0 kB", "peak kB",
                "dropped");
    const Result hx2 = median("hx2", perThread, runs);
    print("HX2Logger (queued)", hx2);
#ifdef EK_HAVE_SPDLOG
    const Result spd = median("spdlog", perThread, runs);
    print("spdlog async (8192, block)", spd);
    if (spd.linesPerSec > 0)
        std::printf("HX2Logger / spdlog: %.2fx lines/s, %.2fx peak memory\n", hx2.linesPerSec / spd.linesPerSec,
                    double(hx2.peakKb) / double(spd.peakKb));
#else
    std::printf("spdlog was not found at build time: no comparison\n");
#endif
}

int main(int argc, char **argv)
{
    const int perThread = argc > 1 ? std::atoi(argv[1]) : 250000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    Threads = 8;
    compare(perThread, runs);
    std::printf("\n");
    Threads = 1;
    compare(perThread * 4, runs);
    return 0;
}
