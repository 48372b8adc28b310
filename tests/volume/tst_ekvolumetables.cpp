// /etc/fstab and /etc/crypttab rewrites, key files, and the removal of a
// group's leftovers, on temporary files (findmnt reading them for real).
#include "fakerunner.h"
#include "hx2file.h"
#include "testutil.h"
#include "ekvolumefiles.h"
#include "ekvolumetables.h"
#include "volumetest.h"
#include "volumetablefiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace EkVolumeTables;

namespace {

// Builds one filesystem object shaped like findmnt's JSON output. The type is always ext4 and freq
// is always 0. A null QJsonValue for uuid, source or options stands for the member findmnt leaves
// null, for example a tagged device that is not present.
QJsonObject mnt(const QJsonValue &uuid, const QJsonValue &source, const QString &target, const QJsonValue &options = "defaults",
                int passno = 0)
{
    return QJsonObject{{"uuid", uuid}, {"source", source}, {"target", target}, {"fstype", "ext4"}, {"options", options},
                       {"freq", 0}, {"passno", passno}};
}

// Returns the permission bits, including setuid, setgid and sticky, with the file type masked off
// by 07777. A path that cannot be stat'ed gives -1, which differs from any mode, so a missing file
// fails every mode comparison.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

class TestVolumeTables : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so every test function works under the same temporary
    // directory that init hands to volumeTablesIn.
    QTemporaryDir m_dir;
    // Installed afresh by init for each test function. Its rules decide how each program call is
    // answered, and its record of calls is what the tests count.
    std::shared_ptr<FakeRunner> fake;

private slots:
    void init()
    {
        volumeTablesIn(m_dir.path(), "tolvik/etc/cryptlvm");
        fake = FakeRunner::install();
        fake->onProgram("findmnt", FakeAnswer(), -1);
        fake->clearRules();
        // Every findmnt call runs the real program, so the rewrites read findmnt's actual view of
        // the temporary tables.
        fake->onCall([](const QStringList &a) { return a.first() == "findmnt"; }, passThrough);
        // systemctl is answered as a success, so no real daemon-reload runs; the calls are only
        // recorded.
        fake->onProgram("systemctl", FakeAnswer::ok());
    }
    // Removing the runner after each test lets the next init start from a new one with no recorded
    // calls.
    void cleanup() { FakeRunner::uninstall(); }

    void names()
    {
        // The mapping name is group and volume joined by a dash, with a "_crypt" suffix.
        QCOMPARE(mappingName("vg1", "data"), QString("vg1-data_crypt"));
        // Device-mapper's doubling keeps a-b/c and a/b-c apart.
        QCOMPARE(mappingName("a-b", "c"), QString("a--b-c_crypt"));
        // The reverse case of the previous line: the dash in the volume name is doubled instead.
        QCOMPARE(mappingName("a", "b-c"), QString("a-b--c_crypt"));
        QCOMPARE(mappingPath("vg1", "data"), QString("/dev/mapper/vg1-data_crypt"));
        // Key files sit in keyDir, named after the mapping with an "lvm." prefix and a ".pass"
        // suffix.
        QCOMPARE(keyFile("vg1-data_crypt"), paths().keyDir + "/lvm.vg1-data_crypt.pass");
        // A blank becomes \040, a tab \011, a backslash \134 and a newline \012, the octal escapes
        // fstab readers decode.
        QCOMPARE(escapeField("/mnt/a b\tc\\d\ne"), QString("/mnt/a\\040b\\011c\\134d\\012e"));
    }

