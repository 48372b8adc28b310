// /etc/fstab and /etc/crypttab rewrites, key files, and the removal of a
// group's leftovers, on temporary files (findmnt reading them for real).
#include "fakerunner.h"
#include "hx2file.h"
#include "testutil.h"
#include "volumefiles.h"
#include "volumetables.h"
#include "volumetest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace EkVolumeTables;

namespace {

QJsonObject mnt(const QJsonValue &uuid, const QJsonValue &source, const QString &target, const QJsonValue &options = "defaults",
                int passno = 0)
{
    return QJsonObject{{"uuid", uuid}, {"source", source}, {"target", target}, {"fstype", "ext4"}, {"options", options},
                       {"freq", 0}, {"passno", passno}};
}

// Returns only the permission bits of the path (mode masked with 07777), or -1 when stat fails, so
// a missing file never matches an expected mode such as 0600.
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
    // Lives as long as the test object. Each init removes only fstab and crypttab, so key files
    // and trees made by earlier test functions are still on disk in later ones.
    QTemporaryDir m_dir;
    std::shared_ptr<FakeRunner> fake;

private slots:
    // Runs before every test function. It points every table path into the temporary directory, so
    // nothing under /etc is touched.
    void init()
    {
        paths().fstab = m_dir.filePath("fstab");
        paths().crypttab = m_dir.filePath("crypttab");
        paths().keyDir = m_dir.filePath("tolvik/etc/cryptlvm");
        QFile::remove(paths().fstab);
        QFile::remove(paths().crypttab);
        // The fake is installed anew for each test and uninstalled in cleanup. After its rules are
        // cleared, findmnt calls pass through to the real program, and systemctl gets a success
        // answer, so daemon reloads are recorded but never run.
        fake = FakeRunner::install();
        fake->onProgram("findmnt", FakeAnswer(), -1);
        fake->clearRules();
        fake->onCall([](const QStringList &a) { return a.first() == "findmnt"; }, passThrough);
        fake->onProgram("systemctl", FakeAnswer::ok());
    }
    void cleanup() { FakeRunner::uninstall(); }

    // mappingName doubles each hyphen inside the group and volume names, joins them with one
    // hyphen and adds _crypt. For example, "a-b","c" gives "a--b-c_crypt".
    void names()
    {
        QCOMPARE(mappingName("vg1", "data"), QString("vg1-data_crypt"));
        // Device-mapper's doubling keeps a-b/c and a/b-c apart.
        QCOMPARE(mappingName("a-b", "c"), QString("a--b-c_crypt"));
        QCOMPARE(mappingName("a", "b-c"), QString("a-b--c_crypt"));
        QCOMPARE(mappingPath("vg1", "data"), QString("/dev/mapper/vg1-data_crypt"));
        // Key files live under keyDir and are named lvm.<mapping>.pass.
        QCOMPARE(keyFile("vg1-data_crypt"), paths().keyDir + "/lvm.vg1-data_crypt.pass");
        // escapeField writes space, tab, backslash and newline as three-digit octal escapes: \040,
        // \011, \134 and \012.
        QCOMPARE(escapeField("/mnt/a b\tc\\d\ne"), QString("/mnt/a\\040b\\011c\\134d\\012e"));
    }

