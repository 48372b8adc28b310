// EkDisk against the real tools and the real kernel: loop devices of the
// test's own (attached with `losetup -fP --show`, detached again whatever
// happens), partitioned, formatted and mounted inside a private mount
// namespace, and the inventories compared with what lsblk and df say.
#include "ekdisk.h"
#include "hx2process.h"
#include "privatemounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sizes below are whole mebibytes; for example, 64 * kMiB is 67108864 bytes, the exact figure the
// tree's "size" is compared against.
const qint64 kMiB = 1024 * 1024;

// Every real program run in this suite uses the same two limits, 10000 and 120000. The result is
// returned whatever the outcome, so each caller decides whether to check ok() or only read the
// output.
HX2ProcessResult tool(const QString &program, const QStringList &args)
{
    return HX2Process::run(program, args, 10000, 120000);
}

// Returns an empty array if the device can't be opened or the seek fails, so a comparison with
// expected bytes fails instead of reading from the wrong place. A short read gives back fewer than
// size bytes.
QByteArray readDevice(const QString &path, qint64 offset, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return QByteArray();
    return f.read(size);
}

// Opened ReadWrite, not WriteOnly, because for QFile WriteOnly implies truncation. The result is
// true only when write() accepted every byte.
bool writeDevice(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite) || !f.seek(offset))
        return false;
    const bool ok = f.write(bytes) == bytes.size();
    // Closing flushes Qt's buffer, so the bytes are on the device before a later readDevice looks
    // at them.
    f.close();
    return ok;
}

// One loop device over a sparse image of its own; detached (after its
// mounts are undone) when the object goes, also when a test fails early.
class LoopDevice
{
public:
    ~LoopDevice() { release(); }

    // Makes disk.img in the private directory and resizes it to size, which leaves it sparse. If
    // fill is given, it is repeated from offset 0. For example, 8 MiB with a 64 KiB pattern is 128
    // copies. Returns false if the directory, the image or losetup fails.
    bool attach(qint64 size, bool readOnly = false, const QByteArray &fill = QByteArray())
    {
        if (!m_dir.isValid())
            return false;
        m_image = m_dir.filePath("disk.img");
        QFile image(m_image);
        if (!image.open(QIODevice::ReadWrite) || !image.resize(size))
            return false;
        if (!fill.isEmpty()) {
            for (qint64 at = 0; at < size; at += fill.size())
                image.write(fill);
        }
        image.close();
        return attachImage(readOnly);
    }

    // Keeps the image and its contents, so a label written before is seen again through the new
    // device, whose /dev/loopN name can differ. m_mounts is left as it is.
    bool reattach(bool readOnly)
    {
        detach();
        return attachImage(readOnly);
    }

    // Targets are named mnt0, mnt1 and so on, by the number of mounts made so far. A failed mount
    // returns an empty string and is not recorded, so unmountAll never tries it.
    QString mount(const QString &device)
    {
        const QString target = m_dir.filePath(QStringLiteral("mnt%1").arg(m_mounts.size()));
        QDir().mkpath(target);
        if (!tool("mount", {device, target}).ok())
            return QString();
        m_mounts.append(target);
        return target;
    }

    // Unmounts newest first, so a mount made inside an earlier one comes off before its parent.
    // The call sits left of "&& ok" so that every remaining umount2 still runs after a failure;
    // the result reports whether all of them succeeded.
    bool unmountAll()
    {
        bool ok = true;
        while (!m_mounts.isEmpty())
            ok = ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), 0) == 0 && ok;
        return ok;
    }

    // Unmounting has to come before detaching, because losetup -d on a device with a mounted
    // partition would leave that mount behind.
    void release()
    {
        unmountAll();
        detach();
    }

    QString path() const { return m_device; }
    // For example, "/dev/loop3" gives "loop3", the form compared against the tree's "name" and
    // "pkname".
    QString name() const { return QFileInfo(m_device).fileName(); }

