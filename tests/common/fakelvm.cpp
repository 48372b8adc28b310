/*
 * Simulates the LVM tools on the shared FakeMachine. Volume groups live in m_groups, each holding
 * an ordered list of physical volume paths and a map of logical volumes. run sends each program
 * either to a read-only report (lvm subcommands, vgs, lvs, pvscan) or to a changing command that
 * works under the machine's lock and then asks the machine to publish. Sizes are kept in MiB.
 * Physical volume capacity is rounded down to 32 MiB extents, and volume data is counted against
 * the group's first physical volume.
 */
#include "fakelvm.h"

#include "testutil.h"

#include <QJsonDocument>

namespace {

const qint64 kExtentMiB = 32;
const qint64 kMiB = 1048576;

QByteArray utf8(const QString &s) { return s.toUtf8(); }

FakeAnswer failed(const QString &message) { return FakeAnswer::fail(5, utf8(message)); }

// Example: roundUp(100) = (100 + 31) / 32 * 32 = 128, and 128 stays 128. A missing -L leaves -1,
// which rounds to 0, and lvcreate rejects that.
qint64 roundUp(qint64 mib) { return (mib + kExtentMiB - 1) / kExtentMiB * kExtentMiB; }

// A size as lvm prints it in the given unit ("m", "b", "k"; empty: its own choice).
QString size(qint64 mib, const QString &units)
{
    if (units == QLatin1String("b"))
        return QString::number(mib * kMiB) + QLatin1Char('B');
    if (units == QLatin1String("k"))
        return QString::asprintf("%.2fk", double(mib) * 1024);
    if (units.isEmpty() && mib >= 1024)
        return QString::asprintf("%.2fg", double(mib) / 1024);
    return QString::asprintf("%.2fm", double(mib));
}

// What the report commands were asked for.
struct Query
{
    QStringList fields;
    QString separator;
    QString units;
    QString select;  // -S lv_name=...
    bool json = false;
    bool heading = true;
    QStringList names;
};

// Options that take a value consume the next argument. Any other word starting with - is ignored,
// and every remaining word is a name (a group or group/volume). Example: -o lv_name,lv_size
// --noheadings vg0 gives two fields, no heading and names [vg0]. A --reportformat other than json
// leaves text output.
Query parseQuery(const QStringList &args)
{
    Query q;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--noheading") || a == QLatin1String("--noheadings"))
            q.heading = false;
        else if (a == QLatin1String("-o"))
            q.fields = args.value(++i).split(QLatin1Char(','));
        else if (a == QLatin1String("--separator"))
            q.separator = args.value(++i);
        else if (a == QLatin1String("--units"))
            q.units = args.value(++i);
        else if (a == QLatin1String("-S"))
            q.select = args.value(++i);
        else if (a == QLatin1String("--reportformat"))
            q.json = args.value(++i) == QLatin1String("json");
        else if (!a.startsWith(QLatin1Char('-')))
            q.names.append(a);
    }
    return q;
}

// Both the output key and the row lookup use lv_dm_path. JSON rows asked for dmpath are therefore
// keyed lv_dm_path, while a text heading keeps the word that was asked for.
QString canonical(const QString &field) { return field == QLatin1String("dmpath") ? QStringLiteral("lv_dm_path") : field; }

} // namespace

QStringList FakeLvm::programs() const
{
    return {QStringLiteral("lvm"),      QStringLiteral("vgs"),      QStringLiteral("lvs"),      QStringLiteral("pvscan"),
            QStringLiteral("vgcreate"), QStringLiteral("vgextend"), QStringLiteral("vgreduce"), QStringLiteral("vgremove"),
            QStringLiteral("lvcreate"), QStringLiteral("lvchange"), QStringLiteral("lvremove"), QStringLiteral("pvremove")};
}

bool FakeLvm::isQuery(const HX2ProcessCall &call) const
{
    // Only these four programs count as queries; run sends every other program to a command that
    // changes state.
    static const QStringList readers{QStringLiteral("lvm"), QStringLiteral("vgs"), QStringLiteral("lvs"), QStringLiteral("pvscan")};
    return readers.contains(call.program);
}

