#ifndef CANNEDDISKS_H
#define CANNEDDISKS_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class FakeRunner;

// The lsblk runs EkDisk makes, as whole argument lists: the flagged
// inventory (kernel names and the read-only flag), the flat list, the
// device tree, and the columns of one partition's look-up.
extern const QStringList kFlagColumns;
extern const QStringList kListColumns;
extern const QStringList kTreeColumns;
extern const QString kPartColumns;

// Canned block devices and sysfs files for every device of the recorded
// machine (the lsblk-*-full.json fixtures): sdb is the SSD, sda the 4K
// disk, vdb's sysfs cannot be read.
void cannedMachine(FakeRunner &fake);
// The kernel names of the disks and arrays of the recorded lsblk outputs.
extern const QStringList kCannedKnames;

QStringList sorted(QStringList list);
QByteArray jsonBytes(const QJsonObject &o);

#endif