private:
    // -f takes the first free loop device, -P makes the kernel scan partitions so "pN" nodes
    // appear, and --show prints the device chosen. "-r" is prepended for a read-only attach. Any
    // output that isn't a /dev/loop path counts as failure, and m_device is cleared so detach
    // never runs losetup -d on it.
    bool attachImage(bool readOnly)
    {
        QStringList args{"-fP", "--show"};
        if (readOnly)
            args.prepend("-r");
        const HX2ProcessResult r = tool("losetup", args + QStringList{m_image});
        m_device = QString::fromUtf8(r.out).trimmed();
        if (!r.ok() || !m_device.startsWith("/dev/loop")) {
            m_device.clear();
            return false;
        }
        return true;
    }

    // Ignores losetup's result and always forgets the device, so a second call does nothing.
    void detach()
    {
        if (!m_device.isEmpty())
            tool("losetup", {"-d", m_device});
        m_device.clear();
    }

    // Removed with its contents when the object goes. Members are destroyed after the destructor
    // body, so the image is deleted only after release has detached it.
    QTemporaryDir m_dir{QDir::tempPath() + "/ekdisk-real-XXXXXX"};
    QString m_image;
    QString m_device;
    QStringList m_mounts;
};

// lsblk -J wraps its devices in a "blockdevices" array. If the run fails or the text is not JSON,
// fromJson gives an empty document and this returns an empty array.
QJsonArray lsblkJson(const QStringList &args)
{
    const HX2ProcessResult r = tool("lsblk", args);
    return QJsonDocument::fromJson(r.out).object().value("blockdevices").toArray();
}

// lsblk's own view of one device, by path, searched through the tree.
QJsonObject lsblkNode(const QJsonArray &nodes, const QString &path)
{
    // Depth first: it returns the first node whose "path" matches, and an empty object when none
    // does.
    for (const QJsonValue &v : nodes) {
        const QJsonObject node = v.toObject();
        if (node.value("path").toString() == path)
            return node;
        const QJsonObject inner = lsblkNode(node.value("children").toArray(), path);
        if (!inner.isEmpty())
            return inner;
    }
    return QJsonObject();
}

bool anyMounted(const QJsonObject &node)
{
    // Each caller asks lsblk for the mountpoint column, so every node carries it; it is null when
    // the node is unmounted.
    if (!node.value("mountpoint").isNull())
        return true;
    for (const QJsonValue &child : node.value("children").toArray()) {
        if (anyMounted(child.toObject()))
            return true;
    }
    return false;
}

// Takes the list by value, so the caller's copy keeps its order. Used wherever key sets are
// compared without regard to order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Every test owns its LoopDevice. When a QVERIFY fails it returns early, and the destructor still
// unmounts and detaches.
class TestEkDiskReal : public QObject
{
    Q_OBJECT

private slots:
    // Fails if an HX2Process backend is set. Skips the whole suite when not root, or when a probe
    // device can't be attached; that probe is detached again as soon as it leaves scope.
    void initTestCase()
    {
        QVERIFY(!HX2Process::backend());
        if (::geteuid() != 0)
            QSKIP("needs root for loop devices and mounts");
        LoopDevice probe;
        if (!probe.attach(8 * kMiB))
            QSKIP("no loop devices on this machine");
    }