// Each - in the group or volume name is doubled before the two names are joined by a single -.
// Example: group "data-vg" and volume "lv1" give /dev/mapper/data--vg-lv1. The copies are needed
// because replace works in place.
QString FakeLvm::dmPath(const QString &vg, const QString &lv)
{
    QString v = vg;
    QString l = lv;
    return QStringLiteral("/dev/mapper/") + v.replace(QLatin1Char('-'), QLatin1String("--")) + QLatin1Char('-')
           + l.replace(QLatin1Char('-'), QLatin1String("--"));
}

// Sets the group's physical volume list directly, replacing any earlier list under that name. Each
// path that locate resolves is marked as a physical volume on its disk, either as a partition
// number or as the whole disk. A path that does not resolve stays only in the group.
void FakeLvm::addGroup(const QString &name, const QStringList &pvs)
{
    std::shared_ptr<FakeMachine> m = machine();
    {
        auto guard = m->lock();
        m_groups[name].pvs = pvs;
        for (const QString &pv : pvs) {
            QString disk;
            int part = 0;
            if (m->locate(pv, disk, part)) {
                if (part)
                    m->disks()[disk].pvParts.insert(part);
                else
                    m->disks()[disk].pv = true;
            }
        }
    }
    m->publish();
}

// Inserts or replaces the volume with no space or existence check. m_groups[vg] creates an empty
// group when vg is new.
void FakeLvm::addVolume(const QString &vg, const QString &lv, qint64 mib, const QStringList &tags, const QString &mountpoint)
{
    std::shared_ptr<FakeMachine> m = machine();
    {
        auto guard = m->lock();
        Volume v;
        v.mib = mib;
        v.tags = tags;
        v.mountpoint = mountpoint;
        m_groups[vg].lvs.insert(lv, v);
    }
    m->publish();
}

QStringList FakeLvm::groups() const
{
    auto guard = machine()->lock();
    return m_groups.keys();
}

FakeLvm::Group FakeLvm::group(const QString &name) const
{
    auto guard = machine()->lock();
    return m_groups.value(name);
}

bool FakeLvm::hasVolume(const QString &vg, const QString &lv) const
{
    auto guard = machine()->lock();
    return m_groups.value(vg).lvs.contains(lv);
}

void FakeLvm::publish(Published &out) const
{
    // m_dm gives each group/volume key a dm number the first time it is published and keeps it.
    // Numbers therefore follow first appearance: the first volume gets /dev/dm-0 and the next gets
    // dm-1. Later removals do not renumber the others.
    for (auto g = m_groups.constBegin(); g != m_groups.constEnd(); ++g) {
        bool any = false;
        for (auto l = g.value().lvs.constBegin(); l != g.value().lvs.constEnd(); ++l) {
            // any is set before the thin-pool skip, so a group that holds only a thin pool still
            // holds its physical volumes.
            any = true;
            if (l.value().thinPool)
                continue;
            // One node, /dev/dm-N, and udev's two links to it.
            const QString key = g.key() + QLatin1Char('/') + l.key();
            if (!m_dm.contains(key))
                m_dm.insert(key, m_dm.size());
            const QString node = QStringLiteral("/dev/dm-") + QString::number(m_dm.value(key));
            out.devices.insert(node, true);
            // A volume with a mountpoint has its node reported as held.
            if (!l.value().mountpoint.isEmpty())
                out.held.insert(node);
            out.links.insert(QStringLiteral("/dev/") + key, node);
            out.links.insert(dmPath(g.key(), l.key()), node);
        }
        // Active volumes hold their physical volumes.
        if (any)
            out.held += QSet<QString>(g.value().pvs.begin(), g.value().pvs.end());
    }
}

