#include "hx2webroot.h"

#include "hx2tcpsocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_beneathLookup{true};

// Opens `relative` under the directory `dirFd`, refusing any way out of it
// (a "..", an absolute or escaping symbolic link) in the kernel, without a
// window between check and open.  -1: not there or not beneath; -2: the
// kernel cannot do it (older than 5.6, or filtered); -3: there, but not
// readable.
int openBeneath(int dirFd, const QByteArray &relative, quint64 flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
{
    if (!g_beneathLookup.load(std::memory_order_relaxed))
        return -2;
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirFd, relative.isEmpty() ? "." : relative.constData(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return int(fd);
    return (errno == ENOSYS || errno == EPERM) ? -2 : errno == EACCES ? -3 : -1;
}

// The whole of a regular file from an open descriptor, at most `limit`
// bytes; `size` is the file's size when the caller knows it already.
bool readRegular(int fd, QByteArray &out, qint64 limit, qint64 size = -1)
{
    if (size < 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        size = st.st_size;
    }
    if (size > limit)
        return false;
    QByteArray content;
    content.resize(int(size));
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, content.data() + got, size_t(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // shrank meanwhile
        got += n;
    }
    content.resize(int(got));
    out = content;
    return true;
}

// What follows the last dot of the path's last name, "" when it has none.
QString suffixOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? path.mid(dot + 1) : QString();
}

// A path with no empty, "." or ".." name between slashes (an outer slash
// at either end aside): `relative` is it without those outer slashes.
// Otherwise false, and the caller sorts the names out.
bool plainRelative(const QString &path, QString &relative)
{
    const QChar *c = path.constData();
    int from = 0;
    int to = path.size();
    if (from < to && c[from] == QLatin1Char('/'))
        ++from;
    if (to > from && c[to - 1] == QLatin1Char('/'))
        --to;
    int start = from;
    for (int i = from; i <= to; ++i) {
        if (i < to && c[i] != QLatin1Char('/'))
            continue;
        const int length = i - start;
        if ((length == 0 && to > from) || (length == 1 && c[start] == QLatin1Char('.'))
            || (length == 2 && c[start] == QLatin1Char('.') && c[start + 1] == QLatin1Char('.')))
            return false;
        start = i + 1;
    }
    relative = (from == 0 && to == path.size()) ? path : path.mid(from, to - from);
    return true;
}

// A file name as the system takes it (QFile::encodeName()); an ASCII name
// is the same in every locale's encoding and skips the codec.
QByteArray fileNameBytes(const QString &name)
{
    const QChar *c = name.constData();
    for (int i = 0, n = name.size(); i < n; ++i) {
        if (c[i].unicode() >= 0x80)
            return QFile::encodeName(name);
    }
    return name.toLatin1();
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}


} // namespace

HX2WebRoot::~HX2WebRoot()
{
    closeFd(m_rootFd);
    closeFd(m_fileFd);
}

void HX2WebRoot::setBeneathLookup(bool enabled) { g_beneathLookup.store(enabled, std::memory_order_relaxed); }

