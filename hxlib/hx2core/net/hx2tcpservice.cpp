#include "hx2tcpservice.h"

#include "hx2descriptors.h"
#include "hx2tcpclient.h"
#include "hx2tcpsocket.h"
#include "hx2utils.h"

#include <QElapsedTimer>
#include <QHash>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

static_assert(sizeof(HX2TcpService::PipeData) == 40, "a wake-pipe record is 40 bytes");
static_assert(offsetof(HX2TcpService::PipeData, context) == 16, "wake-pipe record layout");
static_assert(offsetof(HX2TcpService::PipeData, fd) == 24, "wake-pipe record layout");
static_assert(offsetof(HX2TcpService::PipeData, peerPort) == 32, "wake-pipe record layout");
static_assert(offsetof(HX2TcpService::PipeData, generation) == 36, "wake-pipe record layout");

namespace {

// The service whose thread this is, if any.
thread_local const HX2TcpService *t_service = nullptr;

// epoll tags of the service's own descriptors; a connection's tag is its
// generation (never 0 or 0xffffffff) above its descriptor number.
constexpr quint64 ListenTag = ~0ull;
constexpr quint64 WakeTag = ~0ull - 1;

constexpr int ResumeRecord = 512;
// A connection that holds more unconsumed input than this is a big holder:
// it may grow only while a quarter of the budget stays free.
constexpr qint64 SmallHold = 64 * 1024;
// Records per pipe write: below the pipe's atomic-write limit.
constexpr int RecordsPerWrite = 4096 / int(sizeof(HX2TcpService::PipeData));

qint64 monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

class HX2TcpServicePrivate
{
public:
    std::atomic<int> timeout{30000};
    int pipeFds[2] = {-1, -1};
    bool running = false;
    quint16 port = 0;
    int epollFd = -1;
    int listenFd = -1;
    int wakeFd = -1;  // an eventfd that wakes the listener (stop, work queued from outside)
    std::atomic<bool> listenThreadRunning{false};
    std::atomic<bool> stopRequested{false};

    std::mutex tableMutex;
    QHash<int, HX2TcpSocket *> sockets;

    mutable std::mutex factoryMutex;
    HX2TcpClientFactory clientFactory;

    int workerCount = 0;
    std::thread listener;
    std::vector<std::thread> workers;
    bool acceptRetry = false;  // the listener's: accept failed for want of resources

    // Records whose events were queued outside the engine's handling: the
    // listener hands them to the workers.
    std::mutex resumeMutex;
    std::vector<HX2TcpSocket *> resumeList;

    std::atomic<int> connections{0};

    mutable std::mutex limitsMutex;
    HX2TcpService::Limits limits;
    // Of the run: the cap (held in the descriptor ledger while claimed),
    // the budget, and what the listener counts against the cap: accepted
    // descriptors not yet closed, and evictions asked for and not yet done.
    int cap = 1;
    qint64 budget = 0;
    int evictIdleMs = 1000;
    std::atomic<int> admitted{0};
    std::atomic<int> evictions{0};
    std::atomic<qint64> buffered{0};

    // Connections waiting for room in the input budget.
    std::mutex starvedMutex;
    std::vector<std::pair<HX2TcpSocket *, quint32>> starved;
};

HX2TcpService::HX2TcpService(QObject *parent) : QObject(parent), d(new HX2TcpServicePrivate) {}

HX2TcpService::~HX2TcpService()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(d->factoryMutex);
        d->clientFactory = nullptr;
    }
    delete d;
}

bool HX2TcpService::isRunning() const { return d->running; }

quint16 HX2TcpService::port() const { return d->port; }

int HX2TcpService::timeout() const { return d->timeout.load(std::memory_order_relaxed); }

void HX2TcpService::setTimeout(int ms) { d->timeout.store(ms, std::memory_order_relaxed); }

int HX2TcpService::workerCount() const { return d->workerCount; }

void HX2TcpService::setWorkerCount(int count) { d->workerCount = qMax(0, count); }

void HX2TcpService::setNewClientMethod(const HX2TcpClientFactory &factory)
{
    std::lock_guard<std::mutex> lock(d->factoryMutex);
    d->clientFactory = factory;
}

