// The SAN device inventory and the Fibre-Channel host ports: the parsers on
// recorded tool output, the port list on a canned sysfs tree, and the
// whole inventory of EkTargetcli on the recorded machine of sanfakes.h.

#include "ekdeviceclaims.h"
#include "eksan.h"
#include "sanfakes.h"

#include <QRegularExpression>
#include <QtTest>

// Tests the EkSan helpers on recorded tool output and a fake sysfs tree, then the device inventory
// that EkTargetcli::availDevObjects builds on the faked machine of SanFakes.
class TestEkSanInventory : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a kind, a path and the expected backstore name: a disk path becomes "dev-"
    // plus the device name, a logical volume drops "/dev/" and joins group and volume with a dash,
    // and a zvol gets "zvol-" before the dataset with every slash turned into a dash.
    void names_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("name");
        QTest::newRow("disk") << "disk" << "/dev/sdb" << "dev-sdb";
        QTest::newRow("array") << "disk" << "/dev/md0" << "dev-md0";
        QTest::newRow("lv") << "volume" << "/dev/vg0/lv0" << "vg0-lv0";
        // A dash already inside the group name is kept as is, so "/dev/a-b/c" becomes "a-b-c" with
        // no escaping.
        QTest::newRow("lv with dash") << "volume" << "/dev/a-b/c" << "a-b-c";
        QTest::newRow("zvol") << "zvol" << "tank/vol1" << "zvol-tank-vol1";
        QTest::newRow("nested zvol") << "zvol" << "tank/vm/disk1" << "zvol-tank-vm-disk1";
    }
    void names()
    {
        QFETCH(QString, kind);
        QFETCH(QString, input);
        QFETCH(QString, name);
        // Any kind other than "disk" or "volume" goes to zvolName.
        const QString got = kind == "disk" ? EkSan::diskName(input) : kind == "volume" ? EkSan::volumeName(input) : EkSan::zvolName(input);
        QCOMPARE(got, name);
    }

    // stableWwn must give a lower-case UUID string that is the same on every call for the same
    // source and id, and different when either the id or the source changes.
    void stableWwnIsAUuidOfTheVolumesOwnId()
    {
        const QString a = EkSan::stableWwn("lvm", "hyUXum-xOTn-4lnS-mHNl-XkXM-6WeU-6koNU7");
        QVERIFY(QRegularExpression("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$").match(a).hasMatch());
        QCOMPARE(EkSan::stableWwn("lvm", "hyUXum-xOTn-4lnS-mHNl-XkXM-6WeU-6koNU7"), a);
        QVERIFY(EkSan::stableWwn("lvm", "4Ki6xV-mBOX-jBZP-YZGQ-6PlY-VSZu-KCqdgE") != a);
        QVERIFY(EkSan::stableWwn("zfs", "hyUXum-xOTn-4lnS-mHNl-XkXM-6WeU-6koNU7") != a);
        // An id that is only whitespace yields an empty string instead of a UUID.
        QCOMPARE(EkSan::stableWwn("zfs", " "), QString());
    }

    void lvsJson()
    {
        // Parses a recorded lvs JSON report; only entries with a path become volumes, in the order
        // the expected list shows.
        const QList<EkSanVolume> lvs = EkSan::parseLvsJson(fixture("lvs-json-san.json"));
        QStringList paths;
        for (const EkSanVolume &v : lvs)
            paths << v.path;
        // The thin pool has no path and is left out.
        QCOMPARE(paths, (QStringList{"/dev/vg1/btrvol", "/dev/vg1/data", "/dev/vg1/extvol", "/dev/vg1/lun0", "/dev/vg1/ntfsvol",
                                     "/dev/vg1/secret", "/dev/vg1/tvol", "/dev/vg1/vg1_x_unused_cache", "/dev/vg2/share"}));
        // Index 3 is /dev/vg1/lun0: its size is taken in bytes (67108864 is 64 × 1024²) and its id
        // is the lvs uuid.
        QCOMPARE(lvs.at(3).size, Q_INT64_C(67108864));
        QCOMPARE(lvs.at(3).id, QString("hyUXum-xOTn-4lnS-mHNl-XkXM-6WeU-6koNU7"));
        QCOMPARE(lvs.at(3).tags, QStringList{"lun"});
        // Index 5 is /dev/vg1/secret, whose two tags are kept as separate strings in this order.
        QCOMPARE(lvs.at(5).tags, (QStringList{"crypt", "ext4"}));
        // Index 7, the cache volume, has no tags, which gives an empty list rather than a list
        // with one empty string.
        QVERIFY(lvs.at(7).tags.isEmpty());
        // Text that is not JSON, such as a warning line, gives an empty list instead of an error.
        QVERIFY(EkSan::parseLvsJson("  WARNING: not json").isEmpty());
    }

    void zfsList()
    {
        // Columns are split on runs of spaces or on tabs; the header, the filesystem rows and the
        // short "broken volume" line give no entry.
        const QByteArray out = "NAME            TYPE        VOLSIZE  GUID\n"
                               "tank            filesystem  -        1111\n"
                               "tank/vol1       volume      10G      2222\n"
                               "tank/vm\tfilesystem\t-\t3333\n"
                               "tank/vm/disk1\tvolume\t512M\t4444\n"
                               "broken volume\n";
        // Only rows whose TYPE is volume become entries, in the order they appear.
        const QList<EkSanVolume> vols = EkSan::parseZfsList(out);
        QCOMPARE(vols.size(), 2);
        // A dataset name is turned into a path under /dev/zvol/.
        QCOMPARE(vols.at(0).path, QString("/dev/zvol/tank/vol1"));
        // VOLSIZE suffixes are binary: 10G is 10 × 1024³ = 10737418240 bytes.
        QCOMPARE(vols.at(0).size, Q_INT64_C(10737418240));
        // The GUID column becomes the id, the value later passed to stableWwn with source "zfs".
        QCOMPARE(vols.at(0).id, QString("2222"));
        QCOMPARE(vols.at(1).path, QString("/dev/zvol/tank/vm/disk1"));
        // 512M is 512 × 1024² = 536870912 bytes.
        QCOMPARE(vols.at(1).size, Q_INT64_C(536870912));
        QCOMPARE(vols.at(1).id, QString("4444"));
    }

    void fcPortKey_data()
    {
        // fcPortKey keys a port by its name: the lower-case "0x" prefix is required, hex digits
        // are lower-cased and grouped in pairs joined by colons, and anything that fails gives an
        // empty key.
        QTest::addColumn<QString>("portName");
        QTest::addColumn<QString>("key");
        QTest::newRow("qlogic") << "0x21000024ff123456" << "21:00:00:24:ff:12:34:56";
        QTest::newRow("upper-case digits") << "0x21000024FF12AB56" << "21:00:00:24:ff:12:ab:56";
        QTest::newRow("no prefix") << "21000024ff123456" << "";
        QTest::newRow("upper-case prefix") << "0X21000024ff123456" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("prefix only") << "0x" << "";
        // Colons inside the digits are dropped before pairing, so this name gives the same key as
        // the plain one.
        QTest::newRow("separators ignored") << "0x2100:0024:ff12:3456" << "21:00:00:24:ff:12:34:56";
    }
    void fcPortKey()
    {
        QFETCH(QString, portName);
        QFETCH(QString, key);
        QCOMPARE(EkSan::fcPortKey(portName), key);
    }

    // readFcHosts on a fake fc_host directory: a host may be a symbolic link, a host with an empty
    // name or no "0x" prefix is skipped, a plain file is not a host, and two hosts with one port
    // share one key.
    void fcHostsFromSysfs()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/fc_host";
        // Only port_name is written here, so every other attribute of these hosts is absent.
        auto host = [&](const QString &base, const QString &name, const QByteArray &portName) {
            QVERIFY(writeFile(base + "/" + name + "/port_name", portName));
        };
        // A link to a directory elsewhere, as sysfs lays hosts out.
        host(dir.path() + "/devices", "host5", "0x21000024ff123456\n");
        // The speed file holds a NUL and junk after the newline; the expected "8 Gbit" shows the
        // value stops at the first NUL and is trimmed.
        QVERIFY(writeFile(dir.path() + "/devices/host5/speed", QByteArray("8 Gbit\n\0junk", 12)));
        QVERIFY(writeFile(dir.path() + "/devices/host5/port_state", "Online\n"));
        QVERIFY(writeFile(dir.path() + "/devices/host5/symbolic_name", "QLE2562 FW:v8.07.00\n"));
        QVERIFY(QDir().mkpath(root));
        // host5 is reached through this link, and host_dir below is the link path under root, not
        // the link target.
        QVERIFY(QFile::link(dir.path() + "/devices/host5", root + "/host5"));
        host(root, "host6", "0x21000024ff654321");
        host(root, "host7", "\n");
        host(root, "host8", "21000024ff999999\n");
        host(root, "host9", "0x21000024ff654321\n");  // same port as host6: the later host stays
        QVERIFY(writeFile(root + "/not-a-host", "0x21000024ff000000\n"));

        const QJsonObject ports = EkSan::readFcHosts(root);
        // host7 and host8 give empty keys and are dropped; QJsonObject sorts its keys, so the two
        // that remain come out in key order.
        QCOMPARE(ports.keys(), (QStringList{"21:00:00:24:ff:12:34:56", "21:00:00:24:ff:65:43:21"}));
        const QJsonObject p5 = ports.value("21:00:00:24:ff:12:34:56").toObject();
        // Attributes with no file, supported_speeds and port_type here, come back as empty strings
        // rather than being left out.
        QCOMPARE(p5, (QJsonObject{{"port_name", "0x21000024ff123456"},
                                  {"host_id", "host5"},
                                  {"host_dir", root + "/host5"},
                                  {"symbolic_name", "QLE2562 FW:v8.07.00"},
                                  {"supported_speeds", ""},
                                  {"speed", "8 Gbit"},
                                  {"port_state", "Online"},
                                  {"port_type", ""}}));
        // host9 sorts after host6 and replaced it under the shared key.
        QCOMPARE(ports.value("21:00:00:24:ff:65:43:21").toObject().value("host_id").toString(), QString("host9"));
        // A directory that does not exist gives an empty object, not an error.
        QVERIFY(EkSan::readFcHosts(dir.path() + "/nothing").isEmpty());
    }

    void inventoryOfTheRecordedMachine()
    {
        SanFakes fakes;
        fakes.runner->setDevice("/dev/vg1/data", true, false);  // mounted
        fakes.runner->setDevice("/dev/sdh", true, false);        // held
        EkTargetcli targetcli{EkDeviceClaims()};
        const QJsonObject inv = targetcli.availDevObjects();
        // Disks and LVM volumes in one object, keyed by path; the cache volume that parseLvsJson
        // returns is not among them.
        QCOMPARE(inv.keys(), (QStringList{"/dev/md0", "/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf",
                                          "/dev/sdg", "/dev/sdh", "/dev/vda", "/dev/vdb", "/dev/vg1/btrvol", "/dev/vg1/data",
                                          "/dev/vg1/extvol", "/dev/vg1/lun0", "/dev/vg1/ntfsvol", "/dev/vg1/secret",
                                          "/dev/vg1/tvol", "/dev/vg2/share"}));
        // A disk that has a wwn carries it verbatim, and inuse is 0 or 1.
        QCOMPARE(inv.value("/dev/sdc").toObject(), (QJsonObject{{"dev", "/dev/sdc"},
                                                                {"name", "dev-sdc"},
                                                                {"size", 536870912},
                                                                {"wwn", "0x500a075100000001"},
                                                                {"inuse", 0}}));
        // No wwn for the SSD; physical volumes are in use.
        QCOMPARE(inv.value("/dev/sdb").toObject(),
                 (QJsonObject{{"dev", "/dev/sdb"}, {"name", "dev-sdb"}, {"size", 536870912}, {"inuse", 1}}));
        QCOMPARE(inv.value("/dev/md0").toObject().value("name").toString(), QString("dev-md0"));
        // /dev/sdh is held, so it is marked in use but still listed.
        QCOMPARE(inv.value("/dev/sdh").toObject().value("inuse").toInt(), 1);
        const QJsonObject lun = inv.value("/dev/vg1/lun0").toObject();
        // A LUN volume's wwn is stableWwn over "lvm" and its lvs uuid, so it follows the volume
        // rather than its path.
        QCOMPARE(lun, (QJsonObject{{"dev", "/dev/vg1/lun0"},
                                   {"name", "vg1-lun0"},
                                   {"size", 67108864},
                                   {"wwn", EkSan::stableWwn("lvm", "hyUXum-xOTn-4lnS-mHNl-XkXM-6WeU-6koNU7")},
                                   {"inuse", 0}}));
        // A mounted volume stays in the inventory, marked in use.
        QCOMPARE(inv.value("/dev/vg1/data").toObject().value("inuse").toInt(), 1);
        // The same unit serial at the next inventory.
        QCOMPARE(targetcli.availDevObjects().value("/dev/vg1/lun0").toObject().value("wwn"), lun.value("wwn"));

        const QStringList lvs{"/bin/sudo", "lvs", "--reportformat", "json", "--units", "b", "-o", "lv_path,lv_size,lv_uuid,lv_tags"};
        // lvs ran once for each of the two availDevObjects calls, so nothing is cached between
        // inventories.
        QCOMPARE(fakes.runner->count(lvs), 2);
        const HX2ProcessCall call = fakes.runner->calls().at(fakes.runner->argvs().indexOf(lvs));
        // The time-outs given to lvs: 2000 ms to start and 3000 ms to finish.
        QCOMPARE(call.startMs, 2000);
        QCOMPARE(call.finishMs, 3000);
        QCOMPARE(fakes.runner->count({"/bin/sudo", "zfs", "list", "-o", "name,type,volsize,guid"}), 2);
    }

    // Each source is read on its own: when one tool fails or is missing, only its devices drop out
    // and the others still fill the inventory.
    void eachSourceCountsAlone()
    {
        SanFakes fakes;
        // lvs exits with 5, so no /dev/vg1 volume appears, while the disks from lsblk still do.
        fakes.set(&SanFakes::State::lvs, FakeAnswer::fail(5, "  Volume group not found\n"));
        // A one-line zfs table with single spaces: 1G is 1073741824 bytes and guid 77 becomes the
        // id behind the wwn.
        fakes.set(&SanFakes::State::zfs, FakeAnswer::ok("NAME TYPE VOLSIZE GUID\ntank/vol1 volume 1G 77\n"));
        fakes.runner->setDevice("/dev/zvol/tank/vol1", true, false);
        EkTargetcli targetcli{EkDeviceClaims()};
        QJsonObject inv = targetcli.availDevObjects();
        QVERIFY(inv.contains("/dev/sdc"));
        QVERIFY(!inv.contains("/dev/vg1/lun0"));
        QCOMPARE(inv.value("/dev/zvol/tank/vol1").toObject(), (QJsonObject{{"dev", "/dev/zvol/tank/vol1"},
                                                                          {"name", "zvol-tank-vol1"},
                                                                          {"size", 1073741824},
                                                                          {"wwn", EkSan::stableWwn("zfs", "77")},
                                                                          {"inuse", 1}}));

        // The same EkTargetcli is asked again after the fakes change, so each call reads the tools
        // afresh.
        fakes.set(&SanFakes::State::lsblk, FakeAnswer::missing());
        fakes.set(&SanFakes::State::lvs, FakeAnswer::fixture("lvs-json-san.json"));
        inv = targetcli.availDevObjects();
        QVERIFY(!inv.contains("/dev/sdc"));
        QVERIFY(inv.contains("/dev/vg1/lun0"));
        QVERIFY(inv.contains("/dev/zvol/tank/vol1"));
    }
};

QTEST_GUILESS_MAIN(TestEkSanInventory)
#include "tst_eksan.moc"