void FakeLvm::lsblkChildren(const QString &parent, bool withRo, QJsonArray &children) const
{
    for (auto g = m_groups.constBegin(); g != m_groups.constEnd(); ++g) {
        // Volumes are listed only under their group's first physical volume, the same device that
        // report names in its devices column as pvs[0](0).
        if (g.value().pvs.value(0) != parent)
            continue;
        for (auto l = g.value().lvs.constBegin(); l != g.value().lvs.constEnd(); ++l) {
            if (l.value().thinPool)
                continue;
            const QString path = dmPath(g.key(), l.key());
            // size is in bytes, and mountpoint is JSON null when the volume has none.
            QJsonObject node{{"name", FakeMachine::base(path)}, {"path", path}, {"type", "lvm"}, {"size", l.value().mib * kMiB},
                             {"mountpoint", l.value().mountpoint.isEmpty() ? QJsonValue() : QJsonValue(l.value().mountpoint)},
                             {"pkname", FakeMachine::base(parent)}};
            // The ro field is added only when the caller asks for it.
            if (withRo)
                node.insert("ro", false);
            children.append(node);
        }
    }
}

// A physical volume's usable MiB is its disk's size in whole MiB, less 1, rounded down to 32 MiB
// extents; a partition counts its whole disk's size. Example: a 10240 MiB disk gives 10239 / 32 =
// 319 extents, or 10208 MiB. When locate fails, 1024 MiB is assumed, which gives 992.
qint64 FakeLvm::pvMiB(const QString &pv) const
{
    QString disk;
    int part = 0;
    const qint64 bytes = machine()->locate(pv, disk, part) ? machine()->disks().value(disk).size : 1024 * kMiB;
    return (bytes / kMiB - 1) / kExtentMiB * kExtentMiB;
}

// The total is every physical volume's capacity less all volumes without a pool. Thin volumes take
// no space, while their pool does. Example: two 992 MiB physical volumes and a 128 MiB linear
// volume leave 1856.
qint64 FakeLvm::freeMiB(const QString &vg) const
{
    qint64 free = 0;
    for (const QString &pv : m_groups.value(vg).pvs)
        free += pvMiB(pv);
    for (const Volume &v : m_groups.value(vg).lvs) {
        if (v.pool.isEmpty())
            free -= v.mib;
    }
    return free;
}

QString FakeLvm::groupOf(const QString &pv) const
{
    for (auto g = m_groups.constBegin(); g != m_groups.constEnd(); ++g) {
        if (g.value().pvs.contains(pv))
            return g.key();
    }
    return QString();
}

// Accepts vg/lv with or without /dev/ in front. The call fails unless the name splits into exactly
// two parts that name an existing volume, so a /dev/mapper path is refused.
bool FakeLvm::resolve(const QString &name, QString &vg, QString &lv) const
{
    QString n = name;
    if (n.startsWith(QLatin1String("/dev/")))
        n = n.mid(5);
    const QStringList parts = n.split(QLatin1Char('/'));
    if (parts.size() != 2 || !m_groups.value(parts.at(0)).lvs.contains(parts.at(1)))
        return false;
    vg = parts.at(0);
    lv = parts.at(1);
    return true;
}

// A volume is open when its /dev/vg/lv link or its mapper path exists on the machine and cannot be
// opened exclusively.
bool FakeLvm::isOpen(const QString &vg, const QString &lv) const
{
    std::shared_ptr<FakeMachine> m = machine();
    for (const QString &path : {QStringLiteral("/dev/") + vg + QLatin1Char('/') + lv, dmPath(vg, lv)}) {
        const HX2DeviceState s = m->device(path);
        if (s.exists && !s.exclusiveOk)
            return true;
    }
    return false;
}

FakeAnswer FakeLvm::run(const HX2ProcessCall &call)
{
    const QString &p = call.program;
    // lvm's first argument is the report subcommand, such as fullreport, vgs or lvs; the rest are
    // its options.
    if (p == QLatin1String("lvm"))
        return report(call.args.value(0), call.args.mid(1));
    if (p == QLatin1String("vgs") || p == QLatin1String("lvs"))
        return report(p, call.args);
    if (p == QLatin1String("pvscan"))
        return pvscan(call.args);
    if (p == QLatin1String("vgcreate") || p == QLatin1String("vgextend"))
        return joinGroup(p, call.args);
    if (p == QLatin1String("lvcreate"))
        return lvcreate(call.args);
    // Every other program goes to remove: lvchange, lvremove, vgremove, vgreduce and pvremove.
    // remove rejects any other command with 3.
    return remove(p, call.args);
}

