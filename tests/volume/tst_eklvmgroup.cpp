// Volume-group creation, extension and removal on the fake runner.
#include "ekdeviceclaims.h"
#include "eklvm.h"
#include "fakerunner.h"
#include "testutil.h"
#include "ekvolumetables.h"
#include "tsansuppressions.h"
#include "volumetablefiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds the JSON that lsblk is answered with: a "blockdevices" array in which every disk and
// partition is 512 MiB (536870912 = 512 × 1024 × 1024) and carries its path under /dev and its
// mountpoint, null where nothing is mounted.
QByteArray tree()
{
    // The "children" key is added only when the list is non-empty, so a bare disk such as sdb has
    // no such key at all.
    auto node = [](const QString &name, const QJsonValue &mount, const QJsonArray &children = QJsonArray()) {
        QJsonObject o{{"name", name}, {"path", "/dev/" + name}, {"type", "disk"}, {"size", 536870912}, {"mountpoint", mount}};
        if (!children.isEmpty())
            o.insert("children", children);
        return o;
    };
    // sda holds /, sdh /boot, sdi /boot/efi, sdj active swap, sdk /var,
    // sdl /usr, sdm /tolvik, sdn a stick on /media/usb and sdo /mnt itself,
    // each on its partition 1, with partition 2 unused; sdp1 holds a
    // volume of the agent's own tree, /mnt/vg9/data.  On sda3 the system's own
    // group has a volume, an array and an encrypted mapping are built on
    // sda4: all of them are the system's, mounted or not.
    auto stacked = [](const QString &name, const QString &path, const QString &type) {
        // Stacked devices differ from disks only by type (lvm, raid1, crypt), their own path and
        // 256 MiB, and they have a null mountpoint, so they can count as the system's only through
        // the disk they sit on.
        return QJsonObject{{"name", name}, {"path", path}, {"type", type}, {"size", 268435456}, {"mountpoint", QJsonValue()}};
    };
    const QJsonArray onSda3{stacked("sysvg-data", "/dev/mapper/sysvg-data", "lvm")};
    const QJsonArray onSda4{stacked("md5", "/dev/md5", "raid1"), stacked("sdcrypt", "/dev/mapper/sdcrypt", "crypt")};
    QJsonObject sda3 = node("sda3", QJsonValue());
    sda3.insert("children", onSda3);
    QJsonObject sda4 = node("sda4", QJsonValue());
    sda4.insert("children", onSda4);
    // sda1 on / marks sda as the system disk, which covers the unused sda2 and whatever is built
    // on sda3 and sda4; sdg is absent from the tree and is known only as a block device and as an
    // orphan PV from pvscan.
    const QJsonArray devices{node("sda", QJsonValue(), QJsonArray{node("sda1", "/"), node("sda2", QJsonValue()), sda3, sda4}),
                             node("sdb", QJsonValue()), node("sdc", QJsonValue()), node("sdd", QJsonValue()),
                             node("sde", QJsonValue(), QJsonArray{node("sde1", "/srv")}), node("sdf", QJsonValue()),
                             node("sdh", QJsonValue(), QJsonArray{node("sdh1", "/boot"), node("sdh2", QJsonValue())}),
                             node("sdi", QJsonValue(), QJsonArray{node("sdi1", "/boot/efi"), node("sdi2", QJsonValue())}),
                             node("sdj", QJsonValue(), QJsonArray{node("sdj1", "[SWAP]"), node("sdj2", QJsonValue())}),
                             node("sdk", QJsonValue(), QJsonArray{node("sdk1", "/var"), node("sdk2", QJsonValue())}),
                             node("sdl", QJsonValue(), QJsonArray{node("sdl1", "/usr"), node("sdl2", QJsonValue())}),
                             node("sdm", QJsonValue(), QJsonArray{node("sdm1", "/tolvik"), node("sdm2", QJsonValue())}),
                             node("sdn", QJsonValue(), QJsonArray{node("sdn1", "/media/usb"), node("sdn2", QJsonValue())}),
                             node("sdo", QJsonValue(), QJsonArray{node("sdo1", "/mnt"), node("sdo2", QJsonValue())}),
                             node("sdp", QJsonValue(), QJsonArray{node("sdp1", "/mnt/vg9/data"), node("sdp2", QJsonValue())})};
    return QJsonDocument(QJsonObject{{"blockdevices", devices}}).toJson();
}

} // namespace

class TestEkLvmGroup : public QObject
{
    Q_OBJECT

private:
    // Replaced in init before every test and uninstalled in cleanup; it records each argv that the
    // code under test runs.
    std::shared_ptr<FakeRunner> fake;
    // Its path is given to volumeTablesIn in each init, so every test writes its tables under this
    // temporary directory.
    QTemporaryDir m_dir;

