/*
 * Turns device paths, tool outputs and a Fibre-Channel host directory into the inventory's names
 * and JSON entries. The name helpers strip a prefix and turn slashes into dashes. The two parsers
 * turn `lvs` JSON and `zfs list` text into EkSanVolume records, which volumeEntry turns into
 * inventory objects with a serial from stableWwn. fcPortKey and sysfsText feed readFcHosts, the
 * only function here that touches files.
 */
#include "eksan.h"

#include "hx2json.h"
#include "hx2system.h"
#include "hx2utils.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace {

// The namespace of the derived unit serials (any fixed UUID will do; it must
// never change, or every exported volume changes its serial).
const QUuid kSerialNamespace(QStringLiteral("{6f3b0c2e-9a51-4d8e-b7a0-3c1e5d2f4a90}"));

QString dashed(QString text)
{
    return text.replace(QLatin1Char('/'), QLatin1Char('-'));
}

} // namespace

namespace EkSan {

// mid(1) drops the leading slash: /dev/sdb becomes dev/sdb, then dev-sdb.
QString diskName(const QString &path) { return dashed(path.mid(1)); }

// mid(5) drops "/dev/", so the path must start with it: /dev/vg0/lv0 becomes vg0/lv0, then
// vg0-lv0.
QString volumeName(const QString &path) { return dashed(path.mid(5)); }

QString zvolName(const QString &dataset) { return dashed(QStringLiteral("zvol/") + dataset); }

QString stableWwn(const QString &kind, const QString &id)
{
    // The id is trimmed for both the test and the hash, so " abc" and "abc" give the same serial;
    // the kind keeps an LVM and a ZFS volume with equal ids apart.
    if (id.trimmed().isEmpty())
        return QString();
    return QUuid::createUuidV5(kSerialNamespace, kind + QLatin1Char(':') + id.trimmed()).toString(QUuid::WithoutBraces);
}

QList<EkSanVolume> parseLvsJson(const QByteArray &out)
{
    QList<EkSanVolume> volumes;
    const QJsonArray reports = parseJson(out).object().value(QLatin1String("report")).toArray();
    for (const QJsonValue &report : reports) {
        for (const QJsonValue &v : report.toObject().value(QLatin1String("lv")).toArray()) {
            const QJsonObject lv = v.toObject();
            EkSanVolume volume;
            volume.path = toString(lv.value(QLatin1String("lv_path"))).trimmed();
            // Volumes are kept in report order; a missing "report" or "lv" array yields no
            // volumes.
            if (volume.path.isEmpty())
                continue;  // hidden volumes (pool data, metadata) have no path
            volume.size = asCapacity(toString(lv.value(QLatin1String("lv_size"))).trimmed());
            volume.id = toString(lv.value(QLatin1String("lv_uuid"))).trimmed();
            // SkipEmptyParts makes an empty lv_tags an empty list, which callers read as untagged.
            volume.tags = toString(lv.value(QLatin1String("lv_tags"))).split(QLatin1Char(','), Qt::SkipEmptyParts);
            volumes.append(volume);
        }
    }
    return volumes;
}

QList<EkSanVolume> parseZfsList(const QByteArray &out)
{
    QList<EkSanVolume> volumes;
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString line : lines) {
        // Tabs become spaces so that fields split on runs of either; the fields are name, type,
        // volsize, guid.
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        const QStringList fields = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The heading line and every file system fall out here.
        if (fields.size() < 3 || fields.at(1) != QLatin1String("volume"))
            continue;
        EkSanVolume volume;
        // The dataset tank/vol1 becomes /dev/zvol/tank/vol1.
        volume.path = QStringLiteral("/dev/zvol/") + fields.at(0);
        volume.size = asCapacity(fields.at(2));
        // A guid of "-" or no fourth field leaves id empty, so volumeEntry gives a random serial.
        if (fields.size() > 3 && fields.at(3) != QLatin1String("-"))
            volume.id = fields.at(3);
        volumes.append(volume);
    }
    return volumes;
}

QJsonObject volumeEntry(const EkSanVolume &volume, const QString &name, const QString &kind, bool inUse)
{
    // A volume without a lasting identifier (an old tool that prints none)
    // still gets a serial, though a new one at every inventory.
    QString wwn = stableWwn(kind, volume.id);
    if (wwn.isEmpty())
        wwn = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return QJsonObject{{QStringLiteral("dev"), volume.path},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("size"), volume.size},
                       {QStringLiteral("wwn"), wwn},
                       {QStringLiteral("inuse"), inUse ? 1 : 0}};
}

QJsonObject diskEntry(const QString &path, const QJsonObject &disk)
{
    const QString own = toString(disk.value(QLatin1String("name"))).trimmed();
    QJsonObject entry{{QStringLiteral("dev"), path},
                      {QStringLiteral("name"), own.isEmpty() ? diskName(path) : toString(disk.value(QLatin1String("name")))}};
    // Keys the disk lacks are left out of the entry rather than stored as null.
    for (const char *key : {"size", "wwn", "inuse"}) {
        const QJsonValue value = disk.value(QLatin1String(key));
        if (!value.isUndefined())
            entry.insert(QLatin1String(key), value);
    }
    return entry;
}

QString fcPortKey(const QString &portName)
{
    if (!portName.startsWith(QLatin1String("0x")))
        return QString();
    // Every decoded byte becomes two lower-case digits: "0x2100" gives "21:00"; text with no hex
    // digits gives an empty key.
    const QByteArray bytes = QByteArray::fromHex(portName.mid(2).toLatin1());
    QStringList pairs;
    for (char byte : bytes)
        pairs.append(QStringLiteral("%1").arg(static_cast<uchar>(byte), 2, 16, QLatin1Char('0')));
    return pairs.join(QLatin1Char(':'));
}

QString sysfsText(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    // Anything after the first NUL is dropped before trimming.
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul)).trimmed();
}

QJsonObject readFcHosts(const QString &root)
{
    QJsonObject ports;
    // Only subdirectories are read, in name order.
    const QFileInfoList hosts = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &host : hosts) {
        const QString dir = host.absoluteFilePath();
        auto read = [&dir](const char *leaf) {
            return sysfsText(HX2System::readSystemFile(dir + QLatin1Char('/') + QLatin1String(leaf)));
        };
        const QString portName = read("port_name");
        const QString key = fcPortKey(portName);
        // A host whose port_name lacks the 0x prefix is left out.
        if (key.isEmpty())
            continue;
        QJsonObject port{{QStringLiteral("port_name"), portName},
                         {QStringLiteral("host_id"), host.fileName()},
                         {QStringLiteral("host_dir"), dir}};
        for (const char *leaf : {"symbolic_name", "supported_speeds", "speed", "port_state", "port_type"})
            port.insert(QLatin1String(leaf), read(leaf));
        // Hosts with the same key overwrite each other; the last in name order stays.
        ports.insert(key, port);
    }
    return ports;
}

} // namespace EkSan
