// The LIO configuration builder, key by key against the saveconfig.json
// that the real targetcli restored (tests/fixtures/lio-saveconfig-*.json),
// its edge cases on fixed inventories, and the names checked against the
// kernel target tools' own IQN normalisation (python3-rtslib-fb).

#include "eklioconfig.h"
#include "ektargetfile.h"
#include "testutil.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>


namespace {

// Builds one inventory entry in the form the builder reads: device path, name, a fixed size and
// inuse 0. The wwn key is added only when a non-empty wwn is passed, so a caller can leave it out,
// as /dev/md0 does below.
QJsonObject entry(const QString &dev, const QString &name, const QString &wwn = QString())
{
    QJsonObject e{{"dev", dev}, {"name", name}, {"size", 67108864}, {"inuse", 0}};
    if (!wwn.isEmpty())
        e.insert("wwn", wwn);
    return e;
}

// The inventory of the tests: two disks, an array and two volumes.
QJsonObject inventory()
{
    // Each key is a device path and its entry's dev repeats it. The last two are different paths
    // whose names are both a-b-c; the refused test relies on that pair to make two storage objects
    // collide.
    return QJsonObject{{"/dev/sdb", entry("/dev/sdb", "dev-sdb", "0x500a075100000008")},
                       {"/dev/sdc", entry("/dev/sdc", "dev-sdc", "0x500a075100000001")},
                       {"/dev/md0", entry("/dev/md0", "dev-md0")},
                       {"/dev/vg1/lun0", entry("/dev/vg1/lun0", "vg1-lun0", "9b806b6b-e4f4-4957-b8a5-e042be552783")},
                       {"/dev/a-b/c", entry("/dev/a-b/c", "a-b-c", "11111111-1111-1111-1111-111111111111")},
                       {"/dev/a/b-c", entry("/dev/a/b-c", "a-b-c", "22222222-2222-2222-2222-222222222222")}};
}

// Runs a Python body after `import sys` and rtslib's normalize_wwn, with
// the given arguments; its output lines in `lines`.
enum class Rtslib { Ran, Missing, Failed };
// Runs the body with /usr/bin/python3 -c and appends args after the script, so they arrive as
// sys.argv[1:]. There are three outcomes so that a test can skip instead of fail when rtslib is
// absent: Missing when a failing run's stderr says "No module named", Failed on any other non-zero
// exit or a timeout, Ran otherwise. Only Ran writes lines.
Rtslib rtslib(const char *body, const QStringList &args, QStringList &lines)
{
    QProcess py;
    py.setProgram("/usr/bin/python3");
    py.setArguments(QStringList{"-c", QString("import sys\nfrom rtslib_fb.utils import normalize_wwn\n") + body} + args);
    py.start();
    // waitForFinished also returns false when the process never started, for example with no
    // interpreter at that path, so that case reports Failed, not Missing.
    if (!py.waitForFinished(30000))
        return Rtslib::Failed;
    if (py.exitCode() != 0)
        return py.readAllStandardError().contains("No module named") ? Rtslib::Missing : Rtslib::Failed;
    // SkipEmptyParts drops the empty piece after the final newline, so one printed line per
    // argument gives one entry each. It also hides any blank line, which is why callers check the
    // count.
    lines = QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return Rtslib::Ran;
}

// A target whose backstores are the given devices, refreshed.
QJsonObject target(const QStringList &devs, const QJsonObject &extra = QJsonObject())
{
    // Each device's entry is copied from the fixed inventory, and a path it lacks gives an empty
    // object. The target starts active; extra is applied after, so it can add keys or override
    // active, for example {"active", 0} makes the target inactive.
    QJsonObject backstores;
    for (const QString &d : devs)
        backstores.insert(d, inventory().value(d).toObject());
    QJsonObject t{{"active", 1}, {"backstores", backstores}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        t.insert(it.key(), it.value());
    return t;
}

// Aliases in a known order.
std::function<QString()> counter()
{
    // The count lives in a shared_ptr, so every copy of the returned function advances the same
    // number. Calls give a0, a1, a2 and so on, which makes the aliases in expected output
    // predictable. Each default argument of build makes a fresh counter, starting again at a0.
    auto n = std::make_shared<int>(0);
    return [n]() { return QStringLiteral("a%1").arg((*n)++); };
}

// A refusal only logs a warning and the partial result is still returned, so the test's later
// comparisons fail with the builder's reason visible in the log.
EkLioConfig::Result build(const QJsonObject &iscsi, const QJsonObject &fc = QJsonObject(), const std::function<QString()> &alias = counter())
{
    EkLioConfig::Result r;
    if (!EkLioConfig::build(iscsi, fc, inventory(), r, alias))
        qWarning("build refused: %s", qPrintable(r.error));
    return r;
}

// Reaches the first TPG of the i-th target; all the builders' targets in these tests carry exactly
// one TPG that matters here.
QJsonObject tpgOf(const QJsonObject &config, int i) { return config.value("targets").toArray().at(i).toObject().value("tpgs").toArray().at(0).toObject(); }

// Every key of `ours` exists at the same place in `theirs`, with a value of
// the same JSON type (arrays are compared through their first element).
void sameShape(const QJsonValue &ours, const QJsonValue &theirs, const QString &where, QStringList &problems)
{
    // A type mismatch is reported once and recursion stops there, so nothing below it is listed.
    if (ours.type() != theirs.type()) {
        problems << where + ": type differs";
        return;
    }
    // Only the keys of ours are checked against theirs. Extra keys in targetcli's file are
    // allowed, so the fixture may hold more than the builder writes.
    if (ours.isObject()) {
        const QJsonObject o = ours.toObject(), t = theirs.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!t.contains(it.key()))
                problems << where + "/" + it.key() + ": not in targetcli's file";
            else
                sameShape(it.value(), t.value(it.key()), where + "/" + it.key(), problems);
        }
    } else if (ours.isArray() && !ours.toArray().isEmpty() && !theirs.toArray().isEmpty()) {
        // Arrays are compared through their first elements only, and only when both are non-empty;
        // an empty array on either side passes whatever the other holds.
        sameShape(ours.toArray().at(0), theirs.toArray().at(0), where + "[0]", problems);
    }
}

} // namespace

