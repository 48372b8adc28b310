#ifndef SYSTEMIMAGE_H
#define SYSTEMIMAGE_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class EkDeviceClaims;
class HX2Error;
class SystemImagePrivate;

// The maintenance of the system disk: the system images under /storages,
// one written to the boot device by a restore running in the background
// (polled for its state), and the boot loader pointed at the kernel on that
// device.  The restore and the boot-loader repair claim the boot device in
// the process's registry.
class SystemImage
{
public:
    explicit SystemImage(const EkDeviceClaims &claims);
    ~SystemImage();
    SystemImage(const SystemImage &) = delete;
    SystemImage &operator=(const SystemImage &) = delete;

    // Where the maintenance finds the machine.
    static constexpr char BootConfigPath[] = "/etc/tam6/boot.json";
    static constexpr char ImageDir[] = "/storages";
    static constexpr char GrubConfigPath[] = "/boot/grub/grub.cfg";
    static constexpr char BootMountPoint[] = "/mnt/sda2";

    // The image files under ImageDir, by name.
    static QStringList images();
    // Starts writing the image `file` (a name under ImageDir, or an
    // absolute path) to the boot device.  False with the code in `err`:
    // 9992 while a restore runs or the device is claimed, 9970 without a
    // boot device, 9995 for a name that announces no size, 9994 when the
    // image is no regular file, 9999 when no worker can be made.
    bool restore(HX2Error &err, const QString &file);
    // The restore's state: 0 before the first one, 1 accepted, 2 copying
    // (with "rate", percent), 6 failed to start, 7 failed, 9 done; for 6 and
    // 7 the cause in `message`.
    QJsonObject restoreProgress(QString &message) const;
    // Points the boot loader on the boot device at its kernel; `err` holds
    // the outcome (9970 without a boot device, 9992 when it is claimed).
    void grubFix(HX2Error &err);
    // For tests: waits until no restore runs.
    bool waitIdle(int timeoutMs) const;

    // A text as one /bin/sh word: nothing in it is read as shell syntax.
    static QString shellQuote(const QString &text);
    // The shell command that `script` runs for a restore: the image
    // decompressed into dd, failing when gzip or dd fails.
    static QString restoreCommand(const QString &imagePath, const QString &device);
    // The uncompressed size that an image's file name announces (third "_"
    // part of the name); 0 when the name announces none.
    static qint64 imageSizeOf(const QString &file);
    // The bytes that dd's last summary line reports as copied; -1 when the
    // output has none.
    static qint64 bytesCopied(const QByteArray &output);
    // dd's progress: the first field of the last non-blank line, or 0.
    static qint64 progressBytes(const QByteArray &output);
    // grub.cfg with the kernel and initrd lines between the markers
    // "##LINUX-VERSION_BEGIN" and "##LINUX-VERSION_END" pointed at `version`.
    static QString rewriteGrubConfig(const QString &text, const QString &version);
    // Mounts the device at BootMountPoint, rewrites GrubConfigPath for the
    // first kernel version installed there, and unmounts it again (only
    // when this call mounted it).  False with the cause in `error`.
    static bool updateGrubLinuxKernel(const QString &device, HX2Error &error);

private:
    std::unique_ptr<SystemImagePrivate> d;
};

#endif
