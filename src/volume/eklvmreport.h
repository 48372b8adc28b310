#ifndef EKLVMREPORT_H
#define EKLVMREPORT_H

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// Readers of the LVM tools' output: pure functions of the text a tool
// printed, shared by the queries of EkLvm and tested on recorded reports.
namespace EkLvmReport {

// `lvm fullreport --reportformat json --units m -a`: the volume-group
// objects keyed by group name, each with its public volumes ("lvs") and
// physical volumes ("devs").
QJsonObject groups(const QByteArray &json);
// The same from the report once parsed.
QJsonObject groupsOf(const QJsonObject &report);
// `lvm vgs --reportformat json ...`: short group objects keyed by name.
QJsonObject groupList(const QByteArray &json);
// The "lv" rows of the first report of an lvm JSON report.
QList<QJsonObject> lvRows(const QByteArray &json);

// `vgs --noheading -o vg_name`: names in output order.
QStringList names(const QByteArray &text);
// `vgs --noheading -o vg_name,vg_size,vg_free,vg_attr NAME`.
bool groupDetail(const QByteArray &text, const QString &name, QJsonObject *out);
// A size printed with a unit letter (`--units b`): the first line, its
// last character dropped; 0 when unreadable.  `ok` tells whether a line
// was there.
qint64 firstSize(const QByteArray &text, bool *ok = nullptr);

// `pvscan`: the devices of one group, in output order.
QStringList members(const QByteArray &pvscan, const QString &name);
// `lvs -a -o lv_name,devices --noheading NAME`: devices holding cache-pool
// data or metadata, and those holding spare cache volumes.
void cacheRoles(const QByteArray &lvs, QStringList &cache, QStringList &spare);

// One volume of `lvs --noheading --separator : -o
// vg_name,lv_name,lv_path,lv_dm_path,lv_tags`.
struct Volume
{
    QString path;
    QString dmpath;
    QStringList tags;
};
bool findVolume(const QByteArray &text, const QString &vg, const QString &lv, Volume &out);
// The file-system tag of a volume: the first of ext3, ext4, xfs, btrfs,
// ntfs, lun (in this order) among its tags.
QString fsTag(const QStringList &tags);

// Active volumes whose device-mapper node is missing; `exists` tells
// whether a path exists.  False when any active volume lacks its node.
bool inspect(const QList<QJsonObject> &rows, QJsonObject &out, const std::function<bool(const QString &)> &exists);

// lvs's warnings about groups that miss a physical volume ("WARNING: VG
// vg1 is missing PV <uuid> ..." and the older "... was missing PV ..."):
// uuid (its dots removed, 38 characters) -> group.  Other "WARNING: "
// lines go to `unreadable`.
QHash<QString, QString> missingPvs(const QByteArray &warnings, QStringList *unreadable = nullptr);

} // namespace EkLvmReport

#endif
