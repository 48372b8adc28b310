// The logical-volume creation pipeline, in the order it runs: the checks,
// the claims of the group and of the new volume, lvcreate, and then, as a
// job under the volume's key that lv_created polls, the LUKS container,
// the file system, the mount with its table lines.  A creation that fails
// after lvcreate takes the volume back while it still holds its claims.
#include "eklvm.h"
#include "hx2codes.h"
#include "eklvmcodes.h"
#include "eklvm_p.h"

#include "hx2process.h"
#include "eklvmreport.h"
#include "ekvolumetables.h"

#include <QDir>
#include <QFileInfo>

namespace {

const int kMountMs = 900000;
const int kRemoveMs = 15000;

QString key(const QString &vg, const QString &lv) { return vg + QLatin1Char('/') + lv; }

QString pool(const QString &vg, const QString &lv) { return vg + QLatin1Char('/') + lv + QStringLiteral("_thinpool"); }

bool lvcreate(HX2Error &err, const QStringList &args)
{
    return EkLvmPrivate::tool(err, QStringLiteral("lvcreate"), QStringList{QStringLiteral("-y")} + args);
}

// A thin pool this creation made, removed again when its volume failed.
void removePool(const QString &name)
{
    HX2Process::check(HX2Process::run(QStringLiteral("lvremove"), QStringList{QStringLiteral("-f"), name}, HX2Process::StartMs, kRemoveMs));
}

// Removes the mount point (and /mnt/<vg>) when this creation made it and
// it is still an empty directory.
void dropMountPoint(const QString &mountPoint, bool created, bool createdGroup)
{
    if (created && QDir().rmdir(mountPoint) && createdGroup)
        QDir().rmdir(QFileInfo(mountPoint).absolutePath());
}

} // namespace

// lv_create runs the whole creation here; lv_creating runs it on a worker
// of its own, but a "lun" volume (made and tagged only) here as well.
bool EkLvm::lvBuild(HX2Error &err, const QString &vg, const QString &lv, const QString &type, const QString &fstype, int size,
                    int blockSize, const QString &pwd) const
{
    return d->create(err, EkLvmCreatePlan{vg, lv, type, fstype, blockSize, pwd, key(vg, lv)}, size, EkLvmPrivate::Here);
}

bool EkLvm::lvCreating(HX2Error &err, const QString &vg, const QString &lv, const QString &type, const QString &fstype, int size,
                       int blockSize, const QString &pwd) const
{
    return d->create(err, EkLvmCreatePlan{vg, lv, type, fstype, blockSize, pwd, key(vg, lv)}, size,
                     fstype == QLatin1String("lun") ? EkLvmPrivate::HereTakenBack : EkLvmPrivate::Worker);
}

bool EkLvmPrivate::create(HX2Error &err, const EkLvmCreatePlan &plan, int size, Run how)
{
    const QString owner = QStringLiteral("lv_create ") + plan.key;
    EkDeviceClaim group;
    if (!checkCreation(err, plan.vg, plan.lv, plan.fstype, plan.pwd) || !claimGroup(err, plan.vg, owner, group))
        return false;
    // The system's group gets no volume: lvcreate would take its free
    // extents, a thin pool all of them.
    if (!checkGroup(err, plan.vg))
        return false;
    // The new volume is this creation's until it is done with it: claimed
    // by the path LVM gives it before lvcreate makes it, so that a name
    // another operation holds is never made.
    const QString path = QStringLiteral("/dev/") + plan.key;
    EkDeviceClaim volume;
    if (!claims.claim(QStringList{path}, owner, volume)) {
        group.release();
        err.setError(HX2Codes::DeviceInUse, "磁盘设备被占用中: %s", qUtf8Printable(path));
        return false;
    }
    if (!q->lvCreate(err, plan.vg, plan.lv, plan.type, plan.fstype, size)) {
        volume.release();
        group.release();
        return false;
    }

    // The claims are the run's holds, the volume's first: given back before
    // the poll says done, so that the next creation in the group may start
    // as soon as it does.  A refused start leaves them here, to take the
    // volume back under them.
    HX2Job::Start start(plan.key, how == Worker ? "ek-lv-create" : "", {volume.hold(), group.hold()});
    start.keepHoldsOnRefusal = true;
    bool ok = false;
    bool started = false;
    if (how == Worker) {
        // The worker's own EkLvm claims in the process's one registry.
        start.failText = QStringLiteral("无法启动创建任务");
        const EkDeviceClaims registry = claims;
        started = ok = creations.start(err, start, [registry, plan](HX2JobRun &) {
            EkLvm lvm(registry);
            HX2Error own;
            if (!lvm.d->finish(own, plan))
                lvm.d->rollBack(plan);
        });
    } else {
        started = creations.run(err, start, [&](HX2JobRun &) {
            ok = finish(err, plan);
            if (!ok && how == HereTakenBack)
                rollBack(plan);
        });
    }
    if (!started) {
        rollBack(plan);
        volume.release();
        group.release();
    }
    return ok;
}

