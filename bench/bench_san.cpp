// LIO configuration figures: the build and write of saveconfig.json for 100
// iSCSI targets with 4 LUNs and 8 CHAP ACLs each, the targets sharing 4
// devices or each with devices of its own (400), beside the apply itself,
// `targetcli restoreconfig` of the same file.  The apply is timed in the
// real-kernel guest by tests/vm/scenarios/28_san_bench.py (4 devices):
// an emulated machine (QEMU without KVM, the CPU emulated in software),
// where the apply takes far longer than on real hardware, so the build's
// share of it looks smaller than it is; the output says so.  Where this
// machine can apply a configuration itself (root, targetcli, LIO in the
// kernel with no target configured, every LUN device present), --native
// also times restoreconfig here, for 4 and for 400 devices, and clears the
// configuration afterwards; otherwise it says why it could not.  Goal: the
// build is under 5% of the apply.
//
//   bench_san [--native] [GUEST-RESULT]
//     GUEST-RESULT: the san-bench.json of a guest run
//     (default: build/test/tests/vm/run/out/san-bench.json)
#include "eklioconfig.h"
#include "hx2file.h"

#include "benchutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const int kTargets = 100;
const int kLuns = 4;
const int kAcls = 8;

QJsonObject device(const QString &path, const QString &name)
{
    return QJsonObject{{"dev", path}, {"name", name}, {"size", 536870912.0}, {"wwn", "0x500a0751000000" + name.right(2)}, {"inuse", 0}};
}

// The targets as the guest scenario writes them: every target exports the
// same devices (shared is the case LIO must still load one object for).
void makeTargets(int devices, QJsonObject &iscsi, QJsonObject &inventory)
{
    for (int d = 0; d < devices; ++d) {
        const QString path = QString("/dev/vgb/lv%1").arg(d, 3, 10, QChar('0'));
        inventory.insert(path, device(path, QString("vgb-lv%1").arg(d, 3, 10, QChar('0'))));
    }
    const QStringList paths = inventory.keys();
    for (int t = 0; t < kTargets; ++t) {
        QJsonObject backstores, acls;
        for (int l = 0; l < kLuns; ++l) {
            const QString path = paths.at((t * kLuns + l) % paths.size());
            backstores.insert(path, inventory.value(path));
        }
        for (int a = 0; a < kAcls; ++a)
            acls.insert(QString("iqn.2024-01.test.bench:host%1").arg(a),
                        QJsonObject{{"uid", QString("user%1").arg(a)}, {"pwd", QString("secret%1-abcdef").arg(a)}});
        iscsi.insert(QString("t%1").arg(t, 3, 10, QChar('0')),
                     QJsonObject{{"active", 1}, {"backstores", backstores}, {"acls", acls}, {"portals", QJsonArray()}});
    }
}

// Why this machine cannot apply the configuration itself; empty when it can.
QString nativeApplyRefused(const QJsonObject &inventory)
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("targetcli")).isEmpty())
        return QStringLiteral("targetcli is not installed");
    if (!QFileInfo(QStringLiteral("/sys/kernel/config/target")).isDir())
        return QStringLiteral("this kernel has no LIO target (no /sys/kernel/config/target)");
    const QDir iscsi(QStringLiteral("/sys/kernel/config/target/iscsi"));
    if (iscsi.exists() && !iscsi.entryList({QStringLiteral("iqn.*")}, QDir::Dirs).isEmpty())
        return QStringLiteral("LIO already holds targets, which an apply would replace");
    for (auto it = inventory.constBegin(); it != inventory.constEnd(); ++it) {
        if (!QFileInfo::exists(it.key()))
            return QStringLiteral("the LUN devices do not exist here (%1, ...)").arg(it.key());
    }
    return QString();
}

// `targetcli restoreconfig` of the file, timed, then the configuration
// cleared again; -1 when the apply failed.
double nativeApplyMs(const QString &file)
{
    QElapsedTimer t;
    t.start();
    const bool ok = runPlain("targetcli", {"restoreconfig", QFile::encodeName(file).toStdString(), "clear_existing=true"});
    const double ms = t.nsecsElapsed() / 1e6;
    runPlain("targetcli", {"clearconfig", "confirm=True"});
    return ok ? ms : -1;
}

double buildAndWriteMs(const QJsonObject &iscsi, const QJsonObject &inventory, const QString &path, int rounds, qint64 &bytes)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        EkLioConfig::Result r;
        if (!EkLioConfig::build(iscsi, QJsonObject(), inventory, r)) {
            std::fprintf(stderr, "build refused: %s\n", qPrintable(r.error));
            return -1;
        }
        const QByteArray text = QJsonDocument(r.config).toJson(QJsonDocument::Indented);
        if (!HX2File::saveAtomic(text, path, 0600))
            return -1;
        times.push_back(t.nsecsElapsed() / 1e6);
        bytes = text.size();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool native = args.removeAll(QStringLiteral("--native")) > 0;
    QTemporaryDir dir;
    const QString path = dir.filePath("saveconfig.json");
    const QString guest = !args.isEmpty() ? args.first()
                                          : QStringLiteral(EK_SOURCE_DIR "/build/test/tests/vm/run/out/san-bench.json");

    std::printf("LIO configuration for %d targets x %d LUNs x %d CHAP ACLs (median of 15); %s\n", kTargets, kLuns, kAcls,
                machineLoad().c_str());
    double shared = 0;
    for (int devices : {kLuns, kTargets * kLuns}) {
        QJsonObject iscsi, inventory;
        makeTargets(devices, iscsi, inventory);
        qint64 bytes = 0;
        const double ms = buildAndWriteMs(iscsi, inventory, path, 15, bytes);
        if (devices == kLuns)
            shared = ms;
        std::printf("  %3d devices: build + write %8.2f ms, %lld bytes\n", devices, ms, static_cast<long long>(bytes));
        const QString refused = native ? nativeApplyRefused(inventory) : QStringLiteral("not asked for (--native)");
        if (refused.isEmpty()) {
            const double apply = nativeApplyMs(path);
            if (apply < 0)
                std::printf("      targetcli restoreconfig here: failed\n");
            else
                std::printf("      targetcli restoreconfig here: %.0f ms; build + write is %.2f%% of it\n", apply,
                            100.0 * ms / apply);
        } else {
            std::printf("      targetcli restoreconfig on this machine: not timed, %s\n", qPrintable(refused));
        }
    }

    QFile file(guest);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("no guest figure in %s (run EK_VM_SCENARIOS='2*' ctest -L vm for it)\n", qPrintable(guest));
        printGoal("LIO build + write < 5% of the apply (4 devices)", "no apply figure", false);
        return 0;
    }
    const QJsonObject g = QJsonDocument::fromJson(file.readAll()).object();
    const double restore = g.value("restoreconfig_ms").toDouble();
    std::printf("guest, emulated (QEMU without KVM: its CPU is emulated in software, so its apply is much slower than\n"
                "a real machine's and the share below is smaller than it would be there), %d devices:\n"
                "  targetcli restoreconfig %.0f ms, the agent's whole command %.0f ms; no guest figure for 400 devices\n",
                g.value("devices").toInt(), restore, g.value("command_ms").toDouble());
    char figure[96];
    std::snprintf(figure, sizeof figure, "%.2f%% of the emulated guest's apply", restore > 0 ? 100.0 * shared / restore : 0);
    printGoal("LIO build + write < 5% of the apply (4 devices)", figure, restore > 0 && 100.0 * shared / restore < 5);
    return 0;
}
