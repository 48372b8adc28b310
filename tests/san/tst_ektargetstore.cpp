// The target store of EkTargetcli on temporary target files and the
// recorded machine of sanfakes.h: every operation with its codes, the
// refresh against the inventory, the names that may become IQNs, the file
// mode and the unreadable file, and the one-time conversion of the older
// iSCSI list.

#include "ektargetfile.h"
#include "sanfakes.h"

#include <QDate>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

namespace {

// An older iSCSI list with every field the conversion reads.
const char kLegacyList[] = R"([
          {"target": "disk1", "iqn": "iqn.2001-04.com.example:disk1", "state": 0,
           "headerdigest": "CRC32C", "datadigest": "crc32c",
           "luns": [{"path": "/dev/vg1/lun0", "size": "67108864"}, {"path": "/dev/sdc"}, {"path": "/dev/sdc", "size": 512}],
           "devices": [{"iqn": "iqn.a", "uid": " u ", "pwd": " p ", "muid": "m", "mpwd": ""},
                       {"iqn": "iqn.b", "uid": "u", "pwd": "", "muid": "m", "mpwd": "n"},
                       {"iqn": "iqn.c", "uid": "u1", "pwd": "p1"},
                       {"iqn": "iqn.c", "uid": "u2", "pwd": "p2", "muid": " m2 ", "mpwd": "n2"}],
           "portals": [{"ip": "192.168.1.5", "port": 3261}]},
          {"target": 7, "state": "yes"}
        ])";

} // namespace

class TestEkTargetStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SanFakes> fakes;
    std::unique_ptr<EkTargetcli> tc;
    QString file;  // an iSCSI target file

    QJsonObject stored() const { return readJson(file); }
    QJsonObject target(const QString &name) const { return stored().value(name).toObject(); }
    void seed(const QJsonObject &targets) { QVERIFY(writeFile(file, QJsonDocument(targets).toJson())); }

