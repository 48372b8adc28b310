#include "hx2tcpsocket.h"

#include "hx2outputbudget.h"
#include "hx2socketsend.h"
#include "hx2tcpsocketprivate.h"
#include "hx2tcpclient.h"
#include "hx2tcpservice.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The record whose events this thread is handling, if any.
thread_local HX2TcpSocket *t_handling = nullptr;

constexpr int ReadStep = 8192;
constexpr unsigned ConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

struct HandlingScope
{
    explicit HandlingScope(HX2TcpSocket *s) : previous(t_handling) { t_handling = s; }
    ~HandlingScope() { t_handling = previous; }
    HX2TcpSocket *previous;
};

} // namespace

HX2TcpSocket::HX2TcpSocket(HX2TcpService *service) : d(std::make_unique<HX2TcpSocketPrivate>(this))
{
    d->service = service;
}

HX2TcpSocket::~HX2TcpSocket()
{
    {
        std::lock_guard<std::mutex> lock(d->writeMutex);
        d->sendBuf = QByteArray();
        d->sendOffset = 0;
        d->holdLocked();
    }
    delete d->client;
}

void HX2TcpSocket::onBroadcast(const QByteArray &data, const QString &)
{
    write(data, false, generation());
}

quint32 HX2TcpSocket::generation() const { return d->generation.load(std::memory_order_acquire); }

QString HX2TcpSocket::peerIp() const { return d->peerIp; }

quint16 HX2TcpSocket::peerPort() const { return d->peerPort; }

quint16 HX2TcpSocket::serverPort() const { return d->serverPort; }

QDateTime HX2TcpSocket::connectedAt() const { return d->connectedAt; }

bool HX2TcpSocket::working() const { return d->workingFlag.load(std::memory_order_acquire); }

HX2TcpService *HX2TcpSocket::service() const { return d->service; }

quint32 HX2TcpSocket::nextGeneration()
{
    // 0 means "no connection"; the top value is kept apart from the tags the
    // service gives its own descriptors in epoll.
    if (++d->issuedGeneration == 0 || d->issuedGeneration == 0xffffffffu)
        d->issuedGeneration = 1;
    return d->issuedGeneration;
}

bool HX2TcpSocket::valid(quint32 generation) const
{
    return d->workingFlag.load(std::memory_order_relaxed) && generation == d->generation.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Event hand-over.  A thread queues its event; when no thread is handling the
// record it becomes the handler and handles every queued event, its own and
// those that others queue meanwhile, until the queue is empty.  The check for
// more work and the release of the handler role happen under one lock, so no
// event is ever left behind.

bool HX2TcpSocket::enqueue(const Event &event)
{
    std::lock_guard<std::mutex> lock(d->eventMutex);
    d->events.push_back(event);
    if (d->handling)
        return false;
    d->handling = true;
    return true;
}

void HX2TcpSocket::post(const Event &event)
{
    if (enqueue(event))
        run();
}

void HX2TcpSocket::postForeign(const Event &event)
{
    // This thread may be inside one of the client's calls: the handling is
    // left to a worker.
    if (enqueue(event))
        d->service->resumeLater(this);
}

void HX2TcpSocket::run()
{
    HandlingScope scope(this);
    // The two event vectors take turns, so that handling allocates nothing.
    std::vector<Event> &batch = d->batch;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(d->eventMutex);
            if (d->events.empty()) {
                d->handling = false;
                return;
            }
            batch.swap(d->events);
        }
        for (const Event &e : batch) {
            doEvent(e);
            if (d->kickRequested)
                teardown();
        }
        batch.clear();
    }
}

