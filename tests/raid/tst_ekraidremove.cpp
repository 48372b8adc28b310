// RAID removal on the simulated machine (disks and md): the refusals,
// the wipe of only what belonged to the array, a failed stop that touches
// no member and is kept for one report, and the removals' count and held
// disks.  Runs in a private mount namespace like the creation suite.

#include "ekdeviceclaims.h"
#include "ekraid.h"
#include "fakelvm.h"
#include "raidsuite.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QtTest>

class TestEkRaidRemove : public RaidSuite
{
    Q_OBJECT

private slots:
    void removalWipesOnlyWhatBelongedToTheArray()
    {
        FakeMachine::Disk three;
        three.parts = {1, 2, 3};
        m->addDisk(QStringLiteral("/dev/sdb"), three);
        FakeMachine::Disk second;
        second.parts = {2};
        m->addDisk(QStringLiteral("/dev/sdd"), second);
        FakeMdadm::Array arr;
        arr.level = 1;
        arr.members = QStringList{"/dev/sdb3", "/dev/sdc1"};
        arr.spares = QStringList{"/dev/sdd2"};
        md->addArray(QStringLiteral("/dev/md0"), arr);
        m->addDisk(QStringLiteral("/dev/sde"), FakeMachine::Disk());
        FakeMdadm::Array whole;
        whole.level = 1;
        whole.members = disks("ef");
        md->addArray(QStringLiteral("/dev/md1"), whole);

        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md0")));
        QVERIFY(raid.removing());
        QVERIFY(settled(raid));
        QCOMPARE(m->changes(), (QList<QStringList>{
                                   {"mdadm", "--stop", "/dev/md0"},
                                   {"mdadm", "--zero-superblock", "/dev/sdb3"},
                                   {"wipefs", "-a", "/dev/sdb3"},
                                   {"parted", "-s", "/dev/sdb", "rm", "3"},
                                   {"mdadm", "--zero-superblock", "/dev/sdc1"},
                                   {"wipefs", "-a", "/dev/sdc1"},
                                   {"parted", "-s", "/dev/sdc", "rm", "1"},
                                   {"wipefs", "-a", "/dev/sdc"},
                                   {"mdadm", "--zero-superblock", "/dev/sdd2"},
                                   {"wipefs", "-a", "/dev/sdd2"},
                                   {"parted", "-s", "/dev/sdd", "rm", "2"},
                                   {"wipefs", "-a", "/dev/sdd"},
                                   kMkconf,
                                   kInitramfs,
                               }));
        QCOMPARE(m->disk("/dev/sdb").parts, (QList<int>{1, 2}));
        QVERIFY(!m->disk("/dev/sdb").wiped);
        QVERIFY(m->disk("/dev/sdc").wiped);
        QTRY_COMPARE(removed(), QStringList{"/dev/md0"});

        // Whole-disk members: the superblock, then the disk's signatures,
        // but not on a disk that (oddly) still has a partition.
        m->runner->clearCalls();
        m_confRuns = 0;
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md1")));
        QVERIFY(settled(raid));
        QCOMPARE(m->changes(), (QList<QStringList>{
                                   {"mdadm", "--stop", "/dev/md1"},
                                   {"mdadm", "--zero-superblock", "/dev/sde"},
                                   {"wipefs", "-a", "/dev/sde"},
                                   {"mdadm", "--zero-superblock", "/dev/sdf"},
                                   kMkconf,
                                   kInitramfs,
                               }));
        QVERIFY(md->arrays().isEmpty());
    }

