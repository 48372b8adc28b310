#ifndef EKRAIDPARSER_H
#define EKRAIDPARSER_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// What the kernel and mdadm say about md arrays, turned into the array
// objects: pure functions of /proc/mdstat and `mdadm -D` text (and of the
// device tree the members are looked up in), with no process behind them.
namespace EkRaidParser {

// /proc/mdstat: the array paths, from lines such as
// "md127 : active raid1 sdc1[1] sdb1[0]".
QStringList mdstatNames(const QByteArray &mdstat);

// `mdadm -D MD`, header: "dev" and the keys of the labels found; returns
// the index of the first line after the member table's heading, or -1 when
// the report has no member table.
int detailHeader(const QString &md, const QStringList &lines, QJsonObject &object);

// One row of the member table, kept whole: the array object keys its
// members by owner disk, so two partitions of one disk share an entry there.
struct MemberRow
{
    QString part;   // the member device
    QString owner;  // the disk that holds it (the member itself when unknown)
    bool spare = false;
};

// `mdadm -D MD`, member rows from `first` on: "members" and "spares" keyed
// by the disk that holds each member in the device tree (EkDisk::alload()).
void detailMembers(const QStringList &lines, int first, const QJsonObject &tree, QJsonObject &object,
                   QList<MemberRow> *rows = nullptr);

// `mdadm -D`: whether "Raid Devices" and "Active Devices" differ (a count
// that is not given counts as -1).
bool statusFaulty(const QStringList &lines);

// All arrays with the halves of nested arrays (levels 50 and 60, a RAID 0
// over arrays) folded into their top array, whose level becomes
// its own + 10 x its halves'.
QJsonObject foldNested(const QJsonObject &all);

// Partitions of a disk in the device tree.
QStringList partitionsOf(const QJsonObject &tree, const QString &disk);

} // namespace EkRaidParser

#endif
