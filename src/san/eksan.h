#ifndef EKSAN_H
#define EKSAN_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The pieces of the SAN device inventory and of the Fibre-Channel port list
// that do not need the machine: names, identifiers and the parsers of the
// tools' outputs, each a pure function of its input.

// A logical volume or ZFS volume as its tool reports it.
struct EkSanVolume
{
    QString path;     // /dev/vg0/lv0, /dev/zvol/tank/vol1
    qint64 size = 0;  // bytes
    QString id;       // LVM's lv_uuid, the ZFS guid: what the volume keeps for life
    QStringList tags; // LVM tags (empty for ZFS volumes)
};

namespace EkSan {

// Storage-object name of a disk or an array: /dev/sdb gives dev-sdb.
QString diskName(const QString &path);
// Storage-object and backstore name of any other device path:
// /dev/vg0/lv0 gives vg0-lv0.
QString volumeName(const QString &path);
// zvol-tank-vol1 for the dataset tank/vol1.
QString zvolName(const QString &dataset);

// The unit serial of a volume: a UUID text derived from the identifier the
// volume keeps for life, so an initiator sees the same serial after every
// apply.  Empty when there is no identifier.
QString stableWwn(const QString &kind, const QString &id);

// The volumes listed by `lvs --reportformat json -o lv_path,lv_size,lv_uuid,lv_tags`
// (sizes in bytes without suffix); volumes without a path are left out.
QList<EkSanVolume> parseLvsJson(const QByteArray &out);
// The volumes (type "volume") of `zfs list -o name,type,volsize,guid`.
QList<EkSanVolume> parseZfsList(const QByteArray &out);

// The inventory entry of a volume: {"dev", "name", "size", "wwn", "inuse"}.
QJsonObject volumeEntry(const EkSanVolume &volume, const QString &name, const QString &kind, bool inUse);
// The inventory entry of a disk or array from the flagged disk inventory.
QJsonObject diskEntry(const QString &path, const QJsonObject &disk);

// The key of a Fibre-Channel port: "0x21000024ff123456" gives
// "21:00:00:24:ff:12:34:56"; empty when the text has no 0x prefix or no
// hexadecimal digit.
QString fcPortKey(const QString &portName);
// A sysfs value: Latin-1 up to the first NUL, trimmed.
QString sysfsText(const QByteArray &bytes);
// The port list of the hosts under a directory laid out as /sys/class/fc_host.
QJsonObject readFcHosts(const QString &root);

} // namespace EkSan

#endif
