// The RAID commands through EkRaidRouter::doSlot on the simulated machine
// (disks and md): every command with its error paths, help
// requests, and a nested creation and removal checked call by call.
// /etc is an overlay in a private mount namespace (mdadm.conf is written).

#include "ekdeviceclaims.h"
#include "ekraidrouter.h"
#include "fakemdadm.h"
#include "privatemounts.h"
#include "raidsuite.h"
#include "routercall.h"
#include "tsansuppressions.h"

#include <QDir>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Builds one JSON path per letter, in the order given: "bcd" gives ["/dev/sdb", "/dev/sdc",
// "/dev/sdd"]. The tests hand letters out of order, as "gfedcb" or "ed", to check that the router
// sorts the members before it uses them.
QJsonArray paths(const QString &letters)
{
    QJsonArray out;
    for (QChar c : letters)
        out.append(QStringLiteral("/dev/sd") + c);
    return out;
}

// The four commands the removal is expected to run, in this order, for one member disk whose first
// partition held an array member. For "/dev/sdb": zero the md superblock on /dev/sdb1, wipe
// signatures on /dev/sdb1, delete partition 1, then wipe the whole disk.
QList<QStringList> memberWipe(const QString &disk)
{
    return {{"mdadm", "--zero-superblock", disk + "1"},
            {"wipefs", "-a", disk + "1"},
            {"parted", "-s", disk, "rm", "1"},
            {"wipefs", "-a", disk}};
}

} // namespace

// Drives EkRaidRouter on a fake machine that is rebuilt for every test. Replies are checked
// alongside the commands the fake runner records. Creations and removals finish in workers, so
// tests poll, and cleanup waits for them before anything is torn down.
class TestEkRaidRouter : public QObject
{
    Q_OBJECT

private:
    // The simulated machine: its disks, its plugged tools and the runner that records every
    // command.
    std::shared_ptr<FakeMachine> m;
    // Simulated mdadm, keeping the arrays; its gates and fail sets let a test hold or fail a
    // creation or a stop.
    std::shared_ptr<FakeMdadm> md;
    std::unique_ptr<EkRaidRouter> router;
    // How many configuration rebuilds the current test has started. Each accepted creation or
    // removal adds one, and waitIdle waits for that many initramfs runs.
    int m_confRuns = 0;

    // One command as the local client sends it: the reply preset the way a
    // failed local-only search leaves it.
    QJsonObject call(const QJsonObject &cmd) { return callMarked(*router, cmd); }
    // Builds the request with request() and sends it through the marked call above.
    QJsonObject call(const QString &cmd, const QJsonObject &params = QJsonObject()) { return call(request(cmd, params)); }

    // Resends the command every 5 ms until its err equals until. It gives up with false once
    // timeoutMs has passed, so a hung worker fails the test instead of blocking it.
    bool poll(const QString &cmd, const QJsonObject &params, int until, int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (call(cmd, params).value("err").toInt() != until) {
            if (t.elapsed() > timeoutMs)
                return false;
            QThread::msleep(5);
        }
        return true;
    }
    // Waits until every started worker has rebuilt the configuration.
    bool waitIdle()
    {
        QElapsedTimer t;
        t.start();
        // 9992 from raid_created means a creation is still running, and err 0 from raid_removing
        // means a removal is still running (9881 means none). Only when both are over does the
        // configuration count get checked.
        while (call("raid_created", {{"dev", "/dev/md0"}}).value("err").toInt() == 9992 ||
               call("raid_removing").value("err").toInt() == 0) {
            if (t.elapsed() > 20000)
                return false;
            QThread::msleep(5);
        }
        // A worker can finish its array before its mdadm.conf and initramfs rebuild, so the
        // rebuilds are counted separately.
        return m->waitCalls(kInitramfs, m_confRuns);
    }

private slots:
    void init()
    {
        // A fresh machine per test, so calls, changes and arrays never leak from one test into the
        // next.
        m = FakeMachine::install();
        md = m->plug(std::make_shared<FakeMdadm>());
        FakeMachine::Disk used;
        used.parts = {1};
        // Eight disks, /dev/sda to /dev/sdh, each already holding partition 1.
        for (QChar c : QStringLiteral("abcdefgh"))
            m->addDisk(QStringLiteral("/dev/sd") + c, used);
        // A mounted, busy system disk, for the refusal of system disks.
        FakeMachine::Disk system;
        system.mountpoint = QStringLiteral("/");
        system.busy = true;
        m->addDisk(QStringLiteral("/dev/vda"), system);
        // Fresh device claims for every router, so no claim from an earlier test can block a disk.
        router = std::make_unique<EkRaidRouter>(EkServices(EkDeviceClaims()));
        // Reset together with the machine, because the counts it is compared against start from
        // zero.
        m_confRuns = 0;
    }
    void cleanup()
    {
        // Waits for workers before the router and the fake tools go away. A worker still running
        // would otherwise call into a runner that has been uninstalled.
        QVERIFY(waitIdle());
        // The router goes before the runner is uninstalled and before the fakes are released.
        router.reset();
        FakeRunner::uninstall();
        md.reset();
        m.reset();
    }

