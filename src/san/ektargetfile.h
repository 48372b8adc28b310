#ifndef EKTARGETFILE_H
#define EKTARGETFILE_H

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>

// The agent's target files (one JSON object per fabric, keyed by target
// name) and the pure steps of the store: refreshing the backstores against
// the device inventory, backstore entries, target-name rules and the
// conversion of one element of the older iSCSI list.
namespace EkTargetFile {

// Reads a target file.  A missing file is an empty configuration; a file
// that exists but cannot be read or is not a JSON object is an error, so
// that no operation ever overwrites targets it could not see.
bool read(const QString &path, QJsonObject &targets, QString *error = nullptr);
// Writes the file whole and compact, mode 0600 (it holds CHAP secrets),
// replacing it atomically; the parent directory is made when missing.
bool save(const QString &path, const QJsonObject &targets, QString *error = nullptr);

// Every target with its backstores replaced by the inventory's entries
// (each keeping its LUN number).  A backstore whose device the inventory
// lacks keeps its stored entry: a device missing for a moment (a slow
// listing) must not leave the target.
QJsonObject refresh(const QJsonObject &targets, const QJsonObject &inventory);

// LUN numbers.  A device keeps the number it was attached under ("lun" in
// its backstore entry) for as long as it stays attached, so that adding or
// removing another device never makes an initiator's LUN another disk.
// Entries without a valid number of their own (files written before, or
// a client's own backstores) get the lowest free numbers in path order.
void numberLuns(QJsonObject &backstores);
// Adds devices to a target's backstores under the lowest free numbers, in
// path order, after numbering the devices already there.
void attach(QJsonObject &backstores, const QMap<QString, QJsonObject> &entries);
// The number of a numbered entry.
int lunOf(const QJsonValue &entry);

// The entry that attaching a device writes: {"name", "capacity", "size"}.
QJsonObject backstoreEntry(const QString &path, qint64 bytes);

// The iSCSI qualified name of a target name (prefix + name, in the lower
// case to which the kernel's tools normalise it).
QString iqn(const QString &name);
// Whether a new iSCSI target name may join the others: no surrounding
// blanks, only [a-z0-9.-] once lower-cased, and no other target whose name
// differs only in case (both would become the same IQN).
bool nameAcceptable(const QString &name, const QJsonObject &targets);
bool nameValid(const QString &name);

// The names of a target's initiators and ports, as the kernel target's
// tools take them and as no path: an iSCSI initiator as an iqn. name
// (dated, a reversed domain of [a-z0-9-] labels, then ":" and [a-z0-9.:-])
// or an eui. or naa. name, in any case, at most 223 characters; a
// Fibre-Channel port or node as 16 hexadecimal digits of NAA type 1, 2 or
// 5, plain or in colon-separated pairs.
bool initiatorNameValid(const QString &name);
bool fcNameValid(const QString &name);
// An IPv4 or IPv6 address literal (no host name, no zone).
bool portalAddressValid(const QString &ip);
// Whether the values of a target description that LIO reads are well
// formed: "active" absent, 0 or 1; "acls" absent or an object keyed by
// initiator names (Fibre Channel: node names), no two of them one name to
// LIO; iSCSI "portals" absent or an array of {"ip": an address literal};
// the Fibre-Channel "wwn" a port name; "backstores" absent or an object
// (which devices it may name is the store's to judge).  `why` gets the
// first fault.
bool descriptionValid(const QJsonObject &target, bool fibreChannel, QString *why = nullptr);

// The devices that the named target of `targets` may take: those of the
// inventory that nothing uses ("inuse" 0), and those that an active target
// of either fabric exports (LIO keeps them open, so they read as in use),
// unless they are the named target's own; never a barred one.
QJsonObject offered(const QJsonObject &inventory, const QJsonObject &targets, const QString &name,
                    const QSet<QString> &barred, const QSet<QString> &exported);

// The CHAP keys of an ACL ("uid", "pwd", "muid", "mpwd"), trimmed: a
// user counts only with a password, mutual CHAP only on top of CHAP.
struct Chap
{
    QString uid, pwd, muid, mpwd;
    bool one() const { return !uid.isEmpty() && !pwd.isEmpty(); }
    bool mutual() const { return one() && !muid.isEmpty() && !mpwd.isEmpty(); }
};
Chap chapOf(const QJsonObject &acl);

// One target description from one element of the older iSCSI list.
QJsonObject legacyTarget(const QJsonObject &element, QString *name);

} // namespace EkTargetFile

#endif
