// The RAID parsers on the recorded output of /proc/mdstat, `mdadm -D` and
// lsblk, without a process; and the level rules.
#include "ekdiskparser.h"
#include "ekraidlevel.h"
#include "ekraidparser.h"
#include "hx2error.h"
#include "hx2utils.h"
#include "testutil.h"

#include <QtTest>

namespace {

// Parses a recorded lsblk answer into its device list, then builds from that list the device tree
// that the member lookups and the system-disk rule read.
QJsonObject tree(const QString &lsblkFixture)
{
    QJsonArray devices;
    EkDiskParser::lsblkDevices(fixture(lsblkFixture), devices);
    return EkDiskParser::deviceTree(devices);
}

// The array object of one report, its members looked up in a tree.
QJsonObject arrayObject(const QString &md, const QString &report, const QJsonObject &devices)
{
    // detailHeader fills the array's own fields and returns where the member table starts, or a
    // negative number when there is none; members are read only in the first case, so a report
    // without a table leaves no "members" key.
    const QStringList lines = toLines(fixture(report));
    QJsonObject object;
    const int table = EkRaidParser::detailHeader(md, lines, object);
    if (table >= 0)
        EkRaidParser::detailMembers(lines, table, devices, object);
    return object;
}

} // namespace

class TestEkRaidParser : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives an mdstat fixture and the array paths mdstatNames must return, in that order:
    // md2, md1, md0 for the three-array fixture, and an empty list for an empty mdstat.
    void mdstat_data()
    {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("three arrays") << "proc-mdstat-clean.txt" << QStringList{"/dev/md2", "/dev/md1", "/dev/md0"};
        QTest::newRow("nested") << "proc-mdstat-nested50-clean.txt" << QStringList{"/dev/md12", "/dev/md11", "/dev/md10"};
        QTest::newRow("none") << "proc-mdstat-empty.txt" << QStringList();
    }
    void mdstat()
    {
        QFETCH(QString, fixtureName);
        QFETCH(QStringList, names);
        QCOMPARE(EkRaidParser::mdstatNames(fixture(fixtureName)), names);
    }

    // With a device tree, each member is keyed by its disk and carries its partition, model and
    // size from the tree; without one, it is keyed by its own path, marked as type "dev" and has
    // no size.
    void membersFoundOnTheirDisks()
    {
        const QJsonObject md0 = arrayObject("/dev/md0", "mdadm-D-raid5-pv.txt", tree("lsblk-alload-full.json"));
        QCOMPARE(md0.value("level").toInt(), 5);
        QCOMPARE(md0.value("raid_disks").toInt(), 3);
        QCOMPARE(md0.value("members").toObject().keys(), (QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde"}));
        const QJsonObject sdc = md0.value("members").toObject().value("/dev/sdc").toObject();
        QCOMPARE(sdc.value("part").toString(), QString("/dev/sdc1"));
        QCOMPARE(sdc.value("dev").toString(), QString("/dev/sdc"));
        QCOMPARE(sdc.value("state").toString(), QString("active sync"));
        QCOMPARE(sdc.value("model").toString(), QString("QEMU HARDDISK"));
        QVERIFY(sdc.value("bytes").toDouble() > 0);
        QVERIFY(!sdc.contains("type"));

        // Without a tree every member stands for itself.
        const QJsonObject alone = arrayObject("/dev/md0", "mdadm-D-raid5-pv.txt", QJsonObject());
        const QJsonObject sdc1 = alone.value("members").toObject().value("/dev/sdc1").toObject();
        QCOMPARE(sdc1.value("type").toString(), QString("dev"));
        QVERIFY(!sdc1.contains("bytes"));
    }

    // Spares are kept apart from members, with an empty state. The degraded report's state line
    // splits into "clean" and " degraded", and the comparison keeps that leading space.
    void sparesAndFaultyMembers()
    {
        const QJsonObject spare = arrayObject("/dev/md1", "mdadm-D-raid5-clean-with-spare.txt", QJsonObject());
        QCOMPARE(spare.value("spares").toObject().keys(), QStringList{"/dev/sdh1"});
        QCOMPARE(spare.value("spares").toObject().value("/dev/sdh1").toObject().value("state").toString(), QString());
        const QJsonObject degraded = arrayObject("/dev/md1", "mdadm-D-raid5-degraded.txt", QJsonObject());
        QCOMPARE(degraded.value("members").toObject().value("/dev/sdf1").toObject().value("state").toString(), QString("faulty"));
        QCOMPARE(degraded.value("states").toArray(), (QJsonArray{"clean", " degraded"}));
        QVERIFY(EkRaidParser::statusFaulty(toLines(fixture("mdadm-D-raid5-degraded.txt"))));
        QVERIFY(!EkRaidParser::statusFaulty(toLines(fixture("mdadm-D-raid5-clean-with-spare.txt"))));
        // A report without a member table has no members.
        const QJsonObject bare = arrayObject("/dev/md0", "mdadm-D-no-member-table.txt", QJsonObject());
        QVERIFY(!bare.contains("members"));
        QCOMPARE(bare.value("dev").toString(), QString("/dev/md0"));
    }

    // Only the top array stays after folding, and it reports level 50. The check on the input
    // object shows that md10 there still holds its own level 5, so the folding leaves its argument
    // as it was.
    void nestedArraysFold()
    {
        QJsonObject all;
        all.insert("/dev/md12", arrayObject("/dev/md12", "mdadm-D-nested50-top-clean.txt", QJsonObject()));
        all.insert("/dev/md10", arrayObject("/dev/md10", "mdadm-D-nested50-sub-clean.txt", QJsonObject()));
        all.insert("/dev/md11", arrayObject("/dev/md11", "mdadm-D-nested50-sub2-clean.txt", QJsonObject()));
        const QJsonObject folded = EkRaidParser::foldNested(all);
        QCOMPARE(folded.keys(), QStringList{"/dev/md12"});
        QCOMPARE(folded.value("/dev/md12").toObject().value("level").toInt(), 50);
        QCOMPARE(all.value("/dev/md10").toObject().value("level").toInt(), 5);
    }

    // Partitions are read from the tree: sdc has sdc1, while sdb's children are LVM volumes and so
    // yield none.
    void systemDiskAndPartitions()
    {
        const QJsonObject devices = tree("lsblk-alload-full.json");
        QCOMPARE(EkRaidParser::partitionsOf(devices, "/dev/sdc"), QStringList{"/dev/sdc1"});
        QCOMPARE(EkRaidParser::partitionsOf(devices, "/dev/sdb"), QStringList());  // LVM volumes are no partitions
        // The system disk, by the rule every command applies.
        QCOMPARE(EkDiskParser::systemDiskPaths(devices), QStringList{"/dev/vda"});
    }

    // Code 0 means the level accepts that count of members and spares. 9995 is a refused count,
    // for example raid60 with nine members where eight pass, or raid0 with a spare. 9891 is a
    // level with no rule.
    void levelRules_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("members");
        QTest::addColumn<int>("spares");
        QTest::addColumn<int>("code");
        QTest::newRow("raid0, two") << 0 << 2 << 0 << 0;
        QTest::newRow("raid1, two and three spares") << 1 << 2 << 3 << 0;
        QTest::newRow("raid5, three") << 5 << 3 << 1 << 0;
        QTest::newRow("raid6, four") << 6 << 4 << 0 << 0;
        QTest::newRow("raid10, four") << 10 << 4 << 1 << 0;
        QTest::newRow("raid10, six") << 10 << 6 << 0 << 0;
        QTest::newRow("raid50, six") << 50 << 6 << 0 << 0;
        QTest::newRow("raid60, eight") << 60 << 8 << 0 << 0;
        QTest::newRow("raid60, nine") << 60 << 9 << 0 << 9995;
        QTest::newRow("raid0 with a spare") << 0 << 3 << 1 << 9995;
        QTest::newRow("raid4") << 4 << 4 << 0 << 9891;
    }
    // The check passes exactly when the row's code is 0, and the lookup is null only for the 9891
    // row. For an accepted nested level, each half holds half the members: raid60 with eight
    // members has four per half.
    void levelRules()
    {
        QFETCH(int, level);
        QFETCH(int, members);
        QFETCH(int, spares);
        QFETCH(int, code);
        HX2Error err;
        QCOMPARE(ekRaidCheckLevel(err, level, members, spares), code == 0);
        QCOMPARE(err.errcode(), code);
        const EkRaidLevel *rule = ekRaidLevel(level);
        QCOMPARE(rule != nullptr, code != 9891);
        if (rule && rule->nested() && code == 0)
            QCOMPARE(rule->membersPerHalf() * 2, members);
    }
};

// The parsers run on fixtures alone, so a plain main without a GUI is enough here.
QTEST_GUILESS_MAIN(TestEkRaidParser)
#include "tst_ekraidparser.moc"
