// The inventories of EkDisk: the device tree, the two flat lists and the
// flagged inventory with its SMART, standby and temperature probes.

#include "ekdisk.h"

#include "ekdisk_p.h"
#include "ekdiskparser.h"
#include "eksmartctl.h"
#include "hx2error.h"
#include "hx2process.h"
#include "hx2utils.h"

#include <QMap>

#include <memory>
#include <vector>

using namespace EkDiskTools;

void EkDiskPrivate::lsblkChildren(QJsonObject &destination, const QJsonArray &nodes) const
{
    const QJsonObject tree = EkDiskParser::deviceTree(nodes);
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it)
        destination.insert(it.key(), it.value());
}

void EkDiskPrivate::childInfo(QJsonObject &destination, const QStringList &pvs, const QJsonObject &node, bool recurse) const
{
    const QString type = toString(node.value(QLatin1String("type")));
    if (EkDiskParser::isDisk(type) || EkDiskParser::isArray(type)) {
        QJsonObject device = EkDiskParser::deviceRecord(node);
        const QString path = device.value(QLatin1String("dev")).toString();
        device.insert(QStringLiteral("inuse"), (pvs.contains(path) || EkDisk::inUse(path)) ? 1 : 0);
        if (isSsd(toString(node.value(QLatin1String("name")))))
            device.insert(QStringLiteral("ssd"), 1);
        destination.insert(path, device);
    }
    if (!recurse)
        return;
    for (const QJsonValue &child : node.value(QLatin1String("children")).toArray())
        childInfo(destination, pvs, child.toObject(), true);
}

QJsonObject EkDisk::alload(HX2Error &err) const
{
    QJsonArray devices;
    if (!lsblk(kTreeColumns, devices, err))
        return QJsonObject();
    QJsonObject tree;
    d->lsblkChildren(tree, devices);
    return tree;
}

QJsonObject EkDisk::allist(HX2Error &err) const
{
    QJsonArray devices;
    if (!lsblk(kListColumns, devices, err))
        return QJsonObject();
    QJsonObject result;
    for (const QJsonValue &v : devices) {
        const QJsonObject node = v.toObject();
        if (EkDiskParser::isReadOnly(node) || !EkDiskParser::isDisk(toString(node.value(QLatin1String("type")))))
            continue;
        QJsonObject device = EkDiskParser::deviceRecord(node);
        const QString path = device.value(QLatin1String("dev")).toString();
        device.insert(QStringLiteral("inuse"), inUse(path) ? 1 : 0);
        result.insert(path, device);
    }
    return result;
}

QJsonObject EkDisk::allist(HX2Error &err, bool recurse) const
{
    QJsonArray devices;
    if (!lsblk(kListColumns, devices, err))
        return QJsonObject();
    const QStringList pvs = pvList();
    QJsonObject result;
    for (const QJsonValue &v : devices) {
        const QJsonObject node = v.toObject();
        if (!EkDiskParser::isReadOnly(node))
            d->childInfo(result, pvs, node, recurse);
    }
    return result;
}

QJsonObject EkDisk::alload(HX2Error &err, DiskTypeFlags flags)
{
    // Every entry, whether lsblk printed its flat list (the usual answer to
    // a "kname" column list) or nested some under "children".  Its long
    // list is read straight from the text into the few columns used here;
    // a text the quick reader does not take is parsed as a document.  Real
    // lsblk output takes that way: a model, label or mount point in UTF-8
    // beyond ASCII, or a size of sixteen digits (an array of a petabyte).
    QByteArray output;
    if (!lsblkOutput(kFlagColumns, output, err))
        return QJsonObject();
    QVector<EkDiskParser::Row> rows;
    if (!EkDiskParser::lsblkRows(output, rows)) {
        QJsonArray devices;
        if (!lsblkParse(output, devices, err))
            return QJsonObject();
        const QVector<EkDiskParser::Entry> entries = EkDiskParser::entries(devices);
        rows.reserve(entries.size());
        for (const EkDiskParser::Entry &e : entries)
            rows.append(EkDiskParser::row(e));
    }
    output.clear();
    const QStringList pvs = flags.testFlag(InUse) ? pvList() : QStringList();
    const QSet<QString> systemDisks = EkDiskParser::systemDisks(rows);

    QMap<QString, QJsonObject> listed;
    for (const EkDiskParser::Row &e : rows) {
        if (EkDiskParser::isReadOnly(e))
            continue;
        const QString &type = e.type;
        const bool isRaid = EkDiskParser::isArray(type);
        if (!(flags.testFlag(Disk) && EkDiskParser::isDisk(type)) && !(flags.testFlag(Raid) && isRaid))
            continue;
        // An array is met again through each of its members: its record is
        // made once.
        const QString &path = e.path;
        if (listed.contains(path))
            continue;
        QJsonObject device = EkDiskParser::deviceRecord(e, sectorSize(e.kname));
        if (isRaid)
            device.insert(QStringLiteral("type"), QStringLiteral("raid"));
        if (isSsd(e.kname))
            device.insert(QStringLiteral("ssd"), 1);
        if (flags.testFlag(InUse))
            device.insert(QStringLiteral("inuse"), (pvs.contains(path) || inUse(path)) ? 1 : 0);
        listed.insert(path, device);
    }

    if (flags.testFlag(Smart)) {
        const bool checkPower = flags.testFlag(Smart) || flags.testFlag(PowerState);
        for (const EkSmartCtl::Findings &f : EkSmartCtl::probeAll(listed.keys(), checkPower)) {
            QJsonObject device = listed.value(f.device);
            if (f.warn)
                device.insert(QStringLiteral("warn"), 1);
            if (f.sleep)
                device.insert(QStringLiteral("sleep"), 1);
            // No reading (the probe's -99999999) is not a plausible one either.
            EkDiskParser::insertTemperature(device, f.temperature);
            listed.insert(f.device, device);
        }
    } else if (flags.testFlag(HddTemp) && !listed.isEmpty()) {
        const HX2ProcessResult r = HX2Process::run(QStringLiteral("hddtemp"), listed.keys(), HX2Process::StartMs, HX2Process::FinishMs);
        if (HX2Process::check(r)) {
            const QHash<QString, int> readings = EkDiskParser::hddtempReadings(r.out);
            for (auto it = readings.constBegin(); it != readings.constEnd(); ++it) {
                auto device = listed.find(it.key());
                if (device == listed.end())
                    continue;
                EkDiskParser::insertTemperature(*device, it.value());
            }
        }
    }

    QJsonObject result;
    for (auto it = listed.constBegin(); it != listed.constEnd(); ++it) {
        QJsonObject device = it.value();
        if (systemDisks.contains(it.key()))
            device.insert(QStringLiteral("sysdisk"), 1);
        result.insert(it.key(), device);
    }
    return result;
}
