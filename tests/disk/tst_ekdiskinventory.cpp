// EkDisk's inventories against canned lsblk output: the device tree, the
// flat lists with their in-use marks, the flagged inventory with its
// system disks, and the temperatures hddtemp adds to it.
#include "ekdisk.h"
#include "ekdiskparser.h"
#include "canneddisks.h"
#include "fakerunnersuite.h"
#include "testutil.h"
#include "tsansuppressions.h"
#include "hx2error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

QStringList keysOf(const QJsonObject &o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

// The flat lsblk list with "/" moved onto other devices.
QByteArray rootOn(const QString &fixtureName, const QStringList &knames)
{
    // Clears "/" wherever it is, then puts it on every top-level entry whose kname is listed. An
    // array such as md0, which appears once per member, gets "/" on each copy. For example,
    // ("lsblk-flags-full.json", {"md0"}) moves the root from vda onto md0.
    QJsonObject doc = fixtureJson(fixtureName);
    QJsonArray devices = doc.value("blockdevices").toArray();
    for (int i = 0; i < devices.size(); ++i) {
        QJsonObject node = devices.at(i).toObject();
        const QString kname = node.value("kname").toString();
        // A null JSON value is what lsblk writes for an unmounted device.
        if (node.value("mountpoint").toString() == "/")
            node.insert("mountpoint", QJsonValue());
        if (knames.contains(kname))
            node.insert("mountpoint", "/");
        devices.replace(i, node);
    }
    doc.insert("blockdevices", devices);
    return jsonBytes(doc);
}

// The same text in a form the quick reader of tool JSON leaves to the
// document parser (a fraction in an extra member of the top object), with
// the same meaning for the inventories.
QByteArray declinedForm(const QByteArray &text)
{
    // Inserts right after the first '{'. For example, {"blockdevices":[...]} becomes {"declined":
    // 0.5,"blockdevices":[...]}.
    const int open = text.indexOf('{');
    return text.left(open + 1) + "\"declined\": 0.5," + text.mid(open + 1);
}

} // namespace

// Each slot scripts the answers of the suite's fake runner, then checks both EkDisk's JSON and the
// argument lists it ran.
class TestEkDiskInventory : public FakeRunnerSuite
{
    Q_OBJECT

private slots:
    // ---- lsblk-based inventories ---------------------------------------

