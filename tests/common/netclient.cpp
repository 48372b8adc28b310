/*
 * Test-side helpers that talk to the agent over loopback TCP and measure this process. NetClient
 * keeps one socket and a receive buffer. fill() appends what one recv brings and marks end of
 * stream. receiveExactly, receiveUntilClosed, readReply and readFrame each cut their unit from the
 * front of the buffer, so leftover bytes belong to the next read. upgrade sends a WebSocket
 * handshake; frameHeader and clientFrame build frames byte by byte. The free functions run a
 * program or sample descriptors, threads and heap.
 */
#include "netclient.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

QByteArray HttpReply::field(const QByteArray &name) const
{
    // The first match wins, compared case-insensitively. An absent field and an empty value both
    // give an empty array; hasField tells them apart.
    for (const auto &f : fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return f.second;
    }
    return QByteArray();
}

bool HttpReply::hasField(const QByteArray &name) const
{
    for (const auto &f : fields) {
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

NetClient::~NetClient() { close(); }

bool NetClient::connectTo(quint16 port)
{
    close();
    // The buffer and the end flag are reset, so nothing from an earlier connection leaks into this
    // one.
    m_buffer.clear();
    m_eof = false;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // A signal (libFuzzer's timer, say) interrupts the wait, not the
        // connection, which goes on; its outcome comes with writability.
        // errno is left holding the connection's own cause of failure.
        int cause = errno;
        if (cause == EINTR) {
            pollfd p{m_fd, POLLOUT, 0};
            int r;
            while ((r = ::poll(&p, 1, 30000)) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof cause;
            if (r < 0 || (r == 1 && ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &cause, &len) != 0))
                cause = errno;
            else if (r == 0)
                cause = ETIMEDOUT;
        }
        // A cause of 0 after EINTR means the connection completed.
        if (cause != 0) {
            close();
            errno = cause;
            return false;
        }
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

quint16 NetClient::localPort() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool NetClient::send(const QByteArray &bytes)
{
    int sent = 0;
    while (sent < bytes.size()) {
        // A return of 0 is treated as failure, like an error.
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += int(n);
    }
    return true;
}

bool NetClient::sendSplit(const QList<QByteArray> &pieces, int pauseMs)
{
    for (int i = 0; i < pieces.size(); ++i) {
        // The pause comes only between pieces. Example: three pieces with pauseMs 50 make two
        // pauses, about 100 ms in all.
        if (i > 0)
            ::usleep(useconds_t(pauseMs) * 1000);
        if (!send(pieces.at(i)))
            return false;
    }
    return true;
}

void NetClient::shutdownWrite()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

void NetClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void NetClient::abort()
{
    if (m_fd < 0)
        return;
    // Linger on with a zero time makes close() discard unsent data and reset the connection, so
    // the peer sees a reset instead of an orderly close.
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// Reads what is there (waiting up to the time); false on time-out, end or error.
bool NetClient::fill(int timeoutMs)
{
    if (m_fd < 0 || m_eof)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    // A recv error also sets m_eof, so every later fill returns false at once until connectTo.
    if (n <= 0) {
        m_eof = true;
        return false;
    }
    m_buffer.append(buf, int(n));
    return true;
}

QByteArray NetClient::receiveSome(int timeoutMs)
{
    // Buffered bytes return without waiting. Otherwise one fill runs, and the result may be empty
    // on a time-out.
    if (m_buffer.isEmpty())
        fill(timeoutMs);
    QByteArray out = m_buffer;
    m_buffer.clear();
    return out;
}

bool NetClient::receiveExactly(QByteArray &out, int n, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (m_buffer.size() < n) {
        // Example: with timeoutMs 1000 and 400 ms elapsed, the next fill waits at most 600 ms.
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0 || !fill(left))
            return false;
    }
    out = m_buffer.left(n);
    m_buffer.remove(0, n);
    return true;
}

bool NetClient::receiveUntilClosed(QByteArray &out, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!m_eof) {
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0)
            return false;
        // fill failing with m_eof set ends the loop normally; failing without it means a time-out
        // or a poll error.
        if (!fill(left) && !m_eof)
            return false;
    }
    out = m_buffer;
    m_buffer.clear();
    return true;
}

bool NetClient::waitClosed(int timeoutMs, QByteArray *before)
{
    QByteArray all;
    const bool closed = receiveUntilClosed(all, timeoutMs);
    // The bytes received before the close are handed back even on a time-out.
    if (before)
        *before = all;
    return closed;
}

bool NetClient::readReply(HttpReply &reply, int timeoutMs, bool headRequest)
{
    reply = HttpReply();
    QElapsedTimer t;
    t.start();
    int end;
    // The head ends at the first blank line. Bytes after it stay buffered for the body, or for
    // frames after a 101.
    while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0 || !fill(left))
            return false;
    }
    reply.head = m_buffer.left(end);
    m_buffer.remove(0, end + 4);
    const QList<QByteArray> lines = reply.head.split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    // The code is the second space-separated token of the status line, or 0 when there is none.
    reply.code = status.size() > 1 ? status.at(1).toInt() : 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            reply.fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // 100, 101 and HEAD replies carry no body here.
    if (reply.code == 101 || reply.code == 100 || headRequest)
        return true;
    if (reply.hasField("Content-Length")) {
        // With Content-Length, exactly that many bytes are read; without it, the body is
        // everything until the peer closes.
        return receiveExactly(reply.body, reply.field("Content-Length").toInt(), timeoutMs - int(t.elapsed()));
    }
    return receiveUntilClosed(reply.body, timeoutMs - int(t.elapsed()));
}

