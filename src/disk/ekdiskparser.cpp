/*
 * Turns the text of the disk tools (lsblk's JSON, df's table, volume-manager listings, parted,
 * hddtemp, hdparm and smartctl) into records and plain facts. lsblk text becomes a flat list of
 * Row values by one of two routes: the quick reader (lsblkRows), or a parsed document flattened by
 * entries() and row(). Either list then feeds deviceRecord() and systemDisks(). systemDisks()
 * walks each device holding a system mount up to the disk at the top of its chain, while
 * deviceTree() and systemDiskPaths() do the same job on a nested tree. Nothing is kept between
 * calls except the static record shapes.
 */
#include "ekdiskparser.h"

#include "hx2json.h"
#include "hx2jsonreader.h"
#include "hx2jsonshape.h"
#include "hx2utils.h"

#include <QDir>
#include <QJsonDocument>

#include <functional>

namespace EkDiskParser {

namespace {

// A missing key and a JSON null count alike as absent, so a column lsblk printed as null is
// dropped just like one it left out.
bool notNull(const QJsonValue &value) { return !value.isNull() && !value.isUndefined(); }

// A value that is always written: a column lsblk left out becomes null.
QJsonValue always(const QJsonValue &value) { return value.isUndefined() ? QJsonValue() : value; }

QString text(const QJsonObject &node, const char *key) { return toString(node.value(QLatin1String(key))); }

// Copies a value only when it is present and not null, optionally under another key (for example
// "fsuse%" is stored as "fsuse").
void copyGiven(QJsonObject &to, const QJsonObject &node, const char *key, const char *as = nullptr)
{
    const QJsonValue value = node.value(QLatin1String(key));
    if (notNull(value))
        to.insert(QLatin1String(as ? as : key), value);
}

// The last line (each trimmed) that begins with a prefix.
QString lastLineStartingWith(const QByteArray &output, const QString &prefix)
{
    // Scans from the end, so the last matching line wins; with no match the empty string is
    // returned, which callers take as no answer.
    const QStringList all = toLines(output);
    for (int i = all.size() - 1; i >= 0; --i) {
        const QString line = all.at(i).trimmed();
        if (line.startsWith(prefix))
            return line;
    }
    return QString();
}

// Keeps only the low 32 bits, read as signed: 0x100000005 gives 5 and 0xFFFFFFFF gives -1.
qint32 low32(qint64 value) { return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(value) & 0xffffffffu)); }

} // namespace

// Fails only when the text is not a JSON object; an object without "blockdevices" still succeeds,
// with an empty array.
bool lsblkDevices(const QByteArray &output, QJsonArray &devices)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(output, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    devices = doc.object().value(QLatin1String("blockdevices")).toArray();
    return true;
}

namespace {

// A JSON boolean is taken as it is; any other form of the column goes through toBool.
bool readOnly(const QJsonValue &ro) { return ro.isBool() ? ro.toBool() : toBool(ro); }

} // namespace

bool isReadOnly(const QJsonObject &node) { return readOnly(node.value(QLatin1String("ro"))); }

bool isReadOnly(const Row &row) { return readOnly(row.ro); }

// Upper-cases the type and puts a dash after its fourth character: "raid1" gives "RAID-1" and
// "raid10" gives "RAID-10". A shorter type gets the dash at its end ("md" gives "MD-").
QString raidModel(const QString &type)
{
    QString model = type.toUpper();
    model.insert(qMin(4, model.size()), QLatin1Char('-'));
    return model;
}

bool isDisk(const QString &type) { return type == QLatin1String("disk"); }

// Any type beginning with "raid" counts, so raid0, raid5 and raid10 all qualify.
bool isArray(const QString &type) { return type.startsWith(QLatin1String("raid")); }

