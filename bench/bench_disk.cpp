// Disk inventory figures:
//  1. disk_alload with the SMART flag over 48 canned disks whose smartctl
//     takes 300 ms each: the probes run side by side, so the wall time
//     should stay near one probe, not 48.
//  2. The inventory of a 240-disk machine through the real agent beside the
//     tool's own time for the same devices: a stub lsblk (lsblkstub) that
//     prints the 240-disk answer is timed alone, and disk_alload (flags 3,
//     disks and arrays) is timed through ekagent's socket with that stub
//     first on the agent's PATH.  The two alternate, round after round, and
//     each round's ratio is the agent's overhead over the tool.
//  3. With --callgrind: the agent's own instructions per disk_alload call
//     of part 2 (the tools it starts are not counted), split into running
//     lsblk, Qt's JSON parse, the repeated-name check before it and the
//     rest.  The goal, halving the overhead over lsblk, is judged on these
//     counts, which the machine's load does not move, against those of the
//     code before the work on it.
//
// Usage: bench_disk [rounds, default 5] [calls per round, default 10]
//        bench_disk --callgrind
#include "benchutil.h"
#include "ekdisk.h"
#include "ekdiskrouter.h"
#include "hx2cabinet.h"
#include "hx2process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <thread>

namespace {

// The agent's instructions per disk_alload flags=3 call (callgrindRun) on
// the code before its overhead over lsblk was worked on (commit 9efc29d,
// Qt 5.15.8): the reference of the goal to halve that overhead.
const double kLandedInstructions = 70.56e6;

const QString kFlagColumns = "kname,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";
const QString kTreeColumns = "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname";

QJsonObject lsblkEntry(const QString &kname, const QString &type, const QJsonValue &pkname, const QJsonValue &mountpoint, qint64 size,
                       int serial)
{
    const bool disk = type == "disk";
    return QJsonObject{{"kname", kname}, {"path", "/dev/" + kname}, {"tran", disk ? QJsonValue("sata") : QJsonValue()},
                       {"size", double(size)}, {"serial", disk ? QJsonValue(QString("ZA%1").arg(serial, 6, 10, QChar('0'))) : QJsonValue()},
                       {"model", disk ? QJsonValue("ST8000NM0055-1RM112") : QJsonValue()}, {"mountpoint", mountpoint},
                       {"fssize", QJsonValue()}, {"fsused", QJsonValue()}, {"fsuse%", QJsonValue()},
                       {"vendor", disk ? QJsonValue("ATA     ") : QJsonValue()}, {"type", type},
                       {"wwn", disk ? QJsonValue(QString("0x5000c500%1").arg(serial, 8, 16, QChar('0'))) : QJsonValue()},
                       {"uuid", QJsonValue()}, {"pkname", pkname}, {"ro", false}};
}

QString diskName(int i)
{
    // sda .. sdz, sdaa .. : the kernel's own naming.
    QString suffix;
    int n = i;
    do {
        suffix.prepend(QChar('a' + n % 26));
        n = n / 26 - 1;
    } while (n >= 0);
    return "sd" + suffix;
}

// The flat list that lsblk prints for the kname column list: every disk, its
// RAID partition, and md arrays of six members each listed once per member;
// the system sits on a partition of the first disk.
QByteArray flatLsblk(int disks)
{
    QJsonArray devices;
    for (int i = 0; i < disks; ++i) {
        const QString name = diskName(i);
        devices.append(lsblkEntry(name, "disk", QJsonValue(), QJsonValue(), 8001563222016LL, i));
        devices.append(lsblkEntry(name + "1", "part", name, i == 0 ? QJsonValue("/") : QJsonValue(), 8001561124864LL, i));
    }
    for (int md = 0; md < disks / 6; ++md) {
        for (int m = 0; m < 6; ++m)
            devices.append(lsblkEntry(QString("md%1").arg(md), "raid6", diskName(md * 6 + m) + "1", QJsonValue(), 32006244499456LL, 0));
    }
    return QJsonDocument(QJsonObject{{"blockdevices", devices}}).toJson();
}

// The same machine in lsblk's tree form (the device-tree column list).
QByteArray treeLsblk(int disks)
{
    QJsonArray top;
    for (int i = 0; i < disks; ++i) {
        const QString name = diskName(i);
        QJsonObject md = lsblkEntry(QString("md%1").arg(i / 6), "raid6", name + "1", QJsonValue(), 32006244499456LL, 0);
        md.insert("name", md.take("kname"));
        QJsonObject part = lsblkEntry(name + "1", "part", name, QJsonValue(), 8001561124864LL, i);
        part.insert("name", part.take("kname"));
        part.insert("children", QJsonArray{md});
        QJsonObject disk = lsblkEntry(name, "disk", QJsonValue(), QJsonValue(), 8001563222016LL, i);
        disk.insert("name", disk.take("kname"));
        disk.insert("children", QJsonArray{part});
        top.append(disk);
    }
    return QJsonDocument(QJsonObject{{"blockdevices", top}}).toJson();
}

const QByteArray kReport = R"json({"ata_smart_attributes":{"revision":16,"table":[
 {"id":5,"thresh":10,"raw":{"value":0,"string":"0"}},{"id":187,"thresh":0,"raw":{"value":0,"string":"0"}},
 {"id":194,"thresh":0,"raw":{"value":34,"string":"34 (Min/Max 18/45)"}},{"id":197,"thresh":0,"raw":{"value":0,"string":"0"}},
 {"id":198,"thresh":0,"raw":{"value":0,"string":"0"}}]},"temperature":{"current":34}})json";