    void helpRequestsRunNothing_data()
    {
        QTest::addColumn<QString>("cmd");
        // Every command, so a help request is checked on each of them.
        for (const char *c : {"raid_allist", "raid_alload", "raid_acquit", "raid_status", "raid_create", "raid_created",
                              "raid_remove", "raid_removing"})
            QTest::newRow(c) << QString::fromLatin1(c);
    }
    void helpRequestsRunNothing()
    {
        // The parameters are enough for a real removal or creation of /dev/md0. The test checks
        // that help=1 still runs nothing and leaves /dev/md0 in place.
        QFETCH(QString, cmd);
        FakeMdadm::Array arr;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray("/dev/md0", arr);
        QJsonObject c = request(cmd, {{"md", "/dev/md0"}, {"dev", "/dev/md0"}, {"devs", paths("de")}, {"level", 1}});
        c.insert("help", 1);
        bool served = false;
        // The global ::call, not the member: it reports through served whether the router took the
        // command at all.
        const QJsonObject reply = ::call(*router, c, &served);
        QVERIFY(served);
        // A help reply is only err 9972, with no results and no errmsg.
        QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
        QCOMPARE(m->runner->calls().size(), 0);
        QCOMPARE(md->arrays(), QStringList{"/dev/md0"});
    }

    void helpIndexListsTheCommands()
    {
        QJsonObject all;
        router->allInterfaces(all);
        // QJsonObject keeps its keys sorted, so this list is alphabetical whatever order
        // allInterfaces inserts them in.
        QCOMPARE(all.keys(), (QStringList{"raid_acquit", "raid_allist", "raid_alload", "raid_create", "raid_created",
                                          "raid_remove", "raid_removing", "raid_status"}));
        QCOMPARE(m->runner->calls().size(), 0);
    }

    void listings()
    {
        // With no arrays, both listings succeed with an empty results object rather than an error.
        QCOMPARE(call("raid_allist"), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
        QCOMPARE(call("raid_alload"), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));

        // A nested array: two RAID 5 halves, md1 and md2, under a RAID 0 top, md0.
        FakeMdadm::Array half;
        half.level = 5;
        half.members = QStringList{"/dev/sdb1", "/dev/sdc1", "/dev/sdd1"};
        md->addArray("/dev/md1", half);
        half.members = QStringList{"/dev/sde1", "/dev/sdf1", "/dev/sdg1"};
        md->addArray("/dev/md2", half);
        FakeMdadm::Array top;
        top.level = 0;
        top.members = QStringList{"/dev/md1", "/dev/md2"};
        md->addArray("/dev/md0", top);
        const QJsonObject all = call("raid_allist");
        QCOMPARE(all.value("err").toInt(), 0);
        // raid_allist lists the halves as well as the top.
        QCOMPARE(all.value("results").toObject().keys(), (QStringList{"/dev/md0", "/dev/md1", "/dev/md2"}));
        // Members are reported as whole disks: partition /dev/sdb1 appears as /dev/sdb.
        QCOMPARE(all.value("results").toObject().value("/dev/md1").toObject().value("members").toObject().keys(),
                 (QStringList{"/dev/sdb", "/dev/sdc", "/dev/sdd"}));
        const QJsonObject loaded = call("raid_alload");
        // raid_alload hides the halves and shows only the top array. The top's level is reported
        // as 50, a RAID 0 over RAID 5 halves.
        QCOMPARE(loaded.value("results").toObject().keys(), QStringList{"/dev/md0"});
        QCOMPARE(loaded.value("results").toObject().value("/dev/md0").toObject().value("level").toInt(), 50);
    }

