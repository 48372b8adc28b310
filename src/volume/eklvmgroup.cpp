// Volume-group operations of EkLvm: create, extend, remove.
#include "eklvm.h"
#include "eklvmprivate.h"

#include "hx2process.h"
#include "hx2utils.h"
#include "lvmreport.h"
#include "volumefiles.h"
#include "volumetables.h"
#include "volumetool.h"

#include <QJsonArray>
#include <QSet>

#include <thread>

namespace {

QByteArray utf8(const QString &text) { return text.toUtf8(); }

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

// Whether the device or anything built on it carries a mounted file system
// (the system disk among them) or swap.
bool holdsMount(const QJsonObject &node)
{
    if (!toString(node.value(QLatin1String("mountpoint"))).isEmpty())
        return true;
    const QJsonObject children = node.value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
        if (holdsMount(it.value().toObject()))
            return true;
    }
    return false;
}

// Devices that are physical volumes of some group, from `pvscan`.
QStringList groupedPvs()
{
    QStringList devs;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("pvscan"), QStringList(), EkVolumeTool::kStartMs, EkVolumeTool::kFinishMs);
    for (const QString &line : QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() >= 4 && parts.at(0) == QLatin1String("PV") && parts.at(2) == QLatin1String("VG"))
            devs.append(parts.at(1));
    }
    return devs;
}

} // namespace

bool EkLvmPrivate::checkDevices(HX2Error &err, QStringList &devs) const
{
    QStringList distinct;
    for (const QString &dev : devs) {
        if (!distinct.contains(dev))
            distinct.append(dev);
    }
    devs = distinct;
    if (devs.isEmpty()) {
        err.setError(9995, "缺少磁盘设备");
        return false;
    }
    for (const QString &dev : devs) {
        if (!EkDisk::isBlockDevice(dev)) {
            err.setError(9995, "不是块设备: %s", utf8(dev).constData());
            return false;
        }
    }
    const QJsonObject tree = disk.alload();
    const QStringList grouped = groupedPvs();
    for (const QString &dev : devs) {
        QJsonObject node;
        const bool mounted = findNode(tree, dev, node) && holdsMount(node);
        if (mounted || grouped.contains(dev) || EkDisk::inUse(dev)) {
            err.setError(9982, "磁盘设备被占用中: %s", utf8(dev).constData());
            return false;
        }
    }
    return true;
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
            if (!existing.contains(candidate))
                chosen = candidate;
        }
    } else if (existing.contains(chosen)) {
        err.setError(9993, "指定的卷组名已存在");
        return false;
    }
    QStringList devices = devs;
    if (!d->checkDevices(err, devices))
        return false;
    // Leftover links of an earlier group of that name.
    EkVolumeFiles::removeLinkDir(QStringLiteral("/dev/") + chosen);
    for (const QString &dev : devices)
        EkDisk::cleanup(dev, false);
    if (!EkVolumeTool::run(err, QStringLiteral("vgcreate"), QStringList{QStringLiteral("-s"), QStringLiteral("32"), chosen} + devices))
        return false;
    name = chosen;
    return true;
}

bool EkLvm::vgExtend(HX2Error &err, const QString &name, const QStringList &devs)
{
    if (!checkName(err, name))
        return false;
    if (!vgExists(name)) {
        err.setError(9994, "卷组名不存在");
        return false;
    }
    QStringList devices = devs;
    if (!d->checkDevices(err, devices))
        return false;
    // The group is live: its links under /dev stay.
    for (const QString &dev : devices)
        EkDisk::cleanup(dev, false);
    return EkVolumeTool::run(err, QStringLiteral("vgextend"), QStringList{name} + devices);
}

bool EkLvm::vgRemove(HX2Error &err, const QString &name)
{
    if (!checkName(err, name))
        return false;
    if (!vgExists(name)) {
        err.setError(9994, "卷组名不存在");
        return false;
    }
    if (!EkVolumeTool::run(err, QStringLiteral("vgreduce"), QStringList{QStringLiteral("-y"), QStringLiteral("--removemissing"), name}))
        return false;
    if (!EkVolumeTool::run(err, QStringLiteral("vgremove"), QStringList{QStringLiteral("-y"), name}))
        return false;
    // The group's volumes are gone: so are their table entries and keys.
    EkVolumeTables::removeGroup(name);
    std::thread([name]() {
        EkVolumeFiles::removeLinkDir(QStringLiteral("/dev/") + name);
        EkVolumeFiles::removeTree(QStringLiteral("/mnt/") + name);
    }).detach();
    return true;
}
