#include "ekvolumefiles.h"

#include "hx2system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace EkVolumeFiles {

namespace {

QByteArray name(const QString &path) { return QFile::encodeName(path); }

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// mountinfo writes blanks and the like as octal escapes.
QString unescape(const QString &field)
{
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == QLatin1Char('\\') && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(QChar(code));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return out;
}

bool removeBelow(const QString &path, const QStringList &mounts, dev_t device)
{
    struct stat st;
    if (::lstat(name(path).constData(), &st) != 0)
        return true;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(name(path).constData()) == 0;
    if (st.st_dev != device || mounts.contains(path))
        return false;
    bool all = true;
    for (const QString &entry : entries(path))
        all = removeBelow(path + QLatin1Char('/') + entry, mounts, device) && all;
    return all && ::rmdir(name(path).constData()) == 0;
}

} // namespace

namespace {

// The start of the device-mapper names of group `vg`'s volumes.
QString mappingPrefix(const QString &vg)
{
    QString prefix = vg;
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
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return false;
    const QString target = QFile::decodeName(QByteArray(buffer, int(n)));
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
    return mapping.startsWith(prefix) && mapping.size() > prefix.size() && mapping.at(prefix.size()) != QLatin1Char('-');
}

} // namespace

bool groupLinksOnly(const QString &dir, const QString &vg)
{
    struct stat st;
    if (::lstat(name(dir).constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    const QStringList list = entries(dir);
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
    for (const QString &entry : entries(dir))
        ::unlink(name(dir + QLatin1Char('/') + entry).constData());
    return ::rmdir(name(dir).constData()) == 0;
}

QStringList mountPoints()
{
    QStringList points;
    const QString text = QString::fromUtf8(HX2System::readSystemFile(QStringLiteral("/proc/self/mountinfo")));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() > 4)
            points.append(unescape(fields.at(4)));
    }
    return points;
}

void removeTree(const QString &path, const QStringList &mountPoints)
{
    const QString clean = QDir::cleanPath(path);
    const QStringList mounts = mountPoints.isEmpty() ? EkVolumeFiles::mountPoints() : mountPoints;
    struct stat parent;
    if (::stat(name(QFileInfo(clean).absolutePath()).constData(), &parent) != 0)
        return;
    // The tree must lie on its parent's file system: /mnt/<vg> itself
    // being a mount point keeps everything.
    removeBelow(clean, mounts, parent.st_dev);
}

} // namespace EkVolumeFiles
