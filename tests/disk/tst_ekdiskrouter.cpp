// The disk commands through EkDiskRouter, with canned tools.
#include "ekdiskrouter.h"
#include "canneddisks.h"
#include "fakerunner.h"
#include "routercall.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QtTest>

// Qt Test runs init before and cleanup after every private slot here. So each test gets a fresh
// FakeRunner and a fresh EkDiskRouter, and tool counts never carry over from one test to the next.
class TestEkDiskRouter : public QObject
{
    Q_OBJECT

private:
    // The fake installed by init. Tests add answers to it, read back the tool lines it recorded,
    // and count runs through it.
    std::shared_ptr<FakeRunner> fake;

private slots:
    // Installs canned answers for both lsblk column sets and for pvscan -s. It also creates a
    // device node and two sysfs queue files for every canned kernel name. Only sdb reads as
    // non-rotational ("0"); the rest read "1", and all have 512-byte physical blocks.
    void init()
    {
        fake = FakeRunner::install();
        fake->on(kFlagColumns, FakeAnswer::fixture("lsblk-flags-full.json"));
        fake->on(kListColumns, FakeAnswer::fixture("lsblk-allist-full.json"));
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        for (const QString &k : kCannedKnames) {
            fake->setDevice("/dev/" + k, true, true);
            fake->setSystemFile("/sys/block/" + k + "/queue/rotational", k == "sdb" ? "0\n" : "1\n");
            fake->setSystemFile("/sys/block/" + k + "/queue/physical_block_size", "512\n");
        }
    }

    // Uninstalls the fake before dropping this test's reference to it, so the next init installs a
    // new one.
    void cleanup()
    {
        FakeRunner::uninstall();
        fake.reset();
    }