class TestEkLioConfig : public QObject
{
    Q_OBJECT

private slots:
    // The file the kernel target restored in the recorded guest, rebuilt
    // from the target that describes it.  Ours differs in the IQN prefix and
    // in the TPG attributes of a target whose every ACL carries CHAP.
    void sameAsTheRestoredFile()
    {
        // Starts from the recorded input and patches it, below, by exactly the two known
        // differences before the whole config is compared.
        QJsonObject expected = fixtureJson("lio-saveconfig-input-valid.json");
        const QJsonObject iscsi{{"disk1", target({"/dev/vg1/lun0"},
                                                 {{"headerdigest", 1}, {"datadigest", 0}, {"portals", QJsonArray()},
                                                  {"acls", QJsonObject{{"iqn.1994-05.com.example:client1",
                                                                        QJsonObject{{"uid", "nasuser"}, {"pwd", "nasSecret1234"}}}}}})}};
        // The aliases found in the recorded file, handed out in the order the builder asks for
        // them.
        const QStringList aliases{"268e9a09e8", "08b87c0531"};
        auto n = std::make_shared<int>(0);
        // The lambda captures by value, but n is a shared_ptr, so the index keeps advancing across
        // calls and across copies of the function.
        const EkLioConfig::Result r = build(iscsi, QJsonObject(), [=]() { return aliases.value((*n)++); });
        QVERIFY(r.error.isEmpty());

        QJsonArray targets = expected.value("targets").toArray();
        QJsonObject t = targets.at(0).toObject();
        // Checks the recorded prefix before replacing it, so a changed fixture fails here with a
        // plain message rather than deep inside the final comparison.
        QCOMPARE(t.value("wwn").toString(), QString("iqn.2007-07.org.example:istgt.disk1"));
        t.insert("wwn", "iqn.2007-07.com.tolvik:istgt.disk1");
        QJsonArray tpgs = t.value("tpgs").toArray();
        QJsonObject tpg = tpgs.at(0).toObject();
        QJsonObject attributes = tpg.value("attributes").toObject();
        // The recorded target had the open-access attributes at 1 and authentication at 0. Ours,
        // whose only ACL carries CHAP, turns the three off and authentication on. Asserting the
        // recorded values first keeps the patch from hiding a fixture change.
        for (const char *key : {"generate_node_acls", "cache_dynamic_acls", "demo_mode_discovery"}) {
            QCOMPARE(attributes.value(key).toInt(), 1);
            attributes.insert(key, 0);
        }
        QCOMPARE(attributes.value("authentication").toInt(), 0);
        attributes.insert("authentication", 1);
        tpg.insert("attributes", attributes);
        // JSON objects and arrays are values, so each edited copy must be stored back level by
        // level (tpg into tpgs, tpgs into t, t into targets, targets into expected) or the edit is
        // lost.
        tpgs[0] = tpg;
        t.insert("tpgs", tpgs);
        targets[0] = t;
        expected.insert("targets", targets);

        QCOMPARE(r.config, expected);
        // devices lists exactly the backstore paths that the active target uses.
        QCOMPARE(r.devices, QSet<QString>{"/dev/vg1/lun0"});

        QStringList problems;
        // The second fixture is the file targetcli itself wrote. Its values differ from ours, so
        // only the layout and JSON types of our keys are checked against it.
        sameShape(r.config, fixtureJson("lio-saveconfig-written-by-targetcli.json"), "", problems);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }

