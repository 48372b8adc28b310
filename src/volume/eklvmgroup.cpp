// Volume-group operations of EkLvm: create, extend, remove.
#include "eklvm.h"
#include "hx2codes.h"
#include "eklvm_p.h"

#include "ekdeviceclaims.h"
#include "ekdiskparser.h"
#include "hx2log.h"
#include "hx2utils.h"
#include "ekvolumefiles.h"
#include "ekvolumetables.h"

#include <QJsonArray>

namespace {

// The device's node in lsblk's tree, searched at any depth.
bool findNode(const QJsonObject &tree, const QString &dev, QJsonObject &node)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const QJsonObject object = it.value().toObject();
        if (it.key() == dev) {
            node = object;
            return true;
        }
        if (findNode(object.value(QLatin1String("children")).toObject(), dev, node))
            return true;
    }
    return false;
}

// Devices that are physical volumes of some group, from `pvscan`.
QStringList groupedPvs()
{
    QStringList devs;
    QByteArray out;
    if (!EkLvmPrivate::query(out, QStringLiteral("pvscan"), QStringList()))
        return devs;
    for (const QStringList &pvs : EkDiskParser::pvGroups(out))
        devs += pvs;
    return devs;
}

const HX2Log kLog("LVM");

// What vg_remove leaves behind, removed after the reply: LVM's directory
// of the group's links, and of its mount tree /mnt/<vg> the empty mount
// directories that the agent made for its volumes (`mountPoints`, from the
// group's fstab lines), then the tree itself when it is left empty.  A
// directory that stays (it holds files, or is mounted on) is logged.
void removeGroupTrees(QString name, QStringList mountPoints)
{
    EkVolumeFiles::removeLinkDir(QStringLiteral("/dev/") + name, name);
    const QString tree = QStringLiteral("/mnt/") + name;
    QStringList made;
    for (const QString &point : mountPoints) {
        const QString entry = point.mid(tree.size() + 1);
        if (point.startsWith(tree + QLatin1Char('/')) && !entry.isEmpty() && !entry.contains(QLatin1Char('/')))
            made.append(entry);
    }
    for (const QString &kept : EkVolumeFiles::removeMountDirs(tree, made))
        kLog.warn("vg_remove %s: %s kept: it is no empty directory of the agent's", HX2Log::cut(name).constData(),
                  HX2Log::cut(kept).constData());
}

const char kGroupBusy[] = "每个卷组同时只能创建一个卷，当前卷组正在创建卷";

// A group's name is a directory under /dev (LVM's links of its volumes):
// a name already there for anything else (/dev/md of named arrays,
// /dev/block, a device node) is refused, never removed.
bool linkDirFree(HX2Error &err, const QString &name)
{
    if (EkVolumeFiles::groupLinksOnly(QStringLiteral("/dev/") + name, name))
        return true;
    err.setError(HX2Codes::BadParameter, "卷组名与/dev下已有的文件冲突: %s", qUtf8Printable(name));
    return false;
}

// And its mount tree /mnt/<name>: one that holds anything already is not
// the new group's.
bool mountTreeFree(HX2Error &err, const QString &name)
{
    if (EkVolumeFiles::mountTreeFree(QStringLiteral("/mnt/") + name))
        return true;
    err.setError(HX2Codes::BadParameter, "卷组名与/mnt下已有的文件冲突: %s", qUtf8Printable(name));
    return false;
}

} // namespace

bool EkLvmPrivate::claimDevices(HX2Error &err, const QString &owner, QStringList &devs, EkDeviceClaim &grant) const
{
    if (devs.isEmpty()) {
        err.setError(HX2Codes::BadParameter, "缺少磁盘设备");
        return false;
    }
    // Each path once, to the kernel's node of its device: the caller may
    // change a link it gave after this, never the disk the work is on.
    QStringList nodes;
    for (const QString &dev : devs) {
        const QString node = EkDisk::kernelNode(dev);
        if (node.isEmpty()) {
            err.setError(HX2Codes::BadParameter, "不是块设备: %s", qUtf8Printable(dev));
            return false;
        }
        if (!nodes.contains(node))
            nodes.append(node);
    }
    devs = nodes;
    // Claimed first, probed while claimed: a disk that another operation
    // (a RAID creation, say) has taken but not yet opened looks free.
    QStringList held;
    if (!claims.claim(devs, owner, grant, &held)) {
        err.setError(HX2Codes::DeviceInUse, "磁盘设备被占用中: %s", qUtf8Printable(held.value(0)));
        return false;
    }
    // Without lsblk's tree neither the system disk nor a mount on a device
    // can be told: nothing is wiped.
    HX2Error lsblk;
    const QJsonObject tree = disk.alload(lsblk);
    if (lsblk.errcode()) {
        grant.release();
        err = lsblk;
        return false;
    }
    // pvscan names a physical volume as LVM does (/dev/mapper/<name> for a
    // mapped device): compared by node.
    QStringList grouped;
    for (const QString &pv : groupedPvs()) {
        const QString node = EkDisk::kernelNode(pv);
        grouped.append(node.isEmpty() ? pv : node);
    }
    for (const QString &dev : devs) {
        QJsonObject node;
        const bool mounted = findNode(tree, dev, node) && EkDiskParser::holdsMount(node);
        // The disk of the system is the system's, and so is everything on
        // it (a partition, a volume of its group, an array or a mapping
        // built on it), mounted or not.
        if (mounted || EkDisk::onSystemDisk(tree, dev) || grouped.contains(dev) || EkDisk::inUse(dev)) {
            grant.release();
            err.setError(HX2Codes::DeviceInUse, "磁盘设备被占用中: %s", qUtf8Printable(dev));
            return false;
        }
    }
    return true;
}