bool EkLvmPrivate::checkCreation(HX2Error &err, const QString &vg, const QString &lv, const QString &fstype,
                                 const QString &pwd) const
{
    if (!EkLvm::checkName(err, vg) || !EkLvm::checkName(err, lv))
        return false;
    if (!EkFileSystem::fstypes().contains(fstype) && fstype != QLatin1String("lun")) {
        err.setError(HX2Codes::BadParameter, "不支持指定的文件分区类型(fstype)");
        return false;
    }
    return passphraseOk(err, pwd, false);
}

bool EkLvm::lvCreate(HX2Error &err, const QString &vg, const QString &lv, const QString &type, const QString &fstype, int size) const
{
    if (!d->checkCreation(err, vg, lv, fstype, QString()))
        return false;
    if (size > 0)
        size = qMax(size, EkFileSystem::minSize(fstype));
    if (type != QLatin1String("thin")) {
        return lvcreate(err, (size < 1 ? QStringList{QStringLiteral("-l"), QStringLiteral("100%FREE")}
                                        : QStringList{QStringLiteral("-L"), QString::number(size)})
                                 + QStringList{QStringLiteral("-n"), lv, vg});
    }
    const qint64 freeBytes = vgFree(vg);
    const QString poolName = pool(vg, lv);
    if (size >= 1 && size <= 31)
        size = 32;
    if (size >= 1) {
        const qint64 freeMiB = static_cast<qint64>((static_cast<double>(freeBytes) + 1048575.0) / 1048576.0);
        if (size < freeMiB * 0.96) {
            if (!lvcreate(err, QStringList{QStringLiteral("-T"), QStringLiteral("-L"), QString::number(size), poolName}))
                return false;
            if (lvcreate(err, QStringList{QStringLiteral("-V"), QString::number(size), QStringLiteral("-T"), poolName,
                                          QStringLiteral("-n"), lv}))
                return true;
            removePool(poolName);
            return false;
        }
    }
    if (!lvcreate(err, QStringList{QStringLiteral("-T"), QStringLiteral("-l"), QStringLiteral("100%FREE"), poolName}))
        return false;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("lvs"),
                                               QStringList{poolName, QStringLiteral("--noheading"), QStringLiteral("-o"),
                                                           QStringLiteral("lv_size"), QStringLiteral("--units"), QStringLiteral("b")},
                                               HX2Process::StartMs, HX2Process::FinishMs);
    bool haveLine = false;
    const qint64 bytes = EkLvmReport::firstSize(r.out, &haveLine);
    if (!HX2Process::check(r, err, HX2Codes::ToolFailed, HX2Process::QuoteStderr) || !haveLine) {
        if (r.ok())
            err.setError(HX2Codes::ToolFailed, "%s", qUtf8Printable(QString::fromUtf8(r.err).trimmed()));
        removePool(poolName);
        return false;
    }
    const qint64 virtualMiB = bytes > 0 ? (bytes + 1048575) / 1048576 : size;
    if (lvcreate(err, QStringList{QStringLiteral("-V"), QString::number(virtualMiB), QStringLiteral("-T"), poolName,
                                  QStringLiteral("-n"), lv}))
        return true;
    removePool(poolName);
    return false;
}

bool EkLvmPrivate::finish(HX2Error &err, const EkLvmCreatePlan &plan) const
{
    // Encrypted first, whatever the volume is for: a passphrase is never
    // dropped.
    QString path;
    if (!plan.pwd.isEmpty()) {
        if (!q->toVolume(plan.vg, plan.lv, &path)) {
            err.setError(HX2Codes::NotFound, "逻辑卷不存在");
            return false;
        }
        if (!encrypt(err, plan.vg, plan.lv, path, plan.pwd))
            return false;
    }
    if (plan.fstype == QLatin1String("lun")) {
        // A raw volume for the SAN is neither formatted nor mounted; its
        // container opens again at boot from its crypttab line.
        if (!tool(err, QStringLiteral("lvchange"), QStringList{QStringLiteral("-y"), plan.key, QStringLiteral("--addtag"), plan.fstype}))
            return false;
        if (!plan.pwd.isEmpty() && !EkVolumeTables::crypttabAppend(plan.vg, plan.lv, path, plan.pwd)) {
            err.setError(HX2Codes::ToolFailed, "无法写入%s", "/etc/crypttab");
            return false;
        }
        return true;
    }
    return q->lvFormat(err, plan.vg, plan.lv, plan.fstype, plan.blockSize) && q->lvMount(err, plan.vg, plan.lv, plan.pwd);
}

bool EkLvm::lvFormat(HX2Error &err, const QString &vg, const QString &lv, const QString &fstype, int blockSize) const
{
    QString path;
    QString dmpath;
    bool crypt = false;
    if (!toVolume(vg, lv, &path, &dmpath, nullptr, &crypt)) {
        err.setError(HX2Codes::NotFound, "逻辑卷不存在");
        return false;
    }
    if (fstype != QLatin1String("lun")
        && !d->fileSystem.format(err, crypt ? EkVolumeTables::mappingPath(vg, lv) : dmpath, fstype, blockSize))
        return false;
    // The tag tells the listings (and the SAN inventory) what the volume holds.
    return d->tool(err, QStringLiteral("lvchange"), QStringList{QStringLiteral("-y"), path, QStringLiteral("--addtag"), fstype});
}

