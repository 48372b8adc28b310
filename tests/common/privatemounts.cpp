#include "privatemounts.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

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
    if (::mount("tmpfs", pattern, "tmpfs", 0, "mode=0700") != 0) {
        std::fprintf(stderr, "tmpfs for overlay: %s\n", std::strerror(errno));
        return false;
    }
    const QString base = QString::fromLocal8Bit(pattern);
    QDir().mkpath(base + QStringLiteral("/upper"));
    QDir().mkpath(base + QStringLiteral("/work"));
    const QByteArray options = QStringLiteral("lowerdir=%1,upperdir=%2/upper,workdir=%2/work").arg(target, base).toLocal8Bit();
    if (::mount("overlay", QFile::encodeName(target).constData(), "overlay", 0, options.constData()) != 0) {
        std::fprintf(stderr, "overlay over %s: %s\n", qPrintable(target), std::strerror(errno));
        return false;
    }
    return true;
}