    // The rewrite owns only the older entries of the new entry's source
    // (found by their own first field, or by findmnt's view of the line);
    // every other line stays as the file has it, byte for byte, whether
    // findmnt could read it or not.
    void fstabRewrite_data()
    {
        // Columns: the old file text; whether findmnt produced a view; that view's filesystems
        // array; the expected return value; and the expected output.
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<bool>("viewOk");
        QTest::addColumn<QJsonArray>("view");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("expected");
        // The new entry as rendered. It is always the last line and is never followed by a
        // newline.
        const QByteArray tail = "/dev/mapper/vg1-new /mnt/vg1/new xfs nofail,defaults,usrquota,grpquota 0 0";
        const QByteArray recorded = fixture("etc-fstab-input.txt");
        // A newline is inserted before the tail only when the last kept line does not already end
        // with one; rows whose old text ends in "\n" get none.
        QTest::newRow("recorded table") << recorded << true << fixtureJson("findmnt-seJ-fstab.json").value("filesystems").toArray()
                                        << true << recorded + "\n" + tail;
        // No line has the new source, so blank lines, indented comments, tab-separated fields and
        // a four-field line all survive unchanged. The view's null uuid and null options do not
        // matter.
        QTest::newRow("every line kept as written")
            << QByteArray("/dev/sda2 / ext4 defaults 0 1\n\n# one\n/dev/md/root /srv ext4 defaults 0 2\n  # two\n"
                          "server:/exp /nfs nfs defaults 0 0\n/dev/sdb1\t/data  ext4 defaults\n")
            << true
            << QJsonArray{mnt("u-root", "/dev/sda2", "/", "defaults", 1), mnt("u-md", "/dev/md/root", "/srv", "defaults", 2),
                          mnt(QJsonValue(), "server:/exp", "/nfs"), mnt("u-b", "/dev/sdb1", "/data", QJsonValue())}
            << true
            << QByteArray("/dev/sda2 / ext4 defaults 0 1\n\n# one\n/dev/md/root /srv ext4 defaults 0 2\n  # two\n"
                          "server:/exp /nfs nfs defaults 0 0\n/dev/sdb1\t/data  ext4 defaults\n")
                   + tail;
        // The view has three entries for five lines. "broken" and "LABEL=a" have no entry and
        // stay. The UUID=u-new line goes because findmnt resolves it to /dev/mapper/vg1-new.
        QTest::newRow("lines findmnt skipped")
            << QByteArray("/dev/sdb1 /data ext4 defaults 0 0\nbroken\nUUID=u-new /mnt/old xfs defaults 0 0\nLABEL=a\n"
                          "/dev/sdc1 /y ext4 defaults 0 0")
            << true
            << QJsonArray{mnt("u-b", "/dev/sdb1", "/data"), mnt("u-new", "/dev/mapper/vg1-new", "/mnt/old"), mnt(QJsonValue(), "/dev/sdc1", "/y")}
            << true << QByteArray("/dev/sdb1 /data ext4 defaults 0 0\nbroken\nLABEL=a\n/dev/sdc1 /y ext4 defaults 0 0\n") + tail;
        // The escaped blank in the file corresponds to "/mnt/my dir" in the view. Both sources are
        // null, since the tagged devices are absent, so neither line can equal the new source and
        // both stay.
        QTest::newRow("blanks in mount point, absent tagged devices")
            << QByteArray("LABEL=gone /mnt/x ext4 defaults 0 0\nUUID=u-gone /mnt/my\\040dir ext4 defaults 0 2\n") << true
            << QJsonArray{mnt(QJsonValue(), QJsonValue(), "/mnt/x"), mnt("u-gone", QJsonValue(), "/mnt/my dir", "defaults", 2)} << true
            << QByteArray("LABEL=gone /mnt/x ext4 defaults 0 0\nUUID=u-gone /mnt/my\\040dir ext4 defaults 0 2\n") + tail;
        // The line naming the new source directly is dropped even though its mount point differs.
        // The remaining line gets the separating newline.
        QTest::newRow("same source replaced")
            << QByteArray("/dev/mapper/vg1-new /mnt/old xfs defaults 0 0\n/dev/sdb1 /data ext4 defaults 0 0")
            << true << QJsonArray{mnt("u-new", "/dev/mapper/vg1-new", "/mnt/old"), mnt("u-b", "/dev/sdb1", "/data")} << true
            << QByteArray("/dev/sdb1 /data ext4 defaults 0 0\n") + tail;
        // The UUID line has only a tag in its first field, so it is recognised through the view's
        // source for it.
        QTest::newRow("same source by its uuid")
            << QByteArray("UUID=u-new /mnt/old xfs defaults 0 0\n# c\n/dev/sdb1 /data ext4 defaults 0 0\n")
            << true << QJsonArray{mnt("u-new", "/dev/mapper/vg1-new", "/mnt/old"), mnt("u-b", "/dev/sdb1", "/data")} << true
            << QByteArray("# c\n/dev/sdb1 /data ext4 defaults 0 0\n") + tail;
        // Even with an empty view, a line whose own first field is the new source is dropped.
        QTest::newRow("same source as the file names it, findmnt reading none")
            << QByteArray("# c\n/dev/mapper/vg1-new /mnt/vg1/new xfs defaults 0 0\n") << true << QJsonArray() << true
            << QByteArray("# c\n") + tail;
        // A different mapper path is not the new source, so its line is kept.
        QTest::newRow("a mapper path keeps its source on a later rewrite")
            << QByteArray("/dev/mapper/vg1-old /mnt/vg1/old ext4 defaults 0 0") << true
            << QJsonArray{mnt("u-old", "/dev/mapper/vg1-old", "/mnt/vg1/old")} << true
            << QByteArray("/dev/mapper/vg1-old /mnt/vg1/old ext4 defaults 0 0\n") + tail;
        // Without a view, a file with entry lines cannot be checked for the source, so the call
        // fails and out stays empty.
        QTest::newRow("no view of a file with entries") << QByteArray("# c\n/dev/sdb1 /data ext4 defaults 0 0\n") << false
                                                       << QJsonArray() << false << QByteArray();
        // Comments and blank lines need no view, so a file holding only these can still be
        // rewritten.
        QTest::newRow("no view of a file of comments") << QByteArray("# c\n\n") << false << QJsonArray() << true
                                                      << QByteArray("# c\n\n") + tail;
        // An empty file yields the tail alone, with no leading newline.
        QTest::newRow("empty file") << QByteArray() << false << QJsonArray() << true << tail;
        // The view's entry has mount point /mnt/z and the line has /mnt/y, so the entry's source
        // is not taken for this line, and the line stays.
        QTest::newRow("a view that does not fit the file") << QByteArray("PARTUUID=x /mnt/y ext4 defaults 0 0\n") << true
                                                           << QJsonArray{mnt(QJsonValue(), "/dev/mapper/vg1-new", "/mnt/z")} << true
                                                           << QByteArray("PARTUUID=x /mnt/y ext4 defaults 0 0\n") + tail;
    }
    void fstabRewrite()
    {
        QFETCH(QByteArray, old);
        QFETCH(bool, viewOk);
        QFETCH(QJsonArray, view);
        QFETCH(bool, ok);
        QByteArray out;
        // The fields are source, mount point, type, options, freq and passno, in the order they
        // appear in tail. The same entry is used for every row.
        FstabEntry entry{"/dev/mapper/vg1-new", "/mnt/vg1/new", "xfs", "nofail,defaults,usrquota,grpquota", 0, 0};
        QCOMPARE(fstabText(out, old, viewOk, view, entry), ok);
        QTEST(out, "expected");
    }

