// SSD-cache maintenance and the recovery of groups that lost their cache
// device.
#include "eklvm.h"
#include "eklvm_p.h"

#include "hx2codes.h"

#include "hx2file.h"
#include "hx2json.h"
#include "hx2log.h"
#include "hx2process.h"
#include "hx2utils.h"
#include "eklvmreport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Finish timeout in ms (15 s) for the lvs runs of cache detail, cache device, the fault check and
// recovery. The broader JSON reports use HX2Process::FinishMs.
const int kShortMs = 15000;
// Upper bound on the loop devices tried, /dev/loop0 through /dev/loop255, before recovery gives up
// on a group.
const int kMaxLoops = 256;
// LVM's metadata archive directory. The trailing slash lets file names be appended directly.
const QString kArchive = QStringLiteral("/etc/lvm/archive/");

const HX2Log kLog("LVM");

// lvs's report; with `warnings`, its standard error too, whatever its
// exit code (lvs exits 0 or 5 while it warns about a group).
bool lvsRun(QByteArray &out, const QStringList &args, int finishMs, QByteArray *warnings = nullptr)
{
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("lvs"), args, HX2Process::StartMs, finishMs);
    // When warnings are wanted, any exit code is accepted, so a run that warns still yields its
    // report. Otherwise check's default judgment applies.
    if (!HX2Process::check(r, warnings ? HX2Process::AnyExitCode : 0))
        return false;
    out = r.out;
    if (warnings)
        *warnings = r.err;
    return true;
}

// The missing physical volumes that lvs warns about, uuid -> group; lines
// it cannot read are traced.
QHash<QString, QString> missingPvs(const QByteArray &warnings)
{
    QStringList unreadable;
    // Lines EkLvmReport cannot parse come back in `unreadable`. They are only traced and do not
    // fail the call.
    QHash<QString, QString> missing = EkLvmReport::missingPvs(warnings, &unreadable);
    for (const QString &line : unreadable)
        HX2TRACE("line", line);
    // The group's name makes paths below: LVM's own names only.
    for (auto it = missing.begin(); it != missing.end();) {
        // Entries whose group fails the LVM name rule are dropped. vgchcheSecede builds archive
        // patterns, a /tmp image name and tool arguments from that name.
        if (EkLvm::isValidName(it.value()))
            ++it;
        else
            it = missing.erase(it);
    }
    return missing;
}

// Appends name under key only when it is absent, so repeated rows for one cache give one entry.
// The array is a copy, hence the reinsert.
void addOnce(QJsonObject &group, const QString &key, const QString &name)
{
    QJsonArray list = group.value(key).toArray();
    if (!list.contains(name))
        list.append(name);
    group.insert(key, list);
}

// "pool_lv" names the cache (or thin) pool; the pool's own "devices" names
// its hidden data volume, whose row tells where the data lies.
QJsonObject rowNamed(const QList<QJsonObject> &rows, const QString &name, bool *found)
{
    // Linear search by lv_name. `found` must be non-null; it tells a match apart from the empty
    // object returned when nothing matched.
    for (const QJsonObject &row : rows) {
        if (toString(row.value(QLatin1String("lv_name"))) == name) {
            *found = true;
            return row;
        }
    }
    *found = false;
    return QJsonObject();
}

QString beforeParen(const QString &devices)
{
    // lvs writes a device as "/dev/sdb(0)", and this keeps "/dev/sdb". A string with no "(", or
    // with "(" first, is returned whole.
    const int paren = devices.indexOf(QLatin1Char('('));
    return paren > 0 ? devices.left(paren) : devices;
}

bool poolData(const QList<QJsonObject> &rows, const QString &poolName, QJsonObject &data)
{
    bool found = false;
    const QJsonObject pool = rowNamed(rows, poolName, &found);
    if (!found)
        return false;
    // lvs shows hidden volumes in brackets, so a pool whose devices reads "x(0)" leads to the row
    // named "[x]". False when either row is missing.
    data = rowNamed(rows, QLatin1Char('[') + beforeParen(toString(pool.value(QLatin1String("devices")))) + QLatin1Char(']'), &found);
    return found;
}

} // namespace