FakeAnswer FakeLvm::report(const QString &command, const QStringList &args) const
{
    // Every row is built first as a map from field to string, then rendered as fullreport JSON, a
    // vgs/lvs JSON report, or text lines.
    auto guard = machine()->lock();
    const Query q = parseQuery(args);
    // The objects of the report, each as its fields.
    QList<QMap<QString, QString>> vgs;
    QList<QMap<QString, QString>> lvs;
    QList<QMap<QString, QString>> pvs;
    QStringList wanted = q.names;
    // A name whose group part is unknown fails the whole report before any output. Example:
    // vg0/lv9 passes when vg0 exists even if lv9 does not, and then simply matches no row.
    for (const QString &name : q.names) {
        if (!m_groups.contains(name.section(QLatin1Char('/'), 0, 0)))
            return failed(QStringLiteral("  Volume group \"%1\" not found\n  Cannot process volume group %1\n").arg(name));
    }
    for (auto g = m_groups.constBegin(); g != m_groups.constEnd(); ++g) {
        const QString &vg = g.key();
        // vgs and the other subcommands keep only the named groups. lvs instead walks every group
        // and filters each volume below, so it accepts both vg and vg/lv names.
        if (!wanted.isEmpty() && !wanted.contains(vg) && command != QLatin1String("lvs"))
            continue;
        qint64 total = 0;
        for (const QString &pv : g.value().pvs) {
            const qint64 mib = pvMiB(pv);
            total += mib;
            // Only the first physical volume carries used space, the sum of the volumes without a
            // pool; the others show all their space free. dev_size is pv_size plus 32 MiB.
            const bool first = pv == g.value().pvs.value(0);
            qint64 used = 0;
            for (const Volume &v : g.value().lvs)
                used += (first && v.pool.isEmpty()) ? v.mib : 0;
            pvs.append({{"pv_name", pv}, {"dev_size", size(mib + 32, q.units)}, {"pv_size", size(mib, q.units)},
                        {"pv_free", size(mib - used, q.units)}, {"pv_used", size(used, q.units)}, {"pv_attr", "a--"},
                        {"vg_name", vg}});
        }
        vgs.append({{"vg_name", vg}, {"vg_size", size(total, q.units)}, {"vg_free", size(freeMiB(vg), q.units)}, {"vg_attr", "wz--n-"}});
        for (auto l = g.value().lvs.constBegin(); l != g.value().lvs.constEnd(); ++l) {
            const QString &lv = l.key();
            const Volume &v = l.value();
            if (command == QLatin1String("lvs") && !wanted.isEmpty() && !wanted.contains(vg) && !wanted.contains(vg + QLatin1Char('/') + lv))
                continue;
            if (q.select.startsWith(QLatin1String("lv_name=")) && q.select.mid(8) != lv)
                continue;
            const bool open = isOpen(vg, lv);
            // Character 5 becomes o when the volume is open. Example: an open linear volume shows
            // -wi-ao----.
            QString attr = v.thinPool ? QStringLiteral("twi-aotz--")
                                      : (v.pool.isEmpty() ? QStringLiteral("-wi-a-----") : QStringLiteral("Vwi-a-tz--"));
            if (open)
                attr[5] = QLatin1Char('o');
            // Thin pools get an empty lv_path, and thin volumes get an empty devices column.
            lvs.append({{"vg_name", vg},
                        {"lv_name", lv},
                        {"lv_path", v.thinPool ? QString() : QStringLiteral("/dev/") + vg + QLatin1Char('/') + lv},
                        {"lv_dm_path", dmPath(vg, lv)},
                        {"lv_attr", attr},
                        {"lv_size", size(v.mib, q.units)},
                        {"lv_tags", v.tags.join(QLatin1Char(','))},
                        {"lv_role", v.thinPool ? QStringLiteral("private") : QStringLiteral("public")},
                        {"lv_layout", v.thinPool ? QStringLiteral("thin,pool") : (v.pool.isEmpty() ? QStringLiteral("linear") : QStringLiteral("thin,sparse"))},
                        {"pool_lv", v.pool},
                        {"devices", v.pool.isEmpty() ? g.value().pvs.value(0) + QStringLiteral("(0)") : QString()}});
        }
    }
    // Selects the fields asked for, or the defaults when -o is absent, in that order. An unknown
    // field gives an empty value rather than an error.
    auto pick = [&q](const QMap<QString, QString> &row, const QStringList &defaults) {
        QList<QPair<QString, QString>> out;
        for (const QString &f : q.fields.isEmpty() ? defaults : q.fields)
            out.append(qMakePair(canonical(f), row.value(canonical(f))));
        return out;
    };
    // fullreport ignores -o and emits every field of every row. Each group gets one element
    // holding its vg row, its pv and lv rows, and empty segment arrays.
    if (command == QLatin1String("fullreport")) {
        QJsonArray report;
        for (const QMap<QString, QString> &vg : vgs) {
            QJsonObject element;
            auto rows = [&](const QList<QMap<QString, QString>> &all) {
                QJsonArray out;
                for (const QMap<QString, QString> &row : all) {
                    if (row.value("vg_name") != vg.value("vg_name"))
                        continue;
                    QJsonObject o;
                    for (auto it = row.constBegin(); it != row.constEnd(); ++it)
                        o.insert(it.key(), it.value());
                    out.append(o);
                }
                return out;
            };
            element.insert("vg", rows({vg}));
            element.insert("pv", rows(pvs));
            element.insert("lv", rows(lvs));
            element.insert("pvseg", QJsonArray());
            element.insert("seg", QJsonArray());
            report.append(element);
        }
        return FakeAnswer::ok(QJsonDocument(QJsonObject{{"report", report}}).toJson());
    }
    // Any subcommand other than vgs, lvs included, reports volume rows.
    const bool isVgs = command == QLatin1String("vgs");
    const QList<QMap<QString, QString>> &rows = isVgs ? vgs : lvs;
    const QStringList defaults = isVgs ? QStringList{"vg_name", "vg_attr", "vg_size", "vg_free"}
                                       : QStringList{"lv_name", "vg_name", "lv_attr", "lv_size"};
    if (q.json) {
        QJsonArray array;
        for (const QMap<QString, QString> &row : rows) {
            QJsonObject o;
            for (const auto &f : pick(row, defaults))
                o.insert(f.first, f.second);
            array.append(o);
        }
        return FakeAnswer::ok(QJsonDocument(QJsonObject{{"report", QJsonArray{QJsonObject{{isVgs ? "vg" : "lv", array}}}}}).toJson());
    }
    QByteArray out;
    // The heading and each row start with two spaces and join their cells with the separator, a
    // single space by default. Example: -o lv_name,lv_size --separator "|" --units m gives "
    // lv0|128.00m".
    if (q.heading)
        out += "  " + utf8((q.fields.isEmpty() ? defaults : q.fields).join(q.separator.isEmpty() ? QStringLiteral(" ") : q.separator)) + '\n';
    for (const QMap<QString, QString> &row : rows) {
        QStringList cells;
        for (const auto &f : pick(row, defaults))
            cells.append(f.second);
        out += "  " + utf8(cells.join(q.separator.isEmpty() ? QStringLiteral(" ") : q.separator)) + '\n';
    }
    return FakeAnswer::ok(out);
}

