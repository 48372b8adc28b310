#include "hx2file.h"

#include "hx2json.h"
#include "hx2utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool HX2File::loadText(QString &out, const QString &path, const QString &codec)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    if (!codec.isEmpty())
        stream.setCodec(codec.toLatin1().constData());
    out = stream.readAll();
    file.close();
    return true;
}

bool HX2File::saveText(const QString &text, const QString &path, const QString &codec)
{
    if (path.contains(QLatin1Char('/')))
        QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    if (!codec.isEmpty())
        stream.setCodec(codec.toLatin1().constData());
    stream << text;
    stream.flush();
    file.close();
    return true;
}

bool HX2File::saveBinary(const QByteArray &bytes, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    file.close();
    return true;
}

bool HX2File::saveJson(const QString &path, const QJsonValue &value, bool compact)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(dir))
        QDir().mkpath(dir);
    if (!QFileInfo(dir).isDir())
        return false;
    const QJsonDocument::JsonFormat format = compact ? QJsonDocument::Compact : QJsonDocument::Indented;
    if (value.isObject())
        return saveBinary(QJsonDocument(value.toObject()).toJson(format), path);
    if (value.isArray())
        return saveBinary(QJsonDocument(value.toArray()).toJson(format), path);
    return false;
}

QByteArray HX2File::readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

namespace {

// The file as a JSON document; a null one when it is no valid JSON.
QJsonDocument readJson(const QString &path)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(HX2File::readAll(path), &error);
    return error.error == QJsonParseError::NoError ? doc : QJsonDocument();
}

} // namespace

QJsonObject HX2File::readJsonObject(const QString &path) { return readJson(path).object(); }

QJsonArray HX2File::readJsonArray(const QString &path) { return readJson(path).array(); }

namespace {

bool fail(QString *errorText, const char *step, const QString &path, int err)
{
    if (errorText)
        *errorText = QStringLiteral("%1 %2: %3").arg(QLatin1String(step), path, QString::fromLocal8Bit(std::strerror(err)));
    return false;
}

// Whether `name` is one of saveAtomic's temporary names for the file whose
// temporary names begin with `prefix` (".NAME."): the prefix and the six
// letters or digits mkostemp puts in place of XXXXXX.
bool isTemporaryName(const char *name, const QByteArray &prefix)
{
    if (std::strncmp(name, prefix.constData(), size_t(prefix.size())) != 0)
        return false;
    const char *rest = name + prefix.size();
    for (int i = 0; i < 6; ++i) {
        const char c = rest[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return rest[6] == '\0';
}

bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Removes the temporary files that earlier writers of the same target left
// when they died before their rename (a killed agent, a power cut), so they
// do not pile up beside the file.  A writer holds an exclusive lock on its
// temporary file until it is renamed or removed, and the lock ends with its
// process: a file whose lock can be taken, last written before this
// writer's own was created, has no writer any more.  Other names, files of
// other kinds and live writers' files are left alone.
void removeAbandonedTemporaries(const QByteArray &dir, const QByteArray &prefix, const QByteArray &ownName,
                                const struct timespec &ownCreated)
{
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return;
    const int dfd = ::dirfd(d);
    while (const struct dirent *entry = ::readdir(d)) {
        if (!isTemporaryName(entry->d_name, prefix) || ownName == entry->d_name)
            continue;
        const int fd = ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && before(st.st_mtim, ownCreated)
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dfd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

} // namespace

bool HX2File::saveAtomic(const QByteArray &bytes, const QString &path, int mode, QString *errorText)
{
    const QFileInfo info(path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray prefix = "." + QFile::encodeName(info.fileName()) + ".";
    QByteArray temp;
    int fd = -1;

    auto abandon = [&](const char *step) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return fail(errorText, step, path, err);
    };

    // The lock marks the temporary file as in use until it is renamed into
    // place or removed, or until this process dies.  Between its creation and
    // the lock, another writer of the same target may take it for abandoned
    // and remove it; a file found unlinked once locked is given up for a new
    // one.
    struct stat created;
    for (int attempt = 0;; ++attempt) {
        temp = dir + "/" + prefix + "XXXXXX";
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(errorText, "create temporary file for", path, errno);
        if (::flock(fd, LOCK_EX) != 0)
            return abandon("lock");
        if (::fstat(fd, &created) != 0)
            return abandon("stat");
        if (created.st_nlink > 0)
            break;
        ::close(fd);
        if (attempt == 100) {
            errno = EAGAIN;
            return fail(errorText, "create temporary file for", path, errno);
        }
    }
    removeAbandonedTemporaries(dir, prefix, temp.mid(dir.size() + 1), created.st_mtim);

    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon("write");
        }
        p += n;
        left -= n;
    }
    // A replaced file keeps its owner and group (/etc/shadow belongs to the
    // shadow group, for instance).
    struct stat old;
    if (::stat(target.constData(), &old) == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return abandon("chown");
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return abandon("chmod");
    if (::fsync(fd) != 0)
        return abandon("fsync");
    // Renamed while still locked: closed first, the file would look
    // abandoned to a writer of the same target starting in between, which
    // would remove it from under this rename.  Its bytes are on disk
    // already, so nothing is left for close() to report.
    if (::rename(temp.constData(), target.constData()) != 0)
        return abandon("rename");
    ::close(fd);
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}
