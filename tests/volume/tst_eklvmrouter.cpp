// The LVM and storage commands through their routers, and the volume
// creation pipeline's tool runs, on the fake runner.
#include "ekdeviceclaims.h"
#include "eklvm.h"
#include "eklvmrouter.h"
#include "ekstorage.h"
#include "ekstoragerouter.h"
#include "fakerunner.h"
#include "hx2file.h"
#include "testutil.h"
#include "ekvolumetables.h"
#include "privatemounts.h"
#include "routercall.h"
#include "volumetest.h"
#include "tsansuppressions.h"
#include "volumetablefiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The same tags query as in the report tests. init answers any call that starts with it from
// m_volumes.
const QStringList kTags{"lvs", "--noheading", "--separator", ":", "-o", "vg_name,lv_name,lv_path,lv_dm_path,lv_tags"};

// lsblk's tree: sda holds / on its partition 1; sdb is free.
QByteArray systemTree()
{
    // Builds one lsblk entry, each 536870912 bytes (512 MiB). The children key is only added when
    // children are given.
    auto node = [](const QString &name, const QString &type, const QJsonValue &mount, const QJsonArray &children = QJsonArray()) {
        QJsonObject o{{"name", name}, {"path", "/dev/" + name}, {"type", type}, {"size", 536870912}, {"mountpoint", mount}};
        if (!children.isEmpty())
            o.insert("children", children);
        return o;
    };
    // sda1 mounted at / makes sda the system disk, and sda2 is a second, unmounted partition on
    // it. sdb has no partitions and no mount.
    const QJsonArray devices{node("sda", "disk", QJsonValue(), {node("sda1", "part", "/"), node("sda2", "part", QJsonValue())}),
                             node("sdb", "disk", QJsonValue())};
    return QJsonDocument(QJsonObject{{"blockdevices", devices}}).toJson();
}

} // namespace

// init gives each slot a fresh fake runner and volume tables in the temporary directory, and
// cleanup uninstalls the runner. A test adjusts the answers by assigning the member fields that
// init's callbacks read.
class TestEkLvmRouter : public QObject
{
    Q_OBJECT

private:
    // Installed in init for each test and uninstalled in cleanup.
    std::shared_ptr<FakeRunner> fake;
    // Holds the volume tables that init points EkVolumeTables at.
    QTemporaryDir m_dir;
    // init's callbacks read these four fields at each call, so assigning one inside a test changes
    // every later answer without registering a new stub.
    QString m_volumes;  // what lvs lists for toVolume
    QByteArray m_free;  // what vgs reports as free
    QByteArray m_parted;  // parted's listing of the volume
    FakeAnswer m_lsblk;   // lsblk's device tree

    // Every run whose program is not a known reader, in call order. These are the runs that
    // create, encrypt, tag, format or mount. A test that must change nothing compares this list to
    // empty.
    QList<QStringList> changes() const
    {
        QList<QStringList> out;
        // Any program not named here counts as a change, including mkdir, mount and cryptsetup.
        static const QStringList readers{"lvs", "vgs", "findmnt", "systemctl", "parted", "lsblk", "pvscan", "df"};
        for (const QStringList &a : fake->argvs()) {
            if (!readers.contains(a.first()))
                out.append(a);
        }
        return out;
    }

private slots:
    // The pipeline makes its mount points under /mnt. The whole test case fails at once if /mnt
    // cannot be covered.
    void initTestCase() { QVERIFY(tmpfsOver("/mnt")); }

    void init()
    {
        // Points the volume tables at this test's temporary directory before any router or EkLvm
        // reads their paths.
        volumeTablesIn(m_dir.path());
        // By default, vg1 holds one volume, data, with no tags.
        m_volumes = "  vg1:data:/dev/vg1/data:/dev/mapper/vg1-data:\n";
        // Each test gets a fresh runner, so stubs and recorded calls from the previous test do not
        // carry over.
        fake = FakeRunner::install();
        // Only the first kTags.size() words are compared, so a tags query with extra arguments
        // after them is still answered.
        fake->onCall([](const QStringList &a) { return a.mid(0, kTags.size()) == kTags; },
                     [this](const HX2ProcessCall &) { return FakeAnswer::ok(m_volumes.toUtf8()); });
        // 2097152000 bytes is 2000 MiB of free space.
        m_free = "  2097152000B\n";
        fake->onCall([](const QStringList &a) { return a.value(0) == "vgs" && a.contains("vg_free"); },
                     [this](const HX2ProcessCall &) { return FakeAnswer::ok(m_free); });
        // mkdir calls go to passThrough instead of getting a canned answer.
        fake->onCall([](const QStringList &a) { return a.value(0) == "mkdir"; }, passThrough);
        // By default findmnt fails. Tests that run the pipeline through mounting switch it to an
        // empty filesystem list.
        fake->onProgram("findmnt", FakeAnswer::fail(1));
        fake->onProgram("systemctl", FakeAnswer::ok());
        // parted's listing is read from m_parted at each call.
        m_parted = fixture("parted-print-lv-ext4.txt");
        fake->onCall([](const QStringList &a) { return a.value(0) == "parted"; },
                     [this](const HX2ProcessCall &) { return FakeAnswer::ok(m_parted); });
        // The volume's node and udev's links to it.
        fake->setBlockDevices({"/dev/dm-0", "/dev/mapper/vg1-data_crypt", "/dev/sdb"});
        // Both of the volume's udev names lead to dm-0, the node that cryptsetup is expected to
        // work on.
        fake->setDeviceLink("/dev/vg1/data", "/dev/dm-0");
        fake->setDeviceLink("/dev/mapper/vg1-data", "/dev/dm-0");
        // lsblk answers with systemTree unless a test assigns m_lsblk.
        m_lsblk = FakeAnswer::ok(systemTree());
        fake->onCall([](const QStringList &a) { return a.value(0) == "lsblk"; }, [this](const HX2ProcessCall &) { return m_lsblk; });
        // Any other program succeeds with no output.
        fake->setDefault(FakeAnswer::ok());
    }
    void cleanup() { FakeRunner::uninstall(); }