namespace {

// The columns a device record is made of.
Row recordColumns(const QJsonObject &node)
{
    // Only the columns a record uses: text columns go through toString, the rest stay raw so that
    // a null can still be told apart.
    Row row;
    row.path = text(node, "path");
    row.type = text(node, "type");
    row.model = text(node, "model");
    row.vendor = text(node, "vendor");
    row.tran = node.value(QLatin1String("tran"));
    row.size = node.value(QLatin1String("size"));
    row.serial = node.value(QLatin1String("serial"));
    row.wwn = node.value(QLatin1String("wwn"));
    return row;
}

// A device record, with "sector" when it is given.
QJsonObject record(const Row &row, const int *sector)
{
    // "serial" and "wwn" only when lsblk gave them, "sector" when the
    // caller has it: eight shapes of record.
    static const HX2JsonShape shapes[8] = {
        {"dev", "type", "model", "tran", "size", "vendor"},
        {"dev", "type", "model", "tran", "size", "vendor", "serial"},
        {"dev", "type", "model", "tran", "size", "vendor", "wwn"},
        {"dev", "type", "model", "tran", "size", "vendor", "serial", "wwn"},
        {"dev", "type", "model", "tran", "size", "vendor", "sector"},
        {"dev", "type", "model", "tran", "size", "vendor", "serial", "sector"},
        {"dev", "type", "model", "tran", "size", "vendor", "wwn", "sector"},
        {"dev", "type", "model", "tran", "size", "vendor", "serial", "wwn", "sector"},
    };
    const QJsonValue &serial = row.serial;
    const QJsonValue &wwn = row.wwn;
    // The bits select the shape: serial 1, wwn 2, sector 4. With no serial, a wwn and a sector,
    // 2|4 = 6 picks shapes[6], whose keys end in "wwn", "sector".
    const HX2JsonShape &shape = shapes[(notNull(serial) ? 1 : 0) | (notNull(wwn) ? 2 : 0) | (sector ? 4 : 0)];
    const QString &type = row.type;
    QJsonObject device = shape.object();
    shape.set(device, 0, row.path);
    shape.set(device, 1, type);
    // An array's model comes from its type (for example "RAID-5"); a disk's model and vendor are
    // trimmed of padding blanks.
    shape.set(device, 2, isArray(type) ? raidModel(type) : row.model.trimmed());
    // tran and size are always written, as null when absent, so every record carries those keys.
    shape.set(device, 3, always(row.tran));
    shape.set(device, 4, always(row.size));
    shape.set(device, 5, row.vendor.trimmed());
    // Slots from 6 on are filled in the order serial, wwn, sector. This must follow the key order
    // of the shapes above, or values land under the wrong keys.
    int next = 6;
    if (notNull(serial))
        shape.set(device, next++, serial);
    if (notNull(wwn))
        shape.set(device, next++, wwn);
    if (sector)
        shape.set(device, next++, *sector);
    return device;
}

} // namespace

// Only the overloads that take a sector add a "sector" key.
QJsonObject deviceRecord(const QJsonObject &node) { return record(recordColumns(node), nullptr); }

QJsonObject deviceRecord(const QJsonObject &node, int sector) { return record(recordColumns(node), &sector); }

QJsonObject deviceRecord(const Row &row, int sector) { return record(row, &sector); }

// Keyed by path at every level, with children nested the same way; a second node with the same
// path replaces the first.
QJsonObject deviceTree(const QJsonArray &nodes)
{
    QJsonObject tree;
    for (const QJsonValue &v : nodes) {
        const QJsonObject node = v.toObject();
        const QString path = text(node, "path");
        const QString type = text(node, "type");
        QJsonObject device;
        device.insert(QStringLiteral("dev"), path);
        // "name" is always present, and null when lsblk gave none.
        device.insert(QStringLiteral("name"), always(node.value(QLatin1String("name"))));
        device.insert(QStringLiteral("type"), type);
        for (const char *key : {"tran", "size", "serial", "model", "mountpoint", "fssize", "fsused"})
            copyGiven(device, node, key);
        copyGiven(device, node, "fsuse%", "fsuse");
        if (notNull(node.value(QLatin1String("vendor"))))
            device.insert(QStringLiteral("vendor"), text(node, "vendor").trimmed());
        copyGiven(device, node, "uuid");
        copyGiven(device, node, "pkname");
        // "wwn" is copied only for disks, not for partitions or arrays.
        if (isDisk(type))
            copyGiven(device, node, "wwn");
        const QJsonArray children = node.value(QLatin1String("children")).toArray();
        if (!children.isEmpty())
            device.insert(QStringLiteral("children"), deviceTree(children));
        tree.insert(path, device);
    }
    return tree;
}

