// The target store of EkTargetcli on temporary target files and the
// recorded machine of sanfakes.h: every operation with its codes, the
// refresh against the inventory, the names that may become IQNs, the file
// mode and the unreadable file, and the one-time conversion of the older
// iSCSI list.

#include "ekdeviceclaims.h"
#include "ektargetfile.h"
#include "sanfakes.h"

#include <QDate>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

namespace {

// An older iSCSI list with every field the conversion reads, and elements
// that are left out: no "target" text, a name that is no IQN part or that
// differs from another only in case, an initiator or a portal that is none.
const char kLegacyList[] = R"([
          {"target": "disk1", "iqn": "iqn.2001-04.com.example:disk1", "state": 0,
           "headerdigest": "CRC32C", "datadigest": "crc32c",
           "luns": [{"path": "/dev/vg1/lun0", "size": "67108864"}, {"path": "/dev/sdc"}, {"path": "/dev/sdc", "size": 512}],
           "devices": [{"iqn": "iqn.2001-04.com.example:a", "uid": " u ", "pwd": " p ", "muid": "m", "mpwd": ""},
                       {"iqn": "iqn.2001-04.com.example:b", "uid": "u", "pwd": "", "muid": "m", "mpwd": "n"},
                       {"iqn": "iqn.2001-04.com.example:c", "uid": "u1", "pwd": "p1"},
                       {"iqn": "iqn.2001-04.com.example:c", "uid": "u2", "pwd": "p2", "muid": " m2 ", "mpwd": "n2"}],
           "portals": [{"ip": "192.168.1.5", "port": 3261}]},
          {"target": 7, "state": "yes"},
          {"target": "old_one", "state": 0},
          {"target": "DISK1"},
          {"target": "disk2", "devices": [{"iqn": "../../x"}]},
          {"target": "disk3", "portals": [{"ip": "0.0.0.0;reboot", "port": 3260}]},
          {"target": "disk4", "state": 1}
        ])";

} // namespace

// Calls EkTargetcli directly on the iSCSI target file, with SanFakes answering each machine
// command. answered() turns a call's result and err into the code compared, 0 meaning success.
class TestEkTargetStore : public QObject
{
    Q_OBJECT

private:
    // Created before the store and reset after it, so the store never outlives the fakes it reads.
    std::unique_ptr<SanFakes> fakes;
    std::unique_ptr<EkTargetcli> tc;
    QString file;  // an iSCSI target file
    // Reused by every call; answered() reads it right after the call it follows.
    HX2Error err;
    // Receives the attached list from mounts whose result the test does not inspect.
    QJsonObject mounted;

    // Reads the whole file on each call, so every assertion sees what was last saved.
    QJsonObject stored() const { return readJson(file); }
    QJsonObject target(const QString &name) const { return stored().value(name).toObject(); }
    // Writes the file directly, skipping the store's checks, to set up states the operations would
    // not produce themselves.
    void seed(const QJsonObject &targets) { QVERIFY(writeFile(file, QJsonDocument(targets).toJson())); }

private slots:
    void init()
    {
        fakes = std::make_unique<SanFakes>();
        tc = std::make_unique<EkTargetcli>(EkDeviceClaims());
        file = EkTargetcli::iscsiPath();
    }
    void cleanup()
    {
        tc.reset();
        fakes.reset();
    }

    // With the file root cleared, each accessor returns its fixed system location instead of a
    // path under the test's temporary root.
    void paths()
    {
        EkTargetcli::setFileRoot(QString());
        QCOMPARE(EkTargetcli::iscsiPath(), QString("/tolvik/etc/targetcli/iscsi.json"));
        QCOMPARE(EkTargetcli::fcsanPath(), QString("/tolvik/etc/targetcli/fcsan.json"));
        QCOMPARE(EkTargetcli::legacyPath(), QString("/tolvik/etc/iscsi/iscsitarget.json"));
        QCOMPARE(EkTargetcli::lioConfigPath(), QString("/etc/rtslib-fb-target/saveconfig.json"));
        QCOMPARE(EkTargetcli::fcHostRoot(), QString("/sys/class/fc_host"));
    }