QJsonObject EkLvm::lvCacheDevOf(const QString &dev) const
{
    QJsonObject map;
    QByteArray out;
    // An empty dev or a failed lvs run answers an empty map.
    if (dev.isEmpty()
        || !lvsRun(out, QStringList{QStringLiteral("-a"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("-o"),
                                    QStringLiteral("vg_name,lv_name,pool_lv,devices")},
                   HX2Process::FinishMs))
        return map;
    for (const QJsonObject &row : EkLvmReport::lvRows(out)) {
        // Matching on dev followed by "(" keeps "/dev/sdb" from matching the rows of "/dev/sdb1".
        if (!toString(row.value(QLatin1String("devices"))).startsWith(dev + QLatin1Char('(')))
            continue;
        const QString vg = toString(row.value(QLatin1String("vg_name")));
        const QString name = toString(row.value(QLatin1String("lv_name")));
        QJsonObject group = map.value(vg).toObject();
        if (name.endsWith(QLatin1String("_ssd_cache_cpool_cmeta]"))) {
            // The part after the opening bracket is split on '_'. Part 0 must equal the group, and
            // part 1 is taken as the cached volume: in vg0, "[vg0_data_ssd_cache_cpool_cmeta]"
            // gives "data".
            const QStringList parts = name.mid(1).split(QLatin1Char('_'));
            if (parts.size() < 2 || parts.at(0) != vg)
                continue;
            addOnce(group, QStringLiteral("caches"), parts.at(1));
        } else if (name.endsWith(QLatin1String("_unused_cache"))) {
            // Volumes ending in _unused_cache are listed by their full name so lvCacheClear can
            // remove them.
            addOnce(group, QStringLiteral("lvs"), name);
        } else {
            continue;
        }
        // Only matching rows reach this point. The group object is written back because map.value
        // returns a copy.
        group.insert(QStringLiteral("vg"), vg);
        map.insert(vg, group);
    }
    return map;
}

bool EkLvm::lvCacheClear(const QJsonObject &map, const QString &dev) const
{
    // For each group in the map: every listed cache is uncached, every leftover volume has its
    // users killed and is removed, then dev leaves the group and its PV label is wiped. No tool
    // result is checked, and the call always returns true.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString vg = it.key();
        const QJsonObject group = it.value().toObject();
        for (const QString &name : toStrings(group.value(QLatin1String("caches")), false)) {
            // --uncache detaches the cache from vg/name and keeps the origin volume. -y and
            // --force suppress the prompts.
            HX2Process::runWaited(QStringLiteral("lvconvert"), QStringList{QStringLiteral("-y"), QStringLiteral("--force"),
                                                                          QStringLiteral("--uncache"), vg + QLatin1Char('/') + name});
        }
        for (const QString &name : toStrings(group.value(QLatin1String("lvs")), false)) {
            // fuser -k kills the processes using the volume before lvremove runs, since lvremove
            // will not remove a volume that is open.
            HX2Process::runWaited(QStringLiteral("fuser"), QStringList{QStringLiteral("-kc"), QStringLiteral("/dev/") + vg + QLatin1Char('/') + name});
            HX2Process::runWaited(QStringLiteral("lvremove"), QStringList{QStringLiteral("-y"), vg + QLatin1Char('/') + name});
        }
        // This must come after the removals: vgreduce takes a device out only when no volume still
        // uses it, and pvremove -f then wipes its label.
        HX2Process::runWaited(QStringLiteral("vgreduce"), QStringList{QStringLiteral("-y"), vg, dev});
        HX2Process::runWaited(QStringLiteral("pvremove"), QStringList{QStringLiteral("-y"), QStringLiteral("-f"), dev});
    }
    return true;
}

