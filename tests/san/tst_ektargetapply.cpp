// The apply of the LIO configuration on the simulated machine of
// sanmachine.h (targetcli and LIO faked by faketargetcli.h): the tool runs
// in their order with their time-outs, the written file, every way
// restoreconfig can fail and what is then reported, what stops an apply
// before anything is written, and the device claims of exported LUNs
// against the other operations that change disks (RAID creation).

#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "ekraidrouter.h"
#include "ektargetclirouter.h"
#include "fakemdadm.h"
#include "routercall.h"
#include "sanfiles.h"
#include "sanmachine.h"
#include "testutil.h"
#include "tsansuppressions.h"

#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Two active targets whose names differ only in case.
const char kCaseTwins[] = "{\"t\":{\"active\":1,\"backstores\":{\"/dev/sdc\":{}}},\"T\":{\"active\":1}}";

// Target files as the agent finds them at start: one active target per fabric.
const char kStartIscsi[] = "{\"on\":{\"active\":1,\"backstores\":{\"/dev/sdd\":{}}},"
                           "\"off\":{\"active\":0,\"backstores\":{\"/dev/sde\":{}}}}";
// "active" is the string "yes" here, not a number; the start-up test expects its device claimed
// all the same.
const char kStartFc[] = "{\"f\":{\"active\":\"yes\",\"backstores\":{\"/dev/sdf\":{}}}}";

// pvscan as LVM answers it for the groups a test lays out (with -s: their
// devices), or failing.
class GroupReport : public FakeTool
{
public:
    QMap<QString, QStringList> groups;  // group -> physical volumes
    // When set, every pvscan call fails with exit code 5 and a message about vg1.
    bool fail = false;

    // Only pvscan calls are routed to this fake.
    QStringList programs() const override { return {QStringLiteral("pvscan")}; }
    bool isQuery(const HX2ProcessCall &) const override { return true; }
    FakeAnswer run(const HX2ProcessCall &call) override
    {
        // Held because tests change groups and fail under the same machine lock.
        auto lock = machine()->lock();
        if (fail)
            return FakeAnswer::fail(5, "  Cannot process volume group vg1\n");
        QByteArray out;
        for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
            for (const QString &pv : it.value()) {
                // With -s each physical volume is printed alone on its line; otherwise each line
                // pairs it with its group in pvscan's usual layout.
                out += call.args.contains(QStringLiteral("-s")) ? "  " + pv.toUtf8() + '\n'
                                                               : "  PV " + pv.toUtf8() + "   VG " + it.key().toUtf8() + "   lvm2 [480.00 MiB / 0    free]\n";
            }
        }
        return FakeAnswer::ok(out);
    }
};

} // namespace

class TestEkTargetApply : public QObject
{
    Q_OBJECT

private:
    // A fresh simulated machine for each test, built in init and dropped in cleanup so no files,
    // LIO state or recorded calls carry over.
    std::unique_ptr<SanMachine> san;
    HX2Error err;
    QJsonObject mounted;

    // Wraps the command and parameters into a request, sends it through the router and returns the
    // JSON answer.
    QJsonObject call(HX2TodoRouter &router, const QString &cmd, const QJsonObject &params)
    {
        return ::call(router, request(cmd, params));
    }

private slots:
    void init() { san = std::make_unique<SanMachine>(); }
    void cleanup() { san.reset(); }

