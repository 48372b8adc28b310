#include "hx2tcpservice.h"

#include "hx2descriptors.h"
#include "hx2tcpclient.h"
#include "hx2tcpsocket.h"
#include "hx2utils.h"
#include "hx2worker.h"

#include <QHash>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The service whose thread this is, if any.
thread_local const HX2TcpService *t_service = nullptr;

// epoll tags of the service's own descriptors; a connection's tag is its
// generation (never 0 or 0xffffffff) above its descriptor number, so none
// of these.
constexpr quint64 ListenTag = ~0ull;
constexpr quint64 StopTag = ~0ull - 1;
constexpr quint64 ResumeTag = ~0ull - 2;
constexpr quint64 ScanTag = ~0ull - 3;
constexpr quint64 RetryTag = ~0ull - 4;

// A connection that holds more unconsumed input than this is a big holder:
// it may grow only while a quarter of the budget stays free.
constexpr qint64 SmallHold = 64 * 1024;
// Events a worker takes from the epoll set at once: few, so that what is
// ready is spread over the workers that wait, and none sits behind a long
// request on a busy one.
constexpr int WorkerEvents = 4;
// The idle scan's period, and the pause before accepting again after the
// system refused a descriptor or a connection had to give way.
constexpr int ScanMs = 1000;
constexpr int AcceptRetryMs = 50;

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

void drain(int fd)
{
    quint64 value;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

bool armTimer(int fd, int ms, bool periodic)
{
    itimerspec spec{};
    spec.it_value.tv_sec = ms / 1000;
    spec.it_value.tv_nsec = long(ms % 1000) * 1000000;
    if (periodic)
        spec.it_interval = spec.it_value;
    return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

} // namespace

class HX2TcpServicePrivate
{
public:
    std::atomic<int> timeout{30000};
    bool running = false;
    quint16 port = 0;
    // The one epoll set of the run: the listening socket, the connections,
    // and the service's own descriptors below; every worker waits on it.
    int epollFd = -1;
    int listenFd = -1;
    int stopFd = -1;    // an eventfd, level-triggered: once written, it wakes every worker
    int resumeFd = -1;  // an eventfd, edge-triggered: wakes one worker for resumeList
    int scanFd = -1;    // a periodic timerfd: the idle scan
    int retryFd = -1;   // a one-shot timerfd: accepting again after a refusal
    std::atomic<bool> stopRequested{false};

    std::mutex tableMutex;
    QHash<int, HX2TcpSocket *> sockets;

    mutable std::mutex factoryMutex;
    HX2TcpClientFactory clientFactory;

    int workerCount = 0;
    std::vector<std::unique_ptr<HX2Worker>> workers;

    // One worker at a time accepts.
    std::mutex acceptMutex;

    // Records whose queued events other threads left to a worker (the
    // handler's role is taken for each).
    std::mutex resumeMutex;
    std::vector<HX2TcpSocket *> resumeList;

    std::atomic<int> connections{0};

    mutable std::mutex limitsMutex;
    HX2TcpService::Limits limits;
    // Of the run: the cap (held in the descriptor ledger while claimed),
    // the budget, and what is counted against the cap: accepted
    // descriptors not yet closed, and evictions asked for and not yet done.
    int cap = 1;
    qint64 budget = 0;
    int evictIdleMs = 1000;
    std::atomic<int> admitted{0};
    std::atomic<int> evictions{0};
    std::atomic<qint64> buffered{0};

    // Connections waiting for room in the input budget; starvedCount is
    // starved.size(), read without the lock by those that give room back.
    std::mutex starvedMutex;
    std::vector<std::pair<HX2TcpSocket *, quint32>> starved;
    std::atomic<int> starvedCount{0};
};

HX2TcpService::HX2TcpService(QObject *parent) : QObject(parent), d(std::make_unique<HX2TcpServicePrivate>()) {}

HX2TcpService::~HX2TcpService()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(d->factoryMutex);
        d->clientFactory = nullptr;
    }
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
    HX2Descriptors::closed(true);
}

bool HX2TcpService::mayEverRead(qint64 held) const { return held <= SmallHold || held <= d->budget - d->budget / 4; }

bool HX2TcpService::mayRead(qint64 heldAfter, qint64 step) const
{
    // Sequentially consistent: see chargeInput().
    const qint64 now = d->buffered.load(std::memory_order_seq_cst);
    const qint64 room = heldAfter > SmallHold ? d->budget - d->budget / 4 : d->budget;
    return now + step <= room;
}

