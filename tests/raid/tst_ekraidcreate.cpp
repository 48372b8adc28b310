// RAID creation on the simulated machine (disks and md): the refusals
// before any disk is touched, the names and mdadm argument lists, the
// partitioning of members and spares, the background workers with their
// flags and held disks, and the md configuration rebuilt atomically.
// Runs in a private mount namespace: /etc is an overlay and /sys/module a
// tmpfs.

#include "ekdeviceclaims.h"
#include "ekraid.h"
#include "raidsuite.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include <sys/stat.h>

namespace {

// Whether the test's link was turned yet (set on the creation's worker).
std::atomic<bool> &flipped()
{
    // A function-local static so the capture-less predicate below can read it. It is atomic
    // because the creation's worker thread sets it while the test thread reads it. It is reset
    // before each use, because a static survives from one run to the next.
    static std::atomic<bool> value{false};
    return value;
}

// A file that cannot be opened reads as the marker text rather than as an empty array. An absent
// file therefore fails a comparison with expected contents visibly.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file written as rw-r--r-- compares equal to 0644. A failed stat gives -1,
// which no real mode equals.
int fileMode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

// Each slot builds its own EkRaid on an empty EkDeviceClaims and drives it through RaidSuite's
// create() and remove(). Slots that later read created() first pass their instance to watch().
// Data-driven slots pair a _data function, which fills rows, with a body that fetches each row's
// columns.
class TestEkRaidCreate : public RaidSuite
{
    Q_OBJECT

private slots:
    // Each row is a request that must be refused before any disk changes. busy and pvs name disks
    // to mark before the call. code 9995 covers bad lists and unusable disks, 9891 an unsupported
    // level, and 9986 disks in use. The counts in parentheses are the request's own: "raid0 with a
    // spare" has 3 members and 1 spare, so it reads (3) and (1).
    void refusals_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<QStringList>("spares");
        QTest::addColumn<QStringList>("busy");
        QTest::addColumn<QStringList>("pvs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        // Shared empty list for the columns a row leaves unused.
        const QStringList none;
        // RAID0 refuses any spare even with enough members, and its message reports both counts.
        QTest::newRow("raid0 with a spare") << 0 << disks("bcd") << disks("e") << none << none << 9995
                                            << "RAID: 创建RAID0时，成员盘需至少2块(3), 且不得存在热备盘(1)";
        QTest::newRow("raid0 one member") << 0 << disks("b") << none << none << none << 9995
                                          << "RAID: 创建RAID0时，成员盘需至少2块(1), 且不得存在热备盘(0)";
        // The RAID1 message reports only the member count, even though this row also passes two
        // spares.
        QTest::newRow("raid1 one member") << 1 << disks("b") << disks("cd") << none << none << 9995
                                          << "RAID: 创建RAID1时，成员盘需至少2块(1)";
        QTest::newRow("raid5 two members") << 5 << disks("bc") << none << none << none << 9995
                                           << "RAID: 创建RAID5时，成员盘需至少3块(2)";
        QTest::newRow("raid6 three members") << 6 << disks("bcd") << none << none << none << 9995
                                             << "RAID: 创建RAID6时，成员盘需至少4块(3)";
        // RAID10 needs at least four members and an even count. Five fails on parity and two fails
        // on the minimum, yet both give the same message.
        QTest::newRow("raid10 five members") << 10 << disks("bcdef") << none << none << none << 9995
                                             << "RAID: 创建RAID10时，成员盘需至少4块(5)，且必须为双数";
        QTest::newRow("raid10 two members") << 10 << disks("bc") << none << none << none << 9995
                                            << "RAID: 创建RAID10时，成员盘需至少4块(2)，且必须为双数";
        // The nested levels want an exact count, 6 for RAID50 and 8 for RAID60, and never a spare.
        // A sixth member plus one spare is still refused.
        QTest::newRow("raid50 five members") << 50 << disks("bcdef") << none << none << none << 9995
                                             << "RAID: 创建RAID50时，成员盘必须6块(5), 且不得存在热备盘(0)";
        QTest::newRow("raid50 with a spare") << 50 << disks("bcdefg") << disks("h") << none << none << 9995
                                             << "RAID: 创建RAID50时，成员盘必须6块(6), 且不得存在热备盘(1)";
        QTest::newRow("raid60 seven members") << 60 << disks("bcdefgh") << none << none << none << 9995
                                              << "RAID: 创建RAID60时，成员盘必须8块(7), 且不得存在热备盘(0)";
        // The unsupported levels include values between supported ones and a negative level. Each
        // is echoed in the message under code 9891.
        for (int level : {2, 3, 4, 7, 9, 11, 100, -1})
            QTest::newRow(qPrintable(QStringLiteral("level %1").arg(level)))
                << level << disks("bcde") << none << none << none << 9891 << QStringLiteral("RAID: 不支持创建RAID%1").arg(level);
        // The overlap is reported by the disk name found in both lists.
        QTest::newRow("spare is a member") << 1 << disks("bc") << disks("cd") << none << none << 9995
                                           << "RAID: 热备盘不得同时是成员盘: /dev/sdc";
        // A partition is refused: only whole disks may be members.
        QTest::newRow("a partition") << 1 << QStringList{"/dev/sdb", "/dev/sdi1"} << none << none << none << 9995
                                     << "RAID: 只能使用可写的整块磁盘创建RAID: /dev/sdi1";
        // One message lists every offending name, joined by commas: the member /dev/vdc first,
        // then the spare /dev/sdz.
        QTest::newRow("read-only disk and unknown spare")
            << 1 << QStringList{"/dev/sdb", "/dev/vdc"} << QStringList{"/dev/sdz"} << none << none << 9995
            << "RAID: 只能使用可写的整块磁盘创建RAID: /dev/vdc,/dev/sdz";
        // An argument shaped like an mdadm option fails the whole-disk check, so it cannot reach
        // the tool as a flag.
        QTest::newRow("an option") << 1 << QStringList{"/dev/sdb", "--zero-superblock"} << none << none << none << 9995
                                   << "RAID: 只能使用可写的整块磁盘创建RAID: --zero-superblock";
        QTest::newRow("system disk") << 1 << QStringList{"/dev/sdb", "/dev/vda"} << none << none << none << 9995
                                     << "RAID: 系统盘不能用于创建RAID: /dev/vda";
        // The physical-volume check covers members and spares together: /dev/sdc is a member and
        // /dev/sde a spare.
        QTest::newRow("physical volume") << 5 << disks("bcd") << disks("e") << none << disks("ce") << 9995
                                         << "RAID: LVM物理卷不能用于创建RAID: /dev/sdc,/dev/sde";
        // No disk is marked in pvs here, so this refusal comes from the default setup of /dev/sdi.
        QTest::newRow("partition is a physical volume") << 1 << disks("bi") << none << none << none << 9995
                                                        << "RAID: LVM物理卷不能用于创建RAID: /dev/sdi";
        // Busy disks get their own code, 9986, rather than 9995. The message names both the held
        // member and the held spare.
        QTest::newRow("busy member and busy spare") << 1 << disks("bg") << disks("f") << disks("gf") << none << 9986
                                                    << "RAID: 创建用磁盘已被使用或锁定中，或并不存在: /dev/sdg,/dev/sdf";
        // Both disks are marked busy, yet the count message wins. The level and count check
        // therefore runs before the busy test.
        QTest::newRow("level check before busy test") << 5 << disks("bc") << none << disks("bc") << none << 9995
                                                       << "RAID: 创建RAID5时，成员盘需至少3块(2)";
    }
    // Checks that a refusal leaves the out parameter, the creating flag and the disks as they
    // were.
    void refusals()
    {
        QFETCH(int, level);
        QFETCH(QStringList, devs);
        QFETCH(QStringList, spares);
        QFETCH(QStringList, busy);
        QFETCH(QStringList, pvs);
        QFETCH(int, code);
        QFETCH(QString, message);
        // The disk is copied into a local, changed, and stored again with addDisk. Changing only
        // the copy would leave the setup untouched.
        for (const QString &d : busy) {
            FakeMachine::Disk disk = m->disk(d);
            disk.busy = true;
            m->addDisk(d, disk);
        }
        for (const QString &d : pvs) {
            FakeMachine::Disk disk = m->disk(d);
            disk.pv = true;
            m->addDisk(d, disk);
        }
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        // A non-empty sentinel shows that a refusal never writes the device name.
        QString dev = QStringLiteral("unchanged");
        QVERIFY(!create(raid, err, dev, level, devs, spares));
        QCOMPARE(err.errcode(), code);
        QCOMPARE(err.errmsg(), message);
        QCOMPARE(dev, QStringLiteral("unchanged"));
        QVERIFY(!raid.creating());
        QCOMPARE(m->changes(), QList<QStringList>());  // nothing touched a disk
        // Refusals on the level or the lists run no tool at all.
        if (code == 9891 || message.contains(QStringLiteral("成员盘")))
            QCOMPARE(m->runner->calls().size(), 0);
    }

