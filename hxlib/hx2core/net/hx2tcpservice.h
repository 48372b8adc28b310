#ifndef HX2TCPSERVICE_H
#define HX2TCPSERVICE_H

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class HX2TcpClient;
class HX2TcpSocket;
class HX2TcpServicePrivate;

// Makes the protocol object of one connection.
using HX2TcpClientFactory = std::function<HX2TcpClient *(HX2TcpSocket *)>;

// The epoll engine behind HX2TcpServer: one listening IPv4 socket and a
// pool of worker threads that all wait on one epoll set (edge-triggered),
// which holds the listening socket, every connection, and the service's own
// timers and wake-ups.  The worker that the kernel wakes for a descriptor
// handles it itself: it accepts a new connection and takes it over, or
// handles the connection's event, with no thread in between.  No thread
// belongs to a connection, and one thread at a time handles a connection's
// events (a worker that finds another handling it leaves its event to that
// one).  The idle scan runs once a second on whichever worker its timer
// wakes.
//
// No peer can make it run out of descriptors or hold memory without bound
// (see Limits): the connections stay below the descriptor limit with a
// reserve for the tools the program runs, the input that clients hold
// unconsumed shares one budget, and a request must come whole in time.
//
// stop() ends and joins every thread it started, ends every connection (the
// clients get offline() and are deleted) and closes every descriptor it
// opened.  It must not be called from one of the service's own threads (a
// client's handler): it would have to wait for itself; it then does nothing
// and returns false.  Every descriptor is close-on-exec, so tools that the
// program runs inherit none of them.  A thread that cannot be started makes
// start() fail, with everything it had begun undone.
class HX2TcpService : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        // Connections at once; 0 takes what start() finds below the
        // descriptor limit (HX2Descriptors: the limit less the descriptors
        // open then, less descriptorReserve, less what other servers may
        // still open).  A given number is still kept within that.
        int maxConnections = 0;
        // Descriptors kept free for tool pipes, files and databases.
        int descriptorReserve = 64;
        // At the cap, a newcomer takes the place of the connection that has
        // been idle longest, when that is at least this long; otherwise the
        // newcomer is closed at once.
        int evictIdleMs = 1000;
        // Received bytes that all clients together may hold unconsumed (a
        // request or frame on its way).  A connection is not read while
        // the budget has no room; one that holds more than 64 KiB grows
        // only while a quarter of the budget stays free for small requests.
        // A request whose size its client knows (an HTTP body, a WebSocket
        // frame) is admitted whole once that size is known, or waits unread.
        qint64 inputBudget = qint64(64) * 1024 * 1024;
        // For the protocol handlers (HTTP, WebSocket): a request head must
        // be whole within headDeadlineMs of its first byte, a body (or a
        // WebSocket frame) within bodyDeadlineMs plus its announced length
        // at bodyBytesPerSecond.
        int headDeadlineMs = 20000;
        int bodyDeadlineMs = 20000;
        qint64 bodyBytesPerSecond = 64 * 1024;
    };

    explicit HX2TcpService(QObject *parent = nullptr);
    ~HX2TcpService() override;

    // Listens on the port (0: one the kernel picks, see port()) at the IPv4
    // address (empty or "0.0.0.0": every address) and starts the threads.
    // A running service is stopped first.
    bool start(quint16 port, const QString &address = QString());
    bool stop();
    bool isRunning() const;
    quint16 port() const;

    int timeout() const;
    void setTimeout(int ms);
    // Worker threads of the next start; 0 (the default): one per hardware thread.
    int workerCount() const;
    void setWorkerCount(int count);

    void setNewClientMethod(const HX2TcpClientFactory &factory);
    HX2TcpClientFactory newClientMethod() const;

    // Connections that currently have a client.
    int connectionCount() const;

    // Set before start() (a running service takes new limits at its next
    // start).
    void setLimits(const Limits &limits);
    Limits limits() const;
    // The cap on connections in force since start().
    int maxConnections() const;
    // Bytes of the input budget that the connections hold now.
    qint64 bufferedInput() const;

private:
    friend class HX2TcpSocket;

    // A connection just accepted.
    struct Accepted
    {
        int fd;
        quint32 address;  // IPv4, network byte order
        quint16 peerPort; // host byte order
    };

    bool epollInit();
    int tcpListen(quint16 port, const QString &address);
    static bool setNonBlocking(int fd);
    static bool setReuseAddr(int fd);
    bool epollCtlAdd(int fd, quint64 tag, unsigned events);
    bool epollCtlDel(int fd);
    void createSocket(const Accepted &accepted);
    void workRunnable();
    void acceptAll();
    void idleScan();
    // Has a worker handle the socket's queued events (the caller has taken
    // the handler's role for it).
    void resumeLater(HX2TcpSocket *socket);
    void connectionStarted();
    void connectionEnded();
    // An accepted descriptor that will never be served, or a connection
    // that ended: its place under the cap is free again.
    void placeFreed(bool evicted);
    bool evictOldestIdle();
    // The input budget: whether a read of `step` bytes may be made by a
    // connection that would then hold `heldAfter`; charging what connections
    // hold (a negative amount gives back, and wakes those that wait).
    bool mayRead(qint64 heldAfter, qint64 step) const;
    // Whether a connection could ever hold this much.
    bool mayEverRead(qint64 held) const;
    void chargeInput(qint64 bytes);
    void waitForInput(HX2TcpSocket *socket, quint32 generation);

    std::unique_ptr<HX2TcpServicePrivate> d;
};

#endif