    // A disk whose old partition 1 held a file system shows it again in
    // the new RAID partition, which starts at the same 1 MiB: the new
    // partitions are wiped before mdadm writes to them, and a member
    // partition is wiped before it is deleted.
    void removalRefusals_data()
    {
        QTest::addColumn<QString>("dev");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("not listed") << "/dev/md9" << 9994 << "RAID 不存在: /dev/md9";
        QTest::newRow("empty") << "" << 9994 << "RAID 不存在:";
        QTest::newRow("a disk") << "/dev/sdb" << 9994 << "RAID 不存在: /dev/sdb";
        QTest::newRow("printf directives stay text") << "/dev/%s%n" << 9994 << "RAID 不存在: /dev/%s%n";
        QTest::newRow("mounted") << "/dev/md0" << 9982 << "RAID 正在被使用中，无法删除: /dev/md0";
    }
    void removalRefusals()
    {
        QFETCH(QString, dev);
        QFETCH(int, code);
        QFETCH(QString, message);
        FakeMdadm::Array arr;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        arr.mounted = true;
        md->addArray(QStringLiteral("/dev/md0"), arr);
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(!remove(raid, err, dev));
        QCOMPARE(err.errcode(), code);
        QCOMPARE(err.errmsg(), message);
        QVERIFY(!raid.removing());
        QCOMPARE(m->changes(), QList<QStringList>());
    }

    // A removal is judged by the rule of a creation: an array with a
    // member or a spare on the system's disk (a system mount, active swap
    // or any mount outside /mnt on that disk) is refused, and nothing of
    // it is stopped, wiped or unpartitioned.
    void systemArraysAreKept_data()
    {
        QTest::addColumn<QString>("mount");  // on partition 1 of vda
        QTest::addColumn<QStringList>("members");
        QTest::addColumn<QStringList>("spares");
        QTest::newRow("/ beside a member") << "/" << QStringList{"/dev/vda2", "/dev/sdb1"} << QStringList();
        QTest::newRow("swap beside a member") << "[SWAP]" << QStringList{"/dev/sdb1", "/dev/vda2"} << QStringList();
        QTest::newRow("/var beside a member") << "/var" << QStringList{"/dev/vda2", "/dev/sdb1"} << QStringList();
        QTest::newRow("/ beside a spare") << "/" << QStringList{"/dev/sdb1", "/dev/sdc1"} << QStringList{"/dev/vda2"};
    }
    void systemArraysAreKept()
    {
        QFETCH(QString, mount);
        QFETCH(QStringList, members);
        QFETCH(QStringList, spares);
        FakeMachine::Disk system;
        system.parts = {1, 2};
        system.partMounts = {{1, mount}};
        m->addDisk(QStringLiteral("/dev/vda"), system);
        FakeMdadm::Array arr;
        arr.level = 1;
        arr.members = members;
        arr.spares = spares;
        md->addArray(QStringLiteral("/dev/md9"), arr);
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(!remove(raid, err, QStringLiteral("/dev/md9")));
        QCOMPARE(err.errcode(), 9982);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID 建在系统盘上，无法删除: /dev/md9"));
        QVERIFY(!raid.removing());
        QCOMPARE(m->changes(), QList<QStringList>());
        QCOMPARE(md->arrays(), QStringList{"/dev/md9"});
        QCOMPARE(m->disk("/dev/vda").parts, (QList<int>{1, 2}));
    }

    // An array that is a physical volume of the system's group (its other
    // one a partition of the /boot disk) stays, though nothing holds it
    // open and its disks hold nothing of the system.
    void physicalVolumeOfTheSystemGroupIsKept()
    {
        FakeMachine::Disk boot;
        boot.parts = {1, 2};
        boot.partMounts = {{1, QStringLiteral("/boot")}};
        m->addDisk(QStringLiteral("/dev/vda"), boot);
        FakeMdadm::Array arr;
        arr.level = 1;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray(QStringLiteral("/dev/md9"), arr);
        auto lvm = m->plug(std::make_shared<FakeLvm>());
        lvm->addGroup(QStringLiteral("sysvg"), {QStringLiteral("/dev/vda2"), QStringLiteral("/dev/md9")});
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(!remove(raid, err, QStringLiteral("/dev/md9")));
        QCOMPARE(err.errcode(), 9982);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID 建在系统盘上，无法删除: /dev/md9"));
        QCOMPARE(m->changes(), QList<QStringList>());
    }

