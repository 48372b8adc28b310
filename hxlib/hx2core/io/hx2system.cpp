#include "hx2system.h"

#include "hx2process.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// stat() of a device path as the probes see it: a test backend's canned
// device first.  False when there is nothing (a path holding a NUL names no
// one file: stat() would read it cut short).
bool statPath(const QString &path, HX2DeviceState &state, bool &canned)
{
    canned = false;
    if (path.contains(QChar(0)))
        return false;
    if (const std::shared_ptr<HX2ProcessBackend> fake = HX2Process::backend()) {
        if (fake->probeDevice(path, state)) {
            canned = true;
            return true;
        }
    }
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0)
        return false;
    state.exists = true;
    state.isBlock = S_ISBLK(st.st_mode);
    state.number = state.isBlock ? quint64(st.st_rdev) : 0;
    return true;
}

} // namespace

HX2DeviceState HX2System::probeDevice(const QString &path)
{
    HX2DeviceState state;
    bool canned = false;
    if (!statPath(path, state, canned) || canned || !state.isBlock)
        return state;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        state.exclusiveOk = true;
        ::close(fd);
    }
    return state;
}

bool HX2System::isBlockDevice(const QString &path)
{
    HX2DeviceState state;
    bool canned = false;
    return statPath(path, state, canned) && state.isBlock;
}

HX2DeviceState HX2System::statDevice(const QString &path)
{
    HX2DeviceState state;
    bool canned = false;
    if (!statPath(path, state, canned))
        return HX2DeviceState();
    state.exclusiveOk = false;
    return state;
}

QByteArray HX2System::readSystemFile(const QString &path)
{
    if (const std::shared_ptr<HX2ProcessBackend> fake = HX2Process::backend()) {
        QByteArray content;
        if (fake->readSystemFile(path, content))
            return content;
    }
    // A small kernel file, read plainly: callers read two of them per disk
    // of an inventory, and QFile's machinery costs more than such a read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            content.append(buf, static_cast<int>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(fd);
    return content;
}