void HX2TcpService::chargeInput(qint64 bytes)
{
    if (bytes == 0)
        return;
    if (bytes > 0) {
        d->buffered.fetch_add(bytes, std::memory_order_relaxed);
        return;
    }
    // Room came back: those that wait try again.  A waiter lists itself and
    // then looks at the budget again, and this gives room back and then
    // looks for waiters (both sequentially consistent): one of the two sees
    // the other, so the common case of nobody waiting takes no lock.
    d->buffered.fetch_add(bytes, std::memory_order_seq_cst);
    if (d->starvedCount.load(std::memory_order_seq_cst) == 0)
        return;
    std::vector<std::pair<HX2TcpSocket *, quint32>> waiting;
    {
        std::lock_guard<std::mutex> lock(d->starvedMutex);
        waiting.swap(d->starved);
        d->starvedCount.store(0, std::memory_order_seq_cst);
    }
    for (const auto &w : waiting)
        w.first->wakeForInput(w.second);
}

void HX2TcpService::waitForInput(HX2TcpSocket *socket, quint32 generation)
{
    std::lock_guard<std::mutex> lock(d->starvedMutex);
    d->starved.emplace_back(socket, generation);
    d->starvedCount.store(int(d->starved.size()), std::memory_order_seq_cst);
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
    if (!epollCtlAdd(d->listenFd, ListenTag, EPOLLIN | EPOLLHUP | EPOLLET) || !armTimer(d->scanFd, ScanMs, true)) {
        stop();
        return false;
    }
    d->port = port;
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
    int count = d->workerCount;
    if (count <= 0)
        count = int(std::thread::hardware_concurrency());
    count = qMax(1, count);
    for (int i = 0; i < count; ++i) {
        d->workers.emplace_back(new HX2Worker([this] { workRunnable(); }, "hx2tcp-work"));
        if (!d->workers.back()->start()) {
            stop(); // ends the workers already started
            return false;
        }
    }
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
    if (d->stopFd >= 0) {
        const quint64 one = 1;
        (void)!::write(d->stopFd, &one, sizeof one);
    }
    for (const std::unique_ptr<HX2Worker> &w : d->workers)
        w->join();
    d->workers.clear();

    // No engine thread runs any more: end every connection here.  Nobody
    // waits for input any more either (the records are about to go).
    {
        std::lock_guard<std::mutex> lock(d->starvedMutex);
        d->starved.clear();
        d->starvedCount.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(d->resumeMutex);
        d->resumeList.clear();
    }
    {
        std::lock_guard<std::mutex> lock(d->tableMutex);
        for (HX2TcpSocket *socket : qAsConst(d->sockets)) {
            socket->shutdown();
            delete socket;
        }
        d->sockets.clear();
    }
    closeFd(d->epollFd);
    closeFd(d->listenFd);
    closeFd(d->stopFd);
    closeFd(d->resumeFd);
    closeFd(d->scanFd);
    closeFd(d->retryFd);
    d->running = false;
    d->port = 0;
    return true;
}