// Lists the physical volumes marked on disks first, each whole disk and then its partitions in the
// disk map's order. Group members that no disk marked follow, each listed once.
FakeAnswer FakeLvm::pvscan(const QStringList &args) const
{
    std::shared_ptr<FakeMachine> m = machine();
    auto guard = m->lock();
    QStringList all;
    for (auto it = m->disks().constBegin(); it != m->disks().constEnd(); ++it) {
        if (it.value().pv)
            all.append(it.key());
        for (int p : it.value().pvParts)
            all.append(FakeMachine::partPath(it.key(), p));
    }
    for (const Group &g : m_groups) {
        for (const QString &pv : g.pvs) {
            if (!all.contains(pv))
                all.append(pv);
        }
    }
    // With no physical volume, -s answers with a fixture file, and the plain form answers with the
    // no-match line.
    if (all.isEmpty())
        return args.contains(QStringLiteral("-s")) ? FakeAnswer::fixture(QStringLiteral("pvscan-s-no-pv.txt"))
                                                   : FakeAnswer::ok("  No matching physical volumes found\n");
    QByteArray out;
    for (const QString &pv : all) {
        const QString vg = groupOf(pv);
        if (args.contains(QStringLiteral("-s")))
            out += "  " + utf8(pv) + '\n';
        else if (vg.isEmpty())
            out += "  PV " + utf8(pv) + "                      lvm2 [" + utf8(size(pvMiB(pv), QString())) + "]\n";
        else
            out += "  PV " + utf8(pv) + "   VG " + utf8(vg) + "             lvm2 [" + utf8(size(pvMiB(pv), QString())) + " / "
                   + utf8(size(freeMiB(vg), QString())) + " free]\n";
    }
    // Only the count in the Total line comes from the list; the rest of that line is fixed text.
    out += "  Total: " + QByteArray::number(all.size()) + " [<2.88 GiB] / in use: 0 [0   ] / in no VG: 0 [0   ]\n";
    return FakeAnswer::ok(out);
}

