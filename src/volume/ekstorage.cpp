/*
 * Lists the mounted file systems whose mount point has the form /mnt/<vg>/<lv>. Each mount row
 * from EkDisk becomes an object keyed by its mount point, with its sizes passed through
 * adjustCapacity and the group and volume names taken from the path.
 */
#include "ekstorage.h"

#include "ekdisk.h"
#include "hx2error.h"
#include "hx2utils.h"

EkStorage::EkStorage(QObject *parent) : QObject(parent) {}

QJsonObject EkStorage::mountpoints() const
{
    HX2Error err;
    QJsonObject list;
    for (const EkDiskParser::MountRow &row : EkDisk::mountRows(err)) {
        // SkipEmptyParts drops the empty part before the leading slash, so /mnt/vg1/data gives
        // mnt, vg1, data: three parts, with vg at 1 and lv at 2. /mnt/vg1/data/sub gives four and
        // /mnt/vg1/ gives two, so both are skipped.
        const QStringList parts = row.mountpoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!row.mountpoint.startsWith(QLatin1String("/mnt/")) || parts.size() != 3)
            continue;
        list.insert(row.mountpoint, QJsonObject{{QStringLiteral("dmpath"), row.source},
                                                {QStringLiteral("fstype"), row.fstype},
                                                {QStringLiteral("size"), adjustCapacity(row.size)},
                                                {QStringLiteral("used"), adjustCapacity(row.used)},
                                                {QStringLiteral("free"), adjustCapacity(row.free)},
                                                {QStringLiteral("rate"), row.rate},
                                                {QStringLiteral("mountpoint"), row.mountpoint},
                                                {QStringLiteral("vg"), parts.at(1)},
                                                {QStringLiteral("lv"), parts.at(2)}});
    }
    return list;
}
