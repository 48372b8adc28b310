#ifndef EKDISK_H
#define EKDISK_H

#include <QFlags>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

class EkDiskPrivate;
class HX2Error;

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

    // Inventories (empty objects when lsblk fails).
    QJsonObject alload() const;                    // device tree
    QJsonObject alload(DiskTypeFlags flags);       // flagged flat inventory
    QJsonObject allist() const;                    // top-level writable disks
    QJsonObject allist(bool recurse) const;        // disks and md arrays, flat
    QJsonObject mounts() const;                    // df mount table
    // The same, telling a failure from an empty answer: when lsblk (or df)
    // fails, `err` gets 9999 and the cause (HX2Process::check).
    QJsonObject alload(HX2Error &err) const;
    QJsonObject alload(HX2Error &err, DiskTypeFlags flags);
    QJsonObject allist(HX2Error &err) const;
    QJsonObject allist(HX2Error &err, bool recurse) const;
    QJsonObject mounts(HX2Error &err) const;
    QStringList occupying(const QStringList &devices) const;
    bool isUsed(const QString &device) const;

    // Disk preparation.  Every operation that writes to a device first makes
    // sure the path is a block device.
    static void cleanup(const QString &device, bool detach);
    void stopHotplug();
    QString fstype(const QString &device) const;
    bool partExists(const QString &device) const;
    bool partCreate(QString &part, const QString &disk) const;
    bool partRemove(const QString &disk) const;

    // The exclusive-open probe: true when the path is not a block device or
    // cannot be opened read-only with O_EXCL.
    static bool inUse(const QString &device);
    static bool isBlockDevice(const QString &path);

signals:
    void onHotplug(QString action, QString dev);

private:
    EkDiskPrivate *d;
    friend class EkDiskPrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(EkDisk::DiskTypeFlags)

#endif