// Flattens depth-first, each node followed by its descendants. nestedIn is the kernel name of the
// enclosing node and is empty at the top level; std::function lets the lambda call itself.
QVector<Entry> entries(const QJsonArray &devices)
{
    QVector<Entry> out;
    std::function<void(const QJsonArray &, const QString &)> collect = [&](const QJsonArray &nodes, const QString &parent) {
        for (const QJsonValue &v : nodes) {
            const QJsonObject node = v.toObject();
            const QString kname = text(node, "kname");
            out.append(Entry{node, kname, parent});
            const QJsonArray children = node.value(QLatin1String("children")).toArray();
            if (!children.isEmpty())
                collect(children, kname);
        }
    };
    collect(devices, QString());
    return out;
}

// Fills the same fields the quick reader does, so systemDisks() and the flagged inventory treat
// both routes alike.
Row row(const Entry &entry)
{
    Row row = recordColumns(entry.node);
    row.kname = entry.kname;
    row.nestedIn = entry.nestedIn;
    row.pkname = text(entry.node, "pkname");
    row.mountpoint = text(entry.node, "mountpoint");
    row.ro = entry.node.value(QLatin1String("ro"));
    return row;
}

namespace {

// The columns of a row, and "children", in the order the reader gives them.
enum Column { Kname, Path, Type, Pkname, Mountpoint, Model, Vendor, Ro, Tran, Size, Serial, Wwn, Children, Columns };

// This order must match the Column enum: members() fills at[] by these indexes.
const QLatin1String kColumns[Columns] = {
    QLatin1String("kname"),  QLatin1String("path"), QLatin1String("type"), QLatin1String("pkname"), QLatin1String("mountpoint"),
    QLatin1String("model"),  QLatin1String("vendor"), QLatin1String("ro"), QLatin1String("tran"), QLatin1String("size"),
    QLatin1String("serial"), QLatin1String("wwn"), QLatin1String("children"),
};

// What toString() makes of the value.
QString readText(const HX2JsonReader &reader, HX2JsonReader::Ref value)
{
    switch (reader.kind(value)) {
    case HX2JsonReader::String:
        return reader.string(value);
    case HX2JsonReader::Number:
        return toString(reader.value(value));
    default:
        return QString();
    }
}

// The reader bounds the nesting, and with it this recursion.
void collectRows(const HX2JsonReader &reader, HX2JsonReader::Ref nodes, const QString &parent, QVector<Row> &rows)
{
    // A negative Ref ends the walk over the array's elements.
    for (HX2JsonReader::Ref node = reader.first(nodes); node >= 0; node = reader.next(node)) {
        HX2JsonReader::Ref at[Columns];
        reader.members(node, kColumns, Columns, at);
        Row row;
        row.kname = readText(reader, at[Kname]);
        row.nestedIn = parent;
        row.path = readText(reader, at[Path]);
        row.type = readText(reader, at[Type]);
        row.pkname = readText(reader, at[Pkname]);
        row.mountpoint = readText(reader, at[Mountpoint]);
        row.model = readText(reader, at[Model]);
        row.vendor = readText(reader, at[Vendor]);
        row.ro = reader.value(at[Ro]);
        row.tran = reader.value(at[Tran]);
        row.size = reader.value(at[Size]);
        row.serial = reader.value(at[Serial]);
        row.wwn = reader.value(at[Wwn]);
        const QString kname = row.kname;
        rows.append(std::move(row));
        // Children are visited after their parent, giving the same depth-first order as entries().
        collectRows(reader, at[Children], kname, rows);
    }
}

} // namespace

// Rows are cleared only after a successful read, so when this returns false the caller's rows are
// untouched and the caller can fall back to the document route.
bool lsblkRows(const QByteArray &output, QVector<Row> &rows)
{
    HX2JsonReader reader;
    if (!reader.read(output))
        return false;
    rows.clear();
    collectRows(reader, reader.member(reader.root(), QLatin1String("blockdevices")), QString(), rows);
    return true;
}

// Converts each Entry into a Row and defers to the Row overload.
QSet<QString> systemDisks(const QVector<Entry> &entries)
{
    QVector<Row> rows;
    rows.reserve(entries.size());
    for (const Entry &e : entries)
        rows.append(row(e));
    return systemDisks(rows);
}

