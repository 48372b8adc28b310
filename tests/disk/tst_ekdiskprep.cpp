// Disk preparation against canned tools: the file-system column of
// parted's listing, partition creation, look-up and removal, the wipe
// that may run detached, and nothing written to what is no block device.
#include "ekdisk.h"
#include "canneddisks.h"
#include "fakerunnersuite.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Each test sets answers on `fake` by program name, by exact argv or by predicate. It then checks
// the argv lists and the start and finish values the fake recorded for each call.
class TestEkDiskPrep : public FakeRunnerSuite
{
    Q_OBJECT

private slots:
    // ---- disk preparation ------------------------------------------------

    void fstypeColumn_data()
    {
        // For each row, only the file-system column of parted's first row numbered 1 counts. The
        // column is found by its heading, so msdos's extra "Type" column does not shift it. A
        // listing whose only row is partition 2, one with no heading, or one whose row is too
        // short all give "". With two rows numbered 1, the first one wins.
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
        // Registers the mapper path on the fake as a device, so fstype proceeds to run parted.
        fake->setDevice("/dev/mapper/vg1-extvol", true, false);
        FakeAnswer a = FakeAnswer::ok(listing);
        a.exitCode = exitCode;
        fake->onProgram("parted", a);
        const QString type = EkDisk().fstype("/dev/mapper/vg1-extvol");
        QCOMPARE(type, expected);
        // Exactly one parted call with "print" is allowed, and its recorded start and finish
        // values are pinned.
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"parted", "-s", "/dev/mapper/vg1-extvol", "print"}}));
        QCOMPARE(fake->calls().first().startMs, 10000);
        QCOMPARE(fake->calls().first().finishMs, 25000);
    }

    void partCreateNaming_data()
    {
        // A disk name ending in a digit (nvme0n1, md0, loop7) takes "p1" for its first partition.
        // "sdb" takes a plain "1".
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
        // The steps run in a fixed order: label the disk gpt, make one partition over 0%–100%, and
        // set its raid flag. lsblk is then asked again until it lists the partition. The first
        // answer (exit 32) and the second (an empty list) each lead to another look, which gives
        // three identical lsblk calls.
        QVERIFY(EkDisk().partCreate(part, diskPath));
        QCOMPARE(part, partPath);
        const QStringList lsblk{"lsblk", "-aJb", "-o", kPartColumns, partPath};
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"parted", "-s", diskPath, "mklabel", "gpt"},
                                                    {"parted", "-s", diskPath, "mkpart", "primary", "0%", "100%"},
                                                    {"parted", "-s", diskPath, "set", "1", "raid", "on"},
                                                    lsblk, lsblk, lsblk}));
        for (const HX2ProcessCall &c : fake->calls()) {
            QCOMPARE(c.startMs, 10000);
            // parted calls and lsblk calls carry different recorded finish values, and each is
            // pinned.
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
        // The argv is parted, -s, disk, verb, so index 3 holds the verb. Only the chosen step
        // fails; the other parted calls fall through to the plain success rule.
        fake->onCall([failing](const QStringList &a) { return a.size() > 3 && a.at(3) == failing; },
                     [](const HX2ProcessCall &) { return FakeAnswer::fail(1, "Error: Can't write"); });
        fake->onProgram("parted", FakeAnswer::ok());
        fake->onProgram("lsblk", FakeAnswer::fixture("lsblk-partexists-partition.json"));
        QString part = "unchanged";
        QVERIFY(!EkDisk().partCreate(part, "/dev/sdb"));
        QCOMPARE(part, QString("unchanged"));
        // The steps stop at the first failure. parted runs failingStep + 1 times, lsblk never runs
        // and `part` keeps its old value.
        QCOMPARE(fake->count({"parted"}), failingStep + 1);
        QCOMPARE(fake->count({"lsblk"}), 0);
    }

    void partExistsAnswers_data()
    {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<bool>("exists");
        // Only an lsblk answer that lists the partition means it exists. A missing device (exit
        // 32), an empty list or no lsblk at all each give false.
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
        // Each case makes a single lsblk call on the partition path.
        QCOMPARE(fake->argvs(), (QList<QStringList>{{"lsblk", "-aJb", "-o", kPartColumns, "/dev/sdc1"}}));
    }

    void partRemoveSteps_data()
    {
        QTest::addColumn<FakeAnswer>("rm");
        QTest::addColumn<FakeAnswer>("wipefs");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("wipefsRuns");
        // partRemove deletes partition 1 with parted and then runs wipefs on the whole disk. When
        // parted fails, wipefs is not run. The result is true only when both steps succeed.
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
        // The call count is one parted call plus the wipefs runs, so no other tool may be started.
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
        // Recorded calls and answers are reset so the detached half counts from zero.
        fake->clearRules();
        auto gate = std::make_shared<FakeGate>();
        FakeAnswer held = FakeAnswer::ok();
        held.gate = gate;
        fake->onProgram("wipefs", held);
        fake->onProgram("dd", FakeAnswer::ok());
        EkDisk::cleanup("/dev/sdc", true);
        // wipefs is held at the gate. Since dd has not run yet, dd follows wipefs in order even
        // when the cleanup is detached.
        QVERIFY(gate->waitEntered(1, 10000));
        QCOMPARE(fake->count({"dd"}), 0);
        gate->open();
        // Once the gate opens, the detached work must finish with the same dd call.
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
        // The fake device is registered with both flags false, and a default success answer covers
        // any program. A call that slipped through would therefore succeed and be counted, so the
        // zero-calls check below shows each refusal happens before any tool starts.
        fake->setDevice("/dev/canned-char", false, false);
        fake->setDefault(FakeAnswer::ok());
        EkDisk disk;
        // Each kind of non-block path is tried: a regular file, a FIFO, a missing path, the canned
        // character device and an empty path. For each, partCreate, partRemove, fstype and both
        // forms of cleanup must run no tool and change nothing.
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
        // The file still holds its 4096 'x' bytes, so nothing wrote to it directly either.
        QCOMPARE(f.readAll(), QByteArray(4096, 'x'));
    }

    void stopHotplugWithoutMonitor()
    {
        EkDisk disk;
        // Stopping twice with no monitor running must start no tool and must not fail.
        disk.stopHotplug();
        disk.stopHotplug();
        QCOMPARE(fake->calls().size(), 0);
    }
};

QTEST_MAIN(TestEkDiskPrep)
#include "tst_ekdiskprep.moc"
