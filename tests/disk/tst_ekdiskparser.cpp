// The disk parsers on the tools' recorded output, without a process: lsblk
// records and tree, the system disk, pvscan, df, parted, hdparm, smartctl.
#include "ekdiskparser.h"
#include "testutil.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

QJsonArray lsblkFixture(const QString &name)
{
    QJsonArray devices;
    // The success flag of lsblkDevices is dropped here; lsblkDocuments checks that flag on its
    // own, so a fixture that fails to parse would show up there and not here.
    EkDiskParser::lsblkDevices(fixture(name), devices);
    return devices;
}

// Depth-first search through each device and then its "children" array, returning the first object
// whose "path" matches. A parent is matched before its own children, and a whole earlier subtree
// is searched before a later sibling. A device without "children" gives an empty array and ends
// that branch. When nothing matches, the result is an empty object.
QJsonObject node(const QJsonArray &devices, const QString &path)
{
    for (const QJsonValue &v : devices) {
        if (v.toObject().value("path").toString() == path)
            return v.toObject();
        const QJsonObject inner = node(v.toObject().value("children").toArray(), path);
        if (!inner.isEmpty())
            return inner;
    }
    return QJsonObject();
}

} // namespace

class TestEkDiskParser : public QObject
{
    Q_OBJECT

private slots:
    void lsblkDocuments_data()
    {
        // Only a JSON object holding "blockdevices" is accepted. An array root, plain text or
        // empty input returns false with the array left empty. An empty "blockdevices" list is
        // still a success with zero devices.
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("count");
        QTest::newRow("recorded") << fixture("lsblk-allist-full.json") << true << 19;
        QTest::newRow("no devices") << QByteArray(R"({"blockdevices": []})") << true << 0;
        QTest::newRow("array") << QByteArray("[1, 2]") << false << 0;
        QTest::newRow("text") << QByteArray("NAME SIZE\nsda 1G\n") << false << 0;
        QTest::newRow("nothing") << QByteArray() << false << 0;
        // Read like a peer's JSON: a repeated name is refused, not leaked.
        QTest::newRow("repeated name") << QByteArray(R"({"blockdevices": [], "blockdevices": [{}]})") << false << 0;
    }
    void lsblkDocuments()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, ok);
        QFETCH(int, count);
        QJsonArray devices;
        // Both the return value and the array size are checked, so a refused document must also
        // leave `devices` with nothing in it.
        QCOMPARE(EkDiskParser::lsblkDevices(output, devices), ok);
        QCOMPARE(devices.size(), count);
    }

    // One record for every flat inventory.
    void deviceRecords_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("record");
        // Each row names a fixture, the lsblk path to look up in it and the flat record
        // deviceRecord should build. The key sets differ between rows. The md array has a null
        // "tran" and an empty "vendor", with no "serial" or "wwn". The virtio disk has a serial
        // but no "wwn". Only the SATA disk carries every key.
        QTest::newRow("disk") << "lsblk-allist-full.json" << "/dev/sda"
                              << QJsonObject{{"dev", "/dev/sda"}, {"tran", "sata"}, {"size", 536870912}, {"type", "disk"},
                                             {"vendor", "ATA"}, {"model", "QEMU HARDDISK"}, {"serial", "QM00007"},
                                             {"wwn", "0x500a075100000007"}};
        QTest::newRow("array") << "lsblk-allist-full.json" << "/dev/md0"
                               << QJsonObject{{"dev", "/dev/md0"}, {"type", "raid5"}, {"model", "RAID-5"}, {"tran", QJsonValue()},
                                              {"size", 1067450368}, {"vendor", ""}};
        QTest::newRow("virtio disk") << "lsblk-allist-full.json" << "/dev/vda"
                                     << QJsonObject{{"dev", "/dev/vda"}, {"type", "disk"}, {"model", ""}, {"tran", QJsonValue()}, {"serial", "qvmroot"},
                                                    {"size", 1578106880}, {"vendor", "0x1af4"}};
    }
    void deviceRecords()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QString, path);
        QFETCH(QJsonObject, record);
        const QJsonObject got = EkDiskParser::deviceRecord(node(lsblkFixture(fixtureName), path));
        // The records are compared as serialised JSON. A missing or extra key fails the check, and
        // so does a null where an empty string is expected.
        QCOMPARE(QJsonDocument(got).toJson(), QJsonDocument(record).toJson());
        // With the sector size, the same record and "sector", whatever the number.
        for (int sector : {4096, 0, -1}) {
            QJsonObject withSector = record;
            withSector.insert("sector", sector);
            // The sector argument is copied into "sector" as given. The rows with 0 and -1 show
            // that no value is filtered or replaced.
            const QJsonObject gotSector = EkDiskParser::deviceRecord(node(lsblkFixture(fixtureName), path), sector);
            QCOMPARE(QJsonDocument(gotSector).toJson(), QJsonDocument(withSector).toJson());
        }
    }

    void deviceTreeOfRecordedOutput()
    {
        // deviceTree nests objects keyed by path, and each node's "children" is again an object
        // keyed by path. A path is therefore reached by chaining
        // value("children").toObject().value(path).
        const QJsonObject tree = EkDiskParser::deviceTree(lsblkFixture("lsblk-alload-full.json"));
        const QJsonObject sdc1 = tree.value("/dev/sdc").toObject().value("children").toObject().value("/dev/sdc1").toObject();
        QCOMPARE(sdc1.value("pkname").toString(), QString("sdc"));
        QVERIFY(!sdc1.contains("wwn"));  // only whole disks carry it
        // The array md0 sits under its member partition sdc1, so a tree node can be the parent of
        // an array.
        const QJsonObject md0 = sdc1.value("children").toObject().value("/dev/md0").toObject();
        QCOMPARE(md0.value("type").toString(), QString("raid5"));
        QVERIFY(tree.value("/dev/sdc").toObject().contains("wwn"));
    }

    void systemDisks_data()
    {
        // Every fixture resolves to /dev/vda. This includes the raid10 answer, where no entry is
        // mounted at /.
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QStringList>("disks");
        QTest::newRow("root on a whole disk") << "lsblk-flags-full.json" << QStringList{"/dev/vda"};
        QTest::newRow("root on a partition") << "lsblk-flags-partitioned.json" << QStringList{"/dev/vda"};
        QTest::newRow("nothing at / in the answer") << "lsblk-flags-raid10.json" << QStringList{"/dev/vda"};
    }
    void systemDisks()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QStringList, disks);
        // systemDisks returns a set, so its order is unspecified. The values are sorted before
        // they are compared.
        QStringList got = EkDiskParser::systemDisks(EkDiskParser::entries(lsblkFixture(fixtureName))).values();
        got.sort();
        QCOMPARE(got, disks);
    }

    // The disks that hold a system mount (anything mounted outside the
    // agent's volume tree /mnt) or active swap, through any chain of
    // partitions, arrays and volumes.
    void systemDiskPaths()
    {
        // On the recorded output, only the virtio root disk counts.
        QCOMPARE(EkDiskParser::systemDiskPaths(EkDiskParser::deviceTree(lsblkFixture("lsblk-alload-full.json"))),
                 QStringList{"/dev/vda"});
        // Local builder that shadows the namespace-level node(). It strips the first five
        // characters, "/dev/", from the path to make "name" and "kname", so "/dev/mapper/sys-root"
        // becomes "mapper/sys-root". It adds "children" only when some are given.
        auto node = [](const QString &path, const QString &type, const QJsonValue &mount, const QJsonArray &children = QJsonArray()) {
            QJsonObject o{{"name", path.mid(5)}, {"kname", path.mid(5)}, {"path", path}, {"type", type}, {"mountpoint", mount}};
            if (!children.isEmpty())
                o.insert("children", children);
            return o;
        };
        // An LVM root on a raid1 array, placed under both sda1 and sdb1. The system mount is
        // reached through a shared child and must mark both disks.
        const QJsonObject root = node("/dev/md0", "raid1", QJsonValue(), {node("/dev/mapper/sys-root", "lvm", "/")});
        const QJsonArray devices{
            node("/dev/sda", "disk", QJsonValue(), {node("/dev/sda1", "part", QJsonValue(), {root})}),
            node("/dev/sdb", "disk", QJsonValue(), {node("/dev/sdb1", "part", QJsonValue(), {root}), node("/dev/sdb2", "part", QJsonValue())}),
            node("/dev/sdc", "disk", QJsonValue(), {node("/dev/sdc1", "part", "/boot")}),
            node("/dev/sdd", "disk", QJsonValue(), {node("/dev/sdd1", "part", "/boot/efi")}),
            node("/dev/sde", "disk", QJsonValue(), {node("/dev/sde1", "part", "[SWAP]")}),
            node("/dev/sdf", "disk", QJsonValue(), {node("/dev/sdf1", "part", "/srv"), node("/dev/sdf2", "part", QJsonValue())}),
            node("/dev/sdg", "disk", QJsonValue()),
            node("/dev/sdh", "disk", QJsonValue(), {node("/dev/sdh1", "part", "/mnt/vg1/data"), node("/dev/sdh2", "part", "/mnt/x")}),
            node("/dev/sdi", "disk", QJsonValue(), {node("/dev/sdi1", "part", "/mnt")}),
            node("/dev/sdj", "disk", QJsonValue(), {node("/dev/sdj1", "part", "/mntx")}),
            node("/dev/sdk", "disk", "/media/usb"),
            node("/dev/sdl", "disk", QJsonValue(), {node("/dev/sdl1", "part", "/mnt/../var")}),
            node("/dev/sdm", "disk", QJsonValue(), {node("/dev/sdm1", "part", "/mnt/")})};
        // From the expected list: /boot, /boot/efi, [SWAP] and /srv count as system mounts. So do
        // "/mnt" itself, "/mnt/", "/mntx" and "/mnt/../var", and a whole disk mounted directly
        // (sdk). Only mounts below /mnt such as "/mnt/x" are left out. Unmounted disks like sdg
        // are left out too. An unmounted sibling partition (sdb2, sdf2) does not clear a disk that
        // has a system mount.
        QCOMPARE(EkDiskParser::systemDiskPaths(EkDiskParser::deviceTree(devices)),
                 (QStringList{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdi", "/dev/sdj", "/dev/sdk",
                              "/dev/sdl", "/dev/sdm"}));
        // The flat rows of the flagged inventory come to the same disks.
        QVector<EkDiskParser::Row> rows;
        // The same devices go through entries() and row() to reach the flat systemDisks path. The
        // result must match the tree walk once sorted.
        for (const EkDiskParser::Entry &e : EkDiskParser::entries(devices))
            rows.append(EkDiskParser::row(e));
        QStringList flat = EkDiskParser::systemDisks(rows).values();
        flat.sort();
        QCOMPARE(flat, EkDiskParser::systemDiskPaths(EkDiskParser::deviceTree(devices)));
        // An empty tree gives an empty list, not an error.
        QCOMPARE(EkDiskParser::systemDiskPaths(QJsonObject()), QStringList());
    }

    void physicalVolumes()
    {
        const QByteArray out = fixture("pvscan-s.txt");
        // pvList keeps the order in which pvscan printed the volumes. It is not sorted.
        QCOMPARE(EkDiskParser::pvList(out), (QStringList{"/dev/sdg", "/dev/md0", "/dev/sdf", "/dev/sdb", "/dev/sdh"}));
        QVERIFY(EkDiskParser::pvListed(out, "/dev/sdh"));
        QVERIFY(!EkDiskParser::pvListed(out, "/dev/sdc"));
        QCOMPARE(EkDiskParser::pvList(fixture("pvscan-s-no-pv.txt")), QStringList());
        // The walk of the in-use test stops at the first line that names no device.
        QVERIFY(!EkDiskParser::pvListed("  No matching physical volumes found\n  /dev/sdb\n", "/dev/sdb"));
    }

    // pvscan's groups, and the group of a volume's device-mapper name.
    void groupsOfVolumes()
    {
        // A volume that pvscan reports as missing stays in its group as "[unknown]" rather than
        // being dropped. That is why vg1 lists three members.
        QHash<QString, QStringList> groups = EkDiskParser::pvGroups(fixture("pvscan-missing-pv.txt"));
        QCOMPARE(groups.keys().size(), 2);
        QCOMPARE(groups.value("vg1"), (QStringList{"/dev/md0", "/dev/sdf", "[unknown]"}));
        QCOMPARE(groups.value("vg2"), QStringList{"/dev/sdg"});
        QVERIFY(EkDiskParser::pvGroups(fixture("pvscan-no-pv.txt")).isEmpty());
        // Device-mapper doubles each hyphen inside a group or volume name. The group is the text
        // before the first single hyphen, with "--" turned back into "-". For example,
        // "sys--vg-root" gives "sys-vg", and "a-b--c" gives "a".
        QCOMPARE(EkDiskParser::mappingGroup("vg1-data"), QString("vg1"));
        QCOMPARE(EkDiskParser::mappingGroup("sys--vg-root"), QString("sys-vg"));
        QCOMPARE(EkDiskParser::mappingGroup("a-b--c"), QString("a"));
        QCOMPARE(EkDiskParser::mappingGroup("vg1-pool_tdata"), QString("vg1"));
        // The result is empty when there is no single hyphen ("vg1", "a--b"), when nothing follows
        // the hyphen ("vg1-") or precedes it ("-data"), and for empty input.
        for (const char *none : {"vg1", "vg1-", "-data", "a--b", ""})
            QVERIFY2(EkDiskParser::mappingGroup(none).isEmpty(), none);
    }

    void mountTableOfRecordedOutput()
    {
        // mountTable is keyed by device path. Sizes keep df's unit suffix as strings, while "rate"
        // is a number. Rows for tmpfs and udev are left out, and a listing with only the header
        // gives an empty table.
        const QJsonObject table = EkDiskParser::mountTable(fixture("df-T-BM.txt"));
        QCOMPARE(table.value("/dev/mapper/vg1-data").toObject(),
                 (QJsonObject{{"fstype", "xfs"}, {"size", "288M"}, {"used", "68M"}, {"free", "221M"}, {"rate", 24.0},
                              {"mountpoint", "/mnt/vg1/data"}}));
        QVERIFY(!table.contains("tmpfs"));
        QVERIFY(!table.contains("udev"));
        QVERIFY(EkDiskParser::mountTable("Filesystem Type 1M-blocks Used Available Use% Mounted on\n").isEmpty());
    }

    void partedFileSystems_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("fstype");
        QTest::newRow("ext4 on a volume") << "parted-print-lv-ext4.txt" << "ext4";
        QTest::newRow("ext4 in a LUKS mapping") << "parted-print-luks-mapper-ext4.txt" << "ext4";
        QTest::newRow("RAID partition without file system") << "parted-print-gpt-raid-partition.txt" << "";
        QTest::newRow("no label") << "parted-print-blank-disk.txt" << "";
    }
    void partedFileSystems()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QString, fstype);
        // A partition with no file-system cell, or a disk with no label, yields an empty string.
        QCOMPARE(EkDiskParser::partedFileSystem(fixture(fixtureName)), fstype);
    }

    void powerStates_data()
    {
        QTest::addColumn<QString>("hdparm");
        QTest::addColumn<bool>("unknown");
        QTest::newRow("SATA drive") << "hdparm-C-sata.txt" << false;
        QTest::newRow("md array") << "hdparm-C-md.txt" << true;
        QTest::newRow("virtio disk") << "hdparm-C-virtio.txt" << true;
    }
    void powerStates()
    {
        QFETCH(QString, hdparm);
        QFETCH(bool, unknown);
        // Only the SATA drive's hdparm answer counts as a known power state; the md array and
        // virtio answers are unknown.
        QCOMPARE(EkDiskParser::hdparmStateUnknown(fixture(hdparm)), unknown);
        QVERIFY(!EkDiskParser::smartctlSleeping(fixture("smartctl-n-standby-sata.txt")));
        QVERIFY(!EkDiskParser::smartctlSleeping(fixture("smartctl-n-standby-md.txt")));
        // A report stating IDLE_A mode counts as sleeping, while neither recorded standby fixture
        // does.
        QVERIFY(EkDiskParser::smartctlSleeping("smartctl 7.3\n\nDevice is in IDLE_A mode\n"));
    }

    void smartReports_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<bool>("warn");
        QTest::addColumn<int>("temperature");
        QTest::newRow("SATA HDD, no attribute 194") << "smartctl-aj-sata-hdd.json" << false << -1;
        QTest::newRow("SATA SSD") << "smartctl-aj-sata-ssd.json" << false << -1;
        QTest::newRow("reallocated sectors over threshold") << "ekdisk-smartctl-aj-ata-wd.json" << true << 35;
        QTest::newRow("NVMe: the temperature itself") << "ekdisk-smartctl-aj-nvme.json" << false << 41;
        QTest::newRow("md array: nothing") << "smartctl-aj-md-raid.json" << false << -1;
    }
    void smartReports()
    {
        QFETCH(QString, fixtureName);
        QFETCH(bool, warn);
        QFETCH(int, temperature);
        bool gotWarn = false;
        // The outputs are seeded with false and -1 before the call. A row expecting -1 therefore
        // also passes when smartFindings leaves the temperature untouched.
        int gotTemperature = -1;
        // Reallocated sectors over their threshold set the warning. NVMe reports its temperature
        // directly. An md array gives neither a warning nor a temperature.
        EkDiskParser::smartFindings(fixtureJson(fixtureName), gotWarn, gotTemperature);
        QCOMPARE(gotWarn, warn);
        QCOMPARE(gotTemperature, temperature);
    }

    void hddtempLines()
    {
        const QHash<QString, int> readings = EkDiskParser::hddtempReadings("/dev/sda: WDC WD10EFRX: 35°C\n"
                                                                           "/dev/sdb: Odd:Name: 30°C\n"
                                                                           "/dev/sdc: QEMU HARDDISK: no sensor\n"
                                                                           "/dev/sdd: QEMU HARDDISK: -3°C\n");
        // Only sda and sdd are read. A model holding a colon (sdb) is dropped, and so is a drive
        // without a sensor. A negative reading is kept.
        QCOMPARE(readings.value("/dev/sda"), 35);
        QCOMPARE(readings.value("/dev/sdd"), -3);
        QCOMPARE(readings.size(), 2);
        // (-5 × 9 / 5) + 32 = -9 + 32 = 23.
        QCOMPARE(EkDiskParser::fahrenheit(-5), 23);
    }
};

// A console test main with no GUI application object.
QTEST_GUILESS_MAIN(TestEkDiskParser)
#include "tst_ekdiskparser.moc"