QSet<QString> systemDisks(const QVector<Row> &rows)
{
    // Parents are known by kernel name: from "pkname" and from the nesting.
    // A list of parents per name, not a set: a parent named twice is only
    // walked once anyway (see `seen`), and a list is the cheaper to fill.
    QHash<QString, QString> pathOf;
    QHash<QString, QStringList> parentsOf;
    QSet<QString> holders;
    pathOf.reserve(rows.size());
    parentsOf.reserve(rows.size());
    // A device may appear once per member (an array in the flat list); a row without a kernel name
    // cannot be linked and is skipped.
    for (const Row &e : rows) {
        if (e.kname.isEmpty())
            continue;
        // The first path seen for a kernel name is kept.
        if (!pathOf.contains(e.kname))
            pathOf.insert(e.kname, e.path);
        QStringList &parents = parentsOf[e.kname];
        // A self-reference is skipped: it would give a top disk a parent, so it would never count
        // as a top and never be reported.
        if (!e.pkname.isEmpty() && e.pkname != e.kname)
            parents.append(e.pkname);
        if (!e.nestedIn.isEmpty() && e.nestedIn != e.kname)
            parents.append(e.nestedIn);
        if (isSystemMount(e.mountpoint))
            holders.insert(e.kname);
    }

    QSet<QString> disks;
    QSet<QString> seen;
    // Example: sda2 mounted at "/" has pkname sda; sda has no parents, so sda's path is reported.
    // An array md0 listed through sdb1 and sdc1 has both as parents, so both sdb and sdc are
    // reported.
    QList<QString> pending = holders.values();
    while (!pending.isEmpty()) {
        const QString kname = pending.takeFirst();
        // `seen` stops cycles and repeat walks of a parent reached by several routes.
        if (seen.contains(kname))
            continue;
        seen.insert(kname);
        const QStringList parents = parentsOf.value(kname);
        if (parents.isEmpty()) {
            // A name with no parents is the top of its chain; it is reported by its path, or as
            // /dev/<kernel name> when no path was recorded.
            disks.insert(pathOf.value(kname, QStringLiteral("/dev/") + kname));
            continue;
        }
        for (const QString &parent : parents)
            pending.append(parent);
    }
    return disks;
}

bool isSystemMount(const QString &mountpoint)
{
    if (mountpoint.isEmpty())
        return false;
    // The agent's own volume tree: /mnt/<vg>/<lv> and anything else below
    // /mnt, as the kernel names it (a path that cleans to another is not
    // taken at its word).  "/mnt" itself, "/mntx" and swap are the system's.
    static const QLatin1String below("/mnt/");
    // Text that cleanPath would change counts as a system mount: "/mnt/../etc", "/mnt/a//b" and
    // "/mnt/vg/" are the system's, while "/mnt/vg/lv" is not.
    return !(mountpoint.startsWith(below) && mountpoint.size() > below.size() && QDir::cleanPath(mountpoint) == mountpoint);
}

// True when the device or any child nested under its "children" object (as deviceTree builds it)
// has a mount point.
bool holdsMount(const QJsonObject &device)
{
    if (!text(device, "mountpoint").isEmpty())
        return true;
    const QJsonObject children = device.value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
        if (holdsMount(it.value().toObject()))
            return true;
    }
    return false;
}

// The same walk, but only system mounts count; an empty mount point never counts.
bool holdsSystemMount(const QJsonObject &device)
{
    if (isSystemMount(text(device, "mountpoint")))
        return true;
    const QJsonObject children = device.value(QLatin1String("children")).toObject();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it) {
        if (holdsSystemMount(it.value().toObject()))
            return true;
    }
    return false;
}

// Keys of a deviceTree whose subtree holds a system mount. It follows only the nesting, not
// "pkname".
QStringList systemDiskPaths(const QJsonObject &tree)
{
    QStringList disks;
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (holdsSystemMount(it.value().toObject()))
            disks.append(it.key());
    }
    return disks;
}

// Examples: "vg0-lv" gives "vg0" and "my--vg-data" gives "my-vg"; "vg", "-lv" and "vg-" give an
// empty string.
QString mappingGroup(const QString &name)
{
    // "--" is a "-" of a name; the first lone "-" ends the group's.
    QString group;
    for (int i = 0; i < name.size(); ++i) {
        if (name.at(i) != QLatin1Char('-')) {
            group.append(name.at(i));
            continue;
        }
        if (i + 1 < name.size() && name.at(i + 1) == QLatin1Char('-')) {
            group.append(QLatin1Char('-'));
            ++i;
            continue;
        }
        // A lone dash at the very start or the very end yields no group.
        return group.isEmpty() || i + 1 == name.size() ? QString() : group;
    }
    return QString();
}

