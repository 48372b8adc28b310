/*
 * Answers questions about block devices through external tools and sysfs: lsblk as JSON in several
 * column sets, pvscan for LVM physical volumes and their groups, df for mounts, and /sys/block for
 * the rotational flag and sector size. From an lsblk tree, a map of paths to nodes whose
 * "children" hold the devices built on them, it works out which devices and LVM groups belong to
 * the system disk. Names are matched by the kernel node behind each path, and when a node is
 * unknown through EkDeviceClaims::sameDevice. inUse takes a device as free only when the probe
 * finds a block device it reports exclusiveOk for.
 */
#include "ekdisk.h"

#include "hx2codes.h"
#include "ekdeviceclaims.h"
#include "ekdisk_p.h"
#include "ekdiskparser.h"
#include "hx2error.h"
#include "hx2log.h"
#include "hx2process.h"
#include "hx2system.h"
#include "hx2utils.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace EkDiskTools {

// All sets are read with -aJb: all devices, JSON output, sizes in bytes. The list set adds "ro",
// the flag set has "kname" in place of "name", and the partition set is shorter.
const char kTreeColumns[] = "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname";
const char kListColumns[] = "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";
const char kFlagColumns[] = "kname,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro";
const char kPartColumns[] = "name,path,size,mountpoint,fssize,fsused,fsuse%,type,uuid,pkname";

// Only a null device omits the argument, so the whole system is listed; output is set only when
// the run passes check with checkOptions.
bool lsblkOutput(const char *columns, QByteArray &output, HX2Error &err, const QString &device, int checkOptions)
{
    QStringList args{QStringLiteral("-aJb"), QStringLiteral("-o"), QString::fromLatin1(columns)};
    if (!device.isNull())
        args.append(device);
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("lsblk"), args, HX2Process::StartMs, HX2Process::FinishMs);
    if (!HX2Process::check(r, err, HX2Codes::ToolFailed, checkOptions))
        return false;
    output = r.out;
    return true;
}

bool lsblkParse(const QByteArray &output, QJsonArray &devices, HX2Error &err)
{
    // A parse failure is reported as ToolFailed and logged.
    if (!EkDiskParser::lsblkDevices(output, devices)) {
        err.setError(HX2Codes::ToolFailed, "lsblk: 输出不是 JSON 对象");
        HX2Log("tool", "lsblk").warn("%s", "lsblk: 输出不是 JSON 对象");
        return false;
    }
    return true;
}

bool lsblk(const char *columns, QJsonArray &devices, HX2Error &err, const QString &device, int checkOptions)
{
    QByteArray output;
    return lsblkOutput(columns, output, err, device, checkOptions) && lsblkParse(output, devices, err);
}

// Any pvscan failure gives an empty list, the same as having no physical volumes.
QStringList pvList()
{
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("pvscan"), QStringList{QStringLiteral("-s")}, HX2Process::StartMs, HX2Process::FinishMs);
    if (!HX2Process::check(r))
        return QStringList();
    return EkDiskParser::pvList(r.out);
}

namespace {

// A kernel device name as lsblk reports it, made into a /sys/block path.
// Names are the kernel's own; anything that could leave /sys/block is not
// followed.
bool readSysBlock(const QString &kernelName, const char *leaf, QString &content)
{
    // Refuses empty names, ".", ".." and any name with "/": "sda" reads
    // /sys/block/sda/queue/rotational, while "../x" is never read.
    if (kernelName.isEmpty() || kernelName.contains(QLatin1Char('/')) || kernelName == QLatin1String("..")
        || kernelName == QLatin1String("."))
        return false;
    const QByteArray bytes = HX2System::readSystemFile(QStringLiteral("/sys/block/") + kernelName + QLatin1String(leaf));
    // An empty file counts as unreadable.
    if (bytes.isEmpty())
        return false;
    content = QString::fromUtf8(bytes).trimmed();
    return true;
}

} // namespace

bool isSsd(const QString &kernelName)
{
    QString rotational;
    // An SSD only when the file reads exactly "0"; an unreadable file gives false.
    return readSysBlock(kernelName, "/queue/rotational", rotational) && rotational == QLatin1String("0");
}

int sectorSize(const QString &kernelName)
{
    QString text;
    // 0 when the file cannot be read.
    return readSysBlock(kernelName, "/queue/physical_block_size", text) ? toDecimal(text) : 0;
}

} // namespace EkDiskTools

using namespace EkDiskTools;

EkDisk::EkDisk(QObject *parent) : QObject(parent), d(new EkDiskPrivate(this)) {}

EkDisk::~EkDisk() = default;

QList<EkDiskParser::MountRow> EkDisk::mountRows(HX2Error &err)
{
    // Failure leaves the cause in err and gives an empty list.
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("df"), QStringList{QStringLiteral("-T"), QStringLiteral("-BM")}, 1000, 1000);
    if (!HX2Process::check(r, err))
        return QList<EkDiskParser::MountRow>();
    return EkDiskParser::mountRows(r.out);
}

QJsonObject EkDisk::mounts(HX2Error &err) const { return EkDiskParser::mountTable(mountRows(err)); }

QStringList EkDisk::occupying(const QStringList &devices) const
{
    QStringList busy;
    for (const QString &device : devices) {
        if (inUse(device))
            busy.append(device);
    }
    return busy;
}

bool EkDisk::isUsed(const QString &device) const
{
    // A device that can be opened exclusively still counts as used when pvscan lists it as a
    // physical volume; a failing pvscan then counts it as unused.
    if (inUse(device))
        return true;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("pvscan"), QStringList{QStringLiteral("-s")}, HX2Process::StartMs, HX2Process::FinishMs);
    return HX2Process::check(r) && EkDiskParser::pvListed(r.out, device);
}

