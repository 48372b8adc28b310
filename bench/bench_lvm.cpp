// lvm_alload figures.
//  1. The agent's own cost per call over a canned `lvm fullreport` of 100
//     groups x 10 volumes: the parse into group objects and the whole slot
//     (with the mount-table merge), timed in-process.  With --callgrind, the
//     same in instructions, which the machine's load does not move, split
//     into Qt's JSON parse, the repeated-name check that runs before it
//     (what parseJson spends beyond Qt's parse) and the building of the
//     group objects.
//  2. The same 100 groups x 10 volumes made for real (one loop device with
//     100 partitions, one group on each, inactive volumes, an LVM
//     configuration that sees nothing else): lvm_alload through the real
//     agent's socket beside the tools it runs (lvm fullreport and df -T -BM)
//     spawned plainly, without the agent's runner, their output read and
//     dropped.  The two take turns, the order swapped every round; each
//     round's ratio compares the two next to each other.  The goal: the
//     agent adds at most 10 % to the tools' own time.  Needs root, loop
//     devices and the LVM tools; making the groups takes a minute or two.
// The real-kernel suite prints the same ratio for the guest's real groups
// (scenario 13_bench).
//
// Usage: bench_lvm [rounds, default 7] [calls per round and side, default 3]
//        bench_lvm --callgrind
#include "benchutil.h"
#include "ekdeviceclaims.h"
#include "eklvmrouter.h"
#include "hx2cabinet.h"
#include "hx2process.h"
#include "eklvmreport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QJsonObject firstRow(const QJsonObject &element, const char *key) { return element.value(key).toArray().first().toObject(); }

// 100 groups of 10 volumes and 2 devices, each row shaped like a recorded one.
QByteArray cannedReport(int groups, int volumes)
{
    QFile f(QStringLiteral(EK_SOURCE_DIR "/tests/fixtures/lvm-fullreport-thin-cache.json"));
    f.open(QIODevice::ReadOnly);
    const QJsonObject sample = QJsonDocument::fromJson(f.readAll()).object().value("report").toArray().first().toObject();
    const QJsonObject vgRow = firstRow(sample, "vg");
    const QJsonObject lvRow = firstRow(sample, "lv");
    const QJsonObject pvRow = firstRow(sample, "pv");
    QJsonArray report;
    for (int g = 0; g < groups; ++g) {
        const QString vg = QStringLiteral("vg%1").arg(g);
        QJsonObject v = vgRow;
        v.insert("vg_name", vg);
        QJsonArray lvs, pvs;
        for (int l = 0; l < volumes; ++l) {
            QJsonObject row = lvRow;
            const QString lv = QStringLiteral("lv%1").arg(l);
            row.insert("lv_name", lv);
            row.insert("lv_full_name", vg + "/" + lv);
            row.insert("lv_path", "/dev/" + vg + "/" + lv);
            row.insert("lv_dm_path", "/dev/mapper/" + vg + "-" + lv);
            lvs.append(row);
        }
        for (int p = 0; p < 2; ++p) {
            QJsonObject row = pvRow;
            row.insert("pv_name", QStringLiteral("/dev/sd%1%2").arg(QChar('a' + g % 26)).arg(g * 2 + p));
            pvs.append(row);
        }
        report.append(QJsonObject{{"vg", QJsonArray{v}}, {"pv", pvs}, {"lv", lvs}, {"pvseg", QJsonArray()}, {"seg", QJsonArray()}});
    }
    return QJsonDocument(QJsonObject{{"report", report}}).toJson();
}

QByteArray cannedDf()
{
    QByteArray df = "Filesystem Type 1M-blocks Used Available Use% Mounted on\n";
    for (int g = 0; g < 100; ++g) {
        for (int l = 0; l < 10; ++l)
            df += QStringLiteral("/dev/mapper/vg%1-lv%2 ext4 1024M 10M 1000M 1% /mnt/vg%1/lv%2\n").arg(g).arg(l).toUtf8();
    }
    return df;
}