FakeAnswer FakeLvm::joinGroup(const QString &command, const QStringList &args)
{
    // Positions are fixed and options are not parsed. vgcreate takes its group name from the third
    // argument and its devices from the fourth on. vgextend takes the name from the first argument
    // and its devices from the second on.
    const bool create = command == QLatin1String("vgcreate");
    // When a test sets vgcreateGate, it is passed before the machine lock is taken, so the gate
    // does not hold that lock.
    if (create && vgcreateGate)
        vgcreateGate->pass(-1);
    std::shared_ptr<FakeMachine> m = machine();
    QByteArray out;
    {
        auto guard = m->lock();
        const int first = create ? 3 : 1;
        const QString name = args.value(first - 1);
        if (create && m_groups.contains(name))
            return failed(QStringLiteral("  A volume group called %1 already exists.\n").arg(name));
        if (!create && !m_groups.contains(name))
            return failed(QStringLiteral("  Volume group \"%1\" not found\n  Cannot process volume group %1\n").arg(name));
        const QStringList devs = args.mid(first);
        // Every device is checked before any is changed, so a failure part way leaves the group
        // and the disks untouched. The checks run in order: existence, membership of another
        // group, then exclusive open.
        for (const QString &dev : devs) {
            const HX2DeviceState s = m->device(dev);
            if (!s.exists)
                return failed(QStringLiteral("  No device found for %1.\n").arg(dev));
            const QString other = groupOf(dev);
            if (!other.isEmpty())
                return failed(QStringLiteral("  Physical volume '%1' is already in volume group '%2'\n"
                                             "  Unable to add physical volume '%1' to volume group '%3'\n")
                                  .arg(dev, other, name));
            if (!s.exclusiveOk)
                return failed(QStringLiteral("  Can't open %1 exclusively.  Mounted filesystem?\n").arg(dev));
        }
        for (const QString &dev : devs) {
            QString disk;
            int part = 0;
            if (m->locate(dev, disk, part)) {
                if (part)
                    m->disks()[disk].pvParts.insert(part);
                else
                    m->disks()[disk].pv = true;
            }
            // For a new vgcreate name, m_groups[name] creates the group. Each device is also
            // marked as a physical volume on its disk.
            m_groups[name].pvs.append(dev);
            out += "  Physical volume \"" + utf8(dev) + "\" successfully created.\n";
        }
        out += create ? "  Volume group \"" + utf8(name) + "\" successfully created\n"
                      : "  Volume group \"" + utf8(name) + "\" successfully extended\n";
    }
    m->publish();
    return FakeAnswer::ok(out);
}

