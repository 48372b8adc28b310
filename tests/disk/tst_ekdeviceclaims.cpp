// The process-wide device-claim registry: all-or-none claims, release by
// any copy or by the last one, disks and their partitions as one device,
// links resolved, and many threads racing for one disk.
#include "ekdeviceclaims.h"
#include "tsansuppressions.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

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
