/*
 * Checks and removes what a volume group leaves on disk: a directory of links to device-mapper
 * nodes and a tree of mount-point directories. A link directory goes only when every entry is a
 * link to a dm node that is gone or whose mapping belongs to the group. Mount directories go only
 * through rmdir, so nothing but empty directories is removed.
 */
#include "ekvolumefiles.h"

#include "hx2system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace EkVolumeFiles {

namespace {

// Paths go through encodeName into the local 8-bit form the POSIX calls take.
QByteArray name(const QString &path) { return QFile::encodeName(path); }

QStringList entries(const QString &dir)
{
    // Hidden and system entries are listed too, so a dot file still counts as content.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

namespace {

// The start of the device-mapper names of group `vg`'s volumes.
QString mappingPrefix(const QString &vg)
{
    QString prefix = vg;
    // LVM doubles each dash of a group name inside a mapping name, so group my-vg gives the prefix
    // my--vg-.
    prefix.replace(QLatin1Char('-'), QLatin1String("--"));
    return prefix + QLatin1Char('-');
}

bool isGroupLink(const QString &path, const QString &vg)
{
    struct stat st;
    if (::lstat(name(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    char buffer[256];
    const ssize_t n = ::readlink(name(path).constData(), buffer, sizeof buffer);
    // A target that fills the buffer may be cut short by readlink, so it counts as not a group
    // link.
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return false;
    const QString target = QFile::decodeName(QByteArray(buffer, int(n)));
    // Only a relative link to a dm node one level up, such as ../dm-3, qualifies.
    static const QRegularExpression node(QStringLiteral("^\\.\\./(dm-[0-9]+)$"));
    const QRegularExpressionMatch m = node.match(target);
    if (!m.hasMatch())
        return false;
    const QString mapping = QString::fromUtf8(
        HX2System::readSystemFile(QStringLiteral("/sys/block/") + m.captured(1) + QStringLiteral("/dm/name")).trimmed());
    // A node that is gone: the link is a leftover of the group's volume.
    if (mapping.isEmpty())
        return true;
    const QString prefix = mappingPrefix(vg);
    // The character after the prefix must not be a dash: for group a, mapping a--b-c belongs to
    // group a-b, yet it also starts with a-.
    return mapping.startsWith(prefix) && mapping.size() > prefix.size() && mapping.at(prefix.size()) != QLatin1Char('-');
}

} // namespace

bool groupLinksOnly(const QString &dir, const QString &vg)
{
    struct stat st;
    // A missing directory counts as holding only group links; any other lstat failure does not.
    if (::lstat(name(dir).constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    const QStringList list = entries(dir);
    // An existing but empty directory answers false.
    if (list.isEmpty())
        return false;
    for (const QString &entry : list) {
        if (!isGroupLink(dir + QLatin1Char('/') + entry, vg))
            return false;
    }
    return true;
}

bool removeLinkDir(const QString &dir, const QString &vg)
{
    struct stat st;
    if (::lstat(name(dir).constData(), &st) != 0 && errno == ENOENT)
        return true;
    if (!groupLinksOnly(dir, vg))
        return false;
    // Failed unlinks are not checked here; any entry left makes rmdir fail, and that is the
    // result.
    for (const QString &entry : entries(dir))
        ::unlink(name(dir + QLatin1Char('/') + entry).constData());
    return ::rmdir(name(dir).constData()) == 0;
}

bool mountTreeFree(const QString &dir)
{
    struct stat st;
    if (::lstat(name(dir).constData(), &st) != 0)
        return errno == ENOENT;
    // A missing tree is free; an existing one must be a directory with no entries.
    return S_ISDIR(st.st_mode) && entries(dir).isEmpty();
}

QStringList removeMountDirs(const QString &dir, const QStringList &names)
{
    QStringList kept;
    // The tree itself, never a link to elsewhere; each name one component
    // in it.  rmdir takes nothing but an empty directory: not a file, not
    // a mount point, not a link.
    const int fd = ::open(name(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing tree keeps nothing, but any other failure to open it, including a link refused
        // by O_NOFOLLOW, reports the tree itself as kept.
        if (errno != ENOENT)
            kept.append(dir);
        return kept;
    }
    for (const QString &entry : names) {
        // Names that are not one plain component are skipped without being reported as kept.
        if (entry.isEmpty() || entry.contains(QLatin1Char('/')) || entry == QLatin1String(".") || entry == QLatin1String(".."))
            continue;
        if (::unlinkat(fd, name(entry).constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            kept.append(dir + QLatin1Char('/') + entry);
    }
    ::close(fd);
    // The tree is removed last, after its named entries; ENOENT counts as already gone.
    if (::rmdir(name(dir).constData()) != 0 && errno != ENOENT)
        kept.append(dir);
    return kept;
}

} // namespace EkVolumeFiles