    // A storage object is named as its LUNs refer to it, blanks around the
    // inventory's name dropped on both sides.
    void storageObjectNamedAsItsLun()
    {
        // Pads the name with blanks to show that both the storage object's name and the LUN's
        // reference to it come out trimmed.
        QJsonObject inv = inventory();
        inv.insert("/dev/sdb", entry("/dev/sdb", " dev-sdb ", "0x500a075100000008"));
        EkLioConfig::Result r;
        // Built by hand from inv, because target() copies entries from the unmodified inventory
        // and would lose the padded name.
        const QJsonObject t{{"active", 1}, {"backstores", QJsonObject{{"/dev/sdb", inv.value("/dev/sdb")}}}};
        QVERIFY(EkLioConfig::build({{"t", t}}, QJsonObject(), inv, r, counter()));
        // LUNs refer to a storage object as "/backstores/block/" followed by its name, so both
        // must use the same trimmed form.
        QCOMPARE(r.config.value("storage_objects").toArray().at(0).toObject().value("name").toString(), QString("dev-sdb"));
        QCOMPARE(tpgOf(r.config, 0).value("luns").toArray().at(0).toObject().value("storage_object").toString(),
                 QString("/backstores/block/dev-sdb"));
    }

    void noActiveTarget()
    {
        // Both the integer 0 and the text "no" count as inactive. With nothing active, the config
        // is three empty arrays and no device is used.
        const EkLioConfig::Result r = build({{"t", target({"/dev/sdb"}, {{"active", 0}})}}, {{"f", target({"/dev/sdc"}, {{"active", "no"}})}});
        QCOMPARE(r.config, (QJsonObject{{"fabric_modules", QJsonArray()}, {"storage_objects", QJsonArray()}, {"targets", QJsonArray()}}));
        QVERIFY(r.devices.isEmpty());
    }

