// EkDisk against canned tool output: inventories, the flagged inventory with
// its SMART, power-state and temperature probes, the mount table, in-use
// tests and the tool lines of disk preparation.
#include "ekdisk.h"
#include "hx2error.h"
#include "fakerunner.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>


namespace {

const QStringList kFlagColumns{"lsblk", "-aJb", "-o",
                               "kname,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro"};
const QStringList kListColumns{"lsblk", "-aJb", "-o",
                               "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro"};
const QStringList kTreeColumns{"lsblk", "-aJb", "-o",
                               "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname"};
const QString kPartColumns = "name,path,size,mountpoint,fssize,fsused,fsuse%,type,uuid,pkname";

// The kernel names of the disks and arrays of the recorded lsblk outputs.
const QStringList kKnames{"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "md0", "vda", "vdb", "vdc"};

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson();
}

QStringList keysOf(const QJsonObject &o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Canned block devices and sysfs files for every device of the recorded
// machine: sdb is the SSD, sda the 4K disk, vdb's sysfs cannot be read.
void cannedMachine(FakeRunner &fake)
{
    for (const QString &k : kKnames) {
        fake.setDevice("/dev/" + k, true, true);
        if (k == "vdb") {
            fake.setSystemFile("/sys/block/vdb/queue/rotational", QByteArray());
            fake.setSystemFile("/sys/block/vdb/queue/physical_block_size", QByteArray());
            continue;
        }
        fake.setSystemFile("/sys/block/" + k + "/queue/rotational", k == "sdb" ? "0\n" : "1\n");
        fake.setSystemFile("/sys/block/" + k + "/queue/physical_block_size", k == "sda" ? "4096\n" : "512\n");
    }
}

// The flat lsblk list with "/" moved onto other devices.
QByteArray rootOn(const QString &fixtureName, const QStringList &knames)
{
    QJsonObject doc = fixtureJson(fixtureName);
    QJsonArray devices = doc.value("blockdevices").toArray();
    for (int i = 0; i < devices.size(); ++i) {
        QJsonObject node = devices.at(i).toObject();
        const QString kname = node.value("kname").toString();
        if (node.value("mountpoint").toString() == "/")
            node.insert("mountpoint", QJsonValue());
        if (knames.contains(kname))
            node.insert("mountpoint", "/");
        devices.replace(i, node);
    }
    doc.insert("blockdevices", devices);
    return json(doc);
}

QJsonObject attribute(int id, qint64 raw, qint64 thresh, const QString &rawString = QString())
{
    return QJsonObject{{"id", id}, {"thresh", thresh}, {"raw", QJsonObject{{"value", raw}, {"string", rawString.isNull() ? QString::number(raw) : rawString}}}};
}

QByteArray ataReport(const QJsonArray &table, int currentTemperature = 31)
{
    return json(QJsonObject{{"device", QJsonObject{{"protocol", "ATA"}}},
                            {"ata_smart_attributes", QJsonObject{{"revision", 16}, {"table", table}}},
                            {"temperature", QJsonObject{{"current", currentTemperature}}}});
}

} // namespace

class TestEkDisk : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeRunner> fake;

private slots:
    void init() { fake = FakeRunner::install(); }
    void cleanup()
    {
        FakeRunner::uninstall();
        fake.reset();
    }

    // ---- lsblk-based inventories ---------------------------------------

    void inventoriesEmptyWhenLsblkFails_data()
    {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::newRow("missing") << FakeAnswer::missing();
        QTest::newRow("exit 1") << FakeAnswer::fail(1, "lsblk: failed");
        QTest::newRow("exit 1 with json") << [] { FakeAnswer a = FakeAnswer::fixture("lsblk-flags-full.json", 1); return a; }();
        QTest::newRow("not json") << FakeAnswer::ok("NAME SIZE\nsda 1G\n");
        QTest::newRow("json array") << FakeAnswer::ok("[1, 2]");
        QTest::newRow("killed") << [] { FakeAnswer a = FakeAnswer::ok("{}"); a.normalExit = false; return a; }();
    }