    void partitionLifecycle()
    {
        LoopDevice loop;
        QVERIFY(loop.attach(64 * kMiB));
        EkDisk disk;
        QVERIFY(EkDisk::isBlockDevice(loop.path()));
        QVERIFY(!EkDisk::inUse(loop.path()));

        // GPT label with one RAID partition; a loop device ends in a digit.
        QString part;
        QVERIFY(disk.partCreate(part, loop.path()));
        QCOMPARE(part, loop.path() + "p1");
        QVERIFY(EkDisk::isBlockDevice(part));
        QVERIFY(disk.partExists(part));
        QVERIFY(!disk.partExists(loop.path() + "p2"));
        // parted's listing must show the partition name "primary" and the "raid" flag set by
        // partCreate.
        const QString listing = QString::fromUtf8(tool("parted", {"-s", loop.path(), "print"}).out);
        QVERIFY2(listing.contains("primary") && listing.contains("raid"), qPrintable(listing));
        // No file system yet: the empty column, not the name "primary".
        QCOMPARE(disk.fstype(loop.path()), QString());

        // -F makes mkfs proceed without asking, and -q silences it. fstype is asked of the whole
        // device, but it reports the file system on its partition.
        QVERIFY(tool("mkfs.ext4", {"-q", "-F", part}).ok());
        QCOMPARE(disk.fstype(loop.path()), QString("ext4"));

        // The device tree against lsblk's own.
        const QJsonArray real = lsblkJson({"-J", "-b", "-o", "path,type,size,uuid,pkname,mountpoint", loop.path()});
        const QJsonObject realPart = lsblkNode(real, part);
        QVERIFY(!realPart.isEmpty());
        QJsonObject tree = disk.alload();
        QJsonObject node = tree.value(loop.path()).toObject();
        QCOMPARE(node.value("type").toString(), QString("loop"));
        QCOMPARE(node.value("name").toString(), loop.name());
        QCOMPARE(node.value("size").toDouble(), double(64 * kMiB));
        QJsonObject child = node.value("children").toObject().value(part).toObject();
        QCOMPARE(child.value("dev").toString(), part);
        QCOMPARE(child.value("type").toString(), QString("part"));
        QCOMPARE(child.value("pkname").toString(), loop.name());
        QCOMPARE(child.value("uuid").toString(), realPart.value("uuid").toString());
        QCOMPARE(child.value("size").toDouble(), realPart.value("size").toDouble());
        // While the partition is unmounted, the tree leaves the key out instead of writing it as
        // null.
        QVERIFY(!child.contains("mountpoint"));

        // Loop devices are not disks: the disk inventories leave them out.
        QVERIFY(!disk.allist().contains(loop.path()));
        QVERIFY(!disk.allist(true).contains(loop.path()));
        QVERIFY(!disk.alload(EkDisk::Disk | EkDisk::Raid | EkDisk::InUse).contains(loop.path()));

        // Mounted: in use, in the mount table and in the tree.
        const QString target = loop.mount(part);
        QVERIFY(!target.isEmpty());
        QVERIFY(EkDisk::inUse(part));
        QVERIFY(EkDisk::inUse(loop.path()));  // a partition of it is claimed
        // The path that doesn't exist is returned with the mounted ones, and the order is the
        // order given.
        QCOMPARE(disk.occupying({loop.path(), part, "/nonexistent/ekdisk"}), (QStringList{loop.path(), part, "/nonexistent/ekdisk"}));
        QVERIFY(disk.isUsed(part));
        const QJsonObject mounts = disk.mounts();
        const QJsonObject entry = mounts.value(part).toObject();
        QCOMPARE(entry.value("fstype").toString(), QString("ext4"));
        QCOMPARE(entry.value("mountpoint").toString(), target);
        // The second line of df -T -BM splits into device, type, size, used, available, use% and
        // mount point: 7 fields. The sizes keep their "M" suffix. For example, "3%" chopped gives
        // 3 for "rate". The temporary mount point has no spaces, so the count stays 7.
        const QStringList dfLine = QString::fromUtf8(tool("df", {"-T", "-BM", part}).out).split('\n').value(1).split(' ', Qt::SkipEmptyParts);
        QCOMPARE(dfLine.size(), 7);
        QCOMPARE(entry.value("size").toString(), dfLine.at(2));
        QCOMPARE(entry.value("used").toString(), dfLine.at(3));
        QCOMPARE(entry.value("free").toString(), dfLine.at(4));
        QCOMPARE(entry.value("rate").toDouble(), dfLine.at(5).chopped(1).toDouble());
        tree = disk.alload();
        child = tree.value(loop.path()).toObject().value("children").toObject().value(part).toObject();
        QCOMPARE(child.value("mountpoint").toString(), target);
        // fssize and fsuse appear in the tree only while the partition is mounted.
        QVERIFY(child.value("fssize").toDouble() > 0);
        QVERIFY(child.value("fsuse").toString().endsWith('%'));

        // Unmounted: free again.
        QVERIFY(loop.unmountAll());
        QVERIFY(!EkDisk::inUse(part));
        QVERIFY(!EkDisk::inUse(loop.path()));
        QVERIFY(!disk.isUsed(part));
        // The whole device may still be reported, so only the partition's absence is checked.
        QVERIFY(!disk.occupying({loop.path(), part}).contains(part));
        QVERIFY(!disk.mounts().contains(part));

        // Removal: partition gone, signatures wiped.
        QVERIFY(disk.partRemove(loop.path()));
        // Retried for up to 10000 ms instead of checked once, because the partition node can
        // outlive the label briefly.
        QTRY_VERIFY_WITH_TIMEOUT(!disk.partExists(part), 10000);
        // With no options, wipefs only lists signatures, so empty output means none are left.
        const HX2ProcessResult signatures = tool("wipefs", {loop.path()});
        QVERIFY(signatures.ok());
        QCOMPARE(signatures.out.trimmed(), QByteArray());
        // parted print exits with failure on a device that has no partition table.
        QVERIFY(!tool("parted", {"-s", loop.path(), "print"}).ok());  // no label left
        QCOMPARE(disk.fstype(loop.path()), QString());
        // Nothing left to remove.
        QVERIFY(!disk.partRemove(loop.path()));
    }

