// RAID creation against another subsystem's operation on the same disks:
// the simulated machine with md and a small LVM fake plugged in beside it,
// and a volume-group creation that claims its devices in the same registry
// as RAID does.  Whoever claims a disk first has it; the other is answered
// with its command's busy code and touches nothing.
#include "claimrace.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "ekraid.h"
#include "fakemdadm.h"
#include "hx2process.h"
#include "privatemounts.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QtTest>

#include <thread>

namespace {

// LVM on the simulated machine, as much as a volume-group creation needs:
// vgcreate makes a group whose physical volumes it holds open, with one
// logical volume on each that lsblk shows under it.
class FakeLvmLite : public FakeTool
{
public:
    QStringList programs() const override { return {QStringLiteral("vgcreate")}; }

    FakeAnswer run(const HX2ProcessCall &call) override
    {
        if (gate)
            gate->pass(-1);
        std::shared_ptr<FakeMachine> m = machine();
        {
            auto guard = m->lock();
            const QString name = call.args.value(2);
            groups.insert(name, call.args.mid(3));
        }
        m->publish();
        FakeAnswer r = FakeAnswer::ok();
        r.err = "  Volume group \"" + call.args.value(2).toUtf8() + "\" successfully created\n";
        return r;
    }

    void publish(Published &out) const override
    {
        for (const QStringList &pvs : groups)
            out.held += QSet<QString>(pvs.begin(), pvs.end());
    }

    void lsblkChildren(const QString &parent, bool withRo, QJsonArray &children) const override
    {
        for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
            if (!it.value().contains(parent))
                continue;
            QJsonObject lv{{"name", it.key() + "-data"}, {"path", "/dev/mapper/" + it.key() + "-data"}, {"type", "lvm"},
                           {"size", 1073741824}, {"pkname", FakeMachine::base(parent)}};
            if (withRo)
                lv.insert("ro", false);
            children.append(lv);
        }
    }

    QMap<QString, QStringList> groups;  // under the machine's lock
    std::shared_ptr<FakeGate> gate;
};

// What a volume-group creation does with its devices: it claims them all,
// then (holding them) makes sure none is in use, runs vgcreate, and gives
// them back.
bool createVolumeGroup(const EkDeviceClaims &claims, const QString &name, const QStringList &devs, HX2Error &err)
{
    EkDeviceClaim claim;
    QStringList held;
    if (!claims.claim(devs, "vg_create " + name, claim, &held)) {
        err.setError(9982, "磁盘设备被占用中: %s", held.value(0).toUtf8().constData());
        return false;
    }
    for (const QString &dev : devs) {
        if (EkDisk::inUse(dev)) {
            err.setError(9982, "磁盘设备被占用中: %s", dev.toUtf8().constData());
            return false;
        }
    }
    const HX2ProcessResult r = HX2Process::run("vgcreate", QStringList{"-s", "32", name} + devs, 10000, 30000);
    return HX2Process::check(r, err, 9999, HX2Process::QuoteStderr);
}

} // namespace

class TestEkRaidClaims : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeMachine> m;
    std::shared_ptr<FakeMdadm> md;
    std::shared_ptr<FakeLvmLite> lvm;

    void freshMachine()
    {
        m = FakeMachine::install();
        md = m->plug(std::make_shared<FakeMdadm>());
        lvm = m->plug(std::make_shared<FakeLvmLite>());
        for (const char *d : {"/dev/sdb", "/dev/sdc", "/dev/sdd"})
            m->addDisk(d, FakeMachine::Disk());
    }
    bool settled(const EkRaid &raid)
    {
        return QTest::qWaitFor([&]() { return !raid.creating() && !raid.removing() && m->runner->count({"update-initramfs"}) >= 1; },
                               20000);
    }

