/*
 * Resolves a homes-root path without following symbolic links and makes single-component home
 * directories inside it. components checks the path text and splits it; walk opens each component
 * from "/" with openat, optionally creating missing ones, and holds one descriptor at a time.
 * check walks without creating, while open walks with creating and keeps the final descriptor in
 * m_fd, which makeHome needs and the destructor closes. Homes are made relative to that
 * descriptor, not by path.
 */
#include "ekhomesdir.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isControl(QChar c)
{
    const ushort u = c.unicode();
    // C0 controls, DEL and the C1 range U+0080 to U+009F count, so e.g. a newline (0x0a) is
    // refused.
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0);
}

// Trees that belong to the system: a home made there could change how the
// system runs (an /etc/nologin directory stops every login but root's; a
// home named "fcsan.json" in /tolvik/etc/targetcli takes the place of the
// agent's target file; /var holds the state of the system's services).
bool isSystemTree(const QStringList &c)
{
    // Only the first component is compared: "/srv/etc" passes, while "/etc/x" and any first
    // component starting with "lib", such as "lib64" or "libraries", do not.
    static const char *const top[] = {"etc", "proc", "sys", "dev", "run", "boot", "usr", "bin", "sbin", "root", "var", "tolvik"};
    for (const char *t : top) {
        if (c.first() == QLatin1String(t))
            return true;
    }
    return c.first().startsWith(QLatin1String("lib"));
}

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// With O_NOFOLLOW and O_DIRECTORY, openat fails with ELOOP or ENOTDIR on a link or a
// non-directory. O_CLOEXEC keeps the descriptors out of child processes.
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Walks from "/" to the directory.  Returns its descriptor, or -1 with
// `why` filled; with !create a component that does not exist ends the walk
// early, returning -2 (nothing on the way was refused).
int walk(const QString &path, bool create, QString *why)
{
    const QStringList parts = EkHomesDir::components(path, why);
    if (parts.isEmpty())
        return -1;
    int fd = ::open("/", kDirFlags);
    if (fd < 0) {
        fail(why, QStringLiteral("/: ") + errnoText(errno));
        return -1;
    }
    QString at;
    for (const QString &part : parts) {
        at += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(part);
        // Each openat resolves only one name relative to the previous directory, so no link in the
        // path is followed.
        int next = ::openat(fd, name.constData(), kDirFlags);
        if (next < 0 && errno == ENOENT) {
            if (!create) {
                ::close(fd);
                return -2;
            }
            // Made as mkpath makes it; another maker may have come first.
            if (::mkdirat(fd, name.constData(), 0777) != 0 && errno != EEXIST) {
                const int err = errno;
                ::close(fd);
                fail(why, at + QStringLiteral(": ") + errnoText(err));
                return -1;
            }
            // Reopened after mkdirat; if someone else put a link or file there first, this fails
            // and is reported below.
            next = ::openat(fd, name.constData(), kDirFlags);
        }
        if (next < 0) {
            const int err = errno;
            ::close(fd);
            if (err == ELOOP || err == ENOTDIR)
                fail(why, at + QStringLiteral(": a symbolic link or no directory"));
            else
                fail(why, at + QStringLiteral(": ") + errnoText(err));
            return -1;
        }
        ::close(fd);
        // The parent is closed only after the child is open, so one descriptor stays open
        // throughout.
        fd = next;
    }
    return fd;
}

} // namespace

EkHomesDir::~EkHomesDir()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QStringList EkHomesDir::components(const QString &path, QString *why)
{
    // Both the character count and the UTF-8 length are checked; a path of multi-byte characters
    // can pass the first and fail the second.
    if (path.size() > MaxPathBytes || path.toUtf8().size() > MaxPathBytes) {
        fail(why, QStringLiteral("longer than %1 bytes").arg(MaxPathBytes));
        return QStringList();
    }
    if (!path.startsWith(QLatin1Char('/'))) {
        fail(why, QStringLiteral("no absolute path"));
        return QStringList();
    }
    for (const QChar c : path) {
        if (isControl(c)) {
            fail(why, QStringLiteral("a control character"));
            return QStringList();
        }
    }
    QStringList parts;
    // Empty parts and "." are dropped, so "/srv//./homes" gives [srv, homes]; ".." is refused
    // rather than resolved.
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..")) {
            fail(why, QStringLiteral("a \"..\" component"));
            return QStringList();
        }
        if (part != QLatin1String("."))
            parts.append(part);
    }
    if (parts.isEmpty()) {
        fail(why, QStringLiteral("the root directory"));
        return QStringList();
    }
    if (isSystemTree(parts)) {
        fail(why, QStringLiteral("in the system's own trees"));
        return QStringList();
    }
    return parts;
}

bool EkHomesDir::check(const QString &path, QString *why)
{
    const int fd = walk(path, false, why);
    if (fd >= 0)
        ::close(fd);
    // -2, a missing component, passes the check, since open() can still create it.
    return fd != -1;
}

bool EkHomesDir::open(const QString &path, QString *why)
{
    if (m_fd >= 0)
        ::close(m_fd);
    // With create set, walk fails only with -1, so after a failure makeHome finds no homes
    // directory.
    m_fd = walk(path, true, why);
    return m_fd >= 0;
}

bool EkHomesDir::makeHome(const QString &name, QString *why) const
{
    if (m_fd < 0)
        return fail(why, QStringLiteral("no homes directory"));
    // One component only, so the home lands directly in the homes directory.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return fail(why, QStringLiteral("no name of one component"));
    const QByteArray n = QFile::encodeName(name);
    if (::mkdirat(m_fd, n.constData(), 0777) == 0)
        return true;
    const int err = errno;
    if (err != EEXIST)
        return fail(why, errnoText(err));
    struct stat st;
    // AT_SYMLINK_NOFOLLOW means an existing link to a directory is not taken as a home.
    if (::fstatat(m_fd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return true;
    return fail(why, QStringLiteral("exists and is no directory"));
}
