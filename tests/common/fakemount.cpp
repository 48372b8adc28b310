/*
 * Simulates file systems and mounts. m_types maps a device to its file-system type, and m_mounts
 * maps a mount point to its device; both are changed under the machine's lock. mkfs.* records a
 * type, mount and umount edit the mount table and then ask the machine to publish, and publish()
 * marks every mounted device held. df answers from the two tables, findmnt and mkdir act on the
 * real system, and xfs_growfs, systemctl and fuser get fixed answers. partedPrint lets a parted
 * query describe any device with a recorded file system.
 */
#include "fakemount.h"

#include "testutil.h"

#include <QDir>
#include <QFileInfo>

namespace {

QByteArray utf8(const QString &s) { return s.toUtf8(); }

// The type recorded by mkfs is the program name after "mkfs.".
const QStringList kMkfs{QStringLiteral("mkfs.ext3"), QStringLiteral("mkfs.ext4"), QStringLiteral("mkfs.xfs"),
                        QStringLiteral("mkfs.btrfs"), QStringLiteral("mkfs.ntfs")};

// Runs the real findmnt with the same arguments and copies its exit code, stdout and stderr into
// the answer unchanged.
FakeAnswer realFindmnt(const QStringList &args)
{
    const ProgramRun r = runProgram(QStringLiteral("findmnt"), args);
    FakeAnswer a;
    a.exitCode = r.code;
    a.out = r.out;
    a.err = r.err;
    return a;
}

} // namespace

QStringList FakeMount::programs() const
{
    return kMkfs + QStringList{QStringLiteral("mount"), QStringLiteral("umount"), QStringLiteral("df"), QStringLiteral("findmnt"),
                               QStringLiteral("xfs_growfs"), QStringLiteral("mkdir"), QStringLiteral("systemctl"), QStringLiteral("fuser")};
}

// df and findmnt only read; mkfs, mount, umount, mkdir and the rest count as changes.
bool FakeMount::isQuery(const HX2ProcessCall &call) const
{
    return call.program == QLatin1String("df") || call.program == QLatin1String("findmnt");
}

QHash<QString, QString> FakeMount::fileSystems() const
{
    auto guard = machine()->lock();
    return m_types;
}

QHash<QString, QString> FakeMount::mounts() const
{
    auto guard = machine()->lock();
    return m_mounts;
}

// Records the type directly, with no device check and no publish, as if mkfs had already run.
void FakeMount::addFileSystem(const QString &dev, const QString &type)
{
    auto guard = machine()->lock();
    m_types.insert(dev, type);
}

// Every mounted device, taken from the mount table's values, is marked held.
void FakeMount::publish(Published &out) const
{
    for (const QString &dev : m_mounts)
        out.held.insert(dev);
}

// Returns false for a path with no recorded file system, leaving the answer untouched. Otherwise
// the recorded parted output has its device path and "  ext4" type text replaced with this path
// and its type.
bool FakeMount::partedPrint(const QString &path, FakeAnswer &answer) const
{
    if (!m_types.contains(path))
        return false;
    answer = FakeAnswer::fixture(QStringLiteral("parted-print-lv-ext4.txt"));
    answer.out.replace("/dev/mapper/vg1-extvol", utf8(path));
    answer.out.replace("  ext4", "  " + utf8(m_types.value(path)));
    return true;
}

