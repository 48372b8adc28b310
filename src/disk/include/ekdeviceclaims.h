#ifndef EKDEVICECLAIMS_H
#define EKDEVICECLAIMS_H

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class EkDeviceClaimsPrivate;
class EkDeviceClaimPrivate;

// One granted claim: it holds its names until release() is called on any
// copy, or until its last copy goes.  A worker keeps its claim in its plan
// and releases it when it is done with the devices.
class EkDeviceClaim
{
public:
    EkDeviceClaim();  // holds nothing
    bool isEmpty() const;
    QStringList names() const;   // as claimed (device paths resolved)
    QString owner() const;
    void release();
    // The claim as a long operation's hold (HX2Job::Start::holds): the
    // operation gives it back when its work is done.
    std::function<void()> hold() const;

private:
    friend class EkDeviceClaims;
    std::shared_ptr<EkDeviceClaimPrivate> d;
};

// The process-wide registry of devices (and names, such as a new array's
// /dev/mdN) that an operation is changing.  Every operation that changes a
// disk claims its devices here first, all or none, so that two operations
// can never take the same disk at the same time: RAID creation and
// removal, volume-group creation and extension, LUKS formatting, target
// exports.  A refused claim is answered with the busy code of the command.
// The order is: claim; then, holding the claim, probe that the devices are
// not in use (EkDisk::inUse); then change them; then release.  Probing
// first would leave a gap in which another operation finishes with a disk
// and holds it for good.
//
// The application object owns the one registry and hands it to the
// subsystems; copies of an EkDeviceClaims are handles to the same registry,
// and claims keep it alive, so a worker may release after its starter has
// gone.  All operations are thread-safe.
//
// Names are compared as devices.  A path that names a block device is
// that device's number (st_rdev), and a partition's is its whole disk's, so
// every name of a disk is one claim: links (/dev/disk/by-id/...), a second
// node made with mknod, the disk and any of its partitions.  A path that
// names no block device (yet: a new array's /dev/mdN, a volume before
// lvcreate) is compared by its links resolved, a whole disk and its
// partitions by their names (/dev/sdb and /dev/sdb1, /dev/nvme0n1 and
// /dev/nvme0n1p2, /dev/md0 and /dev/md0p1), and by its number from the
// moment the device is there.  Other names (not absolute paths) are
// compared as they are.  A name holding a NUL is no one path (every system
// call reads it cut short) and cannot be claimed.
class EkDeviceClaims
{
public:
    EkDeviceClaims();  // a new, empty registry

    // Claims every name for `owner` (a short text for the log, such as
    // "raid_create /dev/md1"), or none of them.  False when any name is
    // held by another claim; `held` then receives the requested names that
    // are, in the given order, and the refusal is logged.
    bool claim(const QStringList &names, const QString &owner, EkDeviceClaim &grant, QStringList *held = nullptr) const;
    // The requested names that some claim holds, in the given order.
    QStringList heldAmong(const QStringList &names) const;
    // The owner of the claim that holds the name; empty when none does.
    QString holder(const QString &name) const;
    // Every name held, sorted.
    QStringList held() const;

    // A device path with its links resolved (also dangling ones); other
    // names unchanged.
    static QString devicePath(const QString &name);
    // Whether `part` is named as a partition of the whole device `disk`, as
    // the kernel names them: sdb1 of sdb, nvme0n1p2 of nvme0n1, md0p1 of md0
    // (a name that ends in a digit takes "p" before the partition number).
    static bool isPartitionName(const QString &part, const QString &disk);
    // Whether two names are one device for a claim.
    static bool sameDevice(const QString &a, const QString &b);
    // The device a path names for a claim: the number of the block device,
    // of its whole disk for a partition; 0 when it names no block device.
    static quint64 deviceNumber(const QString &path);

private:
    std::shared_ptr<EkDeviceClaimsPrivate> d;
};

#endif
