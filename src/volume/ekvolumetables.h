#ifndef EKVOLUMETABLES_H
#define EKVOLUMETABLES_H

#include <QByteArray>
#include <QJsonArray>
#include <QMutex>
#include <QString>

// /etc/fstab, /etc/crypttab and the LUKS key files as the volume subsystem
// writes them: the text of each rewrite is built by pure functions (tested
// on recorded tables), the files are replaced atomically, and one mutex per
// table serialises its read-modify-write across creation workers.
namespace EkVolumeTables {

// Where the tables live.  Fixed in the agent; tests point them at
// temporary files.
struct Paths
{
    QString fstab = QStringLiteral("/etc/fstab");
    QString crypttab = QStringLiteral("/etc/crypttab");
    QString keyDir = QStringLiteral("/tolvik/etc/cryptlvm");
};
Paths &paths();
QMutex &fstabMutex();
QMutex &crypttabMutex();

// The name of the open LUKS container of vg/lv, as device-mapper names an
// LV followed by "_crypt": every "-" of either name doubled, so that two
// volumes never share a mapping ("vg1-data_crypt" for vg1/data).
QString mappingName(const QString &vg, const QString &lv);
QString mappingPath(const QString &vg, const QString &lv);   // /dev/mapper/<mapping>
QString keyFile(const QString &mapping);

// A field escaped as fstab(5) and crypttab(5) read it back, and a field
// of the file read back (its octal escapes, \040 and the like, decoded).
QString escapeField(const QString &field);
QString unescapeField(const QString &field);

// The new /etc/fstab: every line of the old file as it is, byte for byte,
// parsed by findmnt or not, less the older entries of the new entry's
// source (lines whose first field is that source, or that findmnt's view,
// walked alongside the file, shows mounting it), and the new entry last.
// False (and nothing to write) when findmnt gave no view of a file that
// holds entries, or the new entry has no source or mount point.
struct FstabEntry
{
    QString source;
    QString target;
    QString fstype;
    QString options;
    int freq = 0;
    int passno = 0;
};
bool fstabText(QByteArray &out, const QByteArray &oldText, bool viewOk, const QJsonArray &view,
               const FstabEntry &entry, QString *why = nullptr);
// The new /etc/crypttab with the line "mapping device keyfile" replacing
// older lines of the same container (three or more blank-separated
// fields, the second the device); other lines kept trimmed, blank lines
// dropped.
QByteArray crypttabText(const QByteArray &oldText, const QString &mapping, const QString &device, const QString &keyFile);

// Writers (atomic; owner and mode of a replaced table kept).
bool fstabAppend(const FstabEntry &entry, QString *why = nullptr);
bool crypttabAppend(const QString &vg, const QString &lv, const QString &device, const QString &pwd, QString *why = nullptr);
// Takes back the line fstabAppend wrote for `entry` (a creation that
// failed after it): the table without the lines that are exactly that
// line, every other line kept byte for byte.  A crypttabAppend that fails
// leaves the key file as it was.
QByteArray fstabWithoutEntry(const QByteArray &oldText, const FstabEntry &entry);
bool fstabRemove(const FstabEntry &entry, QString *why = nullptr);
// The key file: directory 0700, file 0600 owned by root, the exact bytes.
bool writeKeyFile(const QString &path, const QByteArray &bytes, QString *why = nullptr);
// The tables without the entries of group `vg`: fstab lines mounting
// below /mnt/<vg>/, crypttab lines of the group's containers (and their key
// files, but none that a line kept names too).  Other lines are kept byte
// for byte.  `mountPoints` gets the mount points of the dropped fstab
// lines: where the agent mounted the group's volumes.
QByteArray fstabWithoutGroup(const QByteArray &oldText, const QString &vg, QStringList *mountPoints = nullptr);
QByteArray crypttabWithoutGroup(const QByteArray &oldText, const QString &vg, QStringList *keyFiles = nullptr);
bool removeGroup(const QString &vg, QString *why = nullptr, QStringList *mountPoints = nullptr);
// findmnt's view of /etc/fstab; `ok` false when findmnt failed.
QJsonArray fstabLoad(bool *ok = nullptr);
// The entries ("filesystems") of `findmnt -J` output; `ok` false when the
// text is no JSON object.
QJsonArray findmntEntries(const QByteArray &json, bool *ok = nullptr);

} // namespace EkVolumeTables

#endif
