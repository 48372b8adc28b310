#include "privatemounts.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

bool enterPrivateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS): %s (these tests run as root)\n", std::strerror(errno));
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "making / private: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool tmpfsOver(const QString &target)
{
    if (::mount("tmpfs", QFile::encodeName(target).constData(), "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "tmpfs over %s: %s\n", qPrintable(target), std::strerror(errno));
        return false;
    }
    return true;
}

bool bindOver(const QString &source, const QString &target)
{
    QDir().mkpath(target);
    if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "bind %s over %s: %s\n", qPrintable(source), qPrintable(target), std::strerror(errno));
        return false;
    }
    return true;
}

bool overlayOver(const QString &target)
{
    char pattern[] = "/tmp/ek-overlay-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::fprintf(stderr, "mkdtemp: %s\n", std::strerror(errno));
        return false;
    }
    // The layers live in a tmpfs of their own, so nothing remains on the
    // host's /tmp once the namespace is gone.
    bool mounted = ::mount("tmpfs", pattern, "tmpfs", 0, "mode=0700") == 0;
    if (!mounted)
        std::fprintf(stderr, "tmpfs for overlay: %s\n", std::strerror(errno));
    bool ok = mounted;
    if (ok) {
        const QString base = QString::fromLocal8Bit(pattern);
        QDir().mkpath(base + QStringLiteral("/upper"));
        QDir().mkpath(base + QStringLiteral("/work"));
        const QByteArray options = QStringLiteral("lowerdir=%1,upperdir=%2/upper,workdir=%2/work").arg(target, base).toLocal8Bit();
        ok = ::mount("overlay", QFile::encodeName(target).constData(), "overlay", 0, options.constData()) == 0;
        if (!ok)
            std::fprintf(stderr, "overlay over %s: %s\n", qPrintable(target), std::strerror(errno));
    }
    // The overlay holds its layers by a mount of its own: the tmpfs can
    // leave this namespace's tree, and its empty mount point the host's
    // /tmp, whether the overlay came up or not.
    if ((mounted && ::umount2(pattern, MNT_DETACH) != 0) || ::rmdir(pattern) != 0)
        std::fprintf(stderr, "%s left behind: %s\n", pattern, std::strerror(errno));
    return ok;
}

bool rootOverlay()
{
    // The layers live in a tmpfs over /mnt of this namespace: nothing is
    // created on the host's disks, not even an empty directory.
    const QString layers = QStringLiteral("/mnt");
    if (!tmpfsOver(layers))
        return false;
    const QString merged = layers + QStringLiteral("/merged");
    QDir().mkpath(merged);
    QDir().mkpath(layers + QStringLiteral("/upper"));
    QDir().mkpath(layers + QStringLiteral("/work"));
    const QByteArray options = QStringLiteral("lowerdir=/,upperdir=%1/upper,workdir=%1/work").arg(layers).toLocal8Bit();
    if (::mount("overlay", QFile::encodeName(merged).constData(), "overlay", 0, options.constData()) != 0) {
        std::fprintf(stderr, "overlay over /: %s\n", std::strerror(errno));
        return false;
    }

    // The overlay shows the root file system alone: carry over every mount
    // that sits on it (with what is mounted below them), except /mnt.
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    QList<QByteArrayList> mounts;
    QByteArray rootId;
    for (const QByteArray &line : info.readAll().split('\n')) {
        const QByteArrayList fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        mounts.append(fields);
        if (fields.at(4) == "/")
            rootId = fields.at(0);
    }
    for (const QByteArrayList &fields : qAsConst(mounts)) {
        // Mount points are written with octal escapes for blanks.
        const QString point = QString::fromLocal8Bit(fields.at(4)).replace(QStringLiteral("\\040"), QStringLiteral(" "));
        if (fields.at(1) != rootId || point == QLatin1String("/") || point == layers
            || point.startsWith(layers + QLatin1Char('/')))
            continue;
        const QByteArray target = QFile::encodeName(merged + point);
        if (::mount(QFile::encodeName(point).constData(), target.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            std::fprintf(stderr, "carrying %s over: %s\n", qPrintable(point), std::strerror(errno));
            return false;
        }
    }

    char cwd[4096];
    const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (::chdir(QFile::encodeName(merged).constData()) != 0 || ::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0
        || ::chroot(".") != 0 || ::chdir("/") != 0) {
        std::fprintf(stderr, "entering the overlay root: %s\n", std::strerror(errno));
        return false;
    }
    if (haveCwd && ::chdir(cwd) != 0)
        return false;
    return true;
}
