// lvm_alload figures.
//  1. The agent's own cost per call (JSON parse and the group, volume and
//     device objects, plus the mount-table merge of the command) over a
//     canned `lvm fullreport` of 100 groups x 10 volumes.
//  2. The same 100 groups x 10 volumes made for real (one loop device with
//     100 partitions, one group on each, inactive volumes, an LVM
//     configuration that sees nothing else): the whole command against the
//     tools it runs (lvm fullreport and df) run directly, one after the
//     other.  The goal: the agent adds at most 10 % to the tools' own time.
//     Needs root, loop devices and the LVM tools; making the groups takes
//     a minute or two.
// The real-kernel suite prints the same ratio for the guest's real groups
// (scenario 13_bench).
#include "ekdeviceclaims.h"
#include "eklvm.h"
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
};

// Runs a setup tool; false (and a note) when it fails.
bool setup(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    const HX2ProcessResult r = HX2Process::run(program, args, 10000, 900000, input);
    if (!r.ok())
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), r.err.left(300).constData());
    return r.ok();
}

// 100 groups x 10 volumes for real: one group on each of 100 partitions of
// one loop device, made in one lvm shell; LVM sees only those partitions.
// Returns the loop device, or nothing.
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray report = cannedReport(100, 10);
    QByteArray df = "Filesystem Type 1M-blocks Used Available Use% Mounted on\n";
    for (int g = 0; g < 100; ++g) {
        for (int l = 0; l < 10; ++l)
            df += QStringLiteral("/dev/mapper/vg%1-lv%2 ext4 1024M 10M 1000M 1% /mnt/vg%1/lv%2\n").arg(g).arg(l).toUtf8();
    }
    const int rounds = 30;

    std::vector<double> parse;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        const QJsonObject groups = EkLvmReport::groups(report);
        parse.push_back(t.nsecsElapsed() / 1e6);
        if (groups.size() != 100)
            return 1;
    }

    auto tools = std::make_shared<CannedTools>();
    tools->report = report;
    tools->df = df;
    HX2Process::setBackend(tools);
    EkLvmRouter router{EkDeviceClaims()};
    HX2Cabinet cabinet;
    std::vector<double> command;
    for (int i = 0; i < rounds; ++i) {
        QJsonObject reply;
        QElapsedTimer t;
        t.start();
        router.doSlot(reply, QJsonObject{{"cmd", "lvm_alload"}}, &cabinet);
        command.push_back(t.nsecsElapsed() / 1e6);
    }
    HX2Process::setBackend(nullptr);

    std::printf("canned report: 100 groups x 10 volumes, %d KiB\n", int(report.size() / 1024));
    std::printf("  parse into group objects:       median %.2f ms\n", median(parse));
    std::printf("  lvm_alload slot (tools canned): median %.2f ms\n", median(command));

    // 2. The same groups for real.
    if (::geteuid() != 0) {
        std::printf("real groups: skipped (needs root for loop devices)\n");
        return 0;
    }
    QTemporaryDir dir;
    QElapsedTimer made;
    made.start();
    const QString loop = makeGroups(dir, 100, 10);
    const QStringList fullreport{"fullreport", "--reportformat", "json", "--units", "m", "-a"};
    const HX2ProcessResult check = HX2Process::run("lvm", fullreport, 10000, 30000);
    const int found = check.ok() ? EkLvmReport::groups(check.out).size() : 0;
    if (found == 100) {
        std::printf("real groups: 100 groups x 10 volumes on %s (made in %.0f s)\n", qPrintable(loop), made.elapsed() / 1000.0);
        std::vector<double> direct, agent, lvmOnly, query;
        EkLvm lvm{EkDeviceClaims()};
        for (int i = 0; i < 10; ++i) {
            QElapsedTimer t;
            t.start();
            HX2Process::run("lvm", fullreport, 10000, 30000);
            lvmOnly.push_back(t.nsecsElapsed() / 1e6);
            HX2Process::run("df", {"-T", "-BM"}, 1000, 1000);
            direct.push_back(t.nsecsElapsed() / 1e6);
            t.restart();
            lvm.lvmAlload();
            query.push_back(t.nsecsElapsed() / 1e6);
            QJsonObject reply;
            t.restart();
            router.doSlot(reply, QJsonObject{{"cmd", "lvm_alload"}}, &cabinet);
            agent.push_back(t.nsecsElapsed() / 1e6);
            if (reply.value("results").toObject().size() != 100)
                std::printf("  lvm_alload answered %d groups\n", int(reply.value("results").toObject().size()));
        }
        std::vector<double> realParse;
        for (int i = 0; i < 10; ++i) {
            QElapsedTimer t;
            t.start();
            EkLvmReport::groups(check.out);
            realParse.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("  parse of the real report (%d KiB): median %.2f ms\n", int(check.out.size() / 1024), median(realParse));
        std::printf("  lvm fullreport run directly:      median %.2f ms\n", median(lvmOnly));
        std::printf("  EkLvm::lvmAlload:                 median %.2f ms\n", median(query));
        std::printf("  lvm fullreport + df run directly: median %.2f ms\n", median(direct));
        std::printf("  lvm_alload through the router:    median %.2f ms\n", median(agent));
        std::vector<double> ratios;
        for (size_t i = 0; i < agent.size(); ++i)
            ratios.push_back(100.0 * agent[i] / direct[i]);
        std::printf("  agent / tools per round: min %.1f %%, median %.1f %%, max %.1f %% (goal: at most 110 %%)\n",
                    *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                    *std::max_element(ratios.begin(), ratios.end()));
        QFile load("/proc/loadavg");
        if (load.open(QIODevice::ReadOnly))
            std::printf("  load average: %s", load.readAll().constData());
    } else {
        std::printf("real groups: skipped (the groups could not be made: %d found)\n", found);
    }
    if (!loop.isEmpty())
        HX2Process::run("losetup", {"-d", loop}, 10000, 30000);
    return 0;
}