bool HX2WebRoot::find(QString &outPath, QString &outSuffix, const QString &path, const QString &root,
                      const QStringList &indexNames)
{
    closeFd(m_fileFd);
    m_filePath.clear();
    // Decoded once: "%2e%2e" is "..", and "%252e" stays the name "%2e".
    const QByteArray decoded = QByteArray::fromPercentEncoding(path.toUtf8());
    if (decoded.contains('\0'))
        return false;
    const QString decodedPath = QString::fromUtf8(decoded);
    QString relative;
    if (plainRelative(decodedPath, relative)) {
        // Nothing to drop: the path less its outer slashes.
    } else {
        QStringList kept;
        for (const QString &segment : decodedPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (segment == QLatin1String(".."))
                return false;
            if (segment != QLatin1String("."))
                kept.append(segment);
        }
        relative = kept.join(QLatin1Char('/'));
    }
    const auto join = [](const QString &a, const QString &b) {
        return a.isEmpty() ? b : b.isEmpty() ? a : a + QLatin1Char('/') + b;
    };

    if (root.startsWith(QLatin1Char(':'))) {
        // A compiled-in root: no links, nothing to escape through.
        const QString base = QDir::cleanPath(root);
        const QString full = join(base, relative);
        if (QFileInfo(full).isFile()) {
            outPath = full;
            outSuffix = QFileInfo(full).suffix();
            return true;
        }
        for (const QString &name : indexNames) {
            if (QFileInfo::exists(join(full, name))) {
                outPath = join(full, name);
                outSuffix = QFileInfo(outPath).suffix();
                return true;
            }
        }
        return false;
    }

    if (m_rootKey != root || m_rootFd < 0) {
        closeFd(m_rootFd);
        m_rootKey = root;
        m_rootPath = QFileInfo(root).canonicalFilePath();
        if (!m_rootPath.isEmpty())
            m_rootFd = ::open(QFile::encodeName(m_rootPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_rootFd < 0) {
            m_rootKey.clear();
            return false;
        }
    }
    const QString base = m_rootPath;

    // What the name is, looked up beneath the root: 1 a regular file (left
    // open in *fd), 2 something else, 0 nothing (or a way out).
    const auto look = [&](const QString &name, int *fd) {
        const QByteArray encoded = fileNameBytes(name);
        int f = openBeneath(m_rootFd, encoded);
        bool readable = true;
        if (f == -3) {
            // Not readable: still found (loadFile() then fails).
            f = openBeneath(m_rootFd, encoded, O_PATH | O_CLOEXEC);
            readable = false;
        }
        if (f >= 0) {
            struct stat st;
            const bool regular = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode);
            if (regular && readable && fd) {
                *fd = f;
                m_fileSize = st.st_size;
            } else {
                ::close(f);
            }
            return regular ? 1 : 2;
        }
        if (f != -2)
            return 0;
        // No kernel help: resolve the links and compare.
        const QFileInfo info(join(base, name));
        const QString resolved = info.canonicalFilePath();
        if (resolved.isEmpty()
            || !(base == QLatin1String("/") || resolved == base || resolved.startsWith(base + QLatin1Char('/'))))
            return 0;
        return QFileInfo(resolved).isFile() ? 1 : 2;
    };

    int fd = -1;
    if (look(relative, &fd) == 1) {
        outPath = join(base, relative);
        outSuffix = suffixOf(outPath);
        m_fileFd = fd;
        m_filePath = outPath;
        return true;
    }
    for (const QString &name : indexNames) {
        const QString candidate = join(relative, name);
        fd = -1;
        if (look(candidate, &fd) != 0) {
            outPath = join(base, candidate);
            outSuffix = suffixOf(outPath);
            m_fileFd = fd;
            m_filePath = fd >= 0 ? outPath : QString();
            return true;
        }
    }
    return false;
}

bool HX2WebRoot::load(QByteArray &out, const QString &path)
{
    // The file that the lookup just found is read from the descriptor it
    // opened: what was checked is what is read.
    if (m_fileFd >= 0 && path == m_filePath) {
        const bool ok = readRegular(m_fileFd, out, HX2TcpSocket::SendLimit, m_fileSize);
        closeFd(m_fileFd);
        m_filePath.clear();
        return ok;
    }
    if (path.startsWith(QLatin1Char(':'))) {
        QFile file(path);
        if (!QFileInfo(path).isFile() || file.size() > HX2TcpSocket::SendLimit || !file.open(QIODevice::ReadOnly))
            return false;
        out = file.readAll();
        return true;
    }
    // Regular files only (a FIFO or a device would block or never end);
    // opened without blocking, so that a FIFO is refused at once.
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = readRegular(fd, out, HX2TcpSocket::SendLimit);
    closeFd(fd);
    return ok;
}
