// The process-wide device-claim registry: all-or-none claims, release by
// any copy or by the last one, disks and their partitions as one device,
// links resolved, and many threads racing for one disk.
#include "ekdeviceclaims.h"
#include "fakerunner.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A second device node for the device of `path` (as `mknod b MAJ MIN`).
bool secondNode(const QString &path, const QString &node)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISBLK(st.st_mode)
           && ::mknod(QFile::encodeName(node).constData(), S_IFBLK | 0600, st.st_rdev) == 0;
}

} // namespace

class TestEkDeviceClaims : public QObject
{
    Q_OBJECT

private slots:
    void allOrNone()
    {
        EkDeviceClaims claims;
        EkDeviceClaim raid;
        QVERIFY(claims.claim({"/dev/sdb", "/dev/sdc", "/dev/md0"}, "raid_create /dev/md0", raid));
        QCOMPARE(claims.held(), (QStringList{"/dev/md0", "/dev/sdb", "/dev/sdc"}));

        // One held disk refuses the whole claim; the free one stays free.
        EkDeviceClaim vg;
        QStringList held;
        QVERIFY(!claims.claim({"/dev/sdd", "/dev/sdc"}, "vg_create vg1", vg, &held));
        QCOMPARE(held, QStringList{"/dev/sdc"});
        QVERIFY(vg.isEmpty());
        QCOMPARE(claims.heldAmong({"/dev/sdd", "/dev/sdc", "/dev/sdb"}), (QStringList{"/dev/sdc", "/dev/sdb"}));
        QCOMPARE(claims.holder("/dev/sdc"), QStringLiteral("raid_create /dev/md0"));
        QCOMPARE(claims.holder("/dev/sdd"), QString());

        QVERIFY(claims.claim({"/dev/sdd"}, "vg_create vg1", vg));
        raid.release();
        QCOMPARE(claims.held(), QStringList{"/dev/sdd"});
        raid.release();  // once is enough
        QVERIFY(claims.claim({"/dev/sdc"}, "vg_extend vg1", raid));
        QCOMPARE(claims.held(), (QStringList{"/dev/sdc", "/dev/sdd"}));
    }

    void copiesShareOneClaim()
    {
        EkDeviceClaims claims;
        {
            EkDeviceClaim worker;
            {
                EkDeviceClaim grant;
                QVERIFY(claims.claim({"/dev/sdb"}, "raid_remove /dev/md0", grant));
                worker = grant;
                QCOMPARE(worker.names(), QStringList{"/dev/sdb"});
                QCOMPARE(worker.owner(), QStringLiteral("raid_remove /dev/md0"));
            }
            QCOMPARE(claims.held(), QStringList{"/dev/sdb"});  // the worker's copy holds it
        }
        QVERIFY(claims.held().isEmpty());  // the last copy is gone

        // Copies of the registry are the one registry; a claim outlives it.
        EkDeviceClaim kept;
        {
            EkDeviceClaims handle = claims;
            QVERIFY(handle.claim({"/dev/sde"}, "x", kept));
        }
        QCOMPARE(claims.held(), QStringList{"/dev/sde"});
        EkDeviceClaim late;
        {
            EkDeviceClaims gone;
            QVERIFY(gone.claim({"/dev/sdf"}, "y", late));
        }
        late.release();  // its registry went first: nothing to do, nothing breaks
    }