bool NetClient::upgrade(HttpReply &reply, const QByteArray &extraFields, const QByteArray &path)
{
    // extraFields must end each field with CRLF, since only one more CRLF closes the request.
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               + extraFields + "\r\n";
    return send(request) && readReply(reply);
}

bool NetClient::readFrame(WsFrame &frame, int timeoutMs)
{
    frame = WsFrame();
    QElapsedTimer t;
    t.start();
    auto need = [&](int n) {
        while (m_buffer.size() < n) {
            const int left = timeoutMs - int(t.elapsed());
            if (left <= 0 || !fill(left))
                return false;
        }
        return true;
    };
    if (!need(2))
        return false;
    const auto *p = reinterpret_cast<const uchar *>(m_buffer.constData());
    // fin is the top bit of the first byte and opcode its low four bits; the mask flag is the top
    // bit of the second byte and len7 its low seven.
    frame.fin = p[0] & 0x80;
    frame.opcode = p[0] & 0x0f;
    frame.masked = p[1] & 0x80;
    const int len7 = p[1] & 0x7f;
    int header = 2;
    quint64 length = quint64(len7);
    // Example: a second byte of 0xFE is masked with a 16-bit length, so the header is 4 bytes,
    // then 8 with the mask key.
    if (len7 == 126) {
        frame.lengthBytes = 2;
        header = 4;
    } else if (len7 == 127) {
        frame.lengthBytes = 8;
        header = 10;
    }
    if (!need(header))
        return false;
    // The pointer is re-read because need() may have appended and moved the buffer's data.
    p = reinterpret_cast<const uchar *>(m_buffer.constData());
    if (len7 == 126)
        length = qFromBigEndian<quint16>(p + 2);
    else if (len7 == 127)
        length = qFromBigEndian<quint64>(p + 2);
    if (frame.masked)
        header += 4;
    // Lengths above 2^30 are refused before waiting, which keeps the int conversions in range.
    if (length > (1u << 30) || !need(header + int(length)))
        return false;
    // The payload is copied as it arrived: the mask key is skipped, not applied.
    frame.payload = m_buffer.mid(header, int(length));
    m_buffer.remove(0, header + int(length));
    return true;
}

QByteArray NetClient::frameHeader(quint8 firstByte, quint64 length)
{
    // Always uses the 64-bit length form, with the mask bit set and the ASCII bytes MASK as key.
    // No payload follows, so a test can announce a length and then send the body or not.
    QByteArray out(1, char(firstByte));
    out.append(char(0x80 | 127));
    uchar len[8];
    qToBigEndian<quint64>(length, len);
    out.append(reinterpret_cast<const char *>(len), 8);
    return out + "MASK";
}

QByteArray NetClient::clientFrame(quint8 firstByte, const QByteArray &payload, bool masked)
{
    const quint64 n = quint64(payload.size());
    QByteArray out;
    out.append(char(firstByte));
    const char maskBit = masked ? char(0x80) : char(0);
    // Example: a 200-byte payload gives 126 and then 0x00 0xC8; 70000 bytes gives 127 and eight
    // length bytes.
    if (n < 126) {
        out.append(char(maskBit | char(n)));
    } else if (n <= 0xffff) {
        out.append(char(maskBit | 126));
        uchar len[2];
        qToBigEndian<quint16>(quint16(n), len);
        out.append(reinterpret_cast<const char *>(len), 2);
    } else {
        out.append(char(maskBit | 127));
        uchar len[8];
        qToBigEndian<quint64>(n, len);
        out.append(reinterpret_cast<const char *>(len), 8);
    }
    if (!masked)
        return out + payload;
    const uchar key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char *>(key), 4);
    QByteArray body = payload;
    // Each byte is XORed with the key byte at its index modulo 4.
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(body.at(i) ^ key[i & 3]);
    return out + body;
}

ToolRun runTool(const QString &program, const QStringList &args, int timeoutMs, const QByteArray &input)
{
    ToolRun run;
    QProcess p;
    p.start(program, args);
    // A program not started within 10 s leaves started false and every other field at its default.
    if (!p.waitForStarted(10000))
        return run;
    run.started = true;
    if (!input.isEmpty())
        p.write(input);
    // Standard input is closed after the input, so a tool reading to end of input does not wait.
    p.closeWriteChannel();
    run.finished = p.waitForFinished(timeoutMs);
    // On a time-out the tool is killed and waited for up to 5 s more before its output is read.
    if (!run.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    // An abnormal exit reports -1.
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

QStringList openDescriptors()
{
    // System lists entries whose links do not point at a file path, such as sockets.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
}

int threadCount()
{
    // Each thread of the process has one directory under task.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
}

qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // The blocks in the arenas and those mapped apart: glibc maps a block
    // above its threshold (128 KiB at first, at most 32 MiB) on its own,
    // where uordblks does not count it.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

qint64 peakHeapGrowth(const std::function<void()> &work)
{
    const qint64 before = heapInUse();
    std::atomic<bool> done{false};
    std::atomic<qint64> most{0};
    // The sampler checks every millisecond and keeps the largest growth over the baseline.
    std::thread sampler([&] {
        while (!done.load()) {
            const qint64 grown = heapInUse() - before;
            // A plain load and store suffice because only the sampler writes most.
            if (grown > most.load())
                most.store(grown);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    // A last sample after work catches growth the sampler missed. The result is never below 0,
    // since most starts at 0. Example: a 10 MB baseline, a 14 MB sampled peak and 12 MB at the end
    // give 4 MB.
    const qint64 grown = heapInUse() - before;
    done.store(true);
    sampler.join();
    return qMax(most.load(), grown);
}
