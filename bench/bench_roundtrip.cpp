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
// the two runs next to each other.  Beside the rate, the server's own CPU
// time per command (from the scheduler's accounting of its threads).
// help_interfaces is timed on the agent alone, for scale.
//
// Usage: bench_roundtrip [seconds per run, default 1] [rounds, default 5]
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
    double cpuUs = 0;  // server CPU per command, user and kernel
    double userUs = 0; // the user-mode part alone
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

Run measure(Server &server, const std::string &frame, int clients, double seconds)
{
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
    const int64_t user0 = processUserNs(server.pid());
    const auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.store(true, std::memory_order_release);
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t cpu1 = processCpuNs(server.pid());
    const int64_t user1 = processUserNs(server.pid());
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
    r.userUs = user0 >= 0 && user1 >= 0 ? double(user1 - user0) / 1000.0 / double(all.size()) : 0;
    return r;
}

struct Series
{
    std::vector<double> rate, latency, cpu, user;
    void add(const Run &r)
    {
        rate.push_back(r.perSecond);
        latency.push_back(r.medianUs);
        cpu.push_back(r.cpuUs);
        user.push_back(r.userUs);
    }
};

void printRow(const char *server, int clients, const Series &s)
{
    std::printf("%-12s %7d  %-28s %-22s %-22s %s\n", server, clients, Spread::of(s.rate).text().c_str(),
                Spread::of(s.latency).text("%.1f").c_str(), Spread::of(s.cpu).text("%.1f").c_str(),
                Spread::of(s.user).text("%.1f").c_str());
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

    std::printf("Local channel round trips: a command no router serves, answered {\"err\":9972}\n");
    std::printf("%d rounds of %.1f s per server and client count, agent and floor alternating; %s\n", rounds, seconds,
                machineLoad().c_str());
    const int counts[] = {1, 16};
    std::map<int, Series> agentRuns, floorRuns;
    std::map<int, std::vector<double>> ratios;
    Series help;
    for (int r = 0; r < rounds; ++r) {
        for (int clients : counts) {
            Run a, f;
            if (r % 2 == 0) {
                a = measure(agent, kTrivial, clients, seconds);
                f = measure(floor, kTrivial, clients, seconds);
            } else {
                f = measure(floor, kTrivial, clients, seconds);
                a = measure(agent, kTrivial, clients, seconds);
            }
            agentRuns[clients].add(a);
            floorRuns[clients].add(f);
            if (f.perSecond > 0)
                ratios[clients].push_back(a.perSecond / f.perSecond);
        }
        help.add(measure(agent, kHelp, 1, seconds / 2));
    }
    std::printf("%-12s %7s  %-28s %-22s %-22s %s\n", "", "", "round trips/s", "median latency us",
                "server CPU us/command", "of it user mode us");
    std::printf("%-12s %7s  %-28s %-22s %-22s %s\n", "server", "clients", "median (min-max)", "median (min-max)",
                "median (min-max)", "median (min-max)");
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
    // The agent's own CPU per command: its user-mode part, and all it spends
    // above the floor, which makes the same socket calls (the kernel's part
    // of them is most of the floor's time on a virtual machine).
    const double cpu = Spread::of(agentRuns[1].cpu).median;
    const double user = Spread::of(agentRuns[1].user).median;
    const double floorCpu = Spread::of(floorRuns[1].cpu).median;
    const double ratio16 = Spread::of(ratios[16]).median;
    std::printf("goal: a trivial command <= 15 us of the agent's CPU (1 client): user mode %.1f us (%s), above the "
                "floor %.1f us (%s);\n      with the kernel's socket work %.1f us (%s), the floor's alone %.1f us\n",
                user, user <= 15 ? "met" : "not met", cpu - floorCpu, cpu - floorCpu <= 15 ? "met" : "not met", cpu,
                cpu <= 15 ? "met" : "not met", floorCpu);
    std::printf("goal: 16 clients >= 0.80x the floor: %.2fx (%s)\n", ratio16, ratio16 >= 0.8 ? "met" : "not met");
    std::printf("after: %s\n", machineLoad().c_str());
    return 0;
}

int runQuietly(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Instructions per command of a server run under callgrind: counters zeroed
// after a warm-up, dumped after `commands` round trips.
double callgrindPerCommand(const QString &program, const QStringList &args, const QString &socket,
                           const std::string &frame, int commands)
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/callgrind.out";
    QProcess vg;
    vg.setProgram("valgrind");
    vg.setArguments(QStringList{"--tool=callgrind", "--callgrind-out-file=" + out, program} + args);
    vg.setStandardOutputFile(QProcess::nullDevice());
    vg.setStandardErrorFile(QProcess::nullDevice());
    vg.start();
    if (!vg.waitForStarted(10000))
        return -1;
    ChannelClient c;
    double perCommand = -1;
    if (c.connectTo(QFile::encodeName(socket).toStdString(), 6000)) {
        for (int i = 0; i < 200; ++i)
            c.roundTrip(frame);
        const QString pid = QString::number(vg.processId());
        runQuietly("callgrind_control", {"-z", pid});
        int done = 0;
        while (done < commands && c.roundTrip(frame) > 0)
            ++done;
        runQuietly("callgrind_control", {"-d", pid});
        QFile dump(out + ".1");
        if (done == commands && dump.open(QIODevice::ReadOnly)) {
            while (!dump.atEnd()) {
                const QByteArray line = dump.readLine().trimmed();
                if (line.startsWith("totals:") || line.startsWith("summary:")) {
                    perCommand = line.mid(line.indexOf(':') + 1).trimmed().toDouble() / commands;
                    break;
                }
            }
        }
    }
    c.close();
    vg.terminate();
    if (!vg.waitForFinished(30000))
        vg.kill();
    vg.waitForFinished(5000);
    return perCommand;
}

int callgrindRun(int commands, const QString &agentBin, const QString &floorBin)
{
    if (runQuietly("valgrind", {"--version"}) != 0) {
        std::fprintf(stderr, "valgrind is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString agentSocket = dir.path() + "/agent.sock";
    const QString cfg = QString::fromStdString(writeAgentConfig(dir.path().toStdString()));
    if (cfg.isEmpty())
        return 1;
    const QStringList agentArgs{"--cfg", cfg};
    const QString floorSocket = dir.path() + "/floor.sock";
    std::printf("Instructions per command under callgrind (%d commands after 200 of warm-up, 1 client)\n", commands);
    const double trivial = callgrindPerCommand(agentBin, agentArgs, agentSocket, kTrivial, commands);
    const double help = callgrindPerCommand(agentBin, agentArgs, agentSocket, kHelp, commands / 10);
    const double floor = callgrindPerCommand(floorBin, {floorSocket}, floorSocket, kTrivial, commands);
    std::printf("  ekagent, command no router serves   %10.0f\n", trivial);
    std::printf("  ekagent, help_interfaces            %10.0f\n", help);
    std::printf("  echo floor, the same command        %10.0f\n", floor);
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
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    return timedRounds(seconds, rounds, agentBin, floorBin);
}
