#ifndef HX2TCPSOCKETPRIVATE_H
#define HX2TCPSOCKETPRIVATE_H

#include "hx2outputbudget.h"
#include "hx2tcpsocket.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

class HX2TcpClient;
class HX2TcpService;

// The connection's queued output in the process's output budget; asked to
// give way, it closes the connection through its handler.
class HX2TcpOutputHolder : public HX2OutputBudget::Holder
{
public:
    explicit HX2TcpOutputHolder(HX2TcpSocket *socket) : m_socket(socket) {}
    void giveWay() override { m_socket->kick(m_socket->generation()); }

private:
    HX2TcpSocket *const m_socket;
};

// The state of one connection record of the TCP engine (HX2TcpSocket).
class HX2TcpSocketPrivate
{
public:
    explicit HX2TcpSocketPrivate(HX2TcpSocket *socket) : holder(socket) {}

    HX2TcpService *service = nullptr;

    // Issued under the service's table lock; the last one belongs to the
    // connection that holds (or is about to take over) the record.
    quint32 issuedGeneration = 0;

    // Read by other threads (the idle scan, the client's accessors).
    std::atomic<bool> workingFlag{false};
    std::atomic<quint32> generation{0};   // the connection being served
    std::atomic<qint64> activity{0};      // last read, write or handled input (monotonic ms)
    std::atomic<bool> idleQueued{false};
    std::atomic<bool> flushQueued{false};  // a Flush event is on its way: writes need not queue another
    std::atomic<qint64> deadline{0};      // monotonic ms by which the client wants its input whole; 0: none
    std::atomic<bool> evicting{false};    // closed to make room under the service's cap
    std::atomic<bool> waitingForInput{false};  // listed with the service until the budget has room

    // The handler's own state: only the thread that handles the record's
    // events touches it (or stop(), once every engine thread has ended).
    int fd = -1;
    quint16 serverPort = 0;
    quint16 peerPort = 0;
    QString peerIp;
    QDateTime connectedAt;
    QByteArray recvBuf;
    HX2TcpClient *client = nullptr;
    bool kickRequested = false;
    bool peerEof = false;
    bool throttled = false;    // output above the high-water mark: input waits
    bool readPending = false;  // unread input was left in the kernel while throttled
    qint64 charged = 0;        // of the service's input budget: what recvBuf and the client hold, or the whole
                               // of the request the client is in the middle of

    // Pending events; `handling` tells whether a thread is handling them.
    std::mutex eventMutex;
    std::vector<HX2TcpSocket::Event> events;
    bool handling = false;
    std::vector<HX2TcpSocket::Event> batch;  // the handler's: the events it is handling

    // Output, shared between the handler and writers on other threads.
    mutable std::mutex writeMutex;
    QByteArray sendBuf;
    int sendOffset = 0;          // bytes of sendBuf already sent
    quint32 liveGeneration = 0;  // the connection that may be written to, 0 while none
    bool closeAfterWrite = false;
    HX2TcpOutputHolder holder;         // sendBuf's unsent bytes, told under writeMutex

    static qint64 monotonicMs()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    void touch() { activity.store(monotonicMs(), std::memory_order_relaxed); }
    qint64 pendingLocked() const { return sendBuf.size() - sendOffset; }
    void holdLocked() { HX2OutputBudget::hold(&holder, pendingLocked()); }
};

#endif
