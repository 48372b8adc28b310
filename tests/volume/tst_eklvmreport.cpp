// The LVM reports read into group, volume and device objects, on recorded
// outputs, and the queries of EkLvm on the fake runner.
#include "ekdeviceclaims.h"
#include "eklvm.h"
#include "canneddisks.h"
#include "fakerunnersuite.h"
#include "eklvmreport.h"
#include "testutil.h"
#include "hx2json.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// The exact argument list of the full LVM report; queriesRunTheirTools answers it with the
// recorded thin-and-cache report, so a change to how EkLvm asks for the report has to change this
// list too.
const QStringList kFullreport{"lvm", "fullreport", "--reportformat", "json", "--units", "m", "-a"};
// The lvs query that toVolume's lookups are answered on. Its colon-separated output columns come
// in the order given after -o: group, volume, path, device-mapper path, tags.
const QStringList kTags{"lvs", "--noheading", "--separator", ":", "-o", "vg_name,lv_name,lv_path,lv_dm_path,lv_tags"};

// Builds a full report with one group, vg1, no physical devices and the given volume rows. A test
// can then push single hand-made rows through EkLvmReport::groups and read them back under vg1's
// lvs.
QByteArray report(const QJsonArray &lvRows)
{
    return QJsonDocument(QJsonObject{{"report", QJsonArray{QJsonObject{
                                                    {"vg", QJsonArray{QJsonObject{{"vg_name", "vg1"}, {"vg_size", "1.00m"}, {"vg_free", "0m"}, {"vg_attr", "wz--n-"}}}},
                                                    {"pv", QJsonArray()},
                                                    {"lv", lvRows}}}}})
        .toJson();
}

// One volume row of vg1. Path and device-mapper path follow from the name; for example, "a" gives
// /dev/vg1/a and /dev/mapper/vg1-a. The size is always 32.00m.
QJsonObject lvRow(const QString &name, const QString &role, const QString &tags, const QString &attr)
{
    return QJsonObject{{"lv_name", name}, {"lv_role", role}, {"lv_tags", tags}, {"lv_attr", attr}, {"lv_path", "/dev/vg1/" + name},
                       {"lv_dm_path", "/dev/mapper/vg1-" + name}, {"lv_size", "32.00m"}};
}

} // namespace

// Some slots hand recorded tool outputs from fixture() straight to EkLvmReport's static readers.
// Others stub answers on the suite's fake runner and then call EkLvm, which sends its tool runs to
// that runner.
class TestLvmReport : public FakeRunnerSuite
{
    Q_OBJECT

private slots:
    void groupsOfRecordedReport()
    {
        const QJsonObject groups = EkLvmReport::groups(fixture("lvm-fullreport-thin-cache.json"));
        // QJsonObject keeps its keys sorted, so keys() comparisons in these tests check
        // alphabetical order, not the order LVM printed.
        QCOMPARE(groups.keys(), (QStringList{"vg1", "vg2"}));
        const QJsonObject vg1 = groups.value("vg1").toObject();
        QCOMPARE(vg1.value("name").toString(), QString("vg1"));
        // Physical devices are keyed by their device path.
        QCOMPARE(vg1.value("devs").toObject().keys(), (QStringList{"/dev/md0", "/dev/sdb", "/dev/sdf"}));
        // Public volumes only: pool parts, hidden volumes and the spare cache are left out.
        QCOMPARE(vg1.value("lvs").toObject().keys(),
                 (QStringList{"btrvol", "data", "extvol", "lun0", "ntfsvol", "secret", "tvol"}));
        // secret carries the crypt tag. Its entry is expected to show crypt as 1, the other tag as
        // its type, and its device-mapper path under dmpath.
        const QJsonObject secret = vg1.value("lvs").toObject().value("secret").toObject();
        QCOMPARE(secret.value("crypt").toInt(), 1);
        QCOMPARE(secret.value("type").toString(), QString("ext4"));
        QCOMPARE(secret.value("dmpath").toString(), QString("/dev/mapper/vg1-secret"));
        // The thin flag is 1 for the thin volume tvol and 0 for the ordinary volume data.
        QCOMPARE(vg1.value("lvs").toObject().value("tvol").toObject().value("thin").toInt(), 1);
        QCOMPARE(vg1.value("lvs").toObject().value("data").toObject().value("thin").toInt(), 0);
        const QJsonObject md0 = vg1.value("devs").toObject().value("/dev/md0").toObject();
        // Each device entry is expected to carry exactly these six keys.
        QCOMPARE(md0.keys(), (QStringList{"attr", "dev", "devsize", "free", "size", "used"}));
    }

