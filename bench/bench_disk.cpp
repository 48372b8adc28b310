// Disk inventory figures:
//  1. disk_alload with the SMART flag over 48 canned disks whose smartctl
//     takes 300 ms each: the probes run side by side, so the wall time
//     should stay near one probe, not 48.
//  2. The inventory cost for a 240-disk machine: the agent's own parse and
//     build time for a generated lsblk answer, beside the time the real
//     lsblk takes on this machine.
#include "ekdisk.h"
#include "ekdiskrouter.h"
#include "hx2cabinet.h"
#include "hx2process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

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

    // 2. Inventory cost for 240 disks: the agent's own work on a canned answer.
    {
        const int disks = 240;
        auto backend = std::make_shared<BenchBackend>();
        backend->flat = flatLsblk(disks);
        backend->tree = treeLsblk(disks);
        HX2Process::setBackend(backend);
        EkDisk disk;
        const int rounds = 50;
        struct Case
        {
            const char *what;
            std::function<int()> run;
        };
        const QList<Case> cases{
            {"alload(Disk|Raid|InUse) flat list", [&] { return disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::InUse).size(); }},
            {"alload() device tree", [&] { return disk.alload().size(); }},
            {"allist(true) disks and arrays", [&] { return disk.allist(true).size(); }},
        };
        std::printf("inventory of %d disks (flat lsblk answer %d KiB, tree %d KiB), canned lsblk, %d rounds:\n", disks,
                    int(backend->flat.size() / 1024), int(backend->tree.size() / 1024), rounds);
        for (const Case &c : cases) {
            int size = c.run();  // warm-up
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < rounds; ++i)
                size = c.run();
            std::printf("  %-36s %7.2f ms per call (%d devices)\n", c.what, msSince(t) / rounds, size);
        }
        HX2Process::setBackend(nullptr);
    }

    // ... beside the real lsblk of this machine.
    {
        const int rounds = 20;
        QElapsedTimer t;
        t.start();
        int ok = 0;
        for (int i = 0; i < rounds; ++i)
            ok += HX2Process::run("lsblk", {"-aJb", "-o", kFlagColumns}, 10000, 30000).ok();
        const double lsblkMs = msSince(t) / rounds;
        EkDisk disk;
        t.restart();
        int size = 0;
        for (int i = 0; i < rounds; ++i)
            size = disk.alload(EkDisk::Disk | EkDisk::Raid).size();
        const double inventoryMs = msSince(t) / rounds;
        std::printf("real tools on this machine, %d rounds:\n", rounds);
        std::printf("  lsblk -aJb -o <flag columns> run alone   %7.2f ms per run (%d/%d ok)\n", lsblkMs, ok, rounds);
        std::printf("  EkDisk::alload(Disk|Raid), real lsblk    %7.2f ms per call (%d devices)\n", inventoryMs, size);
    }
    return 0;
}