    void newEntryRendering()
    {
        QByteArray out;
        // Empty options are written as "defaults", and the blank in the mount point is escaped.
        QVERIFY(fstabText(out, QByteArray(), true, QJsonArray(), FstabEntry{"/dev/x", "/mnt/a b", "ext4", QString(), 0, 0}));
        QCOMPARE(out, QByteArray("/dev/x /mnt/a\\040b ext4 defaults 0 0"));
        // An empty source is refused.
        QVERIFY(!fstabText(out, QByteArray(), true, QJsonArray(), FstabEntry{"", "/mnt/a", "ext4", "defaults", 0, 0}));
        // A mount point made only of a blank is refused as well.
        QVERIFY(!fstabText(out, QByteArray(), true, QJsonArray(), FstabEntry{"/dev/x", " ", "ext4", "defaults", 0, 0}));
    }

    // What findmnt reports is only used to find the lines the rewrite
    // replaces, never written: a NUL or odd numbers in its view cannot reach
    // the table.
    void viewNeverWritten_data()
    {
        // key names the member of findmnt's object to overwrite; value is the odd value put there.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        // The explicit length of 11 keeps the embedded NUL, which a plain C string would end at.
        QTest::newRow("NUL in options") << "options" << QJsonValue(QString::fromUtf8("defaults\0,ro", 11));
        QTest::newRow("line break in dump") << "freq" << QJsonValue("2\n/dev/evil / ext4 defaults");
        QTest::newRow("blank in pass") << "passno" << QJsonValue("1 2");
        QTest::newRow("sign") << "freq" << QJsonValue("-1");
        QTest::newRow("fraction") << "freq" << QJsonValue(1.5);
        QTest::newRow("carriage returns in source") << "source" << QJsonValue("\r\r/dev/sdb1");
    }
    void viewNeverWritten()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        // Apart from the overwritten member, the view entry matches the file's only line, which
        // does not hold the new source.
        QJsonObject odd = mnt("u", "/dev/sdb1", "/data");
        odd.insert(key, value);
        QByteArray out;
        QVERIFY(fstabText(out, "/dev/sdb1 /data ext4 defaults 0 0\n", true, QJsonArray{odd},
                          FstabEntry{"/dev/x", "/mnt/x", "ext4", "defaults", 0, 0}));
        // The kept line is the file's own bytes, not a line rebuilt from the view, so the odd
        // value never appears.
        QCOMPARE(out, QByteArray("/dev/sdb1 /data ext4 defaults 0 0\n/dev/x /mnt/x ext4 defaults 0 0"));
    }

    // Control characters in the new entry's fields are written in octal, as
    // the mount tools read them, so no reader trims them away or breaks the
    // line there; a NUL is refused.
    void controlCharactersEscaped()
    {
        QByteArray out;
        // The literal is split before "b" because "\x01b" would be read as the single hex escape
        // 0x1b.
        QVERIFY(fstabText(out, "", true, QJsonArray(),
                          FstabEntry{"\r\r/dev/mapper/vg2-share", "/mnt/vg2/a\x7f\x01" "b", "ext4", "defaults", 0, 0}));
        // Carriage return becomes \015, DEL \177 and 0x01 \001.
        QCOMPARE(out, QByteArray("\\015\\015/dev/mapper/vg2-share /mnt/vg2/a\\177\\001b ext4 defaults 0 0"));
        // unescapeField turns the octal escapes back into the original characters.
        QCOMPARE(unescapeField("\\015\\015/dev/mapper/vg2-share"), QString("\r\r/dev/mapper/vg2-share"));
        // out is preset so the next line can show that a refused entry leaves it untouched.
        out = "untouched";
        // The length of 8 keeps the NUL inside the source.
        QVERIFY(!fstabText(out, "", true, QJsonArray(), FstabEntry{QString::fromUtf8("/dev/x\0y", 8), "/mnt/x", "ext4", "defaults", 0, 0}));
        QCOMPARE(out, QByteArray("untouched"));
    }

    // findmnt's entries; output repeating a member name is unreadable.
    void findmntOutput_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("entries");
        // The recorded fixture lists nine filesystems.
        QTest::newRow("recorded") << fixture("findmnt-seJ-fstab.json") << true << 9;
        // A document without a filesystems member still parses; it simply has no entries.
        QTest::newRow("no filesystems") << QByteArray("{}") << true << 0;
        QTest::newRow("not json") << QByteArray("findmnt: can't read") << false << 0;
        // The document repeats the "filesystems" member, which makes it unreadable, so ok is
        // false.
        QTest::newRow("repeated name") << QByteArray("{\"filesystems\":[{\"target\":\"/a\"}],\"filesystems\":[]}") << false << 0;
    }
    void findmntOutput()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, entries);
        bool ok = false;
        // The size is checked even when parsing fails; in every failing row it is zero.
        QCOMPARE(findmntEntries(json, &ok).size(), entries);
        QTEST(ok, "ok");
    }

    // Rewrites keep the lines they do not change byte for byte, whatever
    // their encoding (a Latin-1 mount point stays the directory it names).
    void foreignBytesKept()
    {
        // 0xE9 on its own is not valid UTF-8, so any round trip through text decoding would change
        // these bytes.
        const QByteArray latin1 = "/dev/sdc1 /mnt/caf\xe9 ext4 defaults 0 0";
        const QByteArray comment = "# r\xe9sum\xe9";
        QStringList mountPoints;
        // Both vg1 mapper lines go. The kept text ends at the Latin-1 line, without the newline
        // that followed it.
        QCOMPARE(fstabWithoutGroup(comment + "\n" + latin1 + "\n/dev/mapper/vg1-a /mnt/vg1/a ext4 defaults 0 0\n"
                                   + "/dev/mapper/vg1-b /mnt/vg1/my\\040b xfs defaults 0 0", "vg1", &mountPoints),
                 comment + "\n" + latin1);
        // Where the group's volumes were mounted, as the kernel names the path.
        QCOMPARE(mountPoints, (QStringList{"/mnt/vg1/a", "/mnt/vg1/my b"}));
        // Only the group's mapping line is removed; the line with the non-UTF-8 name stays intact.
        QCOMPARE(crypttabWithoutGroup(comment + "\nc\xe9 /dev/sdc /k\nvg1-a_crypt /dev/vg1/a /k2", "vg1"), comment + "\nc\xe9 /dev/sdc /k");
        // The new crypttab line is joined to the old text with a newline.
        QCOMPARE(crypttabText(comment + "\nc\xe9 /dev/sdc /k", "vg1-a_crypt", "/dev/vg1/a", "/k2"),
                 comment + "\nc\xe9 /dev/sdc /k\nvg1-a_crypt /dev/vg1/a /k2");
        QByteArray out;
        // The comment line stays byte for byte ahead of the new entry, as in the other rewrites.
        QVERIFY(fstabText(out, comment + "\n", true, QJsonArray(), FstabEntry{"/dev/x", "/mnt/x", "ext4", "defaults", 0, 0}));
        QCOMPARE(out, comment + "\n/dev/x /mnt/x ext4 defaults 0 0");
    }

    // A group's removal leaves a key file that a line kept names too.
    void sharedKeyFileKept()
    {
        const QString key = keyFile("vg1-a_crypt");
        QStringList keys;
        // Two lines name the same key file. Only the first line belongs to the group.
        const QByteArray text = ("vg1-a_crypt /dev/vg1/a " + key + "\nother /dev/sdc " + key + " luks\n").toUtf8();
        QCOMPARE(crypttabWithoutGroup(text, "vg1", &keys), ("other /dev/sdc " + key + " luks\n").toUtf8());
        // The other line still names the key, so nothing is reported for deletion.
        QVERIFY(keys.isEmpty());
        // Once only the group's line names the key, it is returned for deletion and the text
        // becomes empty.
        QCOMPARE(crypttabWithoutGroup(("vg1-a_crypt /dev/vg1/a " + key).toUtf8(), "vg1", &keys), QByteArray());
        QCOMPARE(keys, QStringList{key});
    }

    // The whole rewrite with the real findmnt, then read back by findmnt.
    void appendThroughFindmnt()
    {
        // findmnt skips the line it cannot parse and exits 0: the line stays.
        QVERIFY(HX2File::saveText("# keep\nUUID=0b5e4e2c-0000-4000-8000-000000000000 /mnt/my\\040dir ext4 defaults 0 2\n\nbroken\n",
                                  paths().fstab));
        // The mode is set before appending so the check further down shows that the rewrite keeps
        // it.
        QVERIFY(::chmod(QFile::encodeName(paths().fstab).constData(), 0640) == 0);
        QVERIFY(fstabAppend(FstabEntry{"/dev/mapper/vg1-a", "/mnt/vg1/a", "ext4", "nofail,defaults", 0, 0}));
        // The blank in the mount point is written as \040.
        QVERIFY(fstabAppend(FstabEntry{"/dev/mapper/vg1-b", "/mnt/vg1/b b", "xfs", "nofail", 0, 0}));
        // The old text already ends in a newline, so none is added. The last entry has no trailing
        // newline.
        QCOMPARE(HX2File::readAll(paths().fstab),
                 QByteArray("# keep\nUUID=0b5e4e2c-0000-4000-8000-000000000000 /mnt/my\\040dir ext4 defaults 0 2\n\nbroken\n"
                            "/dev/mapper/vg1-a /mnt/vg1/a ext4 nofail,defaults 0 0\n/dev/mapper/vg1-b /mnt/vg1/b\\040b xfs nofail 0 0"));
        QCOMPARE(modeOf(paths().fstab), 0640);
        // Reading the file back with the real findmnt shows the escaped mount point decoded to a
        // blank.
        const ProgramRun r = runProgram("findmnt", {"-sJ", "--tab-file", paths().fstab, "-o", "TARGET"});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains("\"/mnt/vg1/b b\""));
        // QTRY_COMPARE is needed because the reloads are detached and are counted after they
        // start; one reload is expected for each append.
        QTRY_COMPARE(fake->count({"systemctl", "daemon-reload"}), 2);
        for (const HX2ProcessCall &call : fake->calls()) {
            if (call.program == "systemctl")
                QCOMPARE(call.mode, HX2ProcessCall::Detached);
        }
        // A table findmnt cannot read (an entry line it rejects: no view) stays.
        fake->clearRules();
        // findmnt now exits 1, so there is no view. The file holds entry lines, so the append is
        // refused and the file keeps its bytes.
        fake->onProgram("findmnt", FakeAnswer::fail(1));
        const QByteArray before = HX2File::readAll(paths().fstab);
        QVERIFY(!fstabAppend(FstabEntry{"/dev/mapper/vg1-c", "/mnt/vg1/c", "ext4", "defaults", 0, 0}));
        QCOMPARE(HX2File::readAll(paths().fstab), before);
    }

    // An older line of the same container (three fields or more, parted by
    // single blanks, the second the device) makes way for the new one;
    // every other line is kept, trimmed, a tab-separated or two-field line
    // of the same device too; blank lines go.
    void crypttabRewrite()
    {
        // The sample mixes a padded comment, a blank line, an older line for /dev/vg1/data, the
        // new name on another device, a tab-separated line and an unrelated four-field line.
        const QByteArray old = "  # comment  \n\nold-x /dev/vg1/data /k1\nvg1-data_crypt /dev/vg1/other /k2\nkeep\t/dev/vg1/data\t/k3\n"
                               "other /dev/vg2/x /k4 luks\n";
        // The comment is trimmed and the blank line is dropped. Of the lines naming /dev/vg1/data,
        // only old-x is replaced; the tab-separated line stays.
        QCOMPARE(crypttabText(old, "vg1-data_crypt", "/dev/vg1/data", "/k"),
                 QByteArray("# comment\nvg1-data_crypt /dev/vg1/other /k2\nkeep\t/dev/vg1/data\t/k3\nother /dev/vg2/x /k4 luks\n"
                            "vg1-data_crypt /dev/vg1/data /k"));
        QCOMPARE(crypttabText(QByteArray(), "vg1-data_crypt", "/dev/vg1/data", "/k"), QByteArray("vg1-data_crypt /dev/vg1/data /k"));
        // The two-field and one-field lines stay. The padded "y" line, whose second field is
        // /dev/vg1/data, is replaced by the new line.
        QCOMPARE(crypttabText("vg1-data_crypt /dev/vg1/old\nx /dev/vg1/data\nvg1-data_crypt\ny  /dev/vg1/data  /k9 luks \n",
                              "vg1-data_crypt", "/dev/vg1/data", "/k"),
                 QByteArray("vg1-data_crypt /dev/vg1/old\nx /dev/vg1/data\nvg1-data_crypt\nvg1-data_crypt /dev/vg1/data /k"));
    }

    void keyFileAndCrypttab_data()
    {
        QTest::addColumn<QString>("pwd");
        // The passwords hold blanks, quotes, a backslash, shell metacharacters and non-ASCII
        // characters, so they check that the key is stored exactly.
        QTest::newRow("recorded") << QString::fromUtf8("pa ss$\"\\wörd");
        QTest::newRow("all blank") << "   ";
        QTest::newRow("quotes") << "'\"`$(x)";
    }
    void keyFileAndCrypttab()
    {
        QFETCH(QString, pwd);
        QVERIFY(crypttabAppend("vg1", "data", "/dev/vg1/data", pwd));
        const QString key = paths().keyDir + "/lvm.vg1-data_crypt.pass";
        // The key file holds exactly the password's UTF-8 bytes, with no trailing newline.
        QCOMPARE(HX2File::readAll(key), pwd.toUtf8());
        // The key file is readable only by its owner, and its directory is limited to the owner as
        // well.
        QCOMPARE(modeOf(key), 0600);
        QCOMPARE(modeOf(paths().keyDir), 0700);
        struct stat st;
        // The key file must belong to uid 0, so this test expects to run as root.
        QVERIFY(::stat(QFile::encodeName(key).constData(), &st) == 0 && st.st_uid == 0);
        // The crypttab line names the mapping, the container and the key file path.
        QCOMPARE(HX2File::readAll(paths().crypttab), ("vg1-data_crypt /dev/vg1/data " + key).toUtf8());
        // The reload is detached, so the count is polled until it appears.
        QTRY_VERIFY(fake->count({"systemctl", "daemon-reload"}) >= 1);
    }

    void keyDirectoryTightened()
    {
        QDir().mkpath(paths().keyDir);
        // The directory starts out wider than 0700, so the check below shows that writeKeyFile
        // narrows it.
        QVERIFY(::chmod(QFile::encodeName(paths().keyDir).constData(), 0755) == 0);
        QVERIFY(writeKeyFile(paths().keyDir + "/k", "x"));
        QCOMPARE(modeOf(paths().keyDir), 0700);
        // A symbolic link in place of the directory is refused.
        const QString link = m_dir.filePath("linkdir");
        // The link points at an existing directory, yet writing a key through it still fails.
        QVERIFY(QFile::link(m_dir.path(), link));
        QVERIFY(!writeKeyFile(link + "/k", "x"));
    }

    void groupEntriesRemoved()
    {
        // The fstab holds two vg1 lines, one of them a UUID line tied to the group only by its
        // mount point under /mnt/vg1. It also holds a vg10 line and a root line.
        QVERIFY(HX2File::saveText("# c\n/dev/mapper/vg1-a /mnt/vg1/a ext4 defaults 0 0\nUUID=u /mnt/vg1/b\\040c xfs nofail 0 0\n"
                                  "/dev/mapper/vg10-a /mnt/vg10/a ext4 defaults 0 0\n/dev/sda1 / ext4 defaults 0 1",
                                  paths().fstab));
        QVERIFY(crypttabAppend("vg1", "a", "/dev/vg1/a", "p"));
        // Group "vg1-x" maps to "vg1--x-a_crypt". The doubled dash keeps it from being read as a
        // volume of vg1.
        QVERIFY(crypttabAppend("vg1-x", "a", "/dev/vg1-x/a", "p"));
        QVERIFY(removeGroup("vg1"));
        // The vg10 line stays, so the group name must match as a whole, not as a prefix.
        QCOMPARE(HX2File::readAll(paths().fstab),
                 QByteArray("# c\n/dev/mapper/vg10-a /mnt/vg10/a ext4 defaults 0 0\n/dev/sda1 / ext4 defaults 0 1"));
        QCOMPARE(HX2File::readAll(paths().crypttab),
                 ("vg1--x-a_crypt /dev/vg1-x/a " + paths().keyDir + "/lvm.vg1--x-a_crypt.pass").toUtf8());
        // The removed group's key file is deleted; the other group's key file is kept.
        QVERIFY(!QFile::exists(paths().keyDir + "/lvm.vg1-a_crypt.pass"));
        QVERIFY(QFile::exists(paths().keyDir + "/lvm.vg1--x-a_crypt.pass"));
    }

    void leftoverLinks()
    {
        // The fake sysfs name ties dm-0 to volume "data" of group vg1.
        fake->setSystemFile("/sys/block/dm-0/dm/name", "vg1-data\n");
        const QString links = m_dir.filePath("dev/vg1");
        QDir().mkpath(links);
        // A relative link into the parent directory, the form the removal accepts.
        QVERIFY(QFile::link("../dm-0", links + "/data"));
        QVERIFY(EkVolumeFiles::groupLinksOnly(links, "vg1"));
        QVERIFY(EkVolumeFiles::removeLinkDir(links, "vg1"));
        QVERIFY(!QFileInfo::exists(links));
        // A directory holding anything but links ("pts", "shm", ...) stays.
        const QString pts = m_dir.filePath("dev/pts");
        QDir().mkpath(pts);
        QVERIFY(QFile::link("../dm-0", pts + "/l"));
        QVERIFY(HX2File::saveText("x", pts + "/0"));
        // A directory holding a regular file is not removed, and neither of its entries is
        // touched.
        QVERIFY(!EkVolumeFiles::removeLinkDir(pts, "pts"));
        QVERIFY(QFileInfo::exists(pts + "/0"));
        QVERIFY(QFileInfo(pts + "/l").isSymLink());
        // A node that is not a directory stays.
        const QString node = m_dir.filePath("dev/null");
        // A regular file stands where a directory is expected.
        QVERIFY(HX2File::saveText("", node));
        QVERIFY(!EkVolumeFiles::removeLinkDir(node, "null"));
        QVERIFY(QFileInfo::exists(node));
        // An absent directory counts as holding only the group's links, and "removing" it
        // succeeds.
        QVERIFY(EkVolumeFiles::groupLinksOnly(m_dir.filePath("dev/none"), "none"));
        QVERIFY(EkVolumeFiles::removeLinkDir(m_dir.filePath("dev/none"), "none"));
    }

    // Only LVM's links of the group's own volumes make /dev/<vg> a group's
    // leftover: udev's links of named arrays (/dev/md), of every block
    // device (/dev/block) or of another group stay, and the name is refused.
    void onlyTheGroupsLinks_data()
    {
        QTest::addColumn<QString>("vg");
        QTest::addColumn<QStringList>("links");  // name=target
        QTest::addColumn<bool>("ours");
        QTest::newRow("its volumes") << "vg1" << QStringList{"data=../dm-3", "tvol=../dm-4"} << true;
        // dm-99999 has no sysfs name, yet a link to it still counts as the group's.
        QTest::newRow("volumes gone") << "vg1" << QStringList{"data=../dm-99999"} << true;
        // The group "vg-a" appears in the mapper name as "vg--a".
        QTest::newRow("dashes doubled") << "vg-a" << QStringList{"x=../dm-6"} << true;
        QTest::newRow("named arrays") << "md" << QStringList{"home=../md127"} << false;
        QTest::newRow("every block device") << "block" << QStringList{"8:0=../sda", "253:3=../dm-3"} << false;
        // dm-5 belongs to vg10, so one foreign link is enough to keep the directory.
        QTest::newRow("another group") << "vg1" << QStringList{"data=../dm-3", "x=../dm-5"} << false;
        // dm-6's name "vg--a-x" belongs to group vg-a, not to vg.
        QTest::newRow("a group of a longer name") << "vg" << QStringList{"a=../dm-6"} << false;
        // dm-7's name is exactly "vg1", with no volume part after a dash.
        QTest::newRow("a prefix of the name") << "vg1" << QStringList{"a=../dm-7"} << false;
        QTest::newRow("absolute link") << "vg1" << QStringList{"data=/dev/dm-3"} << false;
        QTest::newRow("not a node name") << "vg1" << QStringList{"data=../dm-3x"} << false;
        // An empty directory is not the group's, unlike an absent one.
        QTest::newRow("empty") << "vg1" << QStringList() << false;
    }
    void onlyTheGroupsLinks()
    {
        QFETCH(QString, vg);
        QFETCH(QStringList, links);
        QFETCH(bool, ours);
        // These sysfs names cover the groups vg1, vg10 and vg-a, plus a name without a volume.
        fake->setSystemFile("/sys/block/dm-3/dm/name", "vg1-data\n");
        fake->setSystemFile("/sys/block/dm-4/dm/name", "vg1-tvol\n");
        fake->setSystemFile("/sys/block/dm-5/dm/name", "vg10-x\n");
        fake->setSystemFile("/sys/block/dm-6/dm/name", "vg--a-x\n");
        fake->setSystemFile("/sys/block/dm-7/dm/name", "vg1\n");
        const QString dir = m_dir.filePath("dev/" + vg);
        // Clears what an earlier row may have left, since all rows share m_dir.
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        for (const QString &l : links)
            QVERIFY(QFile::link(l.section('=', 1), dir + "/" + l.section('=', 0, 0)));
        QCOMPARE(EkVolumeFiles::groupLinksOnly(dir, vg), ours);
        // Removal succeeds exactly when the directory holds only the group's links, and only then
        // is the directory gone.
        QCOMPARE(EkVolumeFiles::removeLinkDir(dir, vg), ours);
        QCOMPARE(QFileInfo::exists(dir), !ours);
        QDir(dir).removeRecursively();
    }

    // Of a group's mount tree only the empty directories the agent made
    // for its volumes go, and the tree itself once it is empty: never a
    // file, a directory it did not make, or anything through a link.
    void mountDirsRemovedOnlyWhenEmpty()
    {
        const QString root = m_dir.filePath("mnt/backup");
        QVERIFY(QDir().mkpath(root + "/data"));
        QVERIFY(QDir().mkpath(root + "/share"));
        QVERIFY(QDir().mkpath(root + "/etc-copy"));
        QVERIFY(HX2File::saveText("root:x:0:0::/root:/bin/sh\n", root + "/etc-copy/passwd"));
        QVERIFY(HX2File::saveText("kept", root + "/share/file"));
        // The tree holds files, so it is not free.
        QVERIFY(!EkVolumeFiles::mountTreeFree(root));
        // "data" is empty and goes. "share" holds a file and stays. "gone" does not exist.
        // "../backup" and ".." are not followed. "etc-copy" is not listed, so it is left alone.
        const QStringList kept = EkVolumeFiles::removeMountDirs(root, {"data", "share", "gone", "../backup", ".."});
        // The result lists what stayed: "share", then the root, which is still not empty.
        QCOMPARE(kept, (QStringList{root + "/share", root}));
        QVERIFY(!QFileInfo::exists(root + "/data"));
        QCOMPARE(HX2File::readAll(root + "/share/file"), QByteArray("kept"));
        QCOMPARE(HX2File::readAll(root + "/etc-copy/passwd"), QByteArray("root:x:0:0::/root:/bin/sh\n"));

        // The tree as a link is not followed: its target keeps its empty
        // directories.
        const QString elsewhere = m_dir.filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere + "/data"));
        const QString link = m_dir.filePath("mnt/linked");
        QVERIFY(QFile::link(elsewhere, link));
        QVERIFY(!EkVolumeFiles::mountTreeFree(link));
        // The link is reported as kept and nothing is removed through it.
        QCOMPARE(EkVolumeFiles::removeMountDirs(link, {"data"}), QStringList{link});
        QVERIFY(QFileInfo(elsewhere + "/data").isDir());

        // Empty and absent trees are free, and an empty one goes.
        const QString empty = m_dir.filePath("mnt/empty");
        QVERIFY(QDir().mkpath(empty));
        QVERIFY(EkVolumeFiles::mountTreeFree(empty));
        QVERIFY(EkVolumeFiles::mountTreeFree(m_dir.filePath("mnt/none")));
        // An empty root is removed and nothing is reported as kept.
        QCOMPARE(EkVolumeFiles::removeMountDirs(empty, {}), QStringList());
        QVERIFY(!QFileInfo::exists(empty));
        // Once the tree is absent, the call again reports nothing kept.
        QCOMPARE(EkVolumeFiles::removeMountDirs(empty, {"data"}), QStringList());
    }
};

// QTRY macros need a running QCoreApplication, so the test builds its own main instead of using
// QTEST_MAIN.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TestVolumeTables tc;
    // Records this source file's path for QTest's lookup of test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_ekvolumetables.moc"