bool EkLvmPrivate::systemGroups(HX2Error &err, QStringList &groups) const
{
    HX2Error probe;
    const QJsonObject tree = disk.alload(probe);
    if (probe.errcode() || !EkDisk::systemGroups(probe, tree, groups)) {
        err = probe;
        return false;
    }
    return true;
}

bool EkLvmPrivate::checkGroup(HX2Error &err, const QString &vg) const
{
    QStringList system;
    if (!systemGroups(err, system))
        return false;
    if (!system.contains(vg))
        return true;
    err.setError(HX2Codes::DeviceInUse, "卷组被系统占用中: %s", qUtf8Printable(vg));
    return false;
}

bool EkLvmPrivate::claimGroup(HX2Error &err, const QString &vg, const QString &owner, EkDeviceClaim &grant) const
{
    // Not a path: the name stands for the whole group.
    if (claims.claim(QStringList{QStringLiteral("lvm group ") + vg}, owner, grant))
        return true;
    err.setError(HX2Codes::Busy, kGroupBusy);
    return false;
}

bool EkLvm::vgCreate(HX2Error &err, QString &name, const QStringList &devs) const
{
    if (!name.isEmpty() && !checkName(err, name))
        return false;
    const QStringList existing = vgNames();
    QString chosen = name;
    if (chosen.isEmpty()) {
        for (int n = 1; chosen.isEmpty(); ++n) {
            const QString candidate = QStringLiteral("vg") + QString::number(n);
            if (!existing.contains(candidate) && EkVolumeFiles::groupLinksOnly(QStringLiteral("/dev/") + candidate, candidate)
                && EkVolumeFiles::mountTreeFree(QStringLiteral("/mnt/") + candidate))
                chosen = candidate;
        }
    } else if (existing.contains(chosen)) {
        err.setError(HX2Codes::Exists, "指定的卷组名已存在");
        return false;
    } else if (!linkDirFree(err, chosen) || !mountTreeFree(err, chosen)) {
        return false;
    }
    QStringList devices = devs;
    EkDeviceClaim claim;
    if (!d->claimDevices(err, QStringLiteral("vg_create ") + chosen, devices, claim))
        return false;
    // Leftover links of an earlier group of that name, and only those.
    if (!EkVolumeFiles::removeLinkDir(QStringLiteral("/dev/") + chosen, chosen)) {
        if (linkDirFree(err, chosen))
            err.setError(HX2Codes::ToolFailed, "无法删除旧的卷组目录: /dev/%s", qUtf8Printable(chosen));
        return false;
    }
    for (const QString &dev : devices)
        EkDisk::cleanup(dev, false);
    if (!d->tool(err, QStringLiteral("vgcreate"), QStringList{QStringLiteral("-s"), QStringLiteral("32"), chosen} + devices))
        return false;
    name = chosen;
    return true;
}

bool EkLvm::vgExtend(HX2Error &err, const QString &name, const QStringList &devs)
{
    if (!checkName(err, name))
        return false;
    if (!vgExists(name)) {
        err.setError(HX2Codes::NotFound, "卷组名不存在");
        return false;
    }
    // The system's group takes no disk.
    if (!d->checkGroup(err, name))
        return false;
    QStringList devices = devs;
    EkDeviceClaim claim;
    if (!d->claimDevices(err, QStringLiteral("vg_extend ") + name, devices, claim))
        return false;
    // The group is live: its links under /dev stay.
    for (const QString &dev : devices)
        EkDisk::cleanup(dev, false);
    return d->tool(err, QStringLiteral("vgextend"), QStringList{name} + devices);
}

bool EkLvm::vgRemove(HX2Error &err, const QString &name)
{
    if (!checkName(err, name))
        return false;
    if (!vgExists(name)) {
        err.setError(HX2Codes::NotFound, "卷组名不存在");
        return false;
    }
    // Not while a volume is being made in it.
    EkDeviceClaim group;
    if (!d->claimGroup(err, name, QStringLiteral("vg_remove ") + name, group))
        return false;
    // Nor the system's group: vgremove goes through the volumes in its own
    // order and stops at the first one in use, taking the unused ones
    // before it.
    if (!d->checkGroup(err, name))
        return false;
    if (!d->tool(err, QStringLiteral("vgreduce"), QStringList{QStringLiteral("-y"), QStringLiteral("--removemissing"), name}))
        return false;
    if (!d->tool(err, QStringLiteral("vgremove"), QStringList{QStringLiteral("-y"), name}))
        return false;
    // The group's volumes are gone: so are their table entries and keys.
    QStringList mountPoints;
    EkVolumeTables::removeGroup(name, nullptr, &mountPoints);
    // After the reply; without a worker, here.
    HX2Error ignored;
    if (!d->groupTrees.queue(ignored, HX2Job::Start(QStringLiteral("vg_remove"), "ek-vg-remove"),
                             [name, mountPoints](HX2JobRun &) { removeGroupTrees(name, mountPoints); }))
        removeGroupTrees(name, mountPoints);
    return true;
}