    // A target is created and mounted before the apply; mapTo must then chmod the LIO directory,
    // clear the running configuration and restore it from the file it wrote.
    void writesThenClearsThenRestores()
    {
        EkTargetcli tc{EkDeviceClaims()};
        QCOMPARE(answered(tc.iscsiTargetCreate(err, {{"name", "disk1"}, {"wwn", "w"}, {"active", 1},
                                       {"acls", QJsonObject{{"iqn.2024-01.test.ekvm:x", QJsonObject{{"uid", "u"}, {"pwd", "secret"}}}}}}), err), 0);
        QCOMPARE(answered(tc.iscsiTargetMount(err, "disk1", QStringList{"/dev/vg1/lun0"}, mounted), err), 0);
        // Drops the calls made by create and mount, so only the calls of mapTo are checked below.
        san->m->runner->clearCalls();
        HX2Error applied;
        QVERIFY(tc.mapTo(applied));
        QCOMPARE(applied.errcode(), 0);

        const QString file = EkTargetcli::lioConfigPath();
        QList<QStringList> tools;
        for (const HX2ProcessCall &c : san->m->runner->calls()) {
            if (c.program == "chmod" || c.program == "targetcli")
                tools << FakeRunner::argvOf(c);
            if (c.program == "targetcli") {
                // Every targetcli run is given 5000 ms to start; restoreconfig then has up to
                // 60000 ms and clearconfig up to 300000 ms to finish.
                QCOMPARE(c.startMs, 5000);
                // clearconfig too has a bound: a hung tool cannot hold the agent for ever.
                QCOMPARE(c.finishMs, c.args.value(0) == "clearconfig" ? 300000 : 60000);
            }
        }
        // The exact order is checked: chmod on the file's directory, then clearconfig, then
        // restoreconfig on the written file.
        QCOMPARE(tools, (QList<QStringList>{{"chmod", "755", QFileInfo(file).absolutePath()},
                                            {"targetcli", "clearconfig", "confirm=True"},
                                            {"targetcli", "restoreconfig", file, "true"}}));
        // Written before targetcli read it: indented, 0600 (CHAP secrets).
        const QByteArray content = san->lio->restored().value(0);
        // The file is indented JSON, as the four spaces before "fabric_modules" show.
        QVERIFY(content.contains("\n    \"fabric_modules\": [\n"));
        QVERIFY(content.contains("\"chap_password\": \"secret\""));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        // Only the owner may read and write; masking with 07777 also keeps the setuid, setgid and
        // sticky bits in the comparison.
        QCOMPARE(st.st_mode & 07777, 0600u);
        const QJsonObject lio = san->lio->lio();
        // The target's wwn is derived from its name "disk1", not from the "w" given at creation.
        QCOMPARE(lio.value("targets").toArray().at(0).toObject().value("wwn").toString(), QString("iqn.2007-07.com.tolvik:istgt.disk1"));
        // The storage object's wwn equals the inventory's wwn for the same volume, so LIO and
        // availDevObjects agree.
        QCOMPARE(lio.value("storage_objects").toArray().at(0).toObject().value("wwn").toString(),
                 tc.availDevObjects().value("/dev/vg1/lun0").toObject().value("wwn").toString());
        QCOMPARE(san->lio->exported(), QStringList{"/dev/vg1/lun0"});
        // LIO holds it now: in use, and still offered to the others.
        QCOMPARE(tc.availDevObjects().value("/dev/vg1/lun0").toObject().value("inuse").toInt(), 1);
    }