    // Each private slot is a command registered under its name, in order.
    void slotsInOrder()
    {
        // Iteration starts at methodOffset, so only methods declared by EkDiskRouter itself are
        // checked, not those inherited from QObject. Every one must be a private slot with the
        // command signature. The collected names must equal commands() element by element, so the
        // order of declaration is the order of registration.
        EkDiskRouter router;
        QStringList names;
        const QMetaObject *meta = router.metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            QCOMPARE(m.access(), QMetaMethod::Private);
            QCOMPARE(m.methodType(), QMetaMethod::Slot);
            QVERIFY(m.methodSignature().endsWith("(QJsonObject*,QJsonObject,HX2Cabinet*)"));
            names.append(QString::fromLatin1(m.name()));
        }
        QCOMPARE(names, router.commands());
    }

    // Rows cover flags as a number, as numeric text, as a fraction, as zero, null or unreadable
    // text, and as an absent key, plus params that are missing, an array, or JSON inside a string.
    // Only 7, "7" and 7.9 list all eleven devices, and 2 lists md0 alone. Every other row still
    // succeeds, with empty results.
    void alloadFlags_data()
    {
        QTest::addColumn<QJsonObject>("command");
        QTest::addColumn<QStringList>("devices");
        const QStringList all{"/dev/md0", "/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg",
                              "/dev/sdh", "/dev/vda", "/dev/vdb"};
        const QJsonObject cmd{{"cmd", "disk_alload"}};
        // Copies the base command before inserting params, so every row carries its own object.
        auto with = [&](const QJsonValue &params) {
            QJsonObject c = cmd;
            c.insert("params", params);
            return c;
        };
        QTest::newRow("flags 7") << with(QJsonObject{{"flags", 7}}) << all;
        QTest::newRow("flags text 7") << with(QJsonObject{{"flags", "7"}}) << all;
        QTest::newRow("flags 7.9") << with(QJsonObject{{"flags", 7.9}}) << all;
        QTest::newRow("flags 2") << with(QJsonObject{{"flags", 2}}) << QStringList{"/dev/md0"};
        QTest::newRow("flags 0") << with(QJsonObject{{"flags", 0}}) << QStringList();
        QTest::newRow("flags text 0") << with(QJsonObject{{"flags", "0"}}) << QStringList();
        QTest::newRow("flags null") << with(QJsonObject{{"flags", QJsonValue()}}) << QStringList();
        QTest::newRow("flags unreadable") << with(QJsonObject{{"flags", "seven"}}) << QStringList();
        QTest::newRow("flags absent") << with(QJsonObject{{"other", 7}}) << QStringList();
        QTest::newRow("params missing") << cmd << QStringList();
        QTest::newRow("params not an object") << with(QJsonArray{7}) << QStringList();
        // Params given as JSON text are not parsed, so this row expects no devices, just like the
        // array row.
        QTest::newRow("params text") << with("{\"flags\": 7}") << QStringList();
    }

    // The reply must have exactly the keys err and results, with err the number 0. Even rows that
    // select nothing must run the flag-column lsblk exactly once.
    void alloadFlags()
    {
        QFETCH(QJsonObject, command);
        QFETCH(QStringList, devices);
        EkDiskRouter router;
        bool served = false;
        const QJsonObject reply = call(router, command, &served);
        QVERIFY(served);
        QCOMPARE(sorted(reply.keys()), (QStringList{"err", "results"}));
        QCOMPARE(reply.value("err").toInt(), 0);
        QVERIFY(reply.value("err").isDouble());
        const QJsonObject results = reply.value("results").toObject();
        QCOMPARE(sorted(results.keys()), devices);
        // lsblk runs whatever the flags select.
        QCOMPARE(fake->count(kFlagColumns), 1);
    }

    // The same router answers both calls, and the two replies must match field for field. The spot
    // checks read md0 as a raid with model RAID-5 and in use, and vda as the system disk.
    void alloadTextFlagsSameAsNumber()
    {
        EkDiskRouter router;
        const QJsonObject number = call(router, QJsonObject{{"cmd", "disk_alload"}, {"params", QJsonObject{{"flags", 7}}}});
        const QJsonObject text = call(router, QJsonObject{{"cmd", "disk_alload"}, {"params", QJsonObject{{"flags", "7"}}}});
        QCOMPARE(text, number);
        const QJsonObject md0 = number.value("results").toObject().value("/dev/md0").toObject();
        QCOMPARE(md0.value("type").toString(), QString("raid"));
        QCOMPARE(md0.value("model").toString(), QString("RAID-5"));
        QCOMPARE(md0.value("inuse").toInt(), 1);
        QCOMPARE(number.value("results").toObject().value("/dev/vda").toObject().value("sysdisk").toInt(), 1);
    }

    // Flags arrive as the text "9". Only sdb has its own -aj report, which carries temperature 41.
    // The other devices fall through to the program-wide smartctl answer, and every one of the ten
    // results costs one -aj run.
    void alloadWithSmart()
    {
        fake->on({"smartctl", "-aj", "/dev/sdb"}, FakeAnswer::fixture("ekdisk-smartctl-aj-nvme.json"));
        fake->onProgram("hdparm", FakeAnswer::fixture("hdparm-C-sata.txt"));
        fake->onProgram("smartctl", FakeAnswer::fixture("smartctl-n-standby-sata.txt"));
        EkDiskRouter router;
        const QJsonObject reply = call(router, QJsonObject{{"cmd", "disk_alload"}, {"params", QJsonObject{{"flags", "9"}}}});
        QCOMPARE(reply.value("err").toInt(), 0);
        const QJsonObject results = reply.value("results").toObject();
        QCOMPARE(results.size(), 10);
        QCOMPARE(results.value("/dev/sdb").toObject().value("temperature").toInt(), 41);
        QCOMPARE(fake->count({"smartctl", "-aj"}), 10);
    }

    // disk_allist lists the ten disks without md0 and runs only the list-column lsblk.
    // disk_overall adds md0 and runs pvscan -s after lsblk, in that order.
    void listsIgnoreParams_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QList<QStringList>>("tools");
        const QStringList disks{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh",
                                "/dev/vda", "/dev/vdb"};
        QTest::newRow("disk_allist") << "disk_allist" << disks << QList<QStringList>{kListColumns};
        QTest::newRow("disk_overall") << "disk_overall" << sorted(disks + QStringList{"/dev/md0"})
                                      << QList<QStringList>{kListColumns, {"pvscan", "-s"}};
    }

    // The first call, made without params, sets the expected reply and tool list. The tool list is
    // compared before any other call is made. An object, a string or a number passed as params
    // must then give the identical reply.
    void listsIgnoreParams()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, devices);
        QFETCH(QList<QStringList>, tools);
        EkDiskRouter router;
        const QJsonObject plain = call(router, QJsonObject{{"cmd", name}});
        QCOMPARE(plain.value("err").toInt(), 0);
        QCOMPARE(sorted(plain.value("results").toObject().keys()), devices);
        QCOMPARE(fake->argvs(), tools);
        for (const QJsonValue &params : {QJsonValue(QJsonObject{{"flags", 0}, {"recurse", false}}), QJsonValue("x"), QJsonValue(3)}) {
            const QJsonObject reply = call(router, QJsonObject{{"cmd", name}, {"params", params}});
            QCOMPARE(reply, plain);
        }
    }

    // A machine whose lsblk cannot run has no empty inventory: every disk
    // command answers 9999 with the cause, and no probe runs.
    void lsblkFailureIsAnError_data()
    {
        // The three rows are a missing program, exit code 1 with a message on stderr, and output
        // that is not JSON. The expected errmsg is prefixed with the program name, and in the exit
        // row it carries the code and the stderr text without its trailing newline.
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << FakeAnswer::missing() << "lsblk: 无法启动(程序不存在或不可执行)";
        QTest::newRow("exit 1") << FakeAnswer::fail(1, "lsblk: unknown column: kname\n") << "lsblk: 退出码 1: lsblk: unknown column: kname";
        QTest::newRow("not json") << FakeAnswer::ok("NAME SIZE\nsda 1G\n") << "lsblk: 输出不是 JSON 对象";
    }

    // clearRules drops init's lsblk answers, so this row's answer serves every lsblk line. pvscan
    // stays answerable, which shows it is skipped by choice. Flags 63 would otherwise ask for
    // probes. Each of the three commands runs lsblk once, three runs in all.
    void lsblkFailureIsAnError()
    {
        QFETCH(FakeAnswer, answer);
        QFETCH(QString, message);
        fake->clearRules();
        fake->onProgram("lsblk", answer);
        fake->on({"pvscan", "-s"}, FakeAnswer::fixture("pvscan-s.txt"));
        EkDiskRouter router;
        for (const QString &name : QStringList{"disk_alload", "disk_allist", "disk_overall"}) {
            const QJsonObject reply = call(router, QJsonObject{{"cmd", name}, {"params", QJsonObject{{"flags", 63}}}});
            QCOMPARE(reply, (QJsonObject{{"err", 9999}, {"errmsg", message}}));
        }
        QCOMPARE(fake->count({"lsblk"}), 3);
        QCOMPARE(fake->count({"smartctl"}) + fake->count({"hdparm"}) + fake->count({"hddtemp"}) + fake->count({"pvscan"}), 0);
    }

    void helpRequestsRunNothing_data()
    {
        // For each command there are two rows: help 1 alongside flags that would run probes, and
        // help set to null with no params. Only the key's presence matters.
        QTest::addColumn<QJsonObject>("command");
        for (const QString &name : QStringList{"disk_alload", "disk_allist", "disk_overall"}) {
            QTest::addRow("%s help 1", qPrintable(name)) << QJsonObject{{"cmd", name}, {"help", 1}, {"params", QJsonObject{{"flags", 63}}}};
            QTest::addRow("%s help null", qPrintable(name)) << QJsonObject{{"cmd", name}, {"help", QJsonValue()}};
        }
    }

    // A help request is still served, but the reply is just err 9972 and no tool runs at all.
    void helpRequestsRunNothing()
    {
        QFETCH(QJsonObject, command);
        EkDiskRouter router;
        bool served = false;
        const QJsonObject reply = call(router, command, &served);
        QVERIFY(served);
        QCOMPARE(reply, (QJsonObject{{"err", 9972}}));
        QCOMPARE(fake->calls().size(), 0);
    }

    // Blanks around the command name are ignored, and the reply matches disk_allist's ten disks.
    void blanksAroundTheName()
    {
        EkDiskRouter router;
        bool served = false;
        const QJsonObject reply = call(router, QJsonObject{{"cmd", "  disk_allist  "}}, &served);
        QVERIFY(served);
        QCOMPARE(reply.value("err").toInt(), 0);
        QCOMPARE(reply.value("results").toObject().size(), 10);
    }

    // Every command is listed with the placeholder comment and its own name as cmd. Listing the
    // interfaces runs no tool.
    void interfacesWithoutDescriptions()
    {
        EkDiskRouter router;
        QJsonObject all;
        router.allInterfaces(all);
        for (const QString &name : QStringList{"disk_alload", "disk_allist", "disk_overall"})
            QCOMPARE(all.value(name).toObject(),
                     (QJsonObject{{"comment", "<<此接口没有提供使用说明>>"}, {"cmd", name}}));
        QCOMPARE(fake->calls().size(), 0);
    }
};

// QTEST_MAIN supplies main. The moc include is needed because a Q_OBJECT class is defined in this
// .cpp file.
QTEST_MAIN(TestEkDiskRouter)
#include "tst_ekdiskrouter.moc"