HX2TcpClientFactory HX2TcpService::newClientMethod() const
{
    std::lock_guard<std::mutex> lock(d->factoryMutex);
    return d->clientFactory;
}

int HX2TcpService::connectionCount() const { return d->connections.load(std::memory_order_acquire); }

void HX2TcpService::setLimits(const Limits &limits)
{
    std::lock_guard<std::mutex> lock(d->limitsMutex);
    d->limits = limits;
}

HX2TcpService::Limits HX2TcpService::limits() const
{
    std::lock_guard<std::mutex> lock(d->limitsMutex);
    return d->limits;
}

int HX2TcpService::maxConnections() const { return d->cap; }

qint64 HX2TcpService::bufferedInput() const { return d->buffered.load(std::memory_order_relaxed); }

void HX2TcpService::placeFreed(bool evicted)
{
    d->admitted.fetch_sub(1, std::memory_order_acq_rel);
    if (evicted)
        d->evictions.fetch_sub(1, std::memory_order_acq_rel);
    HX2Descriptors::closed();
}

bool HX2TcpService::mayRead(qint64 heldAfter, qint64 step) const
{
    const qint64 now = d->buffered.load(std::memory_order_relaxed);
    const qint64 room = heldAfter > SmallHold ? d->budget - d->budget / 4 : d->budget;
    return now + step <= room;
}

void HX2TcpService::chargeInput(qint64 bytes)
{
    if (bytes == 0)
        return;
    d->buffered.fetch_add(bytes, std::memory_order_relaxed);
    if (bytes > 0)
        return;
    // Room came back: those that wait try again.
    std::vector<std::pair<HX2TcpSocket *, quint32>> waiting;
    {
        std::lock_guard<std::mutex> lock(d->starvedMutex);
        waiting.swap(d->starved);
    }
    for (const auto &w : waiting)
        w.first->wakeForInput(w.second);
}

void HX2TcpService::waitForInput(HX2TcpSocket *socket, quint32 generation)
{
    std::lock_guard<std::mutex> lock(d->starvedMutex);
    d->starved.emplace_back(socket, generation);
}

bool HX2TcpService::evictOldestIdle()
{
    std::unique_lock<std::mutex> lock(d->tableMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const qint64 now = monotonicMs();
    HX2TcpSocket *oldest = nullptr;
    qint64 longest = -1;
    for (HX2TcpSocket *socket : qAsConst(d->sockets)) {
        const qint64 idle = socket->idleForEviction(now);
        if (idle >= d->evictIdleMs && idle > longest) {
            oldest = socket;
            longest = idle;
        }
    }
    if (!oldest || !oldest->evict())
        return false;
    d->evictions.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void HX2TcpService::connectionStarted() { d->connections.fetch_add(1, std::memory_order_acq_rel); }

void HX2TcpService::connectionEnded() { d->connections.fetch_sub(1, std::memory_order_acq_rel); }

int HX2TcpService::epollFd() const { return d->epollFd; }

// ---------------------------------------------------------------------------
// Start and stop.

bool HX2TcpService::start(quint16 port, const QString &address)
{
    if (!stop())
        return false;
    if (!epollInit())
        return false;
    d->listenFd = tcpListen(port, address);
    if (d->listenFd < 0)
        return false;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&bound), &len) == 0)
        port = ntohs(bound.sin_port);
    if (!epollCtlAdd(d->listenFd, ListenTag, EPOLLIN | EPOLLHUP | EPOLLET)
        || !epollCtlAdd(d->wakeFd, WakeTag, EPOLLIN | EPOLLET)) {
        stop();
        return false;
    }
    d->port = port;
    d->acceptRetry = false;
    {
        const Limits limits = this->limits();
        // The room below the descriptor limit is shared with the program's
        // other servers; this one's own cap is within it.
        const int room = HX2Descriptors::measure(limits.descriptorReserve);
        d->cap = limits.maxConnections > 0 ? qMin(limits.maxConnections, room) : room;
        d->budget = qMax<qint64>(1, limits.inputBudget);
        d->evictIdleMs = limits.evictIdleMs;
    }
    d->admitted.store(0);
    d->evictions.store(0);
    d->buffered.store(0);
    d->stopRequested.store(false, std::memory_order_seq_cst);
    d->listenThreadRunning.store(true, std::memory_order_seq_cst);
    d->listener = std::thread([this] { listenRunnable(); });
    int count = d->workerCount;
    if (count <= 0)
        count = int(std::thread::hardware_concurrency());
    count = qMax(1, count);
    for (int i = 0; i < count; ++i)
        d->workers.emplace_back([this] { workRunnable(); });
    d->running = true;
    return true;
}