// Keeps the trimmed lines that start with "/dev/"; any other line is ignored.
QStringList pvList(const QByteArray &output)
{
    QStringList pvs;
    for (const QString &piece : toLines(output)) {
        const QString line = piece.trimmed();
        if (line.startsWith(QLatin1String("/dev/")))
            pvs.append(line);
    }
    return pvs;
}

// Unlike pvList, the first line that is not a device path ends the search with false, so only the
// leading run of device lines is searched.
bool pvListed(const QByteArray &output, const QString &device)
{
    for (const QString &piece : toLines(output)) {
        const QString line = piece.trimmed();
        if (!line.startsWith(QLatin1String("/dev/")))
            return false;
        if (line == device)
            return true;
    }
    return false;
}

// A line such as "PV /dev/sdb1 VG data lvm2 ..." adds /dev/sdb1 to groups["data"], in line order;
// lines with fewer than four words or another layout are skipped.
QHash<QString, QStringList> pvGroups(const QByteArray &output)
{
    QHash<QString, QStringList> groups;
    for (const QString &line : toLines(output)) {
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() >= 4 && parts.at(0) == QLatin1String("PV") && parts.at(2) == QLatin1String("VG"))
            groups[parts.at(3)].append(parts.at(1));
    }
    return groups;
}

QList<MountRow> mountRows(const QByteArray &output)
{
    QList<MountRow> table;
    QString all = QString::fromUtf8(output);
    all.remove(QLatin1Char('\r'));
    const QStringList rows = all.trimmed().split(QLatin1Char('\n'));
    // Row 0 is the heading and is skipped; carriage returns were removed above.
    for (int i = 1; i < rows.size(); ++i) {
        const QString line = rows.at(i).trimmed();
        // Six blank-separated columns, then the mount point, which may hold
        // blanks of its own.
        QStringList fields;
        int pos = 0;
        // The loop stops after the sixth field, so `pos` sits just past the Use% column.
        while (fields.size() < 6 && pos < line.size()) {
            while (pos < line.size() && line.at(pos) == QLatin1Char(' '))
                ++pos;
            const int start = pos;
            while (pos < line.size() && line.at(pos) != QLatin1Char(' '))
                ++pos;
            if (pos > start)
                fields.append(line.mid(start, pos - start));
        }
        // Whatever follows is the mount point, with its blanks kept. For "/dev/sda1 ext4 100 40 60
        // 40% /mnt/My Disk" this gives "/mnt/My Disk" and a use of 40.
        const QString mountpoint = line.mid(pos).trimmed();
        if (fields.size() < 6 || mountpoint.isEmpty())
            continue;
        QString rate = fields.at(5);
        rate.remove(QLatin1Char('%'));
        bool ok = false;
        double use = rate.toDouble(&ok);
        // A percentage that is not a number, such as "-", becomes 0.
        if (!ok)
            use = 0;
        table.append(MountRow{fields.at(0), fields.at(1), fields.at(2), fields.at(3), fields.at(4), use, mountpoint});
    }
    return table;
}

QJsonObject mountTable(const QList<MountRow> &rows)
{
    QJsonObject table;
    for (const MountRow &row : rows) {
        // Only sources under /dev/ are kept, keyed by source, so a device mounted twice keeps its
        // last row.
        if (!row.source.startsWith(QLatin1String("/dev/")))
            continue;
        static const HX2JsonShape shape({"fstype", "size", "used", "free", "rate", "mountpoint"});
        QJsonObject entry = shape.object();
        shape.set(entry, 0, row.fstype);
        shape.set(entry, 1, row.size);
        shape.set(entry, 2, row.used);
        shape.set(entry, 3, row.free);
        shape.set(entry, 4, row.rate);
        shape.set(entry, 5, row.mountpoint);
        table.insert(row.source, entry);
    }
    return table;
}

QJsonObject mountTable(const QByteArray &output) { return mountTable(mountRows(output)); }

// Gives the file system of partition 1 only. The result is empty when there is no heading, no
// "File system" column, no row 1, or when row 1 ends before the column.
QString partedFileSystem(const QByteArray &output)
{
    // The column is found from the table heading, since an empty file-system
    // cell would otherwise shift the partition's name (or its flags) into
    // its place.
    int from = -1;
    int to = -1;  // -1: up to the end of the line
    for (QString line : toLines(output)) {
        line.remove(QLatin1Char('\r'));
        if (from < 0) {
            if (!line.trimmed().startsWith(QLatin1String("Number ")))
                continue;
            const QLatin1String heading("File system");
            from = line.indexOf(heading);
            if (from < 0)
                return QString();
            // The column ends where the next heading word begins; with no word after it, the
            // column runs to the end of the line.
            int next = from + heading.size();
            while (next < line.size() && line.at(next) == QLatin1Char(' '))
                ++next;
            to = next < line.size() ? next : -1;
            continue;
        }
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Only the row whose first word is "1" is read.
        if (fields.isEmpty() || fields.first() != QLatin1String("1"))
            continue;
        if (line.size() <= from)
            return QString();
        return (to < 0 ? line.mid(from) : line.mid(from, to - from)).trimmed();
    }
    return QString();
}

