// RAID inspection: /proc/mdstat, `mdadm -D` reports mapped onto the device
// tree, the listings with nested arrays folded, and the health summary,
// on the real outputs recorded from mdadm 4.2 and lsblk.

#include "ekdeviceclaims.h"
#include "ekraid.h"
#include "fakerunner.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QDateTime>
#include <QJsonArray>
#include <QtTest>

namespace {

// The lsblk command line whose answer is the device tree. A rule on this argv supplies the tree
// that EkRaid maps members onto.
const QStringList kTree{QStringLiteral("lsblk"), QStringLiteral("-aJb"), QStringLiteral("-o"),
                        QStringLiteral("name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname")};

// The argv of one array's detail report, in the form that rules and call checks expect.
QStringList mdadmD(const QString &md) { return {QStringLiteral("mdadm"), QStringLiteral("-D"), md}; }

} // namespace

// Each test gets a fresh FakeRunner that answers the resyncing device tree by default. Tests
// needing another tree, or a failing lsblk, clear the rules first.
class TestEkRaid : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeRunner> m_runner;

    // Gives the fake /proc/mdstat a fixture's content; EkRaid reads the array names from it.
    void mdstat(const QString &name) { m_runner->setSystemFile(QStringLiteral("/proc/mdstat"), fixture(name)); }
    // Registers each path as a device with setDevice(p, true, true). With these flags detail
    // reports inuse 0, while false as the last flag makes an array count as in use (see the status
    // rows).
    void arrays(const QStringList &paths)
    {
        for (const QString &p : paths)
            m_runner->setDevice(p, true, true);
    }