private slots:
    void init() { freshMachine(); }
    void cleanup()
    {
        FakeRunner::uninstall();
        lvm.reset();
        md.reset();
        m.reset();
    }

    void raidCreationHoldsItsDisksAgainstAVolumeGroup()
    {
        EkDeviceClaims claims;
        EkRaid raid(claims);
        md->createGate = std::make_shared<FakeGate>();
        HX2Error err;
        QString dev;
        QVERIFY2(raid.create(err, dev, 1, toSet({"/dev/sdb", "/dev/sdc"}), {}, 512), qPrintable(err.errmsg()));
        QVERIFY(md->createGate->waitEntered(1, 20000));
        // Partitioned, not yet an array: only the claim stands in the way.
        QVERIFY(!EkDisk::inUse("/dev/sdb"));

        HX2Error vgErr;
        QVERIFY(!createVolumeGroup(claims, "vg1", {"/dev/sdd", "/dev/sdb"}, vgErr));
        QCOMPARE(vgErr.errcode(), 9982);
        QCOMPARE(vgErr.errmsg(), QStringLiteral("磁盘设备被占用中: /dev/sdb"));
        QCOMPARE(m->runner->count({"vgcreate"}), 0);
        QCOMPARE(claims.heldAmong({"/dev/sdd"}), QStringList());  // all or none

        md->createGate->open();
        QVERIFY(settled(raid));
        QVERIFY(claims.held().isEmpty());
        // The array holds its disks now; the free one can be taken.
        QVERIFY(!createVolumeGroup(claims, "vg1", {"/dev/sdb"}, vgErr));
        QCOMPARE(vgErr.errmsg(), QStringLiteral("磁盘设备被占用中: /dev/sdb"));
        QVERIFY2(createVolumeGroup(claims, "vg1", {"/dev/sdd"}, vgErr), qPrintable(vgErr.errmsg()));
        QCOMPARE(m->calls("vgcreate"), (QList<QStringList>{{"-s", "32", "vg1", "/dev/sdd"}}));
    }

    void volumeGroupHoldsItsDisksAgainstRaid()
    {
        EkDeviceClaims claims;
        EkRaid raid(claims);
        lvm->gate = std::make_shared<FakeGate>();
        HX2Error vgErr;
        bool vgDone = false;
        std::thread volume([&]() { vgDone = createVolumeGroup(claims, "vg1", {"/dev/sdc", "/dev/sdd"}, vgErr); });
        QVERIFY(lvm->gate->waitEntered(1, 20000));

        HX2Error err;
        QString dev;
        QVERIFY(!raid.create(err, dev, 1, toSet({"/dev/sdb", "/dev/sdc"}), {}, 512));
        QCOMPARE(err.errcode(), 9986);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 创建用磁盘已被使用或锁定中，或并不存在: /dev/sdc"));
        QVERIFY(!raid.creating());
        QCOMPARE(m->changes(), (QList<QStringList>{{"vgcreate", "-s", "32", "vg1", "/dev/sdc", "/dev/sdd"}}));

        lvm->gate->open();
        volume.join();
        QVERIFY2(vgDone, qPrintable(vgErr.errmsg()));
        // The group holds its disks; lsblk shows its volume on them.
        QVERIFY(!raid.create(err, dev, 1, toSet({"/dev/sdb", "/dev/sdc"}), {}, 512));
        QCOMPARE(err.errcode(), 9986);
        EkDisk disk;
        const QJsonObject sdc = disk.alload().value("/dev/sdc").toObject();
        QCOMPARE(sdc.value("children").toObject().keys(), QStringList{"/dev/mapper/vg1-data"});
    }

    // Both start at once, many times over: each time one of them has the
    // disk and the other answers its busy code, never both.
    void racingForOneDisk()
    {
        for (int round = 0; round < 25; ++round) {
            freshMachine();
            EkDeviceClaims claims;
            EkRaid raid(claims);
            const ClaimRace race = raceRaidCreation(raid, {"/dev/sdb", "/dev/sdc"}, round, [&](HX2Error &vgErr) {
                return createVolumeGroup(claims, "vg1", {"/dev/sdb", "/dev/sdd"}, vgErr);
            });
            QVERIFY2(race.oneWon(), qPrintable(race.describe(round)));
            if (race.raidDone) {
                QVERIFY(settled(raid));
                QCOMPARE(race.otherErr.errcode(), 9982);
                QCOMPARE(m->runner->count({"vgcreate"}), 0);
                QCOMPARE(md->array("/dev/md0").members, (QStringList{"/dev/sdb1", "/dev/sdc1"}));
            } else {
                QCOMPARE(race.raidErr.errcode(), 9986);
                QCOMPARE(m->runner->count({"mdadm", "-CR"}), 0);
                QCOMPARE(m->runner->count({"parted"}), 0);
                QCOMPARE(lvm->groups.value("vg1"), (QStringList{"/dev/sdb", "/dev/sdd"}));
            }
            QVERIFY(claims.held().isEmpty());
            cleanup();
        }
    }
};

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")))
        return 77;
    QCoreApplication app(argc, argv);
    TestEkRaidClaims tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_ekraidclaims.moc"