    // Every call that would change a disk or a group.
    QList<QStringList> changes() const
    {
        QList<QStringList> out;
        // Programs are told apart by argv's first word only; systemctl counts as a reader, so the
        // result holds just the wipes and group changes, and an empty list proves that nothing was
        // touched.
        for (const QStringList &a : fake->argvs()) {
            static const QStringList readers{"lsblk", "pvscan", "vgs", "lvs", "findmnt", "systemctl"};
            if (!readers.contains(a.first()))
                out.append(a);
        }
        return out;
    }

    // The fake world shared by all tests. Tests that need a different answer clear the rules, add
    // their own and then call this, and they expect the rule added first to win; the exact vgs
    // query for vg1 likewise has to come before the prefix rule that fails every other name.
    void rules()
    {
        // The whole disks plus the unused second partitions; the partitions that hold a mount are
        // not listed here.
        fake->setBlockDevices({"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sda2",
                               "/dev/sdh2", "/dev/sdi2", "/dev/sdj2", "/dev/sdk2", "/dev/sdl2", "/dev/sdm2", "/dev/sdn2", "/dev/sdo2",
                               "/dev/sdp2"});
        // /dev/busy is in neither the tree nor pvscan, so the refusals that expect it to be in use
        // rest on this call alone.
        fake->setDevice("/dev/busy", true, false);
        // The kernel's nodes of what is stacked on sda, and udev's links.
        fake->setBlockDevices({"/dev/dm-0", "/dev/md5", "/dev/dm-1"});
        // Both of the volume's names lead to dm-0, and the refusals expect dm-0 in the message,
        // which shows the check works on the resolved node.
        fake->setDeviceLink("/dev/sysvg/data", "/dev/dm-0");
        fake->setDeviceLink("/dev/mapper/sysvg-data", "/dev/dm-0");
        fake->setDeviceLink("/dev/mapper/sdcrypt", "/dev/dm-1");
        // The refusal rows expect this path to be reported as not a block device.
        fake->setDevice("/dev/file", false, true);
        fake->onProgram("lsblk", FakeAnswer::ok(tree()));
        // sdf and the mapping /dev/mapper/cryptpv (node dm-7) are PVs of vg2,
        // sdg an orphan PV.
        fake->setBlockDevices({"/dev/dm-7"});
        fake->setDeviceLink("/dev/mapper/cryptpv", "/dev/dm-7");
        // The mapped PV appears here under its mapper link, while the refusal row passes its node
        // /dev/dm-7, so a match has to go through the resolved node; sdg has no VG column, which
        // makes it an orphan.
        fake->on({"pvscan"}, FakeAnswer::ok("  PV /dev/sdf   VG vg2   lvm2 [480.00 MiB / 0    free]\n"
                                            "  PV /dev/mapper/cryptpv   VG vg2   lvm2 [480.00 MiB / 0    free]\n"
                                            "  PV /dev/sdg          lvm2 [512.00 MiB]\n"));
        // Only vg1 and vg3 are listed, so vg2 is the first free name the creation test expects,
        // even though pvscan names vg2 as a PV's group.
        fake->on({"vgs", "--noheading", "-o", "vg_name"}, FakeAnswer::ok("  vg1\n  vg3\n"));
        fake->on({"vgs", "--noheading", "-o", "vg_name", "vg1"}, FakeAnswer::ok("  vg1\n"));
        // Any other name asked for after these arguments fails with exit 5, which makes vg9 an
        // unknown group for the extend and remove refusals.
        fake->onPrefix({"vgs", "--noheading", "-o", "vg_name"}, FakeAnswer::fail(5, "  Volume group \"x\" not found\n"));
        // The writing tools succeed unless a test has added its own rule before calling rules().
        fake->onProgram("wipefs", FakeAnswer::ok());
        fake->onProgram("dd", FakeAnswer::ok());
        fake->onProgram("vgcreate", FakeAnswer::ok());
        fake->onProgram("vgextend", FakeAnswer::ok());
        fake->onProgram("vgreduce", FakeAnswer::ok());
        fake->onProgram("vgremove", FakeAnswer::ok());
        fake->onProgram("systemctl", FakeAnswer::ok());
    }

private slots:
    void init()
    {
        volumeTablesIn(m_dir.path());
        // The runner installed here is the one the code under test calls, until cleanup uninstalls
        // it.
        fake = FakeRunner::install();
        rules();
    }
    void cleanup() { FakeRunner::uninstall(); }