FakeAnswer FakeLvm::lvcreate(const QStringList &args)
{
    // -L and -V are plain MiB counts, and -l is honoured only as 100%FREE. Example: "-L 100 -T
    // vg0/pool" makes a 128 MiB thin pool. "-V 4096 -n thin1 vg0/pool" then makes a 4096 MiB thin
    // volume in it. Without -n, the name is the part after the slash.
    QString extents;
    QString name;
    qint64 mib = -1;
    qint64 virtualMib = -1;
    bool thin = false;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("-l"))
            extents = args.value(++i);
        else if (a == QLatin1String("-L"))
            mib = args.value(++i).toLongLong();
        else if (a == QLatin1String("-V"))
            virtualMib = args.value(++i).toLongLong();
        else if (a == QLatin1String("-n"))
            name = args.value(++i);
        else if (a == QLatin1String("-T"))
            thin = true;
        else if (!a.startsWith(QLatin1Char('-')))
            positional.append(a);
    }
    const QString target = positional.value(0);
    const QString vg = target.section(QLatin1Char('/'), 0, 0);
    const QString pool = virtualMib >= 0 ? target.section(QLatin1Char('/'), 1) : QString();
    if (name.isEmpty())
        name = target.section(QLatin1Char('/'), 1);
    std::shared_ptr<FakeMachine> m = machine();
    {
        auto guard = m->lock();
        if (!m_groups.contains(vg))
            return failed(QStringLiteral("  Volume group \"%1\" not found\n  Cannot process volume group %1\n").arg(vg));
        Group &g = m_groups[vg];
        if (g.lvs.contains(name))
            return failed(QStringLiteral("  Logical Volume \"%1\" already exists in volume group \"%2\"\n").arg(name, vg));
        // A test can list vg/name in failCreate to make that creation fail after the group and
        // duplicate checks.
        if (failCreate.contains(vg + QLatin1Char('/') + name))
            return failed(QStringLiteral("  Failed to create %1/%2.\n").arg(vg, name));
        Volume v;
        if (virtualMib >= 0) {
            // A thin volume needs an existing thin pool in the same group. Its virtual size is not
            // checked against free space and uses none.
            if (!g.lvs.value(pool).thinPool)
                return failed(QStringLiteral("  Thin pool %1/%2 not found.\n").arg(vg, pool));
            v.mib = virtualMib;
            v.pool = pool;
        } else {
            const qint64 free = freeMiB(vg);
            // Example: with 160 MiB free (5 extents), -L 100 rounds to 128 and fits. -L 200 rounds
            // to 224 and fails, with 5 and 7 extents in the message.
            v.mib = extents == QLatin1String("100%FREE") ? free : roundUp(mib);
            v.thinPool = thin;
            if (v.mib > free || v.mib <= 0)
                return failed(QStringLiteral("  Volume group \"%1\" has insufficient free space (%2 extents): %3 required.\n")
                                  .arg(vg)
                                  .arg(free / kExtentMiB)
                                  .arg(v.mib / kExtentMiB));
        }
        g.lvs.insert(name, v);
    }
    m->publish();
    return FakeAnswer::ok("  Logical volume \"" + utf8(name) + "\" created.\n");
}