void HX2TcpSocket::doEvent(const Event &event)
{
    switch (event.type & ~PeerClosed) {
    case Accepted:
        reset(event);
        break;
    case Readable:
        if (valid(event.generation))
            doRead(event.type & PeerClosed);
        break;
    case Flush:
        // Cleared before sending: bytes written after this point queue a
        // Flush of their own.
        d->flushQueued.store(false, std::memory_order_seq_cst);
        if (valid(event.generation))
            tcpDataOut();
        break;
    case Writable:
        if (valid(event.generation))
            tcpDataOut();
        break;
    case Failed:
    case Close:
        if (valid(event.generation))
            teardown();
        break;
    case IdleCheck: {
        d->idleQueued.store(false, std::memory_order_relaxed);
        const qint64 now = HX2TcpSocketPrivate::monotonicMs();
        const qint64 due = d->deadline.load(std::memory_order_relaxed);
        if (valid(event.generation)
            && (now - d->activity.load(std::memory_order_relaxed) > d->service->timeout() || (due && now > due)))
            teardown();
        break;
    }
    default:
        break;
    }
}

bool HX2TcpSocket::idleCandidate(qint64 nowMs, int timeoutMs)
{
    if (!d->workingFlag.load(std::memory_order_acquire))
        return false;
    const qint64 due = d->deadline.load(std::memory_order_relaxed);
    if (nowMs - d->activity.load(std::memory_order_relaxed) <= timeoutMs && !(due && nowMs > due))
        return false;
    if (d->idleQueued.exchange(true, std::memory_order_acq_rel))
        return false; // a check is on its way already
    Event e;
    e.type = IdleCheck;
    e.generation = d->generation.load(std::memory_order_acquire);
    postForeign(e);
    return true;
}

qint64 HX2TcpSocket::idleForEviction(qint64 nowMs)
{
    if (!d->workingFlag.load(std::memory_order_acquire) || d->evicting.load(std::memory_order_acquire))
        return -1;
    {
        // A connection whose handler is running (a long request) is busy,
        // not idle.
        std::unique_lock<std::mutex> lock(d->eventMutex, std::try_to_lock);
        if (!lock.owns_lock() || d->handling)
            return -1;
    }
    return nowMs - d->activity.load(std::memory_order_relaxed);
}

bool HX2TcpSocket::evict()
{
    {
        // Taken as the handler's role, so that no other thread tears the
        // connection down before the Close runs: it is the one to do it.
        std::lock_guard<std::mutex> lock(d->eventMutex);
        if (d->handling || !d->workingFlag.load(std::memory_order_acquire)
            || d->evicting.exchange(true, std::memory_order_acq_rel))
            return false;
        Event e;
        e.type = Close;
        e.generation = d->generation.load(std::memory_order_acquire);
        d->events.push_back(e);
        d->handling = true;
    }
    d->service->resumeLater(this);
    return true;
}

void HX2TcpSocket::setDeadline(quint32 generation, qint64 atMs)
{
    if (generation == d->generation.load(std::memory_order_acquire))
        d->deadline.store(atMs, std::memory_order_relaxed);
}

void HX2TcpSocket::wakeForInput(quint32 generation)
{
    d->waitingForInput.store(false, std::memory_order_release);
    Event e;
    e.type = Readable;
    e.generation = generation;
    postForeign(e);
}

// What the client needs held before it can go on, counted as the budget
// counts (its retained input too); 0 when it has that much.
static qint64 wholeNeed(const HX2TcpClient *client, int buffered)
{
    if (!client || client->inputNeed() <= buffered)
        return 0;
    return client->retainedBytes() + client->inputNeed();
}

void HX2TcpSocket::chargeHeld()
{
    const qint64 held = d->recvBuf.size() + (d->client ? d->client->retainedBytes() : 0);
    // What was admitted for a request still coming stays admitted; no more
    // is taken here (only a read takes budget, when there is room).
    const qint64 keep = qMax(held, qMin(wholeNeed(d->client, d->recvBuf.size()), d->charged));
    d->service->chargeInput(keep - d->charged);
    d->charged = keep;
}

// ---------------------------------------------------------------------------
// The working period of one connection.