// Canned tools: lsblk answers at once, smartctl -aj takes its time.
class BenchBackend : public HX2ProcessBackend
{
public:
    QByteArray flat;
    QByteArray tree;
    int smartMs = 300;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};

    HX2ProcessResult execute(const HX2ProcessCall &call) override
    {
        HX2ProcessResult r;
        r.started = r.finished = r.normalExit = true;
        r.exitCode = 0;
        if (call.program == "lsblk")
            r.out = call.args.value(2) == kTreeColumns ? tree : flat;
        else if (call.program == "pvscan")
            r.out = "  No matching physical volumes found\n";
        else if (call.program == "hdparm")
            r.out = "\n" + call.args.last().toUtf8() + ":\n drive state is:  active/idle\n";
        else if (call.program == "smartctl" && call.args.value(0) == "-aj") {
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(smartMs));
            --running;
            r.out = kReport;
        } else if (call.program == "smartctl")
            r.out = "Device is in ACTIVE or IDLE mode\n";
        return r;
    }
    bool probeDevice(const QString &, HX2DeviceState &state) override
    {
        state.exists = state.isBlock = state.exclusiveOk = true;
        return true;
    }
    bool readSystemFile(const QString &path, QByteArray &content) override
    {
        content = path.endsWith("rotational") ? "1\n" : "4096\n";
        return true;
    }
};

double msSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e6;
}

const int kDisks = 240;
const std::string kCommand = channelFrame("{\"cmd\":\"disk_alload\",\"params\":{\"flags\":3}}");

// A directory with the stub lsblk (bin/lsblk) and its recorded answers for
// 240 disks, and the agent's configuration.
struct StubMachine
{
    QTemporaryDir dir;
    QByteArray flat;
    std::string cfg, socket, stub;

    bool make()
    {
        auto save = [&](const QString &name, const QByteArray &bytes) {
            QFile f(dir.path() + "/" + name);
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        };
        flat = flatLsblk(kDisks);
        if (!save("kname.json", flat) || !save("name.json", treeLsblk(kDisks)) || !QDir().mkpath(dir.path() + "/bin")
            || !QFile::link(QStringLiteral(EK_LSBLKSTUB_BIN), dir.path() + "/bin/lsblk")) {
            std::fprintf(stderr, "cannot set up the stub lsblk in %s\n", qPrintable(dir.path()));
            return false;
        }
        qputenv("EK_LSBLK_ANSWERS", QFile::encodeName(dir.path()));
        socket = QFile::encodeName(dir.path() + "/agent.sock").toStdString();
        cfg = writeAgentConfig(dir.path().toStdString());
        stub = QFile::encodeName(dir.path() + "/bin/lsblk").toStdString();
        return !cfg.empty();
    }
    // PATH with the stub first.
    std::string path() const { return QFile::encodeName(dir.path() + "/bin:").toStdString() + qgetenv("PATH").toStdString(); }
};

int inventoryBesideTool(int rounds, int calls)
{
    StubMachine machine;
    if (!machine.make())
        return 1;
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", QString::fromStdString(machine.path()));
    agent.setProcessEnvironment(env);
    agent.setProgram(QStringLiteral(EKAGENT_BIN));
    agent.setArguments({"--cfg", QString::fromStdString(machine.cfg)});
    agent.setStandardOutputFile(QProcess::nullDevice());
    agent.start();
    ChannelClient client;
    if (!agent.waitForStarted() || !client.connectTo(machine.socket)) {
        std::fprintf(stderr, "cannot start %s\n", EKAGENT_BIN);
        return 1;
    }
    const std::vector<std::string> args{"-aJb", "-o", kFlagColumns.toStdString()};

    // A first call of each, untimed; the agent's answer is checked.
    runPlain(machine.stub, args);
    int devices = -1;
    if (client.roundTrip(kCommand) > 0) {
        const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(client.replyJson())).object();
        if (reply.value("err").toInt(-1) == 0)
            devices = reply.value("results").toObject().size();
    }
    if (devices <= 0) {
        std::fprintf(stderr, "disk_alload through the agent failed: %s\n", client.replyJson().c_str());
        return 1;
    }

    std::vector<double> tool, viaAgent, ratio, overhead;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        double toolMs = 0, agentMs = 0;
        inTurns(
            r, [&] { toolMs = medianMs(calls, [&] { return runPlain(machine.stub, args); }, failures); },
            [&] { agentMs = medianMs(calls, [&] { return client.roundTrip(kCommand) > 0; }, failures); });
        tool.push_back(toolMs);
        viaAgent.push_back(agentMs);
        ratio.push_back(agentMs / toolMs);
        overhead.push_back(agentMs - toolMs);
    }
    agent.terminate();
    agent.waitForFinished();

    std::printf("inventory of %d disks (%d devices in the answer, lsblk's flat list %d KiB), %d rounds of %d calls, "
                "alternating; %s\n",
                kDisks, devices, int(machine.flat.size() / 1024), rounds, calls, machineLoad().c_str());
    std::printf("  %-48s %s ms per call\n", "stub lsblk alone (spawn, print, exit)", Spread::of(tool).text("%.2f").c_str());
    std::printf("  %-48s %s ms per call\n", "disk_alload flags=3 through ekagent's socket", Spread::of(viaAgent).text("%.2f").c_str());
    std::printf("  the agent's overhead over the tool: %s ms, %sx (per round, median (min-max)); failed calls: %d\n",
                Spread::of(overhead).text("%.2f").c_str(), Spread::of(ratio).text("%.2f").c_str(), failures);
    return failures == 0 ? 0 : 1;
}