    void devicesNotNames_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("same");
        QTest::newRow("disk and its partition") << "/dev/sdb" << "/dev/sdb1" << true;
        QTest::newRow("partition and its disk") << "/dev/sdb12" << "/dev/sdb" << true;
        QTest::newRow("two partitions") << "/dev/sdb1" << "/dev/sdb2" << false;
        QTest::newRow("another disk") << "/dev/sdb" << "/dev/sdbc" << false;
        QTest::newRow("nvme namespace") << "/dev/nvme0n1" << "/dev/nvme0n1p3" << true;
        QTest::newRow("nvme namespaces") << "/dev/nvme0n1" << "/dev/nvme0n12" << false;
        QTest::newRow("array and its partition") << "/dev/md0" << "/dev/md0p1" << true;
        QTest::newRow("two arrays") << "/dev/md1" << "/dev/md12" << false;
        QTest::newRow("loop device") << "/dev/loop7" << "/dev/loop7p1" << true;
        QTest::newRow("not devices") << "vg1" << "vg12" << false;
        QTest::newRow("same name") << "vg1" << "vg1" << true;
    }
    void devicesNotNames()
    {
        QFETCH(QString, held);
        QFETCH(QString, asked);
        QFETCH(bool, same);
        QCOMPARE(EkDeviceClaims::sameDevice(held, asked), same);
        QCOMPARE(EkDeviceClaims::sameDevice(asked, held), same);
        EkDeviceClaims claims;
        EkDeviceClaim a;
        EkDeviceClaim b;
        QVERIFY(claims.claim({held}, "first", a));
        QCOMPARE(claims.claim({asked}, "second", b), !same);
    }

    void linksNameTheirDevice()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("ata-QEMU_HARDDISK_QM00003");
        QVERIFY(QFile::link("/dev/sdc", link));  // dangling on a machine without sdc
        QCOMPARE(EkDeviceClaims::devicePath(link), QStringLiteral("/dev/sdc"));
        QCOMPARE(EkDeviceClaims::devicePath("/dev/./sdc"), QStringLiteral("/dev/sdc"));
        QCOMPARE(EkDeviceClaims::devicePath("vg1"), QStringLiteral("vg1"));
        EkDeviceClaims claims;
        EkDeviceClaim byLink;
        EkDeviceClaim byPath;
        QVERIFY(claims.claim({link}, "raid_create /dev/md0", byLink));
        QCOMPARE(byLink.names(), QStringList{"/dev/sdc"});
        QStringList held;
        QVERIFY(!claims.claim({"/dev/sdc1"}, "vg_create vg1", byPath, &held));
        QCOMPARE(held, QStringList{"/dev/sdc1"});
    }

    // Every node of a device is that device: a second node made with
    // mknod is claimed with the first.
    void everyNodeOfADevice()
    {
        if (!QFileInfo::exists("/dev/loop0"))
            QSKIP("no /dev/loop0 to make a second node of");
        QTemporaryDir dir;
        const QString a = dir.filePath("a");
        const QString b = dir.filePath("b");
        QVERIFY(secondNode("/dev/loop0", a));
        QVERIFY(secondNode("/dev/loop0", b));
        QVERIFY(EkDeviceClaims::sameDevice(a, b));
        QVERIFY(EkDeviceClaims::sameDevice(a, "/dev/loop0"));
        QVERIFY(EkDeviceClaims::deviceNumber(a) != 0);
        QCOMPARE(EkDeviceClaims::deviceNumber(a), EkDeviceClaims::deviceNumber("/dev/loop0"));
        EkDeviceClaims claims;
        EkDeviceClaim raid;
        QVERIFY(claims.claim({a}, "raid_create /dev/md0", raid));
        EkDeviceClaim other;
        QStringList held;
        QVERIFY(!claims.claim({"/dev/sdq", b}, "vg_create vg1", other, &held));
        QCOMPARE(held, QStringList{b});
        QVERIFY(!claims.claim({"/dev/loop0"}, "iSCSI/FC export /dev/loop0", other));
        QCOMPARE(claims.holder(b), QStringLiteral("raid_create /dev/md0"));
        QCOMPARE(claims.heldAmong({b, "/dev/sdq"}), QStringList{b});
    }

    // A partition is its disk for a claim, by whatever node either is named:
    // sysfs tells the partition's disk.
    void partitionNodesAreTheirDisk()
    {
        QTemporaryDir dir;
        const QString image = dir.filePath("disk.img");
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(16 * 1024 * 1024));
        f.close();
        if (runProgram("parted", {"-s", image, "mklabel", "gpt", "mkpart", "a", "1MiB", "8MiB", "mkpart", "b", "8MiB", "15MiB"}).code != 0)
            QSKIP("parted cannot label an image here");
        const ProgramRun attached = runProgram("losetup", {"-fP", "--show", image});
        const QString loop = QString::fromUtf8(attached.out).trimmed();
        if (attached.code != 0 || !loop.startsWith("/dev/loop"))
            QSKIP("no loop device with partitions here");
        struct Detach
        {
            QString dev;
            ~Detach() { runProgram("losetup", {"-d", dev}); }
        } detach{loop};
        const QString p1 = loop + "p1";
        const QString p2 = loop + "p2";
        auto shown = [&] {
            for (int i = 0; i < 100 && !(QFileInfo::exists(p1) && QFileInfo::exists(p2)); ++i)
                QTest::qWait(50);
            return QFileInfo::exists(p1) && QFileInfo::exists(p2);
        };
        // Where the scan on attaching made none (a container's loop
        // devices), partx adds them to the kernel.
        if (!shown())
            runProgram("partx", {"-a", loop});
        if (!shown())
            QSKIP("this kernel shows no partitions of loop devices");
        const QString partNode = dir.filePath("part");
        const QString diskNode = dir.filePath("disk");
        QVERIFY(secondNode(p2, partNode));
        QVERIFY(secondNode(loop, diskNode));
        QCOMPARE(EkDeviceClaims::deviceNumber(partNode), EkDeviceClaims::deviceNumber(loop));
        QVERIFY(EkDeviceClaims::sameDevice(partNode, diskNode));
        QVERIFY(EkDeviceClaims::sameDevice(p1, partNode));

        EkDeviceClaims claims;
        EkDeviceClaim vg;
        QVERIFY(claims.claim({partNode}, "vg_create vg1", vg));
        EkDeviceClaim raid;
        QVERIFY(!claims.claim({diskNode}, "raid_create /dev/md0", raid));
        QVERIFY(!claims.claim({p1}, "raid_create /dev/md0", raid));
        QVERIFY(!claims.claim({loop}, "raid_create /dev/md0", raid));
        vg.release();
        QVERIFY(claims.claim({diskNode}, "raid_create /dev/md0", raid));
    }

    // The disk of a partition is the parent of its sysfs directory: here a
    // node of one device that sysfs calls a partition of another.
    void partitionFoundThroughSysfs()
    {
        QTemporaryDir dir;
        const QString part = dir.filePath("part");
        const QString disk = dir.filePath("disk");
        const QString other = dir.filePath("other");
        QVERIFY(::mknod(QFile::encodeName(part).constData(), S_IFBLK | 0600, makedev(7, 200)) == 0);
        QVERIFY(::mknod(QFile::encodeName(disk).constData(), S_IFBLK | 0600, makedev(7, 201)) == 0);
        QVERIFY(::mknod(QFile::encodeName(other).constData(), S_IFBLK | 0600, makedev(7, 202)) == 0);
        auto fake = FakeRunner::install();
        fake->setSystemFile("/sys/dev/block/7:200/partition", "2\n");
        fake->setSystemFile("/sys/dev/block/7:200/../dev", "7:201\n");
        QCOMPARE(EkDeviceClaims::deviceNumber(part), quint64(makedev(7, 201)));
        QVERIFY(EkDeviceClaims::sameDevice(part, disk));
        QVERIFY(!EkDeviceClaims::sameDevice(part, other));
        EkDeviceClaims claims;
        EkDeviceClaim a;
        EkDeviceClaim b;
        QVERIFY(claims.claim({disk}, "raid_create /dev/md0", a));
        QVERIFY(!claims.claim({part}, "vg_create vg1", b));
        QVERIFY(claims.claim({other}, "vg_create vg1", b));
        FakeRunner::uninstall();
    }

    // A name that is not one path (a NUL cuts it short for every system
    // call) names no device anybody could claim.
    void cutNamesRefused()
    {
        EkDeviceClaims claims;
        EkDeviceClaim a;
        QStringList held;
        const QString cut = QStringLiteral("/dev/loop6") + QChar(0);
        QVERIFY(!claims.claim({"/dev/sdq", cut}, "vg_create vg1", a, &held));
        QCOMPARE(held, QStringList{cut});
        QVERIFY(a.isEmpty());
        QVERIFY(claims.held().isEmpty());
        QCOMPARE(EkDeviceClaims::deviceNumber(cut), quint64(0));
    }

    // Two subsystems' operations race for one disk, many times: each time
    // exactly one gets it, and the other gets nothing of what it asked.
    void racingForOneDisk()
    {
        EkDeviceClaims claims;
        for (int round = 0; round < 200; ++round) {
            std::atomic<int> go{0};
            EkDeviceClaim raid;
            EkDeviceClaim vg;
            bool raidWon = false;
            bool vgWon = false;
            std::thread a([&]() {
                go.fetch_add(1);
                while (go.load() < 2) {
                }
                raidWon = claims.claim({"/dev/sdb", "/dev/sdc", "/dev/md0"}, "raid_create /dev/md0", raid);
            });
            std::thread b([&]() {
                go.fetch_add(1);
                while (go.load() < 2) {
                }
                vgWon = claims.claim({"/dev/sdd", "/dev/sdb1"}, "vg_create vg1", vg);
            });
            a.join();
            b.join();
            QVERIFY(raidWon != vgWon);
            QCOMPARE(claims.held(), raidWon ? (QStringList{"/dev/md0", "/dev/sdb", "/dev/sdc"}) : (QStringList{"/dev/sdb1", "/dev/sdd"}));
            raid.release();
            vg.release();
            QVERIFY(claims.held().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestEkDeviceClaims)
#include "tst_ekdeviceclaims.moc"
