// lvm_alload figures: the agent's own cost per call (JSON parse and the
// group, volume and device objects, plus the mount-table merge of the
// command) over a canned `lvm fullreport` of 100 groups x 10 volumes, beside
// the run time of the LVM tool itself on this machine.  The goal: the agent
// adds at most 10 % to what lvm takes.  The real-kernel suite prints the
// same ratio for the guest's real groups (scenario 13_bench).
#include "eklvmrouter.h"
#include "hx2cabinet.h"
#include "hx2process.h"
#include "lvmreport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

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
    EkLvmRouter router;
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

    std::vector<double> tool;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        const HX2ProcessResult r = HX2Process::run("lvm", {"fullreport", "--reportformat", "json", "--units", "m", "-a"}, 10000, 30000);
        if (!r.started)
            break;
        tool.push_back(t.nsecsElapsed() / 1e6);
    }

    std::printf("canned report: 100 groups x 10 volumes, %d KiB\n", int(report.size() / 1024));
    std::printf("parse into group objects:      median %.2f ms\n", median(parse));
    std::printf("lvm_alload slot (tools canned): median %.2f ms\n", median(command));
    if (!tool.empty()) {
        std::printf("lvm fullreport on this machine: median %.2f ms (its own groups only)\n", median(tool));
        std::printf("agent / tool: %.1f %%\n", 100.0 * median(command) / median(tool));
    }
    return 0;
}