    // The new wwn is trimmed before it is compared with the stored ones, while stored wwns are
    // compared as they stand. The comparison is case-sensitive. Stored "iqn.a" against a new "
    // iqn.a " gives 9951, but stored " iqn.a " against "iqn.a" is accepted.
    void createWwnRules_data()
    {
        QTest::addColumn<QString>("existingWwn");
        QTest::addColumn<QString>("newWwn");
        QTest::addColumn<int>("code");
        QTest::newRow("distinct") << "iqn.a" << "iqn.b" << 0;
        QTest::newRow("same") << "iqn.a" << "iqn.a" << 9951;
        QTest::newRow("new trimmed before comparing") << "iqn.a" << " iqn.a " << 9951;
        QTest::newRow("stored not trimmed") << " iqn.a " << "iqn.a" << 0;
        QTest::newRow("case counts") << "iqn.a" << "IQN.A" << 0;
        // A wwn made only of blanks trims to nothing and is refused with the duplicate code 9951.
        QTest::newRow("blank") << "iqn.a" << "  " << 9951;
    }
    void createWwnRules()
    {
        QFETCH(QString, existingWwn);
        QFETCH(QString, newWwn);
        QFETCH(int, code);
        // The extra "x" key on the second create checks that unknown keys are stored with the
        // description.
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "one"}, {"wwn", existingWwn}}), err), 0);
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "two"}, {"wwn", newWwn}, {"x", 1}}), err), code);
        if (code == 0)  // stored as sent, blanks included, with the format version
            QCOMPARE(target("two"), (QJsonObject{{"name", "two"}, {"wwn", newWwn}, {"x", 1}, {"ver", 2}}));
        else
            QVERIFY(!stored().contains("two"));
    }

    // A name that is taken exactly answers 9993. One that differs only in case, or holds an
    // underscore, a slash, a colon, a blank or a line break, answers 9995. A number is stored
    // under its decimal text, and the key keeps the case sent.
    void createNameRules_data()
    {
        QTest::addColumn<QString>("fabric");
        QTest::addColumn<QJsonValue>("name");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "iscsi" << QJsonValue("disk2") << 0 << "disk2";
        QTest::newRow("upper case is lower-cased in the IQN") << "iscsi" << QJsonValue("Disk2") << 0 << "Disk2";
        QTest::newRow("a number is its decimal text") << "iscsi" << QJsonValue(42) << 0 << "42";
        QTest::newRow("exists") << "iscsi" << QJsonValue("disk1") << 9993 << "";
        QTest::newRow("differs only in case") << "iscsi" << QJsonValue("DISK1") << 9995 << "";
        QTest::newRow("underscore") << "iscsi" << QJsonValue("disk_2") << 9995 << "";
        QTest::newRow("slash") << "iscsi" << QJsonValue("a/b") << 9995 << "";
        QTest::newRow("colon") << "iscsi" << QJsonValue("a:b") << 9995 << "";
        QTest::newRow("inner blank") << "iscsi" << QJsonValue("a b") << 9995 << "";
        QTest::newRow("a line break after it") << "iscsi" << QJsonValue("disk2\n") << 9995 << "";
        QTest::newRow("surrounding blanks") << "iscsi" << QJsonValue(" disk2 ") << 9995 << "";
        QTest::newRow("empty") << "iscsi" << QJsonValue("") << 9995 << "";
        QTest::newRow("missing") << "iscsi" << QJsonValue() << 9995 << "";
        // A Fibre-Channel target name follows the same rule.
        QTest::newRow("fc plain") << "fc" << QJsonValue("fc2") << 0 << "fc2";
        QTest::newRow("fc underscore and blank") << "fc" << QJsonValue("FC_Target 2") << 9995 << "";
        QTest::newRow("fc a path") << "fc" << QJsonValue("../../x") << 9995 << "";
        QTest::newRow("fc differs only in case") << "fc" << QJsonValue("Disk1") << 9995 << "";
        QTest::newRow("fc surrounding blanks") << "fc" << QJsonValue(" fc2") << 9995 << "";
    }
    void createNameRules()
    {
        QFETCH(QString, fabric);
        QFETCH(QJsonValue, name);
        QFETCH(int, code);
        QFETCH(QString, key);
        const bool fc = fabric == "fc";
        const QString path = fc ? EkTargetcli::fcsanPath() : file;
        // Seeds disk1 in the file of the chosen fabric. An FC target needs a port name as its wwn.
        QCOMPARE(answered(tc->targetCreate(err, path, {{"name", "disk1"}, {"wwn", fc ? "21:00:00:24:ff:00:00:01" : "w1"}}), err), 0);
        QJsonObject t{{"wwn", fc ? "21:00:00:24:ff:00:00:02" : "w2"}};
        // The "missing" row leaves the name key out altogether.
        if (!name.isNull())
            t.insert("name", name);
        QCOMPARE(answered(tc->targetCreate(err, path, t), err), code);
        // Two targets after success and still one after a refusal, so a refused create writes
        // nothing.
        QCOMPARE(readJson(path).keys().size(), code == 0 ? 2 : 1);
        if (code == 0)
            QVERIFY(readJson(path).contains(key));
    }

    // create stores no "active" unless one is sent. targetActive writes 1 or 0 and returns false
    // for an unknown target.
    void createdWithoutActiveStaysOut()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QVERIFY(!target("t").contains("active"));
        QVERIFY(tc->targetActive(err, file, "t", true));
        QCOMPARE(target("t").value("active"), QJsonValue(1));
        QVERIFY(tc->targetActive(err, file, "t", false));
        QCOMPARE(target("t").value("active"), QJsonValue(0));
        QVERIFY(!tc->targetActive(err, file, "nobody", true));
    }

    // modify takes the new wwn and acls but keeps the stored "active" and backstores, whatever is
    // sent. change replaces the description whole. Both answer 9994 for an unknown target.
    void modifyKeepsActiveAndBackstoresChangeReplaces()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}, {"active", 1}}), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdc"}, mounted), err), 0);
        // Sends active 0 and empty backstores to show that modify ignores both.
        QCOMPARE(answered(tc->targetModify(err, file, {{"name", "t"}, {"wwn", "w2"}, {"active", 0}, {"backstores", QJsonObject()}, {"acls", QJsonObject{{"iqn.2024-01.test.ekvm:x", QJsonObject()}}}}), err), 0);
        QJsonObject t = target("t");
        QCOMPARE(t.value("active"), QJsonValue(1));
        QCOMPARE(t.value("backstores").toObject().keys(), QStringList{"/dev/sdc"});
        QCOMPARE(t.value("wwn").toString(), QString("w2"));
        QVERIFY(t.value("acls").toObject().contains("iqn.2024-01.test.ekvm:x"));
        QCOMPARE(t.value("ver"), QJsonValue(2));

        QCOMPARE(answered(tc->targetChange(err, file, {{"name", "t"}, {"wwn", "w3"}}), err), 0);
        // After change only the name, the wwn and the format version remain.
        QCOMPARE(target("t"), (QJsonObject{{"name", "t"}, {"wwn", "w3"}, {"ver", 2}}));
        QCOMPARE(answered(tc->targetChange(err, file, {{"name", "u"}}), err), 9994);
        QCOMPARE(answered(tc->targetModify(err, file, {{"name", "u"}}), err), 9994);
    }

    // Removing an unknown target answers 9994. Removing the last target leaves an empty object,
    // not an absent file.
    void remove()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QCOMPARE(answered(tc->targetRemove(err, file, "u"), err), 9994);
        QCOMPARE(answered(tc->targetRemove(err, file, "t"), err), 0);
        QCOMPARE(stored(), QJsonObject());
    }

    // One device at a time: an unknown target answers 9994, an unknown device 9951, and a repeat
    // mount 9993. The entry written at mount derives its name from the path (/dev/vg1/lun0 becomes
    // vg1-lun0), and its 67108864 bytes as capacity and "64 MB" as size.
    void mountOneDevice()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "u", QStringList{"/dev/sdc"}, mounted), err), 9994);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/nosuch"}, mounted), err), 9951);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/vg1/lun0"}, mounted), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/vg1/lun0"}, mounted), err), 9993);
        QCOMPARE(target("t").value("backstores").toObject().value("/dev/vg1/lun0").toObject(),
                 (QJsonObject{{"name", "vg1-lun0"}, {"capacity", 67108864}, {"size", "64 MB"}, {"lun", 0}}));
        // The next change of any target of the file writes the inventory's entry.
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "u"}, {"wwn", "w2"}}), err), 0);
        const QJsonObject entry = target("t").value("backstores").toObject().value("/dev/vg1/lun0").toObject();
        QCOMPARE(entry.keys(), (QStringList{"dev", "inuse", "lun", "name", "size", "wwn"}));
        QCOMPARE(entry.value("name").toString(), QString("vg1-lun0"));
    }

    // t already holds /dev/sdc. In a set, new devices are attached while attached and unknown ones
    // are skipped. 9993 means all were attached, 9951 only unknown ones, 9923 an empty set.
    void mountASet_data()
    {
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("one new, one attached") << QStringList{"/dev/sdc", "/dev/sdd"} << 0 << QStringList{"/dev/sdc", "/dev/sdd"};
        QTest::newRow("all attached") << QStringList{"/dev/sdc"} << 9993 << QStringList{"/dev/sdc"};
        QTest::newRow("unknown and new") << QStringList{"/dev/nosuch", "/dev/sdd"} << 0 << QStringList{"/dev/sdc", "/dev/sdd"};
        QTest::newRow("unknown only") << QStringList{"/dev/nosuch"} << 9951 << QStringList{"/dev/sdc"};
        QTest::newRow("empty") << QStringList() << 9923 << QStringList{"/dev/sdc"};
    }
    void mountASet()
    {
        QFETCH(QStringList, devs);
        QFETCH(int, code);
        QFETCH(QStringList, after);
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdc"}, mounted), err), 0);
        const QByteArray before = readFile(file);
        QJsonObject out;
        QCOMPARE(answered(tc->targetMount(err, file, "t", devs, out), err), code);
        // out lists what is attached after the call, even when the call is refused.
        QCOMPARE(out.keys(), after);
        QCOMPARE(target("t").value("backstores").toObject().keys(), after);
        if (code != 0)
            QCOMPARE(readFile(file), before);  // nothing saved
        QJsonObject none;
        // For an unknown target out is left untouched.
        QCOMPARE(answered(tc->targetMount(err, file, "u", QStringList{"/dev/sdc"}, none), err), 9994);
        QVERIFY(none.isEmpty());
    }

    // A device keeps its LUN number while attached, whatever comes and goes
    // beside it; devices of a file without numbers count in path order.
    void lunNumbersStay()
    {
        // Maps each attached path to its LUN, with -1 where an entry has no number.
        auto numbers = [this]() {
            QMap<QString, int> out;
            const QJsonObject b = target("t").value("backstores").toObject();
            for (auto it = b.begin(); it != b.end(); ++it)
                out.insert(it.key(), it.value().toObject().value("lun").toInt(-1));
            return out;
        };
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdd"}, mounted), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdc"}, mounted), err), 0);
        // /dev/sdd took 0 as the first device and /dev/sdc took 1.
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdd", 0}, {"/dev/sdc", 1}}));
        QJsonObject out;
        QCOMPARE(answered(tc->targetUmount(err, file, "t", "/dev/sdd", out), err), 0);
        QCOMPARE(out.value("/dev/sdc").toObject().value("lun").toInt(), 1);
        // After /dev/sdd leaves, 0 is free. The new devices are numbered in path order, as the
        // result shows: /dev/sde takes 0 and /dev/vdb the next free number, 2.
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/vdb", "/dev/sde"}, out), err), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdc", 1}, {"/dev/sde", 0}, {"/dev/vdb", 2}}));
        // A modify rewrites the file but does not renumber.
        QCOMPARE(answered(tc->targetModify(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdc", 1}, {"/dev/sde", 0}, {"/dev/vdb", 2}}));

        // Seeded entries have no numbers, so they are counted in path order: /dev/sdc 0, /dev/sdh
        // 1. The newly mounted /dev/sdd takes the next free number, 2.
        seed(QJsonObject{{"t", QJsonObject{{"backstores", QJsonObject{{"/dev/sdh", QJsonObject()}, {"/dev/sdc", QJsonObject()}}}}}});
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdd"}, mounted), err), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdc", 0}, {"/dev/sdd", 2}, {"/dev/sdh", 1}}));
    }

    // A device not attached answers 9994 and leaves the file's bytes as they were. An unknown
    // target also answers 9994, and a success returns in out the devices still attached.
    void umount()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QJsonObject out;
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdc", "/dev/sdd"}, out), err), 0);
        const QByteArray before = readFile(file);
        QCOMPARE(answered(tc->targetUmount(err, file, "t", "/dev/sde", out), err), 9994);
        QCOMPARE(readFile(file), before);
        QCOMPARE(answered(tc->targetUmount(err, file, "u", "/dev/sdc", out), err), 9994);
        QCOMPARE(answered(tc->targetUmount(err, file, "t", "/dev/sdc", out), err), 0);
        QCOMPARE(out.keys(), QStringList{"/dev/sdd"});
        QCOMPARE(target("t").value("backstores").toObject().keys(), QStringList{"/dev/sdd"});
    }

    void availDevices()
    {
        // sdc attached to t (free), sdd to t but held, sde to the active u
        // (held by LIO for u); sdh is a physical volume, vda the system disk.
        fakes->runner->setDevice("/dev/sdd", true, false);
        fakes->runner->setDevice("/dev/sde", true, false);
        seed(QJsonObject{{"t", QJsonObject{{"backstores", QJsonObject{{"/dev/sdc", 1}, {"/dev/sdd", 1}, {"/dev/gone", 1}}}}},
                         {"u", QJsonObject{{"active", 1}, {"backstores", QJsonObject{{"/dev/sde", 1}}}}}});
        // Built after the file is seeded and the devices are marked, unlike tc.
        EkTargetcli started{EkDeviceClaims()};  // finds u exported
        const QJsonObject inv = started.availDevObjects();
        const QJsonObject forT = started.targetAvailDevices(file, "t");
        // The free disks and the "lun" volume, and u's device.
        QCOMPARE(forT.keys(), (QStringList{"/dev/sda", "/dev/sdc", "/dev/sde", "/dev/vdb", "/dev/vg1/lun0"}));
        // Offered entries are the inventory's own objects, not the ones stored in the target file.
        QCOMPARE(forT.value("/dev/sde"), inv.value("/dev/sde"));
        QCOMPARE(forT.value("/dev/sdc"), inv.value("/dev/sdc"));
        // Its own device in use is not offered, nor is a device that is in
        // use when no active target exports it (t is not active).
        const QJsonObject forNobody = started.targetAvailDevices(file, "nobody");
        QCOMPARE(forNobody.keys(), forT.keys());
        QVERIFY(!forNobody.contains("/dev/sdd") && !forNobody.contains("/dev/gone"));
        // u's own device is not offered to u, although LIO holds it for u.
        const QJsonObject forU = started.targetAvailDevices(file, "u");
        QCOMPARE(forU.keys(), (QStringList{"/dev/sda", "/dev/sdc", "/dev/vdb", "/dev/vg1/lun0"}));
    }

    // What is built on the system disk is the system's: a "lun" volume of a
    // group on it and an array on its partitions are neither offered nor
    // taken, by any of their names.  A device named by a link is the
    // listed device the link leads to, found once; it is stored under the
    // inventory's own path.
    void stackedOnTheSystemDiskAndLinks()
    {
        // Builds one lsblk-style device object; children are attached only when given, as nested
        // entries.
        auto entry = [](const QString &kname, const QString &path, const QString &type, const QJsonValue &mount,
                        const QJsonArray &children = QJsonArray()) {
            QJsonObject o{{"name", kname}, {"kname", kname}, {"path", path}, {"type", type}, {"size", 67108864},
                          {"mountpoint", mount}, {"ro", false}, {"tran", QJsonValue()}, {"serial", QJsonValue()},
                          {"model", QJsonValue()}, {"vendor", QJsonValue()}, {"wwn", QJsonValue()}};
            if (!children.isEmpty())
                o.insert("children", children);
            return o;
        };
        const QJsonArray onVda2{entry("dm-20", "/dev/mapper/vg1-lun0", "lvm", QJsonValue()),
                                entry("md9", "/dev/md9", "raid1", QJsonValue())};
        const QJsonArray devices{
            entry("vda", "/dev/vda", "disk", QJsonValue(),
                  QJsonArray{entry("vda1", "/dev/vda1", "part", "/"), entry("vda2", "/dev/vda2", "part", QJsonValue(), onVda2)}),
            entry("sdc", "/dev/sdc", "disk", QJsonValue())};
        fakes->set(&SanFakes::State::lsblk, FakeAnswer::ok(QJsonDocument(QJsonObject{{"blockdevices", devices}}).toJson()));
        fakes->runner->setBlockDevices({"/dev/dm-20", "/dev/md9", "/dev/vda1", "/dev/vda2"});
        fakes->runner->setDeviceLink("/dev/vg1/lun0", "/dev/dm-20");
        fakes->runner->setDeviceLink("/dev/mapper/vg1-lun0", "/dev/dm-20");
        fakes->runner->setDeviceLink("/dev/disk/by-id/ata-QEMU_HARDDISK_QM00001", "/dev/sdc");
        fakes->runner->setDeviceLink("/tmp/ektarget-evil", "/dev/vda");
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        const QJsonObject offered = tc->targetAvailDevices(file, "t");
        QVERIFY2(offered.contains("/dev/sdc"), qPrintable(offered.keys().join(' ')));
        // Neither the system disk nor anything stacked on it is offered.
        for (const char *system : {"/dev/vda", "/dev/vg1/lun0", "/dev/md9"})
            QVERIFY2(!offered.contains(system), system);
        const QByteArray before = readFile(file);
        // Each of these is a name of the system disk or of something built on it, so each mount
        // answers 9995.
        for (const char *system : {"/dev/vg1/lun0", "/dev/mapper/vg1-lun0", "/dev/md9", "/tmp/ektarget-evil"})
            QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{system}, mounted), err), 9995);
        QCOMPARE(readFile(file), before);
        // The by-id link resolves to /dev/sdc, which is attached and stored under that inventory
        // path, not under the link.
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/disk/by-id/ata-QEMU_HARDDISK_QM00001"}, mounted), err), 0);
        QCOMPARE(target("t").value("backstores").toObject().keys(), QStringList{"/dev/sdc"});
        // In a new target's backstores alike.
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "u"}, {"wwn", "w2"},
                                         {"backstores", QJsonObject{{"/dev/mapper/vg1-lun0", QJsonObject()}}}}), err), 9995);
    }

    // A target takes only what its availdevices offers; anything else is
    // refused and the file stays as it was.
    void mountOnlyWhatIsOffered_data()
    {
        QTest::addColumn<bool>("fc");
        QTest::addColumn<QString>("dev");
        QTest::addColumn<int>("code");
        for (bool fc : {false, true}) {
            const QString f = fc ? "fc: " : "iscsi: ";
            QTest::newRow(qPrintable(f + "a free disk")) << fc << "/dev/sdc" << 0;
            QTest::newRow(qPrintable(f + "a lun volume")) << fc << "/dev/vg1/lun0" << 0;
            QTest::newRow(qPrintable(f + "a device another active target exports")) << fc << "/dev/sde" << 0;
            QTest::newRow(qPrintable(f + "the system disk")) << fc << "/dev/vda" << 9995;
            QTest::newRow(qPrintable(f + "a volume with a file system")) << fc << "/dev/vg1/data" << 9995;
            QTest::newRow(qPrintable(f + "an encrypted volume")) << fc << "/dev/vg1/secret" << 9995;
            QTest::newRow(qPrintable(f + "a physical volume")) << fc << "/dev/sdh" << 9995;
            QTest::newRow(qPrintable(f + "in use, on an inactive target")) << fc << "/dev/sdd" << 9995;
            QTest::newRow(qPrintable(f + "claimed by another operation")) << fc << "/dev/sda" << 9995;
            QTest::newRow(qPrintable(f + "no such device")) << fc << "/dev/nosuch" << 9951;
        }
    }
    void mountOnlyWhatIsOffered()
    {
        QFETCH(bool, fc);
        QFETCH(QString, dev);
        QFETCH(int, code);
        const QString path = fc ? EkTargetcli::fcsanPath() : file;
        fakes->runner->setDevice("/dev/sdd", true, false);
        fakes->runner->setDevice("/dev/sde", true, false);
        // t is the target to mount to. The inactive u holds /dev/sdd, while the active v exports
        // /dev/sde, which stays offered.
        QVERIFY(writeFile(path, QJsonDocument(QJsonObject{
            {"t", QJsonObject{{"name", "t"}, {"wwn", "21:00:00:24:ff:00:00:01"}}},
            {"u", QJsonObject{{"backstores", QJsonObject{{"/dev/sdd", QJsonObject()}}}}},
            {"v", QJsonObject{{"active", 1}, {"backstores", QJsonObject{{"/dev/sde", QJsonObject()}}}}}}).toJson()));
        EkDeviceClaims claims;
        EkDeviceClaim raid;
        // Claims /dev/sda for another operation, so a store built with these claims must neither
        // offer nor attach it.
        QVERIFY(claims.claim({"/dev/sda"}, "raid_create /dev/md1", raid));
        EkTargetcli store(claims);
        // A device is offered exactly when the mount is expected to succeed.
        QCOMPARE(store.targetAvailDevices(path, "t").contains(dev), code == 0);

        const QByteArray before = readFile(path);
        QCOMPARE(answered(store.targetMount(err, path, "t", QStringList{dev}, mounted), err), code);
        if (code != 0)
            QCOMPARE(readFile(path), before);
        else
            QVERIFY(readJson(path).value("t").toObject().value("backstores").toObject().contains(dev));
        // Restores the bytes taken before the single mount, so the set starts from the same state.
        QVERIFY(writeFile(path, before));
        // As one of a set: an offered device beside it is not attached either.
        QJsonObject out;
        // A 9995 device refuses the whole set, /dev/vg1/lun0 included. An unknown device is
        // skipped and the set answers 0.
        QCOMPARE(answered(store.targetMount(err, path, "t", QStringList{dev, "/dev/vg1/lun0"}, out), err), code == 9995 ? 9995 : 0);
        if (code == 9995)
            QCOMPARE(readFile(path), before);
    }

    // What create, change and modify store is checked first: initiator
    // names, portal addresses, Fibre-Channel names, "active" and the
    // backstores; a refusal leaves the file as it was.
    void descriptionsChecked_data()
    {
        QTest::addColumn<bool>("fc");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("target");
        QTest::addColumn<int>("code");
        const QString guest = "iqn.2024-01.test.ekvm:guest";
        auto acls = [](const QJsonObject &a) { return QJsonObject{{"name", "n"}, {"wwn", "w2"}, {"acls", a}}; };
        auto portal = [](const QJsonValue &ip) {
            return QJsonObject{{"name", "n"}, {"wwn", "w2"}, {"portals", QJsonArray{QJsonObject{{"ip", ip}, {"port", 3260}}}}};
        };
        auto with = [](const char *key, const QJsonValue &v) { return QJsonObject{{"name", "n"}, {"wwn", "w2"}, {key, v}}; };
        QTest::newRow("acl: an iqn") << false << "create" << acls({{guest, QJsonObject{{"uid", "u"}, {"pwd", "p"}}}}) << 0;
        QTest::newRow("acl: an eui") << false << "create" << acls({{"eui.0123456789abcdef", QJsonObject()}}) << 0;
        QTest::newRow("acl: a naa") << false << "create" << acls({{"naa.5000c500a1b2c3d4", QJsonObject()}}) << 0;
        QTest::newRow("acl: a path") << false << "create" << acls({{"../../../../x", QJsonObject()}}) << 9995;
        QTest::newRow("acl: no date") << false << "create" << acls({{"iqn.test.ekvm:guest", QJsonObject()}}) << 9995;
        QTest::newRow("acl: an underscore") << false << "create" << acls({{"iqn.2024-01.test.ekvm:my_host", QJsonObject()}}) << 9995;
        QTest::newRow("acl: empty") << false << "create" << acls({{"", QJsonObject()}}) << 9995;
        // The same initiator in two cases counts as a duplicate.
        QTest::newRow("acl: twice in two cases") << false << "create" << acls({{guest, QJsonObject()}, {guest.toUpper(), QJsonObject()}}) << 9995;
        QTest::newRow("acls: not an object") << false << "create" << with("acls", QJsonArray{guest}) << 9995;
        QTest::newRow("portal: IPv4") << false << "create" << portal("192.168.1.5") << 0;
        QTest::newRow("portal: IPv6") << false << "create" << portal("fd00::5") << 0;
        QTest::newRow("portal: any address") << false << "create" << portal("0.0.0.0") << 0;
        QTest::newRow("portal: a command") << false << "create" << portal("0.0.0.0;reboot") << 9995;
        QTest::newRow("portal: a host name") << false << "create" << portal("localhost") << 9995;
        QTest::newRow("portal: a scoped IPv6") << false << "create" << portal("fe80::1%eth0") << 9995;
        QTest::newRow("portal: a line break after it") << false << "create" << portal("10.0.0.1\n") << 9995;
        QTest::newRow("portal: three parts") << false << "create" << portal("10.1.2") << 9995;
        QTest::newRow("portal: no address") << false << "create" << portal(QJsonValue()) << 9995;
        QTest::newRow("portals: not an array") << false << "create" << with("portals", QJsonObject{{"ip", "10.0.0.1"}}) << 9995;
        QTest::newRow("active: 1") << false << "create" << with("active", 1) << 0;
        QTest::newRow("active: 0") << false << "create" << with("active", 0) << 0;
        QTest::newRow("active: yes") << false << "create" << with("active", "yes") << 9995;
        QTest::newRow("active: true") << false << "create" << with("active", true) << 9995;
        QTest::newRow("active: 2") << false << "create" << with("active", 2) << 9995;
        QTest::newRow("backstores: a free disk") << false << "create" << with("backstores", QJsonObject{{"/dev/sdc", QJsonObject()}}) << 0;
        QTest::newRow("backstores: the system disk") << false << "create" << with("backstores", QJsonObject{{"/dev/vda", QJsonObject()}}) << 9995;
        QTest::newRow("backstores: another's device in use") << false << "create" << with("backstores", QJsonObject{{"/dev/sdd", QJsonObject()}}) << 9995;
        QTest::newRow("backstores: no such device") << false << "create" << with("backstores", QJsonObject{{"/dev/nosuch", QJsonObject()}}) << 9995;
        QTest::newRow("backstores: not an object") << false << "create" << with("backstores", QJsonArray{"/dev/sdc"}) << 9995;

        const QJsonObject t{{"name", "t"}, {"wwn", "w"}};
        auto tWith = [&t](const char *key, const QJsonValue &v) { QJsonObject o = t; o.insert(key, v); return o; };
        // change keeps a device t already holds, even while it is in use.
        QTest::newRow("change: its own device in use") << false << "change" << tWith("backstores", QJsonObject{{"/dev/sdd", QJsonObject()}}) << 0;
        QTest::newRow("change: the system disk") << false << "change" << tWith("backstores", QJsonObject{{"/dev/vda", QJsonObject()}}) << 9995;
        QTest::newRow("change: active yes") << false << "change" << tWith("active", "yes") << 9995;
        QTest::newRow("change: an initiator that is none") << false << "change" << tWith("acls", QJsonObject{{"x", QJsonObject()}}) << 9995;
        // modify keeps the stored "active" and backstores, whatever is sent.
        QJsonObject kept = tWith("active", "yes");
        kept.insert("backstores", QJsonObject{{"/dev/vda", QJsonObject()}});
        QTest::newRow("modify: active and backstores ignored") << false << "modify" << kept << 0;
        QTest::newRow("modify: a portal that is none") << false << "modify"
                                                       << tWith("portals", QJsonArray{QJsonObject{{"ip", "0.0.0.0;reboot"}}}) << 9995;

        auto fcTarget = [](const QJsonValue &wwn, const QJsonObject &acls = QJsonObject()) {
            QJsonObject o{{"name", "g"}, {"wwn", wwn}};
            if (!acls.isEmpty())
                o.insert("acls", acls);
            return o;
        };
        // The wwn is accepted as colon pairs or plain hex, in either case. A 0x prefix, seven
        // bytes, misplaced colons or a leading 3 are refused.
        QTest::newRow("fc wwn: colons") << true << "create" << fcTarget("21:00:00:24:ff:00:00:02") << 0;
        QTest::newRow("fc wwn: plain") << true << "create" << fcTarget("21000024ff000002") << 0;
        QTest::newRow("fc wwn: upper case") << true << "create" << fcTarget("21:00:00:24:FF:00:00:02") << 0;
        QTest::newRow("fc wwn: a path") << true << "create" << fcTarget("../../x") << 9995;
        QTest::newRow("fc wwn: seven bytes") << true << "create" << fcTarget("21:00:00:24:ff:00:00") << 9995;
        QTest::newRow("fc wwn: 0x") << true << "create" << fcTarget("0x21000024ff000002") << 9995;
        QTest::newRow("fc wwn: colons astray") << true << "create" << fcTarget("2100:0024:ff00:0002") << 9995;
        QTest::newRow("fc wwn: no NAA type") << true << "create" << fcTarget("31:00:00:24:ff:00:00:02") << 9995;
        QTest::newRow("fc acl: a port name") << true << "create" << fcTarget("21000024ff000002", {{"10:00:00:00:c9:12:34:56", QJsonObject()}}) << 0;
        QTest::newRow("fc acl: a path") << true << "create" << fcTarget("21000024ff000002", {{"../../x", QJsonObject()}}) << 9995;
        QTest::newRow("fc acl: an iqn") << true << "create" << fcTarget("21000024ff000002", {{guest, QJsonObject()}}) << 9995;
        // The same port name in colon and plain form counts as a duplicate.
        QTest::newRow("fc acl: twice in two forms") << true << "create"
                                                    << fcTarget("21000024ff000002", {{"10:00:00:00:c9:12:34:56", QJsonObject()}, {"10000000c9123456", QJsonObject()}}) << 9995;
        QTest::newRow("fc modify: a wwn that is none") << true << "modify" << QJsonObject{{"name", "t"}, {"wwn", "../../x"}} << 9995;
        // An FC modify without a wwn is refused, where an iSCSI modify without one succeeds.
        QTest::newRow("fc modify: no wwn") << true << "modify" << QJsonObject{{"name", "t"}} << 9995;
        QTest::newRow("fc modify: another port") << true << "modify" << QJsonObject{{"name", "t"}, {"wwn", "21:00:00:24:ff:00:00:09"}} << 0;
    }
    void descriptionsChecked()
    {
        QFETCH(bool, fc);
        QFETCH(QString, op);
        QFETCH(QJsonObject, target);
        QFETCH(int, code);
        const QString path = fc ? EkTargetcli::fcsanPath() : file;
        QCOMPARE(answered(tc->targetCreate(err, path, {{"name", "t"}, {"wwn", fc ? "21:00:00:24:ff:00:00:01" : "w"}}), err), 0);
        QJsonObject out;
        // t holds /dev/sdc and /dev/sdd before the call under test.
        QCOMPARE(answered(tc->targetMount(err, path, "t", QStringList{"/dev/sdc", "/dev/sdd"}, out), err), 0);
        fakes->runner->setDevice("/dev/sdd", true, false);  // now in use (not by LIO: t is not active)
        const QByteArray before = readFile(path);
        // Picks the operation named by the row; all three go through the same description checks.
        const int got = op == "create" ? answered(tc->targetCreate(err, path, target), err)
                        : op == "change" ? answered(tc->targetChange(err, path, target), err)
                                         : answered(tc->targetModify(err, path, target), err);
        QCOMPARE(got, code);
        if (code != 0) {
            QCOMPARE(readFile(path), before);
            return;
        }
        // The description is read back under the name the row sent.
        const QJsonObject saved = readJson(path).value(target.value("name").toString()).toObject();
        if (op == "modify") {  // kept as stored
            // t was created without "active", so modify leaves it without one.
            QCOMPARE(saved.value("backstores").toObject().keys(), (QStringList{"/dev/sdc", "/dev/sdd"}));
            QVERIFY(!saved.contains("active"));
        } else {
            QCOMPARE(saved.value("acls"), target.value("acls"));
            QCOMPARE(saved.value("portals"), target.value("portals"));
            QCOMPARE(saved.value("backstores").toObject().keys(), target.value("backstores").toObject().keys());
        }
    }

    // A device missing from the inventory stays attached. The next rewrite keeps its entry, alload
    // lists it, and umount can still detach it.
    void aMissingDeviceStaysInTheFile()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}}), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/vg1/lun0"}, mounted), err), 0);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdc"}, mounted), err), 0);
        // lvs too slow this time: the volume is absent from the inventory.
        fakes->set(&SanFakes::State::lvs, FakeAnswer::missing());
        QVERIFY(!tc->availDevObjects().contains("/dev/vg1/lun0"));
        // This create rewrites the file while the volume is absent from the inventory.
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "u"}, {"wwn", "w2"}}), err), 0);
        QCOMPARE(target("t").value("backstores").toObject().keys(), (QStringList{"/dev/sdc", "/dev/vg1/lun0"}));
        QVERIFY(tc->targetAlload(file).value("t").toObject().value("backstores").toObject().contains("/dev/vg1/lun0"));
        // It can still be detached.
        QJsonObject out;
        QCOMPARE(answered(tc->targetUmount(err, file, "t", "/dev/vg1/lun0", out), err), 0);
        QCOMPARE(out.keys(), QStringList{"/dev/sdc"});
    }

    // The saved file, which holds an initiator password, has mode 0600 and no line breaks.
    void filesAreSecretAndCompact()
    {
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "t"}, {"wwn", "w"}, {"acls", QJsonObject{{"iqn.2024-01.test.ekvm:x", QJsonObject{{"pwd", "s3cret"}}}}}}), err), 0);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);
        QVERIFY(!readFile(file).contains('\n'));
    }

    void anUnreadableFileIsNeverReplaced_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"t\": {\"wwn\": \"w\"");
        QTest::newRow("an array") << QByteArray("[{\"name\": \"t\"}]");
        // Read as one, the second "t" would hide the first, which the next
        // save would drop.
        QTest::newRow("a target name twice") << QByteArray("{\"t\": {\"wwn\": \"w\"}, \"t\": {\"wwn\": \"x\"}}");
    }
    // Every operation answers 9990 and keeps the file's bytes. targetActive returns false, and the
    // one-argument alload returns an empty object. Once the file is removed, the listings answer 0
    // as for an empty file.
    void anUnreadableFileIsNeverReplaced()
    {
        QFETCH(QByteArray, content);
        QVERIFY(writeFile(file, content));
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "u"}, {"wwn", "w2"}}), err), 9990);
        QCOMPARE(answered(tc->targetRemove(err, file, "t"), err), 9990);
        QCOMPARE(answered(tc->targetModify(err, file, {{"name", "t"}}), err), 9990);
        QCOMPARE(answered(tc->targetChange(err, file, {{"name", "t"}}), err), 9990);
        QCOMPARE(answered(tc->targetMount(err, file, "t", QStringList{"/dev/sdc"}, mounted), err), 9990);
        QJsonObject out;
        QCOMPARE(answered(tc->targetUmount(err, file, "t", "/dev/sdc", out), err), 9990);
        QVERIFY(!tc->targetActive(err, file, "t", true));
        QCOMPARE(tc->targetAlload(file), QJsonObject());
        // The listings say so too, rather than list nothing.
        QJsonObject listed;
        QCOMPARE(answered(tc->targetAlload(err, file, listed), err), 9990);
        QCOMPARE(answered(tc->targetAvailDevices(err, file, "t", listed), err), 9990);
        QVERIFY(listed.isEmpty());
        QCOMPARE(readFile(file), content);
        // A missing file is an empty one.
        QVERIFY(QFile::remove(file));
        QCOMPARE(answered(tc->targetAlload(err, file, listed), err), 0);
        QVERIFY(listed.isEmpty());
        QCOMPARE(answered(tc->targetAvailDevices(err, file, "t", listed), err), 0);
        QVERIFY(listed.contains("/dev/sdc"));
    }

    // A directory component of the path is a regular file, so the save cannot create the file, and
    // the create answers 9990.
    void aFailedSaveIs9990()
    {
        QVERIFY(writeFile(fakes->root.path() + "/blocker", "file"));
        const QString bad = fakes->root.path() + "/blocker/iscsi.json";
        QCOMPARE(answered(tc->targetCreate(err, bad, {{"name", "t"}, {"wwn", "w"}}), err), 9990);
    }

    // The first call finds no list and returns false. The conversion then replaces the current
    // targets with the kept elements, and the list is moved to its dated name with its bytes
    // unchanged. Each left-out element is logged.
    void legacyConversion()
    {
        const QString legacy = EkTargetcli::legacyPath();
        const QString dated = legacy + "." + QDate::currentDate().toString("yyyy-MM-dd");
        QVERIFY(!tc->iscsiTargetUpgrade());  // nothing to convert

        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "current"}, {"wwn", "w"}}), err), 0);
        const QByteArray list = kLegacyList;
        QVERIFY(writeFile(legacy, list));
        // Each element left out is named in the log.
        for (const char *left : {"#2 left out: it has no \"target\" text", "\"old_one\" left out", "\"DISK1\" left out",
                                 "\"disk2\" left out: .*\\.\\./\\.\\./x", "\"disk3\" left out: .*0\\.0\\.0\\.0;reboot"})
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("older iSCSI target ") + left));
        QVERIFY(tc->iscsiTargetUpgrade());
        QVERIFY(!QFile::exists(legacy));
        QCOMPARE(readFile(dated), list);  // it keeps what was left out
        const QJsonObject all = stored();
        QCOMPARE(all.keys(), (QStringList{"disk1", "disk4"}));  // the current targets are replaced
        const QString a = "iqn.2001-04.com.example:a", b = "iqn.2001-04.com.example:b", c = "iqn.2001-04.com.example:c";
        // In disk1, state 0 became active 1. The two /dev/sdc entries became one with capacity 512
        // and LUN 1. CHAP values are trimmed, and an initiator with an empty password keeps only
        // its wwn. Of the two "c" entries, the later one is kept.
        QCOMPARE(all.value("disk1").toObject(),
                 (QJsonObject{{"name", "disk1"},
                              {"wwn", "iqn.2001-04.com.example:disk1"},
                              {"active", 1},
                              {"headerdigest", 1},
                              {"datadigest", 0},
                              {"backstores", QJsonObject{{"/dev/vg1/lun0", QJsonObject{{"name", "vg1-lun0"}, {"capacity", 67108864}, {"size", "64 MB"}, {"lun", 0}}},
                                                         {"/dev/sdc", QJsonObject{{"name", "sdc"}, {"capacity", 512}, {"size", "512 B"}, {"lun", 1}}}}},
                              {"acls", QJsonObject{{a, QJsonObject{{"wwn", a}, {"uid", "u"}, {"pwd", "p"}}},
                                                   {b, QJsonObject{{"wwn", b}}},
                                                   {c, QJsonObject{{"wwn", c}, {"uid", "u2"}, {"pwd", "p2"}, {"muid", "m2"}, {"mpwd", "n2"}}}}},
                              {"portals", QJsonArray{QJsonObject{{"ip", "192.168.1.5"}, {"port", 3261}}}},
                              {"ver", 2}}));
        // State 1 becomes active 0, the reverse of state 0 above.
        QCOMPARE(all.value("disk4").toObject().value("active"), QJsonValue(0));
        // Converted once: the next listing finds nothing to do.
        QVERIFY(!tc->iscsiTargetUpgrade());
        QCOMPARE(stored().keys(), (QStringList{"disk1", "disk4"}));
    }

    // Nothing to convert: the list is only moved aside and the iSCSI file
    // stays as it was.
    void legacyWithoutTargetsIsOnlyMovedAside_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::newRow("empty") << QByteArray("[]");
        QTest::newRow("no element passes") << QByteArray("[{\"target\": \"old_one\"}, {\"iqn\": \"x\"}]");
    }
    void legacyWithoutTargetsIsOnlyMovedAside()
    {
        QFETCH(QByteArray, list);
        const QString legacy = EkTargetcli::legacyPath();
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "current"}, {"wwn", "w"}}), err), 0);
        const QByteArray before = readFile(file);
        QVERIFY(writeFile(legacy, list));
        QVERIFY(!tc->iscsiTargetUpgrade());
        QVERIFY(!QFile::exists(legacy));
        QCOMPARE(readFile(legacy + "." + QDate::currentDate().toString("yyyy-MM-dd")), list);
        QCOMPARE(readFile(file), before);
    }

    // While the move to the dated name fails, the list stays where it is, both calls return false
    // and the iSCSI file is untouched. The runner never receives an argv containing "mv".
    void legacyNotMovedIsNotConverted()
    {
        const QString legacy = EkTargetcli::legacyPath();
        QCOMPARE(answered(tc->targetCreate(err, file, {{"name", "current"}, {"wwn", "w"}}), err), 0);
        const QByteArray before = readFile(file);
        QVERIFY(writeFile(legacy, "[{\"target\": \"old\", \"iqn\": \"x\"}]"));
        // A non-empty directory under the dated name: rename(2) fails.
        QVERIFY(writeFile(legacy + "." + QDate::currentDate().toString("yyyy-MM-dd") + "/keep", "x"));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(!tc->iscsiTargetUpgrade());
            QVERIFY(QFile::exists(legacy));
            QCOMPARE(readFile(file), before);
        }
        for (const QStringList &argv : fakes->runner->argvs())
            QVERIFY(!argv.contains("mv"));
    }
};

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestEkTargetStore)
#include "tst_ektargetstore.moc"