private slots:
    void init()
    {
        m_runner = FakeRunner::install();
        // This rule stays until a test calls clearRules.
        m_runner->on(kTree, FakeAnswer::fixture(QStringLiteral("lsblk-alload-raid-resyncing.json")));
    }
    void cleanup() { FakeRunner::uninstall(); }

    // The expected names follow the order in which the arrays appear in the file and are not
    // sorted. Files whose arrays are all stopped, or that list none, give an empty list.
    void names_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << "proc-mdstat-empty.txt" << QStringList();
        QTest::newRow("after stop") << "proc-mdstat-after-stop.txt" << QStringList();
        QTest::newRow("three arrays, file order") << "proc-mdstat-raid1-raid5-resyncing-raid0.txt"
                                                  << QStringList{"/dev/md2", "/dev/md1", "/dev/md0"};
        QTest::newRow("nested 50") << "proc-mdstat-nested50-clean.txt" << QStringList{"/dev/md12", "/dev/md11", "/dev/md10"};
        QTest::newRow("rebuilding") << "proc-mdstat-raid5-rebuilding.txt" << QStringList{"/dev/md2", "/dev/md1", "/dev/md0"};
        QTest::newRow("faulty member") << "proc-mdstat-raid5-faulty-member.txt" << QStringList{"/dev/md2", "/dev/md1", "/dev/md0"};
        QTest::newRow("degraded") << "proc-mdstat-raid5-degraded.txt" << QStringList{"/dev/md2", "/dev/md1", "/dev/md0"};
        QTest::newRow("raid10 resyncing") << "proc-mdstat-raid10-resyncing.txt" << QStringList{"/dev/md3"};
        QTest::newRow("nested 50 resyncing") << "proc-mdstat-nested50-resyncing.txt" << QStringList{"/dev/md12", "/dev/md11", "/dev/md10"};
        QTest::newRow("nested 60 resyncing") << "proc-mdstat-nested60-resyncing.txt" << QStringList{"/dev/md22", "/dev/md21", "/dev/md20"};
        QTest::newRow("all stopped") << "proc-mdstat-all-stopped.txt" << QStringList();
        QTest::newRow("under LVM") << "proc-mdstat-pv.txt" << QStringList{"/dev/md0"};
        // tabs, an inactive array, a line without ":", a line of three words, leading blanks
        QTest::newRow("edge") << "proc-mdstat-edge.txt" << QStringList{"/dev/md127", "/dev/md126", "/dev/md5", "/dev/md4"};
    }
    // Names come from /proc/mdstat alone: no command runs, so the call list stays empty.
    void names()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, expected);
        mdstat(file);
        EkRaid raid{EkDeviceClaims()};
        QCOMPARE(raid.names(), expected);
        QVERIFY(m_runner->calls().isEmpty());
    }

    // No file is set here, so reading it fails; names and both listings come back empty rather
    // than as errors.
    void namesWithoutMdstat()
    {
        // No md module: /proc/mdstat does not exist on this machine.
        EkRaid raid{EkDeviceClaims()};
        QCOMPARE(raid.names(), QStringList());
        QCOMPARE(raid.allist(), QJsonObject());
        QCOMPARE(raid.alload(), QJsonObject());
    }

    // A RAID5 that has lost a member while a spare rebuilds, read through a detail report and the
    // device tree.
    void detailRebuildingRaid5()
    {
        mdstat(QStringLiteral("proc-mdstat-raid5-rebuilding.txt"));
        arrays({"/dev/md1"});
        m_runner->on(mdadmD("/dev/md1"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid5-rebuilding.txt")));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md;
        QVERIFY(raid.detail(QStringLiteral("/dev/md1"), md));

        QCOMPARE(md.value("dev").toString(), QStringLiteral("/dev/md1"));
        QCOMPARE(md.value("major_version").toString(), QStringLiteral("1.2"));
        QCOMPARE(md.value("level").toInt(), 5);
        QCOMPARE(md.value("array_size").toDouble(), 1042432.0);
        QCOMPARE(md.value("used_size").toDouble(), 521216.0);
        QCOMPARE(md.value("raid_disks").toInt(), 3);
        QCOMPARE(md.value("total_disks").toInt(), 4);
        QCOMPARE(md.value("active_disks").toInt(), 2);
        QCOMPARE(md.value("working_disks").toInt(), 3);
        QCOMPARE(md.value("failed_disks").toInt(), 1);
        QCOMPARE(md.value("spare_disks").toInt(), 1);
        QCOMPARE(md.value("state").toString(), QStringLiteral("clean, degraded, recovering"));
        // states holds the pieces of the state line split at commas, each keeping its leading
        // blank; state keeps the line whole.
        QCOMPARE(md.value("states").toArray(), (QJsonArray{"clean", " degraded", " recovering"}));
        QCOMPARE(md.value("chunk_size").toString(), QStringLiteral("64K"));
        QCOMPARE(md.value("layout").toString(), QStringLiteral("left-symmetric"));
        QCOMPARE(md.value("consistency_policy").toString(), QStringLiteral("resync"));
        QCOMPARE(md.value("persistence").toString(), QStringLiteral("Superblock is persistent"));
        QCOMPARE(md.value("rebuild_percent").toString(), QStringLiteral("1%"));
        QVERIFY(!md.contains("resync_percent"));
        QCOMPARE(md.value("name").toString(), QStringLiteral("qvm"));
        QCOMPARE(md.value("uuid").toString(), QStringLiteral("0d2b218a:41ab4774:2fc79494:4022089a"));
        QCOMPARE(md.value("events").toString(), QStringLiteral("20"));
        // ctime and utime are seconds parsed as local time, so the expected value is built in
        // local time too; utime is 17 s later.
        const qint64 ctime = QDateTime(QDate(2026, 12, 12), QTime(14, 31, 32), Qt::LocalTime).toSecsSinceEpoch();
        QCOMPARE(qint64(md.value("ctime").toDouble()), ctime);
        QCOMPARE(qint64(md.value("utime").toDouble()), ctime + 17);
        // inuse is 0 because arrays() registered md1 with true as the last flag.
        QCOMPARE(md.value("inuse").toInt(), 0);

        // Members by owner disk: the rebuilding spare counts as a member,
        // the faulty one too; the spare table is empty.
        const QJsonObject members = md.value("members").toObject();
        // The keys are the owning disks found in the device tree, in QJsonObject's sorted order;
        // each member's partition path stays in part.
        QCOMPARE(members.keys(), (QStringList{"/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh"}));
        QCOMPARE(md.value("spares").toObject(), QJsonObject());
        const QJsonObject sdh = members.value("/dev/sdh").toObject();
        QCOMPARE(sdh.value("state").toString(), QStringLiteral("spare rebuilding"));
        QCOMPARE(sdh.value("number").toInt(), 3);
        QCOMPARE(sdh.value("member").toInt(), 3);
        QCOMPARE(sdh.value("part").toString(), QStringLiteral("/dev/sdh1"));
        QCOMPARE(sdh.value("dev").toString(), QStringLiteral("/dev/sdh"));
        QCOMPARE(sdh.value("bytes").toDouble(), 536870912.0);
        // vendor is compared trimmed, so blanks around it do not matter.
        QCOMPARE(sdh.value("vendor").toString().trimmed(), QStringLiteral("ATA"));
        QCOMPARE(sdh.value("model").toString(), QStringLiteral("QEMU HARDDISK"));
        // A partition mapped through the tree carries no type. Only members kept as given get type
        // "dev", as the whole-disk and empty-tree tests show.
        QVERIFY(!sdh.contains("type"));
        QCOMPARE(members.value("/dev/sde").toObject().value("state").toString(), QStringLiteral("faulty"));
        QCOMPARE(members.value("/dev/sdf").toObject().value("state").toString(), QStringLiteral("active sync"));
    }

    // Each report sets at most one of the three percent keys; an empty percentKey means none of
    // them.
    void detailProgressAndStates_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("percentKey");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QStringList>("members");
        QTest::addColumn<QStringList>("spares");
        QTest::addColumn<QString>("probe");  // a member and its state
        QTest::addColumn<QString>("state");
        QTest::newRow("raid1 resyncing") << "mdadm-D-raid1-resyncing.txt" << "resync_percent" << "2%"
                                         << QStringList{"/dev/sdc", "/dev/sdd"} << QStringList() << "/dev/sdd" << "active sync";
        QTest::newRow("raid5 initial recovery") << "mdadm-D-raid5-initial-recovery.txt" << "rebuild_percent" << "2%"
                                                << QStringList{"/dev/sde", "/dev/sdf", "/dev/sdg"} << QStringList{"/dev/sdh"}
                                                << "/dev/sdg" << "spare rebuilding";
        QTest::newRow("raid10 resyncing") << "mdadm-D-raid10-resyncing.txt" << "resync_percent" << "0%"
                                          << QStringList{"/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf"} << QStringList()
                                          << "/dev/sdd" << "active sync set-B";
        QTest::newRow("raid5 with a faulty member") << "mdadm-D-raid5-rebuilt-faulty-member.txt" << "" << ""
                                                    << QStringList{"/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh"}
                                                    << QStringList() << "/dev/sde" << "faulty";
    }
    void detailProgressAndStates()
    {
        QFETCH(QString, file);
        QFETCH(QString, percentKey);
        QFETCH(QString, percent);
        QFETCH(QStringList, members);
        QFETCH(QStringList, spares);
        QFETCH(QString, probe);
        QFETCH(QString, state);
        // Only md3's presence in /proc/mdstat matters here: detail refuses names not listed there,
        // and this line need not match the report.
        m_runner->setSystemFile("/proc/mdstat", "md3 : active raid5 sdc1[0] sdd1[1] sde1[2]\n");
        m_runner->on(mdadmD("/dev/md3"), FakeAnswer::fixture(file));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md;
        QVERIFY(raid.detail(QStringLiteral("/dev/md3"), md));
        // The chosen key must hold the percent text, and the other two must be absent.
        for (const char *key : {"resync_percent", "rebuild_percent", "reshape_percent"}) {
            if (percentKey == QLatin1String(key))
                QCOMPARE(md.value(key).toString(), percent);
            else
                QVERIFY(!md.contains(key));
        }
        QCOMPARE(md.value("members").toObject().keys(), members);
        QCOMPARE(md.value("spares").toObject().keys(), spares);
        QCOMPARE(md.value("members").toObject().value(probe).toObject().value("state").toString(), state);
        // Every member here is the first partition of its disk, so part is the disk path plus "1".
        QCOMPARE(md.value("members").toObject().value(probe).toObject().value("part").toString(), probe + "1");
    }

    // A clean RAID5 with a spare: the spare goes to spares rather than members, with an empty
    // state.
    void detailSpare()
    {
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        m_runner->on(mdadmD("/dev/md1"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid5-clean-with-spare.txt")));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md;
        QVERIFY(raid.detail(QStringLiteral("/dev/md1"), md));
        QCOMPARE(md.value("members").toObject().keys(), (QStringList{"/dev/sde", "/dev/sdf", "/dev/sdg"}));
        const QJsonObject spares = md.value("spares").toObject();
        QCOMPARE(spares.keys(), QStringList{"/dev/sdh"});
        QCOMPARE(spares.value("/dev/sdh").toObject().value("state").toString(), QString());
        QCOMPARE(spares.value("/dev/sdh").toObject().value("part").toString(), QStringLiteral("/dev/sdh1"));
    }

    // A linear array built on whole disks, in a report whose fields are separated by tabs.
    void detailWholeDisksAndTabs()
    {
        m_runner->setSystemFile("/proc/mdstat", "md5 : active linear sdd[1] sdc[0]\n");
        m_runner->on(mdadmD("/dev/md5"), FakeAnswer::fixture(QStringLiteral("mdadm-D-whole-disks-tabs.txt")));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md{{"keep", 1}};
        QVERIFY(raid.detail(QStringLiteral("/dev/md5"), md));
        QCOMPARE(md.value("keep").toInt(), 1);  // filled into what the object held
        QCOMPARE(md.value("major_version").toString(), QStringLiteral("1.2"));
        // linear is reported as level 0.
        QCOMPARE(md.value("level").toInt(), 0);  // linear
        QCOMPARE(md.value("array_size").toDouble(), 2093056.0);
        QCOMPARE(md.value("raid_disks").toInt(), 2);
        QCOMPARE(md.value("name").toString(), QStringLiteral("host1"));
        QCOMPARE(qint64(md.value("ctime").toDouble()),
                 QDateTime(QDate(2026, 12, 5), QTime(9, 3, 4), Qt::LocalTime).toSecsSinceEpoch());
        const QJsonObject members = md.value("members").toObject();
        QCOMPARE(members.keys(), (QStringList{"/dev/sdc", "/dev/sdd"}));  // the removed row has no device
        const QJsonObject sdc = members.value("/dev/sdc").toObject();
        // Whole disks keep their own path as both dev and part and get type "dev"; their size and
        // model still come from the tree.
        QCOMPARE(sdc.value("type").toString(), QStringLiteral("dev"));
        QCOMPARE(sdc.value("dev").toString(), QStringLiteral("/dev/sdc"));
        QCOMPARE(sdc.value("part").toString(), QStringLiteral("/dev/sdc"));
        QCOMPARE(sdc.value("bytes").toDouble(), 536870912.0);
        QCOMPARE(sdc.value("model").toString(), QStringLiteral("QEMU HARDDISK"));
    }

    void detailWithoutMemberTable()
    {
        m_runner->setSystemFile("/proc/mdstat", "md6 : active raid1 sdd1[1] sdc1[0]\n");
        m_runner->setDevice("/dev/md6", true, false);  // mounted
        m_runner->on(mdadmD("/dev/md6"), FakeAnswer::fixture(QStringLiteral("mdadm-D-no-member-table.txt")));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md;
        QVERIFY(raid.detail(QStringLiteral("/dev/md6"), md));
        QVERIFY(!md.contains("members"));
        QVERIFY(!md.contains("spares"));
        // inuse is 1 because md6 was registered with false as the last flag.
        QCOMPARE(md.value("inuse").toInt(), 1);
        // The device tree is fetched only to map members, so without a member table lsblk never
        // runs.
        QCOMPARE(m_runner->count({"lsblk"}), 0);  // no member table, no device tree
    }

    void detailEmptyTree()
    {
        // lsblk failing: members keep their own paths.
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        // Clearing the rules drops init's tree rule, so lsblk fails with exit 1.
        m_runner->clearRules();
        m_runner->on(kTree, FakeAnswer::fail(1));
        m_runner->on(mdadmD("/dev/md0"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid1-clean.txt")));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md;
        QVERIFY(raid.detail(QStringLiteral("/dev/md0"), md));
        // Without a tree, the member is keyed by its own partition path, typed "dev", and has no
        // size.
        const QJsonObject sdc1 = md.value("members").toObject().value("/dev/sdc1").toObject();
        QCOMPARE(sdc1.value("type").toString(), QStringLiteral("dev"));
        QCOMPARE(sdc1.value("dev").toString(), QStringLiteral("/dev/sdc1"));
        QVERIFY(!sdc1.contains("bytes"));
    }

    // Paths that clients give are checked against the kernel's list before
    // they reach mdadm.
    void detailAndStatusRefuseUnlistedPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown array") << "/dev/md99";
        QTest::newRow("a disk") << "/dev/sdc";
        QTest::newRow("an option") << "--stop";
        QTest::newRow("empty") << "";
        // Only the /dev/mdN form appears in the list, so the /dev/md/N form is refused too.
        QTest::newRow("md name form") << "/dev/md/0";
    }
    void detailAndStatusRefuseUnlistedPaths()
    {
        QFETCH(QString, path);
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        // Any command would succeed with this default, so an mdadm count of zero shows the refusal
        // came before any run.
        m_runner->setDefault(FakeAnswer::ok("must not run"));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md{{"keep", true}};
        QVERIFY(!raid.detail(path, md));
        QVERIFY(!raid.status(path, md));
        // A refused call leaves the object exactly as it was.
        QCOMPARE(md, (QJsonObject{{"keep", true}}));
        QCOMPARE(m_runner->count({"mdadm"}), 0);
    }

    // kind selects the failure: 0 is exit 1 with mdadm's recorded error text, 1 is a program that
    // cannot be found, and 2 is a full report from a process that did not exit normally.
    void detailMdadmFails_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("exit 1") << 0;
        QTest::newRow("missing") << 1;
        QTest::newRow("killed") << 2;
    }
    void detailMdadmFails()
    {
        QFETCH(int, kind);
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        FakeAnswer a = FakeAnswer::fixture(QStringLiteral("mdadm-D-nonexistent.txt"), 1);
        a.err = fixture(QStringLiteral("mdadm-D-nonexistent.stderr.txt"));
        if (kind == 1)
            a = FakeAnswer::missing();
        if (kind == 2) {
            a = FakeAnswer::fixture(QStringLiteral("mdadm-D-raid1-clean.txt"));
            // Even a complete report is discarded when the process did not exit normally.
            a.normalExit = false;
        }
        m_runner->on(mdadmD("/dev/md0"), a);
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md{{"keep", true}};
        QVERIFY(!raid.detail(QStringLiteral("/dev/md0"), md));
        QVERIFY(!raid.status(QStringLiteral("/dev/md0"), md));
        // Failed calls leave the object unchanged.
        QCOMPARE(md, (QJsonObject{{"keep", true}}));
    }

    void detailRunsMdadmAsSpecified()
    {
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        m_runner->on(mdadmD("/dev/md0"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid1-clean.txt")));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject md;
        QVERIFY(raid.detail(QStringLiteral("/dev/md0"), md));
        // The first recorded call must be exactly the detail argv, with startMs 10000 and finishMs
        // 30000.
        const HX2ProcessCall call = m_runner->calls().first();
        QCOMPARE(FakeRunner::argvOf(call), mdadmD("/dev/md0"));
        QCOMPARE(call.startMs, 10000);
        QCOMPARE(call.finishMs, 30000);
    }

    // Each row is a RAID0 over two sub-arrays. folded is the combined level, and folded / 10 is
    // the sub-arrays' level (5 or 6).
    void listingsFoldNestedArrays_data()
    {
        QTest::addColumn<QString>("mdstatFile");
        QTest::addColumn<QString>("top");
        QTest::addColumn<QString>("topReport");
        QTest::addColumn<QString>("sub1");
        QTest::addColumn<QString>("sub1Report");
        QTest::addColumn<QString>("sub2");
        QTest::addColumn<QString>("sub2Report");
        QTest::addColumn<int>("folded");
        QTest::newRow("50") << "proc-mdstat-nested50-clean.txt" << "/dev/md12" << "mdadm-D-nested50-top-clean.txt"
                            << "/dev/md10" << "mdadm-D-nested50-sub-clean.txt" << "/dev/md11"
                            << "mdadm-D-nested50-sub2-clean.txt" << 50;
        QTest::newRow("60") << "proc-mdstat-nested60-clean.txt" << "/dev/md22" << "mdadm-D-nested60-top-clean.txt"
                            << "/dev/md20" << "mdadm-D-nested60-sub-clean.txt" << "/dev/md21"
                            << "mdadm-D-nested60-sub2-clean.txt" << 60;
    }
    void listingsFoldNestedArrays()
    {
        QFETCH(QString, mdstatFile);
        QFETCH(QString, top);
        QFETCH(QString, topReport);
        QFETCH(QString, sub1);
        QFETCH(QString, sub1Report);
        QFETCH(QString, sub2);
        QFETCH(QString, sub2Report);
        QFETCH(int, folded);
        mdstat(mdstatFile);
        m_runner->clearRules();
        // The tree fixture matches the row's nesting.
        m_runner->on(kTree, FakeAnswer::fixture(folded == 50 ? "lsblk-alload-nested50.json" : "lsblk-alload-nested60.json"));
        m_runner->on(mdadmD(top), FakeAnswer::fixture(topReport));
        m_runner->on(mdadmD(sub1), FakeAnswer::fixture(sub1Report));
        m_runner->on(mdadmD(sub2), FakeAnswer::fixture(sub2Report));
        EkRaid raid{EkDeviceClaims()};

        // allist lists every array on its own: the top one as RAID0, with the sub-arrays as its
        // members typed "dev".
        const QJsonObject all = raid.allist();
        QCOMPARE(all.keys().size(), 3);
        QCOMPARE(all.value(top).toObject().value("level").toInt(), 0);
        QCOMPARE(all.value(sub1).toObject().value("level").toInt(), folded / 10);
        // One lsblk run serves every array in the listing.
        QCOMPARE(m_runner->count({"lsblk"}), 1);  // one device tree for the whole listing
        const QJsonObject topMembers = all.value(top).toObject().value("members").toObject();
        QCOMPARE(topMembers.keys(), (QStringList{sub1, sub2}));
        QCOMPARE(topMembers.value(sub1).toObject().value("type").toString(), QStringLiteral("dev"));

        // alload folds the sub-arrays into the top array, so only top is listed, with the combined
        // level; RAID0 over RAID5 gives 50.
        const QJsonObject loaded = raid.alload();
        QCOMPARE(loaded.keys(), QStringList{top});
        QCOMPARE(loaded.value(top).toObject().value("level").toInt(), folded);
    }

    // alload lists RAID0 over two RAID1 arrays as level 10, next to an unrelated RAID5.
    void alloadReportsRaid0OverRaid1As10()
    {
        m_runner->setSystemFile("/proc/mdstat", "md2 : active raid0 md1[1] md0[0]\nmd1 : active raid1 sde1[1] sdf1[0]\n"
                                                "md0 : active raid1 sdc1[1] sdd1[0]\nmd3 : active raid5 sdg1[0] sdh1[1] sda1[2]\n");
        QByteArray top = fixture(QStringLiteral("mdadm-D-nested50-top-clean.txt"));
        // The nested-50 top report is renamed to this test's arrays so it names md0 and md1 as its
        // members.
        top.replace("/dev/md12", "/dev/md2").replace("/dev/md10", "/dev/md0").replace("/dev/md11", "/dev/md1");
        m_runner->on(mdadmD("/dev/md2"), FakeAnswer::ok(top));
        m_runner->on(mdadmD("/dev/md1"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid1-clean.txt")));
        m_runner->on(mdadmD("/dev/md0"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid1-clean.txt")));
        m_runner->on(mdadmD("/dev/md3"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid5-clean-with-spare.txt")));
        EkRaid raid{EkDeviceClaims()};
        // The keys are in QJsonObject's sorted order, unlike names(), which follows the file.
        QCOMPARE(raid.allist().keys(), (QStringList{"/dev/md0", "/dev/md1", "/dev/md2", "/dev/md3"}));
        const QJsonObject loaded = raid.alload();
        // md0 and md1 are folded into md2; md3, which no array contains, stays.
        QCOMPARE(loaded.keys(), (QStringList{"/dev/md2", "/dev/md3"}));
        QCOMPARE(loaded.value("/dev/md2").toObject().value("level").toInt(), 10);
        QCOMPARE(loaded.value("/dev/md3").toObject().value("level").toInt(), 5);
    }

    // An array whose report fails is left out of the listing, while the others still appear.
    void listingLeavesOutArraysMdadmCannotRead()
    {
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        m_runner->on(mdadmD("/dev/md0"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid1-clean.txt")));
        m_runner->on(mdadmD("/dev/md1"), FakeAnswer::fail(1));
        m_runner->on(mdadmD("/dev/md2"), FakeAnswer::fixture(QStringLiteral("mdadm-D-raid0.txt")));
        EkRaid raid{EkDeviceClaims()};
        QCOMPARE(raid.allist().keys(), (QStringList{"/dev/md0", "/dev/md2"}));
    }

    // status reduces a report to sync, faulty and used; sync is 0 in every row.
    void status_data()
    {
        QTest::addColumn<QString>("report");
        QTest::addColumn<bool>("mounted");
        QTest::addColumn<int>("faulty");
        QTest::addColumn<int>("used");
        QTest::newRow("clean") << "mdadm-D-raid1-clean.txt" << false << 0 << 0;
        QTest::newRow("degraded") << "mdadm-D-raid5-degraded.txt" << false << 1 << 0;
        QTest::newRow("rebuilding, mounted") << "mdadm-D-raid5-rebuilding.txt" << true << 1 << 1;
        // A report without an active-disk count yields faulty 1.
        QTest::newRow("no active count") << "mdadm-D-whole-disks-tabs.txt" << false << 1 << 0;
    }
    void status()
    {
        QFETCH(QString, report);
        QFETCH(bool, mounted);
        QFETCH(int, faulty);
        QFETCH(int, used);
        mdstat(QStringLiteral("proc-mdstat-clean.txt"));
        // false as the last flag marks md1 as mounted, which makes used 1.
        m_runner->setDevice("/dev/md1", true, !mounted);
        m_runner->on(mdadmD("/dev/md1"), FakeAnswer::fixture(report));
        EkRaid raid{EkDeviceClaims()};
        QJsonObject result;
        QVERIFY(raid.status(QStringLiteral("/dev/md1"), result));
        QCOMPARE(result, (QJsonObject{{"sync", 0}, {"faulty", faulty}, {"used", used}}));
    }
};

// Runs the tests on a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(TestEkRaid)
#include "tst_ekraid.moc"