    void restoreFailures_data()
    {
        // Each row gives how the faked restoreconfig answers and the errmsg mapTo must then
        // report.
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<QString>("message");
        const QByteArray badDev = fixture("targetcli-restoreconfig-bad-dev.stderr.txt");
        // For recoverable errors the whole stderr, trimmed, becomes the message.
        QTest::newRow("recoverable errors") << FakeAnswer::fail(1, badDev) << QString::fromUtf8(badDev).trimmed();
        QTest::newRow("bad json") << FakeAnswer::fail(1, fixture("targetcli-restoreconfig-bad-json.stderr.txt"))
                                  << "Unterminated string starting at: line 84 column 21 (char 3097)";
        FakeAnswer dbus = FakeAnswer::fail(255);
        dbus.out = fixture("targetcli-clearconfig-no-system-dbus.txt");
        QTest::newRow("no D-Bus: the message is on stdout")
            << dbus << QString::fromUtf8("targetcli: 退出码 255: g-io-error-quark: Could not connect: No such file or directory (1)");
        // Output after a NUL byte is dropped, so "second" never reaches the message.
        QTest::newRow("up to the first NUL") << FakeAnswer::fail(1, QByteArray("first\0second", 12)) << "first";
        QTest::newRow("not started") << FakeAnswer::missing() << QString::fromUtf8("targetcli: 无法启动(程序不存在或不可执行)");
        // Exit code 0 but no normal exit: a crash still counts as a failure, and its stderr is the
        // message.
        FakeAnswer crash = FakeAnswer::fail(0, "Segmentation fault\n");
        crash.normalExit = false;
        QTest::newRow("crashed") << crash << "Segmentation fault";
    }
    void restoreFailures()
    {
        QFETCH(FakeAnswer, answer);
        QFETCH(QString, message);
        san->lio->restoreAnswer = answer;
        EkTargetcli tc{EkDeviceClaims()};
        HX2Error got;
        QVERIFY(!tc.mapTo(got));
        // Every way of failing is reported under the same error code; only errmsg tells them
        // apart.
        QCOMPARE(got.errcode(), 9893);
        QCOMPARE(got.errmsg(), message);
        HX2Error again;
        // restoreAnswer stays set, so a second apply fails as well.
        QVERIFY(!tc.mapTo(again));
    }

    // LIO's own refusals (an FC port the machine lacks, a device gone)
    // come back as targetcli's recoverable errors; the rest is applied.
    void lioRefusesPartOfIt()
    {
        EkTargetcli tc{EkDeviceClaims()};
        QCOMPARE(answered(tc.iscsiTargetCreate(err, {{"name", "disk1"}, {"wwn", "w"}, {"active", 1}}), err), 0);
        QCOMPARE(answered(tc.iscsiTargetMount(err, "disk1", QStringList{"/dev/sdc"}, mounted), err), 0);
        QCOMPARE(answered(tc.fcsanTargetCreate(err, {{"name", "fc1"}, {"wwn", "21:00:00:24:ff:00:00:01"}, {"active", 1}}), err), 0);
        HX2Error refused;
        // The apply reports failure even though LIO took part of the configuration.
        QVERIFY(!tc.mapTo(refused));
        QCOMPARE(refused.errmsg(), QString("Configuration restored, 1 recoverable errors:\n"
                                  "Could not create Target object: Could not create Target in configFS, skipped"));
        // Only the iSCSI target is in LIO; the FC target was the one skipped.
        QCOMPARE(san->lio->lio().value("targets").toArray().size(), 1);
        QCOMPARE(san->lio->exported(), QStringList{"/dev/sdc"});
    }