bool EkLvm::lvMount(HX2Error &err, const QString &vg, const QString &lv, const QString &pwd) const
{
    QString path;
    QString dmpath;
    bool crypt = false;
    if (!toVolume(vg, lv, &path, &dmpath, nullptr, &crypt)) {
        err.setError(HX2Codes::NotFound, "逻辑卷不存在");
        return false;
    }
    HX2Process::runWaited(QStringLiteral("systemctl"), QStringList{QStringLiteral("daemon-reload")});
    const QString device = crypt ? EkVolumeTables::mappingPath(vg, lv) : dmpath;
    const QString type = d->disk.fstype(device);
    if (type.isEmpty() || type == QLatin1String("lun")) {
        err.setError(HX2Codes::ToolFailed, "无法识别卷上的文件系统: %s", qUtf8Printable(device));
        return false;
    }
    const QString mountPoint = toMountPath(vg, lv);
    const bool created = !QFileInfo(mountPoint).isDir();
    const bool createdGroup = !QFileInfo(QFileInfo(mountPoint).absolutePath()).isDir();
    if (created)
        HX2Process::runWaited(QStringLiteral("mkdir"), QStringList{QStringLiteral("-p"), mountPoint});
    if (!QFileInfo(mountPoint).isDir()) {
        err.setError(HX2Codes::ToolFailed, "无法创建挂载点: %s", qUtf8Printable(mountPoint));
        return false;
    }
    const QString options = d->fileSystem.mountOptions(type);
    const QStringList args = options.isEmpty() ? QStringList{device, mountPoint}
                                               : QStringList{QStringLiteral("-t"), type, QStringLiteral("-o"), options, device, mountPoint};
    if (!d->tool(err, QStringLiteral("mount"), args, kMountMs)) {
        dropMountPoint(mountPoint, created, createdGroup);
        return false;
    }
    if (type == QLatin1String("xfs"))
        HX2Process::runWaited(QStringLiteral("xfs_growfs"), QStringList{mountPoint});
    const EkVolumeTables::FstabEntry entry{device, mountPoint, type, options, 0, 0};
    QString why;
    bool recorded = EkVolumeTables::fstabAppend(entry);
    if (!recorded)
        why = QStringLiteral("/etc/fstab");
    else if (crypt && !pwd.isEmpty() && !EkVolumeTables::crypttabAppend(vg, lv, path, pwd)) {
        // The fstab line would mount at boot a container nothing opens.
        recorded = false;
        why = QStringLiteral("/etc/crypttab");
        EkVolumeTables::fstabRemove(entry);
    }
    if (recorded)
        return true;
    // Unrecorded, the volume would not come back at boot: undo the mount
    // before its mount point goes.
    HX2Process::check(HX2Process::run(QStringLiteral("umount"), QStringList{mountPoint}, HX2Process::StartMs, kMountMs));
    dropMountPoint(mountPoint, created, createdGroup);
    err.setError(HX2Codes::ToolFailed, "无法写入%s", qUtf8Printable(why));
    return false;
}

void EkLvmPrivate::rollBack(const EkLvmCreatePlan &plan) const
{
    q->lvRemove(plan.vg, plan.lv);
    if (plan.type == QLatin1String("thin"))
        removePool(pool(plan.vg, plan.lv));
}

bool EkLvm::lvCreated(const QString &vg, const QString &lv) const { return !d->creations.running(key(vg, lv)); }

bool EkLvm::lvRemove(const QString &vg, const QString &lv, HX2Error *err) const
{
    QString path;
    bool crypt = false;
    if (!toVolume(vg, lv, &path, nullptr, nullptr, &crypt)) {
        if (err)
            err->setError(HX2Codes::NotFound, "逻辑卷不存在");
        return false;
    }
    return d->lvRemoveCrypt(vg, lv, path, crypt, err);
}

bool EkLvmPrivate::lvRemoveCrypt(const QString &vg, const QString &lv, const QString &path, bool encrypted, HX2Error *err) const
{
    HX2Error local;
    HX2Error &e = err ? *err : local;
    if (encrypted
        && !tool(e, QStringLiteral("cryptsetup"), QStringList{QStringLiteral("luksClose"), EkVolumeTables::mappingName(vg, lv)},
                 kMountMs, QByteArray(), EkLvmCodes::CloseFailed))
        return false;
    HX2Process::check(HX2Process::run(QStringLiteral("fuser"), QStringList{QStringLiteral("-kc"), path}, HX2Process::StartMs, kRemoveMs),
                      HX2Process::AnyExitCode);
    return tool(e, QStringLiteral("lvremove"), QStringList{QStringLiteral("-f"), path}, kRemoveMs, QByteArray(), EkLvmCodes::RemoveFailed);
}