    void createPicksFirstFreeName()
    {
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QString name;
        // An empty name asks for a generated one. The duplicate /dev/sdb is wiped once and passed
        // to vgcreate once, in first-seen order; each device gets wipefs -a and then 512K × 10 = 5
        // MiB of zeros before the single vgcreate with -s 32.
        QVERIFY(lvm.vgCreate(err, name, {"/dev/sdb", "/dev/sdc", "/dev/sdb"}));
        QCOMPARE(name, QString("vg2"));
        QCOMPARE(changes(), (QList<QStringList>{{"wipefs", "-a", "/dev/sdb"},
                                                {"dd", "bs=512K", "count=10", "if=/dev/zero", "of=/dev/sdb"},
                                                {"wipefs", "-a", "/dev/sdc"},
                                                {"dd", "bs=512K", "count=10", "if=/dev/zero", "of=/dev/sdc"},
                                                {"vgcreate", "-s", "32", "vg2", "/dev/sdb", "/dev/sdc"}}));
        // The orphan PV may join a group.
        name = "data";
        // sdg is a PV that belongs to no group, so it may be used; the name that was given is kept
        // unchanged.
        QVERIFY(lvm.vgCreate(err, name, {"/dev/sdg"}));
        QCOMPARE(name, QString("data"));
        // A volume of the agent's own tree below /mnt is not the system:
        // the free partition beside it may.
        name = "more";
        // sdp1 is mounted at /mnt/vg9/data, which has the agent's /mnt/<vg>/<lv> form, unlike sdo1
        // on /mnt itself, so sdp2 stays free.
        QVERIFY2(lvm.vgCreate(err, name, {"/dev/sdp2"}), qPrintable(err.errmsg()));
    }

