// Disk preparation by EkDisk: the RAID partition (GPT label, one partition
// flagged for RAID), its removal, wiping, and the file system of a device's
// first partition.  Every operation resolves its path once to the kernel's
// node of the device (EkDisk::kernelNode) and gives its tools that node:
// a path that names no block device is not worked on.

#include "ekdisk.h"

#include "ekdisk_p.h"
#include "ekdiskparser.h"
#include "hx2error.h"
#include "hx2process.h"
#include "hx2worker.h"

#include <QElapsedTimer>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <libudev.h>

using namespace EkDiskTools;

// Set by stopHotplug() when it releases a udev monitor.
static std::atomic<bool> g_terminate{false};

namespace {

void sleepMs(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void wipe(const QString &path)
{
    // Both steps run whatever the first gave; their failures are logged.
    HX2Process::check(HX2Process::run(QStringLiteral("wipefs"), QStringList{QStringLiteral("-a"), path}, HX2Process::StartMs, 1200000));
    HX2Process::check(HX2Process::run(QStringLiteral("dd"),
                                      QStringList{QStringLiteral("bs=512K"), QStringLiteral("count=10"),
                                                  QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + path},
                                      HX2Process::StartMs, 1200000));
}

} // namespace

void EkDisk::cleanup(const QString &device, bool detach)
{
    const QString path = kernelNode(device);
    if (path.isEmpty())
        return;
    HX2Worker worker([path]() { wipe(path); }, "ek-wipe");
    if (!worker.start())
        worker.runHere();
    else if (detach)
        worker.detach();
    else
        worker.join();
}

void EkDisk::stopHotplug()
{
    if (!d->udev)
        return;
    g_terminate.store(true);
    udev_unref(d->udev);
    d->udev = nullptr;
    while (d->monitorRunning.load())
        sleepMs(10);
}

QString EkDisk::fstype(const QString &device) const
{
    const QString node = kernelNode(device);
    if (node.isEmpty())
        return QString();
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("parted"), QStringList{QStringLiteral("-s"), node, QStringLiteral("print")},
                                               HX2Process::StartMs, 25000);
    if (!HX2Process::check(r))
        return QString();
    return EkDiskParser::partedFileSystem(r.out);
}

bool EkDisk::partExists(const QString &device) const
{
    // Asked again and again while a new partition is awaited: a device
    // that is not there yet is no failure worth a log line.
    HX2Error err;
    QJsonArray devices;
    return lsblk(kPartColumns, devices, err, device, HX2Process::Quiet) && !devices.isEmpty();
}

bool EkDisk::partCreate(QString &part, const QString &device) const
{
    const QString disk = kernelNode(device);
    if (disk.isEmpty())
        return false;
    const QList<QStringList> steps{
        {QStringLiteral("-s"), disk, QStringLiteral("mklabel"), QStringLiteral("gpt")},
        {QStringLiteral("-s"), disk, QStringLiteral("mkpart"), QStringLiteral("primary"), QStringLiteral("0%"), QStringLiteral("100%")},
        {QStringLiteral("-s"), disk, QStringLiteral("set"), QStringLiteral("1"), QStringLiteral("raid"), QStringLiteral("on")},
    };
    for (const QStringList &args : steps) {
        if (!HX2Process::check(HX2Process::run(QStringLiteral("parted"), args, HX2Process::StartMs, 3600000)))
            return false;
    }
    // nvme0n1 -> nvme0n1p1, md0 -> md0p1, sdb -> sdb1.
    const QString partition = disk + ((!disk.isEmpty() && disk.at(disk.size() - 1).isNumber()) ? QStringLiteral("p1") : QStringLiteral("1"));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() >= 120000)
            return false;
        if (partExists(partition)) {
            part = partition;
            return true;
        }
        sleepMs(100);
    }
}

bool EkDisk::partRemove(const QString &device) const
{
    const QString disk = kernelNode(device);
    if (disk.isEmpty())
        return false;
    if (!HX2Process::check(HX2Process::run(QStringLiteral("parted"),
                                           QStringList{QStringLiteral("-s"), disk, QStringLiteral("rm"), QStringLiteral("1")},
                                           HX2Process::StartMs, 120000)))
        return false;
    return HX2Process::check(HX2Process::run(QStringLiteral("wipefs"), QStringList{QStringLiteral("-a"), disk}, HX2Process::StartMs, 3600000));
}