// Options are dropped, and only the plain words are used. lvchange reads its tag straight from
// args, because the tag value also lands in plain after the volume name.
FakeAnswer FakeLvm::remove(const QString &command, const QStringList &args)
{
    std::shared_ptr<FakeMachine> m = machine();
    QStringList plain;
    for (const QString &a : args) {
        if (!a.startsWith(QLatin1Char('-')))
            plain.append(a);
    }
    FakeAnswer answer = FakeAnswer::ok();
    {
        auto guard = m->lock();
        QString vg;
        QString lv;
        if (command == QLatin1String("lvchange")) {
            const int at = args.indexOf(QStringLiteral("--addtag"));
            if (!resolve(plain.value(0), vg, lv))
                return failed(QStringLiteral("  Failed to find logical volume \"%1\"\n").arg(plain.value(0)));
            QStringList &tags = m_groups[vg].lvs[lv].tags;
            // Adding a tag that is already present changes nothing but still reports success.
            if (at >= 0 && !tags.contains(args.value(at + 1)))
                tags.append(args.value(at + 1));
            answer.out = "  Logical volume " + utf8(vg + QLatin1Char('/') + lv) + " changed.\n";
        } else if (command == QLatin1String("lvremove")) {
            if (!resolve(plain.value(0), vg, lv))
                return failed(QStringLiteral("  Failed to find logical volume \"%1\"\n").arg(plain.value(0)));
            // Removing a thin pool also removes every thin volume in it. Nothing is removed if any
            // of these volumes is open.
            QStringList doomed{lv};
            for (auto it = m_groups[vg].lvs.constBegin(); it != m_groups[vg].lvs.constEnd(); ++it) {
                if (it.value().pool == lv)
                    doomed.append(it.key());
            }
            for (const QString &name : doomed) {
                if (isOpen(vg, name))
                    return failed(QStringLiteral("  Logical volume %1/%2 contains a filesystem in use.\n").arg(vg, name));
            }
            for (const QString &name : doomed)
                m_groups[vg].lvs.remove(name);
            answer.out = "  Logical volume \"" + utf8(lv) + "\" successfully removed.\n";
        } else if (command == QLatin1String("vgremove") || command == QLatin1String("vgreduce")) {
            vg = plain.value(0);
            if (!m_groups.contains(vg))
                return failed(QStringLiteral("  Volume group \"%1\" not found\n  Cannot process volume group %1\n").arg(vg));
            Group &g = m_groups[vg];
            if (command == QLatin1String("vgreduce")) {
                const QString dev = plain.value(1);
                if (!dev.isEmpty()) {
                    // The first physical volume carries all volume data, so it cannot leave while
                    // the group has any volume; other members leave freely. vgreduce without a
                    // device changes nothing and succeeds with empty output.
                    if (dev == g.pvs.value(0) && !g.lvs.isEmpty())
                        return failed(QStringLiteral("  Physical volume \"%1\" still in use\n").arg(dev));
                    g.pvs.removeAll(dev);
                    answer.out = "  Removed \"" + utf8(dev) + "\" from volume group \"" + utf8(vg) + "\"\n";
                }
            } else {
                for (auto it = g.lvs.constBegin(); it != g.lvs.constEnd(); ++it) {
                    if (isOpen(vg, it.key()))
                        return failed(QStringLiteral("  Logical volume %1/%2 contains a filesystem in use.\n").arg(vg, it.key()));
                }
                // The disks keep their physical volume marks, so pvscan still lists these devices
                // until pvremove.
                m_groups.remove(vg);
                answer.out = "  Volume group \"" + utf8(vg) + "\" successfully removed\n";
            }
        } else if (command == QLatin1String("pvremove")) {
            const QString dev = plain.value(0);
            // A physical volume still in a group must be taken out with vgreduce first. A path
            // that no disk holds still succeeds.
            const QString other = groupOf(dev);
            if (!other.isEmpty())
                return failed(QStringLiteral("  PV %1 is used by VG %2 so please use vgreduce first.\n").arg(dev, other));
            QString disk;
            int part = 0;
            if (m->locate(dev, disk, part)) {
                if (part)
                    m->disks()[disk].pvParts.remove(part);
                else
                    m->disks()[disk].pv = false;
            }
            answer.out = "  Labels on physical volume \"" + utf8(dev) + "\" successfully wiped.\n";
        } else {
            return FakeAnswer::fail(3, "  Unknown command.\n");
        }
    }
    // Every successful change reaches publish, lvchange included.
    m->publish();
    return answer;
}