    // Disks are given out of order ("cb", "fde", "dbc"), yet each expected list is sorted, so
    // creation sorts members and spares separately. Each disk's partition 1 goes to mdadm, and
    // spares follow "-x" with their count. -c appears only for the striped levels.
    void createsArrays_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<QStringList>("spares");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QStringList>("mdadm");
        QTest::newRow("raid0") << 0 << disks("cb") << QStringList() << 64
                               << QStringList{"-CR", "/dev/md0", "-l", "0", "-n", "2", "-c", "64", "/dev/sdb1", "/dev/sdc1"};
        // mdadm refuses a chunk size for mirrors.
        QTest::newRow("raid1, three spares")
            << 1 << disks("bc") << disks("fde") << 512
            << QStringList{"-CR", "/dev/md0", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1", "-x", "3", "/dev/sdd1", "/dev/sde1", "/dev/sdf1"};
        // Members d, b, c are handed to mdadm as sdb1, sdc1, sdd1.
        QTest::newRow("raid5, a spare") << 5 << disks("dbc") << disks("e") << 512
                                        << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "512", "/dev/sdb1",
                                                       "/dev/sdc1", "/dev/sdd1", "-x", "1", "/dev/sde1"};
        QTest::newRow("raid6") << 6 << disks("bcde") << QStringList() << 256
                               << QStringList{"-CR", "/dev/md0", "-l", "6", "-n", "4", "-c", "256", "/dev/sdb1", "/dev/sdc1",
                                              "/dev/sdd1", "/dev/sde1"};
        // /dev/sda sorts before the members but is still placed after "-x", because spares are
        // sorted apart from members.
        QTest::newRow("raid10, a spare") << 10 << disks("bcde") << disks("a") << 128
                                         << QStringList{"-CR", "/dev/md0", "-l", "10", "-n", "4", "-c", "128", "/dev/sdb1",
                                                        "/dev/sdc1", "/dev/sdd1", "/dev/sde1", "-x", "1", "/dev/sda1"};
    }
    // Runs one creation to completion and checks the full change log, the tool limits, the layout
    // file, the report and the written configuration.
    void createsArrays()
    {
        QFETCH(int, level);
        QFETCH(QStringList, devs);
        QFETCH(QStringList, spares);
        QFETCH(int, chunk);
        QFETCH(QStringList, mdadm);
        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QString dev;
        // A true return means the request was accepted. Partitioning and mdadm run afterwards on a
        // worker, so the checks below wait for settled().
        QVERIFY2(create(raid, err, dev, level, devs, spares, chunk), qPrintable(err.errmsg()));
        QCOMPARE(dev, QStringLiteral("/dev/md0"));
        QVERIFY(settled(raid));

        // Members lose their old partition and signatures and get a new
        // RAID partition; spares only get the new partition.
        QList<QStringList> expected;
        // The expected log is built in sorted order (members, then spares) whatever order the row
        // passed them in.
        QStringList sortedDevs = devs;
        sortedDevs.sort();
        QStringList sortedSpares = spares;
        sortedSpares.sort();
        for (const QString &d : sortedDevs)
            expected += partitioning(d, true);
        for (const QString &s : sortedSpares)
            expected += partitioning(s, false);
        // The mdadm create comes only after every disk is partitioned, and the configuration
        // rebuild comes last: kMkconf and then kInitramfs.
        expected.append(QStringList{"mdadm"} + mdadm);
        expected.append(kMkconf);
        expected.append(kInitramfs);
        QCOMPARE(m->changes(), expected);

        // The create call is run with a 10000 ms start limit and a 3600000 ms (one hour) finish
        // limit.
        for (const HX2ProcessCall &c : m->runner->calls()) {
            if (c.program == QLatin1String("mdadm") && c.args.first() == QLatin1String("-CR")) {
                QCOMPARE(c.startMs, 10000);
                QCOMPARE(c.finishMs, 3600000);
            }
        }
        // Only a RAID0 creation writes "2" to the layout file; every other level leaves it at
        // layoutDefault().
        QCOMPARE(readFile(layoutFile()), level == 0 ? QByteArray("2") : layoutDefault());

        QVERIFY(!raid.creating());
        // QTRY because the report arrives through events after the worker ends. members and spares
        // are JSON objects, whose keys() come back sorted, so they match the sorted lists.
        QTRY_COMPARE(created().size(), 1);
        QCOMPARE(created().first().value("dev").toString(), QStringLiteral("/dev/md0"));
        QCOMPARE(created().first().value("level").toInt(), level);
        QCOMPARE(created().first().value("members").toObject().keys(), sortedDevs);
        QCOMPARE(created().first().value("spares").toObject().keys(), sortedSpares);
        // The configuration holds exactly the mkconf output and ends up 0644.
        QCOMPARE(readFile(kMdadmConf), md->mkconfOut);
        QCOMPARE(fileMode(kMdadmConf), 0644);
    }

