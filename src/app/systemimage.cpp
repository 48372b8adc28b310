#include "systemimage.h"

#include "appcodes.h"
#include "ekdeviceclaims.h"
#include "hx2codes.h"
#include "hx2error.h"
#include "hx2file.h"
#include "hx2job.h"
#include "hx2process.h"
#include "hx2system.h"
#include "hx2utils.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const char BeginMarker[] = "##LINUX-VERSION_BEGIN";
const char EndMarker[] = "##LINUX-VERSION_END";
const int kMountMs = 120000;
// The restore's run; its stage tells a copy under way from one being set up.
const char kRestore[] = "system_restore";
const int kCopying = 2;

QString bootDeviceFromConfig()
{
    const QJsonObject boot = HX2File::readJsonObject(QString::fromLatin1(SystemImage::BootConfigPath))
                                 .value(QLatin1String("boot"))
                                 .toObject();
    return toString(boot.value(QLatin1String("primary")));
}

// The boot device named by the configuration, which must be a block
// device: a restore writes it whole and the boot-loader repair mounts it.
bool bootDevice(QString &device, HX2Error &error)
{
    device = bootDeviceFromConfig();
    if (device.isEmpty()) {
        error.setError(AppCodes::NoBootDevice, "%s", "未配置启动设备");
        return false;
    }
    if (!HX2System::probeDevice(device).isBlock) {
        error.setError(AppCodes::NoBootDevice, "启动设备不是块设备: %s", qUtf8Printable(device));
        return false;
    }
    return true;
}

