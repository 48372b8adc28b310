#ifndef EKDISK_P_H
#define EKDISK_P_H

// EkDisk's private part and the tool calls its files share.

#include "ekdisk.h"

#include <QJsonArray>

#include <atomic>

class HX2Error;
struct udev;

class EkDiskPrivate
{
public:
    explicit EkDiskPrivate(EkDisk *owner) : q(owner) {}

    void lsblkChildren(QJsonObject &destination, const QJsonArray &nodes) const;
    void childInfo(QJsonObject &destination, const QStringList &pvs, const QJsonObject &node, bool recurse) const;

    EkDisk *q;
    struct udev *udev = nullptr;
    std::atomic<bool> monitorRunning{false};
};

namespace EkDiskTools {

// Column lists of the lsblk reads.  The flagged inventory asks for "kname"
// instead of "name": lsblk then prints a flat list in which every device
// (partitions, arrays, mapped devices) is a top-level entry, an array once
// per member device with that member as its "pkname".
extern const char kTreeColumns[];
extern const char kListColumns[];
extern const char kFlagColumns[];
extern const char kPartColumns[];

// lsblk -aJb -o COLUMNS [DEVICE]: its "blockdevices"; false with the cause
// in `err` (9999) when lsblk fails or prints no JSON object.
bool lsblk(const char *columns, QJsonArray &devices, HX2Error &err, const QString &device = QString(), int checkOptions = 0);
// The same in two steps: lsblk's text (false when lsblk fails), then its
// "blockdevices" (false when the text is no JSON object).
bool lsblkOutput(const char *columns, QByteArray &output, HX2Error &err, const QString &device = QString(), int checkOptions = 0);
bool lsblkParse(const QByteArray &output, QJsonArray &devices, HX2Error &err);
// pvscan -s: the physical volumes; empty (and logged) when pvscan fails.
QStringList pvList();
// Facts of /sys/block/<kernel name>/queue.
bool isSsd(const QString &kernelName);
int sectorSize(const QString &kernelName);

} // namespace EkDiskTools

#endif
