#ifndef EKDISK_H
#define EKDISK_H

#include <QFlags>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include "ekdiskparser.h"
#include "hx2error.h"

#include <memory>

class EkDiskPrivate;

// The system's view of the machine's block devices: inventories built from
// lsblk (plus sysfs, SMART and standby probes), the mount table from df,
// in-use tests, and the operations that prepare whole disks (GPT label with
// one RAID partition, partition removal, wiping).  It keeps no state between
// calls, so every user owns its own instance.
class EkDisk : public QObject
{
    Q_OBJECT
public:
    enum DiskType {
        Disk = 0x01,
        Raid = 0x02,
        InUse = 0x04,
        Smart = 0x08,
        PowerState = 0x10,
        HddTemp = 0x20
    };
    Q_DECLARE_FLAGS(DiskTypeFlags, DiskType)

    explicit EkDisk(QObject *parent = nullptr);
    ~EkDisk() override;

    // Inventories: the device tree, the flagged flat inventory, the
    // top-level writable disks, disks and md arrays (flat), the df mount
    // table.  When lsblk (or df) fails they are empty and `err` gets 9999
    // and the cause (HX2Process::check); the forms without an error holder
    // give the empty object alone.
    QJsonObject alload(HX2Error &err) const;
    QJsonObject alload(HX2Error &err, DiskTypeFlags flags);
    QJsonObject allist(HX2Error &err) const;
    QJsonObject allist(HX2Error &err, bool recurse) const;
    QJsonObject mounts(HX2Error &err) const;
    QJsonObject alload() const { HX2Error e; return alload(e); }
    QJsonObject alload(DiskTypeFlags flags) { HX2Error e; return alload(e, flags); }
    QJsonObject allist() const { HX2Error e; return allist(e); }
    QJsonObject allist(bool recurse) const { HX2Error e; return allist(e, recurse); }
    QJsonObject mounts() const { HX2Error e; return mounts(e); }
    // The rows of the df mount table, every mounted file system (devices
    // or not) in df's order.
    static QList<EkDiskParser::MountRow> mountRows(HX2Error &err);
    QStringList occupying(const QStringList &devices) const;
    bool isUsed(const QString &device) const;

    // Disk preparation.  Every operation resolves the path it is given to
    // the device's kernel node (kernelNode) and gives its tools only that
    // node; a path that names no block device is left alone.
    static void cleanup(const QString &device, bool detach);
    void stopHotplug();
    QString fstype(const QString &device) const;
    bool partExists(const QString &device) const;
    bool partCreate(QString &part, const QString &disk) const;
    bool partRemove(const QString &disk) const;

    // Whether a device is the system's: a disk that holds the running
    // system (a system mount or active swap, EkDiskParser::isSystemMount,
    // anywhere on it, through any stack of partitions, arrays, volumes and
    // mappings: EkDiskParser::systemDiskPaths of the device tree `tree`,
    // alload()) or anything the tree shows below one (its partitions, the
    // volumes of a group on them, arrays and mappings built on them), by
    // whatever name: devices are compared by their kernel nodes
    // (kernelNode).
    static bool onSystemDisk(const QJsonObject &tree, const QString &device);
    // The paths of the tree's system disks and of everything below them.
    static QStringList systemDevices(const QJsonObject &tree);
    // The volume groups that are the system's, sorted: a group with a
    // physical volume that is the system's (onSystemDisk), or with a volume
    // (a node of type "lvm", EkDiskParser::mappingGroup) that holds a
    // system mount or swap.  `pvGroups` is EkDiskParser::pvGroups() of
    // pvscan's report.
    static QStringList systemGroups(const QJsonObject &tree, const QHash<QString, QStringList> &pvGroups);
    // The same with pvscan run here; false, with 9999 and pvscan's words
    // in `err`, when it fails: then no group can be told apart.  `devices`,
    // when given, gets the physical volumes of those groups as pvscan
    // names them.
    static bool systemGroups(HX2Error &err, const QJsonObject &tree, QStringList &groups, QStringList *devices = nullptr);

    // The kernel's own node of the block device that `path` names, by its
    // device number: "/dev/" + the name sysfs gives that number
    // (/sys/dev/block/MAJ:MIN: DEVNAME of its uevent, else the name its
    // link points to), and only when that node is the same device.  Empty
    // when the path names no block device.  A command that takes a device
    // resolves the caller's path once, at its start, and gives the node
    // to every check, claim and tool after it: a link the caller changes
    // meanwhile cannot move the work to another disk.
    static QString kernelNode(const QString &path);

    // The exclusive-open probe: true when the path is not a block device or
    // cannot be opened read-only with O_EXCL.
    static bool inUse(const QString &device);
    static bool isBlockDevice(const QString &path);

signals:
    void onHotplug(QString action, QString dev);

private:
    std::unique_ptr<EkDiskPrivate> d;
    friend class EkDiskPrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(EkDisk::DiskTypeFlags)

#endif