    void acquitAndStatus_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<int>("err");
        // Empty on error rows, where mdadm must not be asked at all.
        QTest::addColumn<QString>("asked");  // the array mdadm was asked about
        QTest::newRow("acquit") << "raid_acquit" << QJsonObject{{"md", "/dev/md0"}} << 0 << "/dev/md0";
        QTest::newRow("acquit unknown") << "raid_acquit" << QJsonObject{{"md", "/dev/md7"}} << 9994 << "";
        QTest::newRow("acquit without md") << "raid_acquit" << QJsonObject{{"dev", "/dev/md0"}} << 9994 << "";
        // raid_acquit does not trim its md parameter, so a leading space makes the name unknown.
        QTest::newRow("acquit untrimmed") << "raid_acquit" << QJsonObject{{"md", " /dev/md0"}} << 9994 << "";
        // With both given, raid_status asks about dev and ignores md.
        QTest::newRow("status by dev") << "raid_status" << QJsonObject{{"dev", "/dev/md1"}, {"md", "/dev/md0"}} << 0 << "/dev/md1";
        QTest::newRow("status by md") << "raid_status" << QJsonObject{{"md", "/dev/md0"}} << 0 << "/dev/md0";
        // An empty dev falls back to md.
        QTest::newRow("status empty dev") << "raid_status" << QJsonObject{{"dev", ""}, {"md", "/dev/md1"}} << 0 << "/dev/md1";
        // A plain disk is not an array, so it is unknown.
        QTest::newRow("status unknown") << "raid_status" << QJsonObject{{"dev", "/dev/sdb"}} << 9994 << "";
        QTest::newRow("status nothing") << "raid_status" << QJsonObject() << 9994 << "";
    }
    void acquitAndStatus()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, params);
        QFETCH(int, err);
        QFETCH(QString, asked);
        FakeMdadm::Array arr;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray("/dev/md0", arr);
        arr.members = QStringList{"/dev/sdd1", "/dev/sde1"};
        md->addArray("/dev/md1", arr);
        const QJsonObject reply = call(cmd, params);
        QCOMPARE(reply.value("err").toInt(), err);
        // Neither the successful replies nor the refusals here carry an errmsg.
        QVERIFY(!reply.contains("errmsg"));
        if (err) {
            // Refusals are only err, and they come before any mdadm call.
            QCOMPARE(reply.keys(), QStringList{"err"});
            QCOMPARE(m->runner->count({"mdadm"}), 0);
            return;
        }
        // Exactly one mdadm call, -D on the asked array.
        QCOMPARE(m->calls("mdadm"), (QList<QStringList>{{"-D", asked}}));
        const QJsonObject results = reply.value("results").toObject();
        if (cmd == QLatin1String("raid_status"))
            QCOMPARE(results, (QJsonObject{{"sync", 0}, {"faulty", 0}, {"used", 0}}));
        else
            QCOMPARE(results.value("dev").toString(), asked);
    }

    void createRefusals_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<int>("err");
        QTest::addColumn<QString>("errmsg");
        // One shared message for every row that lacks a usable devs array.
        const QString noDevs = QStringLiteral("RAID: 创建RAID时必须指定成员盘(devs)");
        QTest::newRow("no params") << QJsonObject() << 9995 << noDevs;
        QTest::newRow("devs not an array") << QJsonObject{{"devs", "/dev/sdb"}, {"level", 1}} << 9995 << noDevs;
        QTest::newRow("devs empty") << QJsonObject{{"devs", QJsonArray()}, {"level", 1}} << 9995 << noDevs;
        // RAID 5 needs three members. The message carries the count given, 2.
        QTest::newRow("level 5, two members") << QJsonObject{{"devs", paths("bc")}, {"level", 5}} << 9995
                                              << "RAID: 创建RAID5时，成员盘需至少3块(2)";
        // Level 3 is a well-formed number but an unsupported level, so it gets its own err, 9891,
        // not 9995.
        QTest::newRow("level 3") << QJsonObject{{"devs", paths("bcd")}, {"level", 3}} << 9891 << "RAID: 不支持创建RAID3";
        // Spares d, b and e with members b and c: /dev/sdb is the spare named in the refusal.
        QTest::newRow("spare is a member") << QJsonObject{{"devs", paths("bc")}, {"spares", paths("dbe")}, {"level", 1}}
                                           << 9995 << "RAID: 热备盘不得同时是成员盘: /dev/sdb";
        // /dev/vda is the mounted, busy disk set up in init.
        QTest::newRow("system disk") << QJsonObject{{"devs", QJsonArray{"/dev/sdb", "/dev/vda"}}, {"level", 1}} << 9995
                                     << "RAID: 系统盘不能用于创建RAID: /dev/vda";
        QTest::newRow("blank member") << QJsonObject{{"devs", QJsonArray{"/dev/sdb", " "}}, {"level", 1}} << 9995
                                      << "RAID: 只能使用可写的整块磁盘创建RAID:";
    }
    void createRefusals()
    {
        QFETCH(QJsonObject, params);
        QFETCH(int, err);
        QFETCH(QString, errmsg);
        const QJsonObject reply = call("raid_create", params);
        // The whole reply is compared, so no results or other keys may appear alongside the
        // refusal.
        QCOMPARE(reply, (QJsonObject{{"err", err}, {"errmsg", errmsg}}));
        // No command that changes the machine ran.
        QCOMPARE(m->changes(), QList<QStringList>());
        // 9969: nothing is being created and /dev/md0 does not exist.
        QCOMPARE(call("raid_created", {{"dev", "/dev/md0"}}).value("err").toInt(), 9969);
    }

    // A level or chunk that is not a whole number is refused before any
    // tool runs: read leniently, "raid1" or null was RAID 0, "A" (taken as
    // hexadecimal) RAID 10 and true RAID 1, each a destructive creation.
    void createRefusesNumbersThatAreNot_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        // Undefined stands for a key left out of the request. The test removes it rather than
        // inserting it.
        const QJsonValue missing(QJsonValue::Undefined);
        for (const QJsonValue &v : {QJsonValue("raid1"), QJsonValue("RAID5"), QJsonValue(), missing, QJsonValue("A"),
                                    QJsonValue(true), QJsonValue(false), QJsonValue(1.5), QJsonValue(""), QJsonValue(" 1"),
                                    QJsonValue("0x5"), QJsonValue("1e1"), QJsonValue(1e10), QJsonValue(QJsonArray{1}),
                                    QJsonValue(QJsonObject{{"level", 1}})})
            QTest::addRow("level %s", v.isUndefined() ? "missing" : QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).constData())
                << "level" << v;
        // Unlike level, a missing chunk is accepted and defaults (see createReadsItsParameters),
        // so it is not among these rows; a null chunk is refused.
        for (const QJsonValue &v : {QJsonValue("64K"), QJsonValue("0x40"), QJsonValue("A"), QJsonValue(), QJsonValue(true),
                                    QJsonValue(64.5), QJsonValue(""), QJsonValue(QJsonArray{64})})
            QTest::addRow("chunk %s", QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).constData()) << "chunk" << v;
    }
    void createRefusesNumbersThatAreNot()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // A valid RAID 5 request over b, c and d. Each row spoils only the level or the chunk.
        QJsonObject params{{"devs", paths("bcd")}, {"level", 5}, {"chunk", 64}};
        if (value.isUndefined())
            params.remove(key);
        else
            params.insert(key, value);
        // The message names the parameter that was refused.
        const QString errmsg = key == QLatin1String("level") ? QStringLiteral("RAID: 缺少参数或参数内容错误:level(RAID级别)")
                                                             : QStringLiteral("RAID: 缺少参数或参数内容错误:chunk(条带大小KiB)");
        QCOMPARE(call("raid_create", params), (QJsonObject{{"err", 9995}, {"errmsg", errmsg}}));
        QCOMPARE(m->runner->calls().size(), 0);  // not even a look at the disks
        QCOMPARE(call("raid_created", {{"dev", "/dev/md0"}}).value("err").toInt(), 9969);
        QCOMPARE(md->arrays(), QStringList());
        QCOMPARE(m->changes(), QList<QStringList>());
    }

    // A device path holding a control character is refused before anything
    // looks at it: stat() and mdadm would take "/dev/sdb\0" for /dev/sdb,
    // the claims and the busy test for another device.
    void controlCharactersInPathsRefused_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("key");
        // Built with QChar(0) because a NUL inside a string literal would end the string.
        const QString nul = QStringLiteral("/dev/sdb") + QChar(0);
        QTest::newRow("member") << "raid_create" << QJsonObject{{"devs", QJsonArray{nul, "/dev/sdc"}}, {"level", 1}} << "devs";
        QTest::newRow("spare") << "raid_create" << QJsonObject{{"devs", paths("bc")}, {"spares", QJsonArray{"/dev/sdd\n"}}, {"level", 1}}
                               << "spares";
        QTest::newRow("removal") << "raid_remove" << QJsonObject{{"dev", QStringLiteral("/dev/md0") + QChar(0)}} << "dev";
        QTest::newRow("removal by md") << "raid_remove" << QJsonObject{{"md", "/dev/md0\t"}} << "md";
        // DEL (0x7f) counts as a control character.
        QTest::newRow("status") << "raid_status" << QJsonObject{{"dev", QStringLiteral("/dev/md0") + QChar(0x7f)}} << "dev";
        QTest::newRow("details") << "raid_acquit" << QJsonObject{{"md", QStringLiteral("/dev/md0") + QChar(1)}} << "md";
        // So does 0x85, a C1 control character.
        QTest::newRow("poll") << "raid_created" << QJsonObject{{"dev", QStringLiteral("/dev/md0") + QChar(0x85)}} << "dev";
    }
    void controlCharactersInPathsRefused()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, params);
        QFETCH(QString, key);
        // The message names the parameter key that held the character.
        QCOMPARE(call(cmd, params), (QJsonObject{{"err", 9995}, {"errmsg", "参数中含有控制字符: " + key}}));
        QCOMPARE(m->runner->calls().size(), 0);
        QCOMPARE(md->arrays(), QStringList());
    }

    void createReadsItsParameters_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QStringList>("mdadm");
        const QStringList three{"/dev/sdb1", "/dev/sdc1", "/dev/sdd1"};
        QTest::newRow("chunk missing") << QJsonObject{{"devs", paths("bcd")}, {"level", 5}}
                                       << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "512"} + three;
        QTest::newRow("chunk 0") << QJsonObject{{"devs", paths("bcd")}, {"level", 5}, {"chunk", 0}}
                                 << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "512"} + three;
        QTest::newRow("chunk negative") << QJsonObject{{"devs", paths("bcd")}, {"level", 5}, {"chunk", -64}}
                                        << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "512"} + three;
        QTest::newRow("chunk 64") << QJsonObject{{"devs", paths("bcd")}, {"level", 5}, {"chunk", 64}}
                                  << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "64"} + three;
        // Numbers written as text are read as numbers.
        QTest::newRow("chunk and level as text") << QJsonObject{{"devs", paths("bcd")}, {"level", "5"}, {"chunk", "64"}}
                                                 << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "64"} + three;
        // A negative chunk as text also falls back to 512.
        QTest::newRow("negative chunk as text") << QJsonObject{{"devs", paths("bcd")}, {"level", "5"}, {"chunk", "-64"}}
                                                << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "512"} + three;
        QTest::newRow("whole numbers written as doubles") << QJsonObject{{"devs", paths("bcd")}, {"level", 5.0}, {"chunk", 128.0}}
                                                          << QStringList{"-CR", "/dev/md0", "-l", "5", "-n", "3", "-c", "128"} + three;
        // The duplicate /dev/sdc is dropped and the rest sorted, so mdadm gets -n 2. A RAID 1 is
        // created without -c even though chunk 64 was given.
        QTest::newRow("duplicate member") << QJsonObject{{"devs", QJsonArray{"/dev/sdc", "/dev/sdb", "/dev/sdc"}}, {"level", 1}, {"chunk", 64}}
                                          << QStringList{"-CR", "/dev/md0", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1"};
        // Spares follow the members after -x with their count, also sorted: "ed" gives /dev/sdd1
        // then /dev/sde1.
        QTest::newRow("spares") << QJsonObject{{"devs", paths("bc")}, {"spares", paths("ed")}, {"level", 1}}
                                << QStringList{"-CR", "/dev/md0", "-l", "1", "-n", "2", "/dev/sdb1", "/dev/sdc1", "-x", "2", "/dev/sdd1", "/dev/sde1"};
    }
    void createReadsItsParameters()
    {
        QFETCH(QJsonObject, params);
        QFETCH(QStringList, mdadm);
        const QJsonObject reply = call("raid_create", params);
        QCOMPARE(reply, (QJsonObject{{"err", 0},
                                     {"results", QJsonObject{{"dev", "/dev/md0"}, {"md", "/dev/md0"}, {"level", params.value("level").toInt(params.value("level").toString().toInt())}}}}));
        // An accepted creation starts a configuration rebuild, so it is counted for waitIdle.
        ++m_confRuns;
        // raid_create answers at once and the array appears later, so the test polls for it.
        QVERIFY(poll("raid_created", {{"dev", "/dev/md0"}}, 0));
        // The creation is the first mdadm call the runner recorded.
        QCOMPARE(m->calls("mdadm").first(), mdadm);
    }

    void createdPolls()
    {
        // dev is trimmed, so a blank name counts as missing.
        const QJsonObject blank = call("raid_created", {{"dev", "  "}});
        QCOMPARE(blank, (QJsonObject{{"err", 9995}, {"errmsg", "RAID: 缺少参数或参数内容错误:dev(新建的RAID设备名)"}}));
        QCOMPARE(call("raid_created").value("err").toInt(), 9995);

        FakeMdadm::Array other;
        other.members = QStringList{"/dev/sdg1", "/dev/sdh1"};
        // /dev/md0 is taken, so the new array becomes /dev/md1.
        md->addArray("/dev/md0", other);
        // The gate holds the creation inside mdadm, so the busy answers below can be observed.
        md->createGate = std::make_shared<FakeGate>();
        const QJsonObject started = call("raid_create", {{"devs", paths("bc")}, {"level", 1}});
        QCOMPARE(started.value("results").toObject().value("dev").toString(), QStringLiteral("/dev/md1"));
        ++m_confRuns;
        QVERIFY(md->createGate->waitEntered(1, 20000));
        // Busy for any array while a creation runs, also an unrelated one.
        for (const char *dev : {"/dev/md1", "/dev/md0", "/dev/md9"})
            QCOMPARE(call("raid_created", {{"dev", dev}}), (QJsonObject{{"err", 9992}, {"errmsg", "创建中"}}));
        // Only one creation may run at a time; the second is refused, not queued.
        QCOMPARE(call("raid_create", {{"devs", paths("de")}, {"level", 1}}),
                 (QJsonObject{{"err", 9992}, {"errmsg", "RAID: 系统正忙，前面的 RAID 仍在创建中，请稍后再试"}}));
        md->createGate->open();
        // Unlike raid_acquit, raid_created trims its dev, so the padded name finds /dev/md1.
        QVERIFY(poll("raid_created", {{"dev", " /dev/md1 "}}, 0));
        const QJsonObject done = call("raid_created", {{"dev", "/dev/md1"}});
        QCOMPARE(done.value("results").toObject().value("dev").toString(), QStringLiteral("/dev/md1"));
        QCOMPARE(done.value("results").toObject().value("members").toObject().keys(), (QStringList{"/dev/sdb", "/dev/sdc"}));

        // A failed creation: the array never appears.
        md->createGate.reset();
        // The simulated mdadm fails the creation of /dev/md2, the next free name.
        md->failCreate.insert("/dev/md2");
        // The command is still accepted with err 0, because the failure happens later in the
        // worker.
        QCOMPARE(call("raid_create", {{"devs", paths("de")}, {"level", 1}}).value("err").toInt(), 0);
        // Counted as well, so waitIdle expects a configuration rebuild after the failed creation
        // too.
        ++m_confRuns;
        QVERIFY(poll("raid_created", {{"dev", "/dev/md2"}}, 9969));
        // Once the creation is over, the missing array stays 9969 on every later poll.
        QCOMPARE(call("raid_created", {{"dev", "/dev/md2"}}), (QJsonObject{{"err", 9969}}));
    }

    void removeAndRemoving()
    {
        // 9881: no removal is running.
        QCOMPARE(call("raid_removing"), (QJsonObject{{"err", 9881}}));
        // With neither dev nor md, the message ends with an empty name.
        QCOMPARE(call("raid_remove"), (QJsonObject{{"err", 9994}, {"errmsg", "RAID 不存在:"}}));
        QCOMPARE(call("raid_remove", {{"md", "/dev/md4"}}), (QJsonObject{{"err", 9994}, {"errmsg", "RAID 不存在: /dev/md4"}}));

        FakeMdadm::Array arr;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray("/dev/md0", arr);
        arr.members = QStringList{"/dev/sdd1", "/dev/sde1"};
        arr.mounted = true;
        md->addArray("/dev/md1", arr);
        // dev wins over md: the mounted /dev/md1 is refused, and /dev/md0 is left alone.
        QCOMPARE(call("raid_remove", {{"dev", "/dev/md1"}, {"md", "/dev/md0"}}),
                 (QJsonObject{{"err", 9982}, {"errmsg", "RAID 正在被使用中，无法删除: /dev/md1"}}));
        QCOMPARE(call("raid_removing"), (QJsonObject{{"err", 9881}}));
        QCOMPARE(m->changes(), QList<QStringList>());

        auto gate = std::make_shared<FakeGate>();
        // Holds mdadm --stop on /dev/md0 so the test can look while the removal runs.
        md->stopGates.insert("/dev/md0", gate);
        QCOMPARE(call("raid_remove", {{"md", "/dev/md0"}}), (QJsonObject{{"err", 0}}));
        ++m_confRuns;
        // While the removal is held, raid_removing answers 0.
        QCOMPARE(call("raid_removing"), (QJsonObject{{"err", 0}}));
        // The array being removed counts as in use, so a second removal of it is refused with
        // 9982.
        QCOMPARE(call("raid_remove", {{"dev", "/dev/md0"}}).value("err").toInt(), 9982);
        gate->open();
        QVERIFY(poll("raid_removing", {}, 9881));
        // Only the mounted /dev/md1 is left.
        QCOMPARE(md->arrays(), QStringList{"/dev/md1"});
    }

    // mdadm refusing to stop an array (or a half of a nested one) is a
    // failed removal: the poll answers 9999 with mdadm's words once, then
    // that no removal runs; the array stays listed and its disks untouched.
    void failedRemovalReachesThePoll_data()
    {
        QTest::addColumn<bool>("nested");
        QTest::addColumn<QString>("refusing");
        // For the top row nothing was stopped, so all three arrays remain. For the half row the
        // top and /dev/md1 are gone and only the refusing /dev/md2 remains.
        QTest::addColumn<QStringList>("left");  // arrays still running afterwards
        QTest::newRow("array") << false << "/dev/md0" << QStringList{"/dev/md0"};
        QTest::newRow("top of a nested array") << true << "/dev/md0" << QStringList{"/dev/md0", "/dev/md1", "/dev/md2"};
        QTest::newRow("half of a nested array") << true << "/dev/md2" << QStringList{"/dev/md2"};
    }
    void failedRemovalReachesThePoll()
    {
        QFETCH(bool, nested);
        QFETCH(QString, refusing);
        QFETCH(QStringList, left);
        FakeMdadm::Array arr;
        if (nested) {
            arr.level = 5;
            arr.members = QStringList{"/dev/sdb1", "/dev/sdc1", "/dev/sdd1"};
            md->addArray("/dev/md1", arr);
            arr.members = QStringList{"/dev/sde1", "/dev/sdf1", "/dev/sdg1"};
            md->addArray("/dev/md2", arr);
            arr.level = 0;
            arr.members = QStringList{"/dev/md1", "/dev/md2"};
        } else {
            arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        }
        md->addArray("/dev/md0", arr);
        md->failStop.insert(refusing);
        auto gate = std::make_shared<FakeGate>();
        // The gate keeps the failing stop from happening before raid_removing has been seen at 0.
        md->stopGates.insert(refusing, gate);

        QCOMPARE(call("raid_remove", {{"dev", "/dev/md0"}}), (QJsonObject{{"err", 0}}));
        ++m_confRuns;
        QCOMPARE(call("raid_removing"), (QJsonObject{{"err", 0}}));
        gate->open();
        QJsonObject reply;
        QElapsedTimer t;
        t.start();
        // A loop rather than poll, because the reply that ends it is what gets checked.
        while ((reply = call("raid_removing")).value("err").toInt() == 0 && t.elapsed() < 20000)
            QThread::msleep(5);
        const QString said = QStringLiteral("mdadm: Cannot get exclusive access to %1:Perhaps a running process, "
                                            "mounted filesystem or active volume group?").arg(refusing);
        // mdadm's own message comes back word for word, with err 9999.
        QCOMPARE(reply, (QJsonObject{{"err", 9999}, {"errmsg", said}}));
        // The failure is reported once; the next poll says no removal runs.
        QCOMPARE(call("raid_removing"), (QJsonObject{{"err", 9881}}));
        QStringList running = md->arrays();
        running.sort();
        QCOMPARE(running, left);
        // The listing agrees with what mdadm still runs.
        QCOMPARE(call("raid_allist").value("results").toObject().keys(), left);
        // Nothing touched the partitions of what still runs.
        for (const QString &dev : left) {
            for (const QString &member : md->array(dev).members) {
                for (const QStringList &c : m->changes())
                    QVERIFY2(!c.contains(member) && !c.contains(member.chopped(1)), qPrintable(c.join(' ')));
            }
        }

        // The next removal that goes well is no failure.
        md->failStop.clear();
        // Removing the first array left takes everything that remains: /dev/md0 removes the whole
        // nested set, and /dev/md2 removes itself.
        QCOMPARE(call("raid_remove", {{"dev", left.first()}}), (QJsonObject{{"err", 0}}));
        ++m_confRuns;
        QVERIFY(poll("raid_removing", {}, 9881));
        QCOMPARE(md->arrays(), QStringList());
    }

    // A machine without mdadm (or lsblk) has no empty listing and no
    // missing array: the commands answer 9999 with the cause.
    void missingToolsAreErrors()
    {
        FakeMdadm::Array arr;
        arr.members = QStringList{"/dev/sdb1", "/dev/sdc1"};
        md->addArray("/dev/md0", arr);
        // From here on the fake machine has no mdadm to run.
        m->unplug("mdadm");
        // A tool that cannot start is an error with its cause, not an empty or unknown answer.
        const QJsonObject missing{{"err", 9999}, {"errmsg", "mdadm: 无法启动(程序不存在或不可执行)"}};
        QCOMPARE(call("raid_allist"), missing);
        QCOMPARE(call("raid_alload"), missing);
        QCOMPARE(call("raid_acquit", {{"md", "/dev/md0"}}), missing);
        QCOMPARE(call("raid_status", {{"dev", "/dev/md0"}}), missing);
        // Even the poll for a creation fails, rather than claiming the array does not exist.
        QCOMPARE(call("raid_created", {{"dev", "/dev/md0"}}), missing);
        QCOMPARE(call("raid_remove", {{"dev", "/dev/md0"}}), missing);
        // An array mdadm does not know stays what it was.
        QCOMPARE(call("raid_acquit", {{"md", "/dev/md7"}}), (QJsonObject{{"err", 9994}}));

        m->unplug("lsblk");
        QCOMPARE(call("raid_create", {{"devs", paths("de")}, {"level", 1}}),
                 (QJsonObject{{"err", 9999}, {"errmsg", "lsblk: 无法启动(程序不存在或不可执行)"}}));
        QCOMPARE(m->changes(), QList<QStringList>());
        QCOMPARE(call("raid_removing"), (QJsonObject{{"err", 9881}}));
        // The disk tools come back, and the same FakeMdadm is plugged again, keeping its arrays,
        // so that cleanup's waitIdle can run.
        m->plug(std::make_shared<FakeDiskTools>());
        md = m->plug(md);  // mdadm back, for the idle check
    }

    // A nested creation and its removal, call by call.
    void nestedCreationAndRemoval()
    {
        // RAID 50 over six disks given in reverse order. The reply names the top array, /dev/md0,
        // and the level as asked.
        QCOMPARE(call("raid_create", {{"devs", paths("gfedcb")}, {"level", 50}, {"chunk", 64}}),
                 (QJsonObject{{"err", 0}, {"results", QJsonObject{{"dev", "/dev/md0"}, {"md", "/dev/md0"}, {"level", 50}}}}));
        ++m_confRuns;
        QVERIFY(poll("raid_created", {{"dev", "/dev/md0"}}, 0));
        // The configuration rebuild may follow the array's appearance, so the test waits for it
        // before comparing the changes.
        QVERIFY(m->waitCalls(kInitramfs, m_confRuns));

        QList<QStringList> expected;
        // The disks are partitioned in sorted order, b to g.
        for (QChar c : QStringLiteral("bcdefg"))
            expected += partitioning(QStringLiteral("/dev/sd") + c, true);
        // The sorted disks are split in halves of three: b, c and d make /dev/md1, and e, f and g
        // make /dev/md2. A RAID 0 /dev/md0 over the two halves comes next, all with chunk 64, and
        // then the configuration rebuild.
        expected += QList<QStringList>{
            {"mdadm", "-CR", "/dev/md1", "-l", "5", "-n", "3", "-c", "64", "/dev/sdb1", "/dev/sdc1", "/dev/sdd1"},
            {"mdadm", "-CR", "/dev/md2", "-l", "5", "-n", "3", "-c", "64", "/dev/sde1", "/dev/sdf1", "/dev/sdg1"},
            {"mdadm", "-CR", "/dev/md0", "-l", "0", "-n", "2", "-c", "64", "/dev/md1", "/dev/md2"},
            kMkconf,
            kInitramfs};
        QCOMPARE(m->changes(), expected);

        const QJsonObject listed = call("raid_alload");
        QCOMPARE(listed.value("results").toObject().keys(), QStringList{"/dev/md0"});
        QCOMPARE(listed.value("results").toObject().value("/dev/md0").toObject().value("level").toInt(), 50);

        // Starts the recorded calls and the rebuild count from zero, so only the removal's changes
        // are compared.
        m->runner->clearCalls();
        m_confRuns = 0;
        QCOMPARE(call("raid_remove", {{"dev", "/dev/md0"}}), (QJsonObject{{"err", 0}}));
        ++m_confRuns;
        QVERIFY(poll("raid_removing", {}, 9881));
        QVERIFY(m->waitCalls(kInitramfs, m_confRuns));
        // The top is stopped first, and then the halves lose the superblocks that made them its
        // members. Each half is then stopped and its disks wiped before the next half, and the
        // configuration is rebuilt last.
        expected = {{"mdadm", "--stop", "/dev/md0"},
                    {"mdadm", "--zero-superblock", "/dev/md1"},
                    {"mdadm", "--zero-superblock", "/dev/md2"},
                    {"mdadm", "--stop", "/dev/md1"}};
        for (QChar c : QStringLiteral("bcd"))
            expected += memberWipe(QStringLiteral("/dev/sd") + c);
        expected.append({"mdadm", "--stop", "/dev/md2"});
        for (QChar c : QStringLiteral("efg"))
            expected += memberWipe(QStringLiteral("/dev/sd") + c);
        expected += QList<QStringList>{kMkconf, kInitramfs};
        QCOMPARE(m->changes(), expected);
        QVERIFY(md->arrays().isEmpty());
        QCOMPARE(call("raid_allist"), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
    }
};

int main(int argc, char *argv[])
{
    // The tests write mdadm.conf, so they run only with /etc overlaid in a private mount
    // namespace. Without it they exit with 77, the common exit status for a skipped test.
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")))
        return 77;
    // Qt objects and QTest need a core application to exist before the tests run.
    QCoreApplication app(argc, argv);
    TestEkRaidRouter tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_ekraidrouter.moc"