// The lines in which gzip and dd name what went wrong.
QString toolComplaints(const QByteArray &output)
{
    QStringList lines;
    for (const QString &line : toLines(QByteArray(output).replace('\r', '\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("gzip:")) || t.startsWith(QLatin1String("dd:")))
            lines.append(t);
    }
    return lines.join(QStringLiteral("; "));
}

struct RestorePlan
{
    QString image;
    QString device;
    qint64 size = 0;
};

HX2Error failure(const QString &why)
{
    HX2Error error;
    error.setError(HX2Codes::ToolFailed, "%s", qUtf8Printable(why));
    return error;
}

// The restore's body: the copy through `script`, its progress, then the
// boot loader.  A failure before the copy runs leaves the stage as it was.
void restoreRun(HX2JobRun &run, const RestorePlan &plan)
{
    // -e: script's own status is that of the command it ran.
    HX2Process copy(QStringLiteral("script"), {QStringLiteral("-e"), QStringLiteral("-O"), QStringLiteral("/dev/null"),
                                               QStringLiteral("-c"), SystemImage::restoreCommand(plan.image, plan.device)});
    if (!copy.start(5000, -1)) {
        run.finish(failure(HX2Process::failureText(copy.result())));
        return;
    }
    run.setStage(kCopying);
    // No overall limit: a large image on a slow disk takes its time.
    while (!copy.waitFinished(1000))
        run.setProgress(SystemImage::progressBytes(copy.result().out), plan.size);
    const HX2ProcessResult &result = copy.result();
    HX2Error error;
    const qint64 copied = SystemImage::bytesCopied(result.out);
    if (!HX2Process::check(result, error)) {
        const QString complaints = toolComplaints(result.out);
        run.finish(failure(complaints.isEmpty() ? error.errmsg() : error.errmsg() + QStringLiteral(": ") + complaints));
    } else if (copied != plan.size) {
        run.finish(failure(QStringLiteral("写入 %1 字节，镜像应为 %2 字节").arg(copied < 0 ? 0 : copied).arg(plan.size)));
    } else if (!SystemImage::updateGrubLinuxKernel(plan.device, error)) {
        run.finish(failure(QStringLiteral("镜像已写入，但引导配置未更新: ") + error.errmsg()));
    }
}

} // namespace

class SystemImagePrivate
{
public:
    explicit SystemImagePrivate(const EkDeviceClaims &claims) : claims(claims) {}

    EkDeviceClaims claims;
    HX2Job restores;
};

SystemImage::SystemImage(const EkDeviceClaims &claims) : d(new SystemImagePrivate(claims)) {}

SystemImage::~SystemImage() = default;

QStringList SystemImage::images()
{
    return QDir(QString::fromLatin1(ImageDir)).entryList(QStringList{QStringLiteral("*.t6imgz")}, QDir::Files | QDir::Hidden, QDir::Name);
}

bool SystemImage::restore(HX2Error &err, const QString &file)
{
    const QString key = QString::fromLatin1(kRestore);
    if (d->restores.running(key)) {
        err.setCode(HX2Codes::Busy);
        return false;
    }
    QString device;
    if (!bootDevice(device, err))
        return false;
    const qint64 size = imageSizeOf(file);
    if (file.isEmpty() || size <= 0) {
        err.setCode(HX2Codes::BadParameter);
        return false;
    }
    const QFileInfo image(QDir(QString::fromLatin1(ImageDir)).absoluteFilePath(file));
    // A regular file only: gzip would wait for ever on a FIFO.
    if (!image.isFile()) {
        err.setCode(HX2Codes::NotFound);
        return false;
    }
    // One restore at a time, with the device claimed for it: a restore
    // that passed the test above beside this one holds the device, or the
    // start refuses this one.
    const QString owner = QStringLiteral("system_restore ");
    EkDeviceClaim claim;
    if (!d->claims.claim({device}, owner + device, claim)) {
        if (d->claims.holder(device).startsWith(owner))
            err.setCode(HX2Codes::Busy);
        else
            err.setError(HX2Codes::Busy, "启动设备正被其他操作使用: %s", qUtf8Printable(device));
        return false;
    }
    HX2Job::Start start(key, "eksysrestore", {claim.hold()});
    start.failText = QStringLiteral("无法启动恢复线程");
    const RestorePlan plan{QDir::cleanPath(image.absoluteFilePath()), device, size};
    return d->restores.start(err, start, [plan](HX2JobRun &run) { restoreRun(run, plan); });
}

QJsonObject SystemImage::restoreProgress(QString &message) const
{
    const HX2Job::Status status = d->restores.status(QString::fromLatin1(kRestore));
    int state = 0;
    if (status.running)
        state = status.stage == kCopying ? 2 : 1;
    else if (status.started && status.outcome.errcode() == 0)
        state = 9;
    else if (status.started)
        state = status.stage == kCopying ? 7 : 6;
    QJsonObject results{{QStringLiteral("state"), state}};
    if (state == 2)
        results.insert(QStringLiteral("rate"), int(status.total > 0 ? status.done * 100 / status.total : 0));
    message = state == 6 || state == 7 ? status.outcome.errmsg() : QString();
    return results;
}

void SystemImage::grubFix(HX2Error &err)
{
    QString device;
    EkDeviceClaim claim;
    if (bootDevice(device, err)) {
        // Not while a restore writes the device.
        if (!d->claims.claim({device}, QStringLiteral("system_grubfix ") + device, claim))
            err.setError(HX2Codes::Busy, "启动设备正被其他操作使用: %s", qUtf8Printable(device));
        else
            updateGrubLinuxKernel(device, err);
    }
    claim.release();
}

bool SystemImage::waitIdle(int timeoutMs) const { return d->restores.waitIdle(timeoutMs); }

QString SystemImage::shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString SystemImage::restoreCommand(const QString &imagePath, const QString &device)
{
    // /bin/sh has no pipefail: gzip's status travels on descriptor 3 into
    // the command substitution, and a failing dd adds one of its own, so
    // the command succeeds only when both did.
    return QStringLiteral("s=$( { { gzip -dc %1; echo $? >&3; } | dd status=progress of=%2 || echo 1 >&3; } 3>&1 ); "
                          "[ \"$s\" = 0 ]")
        .arg(shellQuote(imagePath), shellQuote(device));
}

qint64 SystemImage::imageSizeOf(const QString &file)
{
    // The name alone: a directory on an absolute path may hold "_" too.
    const QStringList parts = QFileInfo(file).fileName().split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.size() < 3)
        return 0;
    bool ok = false;
    const qint64 size = parts.at(2).toLongLong(&ok, 10);
    return ok && size > 0 ? size : 0;
}

