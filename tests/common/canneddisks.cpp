/*
 * Holds the lsblk argument lists and the set of kernel names that tests share, and fills a
 * FakeRunner with one device and two sysfs queue files per name. sorted and jsonBytes are small
 * helpers for comparing lists and turning a JSON object into bytes.
 */
#include "canneddisks.h"

#include "fakerunner.h"

#include <QJsonDocument>

// kFlagColumns differs from kListColumns only in its first column, kname instead of name.
// kTreeColumns is the list layout without the trailing ro column.
const QStringList kFlagColumns{"lsblk", "-aJb", "-o",
                               "kname,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro"};
const QStringList kListColumns{"lsblk", "-aJb", "-o",
                               "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname,ro"};
const QStringList kTreeColumns{"lsblk", "-aJb", "-o",
                               "name,path,tran,size,serial,model,mountpoint,fssize,fsused,fsuse%,vendor,type,wwn,uuid,pkname"};
const QString kPartColumns = "name,path,size,mountpoint,fssize,fsused,fsuse%,type,uuid,pkname";

const QStringList kCannedKnames{"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "md0", "vda", "vdb", "vdc"};

void cannedMachine(FakeRunner &fake)
{
    for (const QString &k : kCannedKnames) {
        // setDevice gets true for both flags on every canned name.
        fake.setDevice("/dev/" + k, true, true);
        if (k == "vdb") {
            // vdb gets empty sysfs contents instead of numbers. The continue skips the general
            // assignments below, so these empty values are kept.
            fake.setSystemFile("/sys/block/vdb/queue/rotational", QByteArray());
            fake.setSystemFile("/sys/block/vdb/queue/physical_block_size", QByteArray());
            continue;
        }
        // Example: sdb reads "0\n" and every other name reads "1\n". sda alone reports 4096-byte
        // physical blocks; the rest report 512.
        fake.setSystemFile("/sys/block/" + k + "/queue/rotational", k == "sdb" ? "0\n" : "1\n");
        fake.setSystemFile("/sys/block/" + k + "/queue/physical_block_size", k == "sda" ? "4096\n" : "512\n");
    }
}

// The list is taken by value, so the caller's list keeps its order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QByteArray jsonBytes(const QJsonObject &o)
{
    return QJsonDocument(o).toJson();
}