    void inventoriesEmptyWhenLsblkFails_data()
    {
        // Each row is one way lsblk can fail: the program is missing, it exits non-zero (even with
        // valid JSON on stdout), it prints plain text, it prints a JSON array instead of an
        // object, or it ends abnormally.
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
        // onProgram answers every lsblk run the same way, whatever its columns.
        fake->onProgram("lsblk", answer);
        fake->onProgram("pvscan", FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        EkDisk disk;
        QVERIFY(disk.alload().isEmpty());
        QVERIFY(disk.allist().isEmpty());
        QVERIFY(disk.allist(true).isEmpty());
        // 0x3f sets the six lowest bits, 0x01 through 0x20.
        QVERIFY(disk.alload(EkDisk::DiskTypeFlags(0x3f)).isEmpty());
        // Every lsblk read is the timed run of its column list.
        const QList<HX2ProcessCall> calls = fake->calls();
        QList<QStringList> lsblk = fake->argvs("lsblk");
        // Four inventories mean four lsblk runs, in call order, with nothing reused between them.
        // allist with and without recursion share one column list.
        QCOMPARE(lsblk, (QList<QStringList>{kTreeColumns, kListColumns, kListColumns, kFlagColumns}));
        for (const HX2ProcessCall &c : calls) {
            if (c.program == "lsblk") {
                // Here lsblk runs with limits of 10000 and 30000.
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
        // 536870912 bytes is 512 MiB, and lsblk's number is carried unchanged.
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
        // lsblk's "fsuse%" column is stored under the name "fsuse".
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

    // The model keeps its padding while the vendor is trimmed. A partition drops "wwn" even though
    // lsblk gives one, and null columns are left out.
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
        // The whole object is compared, so a stray extra key would fail too. "inuse" is present
        // even when it is 0.
        QCOMPARE(sda, (QJsonObject{{"dev", "/dev/sda"}, {"tran", "sata"}, {"size", 536870912}, {"type", "disk"}, {"vendor", "ATA"},
                                   {"model", "QEMU HARDDISK"}, {"serial", "QM00007"}, {"wwn", "0x500a075100000007"}, {"inuse", 0}}));
        QCOMPARE(list.value("/dev/sdc").toObject().value("inuse").toInt(), 1);
        // A PV that nothing holds open is free here: no pvscan runs.
        QCOMPARE(list.value("/dev/sdf").toObject().value("inuse").toInt(), 0);
        const QJsonObject vda = list.value("/dev/vda").toObject();
        // "tran" stays present as null, while a missing "wwn" is left out.
        QVERIFY(vda.value("tran").isNull());
        QCOMPARE(vda.value("model").toString(), QString());
        QVERIFY(!vda.contains("wwn"));
        // One run only: neither pvscan nor any probe is started for the plain list.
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
        // The array's model comes from its type, "raid5" giving "RAID-5". The vendor is an empty
        // string, not null.
        QCOMPARE(md0, (QJsonObject{{"dev", "/dev/md0"}, {"type", "raid5"}, {"model", "RAID-5"}, {"tran", QJsonValue()},
                                   {"size", 1067450368}, {"vendor", ""}, {"inuse", 1}}));
        // PVs by the PV list, the others by the exclusive open.
        for (const QString &pv : QStringList{"/dev/sdb", "/dev/sdf", "/dev/sdg", "/dev/sdh"})
            QCOMPARE(flat.value(pv).toObject().value("inuse").toInt(), 1);
        QCOMPARE(flat.value("/dev/sdc").toObject().value("inuse").toInt(), 0);
        // "ssd" is set in this list, but "sector" belongs to the flagged inventory only.
        QCOMPARE(flat.value("/dev/sdb").toObject().value("ssd").toInt(), 1);
        QVERIFY(!flat.value("/dev/sda").toObject().contains("ssd"));
        QVERIFY(!flat.value("/dev/sda").toObject().contains("sector"));
        // Exactly one lsblk run, then one pvscan -s, both with the 10000/30000 limits checked
        // below.
        QCOMPARE(fake->argvs(), (QList<QStringList>{kListColumns, {"pvscan", "-s"}}));
        for (const HX2ProcessCall &c : fake->calls()) {
            QCOMPARE(c.startMs, 10000);
            QCOMPARE(c.finishMs, 30000);
        }

        // Without recursion only the top level is looked at.
        const QJsonObject top = disk.allist(false);
        QVERIFY(!top.contains("/dev/md0"));
        QVERIFY(top.contains("/dev/sdc"));
        // sdb is still in use at the top level, because the PV list marks it.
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
        // lsblk's own model, "ignored", must not reach the reply. The same text answers both
        // column lists.
        const QJsonObject node{{"kname", "md9"}, {"name", "md9"}, {"path", "/dev/md9"}, {"type", type}, {"ro", false},
                               {"size", 1}, {"tran", QJsonValue()}, {"vendor", QJsonValue()}, {"model", "ignored"}};
        const QByteArray doc = jsonBytes(QJsonObject{{"blockdevices", QJsonArray{node}}});
        fake->on(kListColumns, FakeAnswer::ok(doc));
        fake->on(kFlagColumns, FakeAnswer::ok(doc));
        fake->setDevice("/dev/md9", true, true);
        EkDisk disk;
        QCOMPARE(disk.allist(true).value("/dev/md9").toObject().value("model").toString(), model);
        QCOMPARE(disk.allist(true).value("/dev/md9").toObject().value("type").toString(), type);
        const QJsonObject flagged = disk.alload(EkDisk::Raid).value("/dev/md9").toObject();
        QCOMPARE(flagged.value("model").toString(), model);
        // The flagged inventory collapses every raid level into "raid", while allist keeps it, for
        // example "raid10".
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
        // For example, 0x07 is Disk|Raid|InUse: every disk plus md0, and pvscan runs. InUse alone
        // selects no device yet still runs pvscan. 0x10 adds no devices to Disk, and the bits 0x40
        // and 0x100 are ignored, which leaves Raid.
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
        // pvscan runs once exactly when InUse is set. lsblk runs once per inventory.
        QCOMPARE(fake->count({"pvscan"}), pvscan ? 1 : 0);
        QCOMPARE(fake->count({"lsblk"}), 1);
        // No probe tools without the SMART flag.
        QCOMPARE(fake->count({"smartctl"}) + fake->count({"hdparm"}) + fake->count({"hddtemp"}), 0);
        for (const QJsonValue &v : result)
            QCOMPARE(v.toObject().contains("inuse"), bool(flags & EkDisk::InUse));
    }

    // The flagged inventory reads lsblk's text with the quick reader and
    // falls back to the document parser on any text that reader declines:
    // the reply is the same byte for byte either way, on every recorded
    // answer and on altered ones.
    void flaggedQuickReadMatchesDocument_data()
    {
        // "quick" says whether EkDiskParser::lsblkRows accepts the text itself. Every recorded
        // answer is accepted; non-ASCII text and a repeated key are declined.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("quick");
        for (const char *name : {"lsblk-flags-full.json", "lsblk-flags-lio-active.json", "lsblk-flags-partitioned.json",
                                 "lsblk-flags-raid10.json", "lsblk-flags-nested50.json", "lsblk-flags-nested60.json",
                                 "lsblk-flags-raid5-rebuilding.json", "lsblk-flags-raid-resyncing.json",
                                 "lsblk-flags-missing-pv.json", "lsblk-flags-blank.json", "lsblk-alload-full.json",
                                 "lsblk-alload-nested60.json", "lsblk-allist-partitioned.json"})
            QTest::newRow(name) << fixture(name) << true;
        // md0 appears under both members with a different size, model and mount point, so both
        // readers must settle on the same copy.
        QTest::newRow("nested children, array through two members") << QByteArray(R"({"blockdevices":[
            {"kname":"sda","path":"/dev/sda","type":"disk","ro":false,"size":100,"model":" M  ","vendor":"V ","serial":"S1",
             "wwn":"0x1","tran":"sata","children":[{"kname":"sda1","path":"/dev/sda1","type":"part","pkname":"sda",
             "children":[{"kname":"md0","path":"/dev/md0","type":"raid1","size":50,"ro":false}]}]},
            {"kname":"sdb","path":"/dev/sdb","type":"disk","size":100,"serial":"","wwn":null,"children":[
             {"kname":"sdb1","path":"/dev/sdb1","type":"part","children":[{"kname":"md0","path":"/dev/md0","type":"raid1",
              "size":51,"model":"ignored","mountpoint":"/"}]}]}]})") << true;
        // "ro" is given as true, "1", 1, "yes", 0, "no", null or missing, and md1 appears once
        // read-only and once writable.
        QTest::newRow("read-only marks") << QByteArray(R"({"blockdevices":[
            {"kname":"sda","path":"/dev/sda","type":"disk","ro":true},{"kname":"sdb","path":"/dev/sdb","type":"disk","ro":"1"},
            {"kname":"sdc","path":"/dev/sdc","type":"disk","ro":1},{"kname":"sdd","path":"/dev/sdd","type":"disk","ro":"yes"},
            {"kname":"sde","path":"/dev/sde","type":"disk","ro":0},{"kname":"sdf","path":"/dev/sdf","type":"disk","ro":"no"},
            {"kname":"sdg","path":"/dev/sdg","type":"disk","ro":null},{"kname":"sdh","path":"/dev/sdh","type":"disk"},
            {"kname":"md1","path":"/dev/md1","type":"raid5","ro":true,"pkname":"sdh"},
            {"kname":"md1","path":"/dev/md1","type":"raid5","ro":false,"pkname":"sdg"}]})") << true;
        QTest::newRow("missing, null and odd columns") << QByteArray(R"({"blockdevices":[
            {"kname":"sda","type":"disk"},{"path":"/dev/sdb","type":"disk","mountpoint":"/"},
            {"kname":7,"path":12,"type":"disk","size":null,"tran":null,"serial":0,"wwn":false,"model":3,"vendor":true},
            {"kname":"sdd","path":"/dev/sdd","type":"disk","mountpoint":"/","children":{"kname":"x"}},
            {"kname":"md2","path":"/dev/md2","type":"raid","pkname":"sdd"},{"kname":"dm-0","path":"/dev/dm-0","type":"lvm"},
            {"kname":"sde","path":"/dev/sde","type":"disk","children":[]},{"kname":"sdf","path":"/dev/sdf","type":"disk",
             "children":[1,"x",[],null,{}]},{"kname":"sdg","path":"/dev/sdg","type":"DISK"}]})") << true;
        QTest::newRow("escapes") << QByteArray("{\"blockdevices\":[{\"kname\":\"sdc\",\"path\":\"/dev/sdc\",\"type\":\"disk\","
                                               "\"size\":-5,\"model\":\"A\\\"B\\\\C\\u0041\\n\",\"vendor\":\"\\ud83d\\ude00\"}]}")
                                 << true;
        // Entries that aren't objects, or objects without the needed columns, must be skipped in
        // the same way by both readers.
        QTest::newRow("odd shapes") << QByteArray(R"({"blockdevices":[1,"disk",[{"kname":"sda"}],null,{},true]})") << true;
        QTest::newRow("no array") << QByteArray(R"({"blockdevices":{"kname":"sda","path":"/dev/sda","type":"disk"}})") << true;
        QTest::newRow("no devices") << QByteArray(R"({"other":[]})") << true;
        QTest::newRow("non-ASCII model") << QByteArray("{\"blockdevices\":[{\"kname\":\"sda\",\"path\":\"/dev/sda\","
                                                       "\"type\":\"disk\",\"model\":\"Platte \xc3\xa9\"}]}")
                                         << false;
        QTest::newRow("repeated column") << QByteArray(R"({"blockdevices":[{"kname":"sda","path":"/dev/sda","type":"disk",
            "type":"part"}]})") << false;
    }

    void flaggedQuickReadMatchesDocument()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, quick);
        QVector<EkDiskParser::Row> rows;
        QCOMPARE(EkDiskParser::lsblkRows(text, rows), quick);
        // The declined form is always refused by the quick reader, so feeding it forces the
        // document parser.
        QVERIFY(!EkDiskParser::lsblkRows(declinedForm(text), rows));
        // The two answers, one run each, feed the "direct" run and then the "parsed" run below.
        fake->on(kFlagColumns, FakeAnswer::ok(text), 1);
        fake->on(kFlagColumns, FakeAnswer::ok(declinedForm(text)), 1);
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        HX2Error directErr;
        HX2Error parsedErr;
        const QJsonObject direct = EkDisk().alload(directErr, EkDisk::Disk | EkDisk::Raid | EkDisk::InUse);
        const QJsonObject parsed = EkDisk().alload(parsedErr, EkDisk::Disk | EkDisk::Raid | EkDisk::InUse);
        // A text with a repeated name is refused either way.
        QCOMPARE(directErr.errcode(), QTest::currentDataTag() == QByteArray("repeated column") ? 9999 : 0);
        QCOMPARE(parsedErr.errcode(), directErr.errcode());
        QCOMPARE(parsedErr.errmsg(), directErr.errmsg());
        // Compact JSON text is compared, so any difference in keys, values or number types shows.
        QCOMPARE(QJsonDocument(direct).toJson(QJsonDocument::Compact), QJsonDocument(parsed).toJson(QJsonDocument::Compact));
        QCOMPARE(fake->count({"lsblk"}), 2);
        if (QTest::currentDataTag() == QByteArray("non-ASCII model"))
            QCOMPARE(direct.value("/dev/sda").toObject().value("model").toString(), QString::fromUtf8("Platte \xc3\xa9"));
    }

    void flaggedObjects()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        cannedMachine(*fake);
        fake->setDevice("/dev/sdc", true, false);
        // A sysfs file that doesn't hold a number gives a sector of 0.
        fake->setSystemFile("/sys/block/sdd/queue/physical_block_size", "not a number");
        EkDisk disk;
        const QJsonObject result = disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::InUse);
        // The 4096 sector comes from the canned sysfs. There is no "ssd", and "inuse" is 0 because
        // sda is neither a PV nor held.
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
        // Read-only disks are left out of the flagged inventory, although the tree keeps them.
        QVERIFY(!result.contains("/dev/vdc"));  // read-only
        int sysdisks = 0;
        for (const QJsonValue &v : result)
            sysdisks += v.toObject().contains("sysdisk");
        // Exactly one system disk, because "/" sits only on vda.
        QCOMPARE(sysdisks, 1);
    }

    void systemDisk_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QStringList>("rootOn");
        QTest::addColumn<QStringList>("systemDisks");
        // Expected disks follow the chain from the device at "/" downward. A partition leads to
        // its disk, an array to all its members, and an LV to every PV under it, including a cache
        // PV (sdb) or a thin pool's extra PV (sdf).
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
        // The "::" is needed because the fetched local rootOn hides the helper function.
        fake->on(kFlagColumns, FakeAnswer::ok(::rootOn(fixtureName, rootOn)));
        cannedMachine(*fake);
        const QJsonObject result = EkDisk().alload(EkDisk::Disk | EkDisk::Raid);
        QStringList marked;
        for (const QJsonValue &v : result) {
            if (v.toObject().contains("sysdisk")) {
                // Whenever "sysdisk" is present, its value is 1.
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

    // ---- hddtemp ---------------------------------------------------------

    void hddtempTemperatures()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-partitioned.json"));
        cannedMachine(*fake);
        // A line counts when it splits on colons into three pieces and ends in °C. For example,
        // 35°C gives 35 * 9 / 5 + 32 = 95°F in integer arithmetic. "x°C" reads as 0, not as a
        // skip, and a device outside the inventory is ignored.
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
        // A single hddtemp run takes every listed device as arguments, in the sorted order of the
        // inventory's keys.
        QCOMPARE(fake->argvs("hddtemp"), (QList<QStringList>{QStringList{"hddtemp"} + devices}));
        // The last run is hddtemp, with the same 10000/30000 limits as lsblk.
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

    void hddtempFailing()
    {
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-partitioned.json"));
        cannedMachine(*fake);
        fake->onProgram("hddtemp", FakeAnswer::fail(1, "/dev/sda: WDC WD10EFRX: 35°C\n"));
        EkDisk disk;
        const QJsonObject result = disk.alload(EkDisk::Disk | EkDisk::HddTemp);
        // A failed hddtemp run adds nothing, even when its output holds a well-formed line. The
        // result is the same as without HddTemp.
        QCOMPARE(result, disk.alload(EkDisk::Disk));
        QCOMPARE(fake->count({"hddtemp"}), 1);
    }
};

// Generates main, which runs every private slot of the suite in turn.
QTEST_MAIN(TestEkDiskInventory)
#include "tst_ekdiskinventory.moc"
