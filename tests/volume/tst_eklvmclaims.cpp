// Volume operations on the simulated machine (disks, md, LVM, LUKS and
// mounts behind the fake runner), against each other and against RAID
// creation on the same disks: whoever claims a device first has it, the
// other is answered with its command's busy code and touches nothing.
// The creation pipeline runs end to end on the machine's state; the
// system's own group stays out of reach, and a group's removal takes only
// what the agent made.
#include "claimrace.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "eklvm.h"
#include "eklvmrouter.h"
#include "hx2worker.h"
#include "ekraid.h"
#include "ekstoragerouter.h"
#include "fakecryptsetup.h"
#include "fakelvm.h"
#include "fakemdadm.h"
#include "fakemount.h"
#include "hx2file.h"
#include "privatemounts.h"
#include "routercall.h"
#include "testutil.h"
#include "tsansuppressions.h"
#include "ekvolumetables.h"
#include "volumetablefiles.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <sys/mount.h>

namespace {

QJsonObject volume(const QString &lv, const QString &fstype, const QString &type = "linear", const QString &pwd = QString())
{
    QJsonObject p{{"vg", "vg1"}, {"lv", lv}, {"type", type}, {"fstype", fstype}, {"size", 100}};
    if (!pwd.isEmpty())
        p.insert("pwd", pwd);
    return p;
}

QByteArray text(const QString &path) { return HX2File::readAll(path); }

} // namespace

class TestEkLvmClaims : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::shared_ptr<FakeMachine> m;
    std::shared_ptr<FakeMdadm> md;
    std::shared_ptr<FakeLvm> lvm;
    std::shared_ptr<FakeCryptsetup> crypt;
    std::shared_ptr<FakeMount> fs;

    void freshMachine()
    {
        m = FakeMachine::install();
        md = m->plug(std::make_shared<FakeMdadm>());
        lvm = m->plug(std::make_shared<FakeLvm>());
        crypt = m->plug(std::make_shared<FakeCryptsetup>());
        fs = m->plug(std::make_shared<FakeMount>());
        for (const char *d : {"/dev/sdb", "/dev/sdc", "/dev/sdd"})
            m->addDisk(d, FakeMachine::Disk());
        FakeMachine::Disk system;
        system.mountpoint = "/";
        m->addDisk("/dev/sda", system);
    }
    bool settled(const EkRaid &raid)
    {
        return QTest::qWaitFor([&]() { return !raid.creating() && m->runner->count({"update-initramfs"}) >= 1; }, 20000);
    }
    bool created(EkLvmRouter &router, const QString &lv)
    {
        return QTest::qWaitFor([&]() { return call(router, request("lv_created", {{"vg", "vg1"}, {"lv", lv}})).value("err") == 0; },
                               20000);
    }

