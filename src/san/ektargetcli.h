#ifndef EKTARGETCLI_H
#define EKTARGETCLI_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "hx2error.h"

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
// back.  They return true, or false with the error's code alone, which
// the commands answer as it is (9994 no such target or device, 9993
// exists already, 9951 wwn empty or taken / device not in the inventory,
// 9923 no device given, 9995 a name, value or device refused, 9990 file
// not read or not saved).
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

    // Generic store operations on one target file.  The queries give an
    // empty object for a file that cannot be read.
    QJsonObject targetAlload(const QString &path) const;
    bool targetAcquit(const QString &path, const QString &name, QJsonObject *target = nullptr) const;
    QJsonObject targetAvailDevices(const QString &path, const QString &name) const;
    // The same as operations: 9990 for a file that exists but cannot be
    // read (a missing file is empty).
    bool targetAlload(HX2Error &err, const QString &path, QJsonObject &targets) const;
    bool targetAvailDevices(HX2Error &err, const QString &path, const QString &name, QJsonObject &devices) const;
    // Every failure of the switch is 9994.
    bool targetActive(HX2Error &err, const QString &path, const QString &name, bool active);
    bool targetCreate(HX2Error &err, const QString &path, const QJsonObject &target);
    bool targetChange(HX2Error &err, const QString &path, const QJsonObject &target);
    bool targetModify(HX2Error &err, const QString &path, const QJsonObject &target);
    bool targetRemove(HX2Error &err, const QString &path, const QString &name);
    bool targetUmount(HX2Error &err, const QString &path, const QString &name, const QString &dev, QJsonObject &backstores);
    // Attaches the devices the target does not hold yet, each once, in
    // path order; `backstores` receives the target's backstores.  When
    // none is attached: 9923 for no device, else the code of the last
    // device examined (9993 attached already, 9951 not in the inventory);
    // one device the target is not offered refuses the whole request (9995).
    bool targetMount(HX2Error &err, const QString &path, const QString &name, const QStringList &devs, QJsonObject &backstores);

    // The older iSCSI list, converted once: moved aside under a dated name,
    // then turned into the iSCSI target file.  An element whose name or
    // values a target may not have is left out and named in the log (the
    // moved-aside list keeps it); when none is left, the iSCSI file stays.
    bool iscsiTargetUpgrade();

    QJsonObject iscsiTargetAlload() const { return targetAlload(iscsiPath()); }
    bool iscsiTargetAcquit(const QString &name, QJsonObject *target = nullptr) const { return targetAcquit(iscsiPath(), name, target); }
    bool iscsiTargetActive(HX2Error &err, const QString &name, bool active) { return targetActive(err, iscsiPath(), name, active); }
    bool iscsiTargetCreate(HX2Error &err, const QJsonObject &target) { return targetCreate(err, iscsiPath(), target); }
    bool iscsiTargetChange(HX2Error &err, const QJsonObject &target) { return targetChange(err, iscsiPath(), target); }
    bool iscsiTargetModify(HX2Error &err, const QJsonObject &target) { return targetModify(err, iscsiPath(), target); }
    bool iscsiTargetRemove(HX2Error &err, const QString &name) { return targetRemove(err, iscsiPath(), name); }
    bool iscsiTargetUmount(HX2Error &err, const QString &name, const QString &dev, QJsonObject &out) { return targetUmount(err, iscsiPath(), name, dev, out); }
    bool iscsiTargetMount(HX2Error &err, const QString &name, const QStringList &devs, QJsonObject &out) { return targetMount(err, iscsiPath(), name, devs, out); }
    QJsonObject iscsiTargetAvailDevices(const QString &name) const { return targetAvailDevices(iscsiPath(), name); }

    QJsonObject fcsanTargetAlload() const { return targetAlload(fcsanPath()); }
    bool fcsanTargetActive(HX2Error &err, const QString &name, bool active) { return targetActive(err, fcsanPath(), name, active); }
    bool fcsanTargetCreate(HX2Error &err, const QJsonObject &target) { return targetCreate(err, fcsanPath(), target); }
    bool fcsanTargetModify(HX2Error &err, const QJsonObject &target) { return targetModify(err, fcsanPath(), target); }
    bool fcsanTargetRemove(HX2Error &err, const QString &name) { return targetRemove(err, fcsanPath(), name); }
    bool fcsanTargetUmount(HX2Error &err, const QString &name, const QString &dev, QJsonObject &out) { return targetUmount(err, fcsanPath(), name, dev, out); }
    bool fcsanTargetMount(HX2Error &err, const QString &name, const QStringList &devs, QJsonObject &out) { return targetMount(err, fcsanPath(), name, devs, out); }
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
    // holds one, nothing is applied.  A failure is 9893 with targetcli's
    // standard error or why nothing was applied.
    bool mapTo(HX2Error &err) const;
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
