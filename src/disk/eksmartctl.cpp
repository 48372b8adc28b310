#include "eksmartctl.h"

#include "ekdisk_p.h"
#include "ekdiskparser.h"
#include "hx2process.h"
#include "hx2worker.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

using namespace EkDiskTools;

QList<EkSmartCtl::Findings> EkSmartCtl::probeAll(const QStringList &devices, bool checkPower)
{
    std::vector<std::unique_ptr<EkSmartCtl>> probes;
    probes.reserve(static_cast<size_t>(devices.size()));
    for (const QString &dev : devices) {
        probes.emplace_back(new EkSmartCtl);
        probes.back()->device = dev;
        probes.back()->checkPower = checkPower;
    }
    // As many probes at once as tools may run at once (each runs one tool
    // at a time).
    HX2Worker::forEach(int(probes.size()), HX2Process::MaxRunning, "ek-smartctl",
                       [&probes](int i) { probes[size_t(i)]->run(probes[size_t(i)]->device); });
    QList<Findings> out;
    for (const std::unique_ptr<EkSmartCtl> &probe : probes)
        out.append(Findings{probe->device, probe->sleep, probe->warn, probe->temperature});
    return out;
}

void EkSmartCtl::run(const QString &dev)
{
    running.store(true);
    device = dev;
    sleep = false;
    warn = false;

    // One tool at a time, the standby test first: the report would wake a
    // sleeping drive, and a probe holds no more than one place among the
    // tool runs in flight.
    if (checkPower)
        checkPowerState(dev);

    QJsonObject reportObject;
    const HX2ProcessResult report = HX2Process::run(QStringLiteral("smartctl"), QStringList{QStringLiteral("-aj"), dev},
                                                    HX2Process::StartMs, HX2Process::FinishMs);
    // smartctl sets bits of its exit code for findings; the report stands.
    if (HX2Process::check(report, HX2Process::AnyExitCode))
        reportObject = QJsonDocument::fromJson(report.out).object();
    EkDiskParser::smartFindings(reportObject, warn, temperature);
    running.store(false);
}

void EkSmartCtl::checkPowerState(const QString &dev)
{
    const HX2ProcessResult state = HX2Process::run(QStringLiteral("hdparm"), QStringList{QStringLiteral("-C"), dev},
                                                   HX2Process::StartMs, HX2Process::FinishMs);
    // smartctl -n standby leaves a sleeping drive asleep; its answer is read
    // only for a drive whose state hdparm cannot tell.
    const HX2ProcessResult standby = HX2Process::run(
        QStringLiteral("smartctl"), QStringList{QStringLiteral("-n"), QStringLiteral("standby"), dev}, HX2Process::StartMs, HX2Process::FinishMs);
    if (HX2Process::check(state) && EkDiskParser::hdparmStateUnknown(state.out) && HX2Process::check(standby))
        sleep = EkDiskParser::smartctlSleeping(standby.out);
}
