#ifndef NETCLIENT_H
#define NETCLIENT_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

// One HTTP response as it came off the wire.
struct HttpReply
{
    int code = 0;
    QByteArray head;  // status line and fields, without the blank line
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> fields;
    QByteArray field(const QByteArray &name) const;  // first field of that name, any case
    bool hasField(const QByteArray &name) const;
};

// One WebSocket frame as the server sent it.
struct WsFrame
{
    bool fin = false;
    bool masked = false;
    int opcode = -1;
    int lengthBytes = 0;  // 0, 2 or 8: the extended length form used
    QByteArray payload;
};

// A blocking loopback TCP client that sends and reads raw bytes: what a
// peer does byte for byte, split heads and broken frames included.  Its
// socket is close-on-exec.
class NetClient
{
public:
    NetClient() = default;
    explicit NetClient(quint16 port) { connectTo(port); }
    ~NetClient();
    NetClient(const NetClient &) = delete;
    NetClient &operator=(const NetClient &) = delete;

    bool connectTo(quint16 port);
    bool isConnected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    quint16 localPort() const;

    bool send(const QByteArray &bytes);
    // Sends the pieces with a pause between them (a head or frame split
    // across reads).
    bool sendSplit(const QList<QByteArray> &pieces, int pauseMs = 60);
    void shutdownWrite();
    void close();
    void abort();  // close with a reset (SO_LINGER 0)

    // What arrives within the time (buffered bytes first); empty on time-out.
    QByteArray receiveSome(int timeoutMs);
    // Exactly n bytes, or false.
    bool receiveExactly(QByteArray &out, int n, int timeoutMs);
    // Everything up to the peer's close; false on time-out.
    bool receiveUntilClosed(QByteArray &out, int timeoutMs);
    // True when the peer closes (end-of-file or reset) within the time;
    // bytes that come before are kept in `before` when given.
    bool waitClosed(int timeoutMs, QByteArray *before = nullptr);

    bool readReply(HttpReply &reply, int timeoutMs = 10000, bool headRequest = false);
    // Sends a WebSocket upgrade for the path with the given extra fields
    // and reads the response head.
    bool upgrade(HttpReply &reply, const QByteArray &extraFields = QByteArray(), const QByteArray &path = "/");
    bool readFrame(WsFrame &frame, int timeoutMs = 10000);

    // A client frame: first byte as given (FIN, RSV, opcode), masked with a
    // fixed key unless masked is false.
    static QByteArray clientFrame(quint8 firstByte, const QByteArray &payload, bool masked = true);
    // The masked header of a frame that announces `length` payload bytes
    // (none follow): oversize and malformed announcements.
    static QByteArray frameHeader(quint8 firstByte, quint64 length);

private:
    bool fill(int timeoutMs);
    int m_fd = -1;
    QByteArray m_buffer;
    bool m_eof = false;
};

// A run of a real client program (curl, python3, chromium): argv without a
// shell, with a time-out.
struct ToolRun
{
    bool started = false;
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // For a failed check: how far the run got, and what the tool said.
    QByteArray story() const
    {
        return "started " + QByteArray::number(started) + ", finished " + QByteArray::number(finished) + ", exit code "
               + QByteArray::number(exitCode) + ": " + err;
    }
};
ToolRun runTool(const QString &program, const QStringList &args, int timeoutMs, const QByteArray &input = QByteArray());

// Descriptors and threads of this process, for leak checks.
QStringList openDescriptors();
int threadCount();
// Heap bytes in use, large blocks mapped apart included (the sanitizer
// allocator's count under a sanitizer).
qint64 heapInUse();
// The most heap that `work` holds at once beyond what was in use before it,
// sampled every millisecond from another thread.
qint64 peakHeapGrowth(const std::function<void()> &work);

#endif
