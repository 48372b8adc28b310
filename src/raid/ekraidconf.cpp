#include "ekraidconf.h"

#include "hx2file.h"
#include "hx2log.h"
#include "hx2process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace {

const HX2Log kLog("RAID");

const QString kMdadmConf = QStringLiteral("/etc/mdadm/mdadm.conf");
const QString kMkconf = QStringLiteral("/usr/share/mdadm/mkconf");
// The raid0 module's default for arrays whose superblock names no layout;
// 2 is the multi-zone layout of current kernels.
const QString kRaid0Layout = QStringLiteral("/sys/module/raid0/parameters/default_layout");
const int kConfMs = 120000;

// The md configuration file and the initial RAM file system belong to the
// whole machine: one rebuild at a time.
std::mutex &confMutex()
{
    // Never destroyed: a detached worker may still hold it at exit.
    static std::mutex *m = new std::mutex;
    return *m;
}

} // namespace

namespace EkRaidConf {

void updateConf()
{
    std::lock_guard<std::mutex> lock(confMutex());
    const HX2ProcessResult conf = HX2Process::run(kMkconf, QStringList(), HX2Process::StartMs, kConfMs);
    if (!HX2Process::check(conf)) {
        kLog.warn("%s left as it was", qUtf8Printable(kMdadmConf));
        return;
    }
    QDir().mkpath(QFileInfo(kMdadmConf).absolutePath());
    QString error;
    if (!HX2File::saveAtomic(conf.out, kMdadmConf, 0644, &error)) {
        kLog.warn("%s not replaced: %s", qUtf8Printable(kMdadmConf), HX2Log::cut(error).constData());
        return;
    }
    // The initial RAM file system copies the configuration; a rebuild cut
    // off half-way could leave the machine unbootable, so one that outlasts
    // its time is left to finish (and waited for, so rebuilds never overlap).
    HX2Process initramfs(QStringLiteral("update-initramfs"), {QStringLiteral("-u")});
    initramfs.setOnTimeout(HX2OnTimeout::Detach);
    if (initramfs.start(HX2Process::StartMs, kConfMs) && !initramfs.waitFinished() && initramfs.isRunning()) {
        kLog.warn("update-initramfs still running after %d s; letting it finish", kConfMs / 1000);
        initramfs.waitFinished(-1);
    }
    HX2Process::check(initramfs.result());
}

void setDefaultLayout()
{
    // Only an existing parameter file is written: sysfs gets no new files.
    QFile file(kRaid0Layout);
    if (file.open(QIODevice::WriteOnly | QIODevice::ExistingOnly))
        file.write("2");
}

} // namespace EkRaidConf