    // Each row gives the old table bytes, whether findmnt's view of it was read, that view's
    // entries, and the expected return value and output of fstabText.
    void fstabRewrite_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<bool>("viewOk");
        QTest::addColumn<QJsonArray>("view");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("expected");
        // This is how the FstabEntry in fstabRewrite renders. It is always the last line and has
        // no trailing newline.
        const QByteArray tail = "/dev/mapper/vg1-new /mnt/vg1/new xfs nofail,defaults,usrquota,grpquota 0 0";
        QTest::newRow("recorded table") << fixture("etc-fstab-input.txt") << true
                                        << fixtureJson("findmnt-seJ-fstab.json").value("filesystems").toArray() << true
                                        << QByteArray("# /etc/fstab: static file system information.\n"
                                                      "UUID=6e616ed9-4f10-4380-b5f0-f6832b17b1bc / ext4 errors=remount-ro 0 1\n"
                                                      "/dev/mapper/vg1-data /mnt/vg1/data xfs nofail,defaults,usrquota,grpquota 0 0\n"
                                                      "/dev/mapper/vg1-tvol /mnt/vg1/tvol ext3 nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0 0 0\n"
                                                      "/dev/mapper/vg1-extvol /mnt/vg1/extvol ext4 nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0 0 0\n"
                                                      "/dev/mapper/vg1-secret_crypt /mnt/vg1/secret ext4 nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0 0 0\n"
                                                      "/dev/mapper/vg1-btrvol /mnt/vg1/btrvol btrfs nofail,defaults 0 0\n"
                                                      "/dev/mapper/vg1-ntfsvol /mnt/vg1/ntfsvol ntfs nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0 0 0\n"
                                                      "/dev/mapper/vg2-share /mnt/vg2/share ext4 nofail,defaults,usrjquota=aquota.user,grpjquota=aquota.group,jqfmt=vfsv0 0 0\n"
                                                      "UUID=0b5e4e2c-0000-4000-8000-000000000000 /mnt/vg9/gone ext4 nofail,defaults 0 0\n")
                                               + tail;
        // Comment lines move ahead of all entries and blank lines go. Lines whose view entry has a
        // uuid become UUID=..., except /dev/md/root, which keeps its path. The view supplies
        // fstype and passno, and null options render as "defaults".
        QTest::newRow("first-field rules, comments first, blanks dropped")
            << QByteArray("/dev/sda2 / ext4 defaults 0 1\n\n# one\n/dev/md/root /srv ext4 defaults 0 2\n  # two\n"
                          "server:/exp /nfs nfs defaults 0 0\n/dev/sdb1 /data ext4 defaults 0 0\n")
            << true
            << QJsonArray{mnt("u-root", "/dev/sda2", "/", "defaults", 1), mnt("u-md", "/dev/md/root", "/srv", "defaults", 2),
                          mnt(QJsonValue(), "server:/exp", "/nfs"), mnt("u-b", "/dev/sdb1", "/data", QJsonValue())}
            << true
            << QByteArray("# one\n  # two\nUUID=u-root / ext4 defaults 0 1\n/dev/md/root /srv ext4 defaults 0 2\n"
                          "server:/exp /nfs ext4 defaults 0 0\nUUID=u-b /data ext4 defaults 0 0\n")
                   + tail;
        // Tagged first fields whose device findmnt does not resolve (null source) are kept as
        // written. The view's target "/mnt/my dir" is escaped back to \040.
        QTest::newRow("blanks in mount point, absent tagged devices")
            << QByteArray("LABEL=gone /mnt/x ext4 defaults 0 0\nUUID=u-gone /mnt/my\\040dir ext4 defaults 0 2\n") << true
            << QJsonArray{mnt(QJsonValue(), QJsonValue(), "/mnt/x"), mnt("u-gone", QJsonValue(), "/mnt/my dir", "defaults", 2)} << true
            << QByteArray("LABEL=gone /mnt/x ext4 defaults 0 0\nUUID=u-gone /mnt/my\\040dir ext4 defaults 0 2\n") + tail;
        // An old line with the same source as the new entry is dropped, so the new device is
        // listed only once.
        QTest::newRow("same source replaced")
            << QByteArray("/dev/mapper/vg1-new /mnt/old xfs defaults 0 0\n/dev/sdb1 /data ext4 defaults 0 0")
            << true << QJsonArray{mnt("u-new", "/dev/mapper/vg1-new", "/mnt/old"), mnt("u-b", "/dev/sdb1", "/data")} << true
            << QByteArray("UUID=u-b /data ext4 defaults 0 0\n") + tail;
        // A /dev/mapper/ source is kept even when the view gives a uuid, so an entry appended
        // earlier keeps its mapper path.
        QTest::newRow("a mapper path keeps its source on a later rewrite")
            << QByteArray("/dev/mapper/vg1-old /mnt/vg1/old ext4 defaults 0 0") << true
            << QJsonArray{mnt("u-old", "/dev/mapper/vg1-old", "/mnt/vg1/old")} << true
            << QByteArray("/dev/mapper/vg1-old /mnt/vg1/old ext4 defaults 0 0\n") + tail;
        // Without a view, a table that holds entry lines cannot be rewritten, and the call fails.
        // A table of comments only needs no view.
        QTest::newRow("no view of a file with entries") << QByteArray("# c\n/dev/sdb1 /data ext4 defaults 0 0\n") << false
                                                       << QJsonArray() << false << QByteArray();
        QTest::newRow("no view of a file of comments") << QByteArray("# c\n\n") << false << QJsonArray() << true
                                                      << QByteArray("# c\n") + tail;
        QTest::newRow("empty file") << QByteArray() << false << QJsonArray() << true << tail;
        // A view entry with neither uuid nor source, here for a PARTUUID= line, makes the rewrite
        // fail.
        QTest::newRow("unrenderable entry") << QByteArray("PARTUUID=x /mnt/y ext4 defaults 0 0\n") << true
                                            << QJsonArray{mnt(QJsonValue(), QJsonValue(), "/mnt/z")} << false << QByteArray();
    }
    void fstabRewrite()
    {
        QFETCH(QByteArray, old);
        QFETCH(bool, viewOk);
        QFETCH(QJsonArray, view);
        QFETCH(bool, ok);
        QByteArray out;
        // The same appended entry is used for every row. Its rendering is the tail in the row
        // data.
        FstabEntry entry{"/dev/mapper/vg1-new", "/mnt/vg1/new", "xfs", "nofail,defaults,usrquota,grpquota", 0, 0};
        // out starts empty, so the failing rows, whose expected output is empty, also show that
        // nothing is written to out.
        QCOMPARE(fstabText(out, old, viewOk, view, entry), ok);
        QTEST(out, "expected");
    }

    void newEntryRendering()
    {
        QByteArray out;
        // A null options string renders as "defaults", and the blank in the mount point is
        // escaped.
        QVERIFY(fstabText(out, QByteArray(), true, QJsonArray(), FstabEntry{"/dev/x", "/mnt/a b", "ext4", QString(), 0, 0}));
        QCOMPARE(out, QByteArray("/dev/x /mnt/a\\040b ext4 defaults 0 0"));
        // An empty source, or a mount point made only of blanks, is refused.
        QVERIFY(!fstabText(out, QByteArray(), true, QJsonArray(), FstabEntry{"", "/mnt/a", "ext4", "defaults", 0, 0}));
        QVERIFY(!fstabText(out, QByteArray(), true, QJsonArray(), FstabEntry{"/dev/x", " ", "ext4", "defaults", 0, 0}));
    }

    // A field holding a NUL would end the table there for every reader.
    void entryWithNulRefused()
    {
        // The preset text proves that a refused rewrite leaves the output buffer as it was.
        QByteArray out = "untouched";
        QJsonObject bad = mnt("u", "/dev/sdb1", "/data");
        // The explicit length keeps the embedded NUL inside the QString instead of ending the
        // string at it.
        bad.insert("options", QString::fromUtf8("defaults\0,ro", 11));
        QVERIFY(!fstabText(out, "/dev/sdb1 /data ext4 defaults 0 0\n", true, QJsonArray{bad},
                           FstabEntry{"/dev/x", "/mnt/x", "ext4", "defaults", 0, 0}));
        QCOMPARE(out, QByteArray("untouched"));
    }

    // Dump and pass numbers that are not plain numbers would split or add a
    // line: the table is left as it is.
    void oddNumbersRefused_data()
    {
        // The rows hold dump and pass values that contain a line break, a blank, a minus sign, or
        // a fraction that is not an integer.
        QTest::addColumn<QJsonValue>("freq");
        QTest::addColumn<QJsonValue>("passno");
        QTest::newRow("line break") << QJsonValue("2\n/dev/evil / ext4 defaults") << QJsonValue(0);
        QTest::newRow("blank") << QJsonValue(0) << QJsonValue("1 2");
        QTest::newRow("sign") << QJsonValue("-1") << QJsonValue(0);
        QTest::newRow("fraction") << QJsonValue(1.5) << QJsonValue(0);
    }
    void oddNumbersRefused()
    {
        QFETCH(QJsonValue, freq);
        QFETCH(QJsonValue, passno);
        // Replaces the valid freq and passno from mnt with the row's values.
        QJsonObject bad = mnt("u", "/dev/sdb1", "/data");
        bad.insert("freq", freq);
        bad.insert("passno", passno);
        QByteArray out = "untouched";
        QVERIFY(!fstabText(out, "/dev/sdb1 /data ext4 defaults 0 0\n", true, QJsonArray{bad},
                           FstabEntry{"/dev/x", "/mnt/x", "ext4", "defaults", 0, 0}));
        QCOMPARE(out, QByteArray("untouched"));
    }

    // Control characters in a field are written in octal, as the mount
    // tools read them, so no reader trims them away or breaks the line there.
    void controlCharactersEscaped()
    {
        QByteArray out;
        // An empty uuid counts as none, so the source is written as given. The literal is split
        // before "b" so that b is not read as part of the \x01 escape.
        QVERIFY(fstabText(out, "", true, QJsonArray{mnt("", "\r\r/dev/mapper/vg2-share", "/mnt/vg2/a\x7f\x01" "b")},
                          FstabEntry{"/dev/x", "/mnt/x", "ext4", "defaults", 0, 0}));
        // \r becomes \015, DEL becomes \177 and \x01 becomes \001.
        QCOMPARE(out, QByteArray("\\015\\015/dev/mapper/vg2-share /mnt/vg2/a\\177\\001b ext4 defaults 0 0\n"
                                 "/dev/x /mnt/x ext4 defaults 0 0"));
        // unescapeField reverses the octal escapes, so a written field reads back to the original
        // string.
        QCOMPARE(unescapeField("\\015\\015/dev/mapper/vg2-share"), QString("\r\r/dev/mapper/vg2-share"));
    }

    // findmnt's entries; output repeating a member name is unreadable.
    void findmntOutput_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("entries");
        // The recorded fixture holds 9 entries. "{}" is readable and has no entries. Text that is
        // not JSON fails, and so does a repeated "filesystems" member.
        QTest::newRow("recorded") << fixture("findmnt-seJ-fstab.json") << true << 9;
        QTest::newRow("no filesystems") << QByteArray("{}") << true << 0;
        QTest::newRow("not json") << QByteArray("findmnt: can't read") << false << 0;
        QTest::newRow("repeated name") << QByteArray("{\"filesystems\":[{\"target\":\"/a\"}],\"filesystems\":[]}") << false << 0;
    }
    void findmntOutput()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, entries);
        // ok starts false, so a row expecting true proves that findmntEntries set it.
        bool ok = false;
        QCOMPARE(findmntEntries(json, &ok).size(), entries);
        QTEST(ok, "ok");
    }

    // Rewrites keep the lines they do not change byte for byte, whatever
    // their encoding (a Latin-1 mount point stays the directory it names).
    void foreignBytesKept()
    {
        // \xe9 on its own is not valid UTF-8. The comparisons are on raw bytes.
        const QByteArray latin1 = "/dev/sdc1 /mnt/caf\xe9 ext4 defaults 0 0";
        const QByteArray comment = "# r\xe9sum\xe9";
        // Only the vg1 mapper line goes. The kept lines end without a trailing newline.
        QCOMPARE(fstabWithoutGroup(comment + "\n" + latin1 + "\n/dev/mapper/vg1-a /mnt/vg1/a ext4 defaults 0 0", "vg1"),
                 comment + "\n" + latin1);
        QCOMPARE(crypttabWithoutGroup(comment + "\nc\xe9 /dev/sdc /k\nvg1-a_crypt /dev/vg1/a /k2", "vg1"), comment + "\nc\xe9 /dev/sdc /k");
        // The new crypttab line is appended after the kept lines, which are unchanged.
        QCOMPARE(crypttabText(comment + "\nc\xe9 /dev/sdc /k", "vg1-a_crypt", "/dev/vg1/a", "/k2"),
                 comment + "\nc\xe9 /dev/sdc /k\nvg1-a_crypt /dev/vg1/a /k2");
        QByteArray out;
        // The view is read but empty, and the old text holds only a comment, so only the new entry
        // is added after it.
        QVERIFY(fstabText(out, comment + "\n", true, QJsonArray(), FstabEntry{"/dev/x", "/mnt/x", "ext4", "defaults", 0, 0}));
        QCOMPARE(out, comment + "\n/dev/x /mnt/x ext4 defaults 0 0");
    }

    // A group's removal leaves a key file that a line kept names too.
    void sharedKeyFileKept()
    {
        const QString key = keyFile("vg1-a_crypt");
        QStringList keys;
        // The key is named both by the vg1 line and by an unrelated line.
        const QByteArray text = ("vg1-a_crypt /dev/vg1/a " + key + "\nother /dev/sdc " + key + " luks\n").toUtf8();
        // While another line still names the key, it is not reported for deletion.
        QCOMPARE(crypttabWithoutGroup(text, "vg1", &keys), ("other /dev/sdc " + key + " luks\n").toUtf8());
        QVERIFY(keys.isEmpty());
        // When the removed line was the only one naming the key, the key is reported through keys
        // for deletion.
        QCOMPARE(crypttabWithoutGroup(("vg1-a_crypt /dev/vg1/a " + key).toUtf8(), "vg1", &keys), QByteArray());
        QCOMPARE(keys, QStringList{key});
    }

    // The whole rewrite with the real findmnt, then read back by findmnt.
    void appendThroughFindmnt()
    {
        QVERIFY(HX2File::saveText("# keep\nUUID=0b5e4e2c-0000-4000-8000-000000000000 /mnt/my\\040dir ext4 defaults 0 2\n\n", paths().fstab));
        QVERIFY(::chmod(QFile::encodeName(paths().fstab).constData(), 0640) == 0);
        QVERIFY(fstabAppend(FstabEntry{"/dev/mapper/vg1-a", "/mnt/vg1/a", "ext4", "nofail,defaults", 0, 0}));
        QVERIFY(fstabAppend(FstabEntry{"/dev/mapper/vg1-b", "/mnt/vg1/b b", "xfs", "nofail", 0, 0}));
        QCOMPARE(HX2File::readAll(paths().fstab),
                 QByteArray("# keep\nUUID=0b5e4e2c-0000-4000-8000-000000000000 /mnt/my\\040dir ext4 defaults 0 2\n"
                            "/dev/mapper/vg1-a /mnt/vg1/a ext4 nofail,defaults 0 0\n/dev/mapper/vg1-b /mnt/vg1/b\\040b xfs nofail 0 0"));
        QCOMPARE(modeOf(paths().fstab), 0640);
        // findmnt reads the static table from the temporary file (-s, --tab-file) as JSON. This
        // proves that the escaped "/mnt/vg1/b b" parses back.
        const ProgramRun r = runProgram("findmnt", {"-sJ", "--tab-file", paths().fstab, "-o", "TARGET"});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains("\"/mnt/vg1/b b\""));
        // systemctl runs detached, so QTRY waits for the calls. Each append asks for one reload,
        // two in all.
        QTRY_COMPARE(fake->count({"systemctl", "daemon-reload"}), 2);
        for (const HX2ProcessCall &call : fake->calls()) {
            if (call.program == "systemctl")
                QCOMPARE(call.mode, HX2ProcessCall::Detached);
        }
        // A table findmnt cannot read (an entry line it rejects: no view) stays.
        fake->clearRules();
        fake->onProgram("findmnt", FakeAnswer::fail(1));
        const QByteArray before = HX2File::readAll(paths().fstab);
        // The file still has entry lines, so without a view the append fails and the file stays
        // byte for byte.
        QVERIFY(!fstabAppend(FstabEntry{"/dev/mapper/vg1-c", "/mnt/vg1/c", "ext4", "defaults", 0, 0}));
        QCOMPARE(HX2File::readAll(paths().fstab), before);
    }

    void crypttabRewrite()
    {
        // The old text holds a padded comment and a blank line. It also has a line for the same
        // container under another name, one for the same name on another container, and a
        // tab-separated line for the same container. All three of those lines are dropped.
        const QByteArray old = "  # comment  \n\nold-x /dev/vg1/data /k1\nvg1-data_crypt /dev/vg1/other /k2\nkeep\t/dev/vg1/data\t/k3\n"
                               "other /dev/vg2/x /k4 luks\n";
        // The comment is trimmed, blank lines go, and the new line ends the text without a
        // newline.
        QCOMPARE(crypttabText(old, "vg1-data_crypt", "/dev/vg1/data", "/k"),
                 QByteArray("# comment\nother /dev/vg2/x /k4 luks\nvg1-data_crypt /dev/vg1/data /k"));
        QCOMPARE(crypttabText(QByteArray(), "vg1-data_crypt", "/dev/vg1/data", "/k"), QByteArray("vg1-data_crypt /dev/vg1/data /k"));
        // The key file is optional: older two-field entries of the container
        // or the name go too; a lone word is no entry and stays.
        QCOMPARE(crypttabText("vg1-data_crypt /dev/vg1/old\nx /dev/vg1/data\nvg1-data_crypt\n", "vg1-data_crypt", "/dev/vg1/data", "/k"),
                 QByteArray("vg1-data_crypt\nvg1-data_crypt /dev/vg1/data /k"));
    }

    void keyFileAndCrypttab_data()
    {
        QTest::addColumn<QString>("pwd");
        QTest::newRow("recorded") << QString::fromUtf8("pa ss$\"\\wörd");
        QTest::newRow("all blank") << "   ";
        QTest::newRow("quotes") << "'\"`$(x)";
    }
    void keyFileAndCrypttab()
    {
        QFETCH(QString, pwd);
        // The mapping name vg1-data_crypt and the key path are derived from the group and volume
        // names.
        QVERIFY(crypttabAppend("vg1", "data", "/dev/vg1/data", pwd));
        const QString key = paths().keyDir + "/lvm.vg1-data_crypt.pass";
        QCOMPARE(HX2File::readAll(key), pwd.toUtf8());
        QCOMPARE(modeOf(key), 0600);
        QCOMPARE(modeOf(paths().keyDir), 0700);
        struct stat st;
        // The key file must be owned by uid 0.
        QVERIFY(::stat(QFile::encodeName(key).constData(), &st) == 0 && st.st_uid == 0);
        QCOMPARE(HX2File::readAll(paths().crypttab), ("vg1-data_crypt /dev/vg1/data " + key).toUtf8());
        // Reloads run detached, so QTRY waits for them. At least one must be recorded.
        QTRY_VERIFY(fake->count({"systemctl", "daemon-reload"}) >= 1);
    }

    void keyDirectoryTightened()
    {
        // The directory is made 0755 beforehand, so writeKeyFile must tighten it to 0700.
        QDir().mkpath(paths().keyDir);
        QVERIFY(::chmod(QFile::encodeName(paths().keyDir).constData(), 0755) == 0);
        QVERIFY(writeKeyFile(paths().keyDir + "/k", "x"));
        QCOMPARE(modeOf(paths().keyDir), 0700);
        // A symbolic link in place of the directory is refused.
        const QString link = m_dir.filePath("linkdir");
        // The link points at the temporary directory. Writing a key through it must fail.
        QVERIFY(QFile::link(m_dir.path(), link));
        QVERIFY(!writeKeyFile(link + "/k", "x"));
    }

    void groupEntriesRemoved()
    {
        // The UUID line counts as part of the group because its mount point lies under /mnt/vg1.
        // The vg10 line shows that a name which only starts with vg1 is not part of the group.
        QVERIFY(HX2File::saveText("# c\n/dev/mapper/vg1-a /mnt/vg1/a ext4 defaults 0 0\nUUID=u /mnt/vg1/b\\040c xfs nofail 0 0\n"
                                  "/dev/mapper/vg10-a /mnt/vg10/a ext4 defaults 0 0\n/dev/sda1 / ext4 defaults 0 1",
                                  paths().fstab));
        QVERIFY(crypttabAppend("vg1", "a", "/dev/vg1/a", "p"));
        // Group "vg1-x" maps to vg1--x-a_crypt. The doubled hyphen keeps it apart from vg1's
        // mappings, so its line and key survive removeGroup("vg1").
        QVERIFY(crypttabAppend("vg1-x", "a", "/dev/vg1-x/a", "p"));
        QVERIFY(removeGroup("vg1"));
        QCOMPARE(HX2File::readAll(paths().fstab),
                 QByteArray("# c\n/dev/mapper/vg10-a /mnt/vg10/a ext4 defaults 0 0\n/dev/sda1 / ext4 defaults 0 1"));
        QCOMPARE(HX2File::readAll(paths().crypttab),
                 ("vg1--x-a_crypt /dev/vg1-x/a " + paths().keyDir + "/lvm.vg1--x-a_crypt.pass").toUtf8());
        // vg1's key file is deleted together with its crypttab line.
        QVERIFY(!QFile::exists(paths().keyDir + "/lvm.vg1-a_crypt.pass"));
        QVERIFY(QFile::exists(paths().keyDir + "/lvm.vg1--x-a_crypt.pass"));
    }

    void leftoverLinks()
    {
        // removeLinkDir deletes a directory that holds only symbolic links, and it returns true.
        const QString links = m_dir.filePath("dev/vg1");
        QDir().mkpath(links);
        QVERIFY(QFile::link("../dm-0", links + "/data"));
        QVERIFY(EkVolumeFiles::removeLinkDir(links));
        QVERIFY(!QFileInfo::exists(links));
        // A directory holding anything but links ("pts", "shm", ...) stays.
        const QString pts = m_dir.filePath("dev/pts");
        QDir().mkpath(pts);
        QVERIFY(QFile::link("x", pts + "/l"));
        QVERIFY(HX2File::saveText("x", pts + "/0"));
        // A regular file in the directory makes it fail and leave everything in place, the link
        // included.
        QVERIFY(!EkVolumeFiles::removeLinkDir(pts));
        QVERIFY(QFileInfo::exists(pts + "/0"));
        QVERIFY(QFileInfo(pts + "/l").isSymLink());
        // A node that is not a directory stays.
        const QString node = m_dir.filePath("dev/null");
        QVERIFY(HX2File::saveText("", node));
        QVERIFY(!EkVolumeFiles::removeLinkDir(node));
        QVERIFY(QFileInfo::exists(node));
        // A path that does not exist counts as success.
        QVERIFY(EkVolumeFiles::removeLinkDir(m_dir.filePath("dev/none")));
    }

    void mountPointsKept()
    {
        // removeTree deletes under root everything except the paths it is given to keep.
        const QString root = m_dir.filePath("mnt/vg1");
        QDir().mkpath(root + "/a");
        QDir().mkpath(root + "/b");
        QVERIFY(HX2File::saveText("stray", root + "/a/file"));
        QVERIFY(HX2File::saveText("data", root + "/b/file"));
        // b stands for a mounted volume.
        EkVolumeFiles::removeTree(root, QStringList{root + "/b"});
        QVERIFY(!QFileInfo::exists(root + "/a"));
        QCOMPARE(HX2File::readAll(root + "/b/file"), QByteArray("data"));
        // root stays because b, which is kept, lies inside it.
        QVERIFY(QFileInfo::exists(root));
        // With only "/" to keep, nothing under root is protected, so the whole tree goes.
        EkVolumeFiles::removeTree(root, QStringList{"/"});
        QVERIFY(!QFileInfo::exists(root));
        QVERIFY(EkVolumeFiles::mountPoints().contains("/"));
    }
};

int main(int argc, char *argv[])
{
    // The application object gives the QTRY macros an event loop to run while they wait for the
    // detached calls.
    QCoreApplication app(argc, argv);
    TestVolumeTables tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_volumetables.moc"
