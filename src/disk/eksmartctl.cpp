#include "eksmartctl.h"

#include "ekdisk_p.h"
#include "ekdiskparser.h"
#include "hx2process.h"
#include "hx2tooltimes.h"
#include "hx2worker.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

using namespace EkDiskTools;

QList<EkSmartCtl::Findings> EkSmartCtl::probeAll(const QStringList &devices, bool checkPower)
{
    // Every probe thread is joined before its state goes.
    std::vector<std::unique_ptr<EkSmartCtl>> probes;
    probes.reserve(static_cast<size_t>(devices.size()));
    for (const QString &dev : devices) {
        std::unique_ptr<EkSmartCtl> probe(new EkSmartCtl);
        probe->checkPower = checkPower;
        EkSmartCtl *raw = probe.get();
        probe->thread.reset(new HX2Worker([raw, dev]() { raw->run(dev); }, "ek-smartctl"));
        if (!probe->thread->start())
            probe->thread->runHere();
        probes.push_back(std::move(probe));
    }
    QList<Findings> out;
    for (const std::unique_ptr<EkSmartCtl> &probe : probes) {
        probe->thread->join();
        out.append(Findings{probe->device, probe->sleep, probe->warn, probe->temperature});
    }
    return out;
}

void EkSmartCtl::run(const QString &dev)
{
    running.store(true);
    device = dev;
    sleep = false;
    warn = false;

    QElapsedTimer clock;
    clock.start();
    HX2Process report(QStringLiteral("smartctl"), QStringList{QStringLiteral("-aj"), dev});
    const bool reportStarted = report.start(HX2ToolTimes::StartMs, HX2ToolTimes::FinishMs);

    if (checkPower)
        checkPowerState(dev);

    QJsonObject reportObject;
    if (reportStarted) {
        // The report has had its time-out since it started, beside the check.
        const int left = qMax<qint64>(0, HX2ToolTimes::FinishMs - clock.elapsed());
        report.waitFinished(static_cast<int>(left));
    }
    // smartctl sets bits of its exit code for findings; the report stands.
    if (HX2Process::check(report.result(), HX2Process::AnyExitCode))
        reportObject = QJsonDocument::fromJson(report.result().out).object();
    EkDiskParser::smartFindings(reportObject, warn, temperature);
    running.store(false);
}

void EkSmartCtl::checkPowerState(const QString &dev)
{
    HX2Process standby(QStringLiteral("smartctl"), QStringList{QStringLiteral("-n"), QStringLiteral("standby"), dev});
    HX2Process state(QStringLiteral("hdparm"), QStringList{QStringLiteral("-C"), dev});
    const bool standbyStarted = standby.start(HX2ToolTimes::StartMs, HX2ToolTimes::FinishMs);
    if (state.start(HX2ToolTimes::StartMs, HX2ToolTimes::FinishMs))
        state.waitFinished();
    // Only a drive whose state hdparm cannot tell is asked through smartctl.
    if (HX2Process::check(state.result()) && EkDiskParser::hdparmStateUnknown(state.result().out)) {
        if (standbyStarted)
            standby.waitFinished();
        if (HX2Process::check(standby.result()))
            sleep = EkDiskParser::smartctlSleeping(standby.result().out);
    }
    standby.kill();
    state.kill();
}
