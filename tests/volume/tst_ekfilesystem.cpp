// The file-system table, the mkfs command lines on the fake runner, and
// each of the five file systems made for real on a loop device.
#include "ekfilesystem.h"
#include "fakerunner.h"
#include "testutil.h"
#include "volumetest.h"

#include <QtTest>

class TestEkFileSystem : public QObject
{
    Q_OBJECT

private slots:
    // Removing the fake runner after each test keeps the answers set by one test function from
    // reaching the next, since commandLines and failures install one but never remove it
    // themselves.
    void cleanup() { FakeRunner::uninstall(); }

    void tables()
    {
        // The list order is the order realFormat_data turns into rows. minSize lookups match case
        // exactly and give 0 for an unknown type, as "zfs" and "EXT4" show, while "lun" has a
        // minimum although fstypes does not list it.
        QCOMPARE(EkFileSystem::fstypes(), (QStringList{"ext3", "ext4", "ntfs", "xfs", "btrfs"}));
        QCOMPARE(EkFileSystem::minSize("btrfs"), 128);
        QCOMPARE(EkFileSystem::minSize("lun"), 32);
        QCOMPARE(EkFileSystem::minSize("ext4"), 32);
        // mkfs.xfs refuses anything below 300 MB.
        QCOMPARE(EkFileSystem::minSize("xfs"), 300);
        QCOMPARE(EkFileSystem::minSize("zfs"), 0);
        QCOMPARE(EkFileSystem::minSize("EXT4"), 0);
        EkFileSystem fs;
        // For "lun", mountOptions gives an empty string.
        QCOMPARE(fs.mountOptions("xfs"), QString("nofail,defaults,usrquota,grpquota"));
        QCOMPARE(fs.mountOptions("ext4"), QString("nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0"));
        QCOMPARE(fs.mountOptions("btrfs"), QString("nofail,defaults"));
        QCOMPARE(fs.mountOptions("lun"), QString());
    }

    void commandLines_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("block");
        QTest::addColumn<QStringList>("argv");
        const QString dev = "/dev/mapper/vg1-data";
        // The rows trace block handling: 0 on ext falls back to -b 4096 and -1 on xfs to
        // size=4096, a positive value is passed as given, and ntfs and btrfs get no block option
        // at all.
        QTest::newRow("ext4 default block") << "ext4" << 0 << QStringList{"mkfs.ext4", "-F", "-q", "-T", "largefile", dev, "-b", "4096"};
        QTest::newRow("ext3 2048") << "ext3" << 2048 << QStringList{"mkfs.ext3", "-F", "-q", "-T", "largefile", dev, "-b", "2048"};
        QTest::newRow("xfs 65536") << "xfs" << 65536 << QStringList{"mkfs.xfs", "-f", "-q", "-b", "size=65536", dev};
        QTest::newRow("xfs negative") << "xfs" << -1 << QStringList{"mkfs.xfs", "-f", "-q", "-b", "size=4096", dev};
        QTest::newRow("ntfs ignores block") << "ntfs" << 8192 << QStringList{"mkfs.ntfs", "-f", "-q", dev};
        QTest::newRow("btrfs ignores block") << "btrfs" << 8192 << QStringList{"mkfs.btrfs", "-f", "-q", dev};
    }
    void commandLines()
    {
        QFETCH(QString, type);
        QFETCH(int, block);
        QFETCH(QStringList, argv);
        // Every program answers success by default, so the check sees only the argv that format
        // builds, and exactly one call is expected.
        auto fake = FakeRunner::install();
        fake->setDefault(FakeAnswer::ok());
        EkFileSystem fs;
        HX2Error err;
        QVERIFY(fs.format(err, "/dev/mapper/vg1-data", type, block));
        QCOMPARE(fake->argvs(), QList<QStringList>{argv});
        QCOMPARE(fake->calls().first().finishMs, 7200000);
    }

    void failures()
    {
        auto fake = FakeRunner::install();
        // Only mkfs.xfs is set to fail with the stored standard error; any other program gets the
        // runner's default answer.
        fake->onProgram("mkfs.xfs", FakeAnswer::fail(1, fixture("mkfs-xfs-64MiB-too-small.stderr.txt")));
        EkFileSystem fs;
        HX2Error err;
        // "lun" is refused before anything runs, with code 9974 and no call recorded.
        QVERIFY(!fs.format(err, "/dev/x", "lun", 0));
        QCOMPARE(err.errcode(), 9974);
        QCOMPARE(err.errmsg(), QString("不支持该文件系统类型"));
        QCOMPARE(fake->calls().size(), 0);
        // A failing run gives 9999 and an errmsg that contains the program's standard error.
        QVERIFY(!fs.format(err, "/dev/x", "xfs", 0));
        QCOMPARE(err.errcode(), 9999);
        QVERIFY(err.errmsg().contains("Filesystem must be larger than 300MB."));
        // This answer makes mkfs.ext4 unable to start, as opposed to starting and exiting with an
        // error.
        fake->onProgram("mkfs.ext4", FakeAnswer::missing());
        QVERIFY(!fs.format(err, "/dev/x", "ext4", 0));
        QCOMPARE(err.errcode(), 9999);
        // No standard error to quote: the cause names the program.
        QCOMPARE(err.errmsg(), QString("mkfs.ext4: 无法启动(程序不存在或不可执行)"));
    }

    // The real mkfs of every type on a loop device; blkid reads the type back.
    void realFormat_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("mib");
        QTest::addColumn<QString>("probed");
        // Each type's loop device is its minimum size but at least 64 MiB, so xfs gets 300, btrfs
        // 128 and ext4 64. The type blkid reports must equal the type name.
        for (const QString &t : EkFileSystem::fstypes())
            QTest::newRow(qPrintable(t)) << t << qMax(EkFileSystem::minSize(t), 64) << t;
    }
    void realFormat()
    {
        QFETCH(QString, type);
        QFETCH(int, mib);
        LoopSet loops;
        // attach gives an empty string when no loop device can be had, and the test is then
        // skipped rather than failed.
        const QString dev = loops.attach(mib);
        if (dev.isEmpty())
            QSKIP("no loop device");
        EkFileSystem fs;
        HX2Error err;
        // Block 0 leaves each type at its default block size, and the error message is shown if
        // format fails.
        QVERIFY2(fs.format(err, dev, type, 0), qPrintable(err.errmsg()));
        const ProgramRun r = runProgram("blkid", {"-o", "value", "-s", "TYPE", dev});
        QTEST(QString::fromUtf8(r.out).trimmed(), "probed");
    }

    void realXfsTooSmall()
    {
        LoopSet loops;
        // At 64 MiB the device is below the xfs minimum of 300, so the real mkfs.xfs must refuse
        // it and its message must reach errmsg.
        const QString dev = loops.attach(64);
        if (dev.isEmpty())
            QSKIP("no loop device");
        EkFileSystem fs;
        HX2Error err;
        QVERIFY(!fs.format(err, dev, "xfs", 0));
        QCOMPARE(err.errcode(), 9999);
        QVERIFY(err.errmsg().contains("300MB"));
    }
};

QTEST_MAIN(TestEkFileSystem)
#include "tst_ekfilesystem.moc"