void HX2TcpSocket::reset(const Event &event)
{
    if (d->workingFlag.load(std::memory_order_relaxed)) {
        // The descriptor number came back from accept while the record still
        // served a connection on it: someone else closed that descriptor.
        // End the old connection without closing the number, which is now
        // the new connection's.
        d->fd = -1;
        teardown();
    }
    d->fd = event.fd;
    d->serverPort = event.serverPort;
    d->peerPort = event.peerPort;
    d->peerIp = QHostAddress(ntohl(event.address)).toString();
    d->connectedAt = QDateTime::currentDateTimeUtc();
    d->recvBuf.clear();
    d->kickRequested = false;
    d->peerEof = false;
    d->throttled = false;
    d->readPending = false;
    d->deadline.store(0, std::memory_order_relaxed);
    d->generation.store(event.generation, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(d->writeMutex);
        d->sendBuf.clear();
        d->sendOffset = 0;
        d->closeAfterWrite = false;
        d->liveGeneration = event.generation;
        d->holdLocked();
    }
    d->touch();
    d->service->connectionStarted();
    setWorking(true);
    const quint64 tag = (quint64(event.generation) << 32) | quint32(event.fd);
    if (!d->service->epollCtlAdd(event.fd, tag, ConnectionEvents)) {
        d->kickRequested = true;
        return;
    }
    if (!d->kickRequested)
        doRead(false); // bytes that came before the descriptor was registered
}

void HX2TcpSocket::setWorking(bool on)
{
    if (d->workingFlag.exchange(on, std::memory_order_acq_rel) == on)
        return;
    if (on) {
        d->touch();
        d->recvBuf.clear();
        const HX2TcpClientFactory factory = d->service->newClientMethod();
        HX2TcpClient *client = factory ? factory(this) : nullptr;
        d->client = client ? client : new HX2TcpClient(this);
        d->client->online();
    } else {
        HX2TcpClient *client = d->client;
        client->offline();
        d->client = nullptr;
        delete client;
    }
}

