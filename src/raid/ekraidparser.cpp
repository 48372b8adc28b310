/*
 * Turns the text of /proc/mdstat and `mdadm -D` into array names and JSON objects. Tabs are made
 * blanks before any line is matched. detailHeader reads the labelled header and returns where the
 * member table starts; detailMembers reads that table from there, looking each device up in an
 * lsblk tree of disks and their children. statusFaulty compares two header counts, foldNested
 * merges arrays built on other arrays into one entry, and partitionsOf lists a disk's partitions
 * from the same tree.
 */
#include "ekraidparser.h"

#include "ekdiskparser.h"
#include "hx2utils.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSet>

namespace EkRaidParser {

namespace {

QString blanksForTabs(QString line)
{
    line.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return line;
}

QString firstWord(const QString &value)
{
    const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.first();
}

qint64 reportTime(const QString &value)
{
    const QDateTime t = QDateTime::fromString(value.simplified(), Qt::TextDate);
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

} // namespace

QStringList mdstatNames(const QByteArray &mdstat)
{
    QStringList names;
    for (const QString &raw : toLines(mdstat)) {
        const QString line = raw.trimmed();
        // Lines such as "Personalities : ..." or "unused devices: ..." do not start with "md" and
        // are skipped.
        if (!line.startsWith(QLatin1String("md")))
            continue;
        const QStringList fields = blanksForTabs(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // An array line has its name, then ":", then at least two more fields; "md0 : active raid1
        // sdb[1] sda[0]" gives "/dev/md0".
        if (fields.size() > 3 && fields.at(1) == QLatin1String(":"))
            names.append(QStringLiteral("/dev/") + fields.at(0));
    }
    return names;
}

// Returns the index just after the "Number" heading line, or -1 when the report has none, in which
// case no member table is read. "dev" is set only when there is at least one line.
int detailHeader(const QString &md, const QStringList &lines, QJsonObject &object)
{
    enum Kind { Text, Int, Int64First, Time, Level, States, HostName, Percent };
    struct Label
    {
        const char *label;
        const char *key;
        Kind kind;
    };
    static const Label labels[] = {
        {"Version :", "major_version", Text},
        {"Creation Time :", "ctime", Time},
        {"Raid Level :", "level", Level},
        {"Array Size :", "array_size", Int64First},
        {"Used Dev Size :", "used_size", Int64First},
        {"Raid Devices :", "raid_disks", Int},
        {"Total Devices :", "total_disks", Int},
        {"Update Time :", "utime", Time},
        {"State :", "state", States},
        {"Active Devices :", "active_disks", Int},
        {"Working Devices :", "working_disks", Int},
        {"Failed Devices :", "failed_disks", Int},
        {"Spare Devices :", "spare_disks", Int},
        {"Chunk Size :", "chunk_size", Text},
        {"Name :", "name", HostName},
        {"UUID :", "uuid", Text},
        {"Events :", "events", Text},
        {"Layout :", "layout", Text},
        {"Consistency Policy :", "consistency_policy", Text},
        {"Persistence :", "persistence", Text},
        {"Resync Status :", "resync_percent", Percent},
        {"Rebuild Status :", "rebuild_percent", Percent},
        {"Reshape Status :", "reshape_percent", Percent},
    };

    for (int i = 0; i < lines.size(); ++i) {
        const QString line = blanksForTabs(lines.at(i)).trimmed();
        object.insert(QStringLiteral("dev"), md);
        if (line.startsWith(QLatin1String("Number")))
            return i + 1;
        // Each line takes the first label it starts with; the break at the end of the switch stops
        // it from matching another.
        for (const Label &l : labels) {
            const QString label = QString::fromLatin1(l.label);
            if (!line.startsWith(label))
                continue;
            const QString value = line.mid(label.size()).trimmed();
            const QString key = QString::fromLatin1(l.key);
            switch (l.kind) {
            case Text:
                object.insert(key, value);
                break;
            case Int:
                object.insert(key, toDecimal(value));
                break;
            // "Array Size : 1046528 (1022.00 MiB 1071.64 MB)" stores 1046528.
            case Int64First:
                object.insert(key, toDecimal64(firstWord(value)));
                break;
            case Time:
                object.insert(key, reportTime(value));
                break;
            // Drops the four letters of "raid", so "raid10" becomes 10.
            case Level:
                object.insert(key, toDecimal(value.mid(4)));
                break;
            case States:
                object.insert(key, value);
                object.insert(QStringLiteral("states"), toJsonArray(value.split(QLatin1Char(','), Qt::SkipEmptyParts)));
                break;
            // Only the part before the first colon is kept: "box:0  (local to host box)" stores
            // "box".
            case HostName: {
                const QStringList pieces = value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
                object.insert(key, pieces.isEmpty() ? QString() : pieces.first());
                break;
            }
            // "Resync Status : 40% complete" stores "40%".
            case Percent:
                object.insert(key, firstWord(value));
                break;
            }
            break;
        }
    }
    return -1;
}

// Each table row is: number, major, minor, raid device, state words, then the device path; a
// spare's raid device column is "-".
void detailMembers(const QStringList &lines, int first, const QJsonObject &tree, QJsonObject &object, QList<MemberRow> *rows)
{
    static const char *const copied[] = {"type", "tran", "size", "mountpoint", "fssize", "fsused", "fsuse", "uuid", "wwn"};
    QJsonObject members;
    QJsonObject spares;
    for (int i = first; i < lines.size(); ++i) {
        const QString row = blanksForTabs(lines.at(i));
        const int at = row.indexOf(QLatin1String("/dev/"));
        // Also skips a path at column 0, which would leave no number before it.
        if (at <= 0)
            continue;  // removed members have no device path
        QString part = row.mid(at).trimmed();
        // A path such as "/dev/md/1" is made "/dev/md1", the form mdstatNames gives, so nested
        // halves match the listed names.
        part.replace(QLatin1String("/dev/md/"), QLatin1String("/dev/md"));
        QString columns = row.left(at).trimmed();
        const QString sep = QStringLiteral(" ");
        // After the number, three columns are dropped and what is left, e.g. "active sync", is the
        // state.
        const int number = toDecimal(takeFirstString(columns, sep));
        for (int k = 0; k < 3; ++k)
            takeFirstString(columns, sep);  // major, minor, raid device
        const QString state = columns.trimmed();

        QJsonObject member;
        member.insert(QStringLiteral("number"), number);
        member.insert(QStringLiteral("member"), number);
        member.insert(QStringLiteral("dev"), part);
        member.insert(QStringLiteral("part"), part);

        QString owner;
        // A member found among a disk's children with a parent name reports that parent as its
        // "dev" and owner; one without a parent name gets the child's own fields copied instead.
        for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
            const QJsonObject children = it.value().toObject().value(QLatin1String("children")).toObject();
            if (!children.contains(part))
                continue;
            const QJsonObject child = children.value(part).toObject();
            const QString pkname = toString(child.value(QLatin1String("pkname")));
            if (!pkname.isEmpty()) {
                owner = QStringLiteral("/dev/") + pkname;
                member.insert(QStringLiteral("dev"), owner);
            } else {
                for (const char *key : copied) {
                    const QJsonValue v = child.value(QLatin1String(key));
                    if (!v.isUndefined() && !v.isNull())
                        member.insert(QLatin1String(key), v);
                }
            }
            break;
        }
        // A member that is no disk's child (a whole disk, or an md array used as a half) owns
        // itself and is typed "dev".
        if (owner.isEmpty()) {
            owner = part;
            member.insert(QStringLiteral("type"), QStringLiteral("dev"));
        }
        // Size, vendor and model come from the owning disk's top-level entry, when the tree lists
        // it.
        if (tree.contains(owner)) {
            const QJsonObject top = tree.value(owner).toObject();
            if (top.contains(QLatin1String("size")))
                member.insert(QStringLiteral("bytes"), top.value(QLatin1String("size")));
            for (const char *key : {"vendor", "model"}) {
                if (top.contains(QLatin1String(key)))
                    member.insert(QLatin1String(key), top.value(QLatin1String(key)));
            }
        }
        // A spare is stored with an empty state. Members and spares are keyed by owner; the rows
        // keep both the path and the owner for the stop plans that read them.
        const bool spare = state == QLatin1String("spare");
        member.insert(QStringLiteral("state"), spare ? QString() : state);
        (spare ? spares : members).insert(owner, member);
        if (rows)
            rows->append(MemberRow{part, owner, spare});
    }
    object.insert(QStringLiteral("members"), members);
    object.insert(QStringLiteral("spares"), spares);
}

// Reads only the header: it stops at "Number" or once both counts are found. Raid Devices 4 with
// Active Devices 3 gives true; when neither line appears both stay -1 and the answer is false,
// while only one of them appearing gives true.
bool statusFaulty(const QStringList &lines)
{
    int raid = -1;
    int active = -1;
    for (const QString &raw : lines) {
        const QString line = blanksForTabs(raw).trimmed();
        if (line.startsWith(QLatin1String("Raid Devices :")))
            raid = toDecimal(line.mid(14));
        else if (line.startsWith(QLatin1String("Active Devices :")))
            active = toDecimal(line.mid(16));
        else if (line.startsWith(QLatin1String("Number")))
            break;
        if (raid != -1 && active != -1)
            break;
    }
    return raid != active;
}

// An array whose member is another listed array gets its own level plus ten times the inner level,
// and the inner arrays are dropped from the result. A RAID 0 over two RAID 5 halves becomes 0 + 10
// * 5 = 50; the level is computed afresh from the outer level for each half, so a second half does
// not add to it again.
QJsonObject foldNested(const QJsonObject &all)
{
    QJsonObject out = all;
    QSet<QString> hidden;
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        QJsonObject array = it.value().toObject();
        const int level = toInt(array.value(QLatin1String("level")));
        const QJsonObject members = array.value(QLatin1String("members")).toObject();
        for (auto m = members.constBegin(); m != members.constEnd(); ++m) {
            if (!all.contains(m.key()))
                continue;
            hidden.insert(m.key());
            const int inner = toInt(all.value(m.key()).toObject().value(QLatin1String("level")));
            array.insert(QStringLiteral("level"), level + 10 * inner);
            out.insert(it.key(), array);
        }
    }
    for (const QString &key : hidden)
        out.remove(key);
    return out;
}

// Only children typed "part" count; a disk the tree does not list has none.
QStringList partitionsOf(const QJsonObject &tree, const QString &disk)
{
    QStringList parts;
    const QJsonObject children = tree.value(disk).toObject().value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
        if (toString(it.value().toObject().value(QLatin1String("type"))) == QLatin1String("part"))
            parts.append(it.key());
    }
    return parts;
}

} // namespace EkRaidParser