    void groupsWithMissingDevice()
    {
        // A physical volume that LVM reports as missing stays in devs under the key "[unknown]";
        // it is not dropped.
        const QJsonObject vg1 = EkLvmReport::groups(fixture("lvm-fullreport-missing-pv.json")).value("vg1").toObject();
        QVERIFY(vg1.value("devs").toObject().contains("[unknown]"));
        // A report with no group, and text that is not JSON at all, both give an empty object
        // rather than an error.
        QVERIFY(EkLvmReport::groups(fixture("lvm-fullreport-no-vg.json")).isEmpty());
        QVERIFY(EkLvmReport::groups("not json").isEmpty());
    }

    // Each row holds one volume row's role, name, tags and attr. listed says whether the volume
    // should appear under vg1's lvs. crypt, type and thin are what its entry should then carry.
    void tagsAndRoles_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("tags");
        QTest::addColumn<QString>("attr");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<int>("crypt");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("thin");
        // The order of the tags does not matter. crypt sets the crypt flag, and the remaining tag
        // becomes the type.
        QTest::newRow("crypt then ext4") << "public" << "a" << "crypt,ext4" << "-wi-a-----" << true << 1 << "ext4" << 0;
        QTest::newRow("ext4 then crypt") << "public" << "a" << "ext4,crypt" << "-wi-a-----" << true << 1 << "ext4" << 0;
        QTest::newRow("no tags") << "public" << "a" << "" << "-wi-a-----" << true << 0 << "" << 0;
        // Read through groups, the first filesystem-like tag wins, so "lun" beats a later "xfs".
        // lunBeforeXfsPicksXfs checks what fsTag gives for the same tags.
        QTest::newRow("lun before xfs") << "public" << "a" << "lun,xfs" << "-wi-a-----" << true << 0 << "lun" << 0;
        // An attr starting with V marks the volume as thin.
        QTest::newRow("thin volume") << "public" << "a" << "xfs" << "Vwi-aotz--" << true << 0 << "xfs" << 1;
        // A row whose role includes private is a pool part and is left out.
        QTest::newRow("private part") << "private,thin,pool" << "a" << "" << "twi-a-----" << false << 0 << "" << 0;
        // The spare cache is left out by its name, even though its role is public.
        QTest::newRow("spare cache") << "public" << "x_unused_cache" << "" << "-wi-a-----" << false << 0 << "" << 0;
    }
    void tagsAndRoles()
    {
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QString, tags);
        QFETCH(QString, attr);
        QFETCH(bool, listed);
        // The row becomes the only volume of vg1 in a report built by report().
        const QJsonObject lvs =
            EkLvmReport::groups(report(QJsonArray{lvRow(name, role, tags, attr)})).value("vg1").toObject().value("lvs").toObject();
        QCOMPARE(lvs.contains(name), listed);
        // A volume that is not listed has no entry whose fields could be checked.
        if (!listed)
            return;
        const QJsonObject lv = lvs.value(name).toObject();
        // QTEST compares against the row's crypt, type and thin columns, which are never fetched
        // by name.
        QTEST(lv.value("crypt").toInt(), "crypt");
        QTEST(lv.value("type").toString(), "type");
        QTEST(lv.value("thin").toInt(), "thin");
    }

    // Reports that repeat a member name are no reports (the JSON reader
    // would keep one of the values and leak the other).
    void repeatedNamesRefused()
    {
        // The second "lv" member repeats the first one in the same report element.
        const QByteArray report = "{\"report\":[{\"vg\":[{\"vg_name\":\"vg1\"}],\"lv\":[{\"lv_name\":\"a\"}],"
                                  "\"lv\":[{\"lv_name\":\"b\",\"lv_attr\":\"-wi-a-----\"}]}]}";
        // All three readers refuse the same text and give an empty result.
        QVERIFY(EkLvmReport::groups(report).isEmpty());
        QVERIFY(EkLvmReport::groupList(report).isEmpty());
        QVERIFY(EkLvmReport::lvRows(report).isEmpty());
        // Removing the first "lv" member leaves a report that lists vg1. This shows the repeat
        // alone caused the empty results above.
        QCOMPARE(EkLvmReport::groups(QByteArray(report).replace(",\"lv\":[{\"lv_name\":\"a\"}]", "")).keys(), QStringList{"vg1"});
    }

    // Groups read straight from the text are the groups of the parsed
    // report, on recorded reports and on reports of other shapes, faulty
    // ones included.
    void groupsAsFromTheParse_data()
    {
        // Each row is one report text. The slot checks that the text reader agrees with groupsOf
        // on the parsed document.
        QTest::addColumn<QByteArray>("text");
        // The recorded reports, unchanged.
        for (const char *name : {"lvm-fullreport-thin-cache.json", "lvm-fullreport-missing-pv.json", "lvm-fullreport-no-vg.json"})
            QTest::newRow(name) << fixture(name);
        const QByteArray thin = fixture("lvm-fullreport-thin-cache.json");
        QTest::newRow("escaped values") << QByteArray(thin).replace("\"lv_name\":\"", "\"lv_name\":\"\\u0041\\/");
        // Puts numbers where LVM writes strings: a device size and a group name.
        QTest::newRow("numbers for texts") << QByteArray(thin).replace("\"pv_size\":\"480.00m\"", "\"pv_size\":480").replace("\"vg_name\":\"vg2\"", "\"vg_name\":7");
        QTest::newRow("non-ASCII name") << QByteArray(thin).replace("\"vg_name\":\"vg2\"", "\"vg_name\":\"v\xc3\xa9\"");
        QTest::newRow("non-ASCII device-mapper node")
            << QByteArray(thin).replace("\"pv_name\":\"/dev/", "\"pv_name\":\"/dev/mapper/\xe6\x95\xb0\xe6\x8d\xae-");
        QTest::newRow("fractions") << QByteArray(thin).replace("\"vg_size\":\"480.00m\"", "\"vg_size\":480.5");
        QTest::newRow("objects for texts") << QByteArray(thin).replace("\"lv_tags\":\"\"", "\"lv_tags\":{\"a\":[1]}");
        // Rows that are not objects, mixed with rows that are.
        QTest::newRow("row no object") << QByteArray("{\"report\":[{\"vg\":[{\"vg_name\":\"a\"}],\"pv\":[\"x\",{\"pv_name\":\"/dev/sda\"}],\"lv\":[7]}]}");
        QTest::newRow("element no object") << QByteArray("{\"report\":[1,\"x\",{\"vg\":[{\"vg_name\":\"a\"}]}]}");
        QTest::newRow("parts no arrays") << QByteArray("{\"report\":[{\"vg\":[{\"vg_name\":\"a\"}],\"pv\":{},\"lv\":\"x\"}]}");
        // Two report elements name the same group with different sizes. Whichever one wins, both
        // readers must pick the same one.
        QTest::newRow("two groups of one name") << QByteArray("{\"report\":[{\"vg\":[{\"vg_name\":\"a\",\"vg_size\":\"1m\"}]},{\"vg\":[{\"vg_name\":\"a\",\"vg_size\":\"2m\"}]}]}");
        QTest::newRow("no report") << QByteArray("{\"reports\":[]}");
        QTest::newRow("report no array") << QByteArray("{\"report\":{}}");
        QTest::newRow("top array") << QByteArray("[{\"report\":[]}]");
        // Inserts an lv_size member ahead of every lv_name.
        QTest::newRow("repeat in a row") << QByteArray(thin).replace("\"lv_name\":\"", "\"lv_size\":\"1m\", \"lv_name\":\"");
        // Only the third row repeats lv_name, after two rows that have no repeat.
        QTest::newRow("repeat after identical rows")
            << QByteArray("{\"report\":[{\"vg\":[{\"vg_name\":\"a\"}],\"lv\":[{\"lv_name\":\"x\",\"lv_role\":\"public\"},"
                          "{\"lv_name\":\"y\",\"lv_role\":\"public\"},{\"lv_name\":\"z\",\"lv_role\":\"public\",\"lv_name\":\"w\"}]}]}");
        // This key is spelled with an escape that reads as lv_name once unescaped, so a reader
        // comparing raw bytes would see a different key.
        QTest::newRow("escaped name equal to plain") << QByteArray(thin).replace("\"lv_name\":\"", "\"lv_\\u006eame\":\"");
        // Embeds a NUL byte in vg2's name. The explicit length 5 keeps the byte; a plain C literal
        // would end at the NUL.
        QTest::newRow("NUL") << QByteArray(thin).replace("\"vg2\"", QByteArray("\"vg\0\"", 5));
        // The first half of a recorded report, cut off in the middle of the document.
        QTest::newRow("truncated") << thin.left(thin.size() / 2);
        // A member nested 100 arrays deep.
        QTest::newRow("deep") << QByteArray(QByteArray(100, '[').prepend("{\"report\":[{\"vg\":[{\"vg_name\":\"a\"}],\"x\":") + QByteArray(100, ']') + "}]}");
    }
    void groupsAsFromTheParse()
    {
        QFETCH(QByteArray, text);
        QJsonParseError error;
        // parseJson comes from testutil. The expected result is groupsOf applied to the parsed
        // object, or an empty object when parsing fails or the top level is not an object.
        const QJsonDocument doc = parseJson(text, &error);
        const QJsonObject expected = error.error == QJsonParseError::NoError && doc.isObject() ? EkLvmReport::groupsOf(doc.object()) : QJsonObject();
        const QJsonObject got = EkLvmReport::groups(text);
        // The compact JSON texts are compared first, so a mismatch prints readable JSON. The next
        // line then compares the objects themselves.
        QCOMPARE(QJsonDocument(got).toJson(QJsonDocument::Compact), QJsonDocument(expected).toJson(QJsonDocument::Compact));
        QCOMPARE(got, expected);
    }

    void shortForms()
    {
        // In the vgs JSON form, each group entry holds only attr, free, name and size.
        QCOMPARE(EkLvmReport::groupList(fixture("lvm-vgs-json.json")).value("vg2").toObject().keys(),
                 (QStringList{"attr", "free", "name", "size"}));
        // names reads one group name per line from plain vgs output, with the padding dropped.
        QCOMPARE(EkLvmReport::names(fixture("vgs-vg_name-full.txt")), (QStringList{"vg1", "vg2"}));
        QJsonObject detail;
        // groupDetail fills the object and returns true only when the named group appears in the
        // listing.
        QVERIFY(EkLvmReport::groupDetail(fixture("vgs-detail-vg1.txt"), "vg1", &detail));
        QCOMPARE(detail, (QJsonObject{{"name", "vg1"}, {"size", "<1.91g"}, {"free", "896.00m"}, {"attr", "wz--n-"}}));
        QJsonObject untouched{{"k", 1}};
        // For a group that is not listed, it returns false and leaves the caller's object exactly
        // as it was.
        QVERIFY(!EkLvmReport::groupDetail(fixture("vgs-detail-vg1.txt"), "vg9", &untouched));
        QCOMPARE(untouched, (QJsonObject{{"k", 1}}));
        // 939524096 bytes is 896 × 1048576, i.e. 896 MiB. That is the same amount the vg1 detail
        // above shows as 896.00m.
        QCOMPARE(EkLvmReport::firstSize(fixture("vgs-vg_free-bytes.txt")), Q_INT64_C(939524096));
        // A padded "0B" reads as 0, and so does empty text, so a result of 0 alone cannot tell an
        // empty group from nothing read.
        QCOMPARE(EkLvmReport::firstSize("  0B\n"), Q_INT64_C(0));
        QCOMPARE(EkLvmReport::firstSize(""), Q_INT64_C(0));
    }

    void membersAndCacheRoles()
    {
        // members keeps pvscan's listing order (md0, sdf, sdb), unlike the sorted devs keys of
        // groups.
        QCOMPARE(EkLvmReport::members(fixture("pvscan.txt"), "vg1"), (QStringList{"/dev/md0", "/dev/sdf", "/dev/sdb"}));
        // A group that pvscan does not list gives an empty list.
        QCOMPARE(EkLvmReport::members(fixture("pvscan.txt"), "vg9"), QStringList());
        QStringList cache, spare;
        // In the recorded vg1 listing, sdb holds a cache part and there is no spare.
        EkLvmReport::cacheRoles(fixture("lvs-a-lv_name-devices-vg1.txt"), cache, spare);
        QCOMPARE(cache, QStringList{"/dev/sdb"});
        QCOMPARE(spare, QStringList());
        // A spare listed first keeps its role; an ordinary volume then a cache part gets 2.
        cache.clear();
        // Both lists are emptied so the second call's results are seen on their own.
        spare.clear();
        // sdc is first named by the spare cache, so its later cdata line does not move it to
        // cache. sdd first holds the ordinary volume data, then a cmeta part, so it ends up in
        // cache.
        EkLvmReport::cacheRoles("  x_unused_cache /dev/sdc(0)\n  [a_cache_cpool_cdata] /dev/sdc(4)\n"
                                "  data /dev/sdd(0)\n  [a_cache_cpool_cmeta] /dev/sdd(9)\n",
                                cache, spare);
        QCOMPARE(spare, QStringList{"/dev/sdc"});
        QCOMPARE(cache, QStringList{"/dev/sdd"});
    }

    void volumeLookup_data()
    {
        // found says whether toVolume finds the volume; fstype and crypt are what it should report
        // for it.
        QTest::addColumn<QString>("vg");
        QTest::addColumn<QString>("lv");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("fstype");
        QTest::addColumn<bool>("crypt");
        QTest::newRow("xfs") << "vg1" << "data" << true << "xfs" << false;
        QTest::newRow("crypt ext4") << "vg1" << "secret" << true << "ext4" << true;
        QTest::newRow("raw") << "vg1" << "lun0" << true << "lun" << false;
        // toVolume finds the spare cache even though groups leaves it out of lvs. It has no tags,
        // so fstype comes back empty.
        QTest::newRow("untagged") << "vg1" << "vg1_x_unused_cache" << true << "" << false;
        QTest::newRow("other group") << "vg2" << "data" << false << "" << false;
    }
    void volumeLookup()
    {
        QFETCH(QString, vg);
        QFETCH(QString, lv);
        QFETCH(bool, found);
        // The fake answers the tags query with the recorded colon-separated listing.
        fake->on(kTags, FakeAnswer::fixture("lvs-separator-tags.txt"));
        EkLvm lvm{EkDeviceClaims()};
        // path and fstype start as "unset", so a failed lookup can be shown to leave the
        // out-parameters untouched.
        QString path = "unset", dmpath, fstype = "unset";
        bool crypt = false;
        QCOMPARE(lvm.toVolume(vg, lv, &path, &dmpath, &fstype, &crypt), found);
        if (!found) {
            // On a miss, path must still hold the "unset" value it started with.
            QCOMPARE(path, QString("unset"));
            return;
        }
        // The expected paths are built from the row's group and volume names.
        QCOMPARE(path, "/dev/" + vg + "/" + lv);
        QCOMPARE(dmpath, "/dev/mapper/" + vg + "-" + lv);
        QTEST(fstype, "fstype");
        QTEST(crypt, "crypt");
    }

    void lunBeforeXfsPicksXfs()
    {
        // Given directly to fsTag, the same two tags give "xfs".
        QCOMPARE(EkLvmReport::fsTag({"lun", "xfs"}), QString("xfs"));
        EkLvmReport::Volume v;
        // A line with only four fields, with no tags column, is not taken as a volume.
        QVERIFY(!EkLvmReport::findVolume("  vg1:a:/dev/vg1/a:/dev/mapper/vg1-a\n", "vg1", "a", v));
    }

    void inspectMissingNodes()
    {
        // The recorded lvs JSON with device-mapper paths gives 17 rows, hidden and spare volumes
        // included.
        const QList<QJsonObject> rows = EkLvmReport::lvRows(fixture("lvs-a-json-dmpath.json"));
        QCOMPARE(rows.size(), 17);
        QJsonObject out;
        // The lambda says whether a node exists. With every node present, inspect returns true and
        // adds nothing to out.
        QVERIFY(EkLvmReport::inspect(rows, out, [](const QString &) { return true; }));
        QVERIFY(out.isEmpty());
        // Only the active public volumes are reported; hidden and spare ones still make it false.
        const QSet<QString> missing{"/dev/mapper/vg1-extvol", "/dev/mapper/vg1-data_corig", "/dev/mapper/vg1-vg1_x_unused_cache"};
        // Three nodes are missing, but only the active public one, extvol, is expected in out. The
        // hidden and spare nodes still make the result false.
        QVERIFY(!EkLvmReport::inspect(rows, out, [&](const QString &p) { return !missing.contains(p); }));
        QCOMPARE(out.keys(), QStringList{"/dev/mapper/vg1-extvol"});
        // Each reported entry names its volume under lv.
        QCOMPARE(out.value("/dev/mapper/vg1-extvol").toObject().value("lv").toString(), QString("extvol"));
        // out is cleared so the next call's report is seen on its own.
        out = QJsonObject();
        // A hidden part's node missing on its own makes inspect false, while out stays empty.
        QVERIFY(!EkLvmReport::inspect(rows, out, [](const QString &p) { return p != "/dev/mapper/vg1-data_corig"; }));
        QVERIFY(out.isEmpty());
    }

    void queriesRunTheirTools()
    {
        // Each query's exact argument list is answered from a recording, so a query with other
        // arguments does not get these answers.
        fake->on(kFullreport, FakeAnswer::fixture("lvm-fullreport-thin-cache.json"));
        fake->on({"vgs", "--noheading", "-o", "vg_name"}, FakeAnswer::fixture("vgs-vg_name-full.txt"));
        fake->on({"vgs", "--noheading", "-o", "vg_free", "--units", "b", "vg1"}, FakeAnswer::fixture("vgs-vg_free-bytes.txt"));
        // vgExists asks vgs for one group's name. An answer naming that group counts as existing.
        fake->on({"vgs", "--noheading", "-o", "vg_name", "vg1"}, FakeAnswer::ok("  vg1\n"));
        fake->on({"lvm", "vgs", "--reportformat", "json", "--units", "m", "-a"}, FakeAnswer::fixture("lvm-vgs-json.json"));
        fake->on(kTreeColumns, FakeAnswer::fixture("lsblk-alload-full.json"));
        fake->on({"pvscan"}, FakeAnswer::fixture("pvscan.txt"));
        EkLvm lvm{EkDeviceClaims()};
        QCOMPARE(lvm.lvmAlload().keys(), (QStringList{"vg1", "vg2"}));
        QCOMPARE(lvm.vgNames(), (QStringList{"vg1", "vg2"}));
        // The free space is 939524096 bytes, read from the vg_free-in-bytes recording as in
        // shortForms.
        QCOMPARE(lvm.vgFree("vg1"), Q_INT64_C(939524096));
        QVERIFY(lvm.vgExists("vg1"));
        QCOMPARE(lvm.vgAllist().keys(), (QStringList{"vg1", "vg2"}));
        // toMountPath is static and runs no tool. It gives /mnt/<group>/<volume>.
        QCOMPARE(EkLvm::toMountPath("vg1", "data"), QString("/mnt/vg1/data"));
    }

    // The groups offered to the volume commands leave the system's out: a
    // group whose volume holds a system mount (vg2's share, moved from
    // /mnt/vg2/share to /srv), and with it its disk; none while they cannot
    // be told.
    void systemGroupsAreNotListed()
    {
        // The system-group check combines three answers: the group listing, the lsblk tree and
        // pvscan.
        fake->on({"lvm", "vgs", "--reportformat", "json", "--units", "m", "-a"}, FakeAnswer::fixture("lvm-vgs-json.json"));
        QByteArray tree = fixture("lsblk-alload-full.json");
        // The tree is edited so vg2's share is mounted at /srv/share instead of under /mnt.
        fake->on(kTreeColumns, FakeAnswer::ok(tree.replace("\"/mnt/vg2/share\"", "\"/srv/share\"")));
        fake->on({"pvscan"}, FakeAnswer::fixture("pvscan.txt"), 1);
        EkLvm lvm{EkDeviceClaims()};
        // vg2 holds a system mount, so only vg1 is offered.
        QCOMPARE(lvm.vgAllist().keys(), QStringList{"vg1"});
        // Once pvscan fails, the groups' disks cannot be told apart, and no group at all is
        // offered.
        fake->on({"pvscan"}, FakeAnswer::fail(5, "  Cannot process volume group vg1\n"));
        QCOMPARE(lvm.vgAllist(), QJsonObject());
    }

    void failedToolsGiveEmptyValues()
    {
        // Every tool run fails with status 5, because no call is stubbed here.
        fake->setDefault(FakeAnswer::fail(5, "boom"));
        EkLvm lvm{EkDeviceClaims()};
        QJsonObject out;
        QVERIFY(lvm.lvmAlload().isEmpty());
        QVERIFY(lvm.vgNames().isEmpty());
        QVERIFY(lvm.vgAllist().isEmpty());
        // Each query turns the failure into an empty, false or zero result; none of them throws or
        // reports an error.
        QVERIFY(!lvm.vgDetail("vg1", &out));
        QCOMPARE(lvm.vgFree("vg1"), Q_INT64_C(0));
        QVERIFY(!lvm.vgExists("vg1"));
        QVERIFY(lvm.vgMember("vg1").isEmpty());
        QVERIFY(!lvm.toVolume("vg1", "data"));
        QVERIFY(!lvm.lvInspect(out));
        QVERIFY(out.isEmpty());
    }

    void badNamesReachNoTool()
    {
        // The default answer names vg1, so vgExists would be true if a tool had run. The zero-call
        // check at the end shows every name was refused before any run.
        fake->setDefault(FakeAnswer::ok("  vg1\n"));
        EkLvm lvm{EkDeviceClaims()};
        QJsonObject out;
        // Names with a leading dash, a parent-directory name, a slash, a blank and an empty name.
        for (const QString &name : {QString("-ay"), QString(".."), QString("a/b"), QString("a b"), QString()}) {
            QVERIFY(!lvm.vgExists(name));
            QVERIFY(!lvm.vgDetail(name, &out));
            QVERIFY(lvm.vgMember(name).isEmpty());
            // A bad volume name is refused the same way, even with a valid group.
            QVERIFY(!lvm.toVolume("vg1", name));
        }
        // Not one tool ran for any of these names.
        QCOMPARE(fake->calls().size(), 0);
    }

    void memberDevicesWithInventory()
    {
        fake->on({"pvscan"}, FakeAnswer::fixture("pvscan.txt"));
        fake->on({"lvs", "-a", "-o", "lv_name,devices", "--noheading", "vg1"}, FakeAnswer::fixture("lvs-a-lv_name-devices-vg1.txt"));
        fake->onProgram("lsblk", FakeAnswer::fail(1));  // no inventory: members still listed
        fake->onProgram("pvscan", FakeAnswer::fail(1));
        EkLvm lvm{EkDeviceClaims()};
        const QJsonObject members = lvm.vgMember("vg1");
        QCOMPARE(members.keys(), (QStringList{"/dev/md0", "/dev/sdb", "/dev/sdf"}));
        QCOMPARE(members.value("/dev/sdb").toObject(), (QJsonObject{{"cache", 2}}));
        QCOMPARE(members.value("/dev/md0").toObject(), (QJsonObject{{"cache", 0}}));
    }

    void nameRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "vg1" << true;
        QTest::newRow("all signs") << "a+b_c.d-e" << true;
        QTest::newRow("pts") << "pts" << true;
        // A name of 127 characters is accepted; one of 128 is refused.
        QTest::newRow("127") << QString(127, 'a') << true;
        QTest::newRow("128") << QString(128, 'a') << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dash first") << "-vg" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dotdot") << ".." << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("non-ascii") << "wörd" << false;
        // A name written in LVM's selection syntax is refused.
        QTest::newRow("selection") << "x||lv_name=y" << false;
    }
    void nameRule()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(EkLvm::isValidName(name), valid);
        HX2Error err;
        // checkName gives the same verdict as isValidName and sets err: code 9995 when it refuses,
        // 0 when the name is valid.
        QCOMPARE(EkLvm::checkName(err, name), valid);
        QCOMPARE(err.errcode(), valid ? 0 : 9995);
    }
};

// QTEST_MAIN builds the application and runs every slot of TestLvmReport.
QTEST_MAIN(TestLvmReport)
#include "tst_eklvmreport.moc"