bool HX2TcpService::stop()
{
    if (t_service == this) {
        QMutexLocker locker(&PRINTMUTEX());
        PRINTPOS(__FILE__, __LINE__, __func__);
        PRINTLN(QStringLiteral("refused: a server cannot be stopped from one of its own threads"));
        return false;
    }
    d->stopRequested.store(true, std::memory_order_seq_cst);
    if (d->wakeFd >= 0) {
        const quint64 one = 1;
        (void)!::write(d->wakeFd, &one, sizeof one);
    }
    // The listener first: the workers keep draining the pipe, so a listener
    // blocked on a full pipe gets through.
    if (d->listener.joinable())
        d->listener.join();
    // Then the workers: they skip what is left in the pipe and leave at its
    // end-of-file.
    closeFd(d->pipeFds[1]);
    for (std::thread &t : d->workers) {
        if (t.joinable())
            t.join();
    }
    d->workers.clear();

    // No engine thread runs any more: end every connection here.  Nobody
    // waits for input any more either (the records are about to go).
    {
        std::lock_guard<std::mutex> lock(d->starvedMutex);
        d->starved.clear();
    }
    {
        std::lock_guard<std::mutex> lock(d->tableMutex);
        for (HX2TcpSocket *socket : qAsConst(d->sockets)) {
            socket->shutdown();
            delete socket;
        }
        d->sockets.clear();
    }
    {
        std::lock_guard<std::mutex> lock(d->resumeMutex);
        d->resumeList.clear();
    }
    closeFd(d->epollFd);
    closeFd(d->pipeFds[0]);
    closeFd(d->listenFd);
    closeFd(d->wakeFd);
    d->listenThreadRunning.store(false, std::memory_order_seq_cst);
    d->running = false;
    d->port = 0;
    return true;
}

bool HX2TcpService::epollInit()
{
    if (d->pipeFds[0] < 0 || d->pipeFds[1] < 0) {
        closeFd(d->pipeFds[0]);
        closeFd(d->pipeFds[1]);
        if (::pipe2(d->pipeFds, O_CLOEXEC) != 0) {
            d->pipeFds[0] = d->pipeFds[1] = -1;
            return false;
        }
    }
    if (d->epollFd < 0) {
        d->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (d->epollFd < 0) {
            d->epollFd = ::epoll_create(32000);
            if (d->epollFd >= 0)
                ::fcntl(d->epollFd, F_SETFD, FD_CLOEXEC);
        }
        if (d->epollFd < 0)
            return false;
    }
    if (d->wakeFd < 0) {
        d->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (d->wakeFd < 0)
            return false;
    }
    return true;
}