bool EkLvm::vgchcheRemove(HX2Error &err, const QString &dev) const
{
    // The device goes to vgreduce and pvremove: it must be a device (its
    // kernel node from here on), and no other operation may be working on it.
    const QString node = EkDisk::kernelNode(dev);
    // kernelNode gives empty for a path that names no block device. From here on the node, not the
    // caller's spelling, is used for the claim and for every tool.
    if (node.isEmpty()) {
        err.setError(HX2Codes::BadParameter, "不是块设备: %s", qUtf8Printable(dev));
        return false;
    }
    // Built once and reused for three refusals: the claim refusal, the system-disk refusal and the
    // still-in-use result.
    const QByteArray busy = QStringLiteral("磁盘设备被占用中: %1").arg(node).toUtf8();
    EkDeviceClaim claim;
    // The owner string names this operation and the node. A refusal means another owner already
    // holds the node.
    if (!d->claims.claim(QStringList{node}, QStringLiteral("vgcache_remove ") + node, claim)) {
        err.setError(HX2Codes::DeviceInUse, "%s", busy.constData());
        return false;
    }
    // Judged as vg_extend judges a disk and its group, before anything
    // runs: never the system's device, nor a cache of the system's group.
    HX2Error probe;
    const QJsonObject tree = d->disk.alload(probe);
    QStringList system;
    // A failed tree read or system-group lookup is returned as its own cause, before any tool has
    // run.
    if (probe.errcode() || !EkDisk::systemGroups(probe, tree, system)) {
        err = probe;
        return false;
    }
    if (EkDisk::onSystemDisk(tree, node)) {
        err.setError(HX2Codes::DeviceInUse, "%s", busy.constData());
        return false;
    }
    // Each key of caches is a group with cache parts on the node. One system group among them
    // refuses the whole removal before anything is changed.
    const QJsonObject caches = lvCacheDevOf(node);
    for (auto it = caches.constBegin(); it != caches.constEnd(); ++it) {
        if (system.contains(it.key())) {
            err.setError(HX2Codes::DeviceInUse, "卷组被系统占用中: %s", qUtf8Printable(it.key()));
            return false;
        }
    }
    // lvCacheClear reports nothing, so the outcome is judged afterwards: success only when the
    // node is no longer in use.
    lvCacheClear(caches, node);
    if (!d->disk.isUsed(node))
        return true;
    err.setError(HX2Codes::DeviceInUse, "%s", busy.constData());
    return false;
}

