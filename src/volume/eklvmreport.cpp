/*
 * Turns the output of the LVM tools into Qt JSON objects and plain values for the volume code:
 * JSON reports become per-group records, and text columns become names, sizes, members, cache
 * roles, volume lines and missing-PV warnings. groups() first tries to read the report straight
 * from the text with HX2JsonReader and falls back to a full parse through groupsOf() when that
 * fails. Both paths build the same records from the same helpers (shortGroup, addDev, addLv,
 * group) and the same field tables. The only shared state is the constant tables and the static
 * record shapes, so the functions can be called in any order.
 */
#include "eklvmreport.h"

#include "hx2json.h"
#include "hx2jsonreader.h"
#include "hx2jsonshape.h"
#include "hx2utils.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace EkLvmReport {

namespace {

// The fstype tags in the order that decides between several.
const QStringList G_FSTYPES{QStringLiteral("ext3"), QStringLiteral("ext4"), QStringLiteral("xfs"),
                            QStringLiteral("btrfs"), QStringLiteral("ntfs"), QStringLiteral("lun")};

// Accepts only text that parses without error and whose top level is an object; on false, out is
// left untouched.
bool parseObject(const QByteArray &json, QJsonObject &out)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

// Decodes as UTF-8 and drops every carriage return before splitting, so CRLF output gives the same
// lines as LF, with blank lines left out.
QStringList lines(const QByteArray &text)
{
    QString s = QString::fromUtf8(text);
    s.remove(QLatin1Char('\r'));
    return s.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Splits on single spaces only, skipping runs of them; a tab stays inside a word.
QStringList words(const QString &line) { return line.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

// The fields of the rows that the group objects are made of, in the order
// the makers below take them.
constexpr int VgFields = 4;
const QLatin1String G_VG_FIELDS[VgFields] = {QLatin1String("vg_name"), QLatin1String("vg_size"), QLatin1String("vg_free"),
                                             QLatin1String("vg_attr")};
constexpr int PvFields = 6;
const QLatin1String G_PV_FIELDS[PvFields] = {QLatin1String("pv_name"), QLatin1String("dev_size"), QLatin1String("pv_size"),
                                             QLatin1String("pv_free"), QLatin1String("pv_used"), QLatin1String("pv_attr")};
// LvFields is the largest of the three counts, which is why readGroups sizes its per-row buffers
// with it for every part.
constexpr int LvFields = 7;
const QLatin1String G_LV_FIELDS[LvFields] = {QLatin1String("lv_role"), QLatin1String("lv_name"), QLatin1String("lv_tags"),
                                             QLatin1String("lv_attr"), QLatin1String("lv_path"), QLatin1String("lv_dm_path"),
                                             QLatin1String("lv_size")};

// A field the row lacks comes out as an undefined QJsonValue, so a short row still yields a full
// set of values rather than failing.
void fieldsOf(const QJsonObject &row, const QLatin1String *names, int count, QJsonValue *out)
{
    for (int k = 0; k < count; ++k)
        out[k] = row.value(names[k]);
}

// Field values in the order of G_VG_FIELDS.
QJsonObject shortGroup(const QJsonValue *vg)
{
    // Only the name is turned into a string, since it is used as a key; size, free and attr keep
    // whatever JSON type the tool printed.
    return QJsonObject{{QStringLiteral("name"), toString(vg[0])},
                       {QStringLiteral("size"), vg[1]},
                       {QStringLiteral("free"), vg[2]},
                       {QStringLiteral("attr"), vg[3]}};
}

QJsonObject shortGroup(const QJsonObject &row)
{
    QJsonValue vg[VgFields];
    fieldsOf(row, G_VG_FIELDS, VgFields, vg);
    return shortGroup(vg);
}

// A physical volume's record, from its fields in the order of G_PV_FIELDS.
void addDev(QJsonObject &devs, const QJsonValue *pv)
{
    const QString name = toString(pv[0]);
    static const HX2JsonShape devShape({"dev", "devsize", "size", "free", "used", "attr"});
    // Keyed by pv_name: a second row with the same name replaces the first.
    devs.insert(name, devShape.make({name, pv[1], pv[2], pv[3], pv[4], pv[5]}));
}

// A public volume's record, from its fields in the order of G_LV_FIELDS;
// other volumes are left out.
void addLv(QJsonObject &lvs, const QJsonValue *lv)
{
    const QStringList roles = toString(lv[0]).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString name = toString(lv[1]);
    if (!roles.contains(QLatin1String("public")) || name.endsWith(QLatin1String("_unused_cache")))
        return;
    QStringList tags = toString(lv[2]).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Example: lv_tags "crypt,xfs" gives crypt 1, and the remaining list ["xfs"].
    const int crypt = tags.removeAll(QStringLiteral("crypt")) > 0 ? 1 : 0;
    const QString attr = toString(lv[3]);
    static const HX2JsonShape lvShape({"name", "path", "dmpath", "capacity", "attr", "crypt", "type", "thin"});
    // type is the first tag left once "crypt" is removed, not the one fsTag would pick, and it is
    // an empty string when none is left; thin is 1 only when lv_attr starts with 'V'.
    lvs.insert(name, lvShape.make({name, lv[4], lv[5], lv[6], attr, crypt, tags.value(0), attr.startsWith(QLatin1Char('V')) ? 1 : 0}));
}

QJsonObject group(const QJsonValue *vg, const QJsonObject &lvs, const QJsonObject &devs)
{
    QJsonObject group = shortGroup(vg);
    group.insert(QStringLiteral("lvs"), lvs);
    group.insert(QStringLiteral("devs"), devs);
    return group;
}

// The same as groupsOf() straight from the text, when the reader could
// read it and every report element it needs has the usual shape; false
// leaves the text to the parse.
bool readGroups(const HX2JsonReader &reader, QJsonObject &result)
{
    const HX2JsonReader::Ref report = reader.member(reader.root(), QLatin1String("report"));
    static const QLatin1String kParts[3] = {QLatin1String("vg"), QLatin1String("pv"), QLatin1String("lv")};
    // Reads the fields of a row: false when it is no object.
    const auto fields = [&reader](HX2JsonReader::Ref row, const QLatin1String *names, int count, QJsonValue *out) {
        if (reader.kind(row) != HX2JsonReader::Object)
            return false;
        // Sized for the longest field list, so the same buffer serves the vg, pv and lv rows.
        HX2JsonReader::Ref refs[LvFields];
        reader.members(row, names, count, refs);
        for (int k = 0; k < count; ++k)
            out[k] = reader.value(refs[k]);
        return true;
    };
    for (HX2JsonReader::Ref element = reader.first(report); element >= 0; element = reader.next(element)) {
        HX2JsonReader::Ref parts[3];
        reader.members(element, kParts, 3, parts);
        // An element without a "vg" member is skipped rather than failing, the same as the
        // contains() check in groupsOf.
        if (parts[0] < 0)
            continue;
        // Each row of a part made into a record: false when one is no object.
        const auto records = [&](HX2JsonReader::Ref part, const QLatin1String *names, int count,
                                 void (*add)(QJsonObject &, const QJsonValue *), QJsonObject &into) {
            for (HX2JsonReader::Ref row = reader.first(part); row >= 0; row = reader.next(row)) {
                QJsonValue values[LvFields];
                // One row that is not an object makes the whole read fail, which sends groups() on
                // to the full parse.
                if (!fields(row, names, count, values))
                    return false;
                add(into, values);
            }
            return true;
        };
        QJsonObject devs, lvs;
        if (!records(parts[1], G_PV_FIELDS, PvFields, addDev, devs) || !records(parts[2], G_LV_FIELDS, LvFields, addLv, lvs))
            return false;
        QJsonValue vg[VgFields];
        // Only the first vg row is used, as each report element is taken to describe one group.
        if (!fields(reader.first(parts[0]), G_VG_FIELDS, VgFields, vg))
            return false;
        result.insert(toString(vg[0]), group(vg, lvs, devs));
    }
    return true;
}

} // namespace

QJsonObject groups(const QByteArray &json)
{
    // The tool's usual report is read straight from the text; anything
    // else takes the parse.  Real reports take it too: a physical volume on
    // a device-mapper node whose name is not ASCII (a mapping opened by
    // hand may be named so) is printed in UTF-8, which the reader leaves.
    HX2JsonReader reader;
    QJsonObject result;
    // If readGroups fails partway, whatever it inserted into result is dropped along with result,
    // and the parse starts again from the raw text.
    if (reader.read(json) && readGroups(reader, result))
        return result;
    QJsonObject doc;
    // Text that is not a JSON object gives an empty result, the same as a report with no groups.
    if (!parseObject(json, doc))
        return QJsonObject();
    return groupsOf(doc);
}

QJsonObject groupsOf(const QJsonObject &doc)
{
    QJsonObject result;
    for (const QJsonValue &value : doc.value(QLatin1String("report")).toArray()) {
        const QJsonObject element = value.toObject();
        // The pv and lv rows of an element without a vg member are ignored.
        if (!element.contains(QLatin1String("vg")))
            continue;
        QJsonObject devs;
        for (const QJsonValue &v : element.value(QLatin1String("pv")).toArray()) {
            QJsonValue pv[PvFields];
            // A row that is not an object becomes an empty one here, so its record holds undefined
            // fields instead of stopping the parse.
            fieldsOf(v.toObject(), G_PV_FIELDS, PvFields, pv);
            addDev(devs, pv);
        }
        QJsonObject lvs;
        for (const QJsonValue &v : element.value(QLatin1String("lv")).toArray()) {
            QJsonValue lv[LvFields];
            fieldsOf(v.toObject(), G_LV_FIELDS, LvFields, lv);
            addLv(lvs, lv);
        }
        QJsonValue vg[VgFields];
        fieldsOf(element.value(QLatin1String("vg")).toArray().first().toObject(), G_VG_FIELDS, VgFields, vg);
        result.insert(toString(vg[0]), group(vg, lvs, devs));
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
    // Only the first report element is read; each of its vg rows becomes a short record keyed by
    // vg_name.
    for (const QJsonValue &v : report.first().toObject().value(QLatin1String("vg")).toArray()) {
        const QJsonObject row = v.toObject();
        result.insert(toString(row.value(QLatin1String("vg_name"))), shortGroup(row));
    }
    return result;
}

QList<QJsonObject> lvRows(const QByteArray &json)
{
    QList<QJsonObject> rows;
    // Only the first report element's lv rows are collected, as raw objects with the tool's field
    // names.
    const QJsonArray report = parseJson(json).object().value(QLatin1String("report")).toArray();
    for (const QJsonValue &v : report.first().toObject().value(QLatin1String("lv")).toArray())
        rows.append(v.toObject());
    return rows;
}

QStringList names(const QByteArray &text)
{
    QStringList result;
    for (const QString &line : lines(text)) {
        // lines() trims only the text as a whole, so each line is trimmed again to drop the
        // indentation the tools print; duplicate names are kept.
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
        // Needs at least name, size, free and attr on the line; the first line whose first word is
        // the name wins, and a null out turns this into an existence check.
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
    // Drops the unit letter: "  1073741824B" trims to "1073741824B" and then chops to
    // "1073741824".
    first.chop(1);
    bool read = false;
    const qint64 value = first.toLongLong(&read, 10);
    // A line that does not parse still sets *ok true but returns 0; lvCreate then falls back to
    // the size it was given.
    return read ? value : 0;
}

QStringList members(const QByteArray &pvscan, const QString &name)
{
    QStringList result;
    for (const QString &line : QString::fromUtf8(pvscan).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = words(line);
        // Matches pvscan lines shaped like "PV /dev/sdb VG vg1 ...", collecting the second word of
        // every line naming this group.
        if (parts.size() >= 4 && parts.at(0) == QLatin1String("PV") && parts.at(2) == QLatin1String("VG") && parts.at(3) == name)
            result.append(parts.at(1));
    }
    return result;
}

void cacheRoles(const QByteArray &lvs, QStringList &cache, QStringList &spare)
{
    for (const QString &line : QString::fromUtf8(lvs).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = words(line);
        // Only rows whose second column is a device path count; for example "/dev/sdb(0)" gives
        // "/dev/sdb" below.
        if (parts.size() < 2 || !parts.at(1).startsWith(QLatin1String("/dev/")))
            continue;
        const QString dev = parts.at(1).section(QLatin1Char('('), 0, 0);
        // A device is classified once: the first row that names it decides, and devices already in
        // either list on entry are left as they are.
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
        // Each line reads vg:lv:path:dmpath:tags, with at least five fields; the vg and lv fields
        // are compared without trimming, and only the first match is used.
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
        // The fifth lv_attr character is the state: only active volumes whose device-mapper node
        // the callback reports missing go on, and a shorter attr is skipped.
        if (attr.size() <= 4 || attr.at(4) != QLatin1Char('a') || exists(dmpath))
            continue;
        all = false;
        const QString name = toString(row.value(QLatin1String("lv_name")));
        // Hidden volumes (bracketed names) and "_unused_cache" volumes still make the result false
        // but are not listed in out.
        if (name.contains(QLatin1Char('[')) || name.endsWith(QLatin1String("_unused_cache")))
            continue;
        // Keyed by dmpath, so two rows with the same dmpath keep only the later one.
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
        // word() counts from 1, so word(2) is the word right after "WARNING:", and a missing word
        // reads as an empty string.
        auto word = [&w](int n) { return w.value(n - 1); };
        QString uuid;
        // The first form has one extra word before the UUID, so the UUID is the eighth word there
        // and the seventh in the "is missing PV" form.
        if (w.size() >= 8 && word(2) == QLatin1String("VG") && word(4) == QLatin1String("was") && word(5) == QLatin1String("missing")
            && word(6) == QLatin1String("PV"))
            uuid = word(8);
        else if (w.size() >= 7 && word(2) == QLatin1String("VG") && word(4) == QLatin1String("is")
                 && word(5) == QLatin1String("missing") && word(6) == QLatin1String("PV"))
            uuid = word(7);
        else {
            // Only WARNING lines in neither form go to unreadable; lines without that prefix are
            // dropped without a trace.
            if (unreadable)
                unreadable->append(line);
            continue;
        }
        uuid.remove(QLatin1Char('.'));
        // A UUID that is not 38 characters long once its dots are removed is dropped silently; a
        // repeated UUID keeps the group name from its last line.
        if (uuid.size() == 38)
            missing.insert(uuid, word(3));
    }
    return missing;
}

} // namespace EkLvmReport