qint64 SystemImage::bytesCopied(const QByteArray &output)
{
    static const QRegularExpression summary(QStringLiteral("^(\\d+) bytes .*copied"));
    qint64 copied = -1;
    for (const QString &line : toLines(QByteArray(output).replace('\r', '\n'))) {
        const QRegularExpressionMatch m = summary.match(line.trimmed());
        if (m.hasMatch())
            copied = m.captured(1).toLongLong();
    }
    return copied;
}

qint64 SystemImage::progressBytes(const QByteArray &output)
{
    const QStringList lines = toLines(QByteArray(output).replace('\r', '\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        bool ok = false;
        const qint64 bytes = line.section(QLatin1Char(' '), 0, 0).toLongLong(&ok, 10);
        return ok ? bytes : 0;
    }
    return 0;
}

QString SystemImage::rewriteGrubConfig(const QString &text, const QString &version)
{
    QStringList out;
    bool inSection = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed == QLatin1String(BeginMarker) || trimmed == QLatin1String(EndMarker)) {
            inSection = trimmed == QLatin1String(BeginMarker);
            out.append(line);
            continue;
        }
        if (!inSection) {
            out.append(line);
            continue;
        }
        QStringList words = QString(trimmed).replace(QLatin1Char('\t'), QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2) {
            out.append(line);
        } else if (words.first() == QLatin1String("linux")) {
            words[1] = QStringLiteral("/@rootfs/boot/vmlinuz-") + version;
            out.append(QLatin1Char('\t') + words.join(QLatin1Char('\t')));
        } else if (words.first() == QLatin1String("initrd")) {
            words[1] = QStringLiteral("/@rootfs/boot/initrd.img-") + version;
            out.append(QLatin1Char('\t') + words.join(QLatin1Char('\t')));
        } else {
            out.append(line);
        }
    }
    return out.join(QLatin1Char('\n'));
}

namespace {

// Points grub.cfg at the first kernel version installed under the mount point.
bool rewriteForMountedDevice(HX2Error &error)
{
    const QString modulesDir = QString::fromLatin1(SystemImage::BootMountPoint) + QStringLiteral("/@rootfs/usr/lib/modules");
    const QStringList versions =
        QDir(modulesDir).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    if (versions.isEmpty()) {
        error.setError(HX2Codes::ToolFailed, "启动设备上没有内核版本: %s", qUtf8Printable(modulesDir));
        return false;
    }
    const QString path = QString::fromLatin1(SystemImage::GrubConfigPath);
    QString text;
    if (!HX2File::loadText(text, path)) {
        error.setError(HX2Codes::ToolFailed, "无法读取 %s", qUtf8Printable(path));
        return false;
    }
    QString why;
    // Replaced whole and kept read-only: a failed write leaves the old
    // configuration, never a truncated one.
    if (!HX2File::saveAtomic(SystemImage::rewriteGrubConfig(text, versions.first()).toUtf8(), path, 0444, &why)) {
        error.setError(HX2Codes::ToolFailed, "无法写入 %s: %s", qUtf8Printable(path), qUtf8Printable(why));
        return false;
    }
    return true;
}

} // namespace

bool SystemImage::updateGrubLinuxKernel(const QString &device, HX2Error &error)
{
    const QString mountPoint = QString::fromLatin1(BootMountPoint);
    if (!HX2Process::check(HX2Process::run(QStringLiteral("mkdir"), {QStringLiteral("-p"), mountPoint}, HX2Process::StartMs,
                                                           HX2Process::FinishMs), error))
        return false;
    // Nothing was mounted when the mount failed: there is nothing to undo,
    // and the device may be mounted elsewhere for good reason.
    if (!HX2Process::check(HX2Process::run(QStringLiteral("mount"), {device, mountPoint}, HX2Process::StartMs, kMountMs), error))
        return false;
    bool ok = rewriteForMountedDevice(error);
    HX2Error unmountError;
    if (!HX2Process::check(HX2Process::run(QStringLiteral("umount"), {QStringLiteral("-f"), mountPoint}, HX2Process::StartMs, kMountMs),
                           unmountError)
        && ok) {
        error = unmountError;
        ok = false;
    }
    return ok;
}