private slots:
    void init()
    {
        fakes = std::make_unique<SanFakes>();
        tc = std::make_unique<EkTargetcli>();
        file = EkTargetcli::iscsiPath();
    }
    void cleanup()
    {
        tc.reset();
        fakes.reset();
    }

    void paths()
    {
        EkTargetcli::setFileRoot(QString());
        QCOMPARE(EkTargetcli::iscsiPath(), QString("/tolvik/etc/targetcli/iscsi.json"));
        QCOMPARE(EkTargetcli::fcsanPath(), QString("/tolvik/etc/targetcli/fcsan.json"));
        QCOMPARE(EkTargetcli::legacyPath(), QString("/tolvik/etc/iscsi/iscsitarget.json"));
        QCOMPARE(EkTargetcli::lioConfigPath(), QString("/etc/rtslib-fb-target/saveconfig.json"));
        QCOMPARE(EkTargetcli::fcHostRoot(), QString("/sys/class/fc_host"));
    }

    void createWwnRules_data()
    {
        QTest::addColumn<QString>("existingWwn");
        QTest::addColumn<QString>("newWwn");
        QTest::addColumn<int>("code");
        QTest::newRow("distinct") << "iqn.a" << "iqn.b" << 0;
        QTest::newRow("same") << "iqn.a" << "iqn.a" << 9951;
        QTest::newRow("new trimmed before comparing") << "iqn.a" << " iqn.a " << 9951;
        QTest::newRow("stored not trimmed") << " iqn.a " << "iqn.a" << 0;
        QTest::newRow("case counts") << "iqn.a" << "IQN.A" << 0;
        QTest::newRow("blank") << "iqn.a" << "  " << 9951;
    }
    void createWwnRules()
    {
        QFETCH(QString, existingWwn);
        QFETCH(QString, newWwn);
        QFETCH(int, code);
        QCOMPARE(tc->targetCreate(file, {{"name", "one"}, {"wwn", existingWwn}}), 0);
        QCOMPARE(tc->targetCreate(file, {{"name", "two"}, {"wwn", newWwn}, {"x", 1}}), code);
        if (code == 0)  // stored as sent, blanks included, with the format version
            QCOMPARE(target("two"), (QJsonObject{{"name", "two"}, {"wwn", newWwn}, {"x", 1}, {"ver", 2}}));
        else
            QVERIFY(!stored().contains("two"));
    }

    void createNameRules_data()
    {
        QTest::addColumn<QString>("fabric");
        QTest::addColumn<QJsonValue>("name");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "iscsi" << QJsonValue("disk2") << 0 << "disk2";
        QTest::newRow("upper case is lower-cased in the IQN") << "iscsi" << QJsonValue("Disk2") << 0 << "Disk2";
        QTest::newRow("a number is its decimal text") << "iscsi" << QJsonValue(42) << 0 << "42";
        QTest::newRow("exists") << "iscsi" << QJsonValue("disk1") << 9993 << "";
        QTest::newRow("differs only in case") << "iscsi" << QJsonValue("DISK1") << 9995 << "";
        QTest::newRow("underscore") << "iscsi" << QJsonValue("disk_2") << 9995 << "";
        QTest::newRow("slash") << "iscsi" << QJsonValue("a/b") << 9995 << "";
        QTest::newRow("colon") << "iscsi" << QJsonValue("a:b") << 9995 << "";
        QTest::newRow("inner blank") << "iscsi" << QJsonValue("a b") << 9995 << "";
        QTest::newRow("surrounding blanks") << "iscsi" << QJsonValue(" disk2 ") << 9995 << "";
        QTest::newRow("empty") << "iscsi" << QJsonValue("") << 9995 << "";
        QTest::newRow("missing") << "iscsi" << QJsonValue() << 9995 << "";
        QTest::newRow("fc free form") << "fc" << QJsonValue("FC_Target 2") << 0 << "FC_Target 2";
        QTest::newRow("fc surrounding blanks") << "fc" << QJsonValue(" fc2") << 9995 << "";
    }
    void createNameRules()
    {
        QFETCH(QString, fabric);
        QFETCH(QJsonValue, name);
        QFETCH(int, code);
        QFETCH(QString, key);
        const QString path = fabric == "fc" ? EkTargetcli::fcsanPath() : file;
        QCOMPARE(tc->targetCreate(path, {{"name", "disk1"}, {"wwn", "w1"}}), 0);
        QJsonObject t{{"wwn", "w2"}};
        if (!name.isNull())
            t.insert("name", name);
        QCOMPARE(tc->targetCreate(path, t), code);
        QCOMPARE(readJson(path).keys().size(), code == 0 ? 2 : 1);
        if (code == 0)
            QVERIFY(readJson(path).contains(key));
    }

    void createdWithoutActiveStaysOut()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QVERIFY(!target("t").contains("active"));
        QVERIFY(tc->targetActive(file, "t", true));
        QCOMPARE(target("t").value("active"), QJsonValue(1));
        QVERIFY(tc->targetActive(file, "t", false));
        QCOMPARE(target("t").value("active"), QJsonValue(0));
        QVERIFY(!tc->targetActive(file, "nobody", true));
    }

    void modifyKeepsActiveAndBackstoresChangeReplaces()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}, {"active", 1}}), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdc"), 0);
        QCOMPARE(tc->targetModify(file, {{"name", "t"}, {"wwn", "w2"}, {"active", 0}, {"backstores", QJsonObject()}, {"acls", QJsonObject{{"iqn.x", QJsonObject()}}}}), 0);
        QJsonObject t = target("t");
        QCOMPARE(t.value("active"), QJsonValue(1));
        QCOMPARE(t.value("backstores").toObject().keys(), QStringList{"/dev/sdc"});
        QCOMPARE(t.value("wwn").toString(), QString("w2"));
        QVERIFY(t.value("acls").toObject().contains("iqn.x"));
        QCOMPARE(t.value("ver"), QJsonValue(2));

        QCOMPARE(tc->targetChange(file, {{"name", "t"}, {"wwn", "w3"}}), 0);
        QCOMPARE(target("t"), (QJsonObject{{"name", "t"}, {"wwn", "w3"}, {"ver", 2}}));
        QCOMPARE(tc->targetChange(file, {{"name", "u"}}), 9994);
        QCOMPARE(tc->targetModify(file, {{"name", "u"}}), 9994);
    }

    void remove()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QCOMPARE(tc->targetRemove(file, "u"), 9994);
        QCOMPARE(tc->targetRemove(file, "t"), 0);
        QCOMPARE(stored(), QJsonObject());
    }

    void mountOneDevice()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QCOMPARE(tc->targetMount(file, "u", "/dev/sdc"), 9994);
        QCOMPARE(tc->targetMount(file, "t", "/dev/nosuch"), 9951);
        QCOMPARE(tc->targetMount(file, "t", "/dev/vg1/lun0"), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/vg1/lun0"), 9993);
        QCOMPARE(target("t").value("backstores").toObject().value("/dev/vg1/lun0").toObject(),
                 (QJsonObject{{"name", "vg1-lun0"}, {"capacity", 67108864}, {"size", "64 MB"}, {"lun", 0}}));
        // The next change of any target of the file writes the inventory's entry.
        QCOMPARE(tc->targetCreate(file, {{"name", "u"}, {"wwn", "w2"}}), 0);
        const QJsonObject entry = target("t").value("backstores").toObject().value("/dev/vg1/lun0").toObject();
        QCOMPARE(entry.keys(), (QStringList{"dev", "inuse", "lun", "name", "size", "wwn"}));
        QCOMPARE(entry.value("name").toString(), QString("vg1-lun0"));
    }

    void mountASet_data()
    {
        QTest::addColumn<QStringList>("devs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("one new, one attached") << QStringList{"/dev/sdc", "/dev/sdd"} << 0 << QStringList{"/dev/sdc", "/dev/sdd"};
        QTest::newRow("all attached") << QStringList{"/dev/sdc"} << 9993 << QStringList{"/dev/sdc"};
        QTest::newRow("unknown and new") << QStringList{"/dev/nosuch", "/dev/sdd"} << 0 << QStringList{"/dev/sdc", "/dev/sdd"};
        QTest::newRow("unknown only") << QStringList{"/dev/nosuch"} << 9951 << QStringList{"/dev/sdc"};
        QTest::newRow("empty") << QStringList() << 9923 << QStringList{"/dev/sdc"};
    }
    void mountASet()
    {
        QFETCH(QStringList, devs);
        QFETCH(int, code);
        QFETCH(QStringList, after);
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdc"), 0);
        const QByteArray before = readFile(file);
        QJsonObject out;
        QCOMPARE(tc->targetMount(file, "t", QSet<QString>(devs.begin(), devs.end()), out), code);
        QCOMPARE(out.keys(), after);
        QCOMPARE(target("t").value("backstores").toObject().keys(), after);
        if (code != 0)
            QCOMPARE(readFile(file), before);  // nothing saved
        QJsonObject none;
        QCOMPARE(tc->targetMount(file, "u", QSet<QString>{"/dev/sdc"}, none), 9994);
        QVERIFY(none.isEmpty());
    }

    // A device keeps its LUN number while attached, whatever comes and goes
    // beside it; devices of a file without numbers count in path order.
    void lunNumbersStay()
    {
        auto numbers = [this]() {
            QMap<QString, int> out;
            const QJsonObject b = target("t").value("backstores").toObject();
            for (auto it = b.begin(); it != b.end(); ++it)
                out.insert(it.key(), it.value().toObject().value("lun").toInt(-1));
            return out;
        };
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdd"), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdc"), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdd", 0}, {"/dev/sdc", 1}}));
        QJsonObject out;
        QCOMPARE(tc->targetUmount(file, "t", "/dev/sdd", out), 0);
        QCOMPARE(out.value("/dev/sdc").toObject().value("lun").toInt(), 1);
        QCOMPARE(tc->targetMount(file, "t", QSet<QString>{"/dev/sdh", "/dev/sde"}, out), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdc", 1}, {"/dev/sde", 0}, {"/dev/sdh", 2}}));
        QCOMPARE(tc->targetModify(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdc", 1}, {"/dev/sde", 0}, {"/dev/sdh", 2}}));

        seed(QJsonObject{{"t", QJsonObject{{"backstores", QJsonObject{{"/dev/sdh", QJsonObject()}, {"/dev/sdc", QJsonObject()}}}}}});
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdd"), 0);
        QCOMPARE(numbers(), (QMap<QString, int>{{"/dev/sdc", 0}, {"/dev/sdd", 2}, {"/dev/sdh", 1}}));
    }

    void umount()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QJsonObject out;
        QCOMPARE(tc->targetMount(file, "t", QSet<QString>{"/dev/sdc", "/dev/sdd"}, out), 0);
        const QByteArray before = readFile(file);
        QCOMPARE(tc->targetUmount(file, "t", "/dev/sde", out), 9994);
        QCOMPARE(readFile(file), before);
        QCOMPARE(tc->targetUmount(file, "u", "/dev/sdc", out), 9994);
        QCOMPARE(tc->targetUmount(file, "t", "/dev/sdc", out), 0);
        QCOMPARE(out.keys(), QStringList{"/dev/sdd"});
        QCOMPARE(target("t").value("backstores").toObject().keys(), QStringList{"/dev/sdd"});
    }

    void availDevices()
    {
        // sdc attached to t (free), sdd to t but held, sde to u (held by LIO for u).
        fakes->runner->setDevice("/dev/sdd", true, false);
        fakes->runner->setDevice("/dev/sde", true, false);
        seed(QJsonObject{{"t", QJsonObject{{"backstores", QJsonObject{{"/dev/sdc", 1}, {"/dev/sdd", 1}, {"/dev/gone", 1}}}}},
                         {"u", QJsonObject{{"backstores", QJsonObject{{"/dev/sde", 1}}}}}});
        const QJsonObject inv = tc->availDevObjects();
        QStringList freeDevices;
        for (auto it = inv.begin(); it != inv.end(); ++it) {
            if (it.value().toObject().value("inuse").toInt() == 0)
                freeDevices << it.key();
        }
        QVERIFY(freeDevices.contains("/dev/sdc"));
        QVERIFY(!freeDevices.contains("/dev/sdd"));
        const QJsonObject forT = tc->targetAvailDevices(file, "t");
        QStringList expected = freeDevices + QStringList{"/dev/sde"};
        expected.sort();
        QCOMPARE(forT.keys(), expected);
        QVERIFY(forT.contains("/dev/sdc"));
        QVERIFY(!forT.contains("/dev/sdd"));  // its own and in use
        QVERIFY(forT.contains("/dev/sde"));   // another target's
        QCOMPARE(forT.value("/dev/sde"), inv.value("/dev/sde"));
        const QJsonObject forNobody = tc->targetAvailDevices(file, "nobody");
        QVERIFY(forNobody.contains("/dev/sdd") && forNobody.contains("/dev/sde") && forNobody.contains("/dev/sdc"));
        QVERIFY(!forNobody.contains("/dev/gone"));
    }

    void aMissingDeviceStaysInTheFile()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}}), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/vg1/lun0"), 0);
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdc"), 0);
        // lvs too slow this time: the volume is absent from the inventory.
        fakes->set(&SanFakes::State::lvs, FakeAnswer::missing());
        QVERIFY(!tc->availDevObjects().contains("/dev/vg1/lun0"));
        QCOMPARE(tc->targetCreate(file, {{"name", "u"}, {"wwn", "w2"}}), 0);
        QCOMPARE(target("t").value("backstores").toObject().keys(), (QStringList{"/dev/sdc", "/dev/vg1/lun0"}));
        QVERIFY(tc->targetAlload(file).value("t").toObject().value("backstores").toObject().contains("/dev/vg1/lun0"));
        // It can still be detached.
        QJsonObject out;
        QCOMPARE(tc->targetUmount(file, "t", "/dev/vg1/lun0", out), 0);
        QCOMPARE(out.keys(), QStringList{"/dev/sdc"});
    }

    void filesAreSecretAndCompact()
    {
        QCOMPARE(tc->targetCreate(file, {{"name", "t"}, {"wwn", "w"}, {"acls", QJsonObject{{"iqn.x", QJsonObject{{"pwd", "s3cret"}}}}}}), 0);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);
        QVERIFY(!readFile(file).contains('\n'));
    }

    void anUnreadableFileIsNeverReplaced_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"t\": {\"wwn\": \"w\"");
        QTest::newRow("an array") << QByteArray("[{\"name\": \"t\"}]");
        // Read as one, the second "t" would hide the first, which the next
        // save would drop.
        QTest::newRow("a target name twice") << QByteArray("{\"t\": {\"wwn\": \"w\"}, \"t\": {\"wwn\": \"x\"}}");
    }
    void anUnreadableFileIsNeverReplaced()
    {
        QFETCH(QByteArray, content);
        QVERIFY(writeFile(file, content));
        QCOMPARE(tc->targetCreate(file, {{"name", "u"}, {"wwn", "w2"}}), 9990);
        QCOMPARE(tc->targetRemove(file, "t"), 9990);
        QCOMPARE(tc->targetModify(file, {{"name", "t"}}), 9990);
        QCOMPARE(tc->targetChange(file, {{"name", "t"}}), 9990);
        QCOMPARE(tc->targetMount(file, "t", "/dev/sdc"), 9990);
        QJsonObject out;
        QCOMPARE(tc->targetUmount(file, "t", "/dev/sdc", out), 9990);
        QVERIFY(!tc->targetActive(file, "t", true));
        QCOMPARE(tc->targetAlload(file), QJsonObject());
        QCOMPARE(readFile(file), content);
    }

    void aFailedSaveIs9990()
    {
        QVERIFY(writeFile(fakes->root.path() + "/blocker", "file"));
        const QString bad = fakes->root.path() + "/blocker/iscsi.json";
        QCOMPARE(tc->targetCreate(bad, {{"name", "t"}, {"wwn", "w"}}), 9990);
    }

    void legacyConversion()
    {
        const QString legacy = EkTargetcli::legacyPath();
        const QString dated = legacy + "." + QDate::currentDate().toString("yyyy-MM-dd");
        QVERIFY(!tc->iscsiTargetUpgrade());  // nothing to convert

        QCOMPARE(tc->targetCreate(file, {{"name", "current"}, {"wwn", "w"}}), 0);
        const QByteArray list = kLegacyList;
        QVERIFY(writeFile(legacy, list));
        QVERIFY(tc->iscsiTargetUpgrade());
        QVERIFY(!QFile::exists(legacy));
        QCOMPARE(readFile(dated), list);
        const QJsonObject all = stored();
        QCOMPARE(all.keys(), (QStringList{"", "disk1"}));  // the current targets are replaced
        QCOMPARE(all.value("disk1").toObject(),
                 (QJsonObject{{"name", "disk1"},
                              {"wwn", "iqn.2001-04.com.example:disk1"},
                              {"active", 1},
                              {"headerdigest", 1},
                              {"datadigest", 0},
                              {"backstores", QJsonObject{{"/dev/vg1/lun0", QJsonObject{{"name", "vg1-lun0"}, {"capacity", 67108864}, {"size", "64 MB"}, {"lun", 0}}},
                                                         {"/dev/sdc", QJsonObject{{"name", "sdc"}, {"capacity", 512}, {"size", "512 B"}, {"lun", 1}}}}},
                              {"acls", QJsonObject{{"iqn.a", QJsonObject{{"wwn", "iqn.a"}, {"uid", "u"}, {"pwd", "p"}}},
                                                   {"iqn.b", QJsonObject{{"wwn", "iqn.b"}}},
                                                   {"iqn.c", QJsonObject{{"wwn", "iqn.c"}, {"uid", "u2"}, {"pwd", "p2"}, {"muid", "m2"}, {"mpwd", "n2"}}}}},
                              {"portals", QJsonArray{QJsonObject{{"ip", "192.168.1.5"}, {"port", 3261}}}},
                              {"ver", 2}}));
        QCOMPARE(all.value("").toObject().value("active"), QJsonValue(0));
        // Converted once: the next listing finds nothing to do.
        QCOMPARE(tc->targetRemove(file, ""), 0);
        QVERIFY(!tc->iscsiTargetUpgrade());
        QCOMPARE(stored().keys(), QStringList{"disk1"});
    }

    void legacyEmptyListIsOnlyMovedAside()
    {
        const QString legacy = EkTargetcli::legacyPath();
        QCOMPARE(tc->targetCreate(file, {{"name", "current"}, {"wwn", "w"}}), 0);
        const QByteArray before = readFile(file);
        QVERIFY(writeFile(legacy, "[]"));
        QVERIFY(!tc->iscsiTargetUpgrade());
        QVERIFY(!QFile::exists(legacy));
        QVERIFY(QFile::exists(legacy + "." + QDate::currentDate().toString("yyyy-MM-dd")));
        QCOMPARE(readFile(file), before);
    }

    void legacyNotMovedIsNotConverted()
    {
        const QString legacy = EkTargetcli::legacyPath();
        QCOMPARE(tc->targetCreate(file, {{"name", "current"}, {"wwn", "w"}}), 0);
        const QByteArray before = readFile(file);
        QVERIFY(writeFile(legacy, "[{\"target\": \"old\", \"iqn\": \"x\"}]"));
        // A non-empty directory under the dated name: rename(2) fails.
        QVERIFY(writeFile(legacy + "." + QDate::currentDate().toString("yyyy-MM-dd") + "/keep", "x"));
        for (int i = 0; i < 2; ++i) {
            QVERIFY(!tc->iscsiTargetUpgrade());
            QVERIFY(QFile::exists(legacy));
            QCOMPARE(readFile(file), before);
        }
        for (const QStringList &argv : fakes->runner->argvs())
            QVERIFY(!argv.contains("mv"));
    }
};

QTEST_GUILESS_MAIN(TestEkTargetStore)
#include "tst_ektargetstore.moc"
