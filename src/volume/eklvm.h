#ifndef EKLVM_H
#define EKLVM_H

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include "hx2error.h"

#include <memory>

class EkDeviceClaims;
class EkLvmPrivate;

// The system's view of Linux LVM: reports of volume groups, logical and
// physical volumes, the operations that create, extend and remove groups,
// LUKS encryption, the volume creation pipeline and the SSD caches.  Every
// client-given group or volume name passes the name rule before any tool or
// path sees it.  The disks that join a group, a volume being encrypted and
// a volume being created are claimed in the process's device-claim registry
// while the operation works on them.
class EkLvm : public QObject
{
    Q_OBJECT
public:
    // `claims` is the process's one claim registry, which the application
    // hands to every subsystem.
    explicit EkLvm(const EkDeviceClaims &claims, QObject *parent = nullptr);
    ~EkLvm() override;

    // LVM's own name rule: [A-Za-z0-9+_.-], not starting with "-", not "."
    // or "..", at most 127 characters.
    static bool isValidName(const QString &name);
    // The rule as a check: 9995 naming the refused name.
    static bool checkName(HX2Error &err, const QString &name);

    // Queries (empty results when a tool fails).
    QJsonObject lvmAlload() const;
    QStringList vgNames() const;
    QJsonObject vgAllist() const;
    bool vgDetail(const QString &name, QJsonObject *out);
    qint64 vgFree(const QString &name) const;
    bool vgExists(const QString &name) const;
    QJsonObject vgMember(const QString &name);
    bool toVolume(const QString &vg, const QString &lv, QString *path = nullptr, QString *dmpath = nullptr,
                  QString *fstype = nullptr, bool *crypt = nullptr) const;
    static QString toMountPath(const QString &vg, const QString &lv);
    bool lvInspect(QJsonObject &out) const;

    // Volume groups.  A disk claimed by another operation (a running RAID
    // creation, say) is refused with 9982, as is a disk in use.
    bool vgCreate(HX2Error &err, QString &name, const QStringList &devs) const;
    bool vgExtend(HX2Error &err, const QString &name, const QStringList &devs);
    bool vgRemove(HX2Error &err, const QString &name);

    // LUKS container of a volume, opened under its mapping name and tagged;
    // 9982 when the volume is claimed or in use.
    bool lvEncrypt(HX2Error &err, const QString &vg, const QString &lv, const QString &pwd) const;

    // Logical volumes: created (linear, or thin in a pool of its own),
    // optionally encrypted, formatted, mounted under /mnt/<vg>/<lv> and
    // recorded in /etc/fstab (and /etc/crypttab).  "lun" volumes are only
    // created and tagged.  lvBuild and lvCreating hold the group for the
    // whole creation: a second creation in it is refused with 9992.
    bool lvCreate(HX2Error &err, const QString &vg, const QString &lv, const QString &type, const QString &fstype,
                  int size) const;
    bool lvFormat(HX2Error &err, const QString &vg, const QString &lv, const QString &fstype, int blockSize) const;
    bool lvMount(HX2Error &err, const QString &vg, const QString &lv, const QString &pwd) const;
    bool lvBuild(HX2Error &err, const QString &vg, const QString &lv, const QString &type, const QString &fstype, int size,
                 int blockSize, const QString &pwd) const;
    bool lvCreating(HX2Error &err, const QString &vg, const QString &lv, const QString &type, const QString &fstype,
                    int size, int blockSize, const QString &pwd) const;
    bool lvCreated(const QString &vg, const QString &lv) const;
    bool lvRemove(const QString &vg, const QString &lv, HX2Error *err = nullptr) const;

    // SSD caches: the parts on one device, their removal, statistics of a
    // cached volume, fault detection and recovery of groups that lost
    // their cache device.
    QJsonObject lvCacheDevOf(const QString &dev) const;
    bool lvCacheClear(const QJsonObject &map, const QString &dev) const;
    // The cache parts on one device taken away and the device out of its
    // group: 9995 for a path that names no block device, 9982 (naming its
    // kernel node) when another operation holds it, when it is the
    // system's or still in use after, and for a cache of the system's group.
    bool vgchcheRemove(HX2Error &err, const QString &dev) const;
    bool lvCacheDetail(QJsonObject &out, const QString &vg, const QString &lv);
    bool lvCacheDev(QString &out, const QString &vg, const QString &lv) const;
    bool vgcacheFaulty(QJsonObject &out) const;
    QJsonObject vgchcheSecede() const;

private:
    std::unique_ptr<EkLvmPrivate> d;
    friend class EkLvmPrivate;
};

#endif