void HX2TcpSocket::doRead(bool peerClosed)
{
    // The event may also be the edge that made room for output.
    if (d->peerEof) {
        tcpDataOut();
        return;
    }
    if (d->throttled) {
        d->readPending = true;
        tcpDataOut();
        return;
    }
    for (;;) {
        bool eof = false;
        bool failed = false;
        bool full = false;
        bool starved = false;
        for (;;) {
            const int have = d->recvBuf.size();
            if (have >= ReceiveLimit) {
                full = true;
                break;
            }
            int step = qMin(ReadStep, ReceiveLimit - have);
            const qint64 held = have + (d->client ? d->client->retainedBytes() : 0);
            // The service's input budget: the request the client is in the
            // middle of is admitted whole, or not at all yet, and read up to
            // its end (its last bytes must not wait for room beyond it);
            // past it, each read takes what it brings.  Without room the
            // rest stays in the kernel until a connection gives some back.
            const qint64 whole = wholeNeed(d->client, have);
            if (whole > held)
                step = int(qMin<qint64>(step, whole - held));
            const qint64 want = qMax(whole, held + step);
            if (want > d->charged) {
                if (whole > d->charged && !d->service->mayEverRead(whole)) {
                    d->kickRequested = true;  // a request larger than the budget could ever admit
                    return;
                }
                const qint64 extra = want - d->charged;
                if (!d->service->mayRead(want, extra)) {
                    if (!d->waitingForInput.exchange(true, std::memory_order_acq_rel))
                        d->service->waitForInput(this, d->generation.load(std::memory_order_relaxed));
                    if (!d->service->mayRead(want, extra)) {
                        starved = true;
                        break;
                    }
                }
                d->service->chargeInput(extra);
                d->charged = want;
            }
            // Read on the stack and appended: an idle connection keeps no
            // read buffer, and a small request costs a small allocation.
            char chunk[ReadStep];
            const ssize_t n = ::recv(d->fd, chunk, size_t(step), 0);
            if (n > 0)
                d->recvBuf.append(chunk, int(n));
            if (n > 0) {
                d->touch();
                // A short read drained the socket, unless the peer has shut
                // down its side: then read on to the end-of-file.
                if (n < step && !peerClosed)
                    break;
                continue;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                failed = true;
            break;
        }
        bool closingNow;
        {
            std::lock_guard<std::mutex> lock(d->writeMutex);
            closingNow = d->closeAfterWrite;
        }
        if (closingNow) {
            d->recvBuf.clear(); // the connection ends after its output: input is moot
        } else if (!d->recvBuf.isEmpty()) {
            d->client->received(d->recvBuf);
            d->touch();
            if (d->recvBuf.isEmpty() && d->recvBuf.capacity() > 64 * 1024)
                d->recvBuf = QByteArray();
        }
        chargeHeld();
        if (d->kickRequested)
            return;
        if (failed) {
            d->kickRequested = true;
            return;
        }
        if (eof) {
            // The peer sends nothing more; what it asked for still goes out.
            d->peerEof = true;
            d->recvBuf = QByteArray();
            {
                std::lock_guard<std::mutex> lock(d->writeMutex);
                d->closeAfterWrite = true;
            }
            break;
        }
        if (outputBacklogged()) {
            d->throttled = true;
            d->readPending = full;
            break;
        }
        if (full) {
            if (d->recvBuf.size() >= ReceiveLimit) {
                d->kickRequested = true; // the client cannot make room: too much input
                return;
            }
            continue; // the client made room: read what the kernel still holds
        }
        if (starved) {
            const qint64 held = d->recvBuf.size() + d->client->retainedBytes();
            const qint64 want = qMax(wholeNeed(d->client, d->recvBuf.size()), held + ReadStep);
            if (want <= d->charged || d->service->mayRead(want, want - d->charged))
                continue; // the client made room itself
        }
        if (starved && peerClosed) {
            // Its peer has stopped sending and what it sent cannot be read
            // now: its request cannot come whole, and it holds budget that
            // others wait for.
            d->kickRequested = true;
            return;
        }
        break;
    }
    tcpDataOut();
}

void HX2TcpSocket::tcpDataOut()
{
    bool failed = false;
    bool closeNow = false;
    qint64 pending = 0;
    {
        std::lock_guard<std::mutex> lock(d->writeMutex);
        if (d->sendOffset < d->sendBuf.size()) {
            // The rest of what the socket does not take goes out on the
            // next writable event.
            qint64 sent = 0;
            failed = HX2SocketSend::untilBlocked(d->fd, d->sendBuf.constData() + d->sendOffset,
                                                 d->sendBuf.size() - d->sendOffset, sent) == HX2SocketSend::Failed;
            d->sendOffset += int(sent);
            if (sent > 0)
                d->touch();
        }
        if (d->sendOffset >= d->sendBuf.size()) {
            if (d->sendBuf.capacity() > 256 * 1024)
                d->sendBuf = QByteArray();
            else
                d->sendBuf.resize(0);
            d->sendOffset = 0;
        } else if (d->sendOffset > SendHighWater && d->sendOffset > d->sendBuf.size() / 2) {
            d->sendBuf.remove(0, d->sendOffset);
            d->sendOffset = 0;
        }
        pending = d->pendingLocked();
        closeNow = pending == 0 && d->closeAfterWrite;
        d->holdLocked();
    }
    if (failed || closeNow) {
        d->kickRequested = true;
        return;
    }
    if (d->throttled && pending <= SendHighWater / 4 && !(pending > 0 && HX2OutputBudget::tight())) {
        // Output has drained: hand the client its waiting input again and
        // read what the kernel kept meanwhile.
        d->throttled = false;
        if (d->readPending || !d->recvBuf.isEmpty()) {
            d->readPending = false;
            Event e;
            e.type = Readable;
            e.generation = d->generation.load(std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(d->eventMutex);
            d->events.push_back(e); // this thread is the handler: run() takes it next
        }
    }
}

void HX2TcpSocket::teardown()
{
    d->kickRequested = false;
    if (!d->workingFlag.load(std::memory_order_relaxed))
        return;
    const bool evicted = d->evicting.exchange(false, std::memory_order_acq_rel);
    d->deadline.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(d->writeMutex);
        d->liveGeneration = 0; // nothing written from now on is sent anywhere
        d->sendBuf = QByteArray();
        d->sendOffset = 0;
        d->closeAfterWrite = false;
        d->holdLocked();
    }
    if (d->fd >= 0)
        d->service->epollCtlDel(d->fd);
    setWorking(false);
    d->recvBuf = QByteArray();
    if (d->fd >= 0)
        ::close(d->fd);
    d->fd = -1;
    d->kickRequested = false;
    d->peerEof = false;
    d->throttled = false;
    d->readPending = false;
    // The next connection on this record lists itself anew when it runs out
    // of budget; a stale listing of this one is dropped by its generation.
    d->waitingForInput.store(false, std::memory_order_release);
    d->service->chargeInput(-d->charged);
    d->charged = 0;
    d->service->connectionEnded();
    d->service->placeFreed(evicted);
}

void HX2TcpSocket::shutdown()
{
    HandlingScope scope(this);
    std::vector<Event> left;
    {
        std::lock_guard<std::mutex> lock(d->eventMutex);
        left.swap(d->events);
        d->handling = false;
    }
    teardown();
    // A connection accepted and never taken over: its descriptor goes, and
    // its place under the cap comes back.
    for (const Event &e : left) {
        if (e.type == Accepted) {
            ::close(e.fd);
            d->service->placeFreed(false);
        }
    }
}

// ---------------------------------------------------------------------------
// Output.

bool HX2TcpSocket::write(const QByteArray &data, bool closeAfterSend, quint32 generation)
{
    const bool inHandler = t_handling == this;
    if (inHandler && d->kickRequested)
        return false; // kicked during this call: the connection closes unflushed
    bool failed = false;
    bool overflow = false;
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> lock(d->writeMutex);
        if (generation == 0 || generation != d->liveGeneration || d->closeAfterWrite)
            return false;
        const qint64 pending = d->pendingLocked();
        if (pending > 0 && pending + data.size() > SendLimit) {
            overflow = true; // the peer does not read what it is sent
        } else {
            qint64 sent = 0;
            if (inHandler && pending == 0 && d->fd >= 0) {
                failed = HX2SocketSend::untilBlocked(d->fd, data.constData(), data.size(), sent) == HX2SocketSend::Failed;
                if (sent > 0)
                    d->touch();
            }
            // Copied, never shared: the caller's array may be released on
            // another thread while the handler sends this one.
            if (!failed && sent < data.size())
                d->sendBuf.append(data.constData() + sent, data.size() - int(sent));
            if (closeAfterSend)
                d->closeAfterWrite = true;
            closeNow = d->closeAfterWrite && d->pendingLocked() == 0;
            d->holdLocked();
        }
    }
    if (inHandler) {
        if (failed || overflow || closeNow)
            d->kickRequested = true;
        return !failed && !overflow;
    }
    if (!overflow && d->flushQueued.exchange(true, std::memory_order_seq_cst))
        return true; // the Flush on its way sends these bytes too
    Event e;
    e.type = overflow ? Close : Flush;
    e.generation = generation;
    postForeign(e);
    return !overflow;
}

void HX2TcpSocket::kick(quint32 generation)
{
    if (t_handling == this) {
        if (valid(generation))
            d->kickRequested = true;
        return;
    }
    Event e;
    e.type = Close;
    e.generation = generation;
    postForeign(e);
}

qint64 HX2TcpSocket::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(d->writeMutex);
    return d->pendingLocked();
}

bool HX2TcpSocket::outputBacklogged() const
{
    const qint64 pending = pendingBytes();
    return pending > SendHighWater || (pending > 0 && HX2OutputBudget::tight());
}

bool HX2TcpSocket::closing(quint32 generation) const
{
    if (!valid(generation) || (t_handling == this && d->kickRequested))
        return true;
    std::lock_guard<std::mutex> lock(d->writeMutex);
    return d->closeAfterWrite || d->liveGeneration != generation;
}
