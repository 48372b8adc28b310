// RAID creation and removal against real block devices: loop devices on
// temporary images, partitioned and wiped by the real parted, wipefs and
// lsblk.  This kernel has no md driver, so mdadm, /proc/mdstat, mkconf and
// update-initramfs are canned; lsblk's answer presents the loop devices as
// disks.  /etc is an overlay in a private mount namespace.

#include "ekdeviceclaims.h"
#include "ekraid.h"
#include "fakerunner.h"
#include "privatemounts.h"
#include "testutil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runReal(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    Run r;
    if (!p.waitForStarted(10000))
        return r;
    p.closeWriteChannel();
    p.waitForFinished(120000);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

FakeAnswer passThrough(const HX2ProcessCall &call)
{
    const Run r = runReal(call.program, call.args);
    FakeAnswer a;
    a.exitCode = r.exitCode;
    a.out = r.out;
    a.err = r.err;
    return a;
}

QString partition(const QString &disk, int n) { return disk + QStringLiteral("p") + QString::number(n); }

} // namespace

class TestEkRaidLoop : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QStringList m_loops;  // attached by this test, detached by it alone
    std::shared_ptr<FakeRunner> m_runner;

    QString attach(const QString &name)
    {
        const QString image = m_dir.filePath(name);
        QFile f(image);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(64 * 1024 * 1024))
            return QString();
        f.close();
        const Run r = runReal(QStringLiteral("losetup"), {QStringLiteral("-fP"), QStringLiteral("--show"), image});
        const QString dev = QString::fromUtf8(r.out).trimmed();
        if (r.exitCode != 0 || !dev.startsWith(QLatin1String("/dev/loop")))
            return QString();
        m_loops.append(dev);
        return dev;
    }
    void detachAll()
    {
        for (const QString &dev : m_loops)
            runReal(QStringLiteral("losetup"), {QStringLiteral("-d"), dev});
        m_loops.clear();
    }
    bool sh(const QString &program, const QStringList &args)
    {
        const Run r = runReal(program, args);
        if (r.exitCode != 0)
            qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(' ')), r.err.constData());
        return r.exitCode == 0;
    }
    bool partitionDisk(const QString &disk, const QList<QPair<int, int>> &mib)
    {
        if (!sh("parted", {"-s", disk, "mklabel", "gpt"}))
            return false;
        for (const auto &range : mib) {
            if (!sh("parted", {"-s", disk, "mkpart", "primary", QString::number(range.first) + "MiB", QString::number(range.second) + "MiB"}))
                return false;
        }
        return waitForNode(partition(disk, mib.size()));
    }
    static bool waitForNode(const QString &path)
    {
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(path)) {
            if (t.elapsed() > 20000)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
    // The partition numbers the kernel sees on a disk, and their flags.
    static QStringList table(const QString &disk)
    {
        QStringList rows;
        const Run r = runReal("parted", {"-s", "-m", disk, "print"});
        for (const QString &line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split(':');
            if (f.size() >= 7 && f.at(0).toInt() > 0)
                rows.append(f.at(0) + QLatin1Char(':') + QString(f.at(6)).remove(QLatin1Char(';')));
        }
        return rows;
    }
    static QByteArray readAt(const QString &dev, qint64 offset, int size)
    {
        QFile f(dev);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
            return QByteArray();
        return f.read(size);
    }
    static bool writeAt(const QString &dev, qint64 offset, const QByteArray &bytes)
    {
        QFile f(dev);
        if (!f.open(QIODevice::ReadWrite) || !f.seek(offset) || f.write(bytes) != bytes.size())
            return false;
        f.flush();
        return ::fsync(f.handle()) == 0;
    }

    // The real lsblk, with this test's loop devices shown as disks.
    FakeAnswer lsblk(const HX2ProcessCall &call) const
    {
        FakeAnswer a = passThrough(call);
        if (a.exitCode != 0 || call.args.size() != 3)
            return a;
        QJsonObject doc = QJsonDocument::fromJson(a.out).object();
        QJsonArray top = doc.value("blockdevices").toArray();
        QJsonArray mine;
        for (const QJsonValue &v : top) {
            QJsonObject o = v.toObject();
            if (!m_loops.contains(o.value("path").toString()))
                continue;
            o.insert("type", "disk");
            mine.append(o);
        }
        doc.insert("blockdevices", mine);
        a.out = QJsonDocument(doc).toJson();
        return a;
    }

    void installRunner()
    {
        m_runner = FakeRunner::install();
        m_runner->onCall([](const QStringList &a) { return a.first() == QLatin1String("lsblk"); },
                         [this](const HX2ProcessCall &c) { return lsblk(c); });
        m_runner->onCall([](const QStringList &a) { return a.first() == QLatin1String("parted") || a.first() == QLatin1String("wipefs"); },
                         passThrough);
        m_runner->onProgram("pvscan", FakeAnswer::fixture("pvscan-s-no-pv.txt"));
        m_runner->onPrefix({"mdadm", "-CR"}, FakeAnswer::ok());
        m_runner->onPrefix({"mdadm", "--stop"}, FakeAnswer::ok());
        m_runner->onPrefix({"mdadm", "--zero-superblock"}, FakeAnswer::ok());
        m_runner->onProgram("/usr/share/mdadm/mkconf", FakeAnswer::fixture("mkconf-after-stop.txt"));
        m_runner->onProgram("update-initramfs", FakeAnswer::ok());
    }

    QStringList toolCalls() const
    {
        QStringList out;
        for (const QStringList &a : m_runner->argvs()) {
            if (a.first() == QLatin1String("parted") || a.first() == QLatin1String("wipefs")
                || (a.first() == QLatin1String("mdadm") && a.value(1) != QLatin1String("-D")))
                out.append(a.join(' '));
        }
        return out;
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        installRunner();
    }
    void cleanup()
    {
        detachAll();
        FakeRunner::uninstall();
    }
    void cleanupTestCase() { detachAll(); }

    void createPartitionsMembersButNotSpares()
    {
        const QString a = attach("a.img");
        const QString b = attach("b.img");
        const QString c = attach("c.img");
        QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
        // An old member with three partitions, a blank disk, and a spare
        // that carries an old table with data on its second partition.
        QVERIFY(partitionDisk(a, {{1, 20}, {20, 40}, {40, 60}}));
        // The spare's old first partition holds a file system and starts
        // where parted puts the new RAID partition (on a loop device at
        // sector 34, on a real disk at 1 MiB): the file system would show
        // in the new partition again.
        QVERIFY(sh("parted", {"-s", c, "mklabel", "gpt", "mkpart", "primary", "34s", "30MiB", "mkpart", "primary", "30MiB", "60MiB"}));
        QVERIFY(waitForNode(partition(c, 2)));
        QVERIFY(sh("mkfs.ext4", {"-q", "-F", partition(c, 1)}));
        QVERIFY(writeAt(partition(c, 2), 4096, "spare-data"));

        m_runner->setSystemFile("/proc/mdstat", fixture("proc-mdstat-empty.txt"));
        EkRaid raid{EkDeviceClaims()};
        HX2Error err;
        QString dev;
        QVERIFY2(raid.create(err, dev, 1, {a, b}, {c}, 64), qPrintable(err.errmsg()));
        QCOMPARE(dev, QStringLiteral("/dev/md0"));
        QTRY_VERIFY_WITH_TIMEOUT(!raid.creating(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(m_runner->count({"update-initramfs"}), 1, 30000);
        // Nothing of an old file system shows in the new partitions.
        for (const QString &d : {a, b, c})
            QCOMPARE(runReal("wipefs", {"-n", partition(d, 1)}).out, QByteArray());

        QStringList expected;
        QStringList members{a, b};
        members.sort();
        for (const QString &m : members) {
            expected << "parted -s " + m + " rm 1";
            if (m == a)
                expected << "wipefs -a " + a;  // only a disk that had a partition 1 is wiped
            expected << "parted -s " + m + " mklabel gpt" << "parted -s " + m + " mkpart primary 0% 100%"
                     << "parted -s " + m + " set 1 raid on" << "wipefs -a " + partition(m, 1);
        }
        expected << "parted -s " + c + " mklabel gpt" << "parted -s " + c + " mkpart primary 0% 100%"
                 << "parted -s " + c + " set 1 raid on" << "wipefs -a " + partition(c, 1);
        QStringList parts;
        for (const QString &m : members)
            parts << partition(m, 1);
        expected << "mdadm -CR /dev/md0 -l 1 -n 2 " + parts.join(' ') + " -x 1 " + partition(c, 1);
        QCOMPARE(toolCalls(), expected);

        // Each disk now has one RAID partition.
        for (const QString &d : {a, b, c})
            QCOMPARE(table(d), QStringList{"1:raid"});
        // The spare was not wiped: its old data is still on the device.
        QCOMPARE(readAt(c, 30 * 1024 * 1024 + 4096, 10), QByteArray("spare-data"));
    }

    // Removing an array whose member is partition 3 of a disk removes that
    // partition only; a disk whose only partition was a member is wiped.
    void removalLeavesOtherPartitionsIntact()
    {
        const QString a = attach("a.img");
        const QString b = attach("b.img");
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        QVERIFY(partitionDisk(a, {{1, 20}, {20, 40}, {40, 60}}));
        QVERIFY(partitionDisk(b, {{1, 60}}));
        QVERIFY(sh("mkfs.ext4", {"-q", "-F", "-L", "keepme", partition(a, 1)}));
        // A member that still carries an old file system's signature, as
        // members made before new partitions were wiped do.
        QVERIFY(sh("mkfs.ext4", {"-q", "-F", partition(b, 1)}));
        const qint64 ext4Magic = 1024 * 1024 + 0x438;
        QCOMPARE(readAt(b, ext4Magic, 2), QByteArray("\x53\xef"));
        QVERIFY(writeAt(partition(a, 2), 8192, "partition-two"));

        const QString aName = a.mid(5);
        const QString bName = b.mid(5);
        m_runner->setSystemFile("/proc/mdstat", ("md0 : active raid1 " + aName + "p3[0] " + bName + "p1[1]\n").toUtf8());
        m_runner->setDevice("/dev/md0", true, true);
        QByteArray report = fixture("mdadm-D-raid1-clean.txt");
        report.replace("/dev/sdc1", partition(a, 3).toUtf8()).replace("/dev/sdd1", partition(b, 1).toUtf8());
        m_runner->on({"mdadm", "-D", "/dev/md0"}, FakeAnswer::ok(report));

        EkRaid raid{EkDeviceClaims()};
        QJsonObject object;
        QVERIFY(raid.detail("/dev/md0", object));
        QCOMPARE(object.value("members").toObject().keys(), (QStringList{a, b}));

        HX2Error err;
        QVERIFY2(raid.remove(err, "/dev/md0"), qPrintable(err.errmsg()));
        QTRY_VERIFY_WITH_TIMEOUT(!raid.removing(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(m_runner->count({"update-initramfs"}), 1, 30000);
        // The member's file system went with its partition.
        QVERIFY(readAt(b, ext4Magic, 2) != QByteArray("\x53\xef"));

        QCOMPARE(toolCalls(), (QStringList{"mdadm --stop /dev/md0",
                                           "mdadm --zero-superblock " + partition(a, 3),
                                           "wipefs -a " + partition(a, 3),
                                           "parted -s " + a + " rm 3",
                                           "mdadm --zero-superblock " + partition(b, 1),
                                           "wipefs -a " + partition(b, 1),
                                           "parted -s " + b + " rm 1",
                                           "wipefs -a " + b}));
        // Partitions 1 and 2 and their contents are as they were.
        QCOMPARE(table(a), (QStringList{"1:", "2:"}));
        QVERIFY(!QFile::exists(partition(a, 3)));
        const Run blkid = runReal("blkid", {"-o", "value", "-s", "LABEL", partition(a, 1)});
        QCOMPARE(blkid.out.trimmed(), QByteArray("keepme"));
        QCOMPARE(readAt(partition(a, 2), 8192, 13), QByteArray("partition-two"));
        QCOMPARE(readAt(a, 512, 8), QByteArray("EFI PART"));
        // The other disk has neither partitions nor signatures left.
        QCOMPARE(table(b), QStringList());
        QCOMPARE(runReal("wipefs", {"-n", b}).out, QByteArray());
    }
};

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts() || !overlayOver(QStringLiteral("/etc")))
        return 77;
    QCoreApplication app(argc, argv);
    TestEkRaidLoop tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_ekraidloop.moc"