class CannedTools : public HX2ProcessBackend
{
public:
    QByteArray report;
    QByteArray df;
    HX2ProcessResult execute(const HX2ProcessCall &call) override
    {
        HX2ProcessResult r;
        r.started = r.finished = r.normalExit = true;
        r.exitCode = 0;
        r.out = call.program == QLatin1String("df") ? df : report;
        return r;
    }
    // On the caller's thread, so that callgrind counts the slot alone.
    bool answersAtOnce() const override { return true; }
};

double msSince(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

// Runs a setup tool; false (and a note) when it fails.
bool setup(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    const HX2ProcessResult r = HX2Process::run(program, args, 10000, 900000, input);
    if (!r.ok())
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), r.err.left(300).constData());
    return r.ok();
}

// 100 groups x 10 volumes for real: one group on each of 100 partitions of
// one loop device, made in one lvm shell; LVM sees only those partitions
// (the configuration in `dir`, named by LVM_SYSTEM_DIR, which this process
// and every tool it starts inherit).  Returns the loop device, or nothing.
QString makeGroups(const QTemporaryDir &dir, int groups, int volumes)
{
    const QString image = dir.filePath("disk.img");
    QFile f(image);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(groups * 16 + 2) << 20))
        return QString();
    f.close();
    const HX2ProcessResult attach = HX2Process::run("losetup", {"-P", "-f", "--show", image}, 10000, 30000);
    const QString loop = QString::fromUtf8(attach.out).trimmed();
    if (!attach.ok() || !loop.startsWith("/dev/loop"))
        return QString();
    QStringList parted{"-s", loop, "mklabel", "gpt"};
    for (int g = 0; g < groups; ++g)
        parted << "mkpart" << QString("p%1").arg(g) << QString("%1MiB").arg(1 + g * 16) << QString("%1MiB").arg(17 + g * 16);
    const QString conf = QString("devices {\n  filter = [ \"a|^%1p[0-9]+$|\", \"r|.*|\" ]\n"
                                 "  global_filter = [ \"a|^%1p[0-9]+$|\", \"r|.*|\" ]\n"
                                 "  obtain_device_list_from_udev = 0\n  use_devicesfile = 0\n}\n"
                                 "activation {\n  udev_sync = 0\n  udev_rules = 0\n  monitoring = 0\n}\n"
                                 "global {\n  use_lvmpolld = 0\n}\nbackup {\n  backup = 0\n  archive = 0\n}\n")
                             .arg(loop);
    QFile c(dir.filePath("lvm.conf"));
    if (!c.open(QIODevice::WriteOnly) || c.write(conf.toUtf8()) < 0)
        return loop;
    c.close();
    qputenv("LVM_SYSTEM_DIR", QFile::encodeName(dir.path()));
    qputenv("DM_DISABLE_UDEV", "1");
    qputenv("LVM_SUPPRESS_FD_WARNINGS", "1");
    QByteArray shell;
    for (int g = 0; g < groups; ++g) {
        shell += QString("vgcreate -s 1 vg%1 %2p%3\n").arg(g).arg(loop).arg(g + 1).toUtf8();
        for (int l = 0; l < volumes; ++l)
            shell += QString("lvcreate --driverloaded n -an -Zn -L 1m -n lv%1 vg%2\n").arg(l).arg(g).toUtf8();
    }
    if (!setup("parted", parted) || !setup("lvm", {}, shell))
        return loop;
    return loop;
}

const QStringList kFullreport{"fullreport", "--reportformat", "json", "--units", "m", "-a"};

// The canned part: the parse and the slot, timed in-process.
void canned(const QByteArray &report)
{
    const int rounds = 30;
    std::vector<double> parse, command;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        const QJsonObject groups = EkLvmReport::groups(report);
        parse.push_back(msSince(t));
        if (groups.size() != 100)
            std::abort();
    }
    auto tools = std::make_shared<CannedTools>();
    tools->report = report;
    tools->df = cannedDf();
    HX2Process::setBackend(tools);
    EkLvmRouter router{EkServices(EkDeviceClaims())};
    HX2Cabinet cabinet;
    for (int i = 0; i < rounds; ++i) {
        QJsonObject reply;
        QElapsedTimer t;
        t.start();
        router.doSlot(reply, QJsonObject{{"cmd", "lvm_alload"}}, &cabinet);
        command.push_back(msSince(t));
    }
    HX2Process::setBackend(nullptr);
    std::printf("canned report: 100 groups x 10 volumes, %d KiB, %d calls each; %s\n", int(report.size() / 1024), rounds,
                machineLoad().c_str());
    std::printf("  parse into group objects:       %s ms\n", Spread::of(parse).text("%.2f").c_str());
    std::printf("  lvm_alload slot (tools canned): %s ms\n", Spread::of(command).text("%.2f").c_str());
}