    // Each row names the operation, the group name, the devices, the expected error code and
    // message; an empty message means only the code is compared.
    void refusals_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // /dev/busy alone would be refused as in use, so the name-exists code shows that the name
        // is checked before the devices.
        QTest::newRow("existing name") << "create" << "vg1" << QStringList{"/dev/busy"} << 9993 << "指定的卷组名已存在";
        QTest::newRow("no devices") << "create" << "" << QStringList() << 9995 << "缺少磁盘设备";
        QTest::newRow("bad name") << "create" << "../etc" << QStringList{"/dev/sdb"} << 9995 << "";
        QTest::newRow("dash name") << "create" << "-ay" << QStringList{"/dev/sdb"} << 9995 << "";
        // The first device is valid and the second is not: the whole call is refused, and
        // refusals() checks that sdb was not wiped either.
        QTest::newRow("not a block device") << "create" << "" << QStringList{"/dev/sdb", "/dev/file"} << 9995 << "不是块设备: /dev/file";
        QTest::newRow("in use") << "create" << "" << QStringList{"/dev/sdb", "/dev/busy"} << 9982 << "磁盘设备被占用中: /dev/busy";
        QTest::newRow("system disk") << "create" << "" << QStringList{"/dev/sdb", "/dev/sda"} << 9982 << "磁盘设备被占用中: /dev/sda";
        QTest::newRow("mounted partition") << "create" << "" << QStringList{"/dev/sde"} << 9982 << "磁盘设备被占用中: /dev/sde";
        QTest::newRow("PV of a group") << "create" << "" << QStringList{"/dev/sdf"} << 9982 << "磁盘设备被占用中: /dev/sdf";
        // dm-7 is the node behind /dev/mapper/cryptpv, which pvscan lists as a member of vg2.
        QTest::newRow("a mapped PV of a group by its node") << "create" << "" << QStringList{"/dev/dm-7"} << 9982
                                                            << "磁盘设备被占用中: /dev/dm-7";
        QTest::newRow("extend unknown") << "extend" << "vg9" << QStringList{"/dev/sdb"} << 9994 << "卷组名不存在";
        QTest::newRow("extend bad name") << "extend" << "a/b" << QStringList{"/dev/sdb"} << 9995 << "";
        QTest::newRow("extend no devices") << "extend" << "vg1" << QStringList() << 9995 << "缺少磁盘设备";
        QTest::newRow("extend in use") << "extend" << "vg1" << QStringList{"/dev/busy"} << 9982 << "磁盘设备被占用中: /dev/busy";
        // The disk of /, /boot, /boot/efi or active swap is the system's,
        // every partition of it too, mounted or not.
        QTest::newRow("partition of the root disk") << "create" << "" << QStringList{"/dev/sdb", "/dev/sda2"} << 9982
                                                    << "磁盘设备被占用中: /dev/sda2";
        QTest::newRow("partition of the boot disk") << "create" << "" << QStringList{"/dev/sdh2"} << 9982 << "磁盘设备被占用中: /dev/sdh2";
        QTest::newRow("partition of the EFI disk") << "create" << "" << QStringList{"/dev/sdi2"} << 9982 << "磁盘设备被占用中: /dev/sdi2";
        QTest::newRow("partition of the swap disk") << "create" << "" << QStringList{"/dev/sdj2"} << 9982 << "磁盘设备被占用中: /dev/sdj2";
        QTest::newRow("extend by the root disk") << "extend" << "vg1" << QStringList{"/dev/sda2"} << 9982 << "磁盘设备被占用中: /dev/sda2";
        // So is a disk with anything mounted outside the agent's /mnt/<vg>/<lv>.
        QTest::newRow("partition of the /var disk") << "create" << "" << QStringList{"/dev/sdk2"} << 9982 << "磁盘设备被占用中: /dev/sdk2";
        QTest::newRow("partition of the /usr disk") << "extend" << "vg1" << QStringList{"/dev/sdl2"} << 9982 << "磁盘设备被占用中: /dev/sdl2";
        QTest::newRow("partition of the /tolvik disk") << "create" << "" << QStringList{"/dev/sdm2"} << 9982
                                                       << "磁盘设备被占用中: /dev/sdm2";
        QTest::newRow("partition of a stick on /media") << "create" << "" << QStringList{"/dev/sdn2"} << 9982
                                                        << "磁盘设备被占用中: /dev/sdn2";
        QTest::newRow("partition of the /mnt disk") << "create" << "" << QStringList{"/dev/sdo2"} << 9982 << "磁盘设备被占用中: /dev/sdo2";
        // Whatever is built on the system disk is the system's: named by a
        // link, the device is answered by its node.
        QTest::newRow("a volume of the system's group") << "create" << "" << QStringList{"/dev/sysvg/data"} << 9982
                                                        << "磁盘设备被占用中: /dev/dm-0";
        QTest::newRow("the same volume by its mapper name") << "extend" << "vg1" << QStringList{"/dev/mapper/sysvg-data"} << 9982
                                                            << "磁盘设备被占用中: /dev/dm-0";
        QTest::newRow("an array on the system disk") << "create" << "" << QStringList{"/dev/md5"} << 9982 << "磁盘设备被占用中: /dev/md5";
        QTest::newRow("a mapping on the system disk") << "extend" << "vg1" << QStringList{"/dev/mapper/sdcrypt"} << 9982
                                                      << "磁盘设备被占用中: /dev/dm-1";
        // A path with no file at all gets the same answer as the regular file /dev/file.
        QTest::newRow("a path that names no device") << "create" << "" << QStringList{"/tmp/none"} << 9995 << "不是块设备: /tmp/none";
        // Named after a /dev entry that is not a group's own links: removing
        // it would take another's files (and let vgcreate pass the name).
        QTest::newRow("a device's name") << "create" << "null" << QStringList{"/dev/sdb"} << 9995 << "卷组名与/dev下已有的文件冲突: null";
        QTest::newRow("a directory of devices") << "create" << "pts" << QStringList{"/dev/sdb"} << 9995 << "卷组名与/dev下已有的文件冲突: pts";
        // Remove takes no devices, so only the name can be refused.
        QTest::newRow("remove unknown") << "remove" << "vg9" << QStringList() << 9994 << "卷组名不存在";
        QTest::newRow("remove bad name") << "remove" << ".." << QStringList() << 9995 << "";
    }
    void refusals()
    {
        QFETCH(QString, op);
        QFETCH(QString, name);
        QFETCH(QStringList, devs);
        QFETCH(int, code);
        QFETCH(QString, message);
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        bool ok = true;
        // Any op other than create or extend is treated as a remove.
        if (op == "create")
            ok = lvm.vgCreate(err, name, devs);
        else if (op == "extend")
            ok = lvm.vgExtend(err, name, devs);
        else
            ok = lvm.vgRemove(err, name);
        QVERIFY(!ok);
        QCOMPARE(err.errcode(), code);
        if (!message.isEmpty())
            QCOMPARE(err.errmsg(), message);
        // Every refusal must come before the first write: an empty change list means no device was
        // wiped and no group was altered.
        QCOMPARE(changes(), QList<QStringList>());
    }

    // A path is resolved once, to the kernel's node of its device: a link
    // the caller turns to the system disk after the checks (here: as the
    // first tool runs) never reaches a tool, which all get the free disk's
    // node.
    void linkFlippedAfterChecks_data()
    {
        QTest::addColumn<QString>("op");
        QTest::newRow("vg_create") << "create";
        QTest::newRow("vg_extend") << "extend";
    }
    void linkFlippedAfterChecks()
    {
        QFETCH(QString, op);
        // The wipefs hook is added before rules(), so it takes precedence over the plain wipefs
        // answer that rules() adds.
        fake->clearRules();
        fake->onCall([](const QStringList &argv) { return argv.value(0) == "wipefs"; },
                     [this](const HX2ProcessCall &) {
                         // The link is turned to the system disk while the first tool runs, that
                         // is, after every check has already passed.
                         fake->setDeviceLink("/tmp/evil", "/dev/sda");
                         return FakeAnswer::ok();
                     });
        rules();
        // Before the call, /tmp/evil leads to the free disk sdb, so the checks accept it.
        fake->setDeviceLink("/tmp/evil", "/dev/sdb");
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QString name = "vg9";
        QVERIFY2(op == "create" ? lvm.vgCreate(err, name, {"/tmp/evil"}) : lvm.vgExtend(err, "vg1", {"/tmp/evil"}),
                 qPrintable(err.errmsg()));
        // Every write, including the last one, names /dev/sdb, the node resolved before the flip.
        const QStringList last = op == "create" ? QStringList{"vgcreate", "-s", "32", "vg9", "/dev/sdb"}
                                                : QStringList{"vgextend", "vg1", "/dev/sdb"};
        QCOMPARE(changes(), (QList<QStringList>{{"wipefs", "-a", "/dev/sdb"},
                                                {"dd", "bs=512K", "count=10", "if=/dev/zero", "of=/dev/sdb"},
                                                last}));
        // The checks asked about the node too.
        for (const QStringList &argv : fake->argvs())
            QVERIFY2(!argv.contains("/tmp/evil"), qPrintable(argv.join(' ')));
    }

    // Without lsblk's device tree the system disk cannot be told: nothing
    // is wiped.
    void noDeviceTreeNoGroup()
    {
        fake->clearRules();
        // Registered before rules(), so this failing lsblk overrides the tree that rules() would
        // serve.
        fake->onProgram("lsblk", FakeAnswer::fail(1, "lsblk: cannot read /sys/dev/block\n"));
        rules();
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QString name;
        QVERIFY(!lvm.vgCreate(err, name, {"/dev/sdb"}));
        // Without the tree, creation fails with the same code the tool-failure test expects,
        // rather than a refusal code.
        QCOMPARE(err.errcode(), 9999);
        QVERIFY(!lvm.vgExtend(err, "vg1", {"/dev/sdb"}));
        QCOMPARE(err.errcode(), 9999);
        QCOMPARE(changes(), QList<QStringList>());
    }

    void extendKeepsLinksAndPassesNoOptions()
    {
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(lvm.vgExtend(err, "vg1", {"/dev/sdb"}));
        // Only the last change is compared, because wipefs and dd come before it; vgextend gets no
        // -s or any other option.
        QCOMPARE(changes().last(), (QStringList{"vgextend", "vg1", "/dev/sdb"}));
    }

    void toolFailuresCarryStandardError()
    {
        fake->clearRules();
        // Both fixtures hold captured standard error, and the failures are registered ahead of
        // rules() so that they win over its success answers.
        fake->onProgram("vgcreate", FakeAnswer::fail(5, fixture("vgcreate-s32-device-already-pv.stderr.txt")));
        fake->onProgram("vgremove", FakeAnswer::fail(5, fixture("vgremove-with-mounted-lv.stderr.txt")));
        rules();
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QString name = "vg9";
        QVERIFY(!lvm.vgCreate(err, name, {"/dev/sdb"}));
        QCOMPARE(err.errcode(), 9999);
        // A name that was given is left unchanged when the tool fails.
        QCOMPARE(name, QString("vg9"));
        QVERIFY(!err.errmsg().isEmpty());
        QVERIFY(!lvm.vgRemove(err, "vg1"));
        QCOMPARE(err.errcode(), 9999);
        // vg2/share comes from the fixture's text, not from this test's groups: the message is
        // taken from vgremove's standard error.
        QCOMPARE(err.errmsg(), QString("Logical volume vg2/share contains a filesystem in use."));
        // vgRemove runs vgreduce -y --removemissing on the group exactly once before vgremove,
        // even though vgremove then fails.
        QCOMPARE(fake->count({"vgreduce", "-y", "--removemissing", "vg1"}), 1);
    }
};

QTEST_MAIN(TestEkLvmGroup)
#include "tst_eklvmgroup.moc"
