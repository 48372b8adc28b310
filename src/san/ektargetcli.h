#ifndef EKTARGETCLI_H
#define EKTARGETCLI_H

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <memory>

class EkDeviceClaims;
class EkTargetcliPrivate;

// The SAN targets: the agent's own description of every iSCSI and
// Fibre-Channel target (one file per fabric), the devices that may back
// their LUNs, the machine's Fibre-Channel host ports, and the kernel target
// (LIO) configuration rebuilt from the files and applied with targetcli.
//
// Store operations re-read their file, refresh every target's backstores
// against the live device inventory, change it and write the whole file
// back.  They return 0 or an error code (9994 no such target or device,
// 9993 exists already, 9951 wwn empty or taken / device not in the
// inventory, 9923 no device given, 9995 a name, value or device refused,
// 9990 file not read or not saved).
//
// A target takes only what its availdevices offers: never the system disk,
// a logical volume not tagged "lun", a device in use (other than one LIO
// holds for another target) or one another operation holds in the claim
// registry.  What create, change and modify store is checked first
// (EkTargetFile::descriptionValid).
class EkTargetcli
{
public:
    // `claims` is the process's one claim registry, which the application
    // hands to every subsystem.
    explicit EkTargetcli(const EkDeviceClaims &claims);
    virtual ~EkTargetcli();
    EkTargetcli(const EkTargetcli &) = delete;
    EkTargetcli &operator=(const EkTargetcli &) = delete;

    // The files, under the root set for tests (empty: the real paths).
    static QString iscsiPath();      // /tolvik/etc/targetcli/iscsi.json
    static QString fcsanPath();      // /tolvik/etc/targetcli/fcsan.json
    static QString legacyPath();     // /tolvik/etc/iscsi/iscsitarget.json
    static QString lioConfigPath();  // /etc/rtslib-fb-target/saveconfig.json
    static QString fcHostRoot();     // /sys/class/fc_host
    static void setFileRoot(const QString &root);

    // Generic store operations on one target file.
    QJsonObject targetAlload(const QString &path) const;
    bool targetAcquit(const QString &path, const QString &name, QJsonObject *target = nullptr) const;
    bool targetActive(const QString &path, const QString &name, bool active);
    int targetCreate(const QString &path, const QJsonObject &target);
    int targetChange(const QString &path, const QJsonObject &target);
    int targetModify(const QString &path, const QJsonObject &target);
    int targetRemove(const QString &path, const QString &name);
    int targetUmount(const QString &path, const QString &name, const QString &dev, QJsonObject &backstores);
    int targetMount(const QString &path, const QString &name, const QString &dev);
    int targetMount(const QString &path, const QString &name, const QSet<QString> &devs, QJsonObject &backstores);
    QJsonObject targetAvailDevices(const QString &path, const QString &name) const;
    // The same, answering 9990 for a file that exists but cannot be read
    // (the forms above then give an empty object); a missing file is empty.
    int targetAlload(const QString &path, QJsonObject &targets) const;
    int targetAvailDevices(const QString &path, const QString &name, QJsonObject &devices) const;

    // The older iSCSI list, converted once: moved aside under a dated name,
    // then turned into the iSCSI target file.  An element whose name or
    // values a target may not have is left out and named in the log (the
    // moved-aside list keeps it); when none is left, the iSCSI file stays.
    bool iscsiTargetUpgrade();

    QJsonObject iscsiTargetAlload() const { return targetAlload(iscsiPath()); }
    bool iscsiTargetAcquit(const QString &name, QJsonObject *target = nullptr) const { return targetAcquit(iscsiPath(), name, target); }
    bool iscsiTargetActive(const QString &name, bool active) { return targetActive(iscsiPath(), name, active); }
    int iscsiTargetCreate(const QJsonObject &target) { return targetCreate(iscsiPath(), target); }
    int iscsiTargetChange(const QJsonObject &target) { return targetChange(iscsiPath(), target); }
    int iscsiTargetModify(const QJsonObject &target) { return targetModify(iscsiPath(), target); }
    int iscsiTargetRemove(const QString &name) { return targetRemove(iscsiPath(), name); }
    int iscsiTargetUmount(const QString &name, const QString &dev, QJsonObject &out) { return targetUmount(iscsiPath(), name, dev, out); }
    int iscsiTargetMount(const QString &name, const QString &dev) { return targetMount(iscsiPath(), name, dev); }
    int iscsiTargetMount(const QString &name, const QSet<QString> &devs, QJsonObject &out) { return targetMount(iscsiPath(), name, devs, out); }
    QJsonObject iscsiTargetAvailDevices(const QString &name) const { return targetAvailDevices(iscsiPath(), name); }

    QJsonObject fcsanTargetAlload() const { return targetAlload(fcsanPath()); }
    bool fcsanTargetActive(const QString &name, bool active) { return targetActive(fcsanPath(), name, active); }
    int fcsanTargetCreate(const QJsonObject &target) { return targetCreate(fcsanPath(), target); }
    int fcsanTargetModify(const QJsonObject &target) { return targetModify(fcsanPath(), target); }
    int fcsanTargetRemove(const QString &name) { return targetRemove(fcsanPath(), name); }
    int fcsanTargetUmount(const QString &name, const QString &dev, QJsonObject &out) { return targetUmount(fcsanPath(), name, dev, out); }
    int fcsanTargetMount(const QString &name, const QString &dev) { return targetMount(fcsanPath(), name, dev); }
    int fcsanTargetMount(const QString &name, const QSet<QString> &devs, QJsonObject &out) { return targetMount(fcsanPath(), name, devs, out); }
    QJsonObject fcsanTargetAvailDevices(const QString &name) const { return targetAvailDevices(fcsanPath(), name); }

    // The devices that may back a LUN (disks, arrays, tagged logical
    // volumes, ZFS volumes), keyed by path: {"dev", "name", "size", "wwn", "inuse"}.
    QJsonObject availDevObjects() const;
    // The Fibre-Channel host ports, keyed by colon-separated port WWN.
    QJsonObject fcsanQlogic() const;

    // Rebuilds the kernel target's configuration from both target files and
    // applies it (clearconfig, then restoreconfig).  The system disk is never
    // in it, whatever a file names.  The devices of active
    // targets are claimed in the registry first; while another operation
    // holds one, nothing is applied.  On failure errmsg, when given,
    // receives targetcli's standard error or why nothing was applied.
    bool mapTo(QString *errmsg = nullptr) const;
    // The devices another operation holds in the claim registry, of those
    // given that the named target of the file would export (it is active),
    // or of all its backstores when none are given (it is to be switched on).
    QStringList busyDevices(const QString &path, const QString &name, const QStringList &devs = QStringList()) const;
    // The devices claimed for export now.
    QStringList exportedDevices() const;
    QString randomValue() const;

private:
    std::unique_ptr<EkTargetcliPrivate> d;
};

#endif
