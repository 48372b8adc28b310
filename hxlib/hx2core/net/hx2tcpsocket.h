#ifndef HX2TCPSOCKET_H
#define HX2TCPSOCKET_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

class HX2TcpClient;
class HX2TcpService;
class HX2TcpSocketPrivate;

// The engine's record of one descriptor number: the buffers, the pending
// events and the client object of the connection that currently holds that
// number.  Records are pooled by descriptor number for the life of a run of
// the service; every connection that gets the number is a new generation of
// the record, and everything addressed to an older generation (a late epoll
// event, a write or kick by the client of a closed connection) is dropped.
//
// One thread at a time handles a record's events (the "handler"): a thread
// that queues an event while another handles the record leaves it to that
// one and never waits for it.  Only the handler calls into the client and
// only the handler tears a connection down, always between two calls into
// the client, so no client is deleted while one of its calls runs.  A kick
// or a write from any other thread is queued as an event and carried out by
// a worker.
class HX2TcpSocket
{
public:
    // What the engine queues for a record.
    enum EventType {
        Accepted = 1,    // a new connection takes the record over
        Readable = 2,
        PeerClosed = 8,  // flag on Readable: the peer has shut down its side
        Writable = 4,
        Failed = 32,     // error or hang-up
        Flush = 64,      // a write from outside the handler left bytes to send
        Close = 128,     // a kick from outside the handler
        IdleCheck = 256  // the idle scan found the connection silent
    };

    struct Event
    {
        int type = 0;
        quint32 generation = 0;
        int fd = -1;             // Accepted only
        quint32 address = 0;     // Accepted only: IPv4, network byte order
        quint16 peerPort = 0;    // Accepted only: host byte order
        quint16 serverPort = 0;  // Accepted only
    };

    // Bytes a connection may hold unconsumed by its client; past that the
    // connection is closed.  Room for the largest HTTP body or WebSocket
    // message the framework accepts (16 MiB) and its head.
    static constexpr int ReceiveLimit = 17 * 1024 * 1024;
    // Bytes a connection may have queued for sending: a write that would
    // pass it (when something is already queued) closes the connection.
    static constexpr int SendLimit = 64 * 1024 * 1024;
    // Above this much queued output the engine stops reading the
    // connection and handing it input, until the queue drains to a quarter.
    // What all connections queue counts in HX2OutputBudget.
    static constexpr int SendHighWater = 1024 * 1024;

    explicit HX2TcpSocket(HX2TcpService *service);
    virtual ~HX2TcpSocket();
    HX2TcpSocket(const HX2TcpSocket &) = delete;
    HX2TcpSocket &operator=(const HX2TcpSocket &) = delete;

    // Sends `data` to the current connection, whatever thread calls it.
    virtual void onBroadcast(const QByteArray &data, const QString &text);

    // The connection that holds the record now (valid while its client lives).
    quint32 generation() const;
    QString peerIp() const;
    quint16 peerPort() const;
    quint16 serverPort() const;
    QDateTime connectedAt() const;
    bool working() const;
    HX2TcpService *service() const;

    // Queues `data` for the connection of `generation`; false when that
    // connection has ended or is closing (its data is dropped).  From the
    // handler the bytes go out at once as far as the kernel takes them;
    // from any other thread a worker sends them.
    bool write(const QByteArray &data, bool closeAfterSend, quint32 generation);
    // Ends the connection of `generation` (nothing when it has ended).
    void kick(quint32 generation);
    // Bytes queued and not yet taken by the kernel.
    qint64 pendingBytes() const;
    // More queued than SendHighWater, or any at all while the process's
    // unsent output fills half its budget (HX2OutputBudget::tight()): the
    // engine reads no more of the connection, and its client handles no
    // further request, until the peer has read.
    bool outputBacklogged() const;
    // True once the connection of `generation` has ended or is ending
    // (kicked, or closing once its output is out).
    bool closing(quint32 generation) const;
    // The connection of `generation` is closed unless its client clears
    // this or sets another one first: at the monotonic time `atMs`
    // (0: none).
    void setDeadline(quint32 generation, qint64 atMs);

private:
    friend class HX2TcpService;

    quint32 nextGeneration();                // under the service's table lock
    bool enqueue(const Event &event);        // true: the caller is now the handler
    void post(const Event &event);           // from an engine thread: handles now unless another thread does
    void postForeign(const Event &event);    // from anywhere: a worker handles it
    void run();                              // the handler loop
    bool idleCandidate(qint64 nowMs, int timeoutMs);  // for the idle scan
    qint64 idleForEviction(qint64 nowMs);    // ms without input or output; -1 when it may not be evicted
    bool evict();                            // the service's cap: close it to make room
    void shutdown();                         // the service stops: end the connection here and now

    void doEvent(const Event &event);
    void reset(const Event &event);
    void setWorking(bool on);
    void doRead(bool peerClosed);
    void tcpDataOut();
    void teardown();
    bool valid(quint32 generation) const;
    void chargeHeld();                       // the input budget follows what the connection holds
    void wakeForInput(quint32 generation);   // the budget has room again: read on

    std::unique_ptr<HX2TcpSocketPrivate> d;
};

#endif
