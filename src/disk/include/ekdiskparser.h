#ifndef EKDISKPARSER_H
#define EKDISKPARSER_H

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// What the disk tools print, turned into the inventories' JSON: pure
// functions of a tool's text (lsblk, pvscan, df, parted, hddtemp, hdparm,
// smartctl), with no process, file or device behind them.
namespace EkDiskParser {

// lsblk -J: the "blockdevices" array; false when the text is not a JSON
// object.
bool lsblkDevices(const QByteArray &output, QJsonArray &devices);

// An entry that lsblk marks read-only ("ro").
bool isReadOnly(const QJsonObject &node);

// raid1 -> RAID-1, raid10 -> RAID-10.
QString raidModel(const QString &type);

// The device record of the flat inventories: "dev", "type" (as text),
// "model" (the RAID form for md arrays, else lsblk's, trimmed), "tran" and
// "size" (always, null when lsblk has none), "vendor" (trimmed), "serial"
// and "wwn" (only when lsblk gives them).  Each inventory adds its own
// computed keys ("inuse", "ssd", "sector", ...).
QJsonObject deviceRecord(const QJsonObject &node);
// The same with "sector", the device's sector size.
QJsonObject deviceRecord(const QJsonObject &node, int sector);
// Disks ("disk") and md arrays (types beginning "raid").
bool isDisk(const QString &type);
bool isArray(const QString &type);

// The device tree: lsblk's nodes keyed by path, with their lsblk columns
// (only those lsblk gives a value), "fsuse%" stored as "fsuse", "wwn" on
// whole disks only, and their descendants under "children".
QJsonObject deviceTree(const QJsonArray &nodes);

// Every lsblk entry, from lsblk's flat list (a "kname" column list) or from
// its tree, with the kernel name of the entry it was nested in.
struct Entry
{
    QJsonObject node;
    QString kname;
    QString nestedIn;
};
QVector<Entry> entries(const QJsonArray &devices);
// The paths of the top-level devices that hold the running system
// (isSystemMount: the root file system, swap, any mount outside /mnt),
// through any chain of partitions, arrays and mapped devices: the same
// disks as systemDiskPaths() of the tree.
QSet<QString> systemDisks(const QVector<Entry> &entries);

// The columns of an lsblk entry that the flagged inventory reads, as
// entries() and the node's value() give them: texts as toString() makes
// them, the others as the values themselves (Undefined when missing).
struct Row
{
    QString kname;
    QString nestedIn;
    QString path;
    QString type;
    QString pkname;
    QString mountpoint;
    QString model;
    QString vendor;
    QJsonValue ro;
    QJsonValue tran;
    QJsonValue size;
    QJsonValue serial;
    QJsonValue wwn;
};
Row row(const Entry &entry);
// lsblk -J read straight from its text into the rows of every entry, in
// entries()' order, without a document.  False when the quick reader does
// not take the text (see HX2JsonReader): the caller then goes through
// lsblkDevices() and entries(), which decide what the text is.
bool lsblkRows(const QByteArray &output, QVector<Row> &rows);
QSet<QString> systemDisks(const QVector<Row> &rows);
bool isReadOnly(const Row &row);
// deviceRecord() of the entry the row was made from.
QJsonObject deviceRecord(const Row &row, int sector);

// Whether a mount point (lsblk's "mountpoint") is the running system's:
// active swap ("[SWAP]") or a file system mounted anywhere but below the
// agent's own volume tree /mnt (/mnt/<vg>/<lv>).  "/mnt" itself and a
// path such as "/mntx" are the system's; /, /boot, /usr, /var, /home,
// /srv, a stick on /media are.
bool isSystemMount(const QString &mountpoint);
// Whether a node of the device tree, or anything built on it, is mounted
// (anywhere, swap included); or is mounted as the system (isSystemMount).
bool holdsMount(const QJsonObject &device);
bool holdsSystemMount(const QJsonObject &device);
// The top-level devices of the device tree (deviceTree()) that hold the
// running system: a system mount or active swap (holdsSystemMount) on
// them or on anything built on them.  Every command that changes the
// machine judges the system's devices by this one rule.
QStringList systemDiskPaths(const QJsonObject &tree);

// The volume group of an LVM volume's device-mapper name (lsblk's "name"
// of a node of type "lvm"): the group's name with each "-" doubled, a
// lone "-", the volume's ("sys--vg-root" is sys-vg's root).  Empty for a
// name of another shape.
QString mappingGroup(const QString &name);

// pvscan -s: the physical volumes, the lines that begin with "/dev/".
QStringList pvList(const QByteArray &output);
// Whether pvscan -s names the device before its first line that is not a
// device path.
bool pvListed(const QByteArray &output, const QString &device);
// pvscan (no option): the physical volumes of each volume group, from its
// lines "PV <device> VG <group> ...", by group, in pvscan's order.
QHash<QString, QStringList> pvGroups(const QByteArray &output);

// One row of `df -T -BM`: what is mounted (a device path, or a file
// system's name such as tmpfs), its type, its sizes as df prints them
// ("1024M"), its use in percent (0 when df prints none) and its mount
// point, which may hold blanks.
struct MountRow
{
    QString source;
    QString fstype;
    QString size;
    QString used;
    QString free;
    double rate = 0;
    QString mountpoint;
};
// df -T -BM: its rows, in order, the heading left out.
QList<MountRow> mountRows(const QByteArray &output);
// The rows of devices (sources under /dev/) keyed by device path; a device
// mounted twice keeps its last row.
QJsonObject mountTable(const QList<MountRow> &rows);
QJsonObject mountTable(const QByteArray &output);

// parted -s DEV print: the file-system column of partition 1.
QString partedFileSystem(const QByteArray &output);

// hddtemp DEV...: degrees Celsius by device path.
QHash<QString, int> hddtempReadings(const QByteArray &output);
// Whether a reading is a temperature a drive can report: from absolute zero
// (-273 °C) to 1000 °C.  Anything beyond is a garbled report (a raw counter,
// a sentinel, a misread field), not a temperature.
bool plausibleTemperature(int celsius);
// For a plausible reading: celsius * 9 / 5 + 32, the division truncating.
int fahrenheit(int celsius);
// A device's "temperature" and "fahrenheit", only for a plausible reading;
// an implausible one leaves the device without, like a missing reading.
void insertTemperature(QJsonObject &device, int celsius);

// hdparm -C: whether the drive's state is "unknown" (the only state that
// is asked again through smartctl).
bool hdparmStateUnknown(const QByteArray &output);
// smartctl -n standby: whether the drive says it is idle (asleep).
bool smartctlSleeping(const QByteArray &output);

// smartctl -aj: the attribute rules' warning and the temperature (left
// as it was when the report gives none).
void smartFindings(const QJsonObject &report, bool &warn, int &temperature);

} // namespace EkDiskParser

#endif