    // /dev/md0 and /dev/md2 are taken (see the body). The top array takes the lowest free name,
    // /dev/md1, and the nested halves take the next free ones, /dev/md3 and /dev/md4. The halves
    // are created first from the sorted disks split in two, then a RAID0 with -n 2 over the
    // halves.
    void namesNewArraysAfterThoseInUse_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<QList<QStringList>>("mdadm");
        QTest::newRow("raid1") << 1 << disks("bc") << QList<QStringList>{{"-CR", "/dev/md1", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1"}};
        QTest::newRow("raid50") << 50 << disks("gfedcb")
                                << QList<QStringList>{
                                       {"-CR", "/dev/md3", "-l", "5", "-n", "3", "-c", "512", "/dev/sdb1", "/dev/sdc1", "/dev/sdd1"},
                                       {"-CR", "/dev/md4", "-l", "5", "-n", "3", "-c", "512", "/dev/sde1", "/dev/sdf1", "/dev/sdg1"},
                                       {"-CR", "/dev/md1", "-l", "0", "-n", "2", "-c", "512", "/dev/md3", "/dev/md4"}};
        QTest::newRow("raid60") << 60 << QStringList{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh"}
                                << QList<QStringList>{
                                       {"-CR", "/dev/md3", "-l", "6", "-n", "4", "-c", "512", "/dev/sda1", "/dev/sdb1", "/dev/sdc1", "/dev/sdd1"},
                                       {"-CR", "/dev/md4", "-l", "6", "-n", "4", "-c", "512", "/dev/sde1", "/dev/sdf1", "/dev/sdg1", "/dev/sdh1"},
                                       {"-CR", "/dev/md1", "-l", "0", "-n", "2", "-c", "512", "/dev/md3", "/dev/md4"}};
    }
    // The name handed back is the top array's, even for a nested level.
    void namesNewArraysAfterThoseInUse()
    {
        QFETCH(int, level);
        QFETCH(QStringList, devs);
        QFETCH(QList<QStringList>, mdadm);
        md->addNames({"/dev/md0", "/dev/md2"});
        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QString dev;
        QVERIFY2(create(raid, err, dev, level, devs), qPrintable(err.errmsg()));
        QCOMPARE(dev, QStringLiteral("/dev/md1"));
        QVERIFY(settled(raid));
        QList<QStringList> creates;
        // Only the -CR calls are kept, in the order they ran, which puts both halves before the
        // top array.
        for (const QStringList &a : m->calls("mdadm")) {
            if (a.first() == QLatin1String("-CR"))
                creates.append(a);
        }
        QCOMPARE(creates, mdadm);
        QTRY_COMPARE(created().size(), 1);
        QCOMPARE(created().first().value("dev").toString(), QStringLiteral("/dev/md1"));
        // The level-0 layout parameter is for plain RAID 0 only.
        QCOMPARE(readFile(layoutFile()), layoutDefault());
    }

    // used names are /dev/md0 onward. A nested level needs three free names (top plus two halves):
    // 255 in use leaves one and 254 leaves two, so both fall short.
    void refusesWhenNoNameIsFree_data()
    {
        QTest::addColumn<int>("used");
        QTest::addColumn<int>("level");
        QTest::newRow("all 256 in use") << 256 << 1;
        QTest::newRow("one left for a nested array") << 255 << 50;
        QTest::newRow("two left for a nested array") << 254 << 60;
    }
    void refusesWhenNoNameIsFree()
    {
        QFETCH(int, used);
        QFETCH(int, level);
        QStringList names;
        for (int i = 0; i < used; ++i)
            names.append(QStringLiteral("/dev/md%1").arg(i));
        md->addNames(names);
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        // Each level gets a valid member count (2, 6 or 8), so only the name check can refuse.
        const QStringList devs = level == 1 ? disks("bc") : disks(level == 50 ? "bcdefg" : "abcdefgh");
        QVERIFY(!create(raid, err, dev, level, devs));
        QCOMPARE(err.errcode(), 9993);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 没有可用的RAID设备名(/dev/md0 - /dev/md255 均已被使用)"));
        QVERIFY(dev.isEmpty());
        QVERIFY(!raid.creating());
        QCOMPARE(m->changes(), QList<QStringList>());
        // The refused creation left nothing held and no flag set.
        QVERIFY(!create(raid, err, dev, level, devs));
        QCOMPARE(err.errcode(), 9993);
    }

    // Links are resolved before the duplicate checks. {link, /dev/sdc} is one disk and counts as
    // (1), and a spare given as the link collides with member /dev/sdc. In the accepted call,
    // mdadm gets the resolved /dev/sdc1, sorted after /dev/sdb1.
    void linksNameTheDisksTheyPointTo()
    {
        const QString link = QStringLiteral("/dev/disk/by-id/ata-QEMU_HARDDISK_QM00003");
        m->runner->setDeviceLink(link, QStringLiteral("/dev/sdc"));
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        // The link and the disk are one member.
        QVERIFY(!create(raid, err, dev, 1, {link, "/dev/sdc"}));
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 创建RAID1时，成员盘需至少2块(1)"));
        QVERIFY(!create(raid, err, dev, 1, {"/dev/sdb", "/dev/sdc"}, {link}));
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 热备盘不得同时是成员盘: /dev/sdc"));
        QVERIFY(create(raid, err, dev, 1, {link, "/dev/sdb"}));
        QVERIFY(settled(raid));
        QCOMPARE(m->calls("mdadm").first(), (QStringList{"-CR", "/dev/md0", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1"}));
    }

    // A member named by a link is the link's disk, resolved once: turned
    // to the system disk as the first tool runs, the link reaches no tool.
    void linkFlippedAfterTheChecks()
    {
        // clearRules drops the default answers so the two rules below decide each call. The first
        // rule catches only the first parted call, when flipped() is still false. It repoints the
        // link to /dev/vda before answering normally, and the second rule answers everything else.
        m->runner->setDeviceLink(QStringLiteral("/tmp/ekraid-evil"), QStringLiteral("/dev/sdc"));
        m->runner->clearRules();
        flipped().store(false);
        // The rules capture a weak pointer, not a strong one, so rules stored under the runner do
        // not own the object that holds that runner.
        std::weak_ptr<FakeMachine> weak = m;
        m->runner->onCall([](const QStringList &argv) { return argv.value(0) == QLatin1String("parted") && !flipped(); },
                          [weak](const HX2ProcessCall &call) {
                              flipped().store(true);
                              auto machine = weak.lock();
                              machine->runner->setDeviceLink(QStringLiteral("/tmp/ekraid-evil"), QStringLiteral("/dev/vda"));
                              return machine->answer(call);
                          });
        m->runner->onCall([](const QStringList &) { return true; },
                          [weak](const HX2ProcessCall &call) { return weak.lock()->answer(call); });
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        // The link is flipped only after creation began, yet mdadm still receives /dev/sdc1. No
        // tool call anywhere names the link, /dev/vda or /dev/vda1.
        QVERIFY2(create(raid, err, dev, 1, {"/dev/sdb", "/tmp/ekraid-evil"}), qPrintable(err.errmsg()));
        QVERIFY(settled(raid));
        QVERIFY(flipped());
        QCOMPARE(m->calls("mdadm").first(), (QStringList{"-CR", "/dev/md0", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1"}));
        for (const QStringList &argv : m->runner->argvs()) {
            QVERIFY2(!argv.contains("/tmp/ekraid-evil") && !argv.contains("/dev/vda") && !argv.contains("/dev/vda1"),
                     qPrintable(argv.join(' ')));
        }
    }

    // A disk that holds /boot or active swap is a system disk as well.
    void swapDiskIsTheSystems()
    {
        // The only setting on this disk is a mountpoint of "[SWAP]", and that alone marks it as a
        // system disk.
        FakeMachine::Disk swap;
        swap.mountpoint = QStringLiteral("[SWAP]");
        m->addDisk(QStringLiteral("/dev/sdj"), swap);
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        QVERIFY(!create(raid, err, dev, 1, {"/dev/sdb", "/dev/sdj"}));
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 系统盘不能用于创建RAID: /dev/sdj"));
        QCOMPARE(m->changes(), QList<QStringList>());
    }

    // labelled lists, in order, the disks that got mklabel once /dev/sdc's mklabel fails. For
    // RAID5 all three members are still labelled but the spare /dev/sde never is. For RAID50
    // labelling ends at /dev/sdc, so /dev/sdd to /dev/sdg are never touched.
    void partitionFailureStopsTheCreation_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<QStringList>("spares");
        QTest::addColumn<QStringList>("labelled");   // disks that got mklabel
        QTest::newRow("raid5: every member is partitioned, no spare") << 5 << disks("bcd") << disks("e") << disks("bcd");
        QTest::newRow("raid50: partitioning stops at the failure") << 50 << disks("bcdefg") << QStringList() << disks("bc");
    }
    void partitionFailureStopsTheCreation()
    {
        QFETCH(int, level);
        QFETCH(QStringList, devs);
        QFETCH(QStringList, spares);
        QFETCH(QStringList, labelled);
        m->failLabel.insert(QStringLiteral("/dev/sdc"));
        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QString dev;
        // The request is still accepted, because partitioning runs on the worker after create()
        // returns.
        QVERIFY(create(raid, err, dev, level, devs, spares));
        QVERIFY(settled(raid));
        QStringList got;
        // In each parted argument list, index 1 is the disk and index 2 the subcommand, following
        // "-s".
        for (const QStringList &a : m->calls("parted")) {
            if (a.value(2) == QLatin1String("mklabel"))
                got.append(a.value(1));
        }
        QCOMPARE(got, labelled);
        // No array is created, yet the configuration is still rebuilt once. No report is sent, and
        // detail() finds nothing under the returned name.
        QCOMPARE(m->runner->count({"mdadm", "-CR"}), 0);
        QVERIFY(!raid.creating());
        QCOMPARE(m->runner->count(kInitramfs), 1);
        QVERIFY(created().isEmpty());
        QJsonObject object;
        QVERIFY(!raid.detail(dev, object));
    }

    // With no names in use, the top is /dev/md0 and the first half /dev/md1. That half's failure
    // ends the creation before any other -CR runs, and leaves no array behind.
    void failedSubArrayEndsANestedCreation()
    {
        md->failCreate.insert(QStringLiteral("/dev/md1"));
        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QString dev;
        QVERIFY(create(raid, err, dev, 60, disks("abcdefgh")));
        QCOMPARE(dev, QStringLiteral("/dev/md0"));
        QVERIFY(settled(raid));
        QList<QStringList> creates;
        for (const QStringList &a : m->calls("mdadm")) {
            if (a.first() == QLatin1String("-CR"))
                creates.append(a.mid(0, 2));
        }
        QCOMPARE(creates, (QList<QStringList>{{"-CR", "/dev/md1"}}));
        QVERIFY(md->arrays().isEmpty());
        QVERIFY(created().isEmpty());
    }

    // A nested creation that fails after making a half stops and zeroes
    // what it made before it counts as over: no half is left running as an
    // array of its own, with its disks given back.
    void failedNestedCreationIsRolledBack_data()
    {
        // after holds the expected changes after the failed -CR, in order.
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QList<QStringList>>("after");  // the changes after the failed mdadm -CR
        // Builds one superblock wipe per disk, on that disk's partition 1.
        auto zero = [](const QStringList &disks) {
            QList<QStringList> out;
            for (const QString &d : disks)
                out.append({"mdadm", "--zero-superblock", d + "1"});
            return out;
        };
        // When the second half /dev/md2 fails, the running half /dev/md1 is stopped. Then the
        // partitions of both halves are zeroed, including those of the half that never came up.
        QTest::newRow("raid50, second half") << 50 << disks("gfedcb") << "/dev/md2"
                                             << (QList<QStringList>{{"mdadm", "--stop", "/dev/md1"}} + zero(disks("bcd"))
                                                 + zero(disks("efg")));
        // When the top fails, the halves are undone in reverse order of creation: /dev/md2 is
        // stopped and its disks zeroed, then /dev/md1.
        QTest::newRow("raid60, top array") << 60 << disks("abcdefgh") << "/dev/md0"
                                           << (QList<QStringList>{{"mdadm", "--stop", "/dev/md2"}} + zero(disks("efgh"))
                                               + QList<QStringList>{{"mdadm", "--stop", "/dev/md1"}} + zero(disks("abcd")));
    }
    void failedNestedCreationIsRolledBack()
    {
        QFETCH(int, level);
        QFETCH(QStringList, devs);
        QFETCH(QString, failing);
        QFETCH(QList<QStringList>, after);
        // The gate sits on the first array the rollback stops, /dev/md1 or /dev/md2, so the worker
        // can be held mid-undo.
        md->failCreate.insert(failing);
        auto gate = std::make_shared<FakeGate>();
        md->stopGates.insert(after.first().last(), gate);
        EkRaid raid{EkDeviceClaims()};
        watch(raid);
        HX2Error err;
        QString dev;
        QVERIFY(create(raid, err, dev, level, devs));
        QCOMPARE(dev, QStringLiteral("/dev/md0"));
        // Still creating while it undoes its work: the poll does not answer
        // "no such array" before the half is gone.
        QVERIFY(gate->waitEntered(1, 20000));
        QVERIFY(raid.creating());
        gate->open();
        QVERIFY(settled(raid));

        QList<QStringList> changes = m->changes();
        int failed = -1;
        // The last -CR of the failing name marks the failure. Its index is above 0 because
        // partitioning comes first, and what follows must be the rollback and then the rebuild.
        for (int i = 0; i < changes.size(); ++i) {
            if (changes.at(i).mid(0, 3) == QStringList{"mdadm", "-CR", failing})
                failed = i;
        }
        QVERIFY(failed > 0);
        QCOMPARE(changes.mid(failed + 1), (after + QList<QStringList>{kMkconf, kInitramfs}));
        QCOMPARE(md->arrays(), QStringList());
        QCOMPARE(raid.allist(), QJsonObject());
        QVERIFY(created().isEmpty());
        // The disks are free again.
        m->runner->clearCalls();
        // Resets the counts together with the call log, so the next creation is checked from zero.
        m_confRuns = 0;
        // If the rollback had kept the first two disks held, this RAID1 would be refused with
        // 9986.
        QVERIFY2(create(raid, err, dev, 1, devs.mid(0, 2)), qPrintable(err.errmsg()));
        QVERIFY(settled(raid));
    }

    // A creation holds its disks and names until its mdadm step is done.
    void runningCreationHoldsItsDisks()
    {
        // One gate holds mdadm's create and the other the configuration rebuild. /dev/sdd and
        // /dev/sde are free, yet they get 9992 while a creation runs. /dev/sdb gets 9986 instead,
        // so held disks are checked before the running creation.
        md->createGate = std::make_shared<FakeGate>();
        md->initramfsGate = std::make_shared<FakeGate>();
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        QVERIFY(create(raid, err, dev, 1, disks("bc")));
        QVERIFY(md->createGate->waitEntered(1, 20000));
        QVERIFY(raid.creating());

        QVERIFY(!create(raid, err, dev, 1, disks("de")));
        QCOMPARE(err.errcode(), 9992);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 系统正忙，前面的 RAID 仍在创建中，请稍后再试"));
        QVERIFY(!create(raid, err, dev, 1, disks("bd")));
        QCOMPARE(err.errcode(), 9986);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID: 创建用磁盘已被使用或锁定中，或并不存在: /dev/sdb"));

        md->createGate->open();
        // creating() turns false once mdadm is done, before the rebuild ends, and the next
        // creation takes /dev/md1.
        QTRY_VERIFY_WITH_TIMEOUT(!raid.creating(), 20000);
        // The first worker is still rebuilding the configuration: a new
        // creation is accepted all the same.
        QVERIFY(md->initramfsGate->waitEntered(1, 20000));
        QVERIFY2(create(raid, err, dev, 1, disks("de")), qPrintable(err.errmsg()));
        QCOMPARE(dev, QStringLiteral("/dev/md1"));
        md->initramfsGate->open();
        QVERIFY(settled(raid));
        QCOMPARE(md->arrays(), (QStringList{"/dev/md1", "/dev/md0"}));
    }

    // The top /dev/md0 is held at its create, after both halves already run. Removing a half is
    // refused with 9982, and no removal starts.
    void nestedCreationHoldsItsHalves()
    {
        md->createGates.insert(QStringLiteral("/dev/md0"), std::make_shared<FakeGate>());
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        QVERIFY(create(raid, err, dev, 50, disks("bcdefg")));
        QVERIFY(md->createGates.value("/dev/md0")->waitEntered(1, 20000));
        QCOMPARE(md->arrays(), (QStringList{"/dev/md2", "/dev/md1"}));
        // The halves exist and nothing holds them yet, but they are the
        // running creation's.
        QVERIFY(!raid.remove(err, QStringLiteral("/dev/md1")));
        QCOMPARE(err.errcode(), 9982);
        QCOMPARE(err.errmsg(), QStringLiteral("RAID 正在被使用中，无法删除: /dev/md1"));
        QVERIFY(!raid.removing());
        md->createGates.value("/dev/md0")->open();
        QVERIFY(settled(raid));
        QCOMPARE(md->arrays(), (QStringList{"/dev/md0", "/dev/md2", "/dev/md1"}));
    }

    // Disks /dev/sdb to /dev/sdf each carry partition 1 with a leftover ext4. An older array on
    // /dev/sde1 and /dev/sdf1 holds /dev/md0, so the new one is /dev/md1. For each new disk,
    // marking the partition for RAID comes before wiping it, and wiping comes before mdadm.
    void oldFileSystemsDoNotSurviveInMembers()
    {
        FakeMachine::Disk old;
        old.parts = {1};
        old.staleFs = QStringLiteral("ext4");
        for (const QString &d : disks("bcdef"))
            m->addDisk(d, old);
        FakeMdadm::Array earlier;  // an array made before partitions were wiped
        earlier.members = QStringList{"/dev/sde1", "/dev/sdf1"};
        md->addArray(QStringLiteral("/dev/md0"), earlier);

        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        QVERIFY(create(raid, err, dev, 1, disks("bc"), disks("d")));
        QVERIFY(settled(raid));
        QList<QStringList> changes = m->changes();
        const int mdadm = changes.indexOf(QStringList{"mdadm", "-CR", "/dev/md1", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1",
                                                      "-x", "1", "/dev/sdd1"});
        QVERIFY(mdadm > 0);
        for (const QString &d : disks("bcd")) {
            QVERIFY2(m->disk(d).staleFs.isEmpty(), qPrintable(d));
            const int made = changes.indexOf(QStringList{"parted", "-s", d, "set", "1", "raid", "on"});
            const int wiped = changes.indexOf(QStringList{"wipefs", "-a", d + "1"});
            QVERIFY2(made >= 0 && made < wiped && wiped < mdadm, qPrintable(d));
        }

        // Removing the older array zeroes, wipes and deletes the partition of each member in that
        // order, and clears the leftover file system.
        m->runner->clearCalls();
        m_confRuns = 0;
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md0")));
        QVERIFY(settled(raid));
        changes = m->changes();
        for (const QString &d : disks("ef")) {
            QVERIFY2(m->disk(d).staleFs.isEmpty(), qPrintable(d));
            const int zeroed = changes.indexOf(QStringList{"mdadm", "--zero-superblock", d + "1"});
            QCOMPARE(changes.mid(zeroed, 3), (QList<QStringList>{{"mdadm", "--zero-superblock", d + "1"},
                                                                {"wipefs", "-a", d + "1"},
                                                                {"parted", "-s", d, "rm", "1"}}));
        }
    }

    // Owner rw plus group and other read is 0600 + 040 + 004 = 0644. This is the mode the rebuilt
    // file must keep.
    void configurationIsReplacedAtomically()
    {
        QDir().mkpath(QStringLiteral("/etc/mdadm"));
        QFile old(kMdadmConf);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("OLD\n");
        old.close();
        QFile::setPermissions(kMdadmConf, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);

        // While the initial RAM file system is rebuilt the new file is in
        // place, complete and not world-writable.
        auto seen = std::make_shared<QByteArray>();
        // The hook runs during the initramfs rebuild and samples the configuration's contents and
        // mode. looked shows it ran, and shared pointers keep the samples alive after the hook
        // returns.
        auto seenMode = std::make_shared<int>(-1);
        auto looked = std::make_shared<std::atomic<bool>>(false);
        md->duringInitramfs = [seen, seenMode, looked]() {
            *seen = readFile(kMdadmConf);
            *seenMode = fileMode(kMdadmConf);
            looked->store(true);
        };
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        QVERIFY(create(raid, err, dev, 1, disks("bc")));
        QVERIFY(settled(raid));
        // The hook saw the complete new file, not a partial one, at 0644.
        QTRY_VERIFY_WITH_TIMEOUT(looked->load(), 20000);
        QCOMPARE(*seen, md->mkconfOut);
        QCOMPARE(*seenMode, 0644);
        QCOMPARE(readFile(kMdadmConf), md->mkconfOut);
        QCOMPARE(fileMode(kMdadmConf), 0644);
        // Hidden files are listed too, so a leftover temporary file would show here.
        QCOMPARE(QDir(QStringLiteral("/etc/mdadm")).entryList(QDir::Files | QDir::Hidden), QStringList{"mdadm.conf"});
        // The file is written without calling the rm, touch or chmod tools.
        for (const char *tool : {"rm", "touch", "chmod"})
            QCOMPARE(m->runner->count({QString::fromLatin1(tool)}), 0);
        // Both the mkconf and update-initramfs calls get a 120000 ms finish limit.
        for (const HX2ProcessCall &c : m->runner->calls()) {
            if (c.program == QLatin1String("update-initramfs") || c.program == kMkconf.first())
                QCOMPARE(c.finishMs, 120000);
            // A rebuild that outlasts its time is left to finish.
            if (c.program == QLatin1String("update-initramfs"))
                QCOMPARE(int(c.onTimeout), int(HX2OnTimeout::Detach));
        }
        // Partitioning and wiping are skipped, leaving the create and then the two rebuild steps
        // in order.
        QList<QStringList> order;
        for (const QStringList &a : m->changes()) {
            if (a.first() != QLatin1String("parted") && a.first() != QLatin1String("wipefs"))
                order.append(a.mid(0, 2));
        }
        QCOMPARE(order, (QList<QStringList>{{"mdadm", "-CR"}, kMkconf, kInitramfs}));

        // mkconf failing: the old file stays and nothing is rebuilt.
        md->mkconfExit = 1;
        md->mkconfOut = "partial";
        m->runner->clearCalls();
        m_confRuns = 0;
        QVERIFY(remove(raid, err, QStringLiteral("/dev/md0")));
        QVERIFY(settled(raid));
        QCOMPARE(readFile(kMdadmConf), fixture(QStringLiteral("mkconf-raid1-raid5-raid0.txt")));
        QCOMPARE(m->runner->count(kInitramfs), 0);
    }

    // The EkRaid is destroyed while its worker is held at mdadm's create. Once released, the
    // worker still runs to the initramfs step and /dev/md0 exists. processEvents delivers any
    // pending events, yet no report arrives from the destroyed owner.
    void workersOutliveTheirOwner()
    {
        md->createGate = std::make_shared<FakeGate>();
        auto raid = std::make_unique<EkRaid>(EkDeviceClaims());
        watch(*raid);
        HX2Error err;
        QString dev;
        QVERIFY(create(*raid, err, dev, 1, disks("bc")));
        QVERIFY(md->createGate->waitEntered(1, 20000));
        raid.reset();
        md->createGate->open();
        QVERIFY(m->waitCalls(kInitramfs, 1));
        QCoreApplication::processEvents();
        QVERIFY(created().isEmpty());
        QCOMPARE(md->arrays(), QStringList{"/dev/md0"});
    }
};

EK_RAID_TEST_MAIN(TestEkRaidCreate)

#include "tst_ekraidcreate.moc"