    void nothingAppliedWhenNothingCanBeBuilt_data()
    {
        // Each row spoils one input so no configuration can be built: a target file that is not a
        // JSON object, two names that map to one target name, or a file in place of the LIO
        // directory.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        QTest::newRow("iSCSI file unreadable") << "iscsi" << QByteArray("{\"t\":") << "is not a JSON object";
        QTest::newRow("FC file unreadable") << "fc" << QByteArray("[]") << "is not a JSON object (another JSON value)";
        // "t" and "T" would map to the same lower-case target name, so the build is refused as a
        // whole.
        QTest::newRow("names collide") << "iscsi" << QByteArray(kCaseTwins) << "would both be iqn.2007-07.com.tolvik:istgt.t";
        QTest::newRow("LIO directory unwritable") << "lio" << QByteArray() << "Not a directory";
    }
    void nothingAppliedWhenNothingCanBeBuilt()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        const QString lio = EkTargetcli::lioConfigPath();
        if (file == "lio") {
            // A file at the directory's path makes writing the LIO file fail with "Not a
            // directory".
            QVERIFY(writeFile(QFileInfo(lio).absolutePath(), "a file where the directory should be"));
        } else {
            // The old content lets the test check that the LIO file is left untouched.
            QVERIFY(writeFile(lio, "previous"));
            QVERIFY(writeFile(file == "fc" ? EkTargetcli::fcsanPath() : EkTargetcli::iscsiPath(), content));
        }
        EkTargetcli tc{EkDeviceClaims()};
        HX2Error got;
        QVERIFY(!tc.mapTo(got));
        QVERIFY2(got.errmsg().contains(message), qPrintable(got.errmsg()));
        // No targetcli call at all: the check stops before clearconfig, so the running LIO is not
        // cleared.
        QVERIFY(san->m->runner->argvs("targetcli").isEmpty());
        if (file != "lio")
            QCOMPARE(readFile(lio), QByteArray("previous"));
    }

    // Without lsblk no disk can be told apart: applying would take every
    // disk's LUN out of the running targets, so LIO and its file stay.
    void nothingAppliedWithoutTheDisks()
    {
        const QString lio = EkTargetcli::lioConfigPath();
        QVERIFY(writeFile(lio, "previous"));
        QVERIFY(writeFile(EkTargetcli::iscsiPath(), "{\"t\":{\"active\":1,\"backstores\":{\"/dev/sdc\":{}}}}"));
        // With every rule removed, each tool call, lsblk among them, gets this failing answer.
        san->m->runner->clearRules();
        san->m->runner->setDefault(FakeAnswer::fail(1, "lsblk: cannot read the devices"));
        EkTargetcli tc{EkDeviceClaims()};
        HX2Error got;
        QVERIFY(!tc.mapTo(got));
        // The message names lsblk, so the cause stays visible.
        QVERIFY2(got.errmsg().contains("lsblk"), qPrintable(got.errmsg()));
        QVERIFY(san->m->runner->argvs("targetcli").isEmpty());
        // The previous LIO file is left as it was.
        QCOMPARE(readFile(lio), QByteArray("previous"));
    }

    // ---- device claims ------------------------------------------------------

    void exportedDevicesAreClaimed()
    {
        // The router and this test share one EkDeviceClaims through EkServices, so the test sees
        // what the router holds.
        EkDeviceClaims claims;
        EkTargetcliRouter router{EkServices(claims)};
        QCOMPARE(call(router, "iscsitarget_create", {{"name", "t"}, {"wwn", "w"}, {"active", 1}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, "iscsitarget_mount", {{"name", "t"}, {"devs", QJsonArray{"/dev/sdc", "/dev/vg1/lun0"}}}).value("err").toInt(), 0);
        // Mounting on an active target claims each device it mounts.
        QCOMPARE(claims.held(), (QStringList{"/dev/sdc", "/dev/vg1/lun0"}));
        // The holder label names the export and the device.
        QCOMPARE(claims.holder("/dev/sdc"), QString("iSCSI/FC export /dev/sdc"));
        QCOMPARE(call(router, "iscsitarget_umount", {{"name", "t"}, {"dev", "/dev/sdc"}}).value("err").toInt(), 0);
        QCOMPARE(claims.held(), QStringList{"/dev/vg1/lun0"});
        // Switching the target off releases all its claims; switching it on again claims only the
        // device still mounted.
        QCOMPARE(call(router, "iscsitarget_active", {{"name", "t"}, {"active", 0}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(claims.held(), QStringList());
        QCOMPARE(call(router, "iscsitarget_active", {{"name", "t"}, {"active", 1}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(claims.held(), QStringList{"/dev/vg1/lun0"});
        // Removing the target releases everything it held.
        QCOMPARE(call(router, "iscsitarget_remove", {{"name", "t"}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(claims.held(), QStringList());
    }

    void whatLioMayExportIsClaimedAtStart()
    {
        // Constructing EkTargetcli reads both target files and claims the devices of active
        // targets only; destroying it releases them.
        QVERIFY(writeFile(EkTargetcli::iscsiPath(), kStartIscsi));
        QVERIFY(writeFile(EkTargetcli::fcsanPath(), kStartFc));
        EkDeviceClaims claims;
        {
            EkTargetcli tc(claims);
            // /dev/sde belongs to the inactive target "off", so it is not claimed.
            QCOMPARE(claims.held(), (QStringList{"/dev/sdd", "/dev/sdf"}));
            QCOMPARE(tc.exportedDevices(), (QStringList{"/dev/sdd", "/dev/sdf"}));
        }
        // The claims end with the EkTargetcli that made them.
        QCOMPARE(claims.held(), QStringList());
    }

    void aDeviceAnotherOperationHoldsIsNotExported()
    {
        EkDeviceClaims claims;
        EkTargetcliRouter router{EkServices(claims)};
        QCOMPARE(call(router, "iscsitarget_create", {{"name", "t"}, {"wwn", "w"}, {"active", 1}}), (QJsonObject{{"err", 0}}));
        // Without "active" these targets are created inactive, so u and g may mount devices
        // without claiming them.
        QCOMPARE(call(router, "iscsitarget_create", {{"name", "u"}, {"wwn", "w2"}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, "fcsantarget_create", {{"name", "f"}, {"wwn", "21:00:00:24:ff:00:00:01"}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, "fcsantarget_create", {{"name", "g"}, {"wwn", "21:00:00:24:ff:00:00:02"}}), (QJsonObject{{"err", 0}}));
        // Inactive targets took /dev/sde before another operation claimed it.
        QCOMPARE(call(router, "iscsitarget_mount", {{"name", "u"}, {"dev", "/dev/sde"}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(call(router, "fcsantarget_mount", {{"name", "f"}, {"dev", "/dev/sde"}}), (QJsonObject{{"err", 0}}));
        EkDeviceClaim raid;
        // Another operation now holds /dev/sde, which the inactive targets u and f already list.
        QVERIFY(claims.claim({"/dev/sde"}, "raid_create /dev/md0", raid));
        const QByteArray before = readFile(EkTargetcli::iscsiPath());

        // The active target t is refused with 9982 and the device as errmsg, even when the other
        // device in the list is free, and the file does not change.
        QCOMPARE(call(router, "iscsitarget_mount", {{"name", "t"}, {"dev", "/dev/sde"}}), (QJsonObject{{"err", 9982}, {"errmsg", "/dev/sde"}}));
        QCOMPARE(call(router, "iscsitarget_mount", {{"name", "t"}, {"devs", QJsonArray{"/dev/sdd", "/dev/sde"}}}),
                 (QJsonObject{{"err", 9982}, {"errmsg", "/dev/sde"}}));
        QCOMPARE(readFile(EkTargetcli::iscsiPath()), before);
        // No other target is offered it or takes it, active or not.
        QVERIFY(!call(router, "fcsantarget_availdevices", {{"name", "g"}}).value("results").toObject().contains("/dev/sde"));
        // For g the device is neither offered nor mountable; the answer is 9995.
        QCOMPARE(call(router, "fcsantarget_mount", {{"name", "g"}, {"dev", "/dev/sde"}}), (QJsonObject{{"err", 9995}}));
        // The restore count taken here shows that none of the refused calls below reached
        // restoreconfig.
        const int restores = san->restores();
        // Switching on a target that holds it is refused.
        QCOMPARE(call(router, "fcsantarget_active", {{"name", "f"}, {"active", 1}}), (QJsonObject{{"err", 9982}, {"errmsg", "/dev/sde"}}));
        // A change that switches one on is stored but not applied: LIO stays as it was.
        QCOMPARE(call(router, "iscsitarget_change", {{"name", "u"}, {"wwn", "w2"}, {"active", 1}, {"backstores", QJsonObject{{"/dev/sde", QJsonObject()}}}}),
                 (QJsonObject{{"err", 9893}}));
        // A change to f, which lists /dev/sde, is refused with 9893 and a message naming the
        // claim's holder.
        QCOMPARE(call(router, "fcsantarget_modify", {{"name", "f"}, {"wwn", "21:00:00:24:ff:00:00:01"}}),
                 (QJsonObject{{"err", 9893}, {"errmsg", "device /dev/sde is in use by raid_create /dev/md0"}}));
        QCOMPARE(san->restores(), restores);
        QVERIFY(!san->lio->exported().contains("/dev/sde"));

        // Once the RAID claim is released, the next apply, started here through t, exports
        // /dev/sde and claims it for the export.
        raid.release();
        QCOMPARE(call(router, "iscsitarget_active", {{"name", "t"}, {"active", 1}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(san->lio->exported(), QStringList{"/dev/sde"});
        QCOMPARE(claims.holder("/dev/sde"), QString("iSCSI/FC export /dev/sde"));
    }

    // Whatever a target file says, the system disk never reaches LIO: the
    // disk under /, and a disk that holds /boot, /boot/efi or active swap.
    void theSystemDiskIsNeverExported_data()
    {
        // Each row mounts a disk somewhere and lists it in an active target beside /dev/sdc.
        QTest::addColumn<QString>("dev");
        QTest::addColumn<QString>("mountpoint");
        QTest::newRow("/") << "/dev/vda" << "/";
        QTest::newRow("/boot") << "/dev/sdh" << "/boot";
        QTest::newRow("/boot/efi") << "/dev/sdh" << "/boot/efi";
        QTest::newRow("swap") << "/dev/sdh" << "[SWAP]";
        // The /var and /media/usb rows expect the same outcome: a disk mounted there is left out
        // of LIO as well.
        QTest::newRow("/var") << "/dev/sdh" << "/var";
        QTest::newRow("a stick on /media") << "/dev/sdh" << "/media/usb";
    }
    void theSystemDiskIsNeverExported()
    {
        QFETCH(QString, dev);
        QFETCH(QString, mountpoint);
        {
            // The fake disk is changed under the machine lock.
            auto lock = san->m->lock();
            san->m->disks()[dev].mountpoint = mountpoint;
        }
        san->m->publish();
        QVERIFY(writeFile(EkTargetcli::iscsiPath(),
                          QStringLiteral("{\"t\":{\"active\":1,\"backstores\":{\"%1\":{},\"/dev/sdc\":{}}}}").arg(dev).toUtf8()));
        EkDeviceClaims claims;
        EkTargetcli tc(claims);
        // mapTo succeeds; the left-out device is dropped without failing the apply.
        QVERIFY(tc.mapTo(err));
        QStringList objects;
        for (const QJsonValue &o : san->lastRestored().value("storage_objects").toArray())
            objects << o.toObject().value("dev").toString();
        QCOMPARE(objects, QStringList{"/dev/sdc"});
        QCOMPARE(san->lio->exported(), QStringList{"/dev/sdc"});
        // Only the exported device is claimed; the left-out disk stays free.
        QCOMPARE(claims.held(), QStringList{"/dev/sdc"});
    }

    // A volume of the system's group is the system's wherever it lies (here
    // on sdb, whose group has its other physical volume beside /home): it
    // is not offered, not taken and never exported, whatever a target file
    // says.  While pvscan cannot tell the groups, nothing is applied.
    void volumesOfTheSystemGroupAreNeverExported()
    {
        // GroupReport now answers pvscan for this machine.
        auto report = san->m->plug(std::make_shared<GroupReport>());
        FakeMachine::Disk home;
        // /dev/sdi has two partitions, only the first mounted, on /home.
        home.parts = {1, 2};
        home.partMounts = {{1, "/home"}};
        san->m->addDisk("/dev/sdi", home);
        {
            auto lock = san->m->lock();
            // vg1 spans /dev/sdb and /dev/sdi2, and /dev/sdi2 shares its disk with /home.
            report->groups.insert("vg1", {"/dev/sdb", "/dev/sdi2"});
        }
        const QString file = EkTargetcli::iscsiPath();
        QVERIFY(writeFile(file, "{\"t\":{\"active\":1,\"backstores\":{\"/dev/vg1/lun0\":{},\"/dev/sdc\":{}}},"
                                "\"u\":{\"active\":0}}"));
        EkDeviceClaims claims;
        EkTargetcli tc(claims);
        QVERIFY(tc.mapTo(err));
        QStringList objects;
        for (const QJsonValue &o : san->lastRestored().value("storage_objects").toArray())
            objects << o.toObject().value("dev").toString();
        QCOMPARE(objects, QStringList{"/dev/sdc"});
        QCOMPARE(san->lio->exported(), QStringList{"/dev/sdc"});
        // The inactive target u is not offered the system-group volume, and mounting it there
        // fails with 9995 without changing the file.
        QVERIFY(!tc.targetAvailDevices(file, "u").contains("/dev/vg1/lun0"));
        const QByteArray before = readFile(file);
        QVERIFY(!tc.targetMount(err, file, "u", {"/dev/vg1/lun0"}, mounted));
        QCOMPARE(err.errcode(), 9995);
        QCOMPARE(readFile(file), before);
        {
            auto lock = san->m->lock();
            // From here pvscan fails, so the groups cannot be told.
            report->fail = true;
        }
        const int restores = san->restores();
        QVERIFY(!tc.mapTo(err));
        QVERIFY2(err.errmsg().contains("Cannot process volume group"), qPrintable(err.errmsg()));
        // The failing apply stops before restoreconfig runs.
        QCOMPARE(san->restores(), restores);
    }

    // A failed apply keeps its devices claimed even where LIO did not take
    // them: RAID cannot have a disk of an active target.
    void raidCannotTakeADiskOfAnActiveTarget()
    {
        // FakeMdadm is plugged so any mdadm call would be recorded; md lives until the end of the
        // test.
        std::shared_ptr<FakeMdadm> md = san->m->plug(std::make_shared<FakeMdadm>());
        EkDeviceClaims claims;
        EkTargetcliRouter targets{EkServices(claims)};
        EkRaidRouter raid{EkServices(claims)};
        // Every restore now fails, naming the storage object of /dev/sdc.
        san->lio->restoreAnswer = FakeAnswer::fail(1, "Configuration restored, 1 recoverable errors:\nCould not create StorageObject dev-sdc\n");
        // The create is stored but its apply fails, hence 9893; the mount below likewise.
        QCOMPARE(call(targets, "iscsitarget_create", {{"name", "t"}, {"wwn", "w"}, {"active", 1}}).value("err").toInt(), 9893);
        QCOMPARE(call(targets, "iscsitarget_mount", {{"name", "t"}, {"dev", "/dev/sdc"}}).value("err").toInt(), 9893);
        QVERIFY(san->lio->exported().isEmpty());
        // Nothing reports /dev/sdc in use, so only its claim can stop the RAID below.
        QVERIFY(!EkDisk::inUse("/dev/sdc"));

        // raid_create is refused with 9986 and a message ending in the claimed device, before
        // mdadm or parted ever run.
        const QJsonObject refused = call(raid, "raid_create", {{"devs", QJsonArray{"/dev/sdc", "/dev/sdd"}}, {"level", 1}});
        QCOMPARE(refused.value("err").toInt(), 9986);
        QVERIFY(refused.value("errmsg").toString().endsWith("/dev/sdc"));
        QCOMPARE(san->m->runner->count({"mdadm"}), 0);
        QCOMPARE(san->m->runner->count({"parted"}), 0);

        // With the normal answer back, switching the target off releases its claims.
        san->lio->restoreAnswer.reset();
        QCOMPARE(call(targets, "iscsitarget_active", {{"name", "t"}, {"active", 0}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(claims.held(), QStringList());
        Q_UNUSED(md);
    }
};

QTEST_GUILESS_MAIN(TestEkTargetApply)
#include "tst_ektargetapply.moc"
