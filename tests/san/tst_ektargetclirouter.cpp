// The nineteen SAN commands through EkTargetcliRouter::doSlot on the
// simulated machine of sanmachine.h: parameters, codes, results, when LIO is
// applied and what a failed apply answers, and the Fibre-Channel host ports
// on a canned sysfs tree.

#include "ekdeviceclaims.h"
#include "ektargetclirouter.h"
#include "routercall.h"
#include "sanfiles.h"
#include "sanmachine.h"
#include "testutil.h"
#include "tsansuppressions.h"


#include <QMetaMethod>
#include <QtTest>


// Each test runs SAN commands through the router against a fresh simulated machine and checks the
// reply, the target files and the LIO state. Along the way, san->m->runner records every command
// the router runs, restores() counts the applies, and lastRestored() returns the configuration the
// last apply was given.
class TestEkTargetcliRouter : public QObject
{
    Q_OBJECT

private:
    // Created before the router in init() and reset after it in cleanup(), so the router is always
    // gone before the machine it talks to.
    std::unique_ptr<SanMachine> san;
    std::unique_ptr<EkTargetcliRouter> router;

    // Sends a complete request object and returns the router's reply object; each assertion below
    // compares these replies whole or by key.
    QJsonObject call(const QJsonObject &cmd) { return callMarked(*router, cmd); }
    // Builds the request from a command name and its parameters, so most tests need only the name
    // and a literal parameter object.
    QJsonObject call(const QString &cmd, const QJsonObject &params = QJsonObject()) { return call(request(cmd, params)); }
    // The number of LIO applies the simulated machine has seen. Tests read it before and after a
    // call to tell whether that call applied anything.
    int restores() const { return san->restores(); }