bool HX2TcpService::epollInit()
{
    d->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (d->epollFd < 0) {
        d->epollFd = ::epoll_create(32000);
        if (d->epollFd >= 0)
            ::fcntl(d->epollFd, F_SETFD, FD_CLOEXEC);
    }
    d->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->resumeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->scanFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    d->retryFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // The stop stays readable once written, so that every worker sees it;
    // the others are taken by the one worker they wake.
    if (d->epollFd < 0 || d->stopFd < 0 || d->resumeFd < 0 || d->scanFd < 0 || d->retryFd < 0
        || !epollCtlAdd(d->stopFd, StopTag, EPOLLIN) || !epollCtlAdd(d->resumeFd, ResumeTag, EPOLLIN | EPOLLET)
        || !epollCtlAdd(d->scanFd, ScanTag, EPOLLIN | EPOLLET) || !epollCtlAdd(d->retryFd, RetryTag, EPOLLIN | EPOLLET)) {
        stop();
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
// Accepting, on the worker that hears of a connection.

void HX2TcpService::acceptAll()
{
    // The connections are taken under the lock, and taken over after it:
    // a new connection's first input may already run a long request.
    std::vector<Accepted> taken;
    {
        std::lock_guard<std::mutex> lock(d->acceptMutex);
        bool retry = false;
        for (;;) {
            // At the cap: the idle connection that gives its place goes
            // first, and the newcomer waits in the backlog meanwhile; with
            // none to give way, the newcomer is taken and closed at once,
            // never left queued.
            bool refuse = false;
            if (d->admitted.load(std::memory_order_acquire) >= d->cap || !HX2Descriptors::hasRoom(true)) {
                pollfd waiting{d->listenFd, POLLIN, 0};
                if (::poll(&waiting, 1, 0) <= 0)
                    break; // nobody waits: nothing to make room for
                if (d->evictions.load(std::memory_order_acquire) > 0 || evictOldestIdle()) {
                    retry = true;
                    break;
                }
                refuse = true;
            }
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd =
                ::accept4(d->listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0 && (refuse || !HX2Descriptors::tryOpen(true))) {
                ::close(fd);
                continue;
            }
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors or memory: the connection stays in the
                // backlog, and the edge-triggered listener would not hear of
                // it again; try once more shortly.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    retry = true;
                break;
            }
            d->admitted.fetch_add(1, std::memory_order_acq_rel);
            taken.push_back(Accepted{fd, peer.sin_addr.s_addr, ntohs(peer.sin_port)});
        }
        if (retry)
            armTimer(d->retryFd, AcceptRetryMs, false);
    }
    for (const Accepted &a : taken) {
        if (d->stopRequested.load(std::memory_order_acquire)) {
            ::close(a.fd);
            placeFreed(false);
        } else {
            createSocket(a);
        }
    }
}

void HX2TcpService::createSocket(const Accepted &accepted)
{
    HX2TcpSocket *socket;
    HX2TcpSocket::Event e;
    {
        std::lock_guard<std::mutex> lock(d->tableMutex);
        socket = d->sockets.value(accepted.fd);
        if (!socket) {
            socket = new HX2TcpSocket(this);
            d->sockets.insert(accepted.fd, socket);
        }
        e.generation = socket->nextGeneration();
    }
    e.type = HX2TcpSocket::Accepted;
    e.fd = accepted.fd;
    e.address = accepted.address;
    e.peerPort = accepted.peerPort;
    e.serverPort = d->port;
    // Taken over here, on the thread that accepted it.
    socket->post(e);
}

void HX2TcpService::idleScan()
{
    std::unique_lock<std::mutex> lock(d->tableMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // busy: next time
    const qint64 now = monotonicMs();
    const int timeoutMs = timeout();
    for (HX2TcpSocket *socket : qAsConst(d->sockets))
        socket->idleCandidate(now, timeoutMs);
}

void HX2TcpService::resumeLater(HX2TcpSocket *socket)
{
    {
        std::lock_guard<std::mutex> lock(d->resumeMutex);
        d->resumeList.push_back(socket);
    }
    const quint64 one = 1;
    (void)!::write(d->resumeFd, &one, sizeof one);
}

// ---------------------------------------------------------------------------
// The worker threads: all wait on the one epoll set, and each handles what
// it is given: a connection's readiness, new connections, the records that
// other threads left to a worker, the idle scan.

void HX2TcpService::workRunnable()
{
    t_service = this;
    epoll_event events[WorkerEvents];
    // Records by descriptor number, as found in the service's table (a
    // record serves its number for the whole run): this thread's own copy.
    std::vector<HX2TcpSocket *> records;
    std::vector<HX2TcpSocket *> resumes;
    for (;;) {
        const int n = ::epoll_wait(d->epollFd, events, WorkerEvents, -1);
        if (d->stopRequested.load(std::memory_order_acquire))
            return; // stop() ends the connections and forgets what waits
        for (int i = 0; i < n; ++i) {
            const quint64 tag = events[i].data.u64;
            const unsigned ev = events[i].events;
            switch (tag) {
            case StopTag:
                return;
            case ResumeTag:
                // Drained before the list is taken: a record listed after
                // this writes again and wakes a worker of its own.
                drain(d->resumeFd);
                {
                    std::lock_guard<std::mutex> lock(d->resumeMutex);
                    resumes.swap(d->resumeList);
                }
                for (HX2TcpSocket *socket : resumes)
                    socket->run();
                resumes.clear();
                continue;
            case ScanTag:
                drain(d->scanFd);
                idleScan();
                continue;
            case RetryTag:
                drain(d->retryFd);
                acceptAll();
                continue;
            case ListenTag:
                if (ev & EPOLLIN)
                    acceptAll();
                else if (ev & (EPOLLERR | EPOLLHUP))
                    epollCtlDel(d->listenFd); // nothing more is accepted; connections go on
                continue;
            default:
                break;
            }
            HX2TcpSocket::Event e;
            if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
                e.type = HX2TcpSocket::Readable | ((ev & (EPOLLRDHUP | EPOLLHUP)) ? HX2TcpSocket::PeerClosed : 0);
            else if (ev & EPOLLOUT)
                e.type = HX2TcpSocket::Writable;
            else if (ev & EPOLLERR)
                e.type = HX2TcpSocket::Failed;
            else
                continue;
            const int fd = int(tag & 0xffffffffu);
            e.generation = quint32(tag >> 32);
            if (fd < 0)
                continue;
            // The descriptor's record: it may already serve a newer
            // connection, which the generation tells apart.
            HX2TcpSocket *socket = size_t(fd) < records.size() ? records[size_t(fd)] : nullptr;
            if (!socket) {
                {
                    std::lock_guard<std::mutex> lock(d->tableMutex);
                    socket = d->sockets.value(fd);
                }
                if (!socket)
                    continue;
                if (size_t(fd) >= records.size())
                    records.resize(size_t(fd) + 1, nullptr);
                records[size_t(fd)] = socket;
            }
            socket->post(e);
        }
    }
}