// For a line "/dev/sda: Disk: 35°C", splitting on ':' gives exactly three pieces, and the result
// is {"/dev/sda": 35}. A model containing a colon, or a reading without "°C", is skipped.
QHash<QString, int> hddtempReadings(const QByteArray &output)
{
    QHash<QString, int> readings;
    const QString unit = QStringLiteral("°C");
    for (const QString &line : toLines(output)) {
        const QStringList pieces = line.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (pieces.size() != 3)
            continue;
        const QString reading = pieces.at(2).trimmed();
        if (!reading.endsWith(unit))
            continue;
        readings.insert(pieces.at(0).trimmed(), toDecimal(reading.left(reading.size() - unit.size())));
    }
    return readings;
}

// Both bounds are inclusive; the probe's no-reading value falls far outside them.
bool plausibleTemperature(int celsius) { return celsius >= -273 && celsius <= 1000; }

// Integer arithmetic truncates: 35 gives 95, and 37 gives 333/5 = 66, plus 32 = 98.
int fahrenheit(int celsius) { return celsius * 9 / 5 + 32; }

// Both keys are written together or not at all.
void insertTemperature(QJsonObject &device, int celsius)
{
    if (!plausibleTemperature(celsius))
        return;
    device.insert(QStringLiteral("temperature"), celsius);
    device.insert(QStringLiteral("fahrenheit"), fahrenheit(celsius));
}

bool hdparmStateUnknown(const QByteArray &output)
{
    // True only when the last "drive state is:" line ends in "unknown"; with no such line the
    // answer is false.
    const QString line = lastLineStartingWith(output, QStringLiteral("drive state is:"));
    return !line.isEmpty() && line.endsWith(QLatin1String("unknown"));
}

bool smartctlSleeping(const QByteArray &output)
{
    // Only an exact match of the last "Device is in " line counts as asleep.
    return lastLineStartingWith(output, QStringLiteral("Device is in ")) == QLatin1String("Device is in IDLE_A mode");
}

// `warn` and `temperature` are only ever set, never cleared, so the caller's starting values stand
// when the report says nothing.
void smartFindings(const QJsonObject &report, bool &warn, int &temperature)
{
    if (!report.contains(QLatin1String("ata_smart_attributes"))) {
        // NVMe and SCSI reports carry the temperature directly.
        if (report.contains(QLatin1String("temperature")))
            temperature = toInt(report.value(QLatin1String("temperature")).toObject().value(QLatin1String("current")));
        return;
    }
    const QJsonArray table = report.value(QLatin1String("ata_smart_attributes")).toObject().value(QLatin1String("table")).toArray();
    for (const QJsonValue &v : table) {
        const QJsonObject attribute = v.toObject();
        const int id = toInt(attribute.value(QLatin1String("id")));
        const QJsonObject raw = attribute.value(QLatin1String("raw")).toObject();
        // Both the raw value and the threshold are cut to 32 signed bits before they are compared.
        const qint32 rawValue = low32(toInt64(raw.value(QLatin1String("value"))));
        const qint32 threshold = low32(toInt64(attribute.value(QLatin1String("thresh"))));
        switch (id) {
        case 5: case 184: case 187: case 188: case 191: case 196: case 197: case 201:
            // For this group, a raw value above the threshold raises a warning.
            if (rawValue > threshold)
                warn = true;
            break;
        case 10: case 11: case 198:
            // For these ids, any nonzero raw value raises a warning.
            if (rawValue != 0)
                warn = true;
            break;
        case 194: {
            // The first word of the raw string is the reading: "36 (Min/Max 20/45)" gives 36.
            const QStringList words = toString(raw.value(QLatin1String("string"))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!words.isEmpty())
                temperature = toDecimal(words.first());
            break;
        }
        default:
            break;
        }
    }
}

} // namespace EkDiskParser