    // Sets up the pair most tests start from: disk1, an active iSCSI target with wwn w1, and fc1,
    // an inactive Fibre-Channel target. A successful create answers only err 0, with no results
    // key.
    void createBoth()
    {
        QCOMPARE(call("iscsitarget_create", {{"name", "disk1"}, {"wwn", "w1"}, {"active", 1}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(call("fcsantarget_create", {{"name", "fc1"}, {"wwn", "21:00:00:24:ff:12:34:56"}, {"active", 0}}), (QJsonObject{{"err", 0}}));
    }

private slots:
    // QtTest runs init() before each test function and before each data row, so every row starts
    // with empty files, no recorded calls and an apply count of zero.
    void init()
    {
        san = std::make_unique<SanMachine>();
        // The router gets an empty set of device claims, so no device starts out held by another
        // operation.
        router = std::make_unique<EkTargetcliRouter>(EkServices(EkDeviceClaims()));
    }
    void cleanup()
    {
        // The router goes first, in the reverse order of creation, so it never outlives the
        // simulated machine.
        router.reset();
        san.reset();
    }

    // Collects the router's own slots in declaration order and requires that list to equal
    // commands(). Adding a slot therefore registers a command, and reordering the slots reorders
    // the list.
    void slotsInTheirOrder()
    {
        QStringList names;
        const QMetaObject *meta = router->metaObject();
        // methodOffset() skips the methods inherited from QObject, so only the router's own class
        // is walked.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Slot)
                names << QString::fromLatin1(meta->method(i).name());
        }
        // Each slot is a command registered under its name, in order.
        QCOMPARE(names, router->commands());
    }

    // For every command, a request carrying a "help" key answers 9972 and does nothing. The
    // machine records no call, and disk1 stays active even though each request also asks for
    // active 0.
    void helpRequestsDoNothing()
    {
        createBoth();
        // Forgets the calls made by createBoth(), so the size check at the end counts only what
        // the help requests ran.
        san->m->runner->clearCalls();
        for (const QString &cmd : router->commands()) {
            QJsonObject c = request(cmd, {{"name", "disk1"}, {"dev", "/dev/sdc"}, {"active", 0}, {"wwn", "w9"}});
            // Only the presence of the key matters here: its value is null.
            c.insert("help", QJsonValue());
            QCOMPARE(call(c), (QJsonObject{{"err", 9972}}));
        }
        QCOMPARE(san->m->runner->calls().size(), 0);
        // disk1 still holding active 1 shows that iscsitarget_active, sent with active 0, was not
        // carried out.
        QCOMPARE(readJson(EkTargetcli::iscsiPath()).value("disk1").toObject().value("active"), QJsonValue(1));
    }

    // Eleven commands get a name made only of blanks. Two more rows leave a mount or umount with
    // no device once blanks are trimmed, or with no device key at all.
    void emptyNamesAndDevices_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("params");
        for (const char *c : {"fcsantarget_active", "fcsantarget_remove", "fcsantarget_mount", "fcsantarget_umount",
                              "fcsantarget_availdevices", "iscsitarget_acquit", "iscsitarget_active", "iscsitarget_availdevices",
                              "iscsitarget_mount", "iscsitarget_remove", "iscsitarget_umount"})
            QTest::newRow(c) << QString(c) << QJsonObject{{"name", "  "}, {"dev", "/dev/sdc"}, {"active", 1}};
        // The only element of "devs" and the "dev" value are both blank, so no device is left
        // after trimming.
        QTest::newRow("mount without dev") << "iscsitarget_mount" << QJsonObject{{"name", "disk1"}, {"devs", QJsonArray{" "}}, {"dev", " "}};
        QTest::newRow("umount without dev") << "fcsantarget_umount" << QJsonObject{{"name", "fc1"}};
    }
    // Every row must answer 9995 before anything runs on the machine. The iSCSI file is compared
    // through re-serialised JSON, so only its content counts, not its byte layout.
    void emptyNamesAndDevices()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, params);
        createBoth();
        const QByteArray iscsi = QJsonDocument(readJson(EkTargetcli::iscsiPath())).toJson();
        san->m->runner->clearCalls();
        QCOMPARE(call(cmd, params), (QJsonObject{{"err", 9995}}));
        QCOMPARE(san->m->runner->calls().size(), 0);  // nothing read, nothing applied
        QCOMPARE(QJsonDocument(readJson(EkTargetcli::iscsiPath())).toJson(), iscsi);
    }

    // A target or device name holding a control character is refused
    // before anything reads the target files or looks at the device.
    void controlCharactersInNamesRefused_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("key");
        // A device path followed by a NUL character. The check has to see the whole QString and
        // not stop at the NUL.
        const QString nul = QStringLiteral("/dev/sdc") + QChar(0);
        QTest::newRow("iscsi mount") << "iscsitarget_mount" << QJsonObject{{"name", "disk1"}, {"dev", nul}} << "dev";
        // The control character is in the second element of "devs". Each element is checked, and
        // the message names the list key, not the element.
        QTest::newRow("fc mount") << "fcsantarget_mount" << QJsonObject{{"name", "fc1"}, {"devs", QJsonArray{"/dev/sdd", nul}}} << "devs";
        QTest::newRow("iscsi umount") << "iscsitarget_umount" << QJsonObject{{"name", "disk1"}, {"dev", "/dev/sdc\n"}} << "dev";
        QTest::newRow("target name") << "iscsitarget_create" << QJsonObject{{"name", QStringLiteral("t") + QChar(0)}, {"wwn", "w2"}} << "name";
        // The control character is in a key of the backstores object, and the message reports it
        // under "backstores".
        QTest::newRow("backstore") << "iscsitarget_change"
                                   << QJsonObject{{"name", "disk1"}, {"backstores", QJsonObject{{nul, QJsonObject{{"lun", 0}}}}}} << "backstores";
        QTest::newRow("fc remove") << "fcsantarget_remove" << QJsonObject{{"name", "fc1\t"}} << "name";
    }
    // The reply is 9995 plus a fixed message followed by the offending key. No command runs, and
    // both target files keep their exact bytes.
    void controlCharactersInNamesRefused()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, params);
        QFETCH(QString, key);
        createBoth();
        const QByteArray iscsi = readFile(EkTargetcli::iscsiPath());
        const QByteArray fcsan = readFile(EkTargetcli::fcsanPath());
        san->m->runner->clearCalls();
        QCOMPARE(call(cmd, params), (QJsonObject{{"err", 9995}, {"errmsg", "参数中含有控制字符: " + key}}));
        QCOMPARE(san->m->runner->calls().size(), 0);
        QCOMPARE(readFile(EkTargetcli::iscsiPath()), iscsi);
        QCOMPARE(readFile(EkTargetcli::fcsanPath()), fcsan);
    }

    // Only successful changes apply LIO. The first create brings the count to 1. The nine refused
    // calls that follow leave it at 1. The active and mount calls at the end bring it to 3.
    void changesApplyFailuresDoNot()
    {
        QCOMPARE(call("iscsitarget_create", {{"name", "disk1"}, {"wwn", "w1"}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(restores(), 1);
        // The same name again answers 9993. A new name with a wwn already in use answers 9951.
        QCOMPARE(call("iscsitarget_create", {{"name", "disk1"}, {"wwn", "w2"}}), (QJsonObject{{"err", 9993}}));
        QCOMPARE(call("iscsitarget_create", {{"name", "disk2"}, {"wwn", "w1"}}), (QJsonObject{{"err", 9951}}));
        // create takes the name as sent and refuses surrounding blanks, while the active call
        // below trims " disk1 " and finds the target.
        QCOMPARE(call("iscsitarget_create", {{"name", " disk2 "}, {"wwn", "w2"}}), (QJsonObject{{"err", 9995}}));
        QCOMPARE(call("iscsitarget_active", {{"name", "nobody"}, {"active", 1}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(call("fcsantarget_active", {{"name", "nobody"}, {"active", 1}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(call("iscsitarget_change", {{"name", "nobody"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(call("fcsantarget_modify", {{"name", "nobody"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(call("iscsitarget_remove", {{"name", "nobody"}}), (QJsonObject{{"err", 9994}}));
        // An unknown device answers 9951, and detaching a device that is not attached answers
        // 9994, like an unknown target.
        QCOMPARE(call("iscsitarget_mount", {{"name", "disk1"}, {"dev", "/dev/nosuch"}}), (QJsonObject{{"err", 9951}}));
        QCOMPARE(call("iscsitarget_umount", {{"name", "disk1"}, {"dev", "/dev/sdc"}}), (QJsonObject{{"err", 9994}}));
        QCOMPARE(restores(), 1);

        // The active command accepts the text "true" here and counts as a change that applies.
        QCOMPARE(call("iscsitarget_active", {{"name", " disk1 "}, {"active", "true"}}), (QJsonObject{{"err", 0}}));
        // The device path is trimmed before it is stored. The applied configuration's first
        // storage object carries /dev/vg1/lun0.
        QCOMPARE(call("iscsitarget_mount", {{"name", "disk1"}, {"dev", " /dev/vg1/lun0 "}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(restores(), 3);
        const QJsonObject lio = san->lastRestored();
        QCOMPARE(lio.value("storage_objects").toArray().at(0).toObject().value("dev").toString(), QString("/dev/vg1/lun0"));
        // Only disk1 exists, so the applied configuration holds exactly one target.
        QCOMPARE(lio.value("targets").toArray().size(), 1);
    }

    // After a refused apply each change stays in its target file (the other
    // fabric's file untouched), the LIO configuration written is the new
    // state's, the one restoreconfig was given, and LIO holds nothing.
    void failedApplyAnswers9893_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<bool>("withMessage");
        QTest::addColumn<QJsonObject>("iscsi");
        QTest::addColumn<QJsonObject>("fcsan");
        QTest::addColumn<QStringList>("lioTargets");
        QTest::addColumn<QStringList>("lioDevices");
        const QString fcWwn = "21:00:00:24:ff:12:34:56";
        // The wwn that disk1, whose stored wwn is w1, is expected to carry in the LIO
        // configuration.
        const QString iqn = "iqn.2007-07.com.tolvik:istgt.disk1";
        // /dev/sdc as mount wrote it, and as the inventory lists it at the
        // next change of the fabric (held open by LIO before the apply);
        // /dev/sdd as mount writes it.
        const QJsonObject sdcAttached{{"capacity", 536870912}, {"lun", 0}, {"name", "sdc"}, {"size", "512 MB"}};
        // Keeps the LUN number 0 from the mount, while name, size and the new dev and inuse fields
        // come from the inventory.
        const QJsonObject sdcListed{{"dev", "/dev/sdc"}, {"inuse", 1}, {"lun", 0}, {"name", "dev-sdc"}, {"size", 536870912}};
        const QJsonObject sddAttached{{"capacity", 536870912}, {"lun", 1}, {"name", "sdd"}, {"size", "512 MB"}};
        // Builds a stored target in the shape the file holds. Every stored target carries "ver" 2.
        auto target = [](const QString &name, const QString &wwn, int active, const QJsonObject &backstores) {
            return QJsonObject{{"active", active}, {"backstores", backstores}, {"name", name}, {"ver", 2}, {"wwn", wwn}};
        };
        // Returns a copy of o with one key set, leaving the shared objects above unchanged for
        // later rows.
        auto with = [](QJsonObject o, const QString &key, const QJsonValue &value) {
            o.insert(key, value);
            return o;
        };
        // The other fabric's file as the two mounts in the test left it. A change to one fabric
        // rewrites only its own file, so these rows expect that file unchanged.
        const QJsonObject disk1Before{{"disk1", target("disk1", "w1", 1, {{"/dev/sdc", sdcAttached}})}};
        const QJsonObject fc1Before{{"fc1", target("fc1", fcWwn, 0, {{"/dev/sdc", sdcAttached}})}};
        // disk1 and fc1 as the next change of their own fabric writes them, with /dev/sdc
        // refreshed from the inventory.
        const QJsonObject disk1 = target("disk1", "w1", 1, {{"/dev/sdc", sdcListed}});
        const QJsonObject fc1 = target("fc1", fcWwn, 0, {{"/dev/sdc", sdcListed}});
        const QJsonObject fc{{"name", "fc1"}};
        const QJsonObject is{{"name", "disk1"}};
        const QStringList sdc{"/dev/sdc"};

        // Activating fc1 puts its port name into LIO beside the iSCSI target. /dev/sdc is listed
        // once, although both targets hold it.
        QTest::newRow("fcsantarget_active") << "fcsantarget_active" << QJsonObject{{"name", "fc1"}, {"active", 1}} << true << disk1Before
                                            << QJsonObject{{"fc1", with(fc1, "active", 1)}} << QStringList{iqn, fcWwn} << sdc;
        // fc1 stays inactive after modify, so only disk1's wwn reaches LIO.
        QTest::newRow("fcsantarget_modify") << "fcsantarget_modify" << QJsonObject{{"name", "fc1"}, {"wwn", fcWwn}, {"note", 1}} << true
                                            << disk1Before << QJsonObject{{"fc1", with(fc1, "note", 1)}} << QStringList{iqn} << sdc;
        const QJsonObject fc1Sdd{{"fc1", target("fc1", fcWwn, 0, {{"/dev/sdc", sdcListed}, {"/dev/sdd", sddAttached}})}};
        QTest::newRow("fcsantarget_mount dev") << "fcsantarget_mount" << QJsonObject{{"name", "fc1"}, {"dev", "/dev/sdd"}} << true
                                               << disk1Before << fc1Sdd << QStringList{iqn} << sdc;
        QTest::newRow("fcsantarget_mount devs") << "fcsantarget_mount" << QJsonObject{{"name", "fc1"}, {"devs", QJsonArray{"/dev/sdd"}}}
                                                << true << disk1Before << fc1Sdd << QStringList{iqn} << sdc;
        // fc1 loses its only device, yet /dev/sdc stays in LIO because the active disk1 still
        // holds it.
        QTest::newRow("fcsantarget_umount") << "fcsantarget_umount" << QJsonObject{{"name", "fc1"}, {"dev", "/dev/sdc"}} << false
                                            << disk1Before << QJsonObject{{"fc1", target("fc1", fcWwn, 0, {})}} << QStringList{iqn} << sdc;
        // Removing fc1 leaves an empty FC file.
        QTest::newRow("fcsantarget_remove") << "fcsantarget_remove" << fc << true << disk1Before << QJsonObject() << QStringList{iqn} << sdc;
        // The new fc2 is stored without "active", and only the active iSCSI target reaches LIO.
        QTest::newRow("fcsantarget_create") << "fcsantarget_create" << QJsonObject{{"name", "fc2"}, {"wwn", "21:00:00:24:ff:12:34:57"}} << false << disk1Before
                                            << QJsonObject{{"fc1", fc1}, {"fc2", QJsonObject{{"name", "fc2"}, {"ver", 2}, {"wwn", "21:00:00:24:ff:12:34:57"}}}}
                                            << QStringList{iqn} << sdc;
        // No "active" key is sent, and disk1 is stored with active 0. With both targets inactive,
        // LIO receives no targets and no devices.
        QTest::newRow("iscsitarget_active") << "iscsitarget_active" << is << false << QJsonObject{{"disk1", with(disk1, "active", 0)}}
                                            << fc1Before << QStringList() << QStringList();
        QTest::newRow("iscsitarget_modify") << "iscsitarget_modify" << QJsonObject{{"name", "disk1"}, {"wwn", "w1"}, {"note", 1}} << false
                                            << QJsonObject{{"disk1", with(disk1, "note", 1)}} << fc1Before << QStringList{iqn} << sdc;
        // A change replaces the description whole: no "active", no backstores.
        QTest::newRow("iscsitarget_change") << "iscsitarget_change" << QJsonObject{{"name", "disk1"}, {"wwn", "w1"}, {"note", 1}} << false
                                            << QJsonObject{{"disk1", QJsonObject{{"name", "disk1"}, {"note", 1}, {"ver", 2}, {"wwn", "w1"}}}}
                                            << fc1Before << QStringList() << QStringList();
        // The newly attached /dev/sdd gets LUN 1 beside /dev/sdc's 0, and both devices reach LIO.
        QTest::newRow("iscsitarget_mount") << "iscsitarget_mount" << QJsonObject{{"name", "disk1"}, {"dev", "/dev/sdd"}} << false
                                           << QJsonObject{{"disk1", target("disk1", "w1", 1, {{"/dev/sdc", sdcListed}, {"/dev/sdd", sddAttached}})}}
                                           << fc1Before << QStringList{iqn} << QStringList{"/dev/sdc", "/dev/sdd"};
        // disk1 stays active with no backstores, so LIO gets the target but no devices.
        QTest::newRow("iscsitarget_umount") << "iscsitarget_umount" << QJsonObject{{"name", "disk1"}, {"dev", "/dev/sdc"}} << false
                                            << QJsonObject{{"disk1", target("disk1", "w1", 1, {})}} << fc1Before << QStringList{iqn}
                                            << QStringList();
        QTest::newRow("iscsitarget_remove") << "iscsitarget_remove" << is << false << QJsonObject() << fc1Before << QStringList()
                                            << QStringList();
        QTest::newRow("iscsitarget_create") << "iscsitarget_create" << QJsonObject{{"name", "disk2"}, {"wwn", "w2"}} << false
                                            << QJsonObject{{"disk1", disk1}, {"disk2", QJsonObject{{"name", "disk2"}, {"ver", 2}, {"wwn", "w2"}}}}
                                            << fc1Before << QStringList{iqn} << sdc;
    }
    // Both targets first attach /dev/sdc through successful applies. After that, every restore
    // exits 1 with the fixture's stderr. The command must answer 9893, and errmsg is present only
    // for the rows marked withMessage.
    void failedApplyAnswers9893()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, params);
        QFETCH(bool, withMessage);
        QFETCH(QJsonObject, iscsi);
        QFETCH(QJsonObject, fcsan);
        QFETCH(QStringList, lioTargets);
        QFETCH(QStringList, lioDevices);
        createBoth();
        QCOMPARE(call("iscsitarget_mount", {{"name", "disk1"}, {"dev", "/dev/sdc"}}).value("err").toInt(), 0);
        QCOMPARE(call("fcsantarget_mount", {{"name", "fc1"}, {"dev", "/dev/sdc"}}).value("err").toInt(), 0);
        const QByteArray stderrText = fixture("targetcli-restoreconfig-bad-iqn.stderr.txt");
        // Set only after the two mounts, so the setup applies succeed and only the call under test
        // meets the failure.
        san->lio->restoreAnswer = FakeAnswer::fail(1, stderrText);

        QJsonObject expected{{"err", 9893}};
        if (withMessage)
            expected.insert("errmsg", QString::fromUtf8(stderrText).trimmed());
        QCOMPARE(call(cmd, params), expected);
        QCOMPARE(readJson(EkTargetcli::iscsiPath()), iscsi);
        QCOMPARE(readJson(EkTargetcli::fcsanPath()), fcsan);
        // The configuration file on disk must be exactly what restoreconfig was handed, even
        // though the restore failed.
        const QJsonObject written = readJson(EkTargetcli::lioConfigPath());
        QCOMPARE(written, san->lastRestored());
        QStringList targets, devices;
        for (const QJsonValue &t : written.value("targets").toArray())
            targets << t.toObject().value("wwn").toString();
        for (const QJsonValue &o : written.value("storage_objects").toArray())
            devices << o.toObject().value("dev").toString();
        QCOMPARE(targets, lioTargets);
        QCOMPARE(devices, lioDevices);
        // After the failed restore, the simulated LIO holds no configuration at all.
        QCOMPARE(san->lio->lio(), QJsonObject());
    }

    // Follows one target through the mount and umount forms. Each reply's results hold every
    // device still attached, keyed by path.
    void mountForms()
    {
        createBoth();
        // Blank "devs" elements are dropped: the "dev" form is used.
        QCOMPARE(call("fcsantarget_mount", {{"name", "fc1"}, {"devs", QJsonArray{" ", ""}}, {"dev", "/dev/sdc"}}), (QJsonObject{{"err", 0}}));
        // With "devs", "dev" is ignored; duplicates merge.
        QJsonObject r = call("iscsitarget_mount", {{"name", "disk1"}, {"devs", QJsonArray{"/dev/sdd", "/dev/sdd"}}, {"dev", "/dev/sde"}});
        QCOMPARE(r.value("err").toInt(), 0);
        // /dev/sdd appears once although it is listed twice, and /dev/sde, sent as "dev", is not
        // attached.
        QCOMPARE(r.value("results").toObject().keys(), QStringList{"/dev/sdd"});
        r = call("iscsitarget_mount", {{"name", "disk1"}, {"devs", QJsonArray{"/dev/sdd"}}});
        // Every device in the set is already attached, so the reply is 9993 with no results key.
        QCOMPARE(r, (QJsonObject{{"err", 9993}}));
        // The reply names what stays attached after the device is gone.
        r = call("iscsitarget_mount", {{"name", "disk1"}, {"devs", QJsonArray{"/dev/sde"}}});
        QCOMPARE(r.value("results").toObject().keys(), (QStringList{"/dev/sdd", "/dev/sde"}));
        r = call("iscsitarget_umount", {{"name", "disk1"}, {"dev", "/dev/sdd"}});
        QCOMPARE(r.value("err").toInt(), 0);
        QCOMPARE(r.value("results").toObject().keys(), QStringList{"/dev/sde"});
        r = call("iscsitarget_umount", {{"name", "disk1"}, {"dev", "/dev/sde"}});
        // Once the last device is gone, the reply still carries "results", as an empty object.
        QCOMPARE(r, (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
        r = call("fcsantarget_umount", {{"name", "fc1"}, {"dev", "/dev/sdc"}});
        QCOMPARE(r, (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
    }

    // Covers the listings: alload on empty files returns an empty results object. acquit trims the
    // name and returns the stored description, and 9994 for an unknown name. availdevices offers
    // the "lun" volume but not the physical volume /dev/sdb.
    void listings()
    {
        QCOMPARE(call("iscsitarget_alload"), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
        QCOMPARE(call("fcsantarget_alload"), (QJsonObject{{"err", 0}, {"results", QJsonObject()}}));
        createBoth();
        QCOMPARE(call("iscsitarget_acquit", {{"name", "nobody"}}), (QJsonObject{{"err", 9994}}));
        QJsonObject r = call("iscsitarget_acquit", {{"name", " disk1"}});
        QCOMPARE(r.value("err").toInt(), 0);
        QCOMPARE(r.value("results").toObject().value("wwn").toString(), QString("w1"));
        QCOMPARE(call("iscsitarget_alload").value("results").toObject().keys(), QStringList{"disk1"});
        QCOMPARE(call("fcsantarget_alload").value("results").toObject().keys(), QStringList{"fc1"});
        r = call("iscsitarget_availdevices", {{"name", "disk1"}});
        QCOMPARE(r.value("err").toInt(), 0);
        QVERIFY(r.value("results").toObject().contains("/dev/vg1/lun0"));
        QVERIFY(!r.value("results").toObject().contains("/dev/sdb"));  // a physical volume
        // Both fabrics offer the same devices here.
        QCOMPARE(call("fcsantarget_availdevices", {{"name", "fc1"}}).value("results"), r.value("results"));
    }

    // A listing converts an older iSCSI list and removes it from its path. The element's state 0
    // becomes active 1.
    void olderListConvertedByTheListing()
    {
        QVERIFY(writeFile(EkTargetcli::legacyPath(), "[{\"target\": \"old\", \"iqn\": \"iqn.x\", \"state\": 0}]"));
        const QJsonObject r = call("iscsitarget_alload");
        QCOMPARE(r.value("results").toObject().keys(), QStringList{"old"});
        QCOMPARE(r.value("results").toObject().value("old").toObject().value("active"), QJsonValue(1));
        QVERIFY(!QFile::exists(EkTargetcli::legacyPath()));
    }

    // An older list whose invalid names are left out stops no apply of
    // either fabric.
    void anInvalidOlderNameStopsNoApply()
    {
        // Three elements: old_one, with an underscore that no target name may hold; one without a
        // "target" text; and old2, which is kept.
        QVERIFY(writeFile(EkTargetcli::legacyPath(), "[{\"target\": \"old_one\", \"state\": 0}, {\"state\": 0},"
                                                     " {\"target\": \"old2\", \"iqn\": \"x\", \"state\": 0}]"));
        QCOMPARE(call("iscsitarget_alload").value("results").toObject().keys(), QStringList{"old2"});
        // The FC create applies both fabrics. The converted old2 is active, so it is the first LIO
        // target, under the fixed prefix and its name rather than the "x" it was listed with.
        QCOMPARE(call("fcsantarget_create", {{"name", "fc1"}, {"wwn", "21:00:00:24:ff:12:34:56"}, {"active", 0}}), (QJsonObject{{"err", 0}}));
        QCOMPARE(restores(), 1);
        QCOMPARE(san->lastRestored().value("targets").toArray().at(0).toObject().value("wwn").toString(),
                 QString("iqn.2007-07.com.tolvik:istgt.old2"));
    }

    // A target file that exists but does not parse is reported, not listed
    // as empty; a missing one lists nothing.
    void anUnreadableFileIsReported_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<bool>("fc");
        QTest::addColumn<QJsonObject>("whenMissing");
        const QJsonObject none{{"err", 0}, {"results", QJsonObject()}};
        QTest::newRow("iscsitarget_alload") << "iscsitarget_alload" << false << none;
        QTest::newRow("fcsantarget_alload") << "fcsantarget_alload" << true << none;
        QTest::newRow("iscsitarget_availdevices") << "iscsitarget_availdevices" << false << QJsonObject();
        QTest::newRow("fcsantarget_availdevices") << "fcsantarget_availdevices" << true << QJsonObject();
        QTest::newRow("fcsan_qlogic") << "fcsan_qlogic" << true << none;
        // Without a file, t1 does not exist, so acquit answers 9994.
        QTest::newRow("iscsitarget_acquit") << "iscsitarget_acquit" << false << QJsonObject{{"err", 9994}};
    }
    void anUnreadableFileIsReported()
    {
        QFETCH(QString, cmd);
        QFETCH(bool, fc);
        QFETCH(QJsonObject, whenMissing);
        const QString file = fc ? EkTargetcli::fcsanPath() : EkTargetcli::iscsiPath();
        // A truncated JSON document: every row must answer 9990 and leave these bytes as they are.
        QVERIFY(writeFile(file, "{\"t1\": {\"wwn\": "));
        QCOMPARE(call(cmd, {{"name", "t1"}}), (QJsonObject{{"err", 9990}}));
        QCOMPARE(readFile(file), QByteArray("{\"t1\": {\"wwn\": "));
        QVERIFY(QFile::remove(file));
        const QJsonObject r = call(cmd, {{"name", "t1"}});
        if (whenMissing.isEmpty()) {  // the free devices
            QCOMPARE(r.value("err").toInt(), 0);
            QVERIFY(r.value("results").toObject().contains("/dev/sdc"));
        } else {
            QCOMPARE(r, whenMissing);
        }
    }

    // What a target may not take or store is refused before anything is
    // written or applied.
    void exportsRefused_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QJsonObject>("params");
        QTest::newRow("iscsi mount: the system disk") << "iscsitarget_mount" << QJsonObject{{"name", "disk1"}, {"dev", "/dev/vda"}};
        QTest::newRow("fc mount: the system disk") << "fcsantarget_mount" << QJsonObject{{"name", "fc1"}, {"dev", "/dev/vda"}};
        QTest::newRow("iscsi mount: a set with the system disk") << "iscsitarget_mount"
                                                                 << QJsonObject{{"name", "disk1"}, {"devs", QJsonArray{"/dev/sdd", "/dev/vda"}}};
        QTest::newRow("fc mount: a physical volume") << "fcsantarget_mount" << QJsonObject{{"name", "fc1"}, {"devs", QJsonArray{"/dev/sdb"}}};
        QTest::newRow("iscsi mount: a volume with a file system") << "iscsitarget_mount" << QJsonObject{{"name", "disk1"}, {"dev", "/dev/vg1/data"}};
        QTest::newRow("iscsi create: an initiator that is a path")
            << "iscsitarget_create" << QJsonObject{{"name", "t2"}, {"wwn", "w2"}, {"acls", QJsonObject{{"../../../../x", QJsonObject()}}}};
        QTest::newRow("iscsi create: a portal that is a command")
            << "iscsitarget_create" << QJsonObject{{"name", "t2"}, {"wwn", "w2"}, {"portals", QJsonArray{QJsonObject{{"ip", "0.0.0.0;reboot"}}}}};
        QTest::newRow("iscsi change: the system disk")
            << "iscsitarget_change" << QJsonObject{{"name", "disk1"}, {"wwn", "w1"}, {"active", 1}, {"backstores", QJsonObject{{"/dev/vda", QJsonObject()}}}};
        QTest::newRow("iscsi change: active yes") << "iscsitarget_change" << QJsonObject{{"name", "disk1"}, {"wwn", "w1"}, {"active", "yes"}};
        QTest::newRow("fc create: a wwn that is a path") << "fcsantarget_create" << QJsonObject{{"name", "fc2"}, {"wwn", "../../x"}};
        QTest::newRow("fc modify: an initiator that is a path")
            << "fcsantarget_modify" << QJsonObject{{"name", "fc1"}, {"wwn", "21:00:00:24:ff:12:34:56"}, {"acls", QJsonObject{{"../../x", QJsonObject()}}}};
    }
    void exportsRefused()
    {
        QFETCH(QString, cmd);
        QFETCH(QJsonObject, params);
        createBoth();
        // Attaches /dev/sdc first, so an LIO configuration file exists for the byte comparison
        // below.
        QCOMPARE(call("iscsitarget_mount", {{"name", "disk1"}, {"dev", "/dev/sdc"}}), (QJsonObject{{"err", 0}}));
        const QByteArray iscsi = readFile(EkTargetcli::iscsiPath());
        const QByteArray fcsan = readFile(EkTargetcli::fcsanPath());
        const QByteArray lio = readFile(EkTargetcli::lioConfigPath());
        const int applied = restores();
        QCOMPARE(call(cmd, params), (QJsonObject{{"err", 9995}}));
        QCOMPARE(readFile(EkTargetcli::iscsiPath()), iscsi);
        QCOMPARE(readFile(EkTargetcli::fcsanPath()), fcsan);
        QCOMPARE(readFile(EkTargetcli::lioConfigPath()), lio);
        QCOMPARE(restores(), applied);
        QVERIFY(!call("iscsitarget_availdevices", {{"name", "disk1"}}).value("results").toObject().contains("/dev/vda"));
    }

    // Builds a small sysfs tree in which host5 has a port name and a state and host6 only a port
    // name. fcsan_qlogic lists each port under its name in colon form.
    void fibreChannelPorts()
    {
        const QString root = EkTargetcli::fcHostRoot();
        // Written as 0x followed by 16 hex digits and a newline. The listing turns
        // 0x21000024ff123456 into 21:00:00:24:ff:12:34:56.
        QVERIFY(writeFile(root + "/host5/port_name", "0x21000024ff123456\n"));
        QVERIFY(writeFile(root + "/host5/port_state", "Online\n"));
        QVERIFY(writeFile(root + "/host6/port_name", "0x21000024ff123457\n"));
        QCOMPARE(call("fcsantarget_create", {{"name", "off"}, {"wwn", "21:00:00:24:ff:12:34:56"}}), (QJsonObject{{"err", 0}}));
        // Stored in upper case, so it does not match host6's lower-case name.
        QCOMPARE(call("fcsantarget_create", {{"name", "upper"}, {"wwn", "21:00:00:24:FF:12:34:57"}}), (QJsonObject{{"err", 0}}));
        const QJsonObject r = call("fcsan_qlogic");
        QCOMPARE(r.value("err").toInt(), 0);
        const QJsonObject ports = r.value("results").toObject();
        QCOMPARE(ports.keys(), (QStringList{"21:00:00:24:ff:12:34:56", "21:00:00:24:ff:12:34:57"}));
        // "configured" is 1 when an FC target holds the port name, even while that target is
        // inactive.
        QCOMPARE(ports.value("21:00:00:24:ff:12:34:56").toObject().value("configured"), QJsonValue(1));  // inactive counts
        QCOMPARE(ports.value("21:00:00:24:ff:12:34:56").toObject().value("port_state").toString(), QString("Online"));
        // The port-name comparison is case-sensitive: the upper-case wwn leaves host6
        // unconfigured.
        QCOMPARE(ports.value("21:00:00:24:ff:12:34:57").toObject().value("configured"), QJsonValue(0));  // case counts
    }
};

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestEkTargetcliRouter)
#include "tst_ektargetclirouter.moc"