    void inventoriesEmptyWhenLsblkFails()
    {
        QFETCH(FakeAnswer, answer);
        fake->onProgram("lsblk", answer);
        fake->onProgram("pvscan", FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        EkDisk disk;
        QVERIFY(disk.alload().isEmpty());
        QVERIFY(disk.allist().isEmpty());
        QVERIFY(disk.allist(true).isEmpty());
        QVERIFY(disk.alload(EkDisk::DiskTypeFlags(0x3f)).isEmpty());
        // Every lsblk read is the timed run of its column list.
        const QList<HX2ProcessCall> calls = fake->calls();
        QList<QStringList> lsblk = fake->argvs("lsblk");
        QCOMPARE(lsblk, (QList<QStringList>{kTreeColumns, kListColumns, kListColumns, kFlagColumns}));
        for (const HX2ProcessCall &c : calls) {
            if (c.program == "lsblk") {
                QCOMPARE(c.startMs, 10000);
                QCOMPARE(c.finishMs, 30000);
                QCOMPARE(c.mode, HX2ProcessCall::Timed);
            }
        }
        // No probe runs for an inventory that could not be read.
        QCOMPARE(fake->argvs("smartctl").size(), 0);
        QCOMPARE(fake->argvs("hddtemp").size(), 0);
        // The error forms tell the failure from an empty machine.
        for (int form = 0; form < 4; ++form) {
            HX2Error err;
            const QJsonObject inventory = form == 0 ? disk.alload(err) : form == 1 ? disk.allist(err)
                                        : form == 2 ? disk.allist(err, true) : disk.alload(err, EkDisk::DiskTypeFlags(0x3f));
            QVERIFY(inventory.isEmpty());
            QCOMPARE(err.errcode(), 9999);
            QVERIFY2(err.errmsg().startsWith("lsblk: "), qPrintable(err.errmsg()));
        }
    }

    void deviceTree()
    {
        fake->on(kTreeColumns, FakeAnswer::fixture("lsblk-alload-full.json"));
        EkDisk disk;
        const QJsonObject tree = disk.alload();
        QVERIFY(tree.contains("/dev/sdc"));
        QVERIFY(tree.contains("/dev/loop0"));
        QVERIFY(!tree.contains("/dev/md0"));  // nested under its members
        const QJsonObject sdc = tree.value("/dev/sdc").toObject();
        QCOMPARE(sdc.value("dev").toString(), QString("/dev/sdc"));
        QCOMPARE(sdc.value("name").toString(), QString("sdc"));
        QCOMPARE(sdc.value("type").toString(), QString("disk"));
        QCOMPARE(sdc.value("vendor").toString(), QString("ATA"));
        QCOMPARE(sdc.value("model").toString(), QString("QEMU HARDDISK"));
        QCOMPARE(sdc.value("wwn").toString(), QString("0x500a075100000001"));
        QCOMPARE(sdc.value("size").toDouble(), 536870912.0);
        QVERIFY(!sdc.contains("mountpoint"));  // null in lsblk
        QVERIFY(!sdc.contains("uuid"));
        const QJsonObject sdc1 = sdc.value("children").toObject().value("/dev/sdc1").toObject();
        QCOMPARE(sdc1.value("type").toString(), QString("part"));
        QCOMPARE(sdc1.value("pkname").toString(), QString("sdc"));
        QVERIFY(!sdc1.contains("wwn"));
        const QJsonObject md0 = sdc1.value("children").toObject().value("/dev/md0").toObject();
        QCOMPARE(md0.value("type").toString(), QString("raid5"));
        const QJsonObject extvol = md0.value("children").toObject().value("/dev/mapper/vg1-extvol").toObject();
        QCOMPARE(extvol.value("mountpoint").toString(), QString("/mnt/vg1/extvol"));
        QVERIFY(extvol.contains("fsuse"));
        QVERIFY(!extvol.contains("fsuse%"));
        QVERIFY(extvol.value("fssize").toDouble() > 0);
        QVERIFY(!extvol.contains("children"));
        // A top-level device without children carries no "children".
        QVERIFY(!tree.value("/dev/loop0").toObject().contains("children"));
        // Keys lsblk has no value for are left out, not written as null.
        QCOMPARE(keysOf(tree.value("/dev/loop0").toObject()), (QStringList{"dev", "name", "size", "type"}));
        // The read-only disk is in the tree.
        QVERIFY(tree.contains("/dev/vdc"));
        QCOMPARE(fake->argvs(), (QList<QStringList>{kTreeColumns}));
    }

    void deviceTreeKeepsModelBlanks()
    {
        const QByteArray doc = R"({"blockdevices":[{"name":"sdx","path":"/dev/sdx","type":"disk","model":"  Odd Model  ",
            "vendor":"  V  ","size":10,"wwn":"0x1","fsuse%":"5%","tran":null,"serial":null,"mountpoint":null,"fssize":null,
            "fsused":null,"uuid":null,"pkname":null,
            "children":[{"name":"sdx1","path":"/dev/sdx1","type":"part","wwn":"0x1","size":5,"pkname":"sdx"}]}]})";
        fake->on(kTreeColumns, FakeAnswer::ok(doc));
        const QJsonObject sdx = EkDisk().alload().value("/dev/sdx").toObject();
        QCOMPARE(sdx.value("model").toString(), QString("  Odd Model  "));
        QCOMPARE(sdx.value("vendor").toString(), QString("V"));
        QCOMPARE(sdx.value("fsuse").toString(), QString("5%"));
        QCOMPARE(sdx.value("wwn").toString(), QString("0x1"));
        QVERIFY(!sdx.value("children").toObject().value("/dev/sdx1").toObject().contains("wwn"));
    }

    void topLevelDisks()
    {
        fake->on(kListColumns, FakeAnswer::fixture("lsblk-allist-full.json"));
        cannedMachine(*fake);
        fake->setDevice("/dev/sdc", true, false);  // something holds it
        EkDisk disk;
        const QJsonObject list = disk.allist();
        QCOMPARE(sorted(list.keys()), (QStringList{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf",
                                                   "/dev/sdg", "/dev/sdh", "/dev/vda", "/dev/vdb"}));
        const QJsonObject sda = list.value("/dev/sda").toObject();
        QCOMPARE(sda, (QJsonObject{{"dev", "/dev/sda"}, {"tran", "sata"}, {"size", 536870912}, {"type", "disk"}, {"vendor", "ATA"},
                                   {"model", "QEMU HARDDISK"}, {"serial", "QM00007"}, {"wwn", "0x500a075100000007"}, {"inuse", 0}}));
        QCOMPARE(list.value("/dev/sdc").toObject().value("inuse").toInt(), 1);
        // A PV that nothing holds open is free here: no pvscan runs.
        QCOMPARE(list.value("/dev/sdf").toObject().value("inuse").toInt(), 0);
        const QJsonObject vda = list.value("/dev/vda").toObject();
        QVERIFY(vda.value("tran").isNull());
        QCOMPARE(vda.value("model").toString(), QString());
        QVERIFY(!vda.contains("wwn"));
        QCOMPARE(fake->argvs(), (QList<QStringList>{kListColumns}));
    }

    void disksAndArrays()
    {
        fake->on(kListColumns, FakeAnswer::fixture("lsblk-allist-full.json"));
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        EkDisk disk;
        const QJsonObject flat = disk.allist(true);
        QCOMPARE(sorted(flat.keys()), (QStringList{"/dev/md0", "/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde",
                                                   "/dev/sdf", "/dev/sdg", "/dev/sdh", "/dev/vda", "/dev/vdb"}));
        const QJsonObject md0 = flat.value("/dev/md0").toObject();
        QCOMPARE(md0, (QJsonObject{{"dev", "/dev/md0"}, {"type", "raid5"}, {"model", "RAID-5"}, {"tran", QJsonValue()},
                                   {"size", 1067450368}, {"vendor", ""}, {"inuse", 1}}));
        // PVs by the PV list, the others by the exclusive open.
        for (const QString &pv : QStringList{"/dev/sdb", "/dev/sdf", "/dev/sdg", "/dev/sdh"})
            QCOMPARE(flat.value(pv).toObject().value("inuse").toInt(), 1);
        QCOMPARE(flat.value("/dev/sdc").toObject().value("inuse").toInt(), 0);
        QCOMPARE(flat.value("/dev/sdb").toObject().value("ssd").toInt(), 1);
        QVERIFY(!flat.value("/dev/sda").toObject().contains("ssd"));
        QVERIFY(!flat.value("/dev/sda").toObject().contains("sector"));
        QCOMPARE(fake->argvs(), (QList<QStringList>{kListColumns, {"pvscan", "-s"}}));
        for (const HX2ProcessCall &c : fake->calls()) {
            QCOMPARE(c.startMs, 10000);
            QCOMPARE(c.finishMs, 30000);
        }

        // Without recursion only the top level is looked at.
        const QJsonObject top = disk.allist(false);
        QVERIFY(!top.contains("/dev/md0"));
        QVERIFY(top.contains("/dev/sdc"));
        QCOMPARE(top.value("/dev/sdb").toObject().value("inuse").toInt(), 1);
    }

    void raidModels_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("model");
        QTest::newRow("raid0") << "raid0" << "RAID-0";
        QTest::newRow("raid1") << "raid1" << "RAID-1";
        QTest::newRow("raid10") << "raid10" << "RAID-10";
        QTest::newRow("raid6") << "raid6" << "RAID-6";
    }

    void raidModels()
    {
        QFETCH(QString, type);
        QFETCH(QString, model);
        const QJsonObject node{{"kname", "md9"}, {"name", "md9"}, {"path", "/dev/md9"}, {"type", type}, {"ro", false},
                               {"size", 1}, {"tran", QJsonValue()}, {"vendor", QJsonValue()}, {"model", "ignored"}};
        const QByteArray doc = json(QJsonObject{{"blockdevices", QJsonArray{node}}});
        fake->on(kListColumns, FakeAnswer::ok(doc));
        fake->on(kFlagColumns, FakeAnswer::ok(doc));
        fake->setDevice("/dev/md9", true, true);
        EkDisk disk;
        QCOMPARE(disk.allist(true).value("/dev/md9").toObject().value("model").toString(), model);
        QCOMPARE(disk.allist(true).value("/dev/md9").toObject().value("type").toString(), type);
        const QJsonObject flagged = disk.alload(EkDisk::Raid).value("/dev/md9").toObject();
        QCOMPARE(flagged.value("model").toString(), model);
        QCOMPARE(flagged.value("type").toString(), QString("raid"));
    }

    // ---- flagged inventory ----------------------------------------------

    void flaggedSelection_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<bool>("pvscan");
        const QStringList disks{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh",
                                "/dev/vda", "/dev/vdb"};
        QTest::newRow("0") << 0 << QStringList() << false;
        QTest::newRow("InUse alone") << 0x04 << QStringList() << true;
        QTest::newRow("Smart alone") << 0x08 << QStringList() << false;
        QTest::newRow("Disk") << 0x01 << disks << false;
        QTest::newRow("Raid") << 0x02 << QStringList{"/dev/md0"} << false;
        QTest::newRow("7") << 0x07 << sorted(disks + QStringList{"/dev/md0"}) << true;
        QTest::newRow("Disk|PowerState") << 0x11 << disks << false;
        QTest::newRow("unknown bits") << (0x40 | 0x100 | 0x02) << QStringList{"/dev/md0"} << false;
    }

    void flaggedSelection()
    {
        QFETCH(int, flags);
        QFETCH(QStringList, devices);
        QFETCH(bool, pvscan);
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        EkDisk disk;
        const QJsonObject result = disk.alload(EkDisk::DiskTypeFlags(flags));
        QCOMPARE(sorted(result.keys()), devices);
        QCOMPARE(fake->count({"pvscan"}), pvscan ? 1 : 0);
        QCOMPARE(fake->count({"lsblk"}), 1);
        // No probe tools without the SMART flag.
        QCOMPARE(fake->count({"smartctl"}) + fake->count({"hdparm"}) + fake->count({"hddtemp"}), 0);
        for (const QJsonValue &v : result)
            QCOMPARE(v.toObject().contains("inuse"), bool(flags & EkDisk::InUse));
    }

    void flaggedObjects()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        fake->setDevice("/dev/sdc", true, false);
        fake->setSystemFile("/sys/block/sdd/queue/physical_block_size", "not a number");
        EkDisk disk;
        const QJsonObject result = disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::InUse);
        QCOMPARE(result.value("/dev/sda").toObject(),
                 (QJsonObject{{"dev", "/dev/sda"}, {"type", "disk"}, {"model", "QEMU HARDDISK"}, {"tran", "sata"}, {"size", 536870912},
                              {"vendor", "ATA"}, {"serial", "QM00007"}, {"wwn", "0x500a075100000007"}, {"sector", 4096}, {"inuse", 0}}));
        QCOMPARE(result.value("/dev/sdb").toObject(),
                 (QJsonObject{{"dev", "/dev/sdb"}, {"type", "disk"}, {"model", "QEMU SSD"}, {"tran", "sata"}, {"size", 536870912},
                              {"vendor", "ATA"}, {"serial", "QMSSD0008"}, {"ssd", 1}, {"sector", 512}, {"inuse", 1}}));
        // The array: listed once although lsblk names it once per member.
        QCOMPARE(result.value("/dev/md0").toObject(),
                 (QJsonObject{{"dev", "/dev/md0"}, {"type", "raid"}, {"model", "RAID-5"}, {"tran", QJsonValue()},
                              {"size", 1067450368}, {"vendor", ""}, {"sector", 512}, {"inuse", 1}}));
        // The root disk of the recorded machine: "/" on the whole disk.
        QCOMPARE(result.value("/dev/vda").toObject(),
                 (QJsonObject{{"dev", "/dev/vda"}, {"type", "disk"}, {"model", ""}, {"tran", QJsonValue()}, {"size", 1578106880},
                              {"vendor", "0x1af4"}, {"serial", "qvmroot"}, {"sector", 512}, {"inuse", 0}, {"sysdisk", 1}}));
        QCOMPARE(result.value("/dev/vdb").toObject().value("sector").toInt(), 0);  // sysfs unreadable
        QVERIFY(!result.value("/dev/vdb").toObject().contains("ssd"));
        QCOMPARE(result.value("/dev/sdd").toObject().value("sector").toInt(), 0);  // no number
        QCOMPARE(result.value("/dev/sdc").toObject().value("inuse").toInt(), 1);
        QVERIFY(!result.contains("/dev/vdc"));  // read-only
        int sysdisks = 0;
        for (const QJsonValue &v : result)
            sysdisks += v.toObject().contains("sysdisk");
        QCOMPARE(sysdisks, 1);
    }

    void systemDisk_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QStringList>("rootOn");
        QTest::addColumn<QStringList>("systemDisks");
        QTest::newRow("whole disk") << "lsblk-flags-full.json" << QStringList{"vda"} << QStringList{"/dev/vda"};
        QTest::newRow("partition") << "lsblk-flags-partitioned.json" << QStringList{"sdc1"} << QStringList{"/dev/sdc"};
        QTest::newRow("md on partitions") << "lsblk-flags-full.json" << QStringList{"md0"}
                                          << QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde"};
        QTest::newRow("LV on md") << "lsblk-flags-full.json" << QStringList{"dm-7"}
                                  << QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde"};
        QTest::newRow("LV on a disk") << "lsblk-flags-full.json" << QStringList{"dm-12"} << QStringList{"/dev/sdg"};
        QTest::newRow("cached LV") << "lsblk-flags-full.json" << QStringList{"dm-0"}
                                   << QStringList{"/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde"};
        QTest::newRow("thin LV") << "lsblk-flags-full.json" << QStringList{"dm-5"}
                                 << QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf"};
        QTest::newRow("LUKS on LV") << "lsblk-flags-full.json" << QStringList{"dm-17"}
                                    << QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde"};
        QTest::newRow("raid10") << "lsblk-flags-raid10.json" << QStringList{"md3"}
                                << QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf"};
        QTest::newRow("nothing at /") << "lsblk-flags-full.json" << QStringList() << QStringList();
    }

    void systemDisk()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QStringList, rootOn);
        QFETCH(QStringList, systemDisks);
        fake->on(kFlagColumns, FakeAnswer::ok(::rootOn(fixtureName, rootOn)));
        cannedMachine(*fake);
        const QJsonObject result = EkDisk().alload(EkDisk::Disk | EkDisk::Raid);
        QStringList marked;
        for (const QJsonValue &v : result) {
            if (v.toObject().contains("sysdisk")) {
                QCOMPARE(v.toObject().value("sysdisk").toInt(), 1);
                marked.append(v.toObject().value("dev").toString());
            }
        }
        QCOMPARE(sorted(marked), systemDisks);
    }

    void systemDiskInNestedAnswer()
    {
        // Should lsblk ever nest the answer, the chain is followed too.
        const QByteArray doc = R"({"blockdevices":[
            {"kname":"sda","path":"/dev/sda","type":"disk","ro":false,"pkname":null,"mountpoint":null,
             "children":[{"kname":"sda2","path":"/dev/sda2","type":"part","ro":false,"mountpoint":null,
                          "children":[{"kname":"dm-0","path":"/dev/mapper/sys-root","type":"lvm","ro":false,"mountpoint":"/"}]}]},
            {"kname":"sdb","path":"/dev/sdb","type":"disk","ro":false,"pkname":null,"mountpoint":null}]})";
        fake->on(kFlagColumns, FakeAnswer::ok(doc));
        fake->setBlockDevices({"/dev/sda", "/dev/sdb"});
        const QJsonObject result = EkDisk().alload(EkDisk::Disk);
        QCOMPARE(sorted(result.keys()), (QStringList{"/dev/sda", "/dev/sdb"}));
        QCOMPARE(result.value("/dev/sda").toObject().value("sysdisk").toInt(), 1);
        QVERIFY(!result.value("/dev/sdb").toObject().contains("sysdisk"));
    }

    // ---- SMART and power-state probes ----------------------------------

    void smartProbes()
    {
        // Eight disks, each with its own story.
        QJsonArray nodes;
        const QStringList names{"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "md0"};
        for (const QString &n : names) {
            nodes.append(QJsonObject{{"kname", n}, {"path", "/dev/" + n}, {"type", n == "md0" ? "raid1" : "disk"}, {"ro", false},
                                     {"size", 1000}, {"tran", "sata"}, {"vendor", "ATA"}, {"model", "M"}});
        }
        fake->on(kFlagColumns, FakeAnswer::ok(json(QJsonObject{{"blockdevices", nodes}})));
        for (const QString &n : names) {
            fake->setDevice("/dev/" + n, true, true);
            fake->setSystemFile("/sys/block/" + n + "/queue/rotational", "1");
            fake->setSystemFile("/sys/block/" + n + "/queue/physical_block_size", "512");
        }
        const QByteArray active = fixture("hdparm-C-sata.txt");
        const QByteArray unknownState = "\n/dev/sdX:\n drive state is:  unknown\n";
        const QByteArray standbyState = "\n/dev/sdX:\n drive state is:  standby\n";
        const QByteArray idleA = "smartctl 7.3\n\nDevice is in IDLE_A mode\n";

        // Every report is held until all eight probes have asked for theirs:
        // they can only all get there when they run side by side.
        auto gate = std::make_shared<FakeGate>();
        auto report = [&](const QString &dev, const FakeAnswer &answer) {
            FakeAnswer a = answer;
            a.gate = gate;
            fake->on({"smartctl", "-aj", dev}, a);
        };
        report("/dev/sda", FakeAnswer::fixture("ekdisk-smartctl-aj-ata-wd.json"));   // 5 over threshold, 194 = 35
        report("/dev/sdb", FakeAnswer::fixture("ekdisk-smartctl-aj-nvme.json"));     // NVMe, 41
        report("/dev/sdc", FakeAnswer::fixture("smartctl-aj-sata-hdd.json"));        // no 194: no temperature
        report("/dev/sdd", FakeAnswer::fixture("smartctl-aj-sata-hdd.json", 4));     // exit bits do not matter
        report("/dev/sde", FakeAnswer::ok(json(QJsonObject{{"temperature", QJsonObject{{"current", -5}}}})));
        report("/dev/sdf", FakeAnswer::ok("not json"));
        report("/dev/sdg", [] { FakeAnswer a = FakeAnswer::fixture("ekdisk-smartctl-aj-nvme.json"); a.normalExit = false; return a; }());
        report("/dev/md0", FakeAnswer::fixture("smartctl-aj-md-raid.json", 1));

        fake->on({"hdparm", "-C", "/dev/sda"}, FakeAnswer::ok(active));
        fake->on({"hdparm", "-C", "/dev/sdb"}, FakeAnswer::ok(unknownState));   // asks smartctl: IDLE_A
        fake->on({"hdparm", "-C", "/dev/sdc"}, FakeAnswer::ok(unknownState));   // asks smartctl: exit 2
        fake->on({"hdparm", "-C", "/dev/sdd"}, FakeAnswer::ok(standbyState));   // not asked
        fake->on({"hdparm", "-C", "/dev/sde"}, FakeAnswer::fail(1, "failed"));
        fake->on({"hdparm", "-C", "/dev/sdf"}, FakeAnswer::ok(unknownState));   // asks smartctl: active
        fake->on({"hdparm", "-C", "/dev/sdg"}, FakeAnswer::ok(unknownState));   // asks smartctl: IDLE_A
        fake->on({"hdparm", "-C", "/dev/md0"}, FakeAnswer::fixture("hdparm-C-md.txt", 25));
        fake->on({"smartctl", "-n", "standby", "/dev/sdb"}, FakeAnswer::ok(idleA));
        fake->on({"smartctl", "-n", "standby", "/dev/sdc"}, [&] { FakeAnswer a = FakeAnswer::ok(idleA); a.exitCode = 2; return a; }());
        fake->on({"smartctl", "-n", "standby", "/dev/sdd"}, FakeAnswer::ok(idleA));
        fake->on({"smartctl", "-n", "standby", "/dev/sdf"}, FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        fake->on({"smartctl", "-n", "standby", "/dev/sdg"}, FakeAnswer::ok(idleA));
        fake->on({"smartctl", "-n", "standby", "/dev/md0"}, FakeAnswer::fixture("smartctl-n-standby-md.txt", 1));
        fake->onProgram("smartctl", FakeAnswer::ok(idleA));  // the rest

        std::atomic<bool> allInFlight{false};
        std::thread opener([&] {
            allInFlight = gate->waitEntered(names.size(), 20000);
            gate->open();
        });
        EkDisk disk;
        const QJsonObject result = disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::Smart | EkDisk::HddTemp);
        opener.join();
        QVERIFY(allInFlight);

        auto dev = [&](const QString &n) { return result.value("/dev/" + n).toObject(); };
        QCOMPARE(dev("sda").value("warn").toInt(), 1);
        QCOMPARE(dev("sda").value("temperature").toInt(), 35);
        QCOMPARE(dev("sda").value("fahrenheit").toInt(), 95);
        QVERIFY(!dev("sda").contains("sleep"));
        QCOMPARE(dev("sdb").value("temperature").toInt(), 41);
        QCOMPARE(dev("sdb").value("fahrenheit").toInt(), 105);
        QCOMPARE(dev("sdb").value("sleep").toInt(), 1);
        QVERIFY(!dev("sdb").contains("warn"));
        for (const QString &n : QStringList{"sdc", "sdd", "sdf", "md0"}) {
            QVERIFY2(!dev(n).contains("temperature") && !dev(n).contains("fahrenheit"), qPrintable(n));
            QVERIFY2(!dev(n).contains("warn") && !dev(n).contains("sleep"), qPrintable(n));
        }
        QCOMPARE(dev("sde").value("temperature").toInt(), -5);
        QCOMPARE(dev("sde").value("fahrenheit").toInt(), 23);
        QVERIFY(!dev("sdg").contains("temperature"));  // report of a killed smartctl is not read
        QCOMPARE(dev("sdg").value("sleep").toInt(), 1);
        QCOMPARE(dev("md0").value("type").toString(), QString("raid"));

        // Exactly the tool lines and time-outs, one set per device, and no
        // hddtemp beside the probes.
        QCOMPARE(fake->count({"hddtemp"}), 0);
        for (const QString &n : names) {
            const QString path = "/dev/" + n;
            QCOMPARE(fake->count({"smartctl", "-aj", path}), 1);
            QCOMPARE(fake->count({"hdparm", "-C", path}), 1);
            QCOMPARE(fake->count({"smartctl", "-n", "standby", path}), 1);
        }
        for (const HX2ProcessCall &c : fake->calls()) {
            if (c.program == "lsblk")
                continue;
            QCOMPARE(c.args.size(), c.program == "hdparm" || c.args.first() == "-aj" ? 2 : 3);
            QCOMPARE(c.startMs, 10000);
            QCOMPARE(c.finishMs, 30000);
        }
    }

    void powerStateFlagAloneRunsNoProbe()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        cannedMachine(*fake);
        EkDisk disk;
        const QJsonObject plain = disk.alload(EkDisk::Disk);
        QCOMPARE(disk.alload(EkDisk::Disk | EkDisk::PowerState), plain);
        QCOMPARE(fake->count({"smartctl"}) + fake->count({"hdparm"}), 0);
    }

    void attributeRules_data()
    {
        QTest::addColumn<QJsonArray>("table");
        QTest::addColumn<bool>("warn");
        QTest::addColumn<int>("temperature");  // -1000: none
        QTest::newRow("5 under threshold") << QJsonArray{attribute(5, 3, 10)} << false << -1000;
        QTest::newRow("5 at threshold") << QJsonArray{attribute(5, 10, 10)} << false << -1000;
        QTest::newRow("5 over threshold") << QJsonArray{attribute(5, 11, 10)} << true << -1000;
        for (int id : {184, 187, 188, 191, 196, 197, 201})
            QTest::addRow("%d over threshold", id) << QJsonArray{attribute(id, 1, 0)} << true << -1000;
        for (int id : {10, 11, 198}) {
            QTest::addRow("%d zero", id) << QJsonArray{attribute(id, 0, 100)} << false << -1000;
            QTest::addRow("%d not zero", id) << QJsonArray{attribute(id, 1, 100)} << true << -1000;
        }
        QTest::newRow("other ids ignored") << QJsonArray{attribute(1, 500, 0), attribute(190, 99, 0, "31 (Min/Max 31/31)")}
                                           << false << -1000;
        // Raw values are compared in their low 32 bits.
        QTest::newRow("wide raw value") << QJsonArray{attribute(5, (Q_INT64_C(1) << 32) + 5, 10)} << false << -1000;
        QTest::newRow("wide negative") << QJsonArray{attribute(198, Q_INT64_C(1) << 32, 0)} << false << -1000;
        QTest::newRow("194") << QJsonArray{attribute(194, 150323855395, 0, "35 (Min/Max 20/47)")} << false << 35;
        QTest::newRow("194 not a number") << QJsonArray{attribute(194, 0, 0, "hot")} << false << 0;
        QTest::newRow("194 blank") << QJsonArray{attribute(194, 0, 0, "  ")} << false << -1000;
        QTest::newRow("later 194 wins") << QJsonArray{attribute(194, 0, 0, "30"), attribute(194, 0, 0, "33 (x)")} << false << 33;
        QTest::newRow("warn stays") << QJsonArray{attribute(197, 4, 0), attribute(5, 0, 10)} << true << -1000;
        QTest::newRow("text values") << QJsonArray{QJsonObject{{"id", "5"}, {"thresh", "10"}, {"raw", QJsonObject{{"value", "20"}}}}}
                                     << true << -1000;
    }

    void attributeRules()
    {
        QFETCH(QJsonArray, table);
        QFETCH(bool, warn);
        QFETCH(int, temperature);
        fake->on(kFlagColumns, FakeAnswer::ok(R"({"blockdevices":[{"kname":"sda","path":"/dev/sda","type":"disk","ro":false}]})"));
        fake->setDevice("/dev/sda", true, true);
        fake->on({"smartctl", "-aj", "/dev/sda"}, FakeAnswer::ok(ataReport(table)));
        fake->on({"hdparm", "-C", "/dev/sda"}, FakeAnswer::fixture("hdparm-C-sata.txt"));
        fake->onProgram("smartctl", FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        const QJsonObject sda = EkDisk().alload(EkDisk::Disk | EkDisk::Smart).value("/dev/sda").toObject();
        QCOMPARE(sda.contains("warn"), warn);
        if (temperature == -1000) {
            // An ATA report's "temperature"."current" is not consulted.
            QVERIFY(!sda.contains("temperature"));
            QVERIFY(!sda.contains("fahrenheit"));
        } else {
            QCOMPARE(sda.value("temperature").toInt(), temperature);
            QCOMPARE(sda.value("fahrenheit").toInt(), temperature * 9 / 5 + 32);
        }
    }

    void probeToolsMissing()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        cannedMachine(*fake);
        EkDisk disk;
        const QJsonObject plain = disk.alload(EkDisk::Disk | EkDisk::Raid);
        // smartctl and hdparm are not installed: the inventory stands as is.
        QCOMPARE(disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::Smart), plain);
        QCOMPARE(fake->count({"smartctl", "-aj"}), plain.size());
    }

    // ---- hddtemp ---------------------------------------------------------

    void hddtempTemperatures()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-partitioned.json"));
        cannedMachine(*fake);
        const QByteArray out = "/dev/sda: WDC WD10EFRX: 35°C\n"
                               "/dev/sdb: Odd:Name: 30°C\n"            // four pieces
                               "/dev/sdc: QEMU HARDDISK: no sensor\n"  // no °C
                               "/dev/sdd: QEMU HARDDISK: -3°C\n"
                               "/dev/sde: QEMU HARDDISK: x°C\n"
                               "/dev/sdz: Not listed: 50°C\n"
                               "\n";
        fake->onProgram("hddtemp", FakeAnswer::ok(out));
        const QJsonObject result = EkDisk().alload(EkDisk::Disk | EkDisk::HddTemp);
        const QStringList devices = sorted(result.keys());
        QCOMPARE(fake->argvs("hddtemp"), (QList<QStringList>{QStringList{"hddtemp"} + devices}));
        const HX2ProcessCall call = fake->calls().last();
        QCOMPARE(call.startMs, 10000);
        QCOMPARE(call.finishMs, 30000);
        auto dev = [&](const QString &n) { return result.value("/dev/" + n).toObject(); };
        QCOMPARE(dev("sda").value("temperature").toInt(), 35);
        QCOMPARE(dev("sda").value("fahrenheit").toInt(), 95);
        QVERIFY(!dev("sdb").contains("temperature"));
        QVERIFY(!dev("sdc").contains("temperature"));
        QCOMPARE(dev("sdd").value("temperature").toInt(), -3);
        QCOMPARE(dev("sdd").value("fahrenheit").toInt(), 27);  // -27 / 5 = -5, + 32
        QCOMPARE(dev("sde").value("temperature").toInt(), 0);
        QCOMPARE(dev("sde").value("fahrenheit").toInt(), 32);
        QVERIFY(!result.contains("/dev/sdz"));
        QCOMPARE(fake->count({"smartctl"}), 0);
    }

    // A number no drive can read (below absolute zero, or beyond 1000 °C)
    // is a garbled report, not a temperature: left out like a missing one
    // (300000000 overflowed the Fahrenheit conversion).
    void implausibleTemperaturesAreLeftOut_data()
    {
        QTest::addColumn<QString>("source");    // "current": smartctl's temperature; "194": the attribute; "hddtemp"
        QTest::addColumn<QString>("reading");
        QTest::addColumn<int>("fahrenheit");    // -1: no temperature at all
        for (const char *source : {"current", "194", "hddtemp"}) {
            QTest::addRow("%s 300000000", source) << source << "300000000" << -1;
            QTest::addRow("%s -300000000", source) << source << "-300000000" << -1;
            QTest::addRow("%s 2147483647", source) << source << "2147483647" << -1;
            QTest::addRow("%s 1001", source) << source << "1001" << -1;
            QTest::addRow("%s -274", source) << source << "-274" << -1;
            QTest::addRow("%s 1000", source) << source << "1000" << 1832;
            QTest::addRow("%s -273", source) << source << "-273" << -459;
            QTest::addRow("%s 45", source) << source << "45" << 113;
        }
        QTest::newRow("current beyond int") << "current" << "1e12" << -1;
    }
    void implausibleTemperaturesAreLeftOut()
    {
        QFETCH(QString, source);
        QFETCH(QString, reading);
        QFETCH(int, fahrenheit);
        fake->on(kFlagColumns, FakeAnswer::ok(R"({"blockdevices":[{"kname":"sda","path":"/dev/sda","type":"disk","ro":false}]})"));
        fake->setDevice("/dev/sda", true, true);
        fake->onProgram("hdparm", FakeAnswer::fixture("hdparm-C-sata.txt"));
        EkDisk::DiskTypeFlags flags = EkDisk::Disk | EkDisk::Smart;
        if (source == QLatin1String("current")) {
            const QByteArray report = R"({"temperature":{"current":)" + reading.toUtf8() + "}}";
            fake->on({"smartctl", "-aj", "/dev/sda"}, FakeAnswer::ok(report));
        } else if (source == QLatin1String("194")) {
            fake->on({"smartctl", "-aj", "/dev/sda"}, FakeAnswer::ok(ataReport({attribute(194, 0, 0, reading + " (Min/Max 20/47)")})));
        } else {
            flags = EkDisk::Disk | EkDisk::HddTemp;
            fake->onProgram("hddtemp", FakeAnswer::ok("/dev/sda: QEMU HARDDISK: " + reading.toUtf8() + "°C\n"));
        }
        fake->onProgram("smartctl", FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        const QJsonObject sda = EkDisk().alload(flags).value("/dev/sda").toObject();
        QVERIFY(!sda.isEmpty());
        if (fahrenheit == -1) {
            QVERIFY2(!sda.contains("temperature") && !sda.contains("fahrenheit"), QJsonDocument(sda).toJson().constData());
        } else {
            QCOMPARE(sda.value("temperature").toInt(), reading.toInt());
            QCOMPARE(sda.value("fahrenheit").toInt(), fahrenheit);
        }
    }

    void hddtempFailing()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-partitioned.json"));
        cannedMachine(*fake);
        fake->onProgram("hddtemp", FakeAnswer::fail(1, "/dev/sda: WDC WD10EFRX: 35°C\n"));
        EkDisk disk;
        const QJsonObject result = disk.alload(EkDisk::Disk | EkDisk::HddTemp);
        QCOMPARE(result, disk.alload(EkDisk::Disk));
        QCOMPARE(fake->count({"hddtemp"}), 1);
    }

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

    // ---- disk preparation ------------------------------------------------

    void fstypeColumn_data()
    {
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("loop ext4") << fixture("parted-print-lv-ext4.txt") << 0 << "ext4";
        QTest::newRow("crypt ext4") << fixture("parted-print-luks-mapper-ext4.txt") << 0 << "ext4";
        // An empty file-system cell is not the partition's name.
        QTest::newRow("gpt raid partition") << fixture("parted-print-gpt-raid-partition.txt") << 0 << "";
        QTest::newRow("no label") << fixture("parted-print-blank-disk.txt") << 1 << "";
        QTest::newRow("gpt with fs") << QByteArray("Model: x\nPartition Table: gpt\n\n"
                                                   "Number  Start   End     Size    File system     Name     Flags\n"
                                                   " 1      1049kB  1000MB  999MB   linux-swap(v1)  primary  swap\n"
                                                   " 2      1000MB  2000MB  1000MB  ext4            data\n")
                                     << 0 << "linux-swap(v1)";
        QTest::newRow("msdos") << QByteArray("Partition Table: msdos\n\n"
                                             "Number  Start   End     Size    Type     File system  Flags\n"
                                             " 1      1049kB  538MB   537MB   primary  xfs          boot\n")
                               << 0 << "xfs";
        QTest::newRow("partition 2 only") << QByteArray("Number  Start   End     Size    File system  Name  Flags\n"
                                                        " 2      1049kB  538MB   537MB   ext4\n")
                                          << 0 << "";
        QTest::newRow("first row counts") << QByteArray("Number  Start  End    Size   File system  Flags\n"
                                                        " 1      0.00B  134MB  134MB  btrfs\n"
                                                        " 1      0.00B  134MB  134MB  xfs\n")
                                          << 0 << "btrfs";
        QTest::newRow("no heading") << QByteArray(" 1      0.00B  134MB  134MB  btrfs\n") << 0 << "";
        QTest::newRow("short row") << QByteArray("Number  Start  End    Size   File system  Flags\n 1  0.00B\n") << 0 << "";
    }

    void fstypeColumn()
    {
        QFETCH(QByteArray, listing);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        fake->setDevice("/dev/mapper/vg1-extvol", true, false);
        FakeAnswer a = FakeAnswer::ok(listing);
        a.exitCode = exitCode;
        fake->onProgram("parted", a);
        const QString type = EkDisk().fstype("/dev/mapper/vg1-extvol");
        QCOMPARE(type, expected);
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"parted", "-s", "/dev/mapper/vg1-extvol", "print"}}));
        QCOMPARE(fake->calls().first().startMs, 10000);
        QCOMPARE(fake->calls().first().finishMs, 25000);
    }

    void partCreateNaming_data()
    {
        QTest::addColumn<QString>("diskPath");
        QTest::addColumn<QString>("partPath");
        QTest::newRow("sdb") << "/dev/sdb" << "/dev/sdb1";
        QTest::newRow("nvme") << "/dev/nvme0n1" << "/dev/nvme0n1p1";
        QTest::newRow("md") << "/dev/md0" << "/dev/md0p1";
        QTest::newRow("loop") << "/dev/loop7" << "/dev/loop7p1";
    }

    void partCreateNaming()
    {
        QFETCH(QString, diskPath);
        QFETCH(QString, partPath);
        fake->setDevice(diskPath, true, true);
        fake->onProgram("parted", FakeAnswer::ok());
        // The partition shows up at the third look.
        fake->onProgram("lsblk", FakeAnswer::fail(32, "lsblk: not a block device"), 1);
        fake->onProgram("lsblk", FakeAnswer::ok(R"({"blockdevices": []})"), 1);
        fake->onProgram("lsblk", FakeAnswer::fixture("lsblk-partexists-partition.json"));
        QString part = "unchanged";
        QVERIFY(EkDisk().partCreate(part, diskPath));
        QCOMPARE(part, partPath);
        const QStringList lsblk{"lsblk", "-aJb", "-o", kPartColumns, partPath};
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"parted", "-s", diskPath, "mklabel", "gpt"},
                                                    {"parted", "-s", diskPath, "mkpart", "primary", "0%", "100%"},
                                                    {"parted", "-s", diskPath, "set", "1", "raid", "on"},
                                                    lsblk, lsblk, lsblk}));
        for (const HX2ProcessCall &c : fake->calls()) {
            QCOMPARE(c.startMs, 10000);
            QCOMPARE(c.finishMs, c.program == "parted" ? 3600000 : 30000);
        }
    }

    void partCreateStopsAtFailingStep_data()
    {
        QTest::addColumn<int>("failingStep");
        QTest::newRow("mklabel") << 0;
        QTest::newRow("mkpart") << 1;
        QTest::newRow("set raid") << 2;
    }

    void partCreateStopsAtFailingStep()
    {
        QFETCH(int, failingStep);
        fake->setDevice("/dev/sdb", true, true);
        const QStringList verbs{"mklabel", "mkpart", "set"};
        const QString failing = verbs.at(failingStep);
        fake->onCall([failing](const QStringList &a) { return a.size() > 3 && a.at(3) == failing; },
                     [](const HX2ProcessCall &) { return FakeAnswer::fail(1, "Error: Can't write"); });
        fake->onProgram("parted", FakeAnswer::ok());
        fake->onProgram("lsblk", FakeAnswer::fixture("lsblk-partexists-partition.json"));
        QString part = "unchanged";
        QVERIFY(!EkDisk().partCreate(part, "/dev/sdb"));
        QCOMPARE(part, QString("unchanged"));
        QCOMPARE(fake->count({"parted"}), failingStep + 1);
        QCOMPARE(fake->count({"lsblk"}), 0);
    }

    void partExistsAnswers_data()
    {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<bool>("exists");
        QTest::newRow("partition") << FakeAnswer::fixture("lsblk-partexists-partition.json") << true;
        QTest::newRow("missing device") << FakeAnswer::fixture("lsblk-partexists-missing-device.json", 32) << false;
        QTest::newRow("empty list") << FakeAnswer::ok(R"({"blockdevices": []})") << false;
        QTest::newRow("no lsblk") << FakeAnswer::missing() << false;
    }

    void partExistsAnswers()
    {
        QFETCH(FakeAnswer, answer);
        QFETCH(bool, exists);
        fake->onProgram("lsblk", answer);
        QCOMPARE(EkDisk().partExists("/dev/sdc1"), exists);
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"lsblk", "-aJb", "-o", kPartColumns, "/dev/sdc1"}}));
    }

    void partRemoveSteps_data()
    {
        QTest::addColumn<FakeAnswer>("rm");
        QTest::addColumn<FakeAnswer>("wipefs");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("wipefsRuns");
        QTest::newRow("both succeed") << FakeAnswer::ok() << FakeAnswer::ok("/dev/sdc: 8 bytes were erased") << true << 1;
        QTest::newRow("no partition 1") << FakeAnswer::fail(1, "Error: Partition doesn't exist.") << FakeAnswer::ok() << false << 0;
        QTest::newRow("wipefs fails") << FakeAnswer::ok() << FakeAnswer::fail(1, "wipefs: error") << false << 1;
    }

    void partRemoveSteps()
    {
        QFETCH(FakeAnswer, rm);
        QFETCH(FakeAnswer, wipefs);
        QFETCH(bool, result);
        QFETCH(int, wipefsRuns);
        fake->setDevice("/dev/sdc", true, true);
        fake->on({"parted", "-s", "/dev/sdc", "rm", "1"}, rm);
        fake->on({"wipefs", "-a", "/dev/sdc"}, wipefs);
        QCOMPARE(EkDisk().partRemove("/dev/sdc"), result);
        QCOMPARE(fake->count({"wipefs"}), wipefsRuns);
        const QList<HX2ProcessCall> calls = fake->calls();
        QCOMPARE(calls.size(), 1 + wipefsRuns);
        QCOMPARE(calls.at(0).startMs, 10000);
        QCOMPARE(calls.at(0).finishMs, 120000);
        if (wipefsRuns) {
            QCOMPARE(calls.at(1).startMs, 10000);
            QCOMPARE(calls.at(1).finishMs, 3600000);
        }
    }

    void cleanupWaitsOrDetaches()
    {
        fake->setDevice("/dev/sdc", true, true);
        fake->onProgram("wipefs", FakeAnswer::ok());
        fake->onProgram("dd", FakeAnswer::ok());
        EkDisk::cleanup("/dev/sdc", false);
        // Joined: both tools have run when the call returns.
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"wipefs", "-a", "/dev/sdc"},
                                                    {"dd", "bs=512K", "count=10", "if=/dev/zero", "of=/dev/sdc"}}));
        for (const HX2ProcessCall &c : fake->calls())
            QCOMPARE(c.finishMs, 1200000);

        // Detached: the call returns while wipefs is still running.
        fake->clearCalls();
        fake->clearRules();
        auto gate = std::make_shared<FakeGate>();
        FakeAnswer held = FakeAnswer::ok();
        held.gate = gate;
        fake->onProgram("wipefs", held);
        fake->onProgram("dd", FakeAnswer::ok());
        EkDisk::cleanup("/dev/sdc", true);
        QVERIFY(gate->waitEntered(1, 10000));
        QCOMPARE(fake->count({"dd"}), 0);
        gate->open();
        QTRY_COMPARE_WITH_TIMEOUT(fake->count({"dd", "bs=512K", "count=10", "if=/dev/zero", "of=/dev/sdc"}), 1, 10000);
    }

    void nothingWrittenToWhatIsNoBlockDevice()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath("image");
        const QString fifo = dir.filePath("fifo");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
        f.close();
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        fake->setDevice("/dev/canned-char", false, false);
        fake->setDefault(FakeAnswer::ok());
        EkDisk disk;
        for (const QString &path : {file, fifo, dir.filePath("missing"), QString("/dev/canned-char"), QString()}) {
            QString part = "unchanged";
            QVERIFY(!disk.partCreate(part, path));
            QCOMPARE(part, QString("unchanged"));
            QVERIFY(!disk.partRemove(path));
            EkDisk::cleanup(path, false);
            EkDisk::cleanup(path, true);
            QCOMPARE(disk.fstype(path), QString());
        }
        QTest::qWait(50);  // a detached wipe, were one started, would show now
        QCOMPARE(fake->calls().size(), 0);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray(4096, 'x'));
    }

    void stopHotplugWithoutMonitor()
    {
        EkDisk disk;
        disk.stopHotplug();
        disk.stopHotplug();
        QCOMPARE(fake->calls().size(), 0);
    }
};

QTEST_MAIN(TestEkDisk)
#include "tst_ekdisk.moc"