    // Every name of a device resolves to the kernel's own node of it: a
    // link, a second node made with mknod, a partition's link; a file, a
    // directory or a dangling link to none.
    void kernelNodes()
    {
        LoopDevice loop;
        QVERIFY(loop.attach(16 * kMiB));
        QString part;
        QVERIFY(EkDisk().partCreate(part, loop.path()));
        QTemporaryDir dir;
        QVERIFY(QFile::link(loop.path(), dir.filePath("link")));
        QVERIFY(QFile::link(part, dir.filePath("partlink")));
        // "none" is never created, so this link points nowhere.
        QVERIFY(QFile::link(dir.filePath("none"), dir.filePath("dangling")));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(loop.path()).constData(), &st), 0);
        // st_rdev holds the loop device's number; the new block node in the temporary directory
        // reaches the same device under another path. mknod needs root, which initTestCase has
        // made sure of.
        QCOMPARE(::mknod(QFile::encodeName(dir.filePath("second")).constData(), S_IFBLK | 0600, st.st_rdev), 0);
        QFile file(dir.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(EkDisk::kernelNode(loop.path()), loop.path());
        QCOMPARE(EkDisk::kernelNode(dir.filePath("link")), loop.path());
        QCOMPARE(EkDisk::kernelNode(dir.filePath("second")), loop.path());
        QCOMPARE(EkDisk::kernelNode(dir.filePath("partlink")), part);
        // "none" is also looked up directly, as a path that doesn't exist.
        for (const char *none : {"file", "dangling", "none"})
            QCOMPARE(EkDisk::kernelNode(dir.filePath(QString::fromLatin1(none))), QString());
        QCOMPARE(EkDisk::kernelNode(dir.path()), QString());
        QCOMPARE(EkDisk::kernelNode(QStringLiteral("relative")), QString());
    }

    void cleanupZeroesFirstFiveMiB()
    {
        LoopDevice loop;
        // 0xAB everywhere makes it visible that the zeroes come from the wipe, not from a sparse
        // image.
        const QByteArray pattern(64 * 1024, char(0xAB));
        QVERIFY(loop.attach(8 * kMiB, false, pattern));
        QString part;
        QVERIFY(EkDisk().partCreate(part, loop.path()));
        QVERIFY(tool("mkfs.ext4", {"-q", "-F", part}).ok());
        // Data past the wipe area stays.
        QVERIFY(writeDevice(loop.path(), 6 * kMiB, QByteArray(kMiB, char(0xCD))));
        EkDisk::cleanup(loop.path(), false);
        QCOMPARE(readDevice(loop.path(), 0, 5 * kMiB), QByteArray(5 * kMiB, '\0'));
        QCOMPARE(readDevice(loop.path(), 6 * kMiB, kMiB), QByteArray(kMiB, char(0xCD)));
        // With the first 5 MiB zeroed, wipefs finds no signature on the device.
        QCOMPARE(tool("wipefs", {loop.path()}).out.trimmed(), QByteArray());
    }

    void readOnlyDiskIsLeftAlone()
    {
        LoopDevice loop;
        QVERIFY(loop.attach(16 * kMiB, false, QByteArray(64 * 1024, char(0xAB))));
        EkDisk disk;
        QString part;
        QVERIFY(disk.partCreate(part, loop.path()));
        // "EFI PART" is the GPT header signature, which proves the label is inside the saved head.
        const QByteArray head = readDevice(loop.path(), 0, 5 * kMiB);
        QVERIFY(head.contains("EFI PART"));
        // The same image, now behind a read-only loop device. Every write below has to leave it as
        // it is.
        QVERIFY(loop.reattach(true));
        QVERIFY(EkDisk::isBlockDevice(loop.path()));

        // Preset so the test can tell that a refused partCreate doesn't touch its output argument.
        QString out = "unchanged";
        QVERIFY(!disk.partCreate(out, loop.path()));
        QCOMPARE(out, QString("unchanged"));
        QVERIFY(!disk.partRemove(loop.path()));
        EkDisk::cleanup(loop.path(), false);
        QCOMPARE(readDevice(loop.path(), 0, 5 * kMiB), head);
        // The partition written earlier is still listed under its name.
        QVERIFY(QString::fromUtf8(tool("parted", {"-s", loop.path(), "print"}).out).contains("primary"));
    }

    void inventoriesAgainstLsblk()
    {
        EkDisk disk;
        // -a includes empty devices, and -b gives bytes. This test runs against the live machine's
        // devices, not a fixture.
        const QJsonArray real = lsblkJson({"-a", "-J", "-b", "-o", "path,kname,type,ro,mountpoint"});
        QVERIFY(!real.isEmpty());

        // The tree has lsblk's top level (loop devices and their partitions
        // left out: other suites attach and detach theirs meanwhile).
        QStringList top;
        QStringList disks;
        for (const QJsonValue &v : real) {
            const QJsonObject node = v.toObject();
            if (!node.value("path").toString().startsWith("/dev/loop"))
                top.append(node.value("path").toString());
            // A "disk" is a top-level node of type disk that isn't read-only. These are exactly
            // what allist and the Disk inventory must list.
            if (node.value("type").toString() == "disk" && !node.value("ro").toBool())
                disks.append(node.value("path").toString());
        }
        QStringList treeTop;
        const QJsonObject tree = disk.alload();
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (!it.key().startsWith("/dev/loop"))
                treeTop.append(it.key());
        }
        QCOMPARE(sorted(treeTop), sorted(top));

        // Top-level writable disks, with a mounted one in use.
        const QJsonObject list = disk.allist();
        QCOMPARE(sorted(list.keys()), sorted(disks));
        for (const QJsonValue &v : real) {
            const QJsonObject node = v.toObject();
            // Only mounted disks are checked. An unmounted disk can be held in other ways, so it
            // isn't required to be 0.
            if (disks.contains(node.value("path").toString()) && anyMounted(node))
                QCOMPARE(list.value(node.value("path").toString()).toObject().value("inuse").toInt(), 1);
        }

        // The flagged inventory: sector and rotation from sysfs, and the
        // system disk(s) under "/" as lsblk's inverse tree names them.
        const QJsonObject flagged = disk.alload(EkDisk::Disk);
        QCOMPARE(sorted(flagged.keys()), sorted(disks));
        for (const QJsonValue &v : real) {
            const QJsonObject node = v.toObject();
            const QString path = node.value("path").toString();
            if (!flagged.contains(path))
                continue;
            const QString kname = node.value("kname").toString();
            const QJsonObject object = flagged.value(path).toObject();
            QFile sector("/sys/block/" + kname + "/queue/physical_block_size");
            QVERIFY(sector.open(QIODevice::ReadOnly));
            QCOMPARE(object.value("sector").toInt(), sector.readAll().trimmed().toInt());
            QFile rotational("/sys/block/" + kname + "/queue/rotational");
            QVERIFY(rotational.open(QIODevice::ReadOnly));
            // The "ssd" key is present exactly when sysfs reports the disk as not rotational.
            QCOMPARE(object.contains("ssd"), rotational.readAll().trimmed() == "0");
            // The "inuse" key appears only when InUse is in the flags, and Disk alone doesn't
            // include it.
            QVERIFY(!object.contains("inuse"));
        }
        QStringList expectedSystem;
        // The source of "/" can be something other than a block device, for example an overlay. In
        // that case no system disk is expected.
        const QString rootSource = QString::fromUtf8(tool("findmnt", {"-n", "-o", "SOURCE", "/"}).out).trimmed();
        if (EkDisk::isBlockDevice(rootSource)) {
            // -s walks from the root's source down to the devices beneath it, -r prints raw
            // space-separated fields and -n drops the header. A disk reached through several paths
            // appears more than once, so duplicates are skipped.
            const QStringList lines = QString::fromUtf8(tool("lsblk", {"-s", "-n", "-r", "-o", "PATH,TYPE", rootSource}).out)
                                          .split('\n', Qt::SkipEmptyParts);
            for (const QString &line : lines) {
                const QStringList f = line.split(' ');
                if (f.size() == 2 && f.at(1) == "disk" && disks.contains(f.at(0)) && !expectedSystem.contains(f.at(0)))
                    expectedSystem.append(f.at(0));
            }
        }
        QStringList marked;
        for (const QJsonValue &v : flagged) {
            if (v.toObject().value("sysdisk").toInt() == 1)
                marked.append(v.toObject().value("dev").toString());
        }
        QCOMPARE(sorted(marked), sorted(expectedSystem));
    }
};

// The private mount namespace is entered before Qt starts. Failing to enter it ends the run with
// status 1, while non-root runs go on and are skipped by initTestCase.
int main(int argc, char *argv[])
{
    // Mounts made by the tests stay inside a namespace of their own.
    if (::geteuid() == 0 && !enterPrivateMounts())
        return 1;
    QCoreApplication app(argc, argv);
    TestEkDiskReal tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_ekdisk_real.moc"
