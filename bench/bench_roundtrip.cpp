// Round trips over the local channel: the real ekagent binary beside the
// floor, a minimal single-threaded epoll server of the same frames in a
// process of its own (echofloor), each answering the same reply bytes.
//
// A trivial command (a name no router serves: the agent walks its whole
// router tree twice, the local-only search and then the ordinary one, and
// answers {"err":9972}) is sent by 1 and by 16 concurrent clients, each
// waiting for its reply before it sends again.  The agent and the floor are
// measured alternately, round after round (the order swapped every round),
// so that the shared machine's noise hits both; each round's ratio compares
// the two runs next to each other.  In a round both servers run on the same
// processor, a different one each round, and the clients on the others: on
// a virtual machine the processors differ in speed by up to half (measured:
// the same server 46,000 round trips/s on one, 70,000 on another), so a
// ratio of two runs that the scheduler placed apart would mostly say where
// each landed.  Beside the rate, each server's own CPU
// time per command: in all (the scheduler's accounting of its threads), and
// its user-mode and kernel-mode parts (the clock-tick counts of
// /proc/<pid>/stat, coarser).  help_interfaces is timed on the agent alone,
// for scale.
//
// Goals: round trips >= 0.8x the floor's at 1 and at 16 clients (per-round
// ratios, median); with --callgrind, a trivial command <= 12,000
// instructions of the agent.
//
// Usage: bench_roundtrip [seconds per run, default 1]
//                        [rounds, default one per processor, at least 5]
//        bench_roundtrip --callgrind [commands, default 2000]
//   The second form runs each server under valgrind's callgrind and prints
//   the instructions it executes per command: a CPU cost that the machine's
//   load does not move.

#include "benchutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

const std::string kTrivial = channelFrame("{\"cmd\":\"bench_no_such_command\"}");
const std::string kHelp = channelFrame("{\"cmd\":\"help_interfaces\"}");

struct Run
{
    double perSecond = 0;
    double medianUs = 0;
    double cpuUs = 0;    // server CPU per command, user and kernel
    double userUs = 0;   // the user-mode part
    double systemUs = 0; // the kernel-mode part
};

// A server process: the agent or the floor, listening on `socket`.
class Server
{
public:
    Server(const QString &name, const QString &program, const QStringList &args, const QString &socket)
        : name(name), socket(QFile::encodeName(socket).toStdString())
    {
        process.setProgram(program);
        process.setArguments(args);
        process.setStandardOutputFile(QProcess::nullDevice());
    }
    ~Server()
    {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }
    bool start()
    {
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        ChannelClient probe;
        return probe.connectTo(socket, 3000) && probe.roundTrip(kTrivial) > 0;
    }
    pid_t pid() const { return pid_t(process.processId()); }

    QString name;
    std::string socket;
    QProcess process;
};

// Where the servers and the clients run in one round: the server on one
// processor, the clients on the others (on all, when there is one).
struct Placement
{
    int serverCpu = -1;
    cpu_set_t clients;
};

Placement placementFor(int round, const std::vector<int> &cpus)
{
    Placement p;
    CPU_ZERO(&p.clients);
    if (cpus.empty())
        return p;
    p.serverCpu = cpus[size_t(round) % cpus.size()];
    for (int c : cpus) {
        if (c != p.serverCpu || cpus.size() == 1)
            CPU_SET(c, &p.clients);
    }
    return p;
}

