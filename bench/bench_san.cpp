// LIO configuration figures: the build and write of saveconfig.json for 100
// iSCSI targets with 4 LUNs and 8 CHAP ACLs each, beside the apply itself
// (`targetcli restoreconfig` of the same file, timed in the real-kernel
// guest by tests/vm/scenarios/28_san_bench.py).  Goal: the build is under 5%
// of the apply.
//
//   bench_san [GUEST-RESULT]   GUEST-RESULT: the san-bench.json of a guest run
//                              (default: build/test/tests/vm/run/out/san-bench.json)
#include "eklioconfig.h"
#include "hx2file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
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
    QTemporaryDir dir;
    const QString path = dir.filePath("saveconfig.json");
    const QString guest = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                   : QStringLiteral(EK_SOURCE_DIR "/build/test/tests/vm/run/out/san-bench.json");

    std::printf("LIO configuration for %d targets x %d LUNs x %d CHAP ACLs (median of 15):\n", kTargets, kLuns, kAcls);
    double shared = 0;
    for (int devices : {kLuns, kTargets * kLuns}) {
        QJsonObject iscsi, inventory;
        makeTargets(devices, iscsi, inventory);
        qint64 bytes = 0;
        const double ms = buildAndWriteMs(iscsi, inventory, path, 15, bytes);
        if (devices == kLuns)
            shared = ms;
        std::printf("  %3d devices: build + write %8.2f ms, %lld bytes\n", devices, ms, static_cast<long long>(bytes));
    }

    QFile file(guest);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("no guest figure in %s (run EK_VM_SCENARIOS='2*' ctest -L vm for it)\n", qPrintable(guest));
        return 0;
    }
    const QJsonObject g = QJsonDocument::fromJson(file.readAll()).object();
    const double restore = g.value("restoreconfig_ms").toDouble();
    std::printf("guest (TCG, %d devices): targetcli restoreconfig %.0f ms, the agent's whole command %.0f ms\n",
                g.value("devices").toInt(), restore, g.value("command_ms").toDouble());
    if (restore > 0)
        std::printf("build + write is %.2f%% of the apply (goal: under 5%%)\n", 100.0 * shared / restore);
    return 0;
}