// The agent's instructions per disk_alload flags=3 call under callgrind
// (the tools it starts are not counted), in all and in its JSON parse.
// Halving the overhead over lsblk is judged on these counts, which do not
// move with the machine's load: `landed` is the count of the code before
// the work on it, measured the same way.
int callgrindRun()
{
    StubMachine machine;
    if (!machine.make())
        return 1;
    const std::vector<std::string> env{"PATH=" + machine.path()};
    const std::vector<std::string> args{"--cfg", machine.cfg};
    const int calls = 20;
    auto count = [&](const std::string &function) {
        return callgrindPerCommand(EKAGENT_BIN, args, env, machine.socket, kCommand, 3, calls, function);
    };
    const double total = count(std::string());
    const double json = count("parseJson*");
    const double qt = count("QJsonDocument::fromJson*");
    const double runner = count("HX2Process::run*");
    if (total < 0 || json < 0 || qt < 0 || runner < 0) {
        std::fprintf(stderr, "valgrind failed or is not installed\n");
        return 1;
    }
    auto m = [](double v) { return v / 1e6; };
    std::printf("Instructions of the agent per disk_alload flags=3 over %d disks under callgrind (%d calls after 3)\n",
                kDisks, calls);
    std::printf("  the whole command                    %8.2f M\n", m(total));
    std::printf("    running lsblk (the agent's runner) %8.2f M\n", m(runner));
    std::printf("    parseJson                          %8.2f M\n", m(json));
    std::printf("      Qt's JSON parse                  %8.2f M\n", m(qt));
    std::printf("      the repeated-name check before   %8.2f M\n", m(json - qt));
    std::printf("    everything else                    %8.2f M\n", m(total - runner - json));
    std::printf("  the whole command without the repeated-name check: %.2f M, %.2fx the landed code's\n",
                m(total - (json - qt)), (total - (json - qt)) / kLandedInstructions);
    const double landed = kLandedInstructions;
    char figure[96];
    std::snprintf(figure, sizeof figure, "%.2f M instructions, %.2fx the landed code's %.2f M", m(total), total / landed,
                  m(landed));
    printGoal("disk_alload's overhead over its lsblk halved (the agent's instructions per call)", figure,
              total <= landed / 2);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0)
        return callgrindRun();

    // 1. SMART probes over 48 disks through the command.
    {
        auto backend = std::make_shared<BenchBackend>();
        backend->flat = flatLsblk(48);
        HX2Process::setBackend(backend);
        EkDiskRouter router;
        HX2Cabinet cabinet;
        const QJsonObject command{{"cmd", "disk_alload"}, {"params", QJsonObject{{"flags", 0x09}}}};
        double best = 1e12, worst = 0, total = 0;
        const int rounds = 5;
        int devices = 0;
        for (int i = 0; i < rounds; ++i) {
            QJsonObject reply;
            QElapsedTimer t;
            t.start();
            router.doSlot(reply, command, &cabinet);
            const double ms = msSince(t);
            devices = reply.value("results").toObject().size();
            best = qMin(best, ms);
            worst = qMax(worst, ms);
            total += ms;
        }
        std::printf("disk_alload flags=9 (Disk|Smart), %d disks, smartctl -aj %d ms each:\n", devices, backend->smartMs);
        std::printf("  wall time per call: mean %.1f ms, best %.1f ms, worst %.1f ms (one probe %d ms, all in series %d ms)\n",
                    total / rounds, best, worst, backend->smartMs, backend->smartMs * devices);
        std::printf("  most smartctl -aj runs at the same time: %d\n", backend->peak.load());
        HX2Process::setBackend(nullptr);
    }

    // 2. 240 disks: the agent's disk_alload beside the tool alone.
    return inventoryBesideTool(argc > 1 ? std::atoi(argv[1]) : 5, argc > 2 ? std::atoi(argv[2]) : 10);
}
