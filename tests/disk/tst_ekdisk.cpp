// EkDisk's own reads against canned tool output: the mount table and the
// in-use tests of devices and of paths that are no device.
#include "ekdisk.h"
#include "canneddisks.h"
#include "fakerunnersuite.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestEkDisk : public FakeRunnerSuite
{
    Q_OBJECT

private slots:
    // ---- mount table -----------------------------------------------------

    void mountTable()
    {
        QByteArray out = fixture("df-T-BM.txt");
        out.replace("\n", "\r\n");
        out += "/dev/mapper/vg1-extvol       ext4           60M    9M       48M  15% /srv/second place\n";
        out += "/dev/sdq                     ext4           60M    9M       48M\n";  // too few columns
        fake->on({"df", "-T", "-BM"}, FakeAnswer::ok(out));
        const QJsonObject table = EkDisk().mounts();
        QCOMPARE(sorted(table.keys()),
                 (QStringList{"/dev/mapper/vg1-btrvol", "/dev/mapper/vg1-data", "/dev/mapper/vg1-extvol", "/dev/mapper/vg1-ntfsvol",
                              "/dev/mapper/vg1-secret_crypt", "/dev/mapper/vg1-tvol", "/dev/mapper/vg2-share", "/dev/vda"}));
        QCOMPARE(table.value("/dev/mapper/vg1-data").toObject(),
                 (QJsonObject{{"fstype", "xfs"}, {"size", "288M"}, {"used", "68M"}, {"free", "221M"}, {"rate", 24.0},
                              {"mountpoint", "/mnt/vg1/data"}}));
        QCOMPARE(table.value("/dev/mapper/vg1-ntfsvol").toObject().value("fstype").toString(), QString("fuseblk"));
        // The last row of a device counts, and its mount point keeps its blanks.
        QCOMPARE(table.value("/dev/mapper/vg1-extvol").toObject().value("mountpoint").toString(), QString("/srv/second place"));
        const HX2ProcessCall call = fake->calls().first();
        QCOMPARE(call.startMs, 1000);
        QCOMPARE(call.finishMs, 1000);
    }

    void mountTableFailing_data()
    {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::newRow("missing") << FakeAnswer::missing();
        QTest::newRow("exit 1") << FakeAnswer::fixture("df-T-BM.txt", 1);
        QTest::newRow("slower than a second") << [] { FakeAnswer a = FakeAnswer::fixture("df-T-BM.txt"); a.delayMs = 1500; return a; }();
        QTest::newRow("heading only") << FakeAnswer::ok("Filesystem Type 1M-blocks Used Available Use% Mounted on\n");
    }

    void mountTableFailing()
    {
        QFETCH(FakeAnswer, answer);
        fake->onProgram("df", answer);
        QVERIFY(EkDisk().mounts().isEmpty());
    }

    // ---- the system's volume groups --------------------------------------

    // A group is the system's by a physical volume on the system's disks or
    // by a volume that holds a system mount, each alone.
    void systemGroups()
    {
        QByteArray recorded = fixture("lsblk-alload-full.json");
        QJsonArray devices;
        QVERIFY(EkDiskParser::lsblkDevices(recorded, devices));
        const QHash<QString, QStringList> pvs = EkDiskParser::pvGroups(fixture("pvscan.txt"));
        // The recorded machine: / on the whole of vda, the groups on data disks.
        QCOMPARE(EkDisk::systemGroups(EkDiskParser::deviceTree(devices), pvs), QStringList());
        // vg2's volume mounted outside /mnt.
        QVERIFY(EkDiskParser::lsblkDevices(QByteArray(recorded).replace("\"/mnt/vg2/share\"", "\"/srv/share\""), devices));
        const QJsonObject srv = EkDiskParser::deviceTree(devices);
        QCOMPARE(EkDisk::systemGroups(srv, pvs), QStringList{"vg2"});
        // By the volume alone, when none of the group's devices can be seen.
        QCOMPARE(EkDisk::systemGroups(srv, {{"vg2", {"[unknown]"}}}), QStringList{"vg2"});
        QCOMPARE(EkDisk::systemGroups(srv, {}), QStringList{"vg2"});
        // By a physical volume alone: a group without volumes on a partition
        // of the disk that holds /.
        auto node = [](const QString &name, const QJsonValue &mount, const QJsonArray &children = QJsonArray()) {
            QJsonObject o{{"name", name}, {"path", "/dev/" + name}, {"type", name.size() == 3 ? "disk" : "part"}, {"mountpoint", mount}};
            if (!children.isEmpty())
                o.insert("children", children);
            return o;
        };
        const QJsonObject debian = EkDiskParser::deviceTree({node("vda", QJsonValue(), {node("vda1", "/"), node("vda2", QJsonValue())}),
                                                             node("sdb", QJsonValue())});
        QCOMPARE(EkDisk::systemGroups(debian, {{"sysvg", {"/dev/vda2"}}, {"data", {"/dev/sdb"}}}), QStringList{"sysvg"});

        // pvscan run here; its failure leaves nothing to judge by.
        fake->on({"pvscan"}, FakeAnswer::ok("  PV /dev/vda2   VG sysvg   lvm2 [480.00 MiB / 0    free]\n"), 1);
        HX2Error err;
        QStringList groups;
        QVERIFY(EkDisk::systemGroups(err, debian, groups));
        QCOMPARE(groups, QStringList{"sysvg"});
        fake->on({"pvscan"}, FakeAnswer::fail(5, "  Cannot process volume group sysvg\n"));
        QVERIFY(!EkDisk::systemGroups(err, debian, groups));
        QCOMPARE(err.errcode(), 9999);
    }

    // ---- in-use tests ----------------------------------------------------

    void occupyingAndIsUsed()
    {
        fake->setDevice("/dev/sda", true, true);
        fake->setDevice("/dev/sdb", true, false);
        fake->setDevice("/dev/sdf", true, true);
        fake->setDevice("/dev/sdz", true, true);
        fake->setDevice("/dev/notblock", false, false);
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        EkDisk disk;
        QCOMPARE(disk.occupying({}), QStringList());
        QCOMPARE(disk.occupying({"/dev/sdf", "/dev/notblock", "/dev/sda", "/dev/sdb"}), (QStringList{"/dev/notblock", "/dev/sdb"}));
        QCOMPARE(fake->calls().size(), 0);

        QVERIFY(disk.isUsed("/dev/sdb"));        // held: no pvscan needed
        QCOMPARE(fake->count({"pvscan"}), 0);
        QVERIFY(disk.isUsed("/dev/sdf"));        // a PV
        QVERIFY(!disk.isUsed("/dev/sda"));
        QVERIFY(disk.isUsed("/dev/notblock"));
        QCOMPARE(fake->count({"pvscan", "-s"}), 2);
        for (const HX2ProcessCall &c : fake->calls()) {
            QCOMPARE(c.startMs, 10000);
            QCOMPARE(c.finishMs, 30000);
        }

        // The walk stops at the first line that names no device.
        fake->clearRules();
        fake->on({"pvscan", "-s"}, FakeAnswer::ok("  /dev/sda\n  Total: 2\n  /dev/sdz\n"));
        QVERIFY(disk.isUsed("/dev/sda"));
        QVERIFY(!disk.isUsed("/dev/sdz"));
        fake->clearRules();
        fake->on({"pvscan", "-s"}, FakeAnswer::fail(5, "  /dev/sda\n"));
        QVERIFY(!disk.isUsed("/dev/sda"));
    }

    void inUseOfPathsThatAreNoDevice()
    {
        // Real paths (no canned device): a FIFO must not block the probe.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fifo = dir.filePath("fifo");
        const QString file = dir.filePath("file");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
        f.close();
        QVERIFY(EkDisk::inUse(fifo));
        QVERIFY(EkDisk::inUse(file));
        QVERIFY(EkDisk::inUse(dir.filePath("missing")));
        QVERIFY(EkDisk::inUse(QString()));
        QVERIFY(!EkDisk::isBlockDevice(fifo));
        QVERIFY(!EkDisk::isBlockDevice(file));
        QVERIFY(!EkDisk::isBlockDevice(dir.filePath("missing")));
        QCOMPARE(EkDisk().occupying({fifo, file}), (QStringList{fifo, file}));
    }
};

QTEST_MAIN(TestEkDisk)
#include "tst_ekdisk.moc"