int HX2TcpService::tcpListen(quint16 port, const QString &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    setNonBlocking(fd);
    setReuseAddr(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.isEmpty() && address != QLatin1String("0.0.0.0")) {
        in_addr parsed{};
        if (::inet_aton(address.toLatin1().constData(), &parsed) != 0)
            addr.sin_addr = parsed;
    }
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 65535) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool HX2TcpService::setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool HX2TcpService::setReuseAddr(int fd)
{
    const int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool HX2TcpService::epollCtlAdd(int fd, quint64 tag, unsigned events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ::epoll_ctl(d->epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool HX2TcpService::epollCtlDel(int fd)
{
    epoll_event ev{};
    return ::epoll_ctl(d->epollFd, EPOLL_CTL_DEL, fd, &ev) == 0;
}

// ---------------------------------------------------------------------------
// The listener thread.

bool HX2TcpService::pipeWrite(const PipeData *records, int count)
{
    while (count > 0) {
        const int chunk = qMin(count, RecordsPerWrite);
        const size_t bytes = size_t(chunk) * sizeof(PipeData);
        ssize_t n;
        do {
            n = ::write(d->pipeFds[1], records, bytes);
        } while (n < 0 && errno == EINTR);
        if (n != ssize_t(bytes)) {
            // Not taken whole: the accepted descriptors of these records
            // would never be served.
            for (int i = 0; i < chunk; ++i) {
                if (records[i].type == HX2TcpSocket::Accepted) {
                    ::close(records[i].fd);
                    placeFreed(false);
                }
            }
            return false;
        }
        records += chunk;
        count -= chunk;
    }
    return true;
}

void HX2TcpService::acceptAll(std::vector<PipeData> &batch)
{
    d->acceptRetry = false;
    for (;;) {
        // At the cap: the idle connection that gives its place goes first,
        // and the newcomer waits in the backlog meanwhile; with none to
        // give way, the newcomer is taken and closed at once, never left
        // queued.
        bool refuse = false;
        if (d->admitted.load(std::memory_order_acquire) >= d->cap || !HX2Descriptors::hasRoom()) {
            pollfd waiting{d->listenFd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0)
                return; // nobody waits: nothing to make room for
            if (d->evictions.load(std::memory_order_acquire) > 0 || evictOldestIdle()) {
                d->acceptRetry = true;
                return;
            }
            refuse = true;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(d->listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 && (refuse || !HX2Descriptors::tryOpen())) {
            ::close(fd);
            continue;
        }
        if (fd >= 0)
            d->admitted.fetch_add(1, std::memory_order_acq_rel);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: the connection stays in the
            // backlog, and the edge-triggered listener would not hear of it
            // again; try once more on the next round.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                d->acceptRetry = true;
            return;
        }
        PipeData r;
        std::memset(&r, 0, sizeof r);
        r.type = HX2TcpSocket::Accepted;
        r.serverPort = d->port;
        r.listenFd = d->listenFd;
        r.context = quint64(reinterpret_cast<quintptr>(&d->timeout));
        r.fd = fd;
        r.address = peer.sin_addr.s_addr;
        r.peerPort = ntohs(peer.sin_port);
        batch.push_back(r);
    }
}

void HX2TcpService::idleScan(std::vector<PipeData> &batch)
{
    std::unique_lock<std::mutex> lock(d->tableMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // busy: next second
    const qint64 now = monotonicMs();
    const int timeoutMs = timeout();
    for (HX2TcpSocket *socket : qAsConst(d->sockets))
        socket->idleCandidate(now, timeoutMs);
    lock.unlock();
    collectResumes(batch);
}

void HX2TcpService::resumeLater(HX2TcpSocket *socket)
{
    {
        std::lock_guard<std::mutex> lock(d->resumeMutex);
        d->resumeList.push_back(socket);
    }
    const quint64 one = 1;
    (void)!::write(d->wakeFd, &one, sizeof one);
}

void HX2TcpService::collectResumes(std::vector<PipeData> &batch)
{
    std::lock_guard<std::mutex> lock(d->resumeMutex);
    for (HX2TcpSocket *socket : d->resumeList) {
        PipeData r;
        std::memset(&r, 0, sizeof r);
        r.type = ResumeRecord;
        r.context = quint64(reinterpret_cast<quintptr>(socket));
        batch.push_back(r);
    }
    d->resumeList.clear();
}

void HX2TcpService::listenRunnable()
{
    t_service = this;
    QElapsedTimer scanTimer;
    scanTimer.start();
    epoll_event events[32];
    std::vector<PipeData> batch;
    batch.reserve(64);
    while (!d->stopRequested.load(std::memory_order_seq_cst)) {
        if (scanTimer.elapsed() > 999) {
            scanTimer.restart();
            idleScan(batch);
        }
        if (d->acceptRetry)
            acceptAll(batch);
        if (!batch.empty()) {
            pipeWrite(batch.data(), int(batch.size()));
            batch.clear();
        }
        const int n = ::epoll_wait(d->epollFd, events, 32, d->acceptRetry ? 50 : 200);
        for (int i = 0; i < n; ++i) {
            const quint64 tag = events[i].data.u64;
            const unsigned ev = events[i].events;
            if (tag == WakeTag) {
                quint64 value;
                while (::read(d->wakeFd, &value, sizeof value) > 0) {
                }
                continue;
            }
            if (tag == ListenTag) {
                if (ev & EPOLLIN)
                    acceptAll(batch);
                else if (ev & (EPOLLERR | EPOLLHUP))
                    epollCtlDel(d->listenFd); // nothing more is accepted; connections go on
                continue;
            }
            PipeData r;
            std::memset(&r, 0, sizeof r);
            r.fd = int(tag & 0xffffffffu);
            r.generation = quint32(tag >> 32);
            if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
                r.type = HX2TcpSocket::Readable | ((ev & (EPOLLRDHUP | EPOLLHUP)) ? HX2TcpSocket::PeerClosed : 0);
            else if (ev & EPOLLOUT)
                r.type = HX2TcpSocket::Writable;
            else if (ev & EPOLLERR)
                r.type = HX2TcpSocket::Failed;
            else
                continue;
            // The descriptor stays registered: it may already belong to a
            // newer connection; its handler removes it.
            batch.push_back(r);
        }
        collectResumes(batch);
        if (!batch.empty()) {
            pipeWrite(batch.data(), int(batch.size()));
            batch.clear();
        }
    }
    // Accepted connections not handed over yet are closed.
    for (const PipeData &r : batch) {
        if (r.type == HX2TcpSocket::Accepted) {
            ::close(r.fd);
            placeFreed(false);
        }
    }
    d->listenThreadRunning.store(false, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// The worker threads.

void HX2TcpService::workRunnable()
{
    t_service = this;
    // A worker takes the records that are there, a few at a time: under
    // load one wake-up serves several events.  Records are written whole
    // and read in whole multiples, so a read ends on a record boundary; a
    // partial one would be kept for the next read all the same.
    constexpr int Batch = 8;
    PipeData records[Batch];
    int have = 0; // bytes in records
    for (;;) {
        const ssize_t n = ::read(d->pipeFds[0], reinterpret_cast<char *>(records) + have, sizeof records - size_t(have));
        if (n == 0)
            break; // the write end is closed: the service stops
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        have += int(n);
        const int whole = have / int(sizeof(PipeData));
        for (int i = 0; i < whole; ++i)
            handleRecord(records[i]);
        const int rest = have - whole * int(sizeof(PipeData));
        if (rest > 0)
            std::memmove(records, reinterpret_cast<char *>(records) + whole * int(sizeof(PipeData)), size_t(rest));
        have = rest;
    }
}

void HX2TcpService::handleRecord(const PipeData &r)
{
    {
        if (d->stopRequested.load(std::memory_order_acquire)) {
            if (r.type == HX2TcpSocket::Accepted) {
                ::close(r.fd);
                placeFreed(false);
            }
            return;
        }
        switch (r.type & ~HX2TcpSocket::PeerClosed) {
        case HX2TcpSocket::Accepted:
            createSocket(r);
            break;
        case HX2TcpSocket::Readable:
        case HX2TcpSocket::Writable:
        case HX2TcpSocket::Failed:
            doSocket(r.fd, r.type, r.generation);
            break;
        case ResumeRecord:
            reinterpret_cast<HX2TcpSocket *>(quintptr(r.context))->run();
            break;
        default: {
            QMutexLocker locker(&PRINTMUTEX());
            PRINT("System error. ");
            PRINTPOS(__FILE__, __LINE__, __func__);
            PRINTLN(r.type);
            break;
        }
        }
    }
}

void HX2TcpService::createSocket(const PipeData &record)
{
    HX2TcpSocket *socket;
    HX2TcpSocket::Event e;
    {
        std::lock_guard<std::mutex> lock(d->tableMutex);
        socket = d->sockets.value(record.fd);
        if (!socket) {
            socket = new HX2TcpSocket(this);
            d->sockets.insert(record.fd, socket);
        }
        e.generation = socket->nextGeneration();
    }
    e.type = HX2TcpSocket::Accepted;
    e.fd = record.fd;
    e.address = record.address;
    e.peerPort = record.peerPort;
    e.serverPort = record.serverPort;
    socket->post(e);
}

void HX2TcpService::doSocket(int fd, int type, quint32 generation)
{
    HX2TcpSocket *socket;
    {
        std::lock_guard<std::mutex> lock(d->tableMutex);
        socket = d->sockets.value(fd);
    }
    if (!socket)
        return;
    HX2TcpSocket::Event e;
    e.type = type;
    e.generation = generation;
    socket->post(e);
}