FakeAnswer FakeMount::run(const HX2ProcessCall &call)
{
    const QString &p = call.program;
    const QStringList &a = call.args;
    if (p == QLatin1String("findmnt"))
        return realFindmnt(a);
    // Both always succeed with no output and change nothing.
    if (p == QLatin1String("xfs_growfs") || p == QLatin1String("systemctl"))
        return FakeAnswer::ok();
    if (p == QLatin1String("fuser"))  // nothing uses the simulated file systems
        return FakeAnswer::fail(1);
    if (p == QLatin1String("mkdir")) {
        // The last argument is taken as the directory and is created for real, because mount
        // checks for a real directory.
        const QString dir = a.value(a.size() - 1);
        return QDir().mkpath(dir) ? FakeAnswer::ok()
                                  : FakeAnswer::fail(1, "mkdir: cannot create directory '" + utf8(dir) + "'\n");
    }
    std::shared_ptr<FakeMachine> m = machine();
    // After a fixed header and root line comes one line per mount: device, its recorded type,
    // fixed sizes, and the mount point.
    if (p == QLatin1String("df")) {
        auto guard = m->lock();
        QByteArray out = "Filesystem                 Type     1M-blocks  Used Available Use% Mounted on\n"
                         "/dev/sda1                  ext4        30000M 5000M    25000M  17% /\n";
        for (auto it = m_mounts.constBegin(); it != m_mounts.constEnd(); ++it)
            out += utf8(it.value()) + ' ' + utf8(m_types.value(it.value())) + " 1024M 1M 1023M 1% " + utf8(it.key()) + '\n';
        return FakeAnswer::ok(out);
    }
    // mkfsGate waits with no timeout, so a test can hold every mkfs until it opens the gate.
    if (kMkfs.contains(p)) {
        if (mkfsGate)
            mkfsGate->pass(-1);
        QString dev;
        // The last argument starting with /dev/ is the target: `mkfs.ext4 -F /dev/md0` gives
        // /dev/md0.
        for (const QString &arg : a) {
            if (arg.startsWith(QLatin1String("/dev/")))
                dev = arg;
        }
        {
            auto guard = m->lock();
            // The machine's device state decides the outcome: a missing device, or one that cannot
            // be opened exclusively, fails with exit 1.
            const HX2DeviceState s = m->device(dev);
            if (!s.exists)
                return FakeAnswer::fail(1, "The file " + utf8(dev) + " does not exist and no size was specified.\n");
            if (!s.exclusiveOk)
                return FakeAnswer::fail(1, utf8(dev) + " is apparently in use by the system; will not make a filesystem here!\n");
            // "mkfs.btrfs".mid(5) is "btrfs"; any earlier type for the device is overwritten.
            m_types.insert(dev, p.mid(5));
        }
        return FakeAnswer::ok();
    }
    if (p == QLatin1String("mount"))
        return mount(a);
    // umount MOUNTPOINT|DEVICE
    {
        auto guard = m->lock();
        // umount's last argument may name either the mount point or the device. If several entries
        // match, the last one in hash order is removed. No match gives exit 32.
        const QString what = a.value(a.size() - 1);
        QString point;
        for (auto it = m_mounts.constBegin(); it != m_mounts.constEnd(); ++it) {
            if (it.key() == what || it.value() == what)
                point = it.key();
        }
        if (point.isEmpty())
            return FakeAnswer::fail(32, "umount: " + utf8(what) + ": not mounted.\n");
        m_mounts.remove(point);
    }
    // Publishing after the guard ends lets the unmounted device drop out of the held set.
    m->publish();
    return FakeAnswer::ok();
}

// `-t` sets the expected type and `-o` skips its value; everything else is positional. {-t, xfs,
// -o, noatime, /dev/md0, /mnt/x} gives type xfs, device /dev/md0 and point /mnt/x.
FakeAnswer FakeMount::mount(const QStringList &a)
{
    std::shared_ptr<FakeMachine> m = machine();
    QString type;
    QStringList plain;
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i) == QLatin1String("-t"))
            type = a.value(++i);
        else if (a.at(i) == QLatin1String("-o"))
            ++i;
        else
            plain.append(a.at(i));
    }
    const QString dev = plain.value(0);
    const QString point = plain.value(1);
    {
        auto guard = m->lock();
        // Checks run in order, each failing with exit 32: the device must exist, the point must be
        // a real directory, and the point must not already be in use.
        if (!m->device(dev).exists)
            return FakeAnswer::fail(32, "mount: " + utf8(point) + ": special device " + utf8(dev) + " does not exist.\n");
        if (!QFileInfo(point).isDir())
            return FakeAnswer::fail(32, "mount: " + utf8(point) + ": mount point does not exist.\n");
        if (m_mounts.contains(point))
            return FakeAnswer::fail(32, "mount: " + utf8(point) + ": " + utf8(m_mounts.value(point)) + " already mounted on "
                                            + utf8(point) + ".\n");
        const QString actual = m_types.value(dev);
        // The mount also fails if the device is in failMount, has no recorded type, or has a type
        // other than the one asked with -t.
        if (failMount.contains(dev) || actual.isEmpty() || (!type.isEmpty() && type != actual))
            return FakeAnswer::fail(32, "mount: " + utf8(point) + ": wrong fs type, bad option, bad superblock on " + utf8(dev)
                                            + ", missing codepage or helper program, or other error.\n");
        m_mounts.insert(point, dev);
    }
    m->publish();
    return FakeAnswer::ok();
}