Run measure(Server &server, const std::string &frame, int clients, double seconds, const Placement &where)
{
    if (where.serverCpu >= 0 && !pinProcess(server.pid(), where.serverCpu))
        return Run();
    std::vector<std::unique_ptr<ChannelClient>> conns;
    for (int c = 0; c < clients; ++c) {
        conns.emplace_back(new ChannelClient);
        if (!conns.back()->connectTo(server.socket))
            return Run();
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<double>> latencies{size_t(clients)};
    std::vector<std::thread> threads;
    Clock::time_point end;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            if (where.serverCpu >= 0)
                pthread_setaffinity_np(pthread_self(), sizeof where.clients, &where.clients);
            ChannelClient &conn = *conns[size_t(c)];
            std::vector<double> &mine = latencies[size_t(c)];
            mine.reserve(200000);
            ++ready;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (conn.roundTrip(frame) == 0)
                    break;
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    while (ready.load() < clients)
        std::this_thread::yield();
    const int64_t cpu0 = processCpuNs(server.pid());
    int64_t user0 = -1, system0 = -1;
    processUserSystemNs(server.pid(), user0, system0);
    const auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.store(true, std::memory_order_release);
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t cpu1 = processCpuNs(server.pid());
    int64_t user1 = -1, system1 = -1;
    const bool times = processUserSystemNs(server.pid(), user1, system1) && user0 >= 0;
    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    Run r;
    if (all.empty())
        return r;
    std::sort(all.begin(), all.end());
    r.perSecond = double(all.size()) / elapsed;
    r.medianUs = all[all.size() / 2];
    r.cpuUs = cpu0 >= 0 && cpu1 >= 0 ? double(cpu1 - cpu0) / 1000.0 / double(all.size()) : 0;
    r.userUs = times ? double(user1 - user0) / 1000.0 / double(all.size()) : 0;
    r.systemUs = times ? double(system1 - system0) / 1000.0 / double(all.size()) : 0;
    return r;
}

struct Series
{
    std::vector<double> rate, latency, cpu, user, system;
    void add(const Run &r)
    {
        rate.push_back(r.perSecond);
        latency.push_back(r.medianUs);
        cpu.push_back(r.cpuUs);
        user.push_back(r.userUs);
        system.push_back(r.systemUs);
    }
};

void printRow(const char *server, int clients, const Series &s)
{
    std::printf("%-12s %7d  %-26s %-20s %-20s %-20s %s\n", server, clients, Spread::of(s.rate).text().c_str(),
                Spread::of(s.latency).text("%.1f").c_str(), Spread::of(s.cpu).text("%.1f").c_str(),
                Spread::of(s.user).text("%.1f").c_str(), Spread::of(s.system).text("%.1f").c_str());
}

int timedRounds(double seconds, int rounds, const QString &agentBin, const QString &floorBin)
{
    QTemporaryDir dir;
    const QString agentSocket = dir.path() + "/agent.sock";
    const QString cfg = QString::fromStdString(writeAgentConfig(dir.path().toStdString()));
    if (cfg.isEmpty())
        return 1;
    Server agent("ekagent", agentBin, {"--cfg", cfg}, agentSocket);
    Server floor("echo floor", floorBin, {dir.path() + "/floor.sock"}, dir.path() + "/floor.sock");
    if (!agent.start() || !floor.start()) {
        std::fprintf(stderr, "cannot start %s or %s\n", qPrintable(agentBin), qPrintable(floorBin));
        return 1;
    }

    const std::vector<int> cpus = allowedCpus();
    std::printf("Local channel round trips: a command no router serves, answered {\"err\":9972}\n");
    std::printf("%d rounds of %.1f s per server and client count, agent and floor alternating; %s\n", rounds, seconds,
                machineLoad().c_str());
    std::printf("in round r both servers on processor %s[r mod %zu], the clients on the others\n",
                cpus.empty() ? "(not pinned: affinity unknown) " : "", cpus.size());
    const int counts[] = {1, 16};
    std::map<int, Series> agentRuns, floorRuns;
    std::map<int, std::vector<double>> ratios;
    Series help;
    for (int r = 0; r < rounds; ++r) {
        const Placement where = placementFor(r, cpus);
        for (int clients : counts) {
            Run a, f;
            inTurns(
                r, [&] { a = measure(agent, kTrivial, clients, seconds, where); },
                [&] { f = measure(floor, kTrivial, clients, seconds, where); });
            agentRuns[clients].add(a);
            floorRuns[clients].add(f);
            if (f.perSecond > 0)
                ratios[clients].push_back(a.perSecond / f.perSecond);
        }
        help.add(measure(agent, kHelp, 1, seconds / 2, where));
    }
    std::printf("%-12s %7s  %-26s %-20s %-20s %-20s %s\n", "", "", "round trips/s", "median latency us",
                "server CPU us/cmd", "of it user mode", "of it kernel mode");
    std::printf("%-12s %7s  %-26s %-20s %-20s %-20s %s\n", "server", "clients", "median (min-max)",
                "median (min-max)", "median (min-max)", "median (min-max)", "median (min-max)");
    for (int clients : counts) {
        printRow("ekagent", clients, agentRuns[clients]);
        printRow("echo floor", clients, floorRuns[clients]);
    }
    for (int clients : counts)
        std::printf("ekagent / floor, %2d client%s: %sx round trips/s (per-round ratio, median (min-max))\n", clients,
                    clients == 1 ? " " : "s", Spread::of(ratios[clients]).text("%.2f").c_str());
    std::printf("help_interfaces, ekagent, 1 client: %s round trips/s, %s us agent CPU per command (user %s)\n",
                Spread::of(help.rate).text().c_str(), Spread::of(help.cpu).text("%.1f").c_str(),
                Spread::of(help.user).text("%.1f").c_str());
    // The CPU per command is reported, not judged: the kernel's share of the
    // socket calls is most of the floor's time on a virtual machine, and a
    // part of it alone would say little.
    std::printf("agent CPU per trivial command at 1 client: %.1f us (user %.1f, kernel %.1f); the floor's: %.1f us "
                "(user %.1f, kernel %.1f)\n",
                Spread::of(agentRuns[1].cpu).median, Spread::of(agentRuns[1].user).median,
                Spread::of(agentRuns[1].system).median, Spread::of(floorRuns[1].cpu).median,
                Spread::of(floorRuns[1].user).median, Spread::of(floorRuns[1].system).median);
    std::printf("after: %s\n", machineLoad().c_str());
    for (int clients : counts) {
        const double ratio = Spread::of(ratios[clients]).median;
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2fx", ratio);
        printGoal("round trips at " + std::to_string(clients) + " client" + (clients == 1 ? "" : "s") +
                      " >= 0.80x the echo floor",
                  figure, ratio >= 0.8);
    }
    return 0;
}

int callgrindRun(int commands, const QString &agentBin, const QString &floorBin)
{
    QTemporaryDir dir;
    const std::string base = QFile::encodeName(dir.path()).toStdString();
    const std::string cfg = writeAgentConfig(base);
    if (cfg.empty())
        return 1;
    const std::string agent = QFile::encodeName(agentBin).toStdString();
    const std::string agentSocket = base + "/agent.sock", floorSocket = base + "/floor.sock";
    std::printf("Instructions per command under callgrind (%d commands after 200 of warm-up, 1 client)\n", commands);
    const double trivial = callgrindPerCommand(agent, {"--cfg", cfg}, {}, agentSocket, kTrivial, 200, commands);
    const double help = callgrindPerCommand(agent, {"--cfg", cfg}, {}, agentSocket, kHelp, 20, commands / 10);
    const double floor = callgrindPerCommand(QFile::encodeName(floorBin).toStdString(), {floorSocket}, {},
                                             floorSocket, kTrivial, 200, commands);
    if (trivial < 0 || help < 0 || floor < 0) {
        std::fprintf(stderr, "valgrind failed or is not installed\n");
        return 1;
    }
    // The JSON check for repeated member names that runs before Qt's parse
    // (parseJson) is being made cheaper apart from this work: its share.
    const double json = callgrindPerCommand(agent, {"--cfg", cfg}, {}, agentSocket, kTrivial, 200, commands, "parseJson*");
    const double qt =
        callgrindPerCommand(agent, {"--cfg", cfg}, {}, agentSocket, kTrivial, 200, commands, "QJsonDocument::fromJson*");
    std::printf("  ekagent, command no router serves   %10.0f\n", trivial);
    if (json >= 0 && qt >= 0)
        std::printf("    of it the repeated-name check     %10.0f (the command without it: %.0f)\n", json - qt,
                    trivial - (json - qt));
    std::printf("  ekagent, help_interfaces            %10.0f\n", help);
    std::printf("  echo floor, the same command        %10.0f\n", floor);
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.0f instructions", trivial);
    printGoal("a trivial command <= 12000 instructions of the agent (callgrind)", figure, trivial <= 12000);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString agentBin = QStringLiteral(EKAGENT_BIN);
    const QString floorBin = QStringLiteral(EK_ECHOFLOOR_BIN);
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0)
        return callgrindRun(argc > 2 ? std::atoi(argv[2]) : 2000, agentBin, floorBin);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // By default a round per processor (at least 5): every one serves.
    const int rounds = argc > 2 ? std::atoi(argv[2]) : std::max<int>(5, int(allowedCpus().size()));
    return timedRounds(seconds, rounds, agentBin, floorBin);
}
