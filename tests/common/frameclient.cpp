/*
 * A blocking client of the agent's local channel over one AF_UNIX stream socket. connectTo retries
 * until a listener accepts, and sendRaw and send write whole frames. Reads go through m_buffer,
 * which fill() tops up with poll and recv, so bytes beyond one frame stay for the next read.
 * readFrameBytes cuts one frame from the front of the buffer, readReply decodes it with
 * HX2RpcPacket, and call() pairs a send with the next reply.
 */
#include "frameclient.h"

#include "hx2rpcpacket.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

FrameClient::~FrameClient() { close(); }

bool FrameClient::connectTo(const QString &path, int timeoutMs)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path must keep a terminating NUL, which the zeroed addr supplies, so a path of
    // sizeof(sun_path) bytes or more is refused.
    if (name.size() >= static_cast<int>(sizeof(addr.sun_path)))
        return false;
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    QElapsedTimer timer;
    timer.start();
    // The do-while makes at least one attempt even when timeoutMs is zero or less. Each try uses a
    // fresh socket, and the 20 ms retries cover a listener that is not bound yet.
    do {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            m_fd = fd;
            m_buffer.clear();
            return true;
        }
        ::close(fd);
        ::usleep(20000);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

void FrameClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
}

bool FrameClient::sendRaw(const QByteArray &bytes)
{
    if (m_fd < 0)
        return false;
    qint64 done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE;
        // the loop finishes partial sends.
        const ssize_t n = ::send(m_fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

bool FrameClient::send(const QJsonObject &command) { return sendRaw(HX2RpcPacket(command).toDatagram()); }

bool FrameClient::fill(int want, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_buffer.size() < want) {
        // The remaining budget is recomputed on each pass, so several partial reads together stay
        // within timeoutMs.
        const qint64 left = timeoutMs - timer.elapsed();
        if (m_fd < 0 || left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // recv returning 0 means the peer closed; the bytes already buffered are kept.
        if (n <= 0)
            return false;
        m_buffer.append(buf, static_cast<int>(n));
    }
    return true;
}

bool FrameClient::readFrameBytes(QByteArray &frame, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const int left = static_cast<int>(timeoutMs - timer.elapsed());
        if (!fill(4, left))
            return false;
        // Keep-alives between frames are dropped four bytes at a time, and the loop goes on under
        // the same deadline.
        if (m_buffer.startsWith(PACKET_KEEPALIVE)) {
            m_buffer.remove(0, 4);
            continue;
        }
        if (!fill(HX2RpcPacket::HeaderSize, left))
            return false;
        const auto *b = reinterpret_cast<const uchar *>(m_buffer.constData());
        // The frame size is HeaderSize plus two little-endian 32-bit lengths read at offsets 5 and
        // 9 of the header.
        const int total = HX2RpcPacket::HeaderSize + static_cast<int>(qFromLittleEndian<quint32>(b + 5))
                          + static_cast<int>(qFromLittleEndian<quint32>(b + 9));
        if (!fill(total, static_cast<int>(timeoutMs - timer.elapsed())))
            return false;
        frame = m_buffer.left(total);
        m_buffer.remove(0, total);
        return true;
    }
}

bool FrameClient::readReply(QJsonObject &reply, int timeoutMs)
{
    QByteArray frame;
    if (!readFrameBytes(frame, timeoutMs))
        return false;
    HX2RpcPacket packet;
    // Any frame that is not a DataFrame gives false; its bytes are already consumed.
    if (packet.fromDatagram(frame) != HX2RpcPacket::DataFrame)
        return false;
    reply = packet.json;
    return true;
}

QJsonObject FrameClient::call(const QJsonObject &command, int timeoutMs)
{
    QJsonObject reply;
    // An empty object stands for a failed send, a time-out or a non-data frame alike.
    if (!send(command) || !readReply(reply, timeoutMs))
        return QJsonObject();
    return reply;
}

QJsonObject FrameClient::call(const QString &cmd, const QJsonObject &params, int timeoutMs)
{
    QJsonObject command{{QStringLiteral("cmd"), cmd}};
    // The params key is sent only when params is non-empty.
    if (!params.isEmpty())
        command.insert(QStringLiteral("params"), params);
    return call(command, timeoutMs);
}

bool FrameClient::waitClosedSilently(int timeoutMs)
{
    if (m_fd < 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(timeoutMs - timer.elapsed()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[256];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // End of stream or a reset counts as closed; the answer is true only when no unread bytes
        // were buffered either.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return m_buffer.isEmpty();
        if (n < 0)
            return false;
        // The bytes stay in m_buffer, so a later read still sees the reply.
        m_buffer.append(buf, static_cast<int>(n));
        return false;  // it answered instead
    }
    return false;
}