    // The agent's own volume tree below /mnt is not the system: an array
    // beside a partition mounted there goes; and while lsblk cannot tell
    // the disks, none does.
    void removalJudgedByTheDeviceTree()
    {
        FakeMachine::Disk data;
        data.parts = {1, 2};
        data.partMounts = {{1, QStringLiteral("/mnt/vg9/data")}};
        m->addDisk(QStringLiteral("/dev/sdb"), data);
        FakeMdadm::Array arr;
        arr.level = 1;
        arr.members = QStringList{"/dev/sdb2", "/dev/sdc1"};
        md->addArray(QStringLiteral("/dev/md9"), arr);
        EkRaid raid{EkDeviceClaims()};
        m->unplug(QStringLiteral("lsblk"));
        HX2Error err;
        QVERIFY(!remove(raid, err, QStringLiteral("/dev/md9")));
        QCOMPARE(err.errcode(), 9999);
        QVERIFY(err.errmsg().startsWith(QStringLiteral("lsblk: ")));
        QCOMPARE(m->changes(), QList<QStringList>());
        m->plug(std::make_shared<FakeDiskTools>());
        QVERIFY2(remove(raid, err, QStringLiteral("/dev/md9")), qPrintable(err.errmsg()));
        QVERIFY(settled(raid));
        QVERIFY(m->changes().contains(QStringList{"parted", "-s", "/dev/sdb", "rm", "2"}));
        QCOMPARE(m->disk("/dev/sdb").parts, QList<int>{1});
    }

    void failedStopTouchesNoMember()
    {
        FakeMdadm::Array arr;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray(QStringLiteral("/dev/md0"), arr);
        md->failStop.insert(QStringLiteral("/dev/md0"));
        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md0")));
        QVERIFY(settled(raid));
        QCOMPARE(m->changes(), (QList<QStringList>{{"mdadm", "--stop", "/dev/md0"}, kMkconf, kInitramfs}));
        QTRY_COMPARE(removed(), QStringList{"/dev/md0"});
        QCOMPARE(md->arrays(), QStringList{"/dev/md0"});
        // The failure is kept for one report.
        HX2Error failure;
        QVERIFY(raid.takeRemovalFailure(failure));
        QCOMPARE(failure.errcode(), 9999);
        QCOMPARE(failure.errmsg(), QString::fromUtf8(fixture("mdadm-stop-md-in-use-by-lvm.stderr.txt").trimmed()));
        QVERIFY(!raid.takeRemovalFailure(failure));
    }

    // The removal flag counts removals; their disks are theirs meanwhile.
    void removalsAreCountedAndHoldTheirDisks()
    {
        FakeMdadm::Array a0;
        a0.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray(QStringLiteral("/dev/md0"), a0);
        FakeMdadm::Array a1;
        a1.members = QStringList{"/dev/sdd1", "/dev/sde1"};
        md->addArray(QStringLiteral("/dev/md1"), a1);
        auto gate0 = std::make_shared<FakeGate>();
        auto gate1 = std::make_shared<FakeGate>();
        md->stopGates.insert(QStringLiteral("/dev/md0"), gate0);
        md->stopGates.insert(QStringLiteral("/dev/md1"), gate1);

        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md0")));
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md1")));
        QVERIFY(gate0->waitEntered(1, 20000));
        QVERIFY(gate1->waitEntered(1, 20000));

        QVERIFY(!raid.remove(err, QStringLiteral("/dev/md0")));
        QCOMPARE(err.errcode(), 9982);
        QString dev;
        QVERIFY(!create(raid, err, dev, 1, disks("cf")));
        QCOMPARE(err.errcode(), 9986);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 创建用磁盘已被使用或锁定中，或并不存在: /dev/sdc"));

        gate0->open();
        QTRY_COMPARE_WITH_TIMEOUT(removed(), QStringList{"/dev/md0"}, 20000);
        QVERIFY(raid.removing());
        gate1->open();
        QTRY_VERIFY_WITH_TIMEOUT(!raid.removing(), 20000);
        QVERIFY(settled(raid));
        QTRY_COMPARE(removed(), (QStringList{"/dev/md0", "/dev/md1"}));
        // Both removals are over: the disks are free again.
        QVERIFY2(create(raid, err, dev, 1, disks("cf")), qPrintable(err.errmsg()));
        QVERIFY(settled(raid));
    }

};

EK_RAID_TEST_MAIN(TestEkRaidRemove)

#include "tst_ekraidremove.moc"