bool EkLvm::lvCacheDetail(QJsonObject &out, const QString &vg, const QString &lv)
{
    QByteArray text;
    // -S lv_name=<lv> selects the volume within vg, with sizes in KiB (--units k).
    if (!isValidName(vg) || !isValidName(lv)
        || !lvsRun(text,
                   QStringList{QStringLiteral("-a"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("-o"),
                               QStringLiteral("lv_size,lv_layout,pool_lv,lv_metadata_size,cache_total_blocks,data_percent,"
                                              "metadata_percent,copy_percent,cache_used_blocks,cache_dirty_blocks,cache_read_hits,"
                                              "cache_read_misses,cache_write_hits,cache_write_misses,cache_mode"),
                               QStringLiteral("--units"), QStringLiteral("k"), QStringLiteral("-S"), QStringLiteral("lv_name=") + lv, vg},
                   kShortMs))
        return false;
    QJsonObject doc;
    // Text that is not a JSON object, or whose report array is empty, answers false.
    if (!toJsonObject(doc, QString::fromUtf8(text)) || doc.value(QLatin1String("report")).toArray().isEmpty())
        return false;
    for (const QJsonObject &row : EkLvmReport::lvRows(text)) {
        // Only the first row whose lv_layout is "cache" is used; it is copied whole into out.
        if (toString(row.value(QLatin1String("lv_layout"))) != QLatin1String("cache"))
            continue;
        out = row;
        // size is the data size plus twice the metadata size, as asCapacity reads them. For
        // example, lv_size 1000 and lv_metadata_size 8 give 1016.
        out.insert(QStringLiteral("size"), double(asCapacity(toString(row.value(QLatin1String("lv_size"))))
                                                  + 2 * asCapacity(toString(row.value(QLatin1String("lv_metadata_size"))))));
        out.remove(QStringLiteral("lv_size"));
        out.remove(QStringLiteral("lv_metadata_size"));
        QString device;
        // lvpath is added only when the cache's device can be found; when it cannot, the call
        // still succeeds.
        if (lvCacheDev(device, vg, lv))
            out.insert(QStringLiteral("lvpath"), device);
        return true;
    }
    return false;
}

bool EkLvm::lvCacheDev(QString &out, const QString &vg, const QString &lv) const
{
    QByteArray text;
    if (!isValidName(vg) || !isValidName(lv)
        || !lvsRun(text, QStringList{QStringLiteral("-a"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("-o"),
                                     QStringLiteral("lv_name,pool_lv,devices"), vg},
                   kShortMs))
        return false;
    // The chain is: the volume's row, then its pool_lv, then the pool's hidden data volume. That
    // row's devices, cut before "(", gives the device path.
    const QList<QJsonObject> rows = EkLvmReport::lvRows(text);
    bool found = false;
    const QJsonObject volume = rowNamed(rows, lv, &found);
    QJsonObject data;
    // A missing volume, a volume with no pool, or a pool whose data row is missing all answer
    // false and leave out untouched.
    if (!found || !poolData(rows, toString(volume.value(QLatin1String("pool_lv"))), data))
        return false;
    out = beforeParen(toString(data.value(QLatin1String("devices"))));
    return true;
}

bool EkLvm::vgcacheFaulty(QJsonObject &out) const
{
    // out is cleared first, so every false return leaves it empty.
    out = QJsonObject();
    QByteArray text;
    QByteArray err;
    // The first run is plain lvs, read only for the warnings on its standard error.
    if (!lvsRun(text, QStringList(), kShortMs, &err))
        return false;
    bool warned = false;
    // The system is taken as faulty when any standard-error line starts with "WARNING: VG ". If no
    // line does, the call answers false.
    for (const QString &line : toLines(err))
        warned = warned || line.trimmed().startsWith(QLatin1String("WARNING: VG "));
    if (!warned)
        return false;
    // The mount table is read once; its keys are matched against each volume's lv_dm_path.
    const QJsonObject mounts = d->disk.mounts();
    // When the detailed report fails, the call still returns true with out empty: a warning was
    // seen, but whether a reboot is needed cannot be judged.
    if (!lvsRun(text, QStringList{QStringLiteral("-a"), QStringLiteral("--reportformat"), QStringLiteral("json"), QStringLiteral("-o"),
                                  QStringLiteral("vg_name,lv_name,pool_lv,devices,lv_dm_path")},
                HX2Process::FinishMs))
        return true;
    const QList<QJsonObject> rows = EkLvmReport::lvRows(text);
    for (const QJsonObject &row : rows) {
        const QString poolName = toString(row.value(QLatin1String("pool_lv")));
        QJsonObject data;
        if (poolName.isEmpty() || !poolData(rows, poolName, data))
            continue;
        // A pool's data volume whose devices starts with "[unknown]" has lost its device. When the
        // volume using that pool is mounted, reboot is set to 1 and the scan stops.
        if (toString(data.value(QLatin1String("devices"))).startsWith(QLatin1String("[unknown]"))
            && mounts.contains(toString(row.value(QLatin1String("lv_dm_path"))))) {
            out.insert(QStringLiteral("reboot"), 1);
            break;
        }
    }
    return true;
}

QJsonObject EkLvm::vgchcheSecede() const
{
    QJsonObject result;
    QByteArray text;
    QByteArray err;
    if (!lvsRun(text, QStringList(), kShortMs, &err))
        return result;
    // Missing physical volumes are read from lvs's warnings. When none are found, the result is
    // empty.
    const QHash<QString, QString> missing = missingPvs(err);
    if (missing.isEmpty())
        return result;
    // The system's groups are not rebuilt: they are no command's to change.
    HX2Error unknown;
    QStringList system;
    // If the system's groups cannot be told apart, no group is recovered, and the cause is logged.
    if (!d->systemGroups(unknown, system)) {
        kLog.warn("no group recovered: the system's groups cannot be told: %s",
                  HX2Log::cut(unknown.errmsg()).constData());
        return result;
    }
    for (auto it = missing.constBegin(); it != missing.constEnd(); ++it) {
        const QString uuid = it.key();
        const QString vg = it.value();
        if (system.contains(vg)) {
            kLog.warn("group %s is the system's: not recovered", HX2Log::cut(vg).constData());
            continue;
        }
        // The group's archives, "<vg>_*.vg", are sorted by name ignoring case. The loop walks them
        // from the last backwards and takes the first that contains the missing uuid.
        QStringList archives = QDir(kArchive).entryList(QStringList{vg + QStringLiteral("_*.vg")}, QDir::Files,
                                                         QDir::Name | QDir::IgnoreCase);
        QString archive;
        for (int i = archives.size() - 1; i >= 0 && archive.isEmpty(); --i) {
            if (HX2File::readAll(kArchive + archives.at(i)).contains(uuid.toUtf8()))
                archive = kArchive + archives.at(i);
        }
        if (archive.isEmpty())
            continue;
        // The image path is /tmp/loop_<vg><n>, with n random in [100, 999999). For example, vg0
        // and 4217 give /tmp/loop_vg04217.img.
        const QString image = QStringLiteral("/tmp/loop_") + vg + QString::number(QRandomGenerator::global()->bounded(100, 999999))
                              + QStringLiteral(".img");
        const QByteArray imageName = QFile::encodeName(image);
        // O_EXCL makes the open fail when the path already exists. Any failure here skips the
        // group.
        const int fd = ::open(imageName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // ftruncate sizes the file to 2199023255552 bytes (2 TiB) without writing any data. The
        // descriptor is closed straight away, because losetup opens the image by its path.
        const bool sized = ::ftruncate(fd, Q_INT64_C(2199023255552)) == 0;
        ::close(fd);
        QString loop;
        // Bounded: when no loop device takes the image, the group stays as it is.
        for (int k = 0; sized && k < kMaxLoops && loop.isEmpty(); ++k) {
            // Candidates are tried from /dev/loop0 upwards. The first successful losetup wins, and
            // failed attempts are quiet.
            const QString candidate = QStringLiteral("/dev/loop") + QString::number(k);
            if (HX2Process::check(HX2Process::run(QStringLiteral("losetup"), QStringList{candidate, image}, HX2Process::StartMs, HX2Process::FinishMs),
                                  HX2Process::Quiet))
                loop = candidate;
        }
        // Whether or not a loop device was found, the image file is unlinked after this block.
        if (!loop.isEmpty()) {
            // The loop device is given the missing volume's uuid and metadata from the archive,
            // and the group is then activated in partial mode.
            HX2Process::runWaited(QStringLiteral("pvcreate"), QStringList{QStringLiteral("-y"), QStringLiteral("--uuid"), uuid,
                                                                         QStringLiteral("--restorefile"), archive, loop});
            HX2Process::runWaited(QStringLiteral("vgchange"), QStringList{QStringLiteral("-ay"), QStringLiteral("--activationmode"),
                                                                         QStringLiteral("partial"), vg});
            // The cache parts on the loop device are cleared, and the device leaves the group the
            // same way vgchcheRemove treats a real device.
            lvCacheClear(lvCacheDevOf(loop), loop);
            // Brought back only when the group lost the missing volume for
            // good: no longer missing, and the stand-in not in its place.
            QByteArray after;
            QByteArray scan;
            // vg -> loop is recorded only when lvs no longer reports the uuid as missing and
            // pvscan no longer lists the loop device in the group.
            if (lvsRun(text, QStringList(), kShortMs, &after) && !missingPvs(after).contains(uuid)
                && d->query(scan, QStringLiteral("pvscan"), QStringList()) && !EkLvmReport::members(scan, vg).contains(loop))
                result.insert(vg, loop);
            // The loop device is detached whether or not the group was recovered.
            HX2Process::runWaited(QStringLiteral("losetup"), QStringList{QStringLiteral("-d"), loop});
        }
        ::unlink(imageName.constData());
    }
    return result;
}