private slots:
    void initTestCase() { QVERIFY(tmpfsOver("/mnt")); }
    void init()
    {
        volumeTablesIn(m_dir.path());
        QDir("/mnt/vg1").removeRecursively();
        freshMachine();
    }
    void cleanup()
    {
        FakeRunner::uninstall();
        fs.reset();
        crypt.reset();
        lvm.reset();
        md.reset();
        m.reset();
    }

    void raidCreationHoldsItsDisksAgainstVolumeGroups()
    {
        EkDeviceClaims claims;
        EkRaid raid(claims);
        EkLvmRouter router{EkServices(claims)};
        md->createGate = std::make_shared<FakeGate>();
        HX2Error err;
        QString dev;
        QVERIFY2(raid.create(err, dev, 1, toSet({"/dev/sdb", "/dev/sdc"}), {}, 512), qPrintable(err.errmsg()));
        QVERIFY(md->createGate->waitEntered(1, 20000));
        // Partitioned, not yet an array: only the claim stands in the way.
        QVERIFY(!EkDisk::inUse("/dev/sdb"));

        QCOMPARE(call(router, request("vg_create", {{"name", "vg1"}, {"devs", QJsonArray{"/dev/sdd", "/dev/sdb"}}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/sdb"}}));
        lvm->addGroup("vg0", {"/dev/sdd"});
        QCOMPARE(call(router, request("vg_extend", {{"name", "vg0"}, {"devs", QJsonArray{"/dev/sdc"}}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/sdc"}}));
        // Neither the free disk nor the group was touched.
        QCOMPARE(m->runner->count({"vgcreate"}) + m->runner->count({"vgextend"}) + m->runner->count({"wipefs", "-a", "/dev/sdd"}), 0);
        QCOMPARE(claims.held(), (QStringList{"/dev/md0", "/dev/sdb", "/dev/sdc"}));  // all or none

        md->createGate->open();
        QVERIFY(settled(raid));
        QVERIFY(claims.held().isEmpty());
        // The array holds its disks now.
        QCOMPARE(call(router, request("vg_create", {{"name", "vg1"}, {"devs", QJsonArray{"/dev/sdb"}}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/sdb"}}));
    }

    void volumeGroupHoldsItsDisksAgainstRaid()
    {
        EkDeviceClaims claims;
        EkRaid raid(claims);
        EkLvm volumes(claims);
        lvm->vgcreateGate = std::make_shared<FakeGate>();
        HX2Error vgErr;
        bool vgDone = false;
        QString name = "vg1";
        std::thread creating([&]() { vgDone = volumes.vgCreate(vgErr, name, {"/dev/sdc", "/dev/sdd"}); });
        QVERIFY(lvm->vgcreateGate->waitEntered(1, 20000));

        HX2Error err;
        QString dev;
        QVERIFY(!raid.create(err, dev, 1, toSet({"/dev/sdb", "/dev/sdc"}), {}, 512));
        QCOMPARE(err.errcode(), 9986);
        QVERIFY(!raid.creating());
        QCOMPARE(m->runner->count({"parted"}) + m->runner->count({"mdadm", "-CR"}), 0);

        lvm->vgcreateGate->open();
        creating.join();
        QVERIFY2(vgDone, qPrintable(vgErr.errmsg()));
        QCOMPARE(lvm->group("vg1").pvs, (QStringList{"/dev/sdc", "/dev/sdd"}));
        QVERIFY(claims.held().isEmpty());
        // Nothing holds a physical volume without volumes open: it is
        // refused as what it is.
        QVERIFY(!EkDisk::inUse("/dev/sdc"));
        QVERIFY(!raid.create(err, dev, 1, toSet({"/dev/sdb", "/dev/sdc"}), {}, 512));
        QCOMPARE(err.errmsg(), QString("RAID: LVM物理卷不能用于创建RAID: /dev/sdc"));
    }

    // Both start at once, many times over: each time one of them has the
    // disk and the other answers its busy code, never both.
    void racingForOneDisk()
    {
        for (int round = 0; round < 15; ++round) {
            cleanup();
            freshMachine();
            EkDeviceClaims claims;
            EkRaid raid(claims);
            EkLvm volumes(claims);
            const ClaimRace race = raceRaidCreation(raid, {"/dev/sdb", "/dev/sdc"}, round, [&](HX2Error &vgErr) {
                QString name = "vg1";
                return volumes.vgCreate(vgErr, name, {"/dev/sdb", "/dev/sdd"});
            });
            QVERIFY2(race.oneWon(), qPrintable(race.describe(round)));
            if (race.raidDone) {
                QVERIFY(settled(raid));
                QCOMPARE(race.otherErr.errcode(), 9982);
                QCOMPARE(m->runner->count({"vgcreate"}), 0);
            } else {
                QCOMPARE(race.raidErr.errcode(), 9986);
                QCOMPARE(m->runner->count({"mdadm", "-CR"}), 0);
                QCOMPARE(lvm->group("vg1").pvs, (QStringList{"/dev/sdb", "/dev/sdd"}));
            }
            QVERIFY(claims.held().isEmpty());
        }
    }

    // A background creation that gets no thread answers an error and takes
    // its new volume back; nothing stays claimed.
    void creationWithoutAThreadIsTakenBack()
    {
        EkDeviceClaims claims;
        EkLvmRouter router{EkServices(claims)};
        lvm->addGroup("vg1", {"/dev/sdb", "/dev/sdc"});
        HX2Worker::failNextStarts(1000000);
        const QJsonObject reply = call(router, request("lv_creating", volume("a", "ext4")));
        HX2Worker::failNextStarts(0);
        QCOMPARE(reply.value("err").toInt(), 9999);
        QVERIFY(!lvm->hasVolume("vg1", "a"));
        QVERIFY(claims.held().isEmpty());
    }

    // A creation holds its group from lvcreate to the end of its worker:
    // a second creation in it and the group's removal wait their turn.
    void creationHoldsItsGroup()
    {
        EkDeviceClaims claims;
        EkLvmRouter router{EkServices(claims)};
        lvm->addGroup("vg1", {"/dev/sdb", "/dev/sdc"});
        fs->mkfsGate = std::make_shared<FakeGate>();
        QCOMPARE(call(router, request("lv_creating", volume("a", "ext4"))), (QJsonObject{{"err", 0}}));
        QVERIFY(fs->mkfsGate->waitEntered(1, 20000));
        QCOMPARE(claims.held(), (QStringList{"/dev/vg1/a", "lvm group vg1"}));

        const QJsonObject busy{{"err", 9992}, {"errmsg", "每个卷组同时只能创建一个卷，当前卷组正在创建卷"}};
        QCOMPARE(call(router, request("lv_creating", volume("b", "ext4"))), busy);
        QCOMPARE(call(router, request("lv_create", volume("b", "xfs"))), busy);
        QCOMPARE(call(router, request("vg_remove", {{"name", "vg1"}})), busy);
        QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "a"}})), (QJsonObject{{"err", 9992}}));
        QVERIFY(!lvm->hasVolume("vg1", "b"));
        EkLvm other(claims);
        HX2Error err;
        QVERIFY(!other.lvEncrypt(err, "vg1", "a", "secret"));
        QCOMPARE(err.errcode(), 9982);
        QCOMPARE(crypt->containers().size(), 0);

        fs->mkfsGate->open();
        QVERIFY(created(router, "a"));
        QVERIFY(claims.held().isEmpty());
        QCOMPARE(fs->mounts().value("/mnt/vg1/a"), QString("/dev/mapper/vg1-a"));
        QCOMPARE(call(router, request("lv_create", volume("b", "btrfs", "thin"))), (QJsonObject{{"err", 0}}));
        const QJsonObject listed = call(router, request("lvm_alload")).value("results").toObject();
        QCOMPARE(listed.value("vg1").toObject().value("lvs").toObject().keys(), (QStringList{"a", "b"}));
        EkStorageRouter storage;
        QCOMPARE(call(storage, request("storage_mountpoints")).value("results").toObject().keys(),
                 (QStringList{"/mnt/vg1/a", "/mnt/vg1/b"}));
    }

    // An encrypted volume from lvcreate to its tables, and a group that
    // cannot go while its volumes are mounted.
    void encryptedVolumeEndToEnd()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        lvm->addGroup("vg1", {"/dev/sdb"});
        const QString pwd = QString::fromUtf8(" pa$s \"wörd\\ ");
        QCOMPARE(call(router, request("lv_create", volume("data", "ext4", "linear", pwd))), (QJsonObject{{"err", 0}}));
        // cryptsetup is given the volume's node; the tables keep its path.
        QCOMPARE(crypt->containers().value("/dev/dm-0"), pwd.toUtf8());
        QCOMPARE(crypt->ciphers, QStringList{"aes-xts-plain64"});
        QCOMPARE(crypt->mappings().value("vg1-data_crypt"), QString("/dev/dm-0"));
        QCOMPARE(fs->fileSystems().value("/dev/mapper/vg1-data_crypt"), QString("ext4"));
        QCOMPARE(fs->mounts().value("/mnt/vg1/data"), QString("/dev/mapper/vg1-data_crypt"));
        QCOMPARE(lvm->group("vg1").lvs.value("data").tags, (QStringList{"crypt", "ext4"}));
        const QString key = m_dir.filePath("keys/lvm.vg1-data_crypt.pass");
        QCOMPARE(text(EkVolumeTables::paths().crypttab), ("vg1-data_crypt /dev/vg1/data " + key).toUtf8());
        QCOMPARE(text(key), pwd.toUtf8());
        QVERIFY(text(EkVolumeTables::paths().fstab).endsWith("/dev/mapper/vg1-data_crypt /mnt/vg1/data ext4 "
                                                             "nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0 0 0"));
        // The key file opens the container.
        QVERIFY(m->runner->execute({"cryptsetup", {"open", "--test-passphrase", "--key-file", key, "/dev/dm-0"}}).ok());
        const QJsonObject lv = call(router, request("lvm_alload")).value("results").toObject().value("vg1").toObject()
                                   .value("lvs").toObject().value("data").toObject();
        QCOMPARE(lv.value("mountpoint").toString(), QString("/mnt/vg1/data"));
        QCOMPARE(lv.value("crypt").toInt(), 1);

        QCOMPARE(call(router, request("vg_remove", {{"name", "vg1"}})),
                 (QJsonObject{{"err", 9999}, {"errmsg", "Logical volume vg1/data contains a filesystem in use."}}));
        QVERIFY(m->runner->execute({"umount", {"/mnt/vg1/data"}}).ok());
        QVERIFY(m->runner->execute({"cryptsetup", {"luksClose", "vg1-data_crypt"}}).ok());
        QCOMPARE(call(router, request("vg_remove", {{"name", "vg1"}})), (QJsonObject{{"err", 0}}));
        QVERIFY(lvm->groups().isEmpty());
        QCOMPARE(text(EkVolumeTables::paths().crypttab), QByteArray());
        QVERIFY(!text(EkVolumeTables::paths().fstab).contains("vg1"));
        QVERIFY(!QFile::exists(key));
        QTRY_VERIFY(!QFileInfo::exists("/mnt/vg1"));
    }

    // A failed creation in the background takes back all it made.
    void failedCreationRollsBack_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("pwd");
        QTest::newRow("thin") << "thin" << "";
        QTest::newRow("encrypted") << "linear" << "secret";
    }
    void failedCreationRollsBack()
    {
        QFETCH(QString, type);
        QFETCH(QString, pwd);
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        lvm->addGroup("vg1", {"/dev/sdb"});
        fs->failMount.insert(pwd.isEmpty() ? FakeLvm::dmPath("vg1", "data") : QString("/dev/mapper/vg1-data_crypt"));
        QCOMPARE(call(router, request("lv_creating", volume("data", "xfs", type, pwd))), (QJsonObject{{"err", 0}}));
        QVERIFY(created(router, "data"));
        QCOMPARE(lvm->group("vg1").lvs.keys(), QStringList());
        QVERIFY(crypt->mappings().isEmpty());
        QVERIFY(fs->mounts().isEmpty());
        QVERIFY(!QFile::exists(EkVolumeTables::paths().fstab));
        QVERIFY(!QFileInfo::exists("/mnt/vg1"));
    }

    // A creation whose crypttab cannot be written takes back the fstab line
    // and the key file it wrote, and the mount: the tables never describe a
    // volume that is not there or would not open.  In the background the
    // volume goes too; the command that waits keeps it, as far as it got.
    void failedTablesTakenBack_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("background") << "lv_creating";
        QTest::newRow("waited for") << "lv_create";
    }
    void failedTablesTakenBack()
    {
        QFETCH(QString, command);
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        lvm->addGroup("vg1", {"/dev/sdb"});
        const QByteArray fstab = "# keep\n/dev/sdz1 /srv ext4 defaults 0 0";
        QVERIFY(HX2File::saveAtomic(fstab, EkVolumeTables::paths().fstab, 0644));
        QVERIFY(HX2File::saveText("a file", m_dir.filePath("nodir")));
        EkVolumeTables::paths().crypttab = m_dir.filePath("nodir/crypttab");
        const QJsonObject reply = call(router, request(command, volume("data", "ext4", "linear", "secret")));
        if (command == "lv_creating") {
            QCOMPARE(reply, (QJsonObject{{"err", 0}}));
            QVERIFY(created(router, "data"));
            QCOMPARE(lvm->group("vg1").lvs.keys(), QStringList());
            QVERIFY(crypt->mappings().isEmpty());
        } else {
            QCOMPARE(reply, (QJsonObject{{"err", 9999}, {"errmsg", "无法写入/etc/crypttab"}}));
            QCOMPARE(lvm->group("vg1").lvs.keys(), QStringList{"data"});
        }
        QCOMPARE(text(EkVolumeTables::paths().fstab), fstab);
        QVERIFY(!QFile::exists(m_dir.filePath("keys/lvm.vg1-data_crypt.pass")));
        QVERIFY(fs->mounts().isEmpty());
        QVERIFY(!QFileInfo::exists("/mnt/vg1/data"));
    }

    // The new volume's device is claimed before lvcreate makes it: when
    // another operation holds that name, nothing is made.
    void volumeClaimedBeforeItIsMade()
    {
        EkDeviceClaims claims;
        EkLvmRouter router{EkServices(claims)};
        lvm->addGroup("vg1", {"/dev/sdb"});
        EkDeviceClaim other;
        QVERIFY(claims.claim({"/dev/vg1/data"}, "iSCSI/FC export /dev/vg1/data", other));
        for (const QString &command : {QString("lv_create"), QString("lv_creating")}) {
            QCOMPARE(call(router, request(command, volume("data", "ext4"))),
                     (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: /dev/vg1/data"}}));
            QCOMPARE(m->runner->count({"lvcreate"}), 0);
            QVERIFY(!lvm->hasVolume("vg1", "data"));
            QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "data"}})), (QJsonObject{{"err", 0}}));
        }
        QCOMPARE(claims.held(), QStringList{"/dev/vg1/data"});
        other.release();
        QCOMPARE(call(router, request("lv_create", volume("data", "ext4"))), (QJsonObject{{"err", 0}}));
        QVERIFY(claims.held().isEmpty());
    }

    // Debian's guided LVM layout: /boot on vda1, vda2 the one physical
    // volume of "sysvg", whose volumes hold / and the swap (or, second
    // row, a group whose volume holds / on a disk of its own).  The
    // system's group gets no volume, no disk and no removal, whatever the
    // command; nothing runs, and it is not offered as a group to use.
    void systemGroupIsOutOfReach_data()
    {
        QTest::addColumn<QString>("vg");
        QTest::addColumn<QString>("pv");
        QTest::newRow("a partition of the /boot disk") << "sysvg" << "/dev/vda2";
        QTest::newRow("a volume holds /") << "rootvg" << "/dev/sdd";
    }
    void systemGroupIsOutOfReach()
    {
        QFETCH(QString, vg);
        QFETCH(QString, pv);
        FakeMachine::Disk boot;
        boot.parts = {1, 2};
        boot.partMounts = {{1, "/boot"}};
        m->addDisk("/dev/vda", boot);
        {
            auto lock = m->lock();
            m->disks()["/dev/sda"].mountpoint.clear();
        }
        m->publish();
        lvm->addGroup(vg, {pv});
        lvm->addVolume(vg, "root", 128, {}, "/");
        lvm->addVolume(vg, "swap_1", 64, {}, "[SWAP]");
        lvm->addGroup("vg1", {"/dev/sdc"});
        EkDeviceClaims claims;
        EkLvmRouter router{EkServices(claims)};
        const QJsonObject refused{{"err", 9982}, {"errmsg", "卷组被系统占用中: " + vg}};
        const QJsonObject commands[] = {
            request("lv_create", {{"vg", vg}, {"lv", "peer1"}, {"type", "linear"}, {"fstype", "ext4"}, {"size", 64}}),
            request("lv_creating", {{"vg", vg}, {"lv", "peer2"}, {"type", "thin"}, {"fstype", "ext4"}}),
            request("lv_create", {{"vg", vg}, {"lv", "peer3"}, {"type", "linear"}, {"fstype", "lun"}, {"size", 64}}),
            request("lv_creating", {{"vg", vg}, {"lv", "peer4"}, {"type", "linear"}, {"fstype", "lun"}, {"size", 64}, {"pwd", "secret"}}),
            request("vg_extend", {{"name", vg}, {"devs", QJsonArray{"/dev/sdb"}}}),
            request("vg_remove", {{"name", vg}}),
        };
        for (const QJsonObject &command : commands) {
            const QJsonObject reply = call(router, command);
            QVERIFY2(reply == refused, qPrintable(command.value("cmd").toString() + ": " + QJsonDocument(reply).toJson(QJsonDocument::Compact)));
        }
        // Its physical volume as a cache device to take out.
        QCOMPARE(call(router, request("vgcache_remove", {{"dev", pv}})),
                 (QJsonObject{{"err", 9982}, {"errmsg", "磁盘设备被占用中: " + pv}}));
        QCOMPARE(m->changes(), QList<QStringList>());
        QCOMPARE(lvm->group(vg).lvs.keys(), (QStringList{"root", "swap_1"}));
        QCOMPARE(lvm->group(vg).pvs, QStringList{pv});
        QVERIFY(claims.held().isEmpty());
        HX2Error err;
        QVERIFY(!EkLvm(claims).lvEncrypt(err, vg, "root", "secret"));
        QCOMPARE(err.errmsg(), refused.value("errmsg").toString());
        QCOMPARE(crypt->containers().size(), 0);
        QCOMPARE(call(router, request("vg_allist")).value("results").toObject().keys(), QStringList{"vg1"});
        // The group beside it is the peer's to use.
        QCOMPARE(call(router, request("lv_create", volume("data", "ext4"))), (QJsonObject{{"err", 0}}));
    }

    // A group's mount tree: /mnt/<vg> that already holds files is not
    // adopted, and a removal takes only the empty mount directories the
    // agent made, never a file, a directory it did not make or a mount.
    void groupRemovalTakesOnlyItsEmptyMountDirs()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        const QByteArray passwd = "root:x:0:0:root:/root:/bin/bash\n";
        QVERIFY(QDir().mkpath("/mnt/backup/etc-copy"));
        QVERIFY(HX2File::saveText(QString::fromUtf8(passwd), "/mnt/backup/etc-copy/passwd"));
        QCOMPARE(call(router, request("vg_create", {{"name", "backup"}, {"devs", QJsonArray{"/dev/sdb"}}})),
                 (QJsonObject{{"err", 9995}, {"errmsg", "卷组名与/mnt下已有的文件冲突: backup"}}));
        QCOMPARE(m->changes(), QList<QStringList>());
        QVERIFY(QDir("/mnt/backup").removeRecursively());

        QCOMPARE(call(router, request("vg_create", {{"name", "backup"}, {"devs", QJsonArray{"/dev/sdb"}}})).value("err").toInt(), 0);
        for (const char *lv : {"data", "share", "spare"}) {
            QJsonObject p = volume(lv, "ext4");
            p.insert("vg", "backup");
            QCOMPARE(call(router, request("lv_create", p)), (QJsonObject{{"err", 0}}));
            QVERIFY(m->runner->execute({"umount", {"/mnt/backup/" + QString::fromLatin1(lv)}}).ok());
        }
        // Root's copy beside the volumes, and a mount on one mount point.
        QVERIFY(QDir().mkpath("/mnt/backup/etc-copy"));
        QVERIFY(HX2File::saveText(QString::fromUtf8(passwd), "/mnt/backup/etc-copy/passwd"));
        QVERIFY(HX2File::saveText("notes", "/mnt/backup/spare/notes"));
        QVERIFY(tmpfsOver("/mnt/backup/share"));
        QCOMPARE(call(router, request("vg_remove", {{"name", "backup"}})), (QJsonObject{{"err", 0}}));
        QTRY_VERIFY(!QFileInfo::exists("/mnt/backup/data"));
        QCOMPARE(HX2File::readAll("/mnt/backup/etc-copy/passwd"), passwd);
        QCOMPARE(HX2File::readAll("/mnt/backup/spare/notes"), QByteArray("notes"));
        QVERIFY(QFileInfo("/mnt/backup/share").isDir());
        QVERIFY(::umount2("/mnt/backup/share", MNT_DETACH) == 0);
        QVERIFY(QDir("/mnt/backup").removeRecursively());
    }

    void lunIsOnlyTagged()
    {
        EkLvmRouter router{EkServices(EkDeviceClaims())};
        lvm->addGroup("vg1", {"/dev/sdb"});
        QCOMPARE(call(router, request("lv_creating", volume("lun0", "lun"))), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, request("lv_created", {{"vg", "vg1"}, {"lv", "lun0"}})), (QJsonObject{{"err", 0}}));
        QCOMPARE(lvm->group("vg1").lvs.value("lun0").tags, QStringList{"lun"});
        QVERIFY(fs->fileSystems().isEmpty());
        QVERIFY(fs->mounts().isEmpty());
    }
};

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")))
        return 77;
    QCoreApplication app(argc, argv);
    TestEkLvmClaims tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_eklvmclaims.moc"
