#include "eklvmreport.h"

#include "hx2jsonshape.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace EkLvmReport {

namespace {

// The fstype tags in the order that decides between several.
const QStringList G_FSTYPES{QStringLiteral("ext3"), QStringLiteral("ext4"), QStringLiteral("xfs"),
                            QStringLiteral("btrfs"), QStringLiteral("ntfs"), QStringLiteral("lun")};

bool parseObject(const QByteArray &json, QJsonObject &out)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

QStringList lines(const QByteArray &text)
{
    QString s = QString::fromUtf8(text);
    s.remove(QLatin1Char('\r'));
    return s.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList words(const QString &line) { return line.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

QJsonObject shortGroup(const QJsonObject &row)
{
    return QJsonObject{{QStringLiteral("name"), toString(row.value(QLatin1String("vg_name")))},
                       {QStringLiteral("size"), row.value(QLatin1String("vg_size"))},
                       {QStringLiteral("free"), row.value(QLatin1String("vg_free"))},
                       {QStringLiteral("attr"), row.value(QLatin1String("vg_attr"))}};
}

} // namespace

QJsonObject groups(const QByteArray &json)
{
    QJsonObject result;
    QJsonObject doc;
    if (!parseObject(json, doc))
        return result;
    for (const QJsonValue &value : doc.value(QLatin1String("report")).toArray()) {
        const QJsonObject element = value.toObject();
        if (!element.contains(QLatin1String("vg")))
            continue;
        QJsonObject devs;
        for (const QJsonValue &v : element.value(QLatin1String("pv")).toArray()) {
            const QJsonObject pv = v.toObject();
            const QString name = toString(pv.value(QLatin1String("pv_name")));
            static const HX2JsonShape devShape({"dev", "devsize", "size", "free", "used", "attr"});
            const QJsonObject dev = devShape.make({name, pv.value(QLatin1String("dev_size")), pv.value(QLatin1String("pv_size")),
                                                   pv.value(QLatin1String("pv_free")), pv.value(QLatin1String("pv_used")),
                                                   pv.value(QLatin1String("pv_attr"))});
            devs.insert(name, dev);
        }
        QJsonObject lvs;
        for (const QJsonValue &v : element.value(QLatin1String("lv")).toArray()) {
            const QJsonObject lv = v.toObject();
            const QStringList roles = toString(lv.value(QLatin1String("lv_role"))).split(QLatin1Char(','), Qt::SkipEmptyParts);
            const QString name = toString(lv.value(QLatin1String("lv_name")));
            if (!roles.contains(QLatin1String("public")) || name.endsWith(QLatin1String("_unused_cache")))
                continue;
            QStringList tags = toString(lv.value(QLatin1String("lv_tags"))).split(QLatin1Char(','), Qt::SkipEmptyParts);
            const int crypt = tags.removeAll(QStringLiteral("crypt")) > 0 ? 1 : 0;
            const QString attr = toString(lv.value(QLatin1String("lv_attr")));
            static const HX2JsonShape lvShape({"name", "path", "dmpath", "capacity", "attr", "crypt", "type", "thin"});
            const QJsonObject record =
                lvShape.make({name, lv.value(QLatin1String("lv_path")), lv.value(QLatin1String("lv_dm_path")),
                              lv.value(QLatin1String("lv_size")), attr, crypt, tags.value(0),
                              attr.startsWith(QLatin1Char('V')) ? 1 : 0});
            lvs.insert(name, record);
        }
        const QJsonObject vgRow = element.value(QLatin1String("vg")).toArray().first().toObject();
        QJsonObject group = shortGroup(vgRow);
        group.insert(QStringLiteral("lvs"), lvs);
        group.insert(QStringLiteral("devs"), devs);
        result.insert(toString(vgRow.value(QLatin1String("vg_name"))), group);
    }
    return result;
}

QJsonObject groupList(const QByteArray &json)
{
    QJsonObject result;
    QJsonObject doc;
    if (!parseObject(json, doc))
        return result;
    const QJsonArray report = doc.value(QLatin1String("report")).toArray();
    if (report.isEmpty())
        return result;
    for (const QJsonValue &v : report.first().toObject().value(QLatin1String("vg")).toArray()) {
        const QJsonObject row = v.toObject();
        result.insert(toString(row.value(QLatin1String("vg_name"))), shortGroup(row));
    }
    return result;
}

QList<QJsonObject> lvRows(const QByteArray &json)
{
    QList<QJsonObject> rows;
    const QJsonArray report = parseJson(json).object().value(QLatin1String("report")).toArray();
    for (const QJsonValue &v : report.first().toObject().value(QLatin1String("lv")).toArray())
        rows.append(v.toObject());
    return rows;
}

QStringList names(const QByteArray &text)
{
    QStringList result;
    for (const QString &line : lines(text)) {
        const QString name = line.trimmed();
        if (!name.isEmpty())
            result.append(name);
    }
    return result;
}

bool groupDetail(const QByteArray &text, const QString &name, QJsonObject *out)
{
    for (const QString &line : lines(text)) {
        const QStringList parts = words(line);
        if (parts.size() < 4 || parts.at(0) != name)
            continue;
        if (out) {
            out->insert(QStringLiteral("name"), name);
            out->insert(QStringLiteral("size"), parts.at(1));
            out->insert(QStringLiteral("free"), parts.at(2));
            out->insert(QStringLiteral("attr"), parts.at(3));
        }
        return true;
    }
    return false;
}

qint64 firstSize(const QByteArray &text, bool *ok)
{
    const QStringList all = QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString first;
    for (const QString &line : all) {
        if (!line.trimmed().isEmpty()) {
            first = line.trimmed();
            break;
        }
    }
    if (ok)
        *ok = !first.isEmpty();
    first.chop(1);
    bool read = false;
    const qint64 value = first.toLongLong(&read, 10);
    return read ? value : 0;
}

QStringList members(const QByteArray &pvscan, const QString &name)
{
    QStringList result;
    for (const QString &line : QString::fromUtf8(pvscan).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = words(line);
        if (parts.size() >= 4 && parts.at(0) == QLatin1String("PV") && parts.at(2) == QLatin1String("VG") && parts.at(3) == name)
            result.append(parts.at(1));
    }
    return result;
}

void cacheRoles(const QByteArray &lvs, QStringList &cache, QStringList &spare)
{
    for (const QString &line : QString::fromUtf8(lvs).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = words(line);
        if (parts.size() < 2 || !parts.at(1).startsWith(QLatin1String("/dev/")))
            continue;
        const QString dev = parts.at(1).section(QLatin1Char('('), 0, 0);
        if (cache.contains(dev) || spare.contains(dev))
            continue;
        const QString &lv = parts.at(0);
        if (lv.endsWith(QLatin1String("_cache_cpool_cdata]")) || lv.endsWith(QLatin1String("_cache_cpool_cmeta]")))
            cache.append(dev);
        else if (lv.endsWith(QLatin1String("_unused_cache")))
            spare.append(dev);
    }
}

bool findVolume(const QByteArray &text, const QString &vg, const QString &lv, Volume &out)
{
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QStringList parts = line.trimmed().split(QLatin1Char(':'));
        if (parts.size() < 5 || parts.at(0) != vg || parts.at(1) != lv)
            continue;
        out.path = parts.at(2).trimmed();
        out.dmpath = parts.at(3).trimmed();
        out.tags = parts.at(4).trimmed().split(QLatin1Char(','), Qt::SkipEmptyParts);
        return true;
    }
    return false;
}

QString fsTag(const QStringList &tags)
{
    for (const QString &type : G_FSTYPES) {
        if (tags.contains(type))
            return type;
    }
    return QString();
}

bool inspect(const QList<QJsonObject> &rows, QJsonObject &out, const std::function<bool(const QString &)> &exists)
{
    bool all = true;
    for (const QJsonObject &row : rows) {
        const QString attr = toString(row.value(QLatin1String("lv_attr")));
        const QString dmpath = toString(row.value(QLatin1String("lv_dm_path")));
        if (attr.size() <= 4 || attr.at(4) != QLatin1Char('a') || exists(dmpath))
            continue;
        all = false;
        const QString name = toString(row.value(QLatin1String("lv_name")));
        if (name.contains(QLatin1Char('[')) || name.endsWith(QLatin1String("_unused_cache")))
            continue;
        out.insert(dmpath, QJsonObject{{QStringLiteral("vg"), row.value(QLatin1String("vg_name"))},
                                       {QStringLiteral("lv"), row.value(QLatin1String("lv_name"))},
                                       {QStringLiteral("attr"), row.value(QLatin1String("lv_attr"))},
                                       {QStringLiteral("dmpath"), dmpath},
                                       {QStringLiteral("size"), row.value(QLatin1String("lv_size"))}});
    }
    return all;
}

QHash<QString, QString> missingPvs(const QByteArray &warnings, QStringList *unreadable)
{
    QHash<QString, QString> missing;
    for (const QString &raw : toLines(warnings)) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("WARNING: ")))
            continue;
        const QStringList w = words(line);
        auto word = [&w](int n) { return w.value(n - 1); };
        QString uuid;
        if (w.size() >= 8 && word(2) == QLatin1String("VG") && word(4) == QLatin1String("was") && word(5) == QLatin1String("missing")
            && word(6) == QLatin1String("PV"))
            uuid = word(8);
        else if (w.size() >= 7 && word(2) == QLatin1String("VG") && word(4) == QLatin1String("is")
                 && word(5) == QLatin1String("missing") && word(6) == QLatin1String("PV"))
            uuid = word(7);
        else {
            if (unreadable)
                unreadable->append(line);
            continue;
        }
        uuid.remove(QLatin1Char('.'));
        if (uuid.size() == 38)
            missing.insert(uuid, word(3));
    }
    return missing;
}

} // namespace EkLvmReport