    void lunsInPathOrderAndMapped()
    {
        // Empty ACL objects: initiators listed without any CHAP credentials.
        const QJsonObject acls{{"iqn.x", QJsonObject()}, {"iqn.y", QJsonObject()}};
        // Backstores listed with sdc first, yet LUN 0 is sdb. Target u has no backstores, to show
        // an ACL with nothing to map.
        const EkLioConfig::Result r = build({{"t", target({"/dev/sdc", "/dev/sdb"}, {{"acls", acls}})},
                                             {"u", target({}, {{"acls", acls}})}});
        const QJsonObject tpg = tpgOf(r.config, 0);
        // The LUNs take the counter's first aliases in LUN order, a0 and a1, and all use the
        // default ALUA group.
        QCOMPARE(tpg.value("luns").toArray(),
                 (QJsonArray{QJsonObject{{"index", 0}, {"alias", "a0"}, {"alua_tg_pt_gp_name", "default_tg_pt_gp"}, {"storage_object", "/backstores/block/dev-sdb"}},
                             QJsonObject{{"index", 1}, {"alias", "a1"}, {"alua_tg_pt_gp_name", "default_tg_pt_gp"}, {"storage_object", "/backstores/block/dev-sdc"}}}));
        // Every ACL maps every LUN, with each mapped index equal to its tpg_lun and write_protect
        // false.
        for (const QJsonValue &acl : tpg.value("node_acls").toArray()) {
            const QJsonArray mapped = acl.toObject().value("mapped_luns").toArray();
            QCOMPARE(mapped.size(), 2);
            for (int i = 0; i < 2; ++i) {
                QCOMPARE(mapped.at(i).toObject().value("index").toInt(), i);
                QCOMPARE(mapped.at(i).toObject().value("tpg_lun").toInt(), i);
                QCOMPARE(mapped.at(i).toObject().value("write_protect"), QJsonValue(false));
            }
        }
        // A target without backstores: no LUN, nothing mapped.
        const QJsonObject empty = tpgOf(r.config, 1);
        QCOMPARE(empty.value("luns").toArray(), QJsonArray());
        QCOMPARE(empty.value("node_acls").toArray().at(0).toObject().value("mapped_luns").toArray(), QJsonArray());
        // Two targets but only two storage objects, one per device, each carrying dev and wwn from
        // the inventory entry.
        const QJsonArray objects = r.config.value("storage_objects").toArray();
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects.at(0).toObject().value("dev").toString(), QString("/dev/sdb"));
        QCOMPARE(objects.at(0).toObject().value("wwn").toString(), QString("0x500a075100000008"));
        QCOMPARE(objects.at(1).toObject().value("name").toString(), QString("dev-sdc"));
    }

    // Each row gives the stored lun of each backstore and the LUNs expected, as "index name", in
    // LUN order.
    void lunNumbers_data()
    {
        QTest::addColumn<QJsonObject>("numbers");  // device -> its stored "lun" (null: none)
        QTest::addColumn<QStringList>("luns");       // "number device", in LUN order
        // Stored numbers are kept even when they reverse the path order.
        QTest::newRow("kept") << QJsonObject{{"/dev/sdc", 0}, {"/dev/sdb", 1}} << QStringList{"0 dev-sdc", "1 dev-sdb"};
        QTest::newRow("none: path order") << QJsonObject{{"/dev/sdc", QJsonValue()}, {"/dev/sdb", QJsonValue()}}
                                          << QStringList{"0 dev-sdb", "1 dev-sdc"};
        // Numbers are not compacted: 2 and 5 stay 2 and 5.
        QTest::newRow("gaps stay") << QJsonObject{{"/dev/sdc", 5}, {"/dev/sdb", 2}} << QStringList{"2 dev-sdb", "5 dev-sdc"};
        // Two devices claiming 3: sdb keeps it and sdc is given the lowest free number, 0.
        QTest::newRow("a taken number is given anew") << QJsonObject{{"/dev/sdb", 3}, {"/dev/sdc", 3}}
                                                      << QStringList{"0 dev-sdc", "3 dev-sdb"};
        // The text "1", -1 and 70000 are all rejected, so every device is renumbered from 0 in
        // path order: md0, sdb, sdc.
        QTest::newRow("not a number") << QJsonObject{{"/dev/sdb", "1"}, {"/dev/sdc", -1}, {"/dev/md0", 70000}}
                                      << QStringList{"0 dev-md0", "1 dev-sdb", "2 dev-sdc"};
        // /dev/vg9/gone is not in the inventory and gets no LUN, but its stored 0 stays taken, so
        // sdb is given 1.
        QTest::newRow("an absent device keeps its number") << QJsonObject{{"/dev/vg9/gone", 0}, {"/dev/sdb", QJsonValue()}}
                                                           << QStringList{"1 dev-sdb"};
    }
    void lunNumbers()
    {
        QFETCH(QJsonObject, numbers);
        QFETCH(QStringList, luns);
        QJsonObject backstores;
        for (auto it = numbers.begin(); it != numbers.end(); ++it) {
            // A device unknown to the inventory gets only a name, enough to be a backstore entry
            // the builder must skip.
            QJsonObject e = inventory().value(it.key()).toObject();
            if (e.isEmpty())
                e = QJsonObject{{"name", "vg9-gone"}};
            // A null row value means the lun key is left out, not stored as null.
            if (!it.value().isNull())
                e.insert("lun", it.value());
            backstores.insert(it.key(), e);
        }
        // One ACL, so its mapped LUNs can be checked against the LUN numbers.
        const QJsonObject tpg = tpgOf(build({{"t", QJsonObject{{"active", 1}, {"backstores", backstores},
                                                               {"acls", QJsonObject{{"iqn.x", QJsonObject()}}}}}}).config, 0);
        QStringList got, mapped;
        for (const QJsonValue &l : tpg.value("luns").toArray())
            got << QString("%1 %2").arg(l.toObject().value("index").toInt()).arg(l.toObject().value("storage_object").toString().mid(18));
        QCOMPARE(got, luns);
        // Mapped LUNs follow the TPG's numbers, gaps included; in the "gaps stay" row they are 2
        // and 5.
        for (const QJsonValue &m : tpg.value("node_acls").toArray().at(0).toObject().value("mapped_luns").toArray()) {
            QCOMPARE(m.toObject().value("index"), m.toObject().value("tpg_lun"));
            mapped << QString::number(m.toObject().value("tpg_lun").toInt());
        }
        QStringList numbersOnly;
        // section(' ', 0, 0) keeps the number before the space of each expected row.
        for (const QString &l : luns)
            numbersOnly << l.section(' ', 0, 0);
        QCOMPARE(mapped, numbersOnly);
    }

    void portals_data()
    {
        QTest::addColumn<QJsonArray>("stored");
        QTest::addColumn<QJsonArray>("built");
        // The portal form the builder writes: ip_address, port, and iser and offload both false.
        auto p = [](const QString &ip, int port) { return QJsonObject{{"ip_address", ip}, {"port", port}, {"iser", false}, {"offload", false}}; };
        // No stored portal gives one portal on the any address at 3260.
        QTest::newRow("none: every address") << QJsonArray() << QJsonArray{p("0.0.0.0", 3260)};
        // A stored any-address entry is dropped, and port 0 becomes 3260.
        QTest::newRow("any address is skipped, port 0 is 3260")
            << QJsonArray{QJsonObject{{"ip", "0.0.0.0"}, {"port", 3260}}, QJsonObject{{"ip", "192.168.1.5"}, {"port", 0}}}
            << QJsonArray{p("192.168.1.5", 3260)};
        // Unlike no portal at all, a list holding only the any address yields no portal.
        QTest::newRow("only the any address") << QJsonArray{QJsonObject{{"ip", "0.0.0.0"}, {"port", 3260}}} << QJsonArray();
        QTest::newRow("highest port") << QJsonArray{QJsonObject{{"ip", "10.0.0.1"}, {"port", 65535}}} << QJsonArray{p("10.0.0.1", 65535)};
        // 65536 is out of range and falls back to 3260, while 65535 above is kept.
        QTest::newRow("port too high") << QJsonArray{QJsonObject{{"ip", "10.0.0.1"}, {"port", 65536}}} << QJsonArray{p("10.0.0.1", 3260)};
        // A port given as text is read as its number.
        QTest::newRow("port as text") << QJsonArray{QJsonObject{{"ip", "10.0.0.1"}, {"port", "3261"}}} << QJsonArray{p("10.0.0.1", 3261)};
    }
    void portals()
    {
        QFETCH(QJsonArray, stored);
        QFETCH(QJsonArray, built);
        QCOMPARE(tpgOf(build({{"t", target({}, {{"portals", stored}})}}).config, 0).value("portals").toArray(), built);
    }

    void aclsAndAccess_data()
    {
        QTest::addColumn<QJsonObject>("acls");
        QTest::addColumn<QJsonArray>("nodes");  // node ACLs without attributes and mapped LUNs
        QTest::addColumn<QJsonObject>("access"); // the TPG attributes that decide who gets in
        // Three sets of TPG attributes: open access when there is no usable ACL, listed initiators
        // only, and listed initiators that must all authenticate with CHAP.
        const QJsonObject open{{"authentication", 0}, {"generate_node_acls", 1}, {"cache_dynamic_acls", 1}, {"demo_mode_discovery", 1}};
        const QJsonObject listed{{"authentication", 0}, {"generate_node_acls", 0}, {"cache_dynamic_acls", 0}, {"demo_mode_discovery", 0}};
        QJsonObject chap = listed;
        chap.insert("authentication", 1);
        QTest::newRow("no ACL: open") << QJsonObject() << QJsonArray() << open;
        // The empty initiator key is ignored even with credentials, so the target stays open.
        QTest::newRow("only the empty key: open") << QJsonObject{{"", QJsonObject{{"uid", "u"}, {"pwd", "p"}}}} << QJsonArray() << open;
        // uid and pwd are trimmed. Mutual credentials appear only when both muid and mpwd are
        // given, as for iqn.b.
        QTest::newRow("CHAP for all")
            << QJsonObject{{"iqn.a", QJsonObject{{"uid", " u "}, {"pwd", " p "}}},
                           {"iqn.b", QJsonObject{{"uid", "u"}, {"pwd", "p"}, {"muid", "m"}, {"mpwd", "n"}}}}
            << QJsonArray{QJsonObject{{"node_wwn", "iqn.a"}, {"chap_userid", "u"}, {"chap_password", "p"}},
                          QJsonObject{{"node_wwn", "iqn.b"}, {"chap_userid", "u"}, {"chap_password", "p"},
                                      {"chap_mutual_userid", "m"}, {"chap_mutual_password", "n"}}}
            << chap;
        // A blank password counts as none, so iqn.a has no CHAP. Because not every ACL has CHAP,
        // authentication stays 0 for the whole TPG even though iqn.b keeps its credentials.
        QTest::newRow("user without password: no CHAP")
            << QJsonObject{{"iqn.a", QJsonObject{{"uid", "u"}, {"pwd", " "}}}, {"iqn.b", QJsonObject{{"uid", "u"}, {"pwd", "p"}}}}
            << QJsonArray{QJsonObject{{"node_wwn", "iqn.a"}}, QJsonObject{{"node_wwn", "iqn.b"}, {"chap_userid", "u"}, {"chap_password", "p"}}}
            << listed;
        // Mutual credentials without uid and pwd add no CHAP keys at all.
        QTest::newRow("mutual alone is ignored")
            << QJsonObject{{"iqn.a", QJsonObject{{"muid", "m"}, {"mpwd", "n"}}}} << QJsonArray{QJsonObject{{"node_wwn", "iqn.a"}}} << listed;
    }
    void aclsAndAccess()
    {
        QFETCH(QJsonObject, acls);
        QFETCH(QJsonArray, nodes);
        QFETCH(QJsonObject, access);
        // One backstore, so each node ACL maps exactly one LUN.
        const QJsonObject tpg = tpgOf(build({{"t", target({"/dev/sdb"}, {{"acls", acls}})}}).config, 0);
        QJsonArray got;
        for (const QJsonValue &v : tpg.value("node_acls").toArray()) {
            QJsonObject node = v.toObject();
            // take() removes the attributes and mapped LUNs after checking them, so the remaining
            // keys can be compared whole with the row. Every node gets nopin_timeout 15.
            QCOMPARE(node.take("attributes").toObject().value("nopin_timeout").toInt(), 15);
            QCOMPARE(node.take("mapped_luns").toArray().size(), 1);
            got.append(node);
        }
        QCOMPARE(got, nodes);
        const QJsonObject attributes = tpg.value("attributes").toObject();
        // Only the access attributes named in the row are compared; other TPG attributes are not
        // checked here.
        for (auto it = access.begin(); it != access.end(); ++it)
            QCOMPARE(attributes.value(it.key()), it.value());
    }

    void digestsAndActive()
    {
        // "yes" counts as active and the text "1" turns the header digest on. With datadigest
        // absent, DataDigest is CRC32C,None.
        const EkLioConfig::Result r = build({{"t", target({}, {{"active", "yes"}, {"headerdigest", "1"}})}});
        const QJsonObject parameters = tpgOf(r.config, 0).value("parameters").toObject();
        QCOMPARE(parameters.value("HeaderDigest").toString(), QString("CRC32C"));
        QCOMPARE(parameters.value("DataDigest").toString(), QString("CRC32C,None"));
        // The TPG always carries 21 parameters, whatever the digests.
        QCOMPARE(parameters.size(), 21);
    }

    void fibreChannel()
    {
        // An active and an inactive iSCSI target, then two Fibre-Channel targets; f has ACLs, one
        // under the empty key, and g has none.
        const EkLioConfig::Result r =
            build({{"t", target({"/dev/sdb"})}, {"off", target({"/dev/md0"}, {{"active", 0}})}},
                  {{"f", target({"/dev/sdb", "/dev/sdc"}, {{"wwn", "21:00:00:24:ff:12:34:56"}, {"acls", QJsonObject{{"21:00:00:24:ff:00:00:01", 1}, {"", 1}}}})},
                   {"g", target({"/dev/sdc"}, {{"wwn", "21:00:00:24:ff:12:34:57"}})}});
        const QJsonArray targets = r.config.value("targets").toArray();
        // Three targets: t first, then the Fibre-Channel f and g at indexes 1 and 2; the inactive
        // "off" is left out.
        QCOMPARE(targets.size(), 3);
        QCOMPARE(targets.at(1).toObject().value("fabric").toString(), QString("qla2xxx"));
        QCOMPARE(targets.at(1).toObject().value("wwn").toString(), QString("21:00:00:24:ff:12:34:56"));
        const QJsonObject fc = tpgOf(r.config, 1);
        QCOMPARE(fc.value("portals").toArray(), QJsonArray());
        // The empty ACL key is dropped, and there are no portals. By the time f's mapped LUNs are
        // built the counter has reached a3, so they take a3 and a4.
        QCOMPARE(fc.value("node_acls").toArray(),
                 (QJsonArray{QJsonObject{{"node_wwn", "21:00:00:24:ff:00:00:01"},
                                         {"mapped_luns", QJsonArray{QJsonObject{{"index", 0}, {"tpg_lun", 0}, {"alias", "a3"}, {"write_protect", false}},
                                                                    QJsonObject{{"index", 1}, {"tpg_lun", 1}, {"alias", "a4"}, {"write_protect", false}}}}}}));
        // A Fibre-Channel TPG with ACLs carries exactly these five attributes, while g, with no
        // ACL, generates node ACLs.
        QCOMPARE(fc.value("attributes").toObject(), (QJsonObject{{"cache_dynamic_acls", 0}, {"demo_mode_login_only", 1}, {"demo_mode_write_protect", 0},
                                                                 {"generate_node_acls", 0}, {"prod_mode_write_protect", 0}}));
        QCOMPARE(tpgOf(r.config, 2).value("attributes").toObject().value("generate_node_acls").toInt(), 1);
        // sdb backs a LUN of both fabrics: one storage object; md0 only an inactive target's.
        QStringList devs;
        for (const QJsonValue &o : r.config.value("storage_objects").toArray())
            devs << o.toObject().value("dev").toString();
        // sdb is shared by t and f but yields one storage object. md0, used only by the inactive
        // target, yields none.
        QCOMPARE(devs, (QStringList{"/dev/sdb", "/dev/sdc"}));
    }

    void absentDevicesAreSkipped()
    {
        QJsonObject t = target({"/dev/sdb", "/dev/sdc"});
        QJsonObject backstores = t.value("backstores").toObject();
        // A backstore for a device the inventory lacks. Its own capacity and size do not keep it
        // from being skipped, both as a LUN and in devices.
        backstores.insert("/dev/vg9/gone", QJsonObject{{"name", "vg9-gone"}, {"capacity", 1}, {"size", "1 B"}});
        t.insert("backstores", backstores);
        const EkLioConfig::Result r = build({{"t", t}});
        QCOMPARE(tpgOf(r.config, 0).value("luns").toArray().size(), 2);
        QCOMPARE(r.devices, (QSet<QString>{"/dev/sdb", "/dev/sdc"}));
    }

    void refused_data()
    {
        QTest::addColumn<QJsonObject>("iscsi");
        QTest::addColumn<QString>("error");
        // Two different paths whose names are both a-b-c would make two storage objects of one
        // name.
        QTest::newRow("storage-object names collide")
            << QJsonObject{{"t", target({"/dev/a-b/c"})}, {"u", target({"/dev/a/b-c"})}}
            << "devices /dev/a-b/c and /dev/a/b-c would both be the storage object a-b-c";
        // An underscore is outside the characters an IQN allows.
        QTest::newRow("not an IQN") << QJsonObject{{"bad_name", target({})}} << "the iSCSI target name \"bad_name\" is not valid in an IQN ([a-z0-9.-] only)";
        // Names that differ only in case give the same lower-case IQN and are refused.
        QTest::newRow("same IQN") << QJsonObject{{"Disk1", target({})}, {"disk1", target({})}}
                                  << "the iSCSI targets \"Disk1\" and \"disk1\" would both be iqn.2007-07.com.tolvik:istgt.disk1";
    }
    void refused()
    {
        QFETCH(QJsonObject, iscsi);
        QFETCH(QString, error);
        EkLioConfig::Result r;
        // On refusal, config and devices are left empty, not partly filled.
        QVERIFY(!EkLioConfig::build(iscsi, QJsonObject(), inventory(), r, counter()));
        QCOMPARE(r.error, error);
        QVERIFY(r.config.isEmpty());
        QVERIFY(r.devices.isEmpty());
        // Inactive, they stand in nobody's way.
        QJsonObject off;
        // The same names with inactive targets build without error, so both the name checks and
        // the collision checks apply only to active targets.
        for (auto it = iscsi.begin(); it != iscsi.end(); ++it)
            off.insert(it.key(), target({}, {{"active", 0}}));
        QVERIFY(EkLioConfig::build(off, QJsonObject(), inventory(), r, counter()));
    }

    void randomValue()
    {
        // Ten lower-case hex digits, the first and the sixth from 8 to f.
        const QRegularExpression form("^[89a-f][0-9a-f]{4}[89a-f][0-9a-f]{4}$");
        QSet<QString> seen;
        for (int i = 0; i < 2000; ++i) {
            const QString v = EkLioConfig::randomValue();
            QVERIFY2(form.match(v).hasMatch(), qPrintable(v));
            seen.insert(v);
        }
        // Of 2000 draws, more than 1990 must differ, leaving room for a few chance repeats.
        QVERIFY(seen.size() > 1990);
    }

    // Our IQNs are what the kernel target's tools make of them, and the
    // names we accept are IQNs they accept.
    void iqnsAsRtslibNormalisesThem()
    {
        // All these pass nameValid, upper case included. rtslib's normalisation of the full IQN
        // must equal EkTargetFile::iqn, which lowers the case (Disk1 becomes disk1).
        const QStringList names{"disk1", "Disk1", "a.b-c", "42", "UPPER.case-9"};
        QStringList iqns;
        for (const QString &n : names) {
            QVERIFY(EkTargetFile::nameValid(n));
            iqns << QStringLiteral("iqn.2007-07.com.tolvik:istgt.") + n;
        }
        QStringList judged;
        // Prints the first element of normalize_wwn's result for each IQN, one line per name.
        const Rtslib ran = rtslib("for w in sys.argv[1:]: print(normalize_wwn(['iqn'], w)[0])\n", iqns, judged);
        // Only a missing module skips; any other failure of the script fails the test.
        if (ran == Rtslib::Missing)
            QSKIP("python3-rtslib-fb is not installed");
        QVERIFY(ran == Rtslib::Ran);
        QStringList ours;
        for (const QString &n : names)
            ours << EkTargetFile::iqn(n);
        QCOMPARE(judged, ours);
    }

    // The initiator and Fibre-Channel names a target stores are names the
    // kernel target's tools take: every name we accept, rtslib accepts as
    // the same name in lower case (its node ACL's name); where we are
    // stricter than rtslib, the row says so.
    void namesAsRtslibJudgesThem()
    {
        // For each name: whether it is a Fibre-Channel name, whether our check accepts it, and
        // whether rtslib does.
        struct Row
        {
            const char *name;
            bool fc;
            bool ours;
            bool rtslib;
        };
        const Row rows[] = {
            {"iqn.2024-01.test.ekvm:guest", false, true, true},
            {"iqn.1993-08.org.debian:01:4f5e6a7b8c9d", false, true, true},
            {"iqn.1991-05.com.microsoft:win-abc.example.local", false, true, true},
            {"IQN.2024-01.Test.EKVM:Guest", false, true, true},
            {"iqn.2024-01.test.ekvm", false, true, true},
            {"eui.0123456789abcdef", false, true, true},
            {"naa.5000c500a1b2c3d4", false, true, true},
            {"NAA.5000C500A1B2C3D4", false, true, true},
            {"../../../../x", false, false, false},
            {"iqn.test.ekvm:guest", false, false, false},
            {"iqn.2024-01.test:guest", false, false, false},
            {"iqn.2024-01.test.ekvm:my_host", false, false, false},
            {"iqn.2024-01.test.ekvm:a b", false, false, false},
            {"eui.0123456789abcde", false, false, false},
            {"naa.3000c500a1b2c3d4", false, false, false},
            {"", false, false, false},
            // rtslib takes these; they are no names an initiator has, or
            // they would become paths in configfs.
            {"iqn.2024-01.test.ekvm:../../x", false, false, true},
            {"iqn.2024-01.test.ekvm:a/b", false, false, true},
            {" iqn.2024-01.test.ekvm:guest", false, false, true},
            {"iqn.2024-13.test.ekvm:guest", false, false, true},
            {"eui.01:23:45:67:89:ab:cd:ef", false, false, true},
            {"iqn.2024-01.test.ekvm:guest\n", false, false, true},

            {"21:00:00:24:ff:12:34:56", true, true, true},
            {"21000024ff123456", true, true, true},
            {"10:00:00:00:C9:12:34:56", true, true, true},
            {"50:01:43:80:12:34:56:78", true, true, true},
            {"31:00:00:24:ff:12:34:56", true, false, false},
            {"21:00:00:24:ff:12:34", true, false, false},
            {"../../x", true, false, false},
            {"iqn.2024-01.test.ekvm:guest", true, false, false},
            {"0x21000024ff123456", true, false, true},
            {"21-00-00-24-ff-12-34-56", true, false, true},
            {"2100:0024:ff12:3456", true, false, true},
            {"naa.21000024ff123456", true, false, true},
            {"21000024ff123456\n", true, false, true},
        };
        QStringList args;
        for (const Row &r : rows) {
            // Every name we accept must be one rtslib accepts; rows we reject but rtslib takes
            // mark where our check is stricter.
            QCOMPARE(r.fc ? EkTargetFile::fcNameValid(r.name) : EkTargetFile::initiatorNameValid(r.name), r.ours);
            if (r.ours)
                QVERIFY2(r.rtslib, r.name);
            // Arguments go in pairs, kind then name, which the script splits with a0::2 and a1::2.
            args << (r.fc ? "fc" : "iscsi") << QString::fromUtf8(r.name);
        }
        QStringList judged;
        // A name rtslib refuses prints "-", so every row produces one line and verdicts line up
        // with rows by index.
        const Rtslib ran = rtslib("a = sys.argv[1:]\n"
                                  "for kind, w in zip(a[0::2], a[1::2]):\n"
                                  "    try: print(normalize_wwn(['naa'] if kind == 'fc' else ['iqn', 'naa', 'eui'], w)[0])\n"
                                  "    except Exception: print('-')\n",
                                  args, judged);
        if (ran == Rtslib::Missing)
            QSKIP("python3-rtslib-fb is not installed");
        QVERIFY(ran == Rtslib::Ran);
        // The count proves that each row gave exactly one line; a lost blank line would otherwise
        // shift every later verdict.
        QCOMPARE(judged.size(), int(sizeof(rows) / sizeof(rows[0])));
        for (int i = 0; i < int(sizeof(rows) / sizeof(rows[0])); ++i) {
            const Row &r = rows[i];
            const QString verdict = judged.value(i);
            // A verdict other than "-" means rtslib accepted the name, which must match the row's
            // rtslib flag.
            QVERIFY2((verdict != "-") == r.rtslib, qPrintable(QString("%1: %2").arg(r.name, verdict)));
            // An iSCSI initiator keeps its name, in lower case.
            if (r.ours && !r.fc)
                QCOMPARE(verdict, QString::fromUtf8(r.name).toLower());
        }
    }
};

QTEST_GUILESS_MAIN(TestEkLioConfig)
#include "tst_eklioconfig.moc"