// Run under callgrind by callgrindRun: the parse and the slot over the
// canned report, in functions that callgrind counts alone.
__attribute__((noinline)) int parseOnce(const QByteArray &report) { return EkLvmReport::groups(report).size(); }

__attribute__((noinline)) int slotOnce(EkLvmRouter &router)
{
    HX2Cabinet cabinet;
    QJsonObject reply;
    router.doSlot(reply, QJsonObject{{"cmd", "lvm_alload"}}, &cabinet);
    return reply.value("results").toObject().size();
}

int inner(const char *what)
{
    const QByteArray report = cannedReport(100, 10);
    if (std::strcmp(what, "parse") == 0)
        return parseOnce(report) == 100 ? 0 : 1;
    auto tools = std::make_shared<CannedTools>();
    tools->report = report;
    tools->df = cannedDf();
    HX2Process::setBackend(tools);
    EkLvmRouter router{EkServices(EkDeviceClaims())};
    return slotOnce(router) == 100 ? 0 : 1;
}

int callgrindRun(const char *self)
{
    std::printf("Instructions under callgrind over the canned report (100 groups x 10 volumes)\n");
    const double parse = callgrindInstructions(self, {"--inner", "parse"}, "*parseOnce*");
    const double json = callgrindInstructions(self, {"--inner", "parse"}, "parseJson*");
    const double qt = callgrindInstructions(self, {"--inner", "parse"}, "QJsonDocument::fromJson*");
    const double slot = callgrindInstructions(self, {"--inner", "slot"}, "*slotOnce*");
    if (parse < 0 || json < 0 || qt < 0 || slot < 0) {
        std::fprintf(stderr, "valgrind failed or is not installed\n");
        return 1;
    }
    auto m = [](double v) { return v / 1e6; };
    std::printf("  lvm_alload slot, tools canned        %8.1f M\n", m(slot));
    std::printf("  of it the parse into group objects   %8.1f M (%.0f %%)\n", m(parse), 100 * parse / slot);
    std::printf("    parseJson                          %8.1f M\n", m(json));
    std::printf("      Qt's JSON parse                  %8.1f M\n", m(qt));
    std::printf("      the repeated-name check before   %8.1f M (%.0f %% of the parse)\n", m(json - qt),
                100 * (json - qt) / parse);
    std::printf("    building the group objects         %8.1f M\n", m(parse - json));
    std::printf("  the slot without the repeated-name check: %.1f M\n", m(slot - (json - qt)));
    return 0;
}

// The ekagent binary on a socket in `dir`, with this process's environment
// (the LVM configuration included).
class Agent
{
public:
    bool start(const QTemporaryDir &dir)
    {
        socket = QFile::encodeName(dir.path() + "/agent.sock").toStdString();
        const std::string cfg = writeAgentConfig(dir.path().toStdString());
        if (cfg.empty())
            return false;
        process.setProgram(QStringLiteral(EKAGENT_BIN));
        process.setArguments({"--cfg", QString::fromStdString(cfg)});
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        return process.waitForStarted(10000) && client.connectTo(socket);
    }
    ~Agent()
    {
        client.close();
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }
    QProcess process;
    std::string socket;
    ChannelClient client;
};