    void slotsInOrderAndHelpDoesNothing()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QMetaObject *meta = router.metaObject();
        QStringList names;
        // Counting from methodOffset takes only the methods EkLvmRouter declares itself, not those
        // inherited from QObject.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
            names.append(QString::fromLatin1(meta->method(i).name()));
        // Each slot is a command registered under its name, in order.
        const QStringList expected = router.commands();
        // A slot added without being registered as a command, or registered out of order, makes
        // this comparison fail.
        QCOMPARE(names, expected);
        for (const QString &name : expected) {
            // Every command gets enough parameters to pass its checks, so the help flag alone
            // decides the reply.
            QJsonObject help = request(name, {{"vg", "vg1"}, {"lv", "a"}, {"type", "linear"}, {"fstype", "ext4"}});
            help.insert("help", true);
            QCOMPARE(call(router, help), (QJsonObject{{"err", 9972}}));
        }
        // No tool ran for any help request.
        QCOMPARE(fake->calls().size(), 0);
    }

    void usages_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // Each row gives a command, its parameters, the expected error code and message. An empty
        // message means only the code is checked.
        QTest::newRow("vg_create no devs") << "vg_create" << QJsonObject{{"devs", QJsonArray()}} << 9995 << "请指定磁盘设备(devs[])";
        QTest::newRow("vg_extend no devs") << "vg_extend" << QJsonObject{{"name", "vg1"}} << 9995 << "请指定卷组名(name)并指定磁盘设备(devs[])";
        QTest::newRow("vg_extend no name") << "vg_extend" << QJsonObject{{"devs", QJsonArray{"/dev/sdb"}}} << 9995
                                           << "请指定卷组名(name)并指定磁盘设备(devs[])";
        QTest::newRow("vg_remove blanks") << "vg_remove" << QJsonObject{{"name", "   "}} << 9995 << "请指定卷组名(name)";
        QTest::newRow("vg_member no name") << "vg_member" << QJsonObject() << 9995 << "请指定卷组名(name)";
        QTest::newRow("vgcache_remove no dev") << "vgcache_remove" << QJsonObject() << 9995 << "请指定卷组名(name)";
        QTest::newRow("lv_create no type") << "lv_create" << QJsonObject{{"vg", "vg1"}, {"lv", "a"}} << 9995
                                           << "请指定卷组名(vg)、卷名(lv)、类型(type)、可选尺寸(size)";
        QTest::newRow("lv_creating no lv") << "lv_creating" << QJsonObject{{"vg", "vg1"}, {"type", "thin"}} << 9995
                                           << "请指定卷组名(vg)、卷名(lv)、类型(type)、可选尺寸(size)";
        QTest::newRow("lv_created no lv") << "lv_created" << QJsonObject{{"vg", "vg1"}} << 9995 << "请指定卷组名(vg)、卷名(lv)";
        QTest::newRow("lvcache_detail no vg") << "lvcache_detail" << QJsonObject{{"lv", "a"}} << 9995 << "请指定卷组名(vg)、卷名(lv)";
        QTest::newRow("lv_create zfs") << "lv_create" << QJsonObject{{"vg", "vg1"}, {"lv", "a"}, {"type", "linear"}, {"fstype", "zfs"}}
                                       << 9995 << "不支持指定的文件分区类型(fstype)";
        // A volume name that reaches outside its group is refused with 9995; the message text is
        // not checked.
        QTest::newRow("lv_create bad lv") << "lv_create" << QJsonObject{{"vg", "vg1"}, {"lv", "../x"}, {"type", "linear"}, {"fstype", "ext4"}}
                                          << 9995 << "";
        QTest::newRow("lv_create newline pwd")
            << "lv_create" << QJsonObject{{"vg", "vg1"}, {"lv", "a"}, {"type", "linear"}, {"fstype", "ext4"}, {"pwd", "a\nb"}} << 9995 << "";
        QTest::newRow("lvcache_detail selection") << "lvcache_detail" << QJsonObject{{"vg", "vg1"}, {"lv", "a||lv_name=b"}} << 9995 << "";
        QTest::newRow("vg_member bad name") << "vg_member" << QJsonObject{{"name", "-a"}} << 9995 << "";
        // A path that is not a block device is named in the message.
        QTest::newRow("vgcache_remove not a device") << "vgcache_remove" << QJsonObject{{"dev", "/etc/passwd"}} << 9995
                                                     << "不是块设备: /etc/passwd";
    }
    void usages()
    {
        QFETCH(QString, command);
        QFETCH(QJsonObject, params);
        QFETCH(int, code);
        QFETCH(QString, message);
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QJsonObject reply = call(router, request(command, params));
        QCOMPARE(reply.value("err").toInt(), code);
        if (!message.isEmpty())
            QCOMPARE(reply.value("errmsg").toString(), message);
        // Reading tools may run, but none of the refused commands runs a changing tool.
        QCOMPARE(changes(), QList<QStringList>());
    }

    void simpleAnswers()
    {
        // The exact lvs query behind lv_inspect fails. Every other lvs call succeeds with empty
        // output.
        fake->on({"lvs", "-a", "--reportformat", "json", "--units", "m", "-o", "vg_name,lv_name,lv_attr,lv_size,dmpath"}, FakeAnswer::fail(5));
        fake->onPrefix({"lvs"}, FakeAnswer::ok());
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // With that query failing, lv_inspect answers 9951 with an empty results object.
        QCOMPARE(call(router, request("lv_inspect")), (QJsonObject{{"err", 9951}, {"results", QJsonObject()}}));
        // The remaining commands each give the fixed reply shown, given the empty lvs output.
        QCOMPARE(call(router, request("vgcache_secede")), (QJsonObject{{"err", 9931}}));
        QCOMPARE(call(router, request("vgcache_faulty")), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, request("vg_creating")), (QJsonObject{{"err", 9972}}));
        QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "a"}})), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, request("lvcache_detail", {{"vg", "vg1"}, {"lv", "a"}})), (QJsonObject{{"err", 9992}}));
    }

    void cacheRemovalFailureIsAnError()
    {
        // Every lvs query answers with a report that lists no volume.
        fake->onPrefix({"lvs"}, FakeAnswer::ok("{\"report\":[{\"lv\":[]}]}"));
        fake->setDevice("/dev/sdc", true, false);
        // A by-id link to sdc, so the command can be called by a link.
        fake->setDeviceLink("/dev/disk/by-id/ata-QEMU_SSD_QM00003", "/dev/sdc");
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        QCOMPARE(call(router, request("vgcache_remove", {{"dev", "/dev/sdc"}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/sdc"}}));
        // Named by a link, the device is answered by its kernel node.
        QCOMPARE(call(router, request("vgcache_remove", {{"dev", "/dev/disk/by-id/ata-QEMU_SSD_QM00003"}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/sdc"}}));
        // A partition of the system disk is never taken out of its group.
        fake->setBlockDevices({"/dev/sda2"});
        // sda2 is a partition of sda, which holds / in systemTree.
        QCOMPARE(call(router, request("vgcache_remove", {{"dev", "/dev/sda2"}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/sda2"}}));
        // None of the three refusals ran a changing tool.
        QCOMPARE(changes(), QList<QStringList>());
        fake->on({"pvscan", "-s"}, FakeAnswer::ok());
        // sdb is a free disk in systemTree. With pvscan -s answered, removing it succeeds.
        QCOMPARE(call(router, request("vgcache_remove", {{"dev", "/dev/sdb"}})), (QJsonObject{{"err", 0}}));
    }

    // The cache of the system's group (its other device is a partition of
    // the disk that holds /) is not taken out, though its device lies on a
    // disk of its own.
    void cacheOfTheSystemGroupKept()
    {
        // sysvg's cache metadata part and its spare cache both lie on sdb.
        fake->onPrefix({"lvs", "-a", "--reportformat", "json", "-o", "vg_name,lv_name,pool_lv,devices"},
                       FakeAnswer::ok(R"x({"report":[{"lv":[
                           {"vg_name":"sysvg","lv_name":"[sysvg_root_ssd_cache_cpool_cmeta]","pool_lv":"","devices":"/dev/sdb(0)"},
                           {"vg_name":"sysvg","lv_name":"sysvg_x_unused_cache","pool_lv":"","devices":"/dev/sdb(8)"}]}]})x"));
        // sysvg spans sda2, a partition of the system disk, and sdb.
        fake->on({"pvscan"}, FakeAnswer::ok("  PV /dev/sda2   VG sysvg   lvm2 [480.00 MiB / 0    free]\n"
                                            "  PV /dev/sdb    VG sysvg   lvm2 [480.00 MiB / 0    free]\n"));
        fake->setBlockDevices({"/dev/sda2"});
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // The refusal names the group, not the device.
        QCOMPARE(call(router, request("vgcache_remove", {{"dev", "/dev/sdb"}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "卷组被系统占用中: sysvg"}}));
        QCOMPARE(changes(), QList<QStringList>());
    }

    void cacheDetail()
    {
        // Any call that selects lv_name=data is answered with the recorded cache detail.
        fake->onCall([](const QStringList &a) { return a.contains("lv_name=data"); },
                     [](const HX2ProcessCall &) { return FakeAnswer::fixture("lvs-a-json-cache-detail.json"); });
        fake->on({"lvs", "-a", "--reportformat", "json", "-o", "lv_name,pool_lv,devices", "vg1"},
                 FakeAnswer::fixture("lvs-a-json-cache-dev-vg1.json"));
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QJsonObject reply = call(router, request("lvcache_detail", {{"vg", "vg1"}, {"lv", "data"}}));
        QCOMPARE(reply.value("err").toInt(), 0);
        const QJsonObject r = reply.value("results").toObject();
        // 360448 × 1024 is 369098752, i.e. 352 MiB. The reply gives the size as this number in
        // results.
        QCOMPARE(r.value("size").toDouble(), 360448.0 * 1024);
        QCOMPARE(r.value("lvpath").toString(), QString("/dev/sdb"));
        QCOMPARE(r.value("cache_mode").toString(), QString("writethrough"));
        // The raw lv_size column is not passed through into results.
        QVERIFY(!r.contains("lv_size"));
        const QStringList args = fake->argvs("lvs").value(0);
        // The detail query selects the volume by name through an lv_name= selection.
        QVERIFY(args.contains("lv_name=data"));
    }

    void faultyCacheReportsReboot()
    {
        // Plain lvs exits with status 0 but writes the missing-device text to stderr. The JSON
        // check and df are answered from recordings of the same state.
        fake->on({"lvs"}, FakeAnswer::fail(0, fixture("lvs-missing-pv.stderr.txt")));
        fake->on({"lvs", "-a", "--reportformat", "json", "-o", "vg_name,lv_name,pool_lv,devices,lv_dm_path"},
                 FakeAnswer::fixture("lvs-a-json-faulty-check-missing-pv.json"));
        fake->on({"df", "-T", "-BM"}, FakeAnswer::fixture("df-T-BM-missing-pv.txt"));
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // Together, these answers give 9951 with reboot set to 1.
        QCOMPARE(call(router, request("vgcache_faulty")), (QJsonObject{{"err", 9951}, {"results", QJsonObject{{"reboot", 1}}}}));
    }

    void allLoadWithMounts()
    {
        // The full report and df are the only stubbed answers. The mount fields in the reply come
        // from the df recording.
        fake->on({"lvm", "fullreport", "--reportformat", "json", "--units", "m", "-a"}, FakeAnswer::fixture("lvm-fullreport-thin-cache.json"));
        fake->on({"df", "-T", "-BM"}, FakeAnswer::fixture("df-T-BM.txt"));
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QJsonObject reply = call(router, request("lvm_alload"));
        QCOMPARE(reply.value("err").toInt(), 0);
        const QJsonObject lvs = reply.value("results").toObject().value("vg1").toObject().value("lvs").toObject();
        // The encrypted volume is reported at its /mnt/<group>/<volume> mount point.
        QCOMPARE(lvs.value("secret").toObject().value("mountpoint").toString(), QString("/mnt/vg1/secret"));
        QCOMPARE(lvs.value("data").toObject().value("fssize").toString(), QString("288M"));
        // fssize and fsrate also come from df's line for the volume.
        QCOMPARE(lvs.value("data").toObject().value("fsrate").toDouble(), 24.0);
        // The raw volume lun0 gets no mountpoint key at all.
        QVERIFY(!lvs.value("lun0").toObject().contains("mountpoint"));
    }

    void storageMountpoints()
    {
        // Two lines are added to the recorded df: one mount at /mnt/vg1 and one at
        // /mnt/vg1/data/sub.
        fake->on({"df", "-T", "-BM"}, FakeAnswer::ok(fixture("df-T-BM.txt") + "/dev/mapper/x ext4 10M 1M 9M 10% /mnt/vg1\n"
                                                                            "/dev/mapper/y ext4 1024M 512M 512M 37% /mnt/vg1/data/sub\n"),
                 1);
        const QJsonObject list = EkStorage().mountpoints();
        // Neither added line appears. Only mounts at the /mnt/<group>/<volume> depth are expected
        // in the list.
        QCOMPARE(list.keys(), (QStringList{"/mnt/vg1/btrvol", "/mnt/vg1/data", "/mnt/vg1/extvol", "/mnt/vg1/ntfsvol", "/mnt/vg1/secret",
                                           "/mnt/vg1/tvol", "/mnt/vg2/share"}));
        // Group, volume and device-mapper path are all expected for each mount point.
        const QJsonObject share = list.value("/mnt/vg2/share").toObject();
        QCOMPARE(share.value("vg").toString(), QString("vg2"));
        QCOMPARE(share.value("lv").toString(), QString("share"));
        QCOMPARE(share.value("dmpath").toString(), QString("/dev/mapper/vg2-share"));
        QCOMPARE(share.value("rate").toDouble(), 24.0);
        // A new df answer with a single line, for the router call.
        fake->on({"df", "-T", "-BM"}, FakeAnswer::ok("Filesystem Type 1M-blocks Used Available Use% Mounted on\n"
                                                     "/dev/mapper/vg1-a ext4 1024M 512M 512M 37% /mnt/vg1/a\n"));
        EkStorageRouter router;
        const QJsonObject reply = call(router, request("storage_mountpoints"));
        QCOMPARE(reply.value("err").toInt(), 0);
        const QJsonObject a = reply.value("results").toObject().value("/mnt/vg1/a").toObject();
        // 1024M is shown as "1 GB", 512M as "512 MB", and Use% 37 becomes a rate of 37.
        QCOMPARE(a.value("size").toString(), QString("1 GB"));
        QCOMPARE(a.value("used").toString(), QString("512 MB"));
        QCOMPARE(a.value("rate").toDouble(), 37.0);
        QJsonObject help = request("storage_mountpoints");
        help.insert("help", 1);
        // A help flag given as the integer 1 gets the same 9972 reply as true does in the slot
        // test above.
        QCOMPARE(call(router, help), (QJsonObject{{"err", 9972}}));
    }

    // lvcreate argument lists: type x fstype x size x free space.
    void creationArguments_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("fstype");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("free");
        QTest::addColumn<QList<QStringList>>("runs");
        const QString pool = "vg1/data_thinpool";
        // A size of 0 takes all free space with -l 100%FREE.
        QTest::newRow("linear all free") << "linear" << "ext4" << 0 << "0B"
                                         << QList<QStringList>{{"lvcreate", "-y", "-l", "100%FREE", "-n", "data", "vg1"}};
        // Requested sizes below a filesystem's floor are raised: 10 becomes 128 for btrfs and 32
        // for ext4, while lun keeps its 100.
        QTest::newRow("linear btrfs raised") << "linear" << "btrfs" << 10 << "0B"
                                             << QList<QStringList>{{"lvcreate", "-y", "-L", "128", "-n", "data", "vg1"}};
        QTest::newRow("linear ext4 raised") << "linear" << "ext4" << 10 << "0B"
                                            << QList<QStringList>{{"lvcreate", "-y", "-L", "32", "-n", "data", "vg1"}};
        QTest::newRow("linear lun") << "linear" << "lun" << 100 << "0B"
                                    << QList<QStringList>{{"lvcreate", "-y", "-L", "100", "-n", "data", "vg1"}};
        // A thin volume takes two runs: the pool vg1/data_thinpool, then the virtual volume inside
        // it. 1000 of 2000 MiB free is about 50%, so the pool is made at 1000.
        QTest::newRow("thin sized") << "thin" << "ext4" << 1000 << "2097152000B"
                                    << QList<QStringList>{{"lvcreate", "-y", "-T", "-L", "1000", pool},
                                                          {"lvcreate", "-y", "-V", "1000", "-T", pool, "-n", "data"}};
        // 1090519040 bytes is 1040 MiB, and 1000/1040 is about 96.2%, above 96%. The pool
        // therefore takes all free space, and the volume gets -V 128, not the requested 1000.
        QTest::newRow("thin above 96%") << "thin" << "ext4" << 1000 << "1090519040B"
                                        << QList<QStringList>{{"lvcreate", "-y", "-T", "-l", "100%FREE", pool},
                                                              {"lvcreate", "-y", "-V", "128", "-T", pool, "-n", "data"}};
        // A size of 0 also gives a pool over all free space and the same -V 128 volume.
        QTest::newRow("thin all free") << "thin" << "ext4" << 0 << "2097152000B"
                                       << QList<QStringList>{{"lvcreate", "-y", "-T", "-l", "100%FREE", pool},
                                                             {"lvcreate", "-y", "-V", "128", "-T", pool, "-n", "data"}};
    }
    void creationArguments()
    {
        QFETCH(QString, type);
        QFETCH(QString, fstype);
        QFETCH(int, size);
        QFETCH(QString, free);
        QFETCH(QList<QStringList>, runs);
        // init's vgs callback reads m_free, so each row sets the free space that lvCreate sees.
        m_free = free.toUtf8();
        // The pool size query is answered from a recording in bytes.
        fake->on({"lvs", "vg1/data_thinpool", "--noheading", "-o", "lv_size", "--units", "b"}, FakeAnswer::fixture("lvs-thinpool-size-bytes.txt"));
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(lvm.lvCreate(err, "vg1", "data", type, fstype, size));
        // Only the lvcreate runs are compared, in order.
        QCOMPARE(fake->argvs("lvcreate"), runs);
    }

    void pipelineEncryptedXfs()
    {
        // The volume is listed with the crypt tag once it exists.
        m_volumes = "  vg1:data:/dev/vg1/data:/dev/mapper/vg1-data:crypt\n";
        // "xfs " is padded to four characters so the listing keeps ext4's column widths.
        m_parted = fixture("parted-print-lv-ext4.txt").replace("ext4", "xfs ");
        // findmnt reports nothing mounted.
        fake->onProgram("findmnt", FakeAnswer::ok("{\"filesystems\": []}"));
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QJsonObject reply = call(router, request("lv_create", {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "xfs"},
                                                                  {"size", 400}, {"pwd", " p w "}}));
        QCOMPARE(reply, (QJsonObject{{"err", 0}}));
        const QList<QStringList> all = changes();
        // The first change is lvcreate at the requested 400.
        QCOMPARE(all.value(0), (QStringList{"lvcreate", "-y", "-L", "400", "-n", "data", "vg1"}));
        // cryptsetup works on the volume's node; LVM and the tables name it.
        QCOMPARE(all.value(1), (QStringList{"cryptsetup", "-q", "-c", "aes-xts-plain64", "luksFormat", "/dev/dm-0"}));
        // The passphrase goes to cryptsetup on stdin with its spaces kept and a newline appended.
        QCOMPARE(fake->calls().at(fake->argvs().indexOf(all.value(1))).input, QByteArray(" p w \n"));
        // The open container is mapped as <group>-<volume>_crypt.
        QCOMPARE(all.value(2), (QStringList{"cryptsetup", "luksOpen", "/dev/dm-0", "vg1-data_crypt"}));
        // The crypt tag is added before mkfs runs, and the filesystem tag after it.
        QCOMPARE(all.value(3), (QStringList{"lvchange", "-y", "/dev/vg1/data", "--addtag", "crypt"}));
        // mkfs works on the open container, with a 4096-byte block size.
        QCOMPARE(all.value(4), (QStringList{"mkfs.xfs", "-f", "-q", "-b", "size=4096", "/dev/mapper/vg1-data_crypt"}));
        QCOMPARE(all.value(5), (QStringList{"lvchange", "-y", "/dev/vg1/data", "--addtag", "xfs"}));
        // The open container is mounted at the volume's /mnt path with quota options.
        QCOMPARE(fake->argvs("mount").value(0), (QStringList{"mount", "-t", "xfs", "-o", "nofail,defaults,usrquota,grpquota", "/dev/mapper/vg1-data_crypt",
                                            "/mnt/vg1/data"}));
        // The last change grows the filesystem at its mount point.
        QCOMPARE(all.last(), (QStringList{"xfs_growfs", "/mnt/vg1/data"}));
        // The open container is what boot mounts: its fstab line, the only
        // one of a table that held none, and the crypttab line with the key
        // file that opens it.
        QCOMPARE(fileBytes(EkVolumeTables::paths().fstab),
                 QByteArray("/dev/mapper/vg1-data_crypt /mnt/vg1/data xfs nofail,defaults,usrquota,grpquota 0 0"));
        // The key file is named after the mapping and lives in the tables' keyDir.
        const QString key = EkVolumeTables::paths().keyDir + "/lvm.vg1-data_crypt.pass";
        QCOMPARE(fileBytes(EkVolumeTables::paths().crypttab), ("vg1-data_crypt /dev/vg1/data " + key).toUtf8());
        // The key file holds the passphrase without the newline that was sent on stdin.
        QCOMPARE(fileBytes(key), QByteArray(" p w "));
    }

    // Device paths and group and volume names holding a control character
    // are refused before anything looks at them.
    void controlCharactersInNamesRefused_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("key");
        // A NUL is appended to a valid device path.
        const QString nul = QStringLiteral("/dev/sdb") + QChar(0);
        QTest::newRow("vg_create device") << "vg_create" << QJsonObject{{"devs", QJsonArray{nul}}} << "devs";
        QTest::newRow("vg_create name") << "vg_create" << QJsonObject{{"name", "vg1\n"}, {"devs", QJsonArray{"/dev/sdb"}}} << "name";
        QTest::newRow("vg_extend name") << "vg_extend" << QJsonObject{{"name", QStringLiteral("vg1") + QChar(0)}, {"devs", QJsonArray{"/dev/sdb"}}}
                                        << "name";
        // Only the second device of the list carries a tab.
        QTest::newRow("vg_extend device") << "vg_extend" << QJsonObject{{"name", "vg1"}, {"devs", QJsonArray{"/dev/sdb", "/dev/sdc\t"}}} << "devs";
        // 0x7f (DEL) counts as a control character.
        QTest::newRow("vg_remove") << "vg_remove" << QJsonObject{{"name", QStringLiteral("vg1") + QChar(0x7f)}} << "name";
        QTest::newRow("vg_member") << "vg_member" << QJsonObject{{"name", QStringLiteral("vg1") + QChar(0)}} << "name";
        QTest::newRow("vgcache_remove") << "vgcache_remove" << QJsonObject{{"dev", nul}} << "dev";
        QTest::newRow("lv_create group") << "lv_create" << QJsonObject{{"vg", QStringLiteral("vg1") + QChar(1)}, {"lv", "a"}, {"type", "linear"}, {"fstype", "ext4"}}
                                         << "vg";
        // 0x85, a C1 control character, is refused too.
        QTest::newRow("lv_creating volume") << "lv_creating" << QJsonObject{{"vg", "vg1"}, {"lv", QStringLiteral("a") + QChar(0x85)}, {"type", "linear"}, {"fstype", "ext4"}}
                                            << "lv";
        QTest::newRow("lv_created") << "lv_created" << QJsonObject{{"vg", "vg1"}, {"lv", QStringLiteral("a") + QChar(0)}} << "lv";
        QTest::newRow("lvcache_detail") << "lvcache_detail" << QJsonObject{{"vg", "vg1\r"}, {"lv", "a"}} << "vg";
    }
    void controlCharactersInNamesRefused()
    {
        QFETCH(QString, command);
        QFETCH(QJsonObject, params);
        QFETCH(QString, key);
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // Every row gets the same message, ending with the name of the offending key.
        QCOMPARE(call(router, request(command, params)), (QJsonObject{{"err", 9995}, {"errmsg", "参数中含有控制字符: " + key}}));
        // Zero calls in total: the refusal comes before even the reading tools run.
        QCOMPARE(fake->calls().size(), 0);
    }

    // Sizes and block sizes are whole numbers, as JSON numbers or decimal
    // texts; anything else is refused before a tool runs ("abc" was read as
    // hexadecimal, 2748 MiB).
    void sizesAreWholeNumbers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        // Refused values: hexadecimal-looking and exponent text, a leading space, a unit suffix,
        // empty text, a fraction, a boolean, null, an array, an object, and 1e12.
        for (const QJsonValue &v : {QJsonValue("abc"), QJsonValue("0x40"), QJsonValue("1e3"), QJsonValue(" 100"), QJsonValue("100M"),
                                    QJsonValue(""), QJsonValue(1.5), QJsonValue(true), QJsonValue(), QJsonValue(QJsonArray{100}),
                                    QJsonValue(QJsonObject{{"size", 100}}), QJsonValue(1e12)}) {
            // Rows are named after the value's compact JSON inside an array; for example, "abc"
            // gives size ["abc"] and null gives size [null].
            const QByteArray shown = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
            QTest::addRow("size %s", shown.constData()) << "size" << v;
            QTest::addRow("block %s", shown.constData()) << "block" << v;
        }
    }
    void sizesAreWholeNumbers()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // The message differs by key, and the same message is expected from both commands.
        const QString message = key == "size" ? QStringLiteral("缺少参数或参数内容错误:size(卷大小MiB)")
                                              : QStringLiteral("缺少参数或参数内容错误:block(块大小)");
        for (const QString &command : {QString("lv_create"), QString("lv_creating")}) {
            // With fstype lun, a valid size would go straight to lvcreate, so any run here would
            // show up as a call.
            QJsonObject p{{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "lun"}};
            p.insert(key, value);
            QCOMPARE(call(router, request(command, p)), (QJsonObject{{"err", 9995}, {"errmsg", message}}));
        }
        // No tool ran for any refused value.
        QCOMPARE(fake->calls().size(), 0);
    }
    void sizesReadAsNumbers()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // An integer, a decimal text and a double with no fraction all read as 100.
        for (const QJsonValue &v : {QJsonValue(100), QJsonValue("100"), QJsonValue(100.0)}) {
            // Calls are cleared each round, so value(0) is this round's lvcreate.
            fake->clearCalls();
            QCOMPARE(call(router, request("lv_create", {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "lun"}, {"size", v}})),
                     (QJsonObject{{"err", 0}}));
            QCOMPARE(fake->argvs("lvcreate").value(0), (QStringList{"lvcreate", "-y", "-L", "100", "-n", "data", "vg1"}));
        }
        m_parted = fixture("parted-print-lv-ext4.txt").replace("ext4", "xfs ");
        fake->onProgram("findmnt", FakeAnswer::ok("{\"filesystems\": []}"));
        fake->clearCalls();
        // A block size given as text reaches mkfs.xfs as size=65536.
        QCOMPARE(call(router, request("lv_create", {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "xfs"}, {"block", "65536"}})),
                 (QJsonObject{{"err", 0}}));
        // With no passphrase, mkfs works on the volume's own device-mapper path.
        QCOMPARE(fake->argvs("mkfs.xfs").value(0), (QStringList{"mkfs.xfs", "-f", "-q", "-b", "size=65536", "/dev/mapper/vg1-data"}));
    }

    // A raw volume for the SAN made with a passphrase is a LUKS container,
    // open under its mapping and recorded to open again at boot.
    void lunWithPassphraseIsEncrypted()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        for (const QString &command : {QString("lv_create"), QString("lv_creating")}) {
            fake->clearCalls();
            // crypttab is removed so each round's file holds only its own line.
            QFile::remove(EkVolumeTables::paths().crypttab);
            QCOMPARE(call(router, request(command, {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "lun"}, {"pwd", "s e"}})),
                     (QJsonObject{{"err", 0}}));
            QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "data"}})), (QJsonObject{{"err", 0}}));
            // A lun gets no mkfs and no mount. The crypt tag is added by the /dev path, the lun
            // tag by group/volume.
            QCOMPARE(changes(), (QList<QStringList>{{"lvcreate", "-y", "-l", "100%FREE", "-n", "data", "vg1"},
                                                    {"cryptsetup", "-q", "-c", "aes-xts-plain64", "luksFormat", "/dev/dm-0"},
                                                    {"cryptsetup", "luksOpen", "/dev/dm-0", "vg1-data_crypt"},
                                                    {"lvchange", "-y", "/dev/vg1/data", "--addtag", "crypt"},
                                                    {"lvchange", "-y", "vg1/data", "--addtag", "lun"}}));
            // The passphrase is sent with a newline appended.
            QCOMPARE(fake->calls().at(fake->argvs().indexOf(changes().value(1))).input, QByteArray("s e\n"));
            const QString key = EkVolumeTables::paths().keyDir + "/lvm.vg1-data_crypt.pass";
            QCOMPARE(HX2File::readAll(EkVolumeTables::paths().crypttab), ("vg1-data_crypt /dev/vg1/data " + key).toUtf8());
            // The key file holds the passphrase without the newline.
            QCOMPARE(HX2File::readAll(key), QByteArray("s e"));
        }
    }

    // LUKS formatting never takes the system disk or a partition of it, and
    // not a device whose disk it cannot tell.
    void encryptionRefusesTheSystemDisk()
    {
        // The volume's path is sda2, a partition of the system disk.
        m_volumes = "  vg1:data:/dev/sda2:/dev/mapper/vg1-data:\n";
        fake->setBlockDevices({"/dev/sda2", "/dev/vg1/data"});  // free: only the disk stands in the way
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(!lvm.lvEncrypt(err, "vg1", "data", "secret"));
        // The refusal names the partition as the device in use.
        QCOMPARE(err.errcode(), 9982);
        QCOMPARE(err.errmsg(), QString("磁盘设备被占用中: /dev/sda2"));
        // Once lsblk fails, the disk of any device is unknown.
        m_lsblk = FakeAnswer::fail(1, "lsblk: cannot read /sys/dev/block\n");
        m_volumes = "  vg1:data:/dev/vg1/data:/dev/mapper/vg1-data:\n";
        QVERIFY(!lvm.lvEncrypt(err, "vg1", "data", "secret"));
        // When the disk cannot be told, the error is 9999 rather than 9982.
        QCOMPARE(err.errcode(), 9999);
        // Neither attempt ran a changing tool.
        QCOMPARE(changes(), QList<QStringList>());
    }

    // A volume of the system's own group (lsblk shows it below the system
    // disk) is the system's: it is never formatted for LUKS, whichever of
    // its names LVM gives.
    void encryptionRefusesVolumesOfTheSystemGroup()
    {
        // Starts from systemTree and adds sysvg-home as a child of sda2.
        QJsonDocument tree = QJsonDocument::fromJson(systemTree());
        QJsonArray devices = tree.object().value("blockdevices").toArray();
        QJsonObject sda = devices.at(0).toObject();
        QJsonArray parts = sda.value("children").toArray();
        QJsonObject sda2 = parts.at(1).toObject();
        // The added volume is 268435456 bytes, i.e. 256 MiB.
        sda2.insert("children", QJsonArray{QJsonObject{{"name", "sysvg-home"}, {"path", "/dev/mapper/sysvg-home"}, {"type", "lvm"},
                                                       {"size", 268435456}, {"mountpoint", QJsonValue()}}});
        // Qt's JSON values are copies, so each edited level has to be written back into its
        // parent, up to the top array.
        parts.replace(1, sda2);
        sda.insert("children", parts);
        devices.replace(0, sda);
        m_lsblk = FakeAnswer::ok(QJsonDocument(QJsonObject{{"blockdevices", devices}}).toJson());
        m_volumes = "  sysvg:home:/dev/sysvg/home:/dev/mapper/sysvg-home:\n";
        // The volume's node is dm-5, and both of its LVM names lead to it.
        fake->setBlockDevices({"/dev/dm-5"});
        fake->setDeviceLink("/dev/sysvg/home", "/dev/dm-5");
        fake->setDeviceLink("/dev/mapper/sysvg-home", "/dev/dm-5");
        EkLvm lvm{EkDeviceClaims()};
        HX2Error err;
        QVERIFY(!lvm.lvEncrypt(err, "sysvg", "home", "secret"));
        QCOMPARE(err.errcode(), 9982);
        // The message names the volume's LVM path, not its dm-5 node.
        QCOMPARE(err.errmsg(), QString("磁盘设备被占用中: /dev/sysvg/home"));
        QCOMPARE(changes(), QList<QStringList>());
    }

    void failedMountIsReported()
    {
        // /mnt/vg1 is removed first, so its absence at the end shows the failed pipeline left no
        // mount directory behind.
        QDir("/mnt/vg1").removeRecursively();
        // The ext4 mount with its journaled-quota options fails with status 32.
        fake->on({"mount", "-t", "ext4", "-o", "nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0",
                  "/dev/mapper/vg1-data", "/mnt/vg1/data"},
                 FakeAnswer::fail(32, "mount: /mnt/vg1/data: wrong fs type.\n"));
        // mkdir gets a plain success answer here.
        fake->onProgram("mkdir", FakeAnswer::ok());
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QJsonObject reply = call(router, request("lv_create", {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "ext4"}}));
        QCOMPARE(reply.value("err").toInt(), 9999);
        // errmsg is mount's stderr with the trailing newline dropped.
        QCOMPARE(reply.value("errmsg").toString(), QString("mount: /mnt/vg1/data: wrong fs type."));
        // No fstab line is written for a mount that failed.
        QVERIFY(!QFile::exists(EkVolumeTables::paths().fstab));
        QVERIFY(!QFileInfo::exists("/mnt/vg1"));
    }

    void lunIsNeverMounted()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // Both the direct and the background creation command are checked.
        for (const QString &command : {QString("lv_create"), QString("lv_creating")}) {
            fake->clearCalls();
            QCOMPARE(call(router, request(command, {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "lun"}})),
                     (QJsonObject{{"err", 0}}));
            // A lun gets only lvcreate and its tag: no mkfs, no mkdir, no mount.
            QCOMPARE(changes(), (QList<QStringList>{{"lvcreate", "-y", "-l", "100%FREE", "-n", "data", "vg1"},
                                                    {"lvchange", "-y", "vg1/data", "--addtag", "lun"}}));
            // lv_created answers 0 once the creation has finished.
            QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "data"}})), (QJsonObject{{"err", 0}}));
        }
    }

    void creationErrorIsItsOwn()
    {
        // lvcreate fails with LVM's padded stderr.
        fake->onProgram("lvcreate", FakeAnswer::fail(5, "  Volume group \"vg1\" has insufficient free space.\n"));
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // The message is lvcreate's own text, trimmed of its leading spaces and trailing newline.
        QCOMPARE(call(router, request("lv_create", {{"vg", "vg1"}, {"lv", "data"}, {"type", "linear"}, {"fstype", "ext4"}})),
                 (QJsonObject{{"err", 9999}, {"errmsg", "Volume group \"vg1\" has insufficient free space."}}));
    }

    void asyncFailureRollsBackThinVolume()
    {
        // The gate holds the mkfs.ext4 run until it is opened, so the test can look while the
        // creation is still under way.
        auto gate = std::make_shared<FakeGate>();
        // Once released, mkfs fails.
        FakeAnswer held = FakeAnswer::fail(1, "mkfs failed");
        held.gate = gate;
        fake->onProgram("mkfs.ext4", held);
        // The thin pool's size query is answered from a recording.
        fake->on({"lvs", "vg1/data_thinpool", "--noheading", "-o", "lv_size", "--units", "b"}, FakeAnswer::fixture("lvs-thinpool-size-bytes.txt"));
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        // lv_creating answers 0 at once, before mkfs has run.
        QCOMPARE(call(router, request("lv_creating", {{"vg", "vg1"}, {"lv", "data"}, {"type", "thin"}, {"fstype", "ext4"}, {"size", 100}})),
                 (QJsonObject{{"err", 0}}));
        // Waits up to 10000 ms for one run to reach the gate.
        QVERIFY(gate->waitEntered(1, 10000));
        // While mkfs is held, lv_created answers 9992.
        QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "data"}})), (QJsonObject{{"err", 9992}}));
        gate->open();
        // QTRY_COMPARE retries until the background failure has been handled and lv_created
        // answers 0.
        QTRY_COMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "data"}})), (QJsonObject{{"err", 0}}));
        const QList<QStringList> all = changes();
        // The last three changes kill users of the volume, remove the volume, and then remove its
        // pool.
        QCOMPARE(all.mid(all.size() - 3), (QList<QStringList>{{"fuser", "-kc", "/dev/vg1/data"},
                                                               {"lvremove", "-f", "/dev/vg1/data"},
                                                               {"lvremove", "-f", "vg1/data_thinpool"}}));
    }
};

// /mnt is a private tmpfs: the pipeline makes its mount points there.
int main(int argc, char *argv[])
{
    // If the private mounts cannot be entered, the program exits with 77 without running any test.
    if (!enterPrivateMounts())
        return 77;
    // The application is created only after enterPrivateMounts has succeeded.
    QCoreApplication app(argc, argv);
    TestEkLvmRouter tc;
    // Sets the source path that QTEST_MAIN would set, so test data is found relative to this
    // source file.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_eklvmrouter.moc"