bool EkDisk::inUse(const QString &device)
{
    const HX2DeviceState state = HX2System::probeDevice(device);
    // A missing path or a non-block device counts as in use.
    return !state.isBlock || !state.exclusiveOk;
}

namespace {

void collectPaths(const QString &path, const QJsonObject &node, QStringList &out)
{
    // Depth first, each path added once, in the order it is first met.
    if (!out.contains(path))
        out.append(path);
    const QJsonObject children = node.value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it)
        collectPaths(it.key(), it.value().toObject(), out);
}

// A kernel name as sysfs gives it, made a path below /dev: no empty, "."
// or ".." component and no control character.
bool isNodeName(const QString &name)
{
    // "sda" and "mapper/vg-lv" pass; "/sda", "a//b" and "a/../b" fail.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    for (const QString &part : name.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

QStringList EkDisk::systemDevices(const QJsonObject &tree)
{
    QStringList out;
    // Each system disk, as systemDiskPaths picks it, with everything built on it.
    for (const QString &disk : EkDiskParser::systemDiskPaths(tree))
        collectPaths(disk, tree.value(disk).toObject(), out);
    return out;
}

bool EkDisk::onSystemDisk(const QJsonObject &tree, const QString &device)
{
    const QStringList system = systemDevices(tree);
    if (system.contains(device))
        return true;
    // By the device behind each name (a partition of a system disk is in
    // the tree itself); a name that no node stands for is compared as
    // it is, partitions of it included.
    const QString node = kernelNode(device);
    for (const QString &path : system) {
        const QString other = kernelNode(path);
        // Both nodes known and equal: two names of one device, such as a link and the node it
        // points to, match.
        if (!node.isEmpty() && node == other)
            return true;
        // Only when a node is unknown does the comparison fall back to numbers and names, where a
        // partition also matches its disk.
        if ((node.isEmpty() || other.isEmpty()) && EkDeviceClaims::sameDevice(path, device))
            return true;
    }
    return false;
}

namespace {

// The device-mapper names of the volumes (type "lvm") that hold a system
// mount or swap, themselves or through what is built on them.
void systemVolumes(const QJsonObject &nodes, QStringList &names)
{
    for (auto it = nodes.constBegin(); it != nodes.constEnd(); ++it) {
        const QJsonObject node = it.value().toObject();
        // The walk goes on below a matching volume too, so volumes built on it are found as well.
        if (toString(node.value(QLatin1String("type"))) == QLatin1String("lvm") && EkDiskParser::holdsSystemMount(node))
            names.append(toString(node.value(QLatin1String("name"))));
        systemVolumes(node.value(QLatin1String("children")).toObject(), names);
    }
}

} // namespace

QStringList EkDisk::systemGroups(const QJsonObject &tree, const QHash<QString, QStringList> &pvGroups)
{
    QSet<QString> groups;
    QStringList volumes;
    systemVolumes(tree, volumes);
    for (const QString &name : volumes) {
        // Names with no group are skipped.
        const QString group = EkDiskParser::mappingGroup(name);
        if (!group.isEmpty())
            groups.insert(group);
    }
    // A group also counts when any of its physical volumes lies on a system disk.
    for (auto it = pvGroups.constBegin(); it != pvGroups.constEnd(); ++it) {
        for (const QString &pv : it.value()) {
            if (!groups.contains(it.key()) && onSystemDisk(tree, pv))
                groups.insert(it.key());
        }
    }
    QStringList out = groups.values();
    out.sort();
    return out;
}

bool EkDisk::systemGroups(HX2Error &err, const QJsonObject &tree, QStringList &groups, QStringList *devices)
{
    // Unlike pvList this runs without -s, because the output is needed to map physical volumes to
    // groups.
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("pvscan"), QStringList(), HX2Process::StartMs, HX2Process::FinishMs);
    if (!HX2Process::check(r, err))
        return false;
    const QHash<QString, QStringList> pvs = EkDiskParser::pvGroups(r.out);
    groups = systemGroups(tree, pvs);
    if (devices) {
        // The system groups' physical volumes are appended to what devices already holds; it is
        // not cleared first.
        for (const QString &group : groups)
            *devices += pvs.value(group);
    }
    return true;
}

QString EkDisk::kernelNode(const QString &path)
{
    // Relative paths and paths containing NUL have no node.
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return QString();
    const HX2DeviceState state = HX2System::statDevice(path);
    if (!state.isBlock || state.number == 0)
        return QString();
    const QString sys = QStringLiteral("/sys/dev/block/%1:%2").arg(major(dev_t(state.number))).arg(minor(dev_t(state.number)));
    QString name;
    // The last DEVNAME line in uevent wins; without one, the name comes from the sysfs link
    // target.
    for (const QByteArray &line : HX2System::readSystemFile(sys + QStringLiteral("/uevent")).split('\n')) {
        if (line.startsWith("DEVNAME="))
            name = QString::fromUtf8(line.mid(8)).trimmed();
    }
    if (name.isEmpty())
        name = QFileInfo(QFileInfo(sys).symLinkTarget()).fileName();
    // A name that fails this check gives no node, so the result never leaves /dev.
    if (!isNodeName(name))
        return QString();
    const QString node = QStringLiteral("/dev/") + name;
    // devtmpfs keeps /dev/<name> that device; anything else is no answer.
    const HX2DeviceState at = HX2System::statDevice(node);
    return at.isBlock && at.number == state.number ? node : QString();
}

bool EkDisk::isBlockDevice(const QString &path)
{
    return HX2System::isBlockDevice(path);
}