int realGroups(int rounds, int calls)
{
    QTemporaryDir dir;
    QElapsedTimer made;
    made.start();
    const QString loop = makeGroups(dir, 100, 10);
    qputenv("LC_ALL", "C.UTF-8"); // what the agent's runner gives every tool
    const HX2ProcessResult check = HX2Process::run("lvm", kFullreport, 10000, 30000);
    const int found = check.ok() ? EkLvmReport::groups(check.out).size() : 0;
    int failures = 0;
    if (found == 100) {
        std::printf("real groups: 100 groups x 10 volumes on %s (made in %.0f s), fullreport %d KiB\n", qPrintable(loop),
                    made.elapsed() / 1000.0, int(check.out.size() / 1024));
        Agent agent;
        const std::string command = channelFrame("{\"cmd\":\"lvm_alload\"}");
        if (!agent.start(dir) || agent.client.roundTrip(command) == 0) {
            std::fprintf(stderr, "cannot start %s\n", EKAGENT_BIN);
            failures = 1;
        } else {
            const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(agent.client.replyJson())).object();
            if (reply.value("results").toObject().size() != 100)
                std::printf("  lvm_alload answered %d groups\n", int(reply.value("results").toObject().size()));
            std::vector<std::string> fullreport;
            for (const QString &a : kFullreport)
                fullreport.push_back(a.toStdString());
            std::vector<double> tools, viaAgent, ratio, lvmAlone, parse;
            const double load0 = loadAverage();
            for (int r = 0; r < rounds; ++r) {
                double toolMs = 0, agentMs = 0;
                auto plainTools = [&] {
                    QElapsedTimer t;
                    t.start();
                    const bool ok = runPlain("lvm", fullreport);
                    lvmAlone.push_back(msSince(t));
                    return runPlain("df", {"-T", "-BM"}) && ok;
                };
                inTurns(
                    r, [&] { toolMs = medianMs(calls, plainTools, failures); },
                    [&] { agentMs = medianMs(calls, [&] { return agent.client.roundTrip(command) > 0; }, failures); });
                tools.push_back(toolMs);
                viaAgent.push_back(agentMs);
                ratio.push_back(agentMs / toolMs);
                QElapsedTimer t;
                t.start();
                EkLvmReport::groups(check.out);
                parse.push_back(msSince(t));
            }
            const double load = std::max(load0, loadAverage());
            std::printf("  %d rounds of %d calls per side, alternating; %s\n", rounds, calls, machineLoad().c_str());
            std::printf("  %-52s %s ms\n", "lvm fullreport spawned plainly", Spread::of(lvmAlone).text("%.2f").c_str());
            std::printf("  %-52s %s ms\n", "lvm fullreport + df -T -BM spawned plainly", Spread::of(tools).text("%.2f").c_str());
            std::printf("  %-52s %s ms\n", "lvm_alload through ekagent's socket", Spread::of(viaAgent).text("%.2f").c_str());
            std::printf("  %-52s %s ms\n", "parse of the real report in-process", Spread::of(parse).text("%.2f").c_str());
            std::printf("  agent / tools per round: %sx (median (min-max)); failed calls: %d\n",
                        Spread::of(ratio).text("%.2f").c_str(), failures);
            char figure[64];
            std::snprintf(figure, sizeof figure, "%.2fx, load up to %.1f", Spread::of(ratio).median, load);
            printGoal("lvm_alload <= 1.10x the LVM tools' own time (100 groups x 10 volumes)", figure,
                      failures == 0 && Spread::of(ratio).median <= 1.10);
        }
    } else {
        std::printf("real groups: skipped (the groups could not be made: %d found)\n", found);
        printGoal("lvm_alload <= 1.10x the LVM tools' own time (100 groups x 10 volumes)", "not measured", false);
    }
    if (!loop.isEmpty())
        HX2Process::run("losetup", {"-d", loop}, 10000, 30000);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--inner") == 0)
        return inner(argv[2]);
    if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0)
        return callgrindRun(argv[0]);
    canned(cannedReport(100, 10));
    if (::geteuid() != 0) {
        std::printf("real groups: skipped (needs root for loop devices)\n");
        printGoal("lvm_alload <= 1.10x the LVM tools' own time (100 groups x 10 volumes)", "not measured (not root)",
                  false);
        return 0;
    }
    return realGroups(argc > 1 ? std::atoi(argv[1]) : 7, argc > 2 ? std::atoi(argv[2]) : 3);
}
