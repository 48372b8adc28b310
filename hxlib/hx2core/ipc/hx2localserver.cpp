#include "hx2localserver.h"

#include "hx2descriptors.h"
#include "hx2jsonparser.h"
#include "hx2localclient.h"
#include "hx2logger.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QSocketNotifier>
#include <QTimer>

#include <utility>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <vector>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace {

// How long accepting rests after the system refused a descriptor or memory.
constexpr int AcceptRetryMs = 100;
// At most one log line per this many milliseconds about refused connections.
constexpr qint64 WarnEveryMs = 60000;
// How long a command may keep the connections unread before the time is
// credited to their frames (a socket's buffer holds a second's worth at the
// floor several times over).
constexpr qint64 UnreadAllowanceMs = 1000;

bool socketAddress(const QByteArray &path, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= static_cast<int>(sizeof(addr.sun_path)))
        return false;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// Makes room at `path` for a new socket.  Only a socket nobody listens on
// any more (left behind by a run that did not end cleanly) is removed: a
// live server keeps its name, and whatever is not a socket is someone's
// file (false either way).
bool clearStaleSocket(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode))
        return false;
    sockaddr_un addr;
    if (!socketAddress(path, addr))
        return false;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const int rc = ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::close(probe);
    if (rc == 0 || err != ECONNREFUSED)
        return false;  // answered, busy (EAGAIN), or cannot be told: not ours to remove
    return ::unlink(path.constData()) == 0 || errno == ENOENT;
}

} // namespace

class HX2LocalServerPrivate
{
public:
    int listenFd = -1;
    QSocketNotifier *acceptor = nullptr;
    QTimer acceptRetry;
    QTimer sweep;
    // Kept open so that, out of descriptors, a pending connection can still
    // be taken and closed instead of waiting in the queue.
    int spareFd = -1;
    QByteArray spareInput;  // see recycleInput()
    // Serves the commands; none: every command answers 9972.
    HX2TodoRouter *router = nullptr;
    QString name;
    QByteArray path;
    dev_t dev = 0;
    ino_t ino = 0;
    QString peerGroup;
    qint64 peerGid = -1;
    QList<HX2LocalClient *> clients;
    QList<HX2LocalClient *> waiting;
    // Connections whose first command waits while unsent replies crowd
    // the output budget: one of them runs per pass of the event loop (see
    // deferFirstCommand()).
    QList<HX2LocalClient *> newcomers;
    bool newcomerQueued = false;
    HX2LocalServer::Limits limits;
    int maxClients = 1;
    qint64 buffered = 0;
    qint64 lastWarning = LLONG_MIN / 2;
    qint64 lastSweep = 0;
    // Clients the output budget asked to give way (from any thread).
    struct GivingWay
    {
        std::mutex mutex;
        std::vector<std::pair<HX2LocalClient *, quint64>> clients;
        std::atomic<int> count{0};
    };
    const std::unique_ptr<GivingWay> givingWay{new GivingWay};
    // Last of the members: it ends its thread before the clients go.
    std::unique_ptr<HX2JsonParser> parser;

    void computeMaxClients()
    {
        // The room below the descriptor limit is shared with the program's
        // other servers; this one's own cap is within it.
        const int room = HX2Descriptors::measure(limits.descriptorReserve);
        maxClients = limits.maxClients > 0 ? qMin(limits.maxClients, room) : room;
    }

    void warn(const char *what, int err)
    {
        const qint64 now = HX2LocalClient::monotonicMs();
        if (now - lastWarning < WarnEveryMs)
            return;
        lastWarning = now;
        if (HX2Logger *logger = HX2Logger::i())
            logger->write(HX2Logger::Warn, QStringLiteral("LOCAL"), QString(), 0, "%s (%d connections, at most %d): %s",
                          what, clients.size(), maxClients, err ? std::strerror(err) : "limit");
    }
};

HX2LocalServer::HX2LocalServer(QObject *parent) : QObject(parent), d(new HX2LocalServerPrivate)
{
    d->acceptRetry.setSingleShot(true);
    d->acceptRetry.setInterval(AcceptRetryMs);
    connect(&d->acceptRetry, &QTimer::timeout, this, [this] {
        if (d->acceptor)
            d->acceptor->setEnabled(true);
    });
    connect(&d->sweep, &QTimer::timeout, this, &HX2LocalServer::onSweep);
    setLimits(d->limits);
}

HX2LocalServer::~HX2LocalServer()
{
    stop();
    const QList<HX2LocalClient *> clients = d->clients;
    d->clients.clear();
    d->waiting.clear();
    d->newcomers.clear();
    for (int i = 0; i < clients.size(); ++i)
        HX2Descriptors::closed();
    // No parse comes back to a client that has gone.
    d->parser.reset();
    qDeleteAll(clients);
    d.reset();
}

bool HX2LocalServer::start(const QString &name)
{
    if (isListening())
        return true;

    // A plain name lives in the temporary directory, a path where it says.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un addr;
    if (!socketAddress(native, addr))
        return false;

    // Once more after a name in use, which may be a stale socket.
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        if (!clearStaleSocket(native))
            return false;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            const int err = errno;
            ::close(fd);
            fd = -1;
            if (err != EADDRINUSE)
                return false;
        }
    }
    if (fd < 0)
        return false;
    struct stat st {};
    // Every local user may reach the socket; who may talk is decided per
    // connection from the peer's credentials.
    if (::chmod(native.constData(), 0777) != 0 || ::lstat(native.constData(), &st) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        ::unlink(native.constData());
        return false;
    }
    d->listenFd = fd;
    d->path = native;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    d->name = name;
    d->acceptor = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(d->acceptor, &QSocketNotifier::activated, this, &HX2LocalServer::onConnection);
    d->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    d->computeMaxClients();
    return true;
}

void HX2LocalServer::stop()
{
    if (d->listenFd < 0)
        return;
    d->acceptRetry.stop();
    d->acceptor->setEnabled(false);
    d->acceptor->deleteLater();
    d->acceptor = nullptr;
    ::close(d->listenFd);
    d->listenFd = -1;
    if (d->spareFd >= 0)
        ::close(d->spareFd);
    d->spareFd = -1;
    // The socket goes with the server, unless it is no longer the one this
    // server made.
    struct stat st {};
    if (::lstat(d->path.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == d->dev && st.st_ino == d->ino)
        ::unlink(d->path.constData());
}

void HX2LocalServer::setRouter(HX2TodoRouter *router) { d->router = router; }

HX2TodoRouter *HX2LocalServer::router() const { return d->router; }

QString HX2LocalServer::name() const { return d->name; }

bool HX2LocalServer::isListening() const { return d->listenFd >= 0; }

void HX2LocalServer::setPeerGroup(const QString &group)
{
    d->peerGroup = group;
    d->peerGid = -1;
    if (group.isEmpty())
        return;
    const QByteArray groupName = group.toLocal8Bit();
    std::vector<char> buf(16384);
    struct group gr;
    struct group *found = nullptr;
    int rc;
    while ((rc = ::getgrnam_r(groupName.constData(), &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc == 0 && found) {
        d->peerGid = found->gr_gid;
    } else if (HX2Logger *logger = HX2Logger::i()) {
        logger->write(HX2Logger::Warn, QStringLiteral("LOCAL"), QString(), 0,
                      "group \"%s\" not found: only root may use the local socket", groupName.constData());
    }
}

QString HX2LocalServer::peerGroup() const { return d->peerGroup; }

void HX2LocalServer::setLimits(const Limits &limits)
{
    d->limits = limits;
    const int shortest = qMin(qMin(limits.stallMs, limits.idleMs), qMin(limits.floorGraceMs, limits.floorWindowMs));
    d->sweep.setInterval(qBound(50, shortest / 4, 1000));
    if (isListening())
        d->computeMaxClients();
}

const HX2LocalServer::Limits &HX2LocalServer::limits() const { return d->limits; }

int HX2LocalServer::maxClients() const { return d->maxClients; }

qint64 HX2LocalServer::bufferedInput() const { return d->buffered; }

void HX2LocalServer::outputGivesWay(HX2LocalClient *client, quint64 serial)
{
    HX2LocalServerPrivate::GivingWay &g = *d->givingWay;
    std::lock_guard<std::mutex> lock(g.mutex);
    g.clients.emplace_back(client, serial);
    g.count.store(int(g.clients.size()), std::memory_order_release);
}

void HX2LocalServer::closeGivenWay()
{
    HX2LocalServerPrivate::GivingWay &g = *d->givingWay;
    if (g.count.load(std::memory_order_acquire) == 0)
        return;
    std::vector<std::pair<HX2LocalClient *, quint64>> asked;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        asked.swap(g.clients);
        g.count.store(0, std::memory_order_release);
    }
    // A client that has gone meanwhile is not mistaken for a newer one at
    // the same address: its serial tells them apart.
    for (const auto &a : asked) {
        if (d->clients.contains(a.first) && a.first->serial() == a.second)
            clientClosed(a.first);
    }
}

bool HX2LocalServer::parseAway(HX2LocalClient *client, const QByteArray &input, int offset, int length)
{
    if (!d->parser)
        d->parser.reset(new HX2JsonParser);
    const quint64 serial = client->serial();
    return d->parser->parse(input, offset, length,
                            [this, client, serial](const QJsonDocument &doc, const QJsonParseError &error) {
                                if (d->clients.contains(client) && client->serial() == serial)
                                    client->parsed(doc, error);
                                else if (d->parser && doc.isObject())
                                    d->parser->release(doc.object());
                            });
}

void HX2LocalServer::releaseAway(QJsonObject &&command)
{
    if (d->parser)
        d->parser->release(std::move(command));
    else
        command = QJsonObject();
}

void HX2LocalServer::clientClosed(HX2LocalClient *client)
{
    d->waiting.removeAll(client);
    d->newcomers.removeAll(client);
    const bool listed = d->clients.removeAll(client) > 0;
    client->shutdown();
    if (listed) {
        HX2Descriptors::closed();
        client->deleteLater();
    }
}

int HX2LocalServer::clientCount() const { return d->clients.size(); }

// While unsent replies crowd the output budget, a connection's first
// command waits its turn here, and the newcomers run one per pass of the
// event loop.  A peer that floods the agent with commands whose replies it
// never reads comes as many new connections, each of whose first command
// runs before it can be known as one that does not read: in one pass they
// would all run before the connections already served (a client that reads
// its replies) got another turn.
void HX2LocalServer::deferFirstCommand(HX2LocalClient *client)
{
    if (d->newcomers.contains(client))
        return;
    d->newcomers.append(client);
    queueNewcomer();
}

void HX2LocalServer::queueNewcomer()
{
    if (d->newcomerQueued || d->newcomers.isEmpty())
        return;
    d->newcomerQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            d->newcomerQueued = false;
            if (d->newcomers.isEmpty())
                return;
            HX2LocalClient *client = d->newcomers.takeFirst();
            client->firstCommandMayRun();
            queueNewcomer();
        },
        Qt::QueuedConnection);
}

qint64 HX2LocalServer::smallShare() const { return d->limits.inputBudget / 4; }

qint64 HX2LocalServer::grantInput(qint64 want, qint64 atLeast, bool big)
{
    const qint64 keep = big ? smallShare() : 0;
    if (atLeast > d->limits.inputBudget - keep)
        return -1;
    const qint64 room = d->limits.inputBudget - d->buffered - keep;
    if (room < atLeast)
        return 0;
    const qint64 granted = qMin(want, room);
    d->buffered += granted;
    return granted;
}

void HX2LocalServer::recycleInput(QByteArray &&buffer, qint64 most)
{
    if (d->spareInput.capacity() == 0 && buffer.capacity() <= most && buffer.isDetached())
        d->spareInput = std::move(buffer);
    buffer = QByteArray();
}

QByteArray HX2LocalServer::takeInputBuffer() { return std::exchange(d->spareInput, QByteArray()); }

void HX2LocalServer::releaseInput(qint64 bytes)
{
    d->buffered -= bytes;
    qint64 room = d->limits.inputBudget - d->buffered;
    for (auto it = d->waiting.begin(); it != d->waiting.end();) {
        HX2LocalClient *client = *it;
        if (client->budgetRoomNeeded() > room) {
            ++it;
            continue;
        }
        room -= client->budgetNeeded();
        it = d->waiting.erase(it);
        client->resume();
    }
}

void HX2LocalServer::commandTook(qint64 ms)
{
    // One command held the thread this long and no connection was read
    // meanwhile.  A peer's socket holds what it sends for a while; beyond
    // that the time does not count against its frame's floor and deadline.
    const qint64 unread = ms - UnreadAllowanceMs;
    if (unread <= 0)
        return;
    for (HX2LocalClient *client : qAsConst(d->clients))
        client->creditFrame(unread);
}

void HX2LocalServer::waitForInput(HX2LocalClient *client)
{
    if (!d->waiting.contains(client))
        d->waiting.append(client);
}

bool HX2LocalServer::evictIdle(bool forRoot)
{
    const qint64 now = HX2LocalClient::monotonicMs();
    HX2LocalClient *oldest = nullptr;
    qint64 longest = -1;
    // Root's newcomer is not refused while another peer holds a place: the
    // one of those longest without a command gives way, however short that
    // is, when no connection has been idle the full time.
    HX2LocalClient *other = nullptr;
    qint64 otherLongest = -1;
    for (HX2LocalClient *client : qAsConst(d->clients)) {
        const qint64 idle = client->evictableIdleMs(now);
        if (idle >= d->limits.evictIdleMs && idle > longest) {
            oldest = client;
            longest = idle;
        }
        if (forRoot && client->peerUid() != 0 && idle >= 0 && idle > otherLongest) {
            other = client;
            otherLongest = idle;
        }
    }
    if (!oldest)
        oldest = other;
    if (!oldest)
        return false;
    clientClosed(oldest);
    return true;
}

void HX2LocalServer::onSweep()
{
    // Asked to give way by a writer of another thread (the TCP servers').
    closeGivenWay();
    const qint64 now = HX2LocalClient::monotonicMs();
    const qint64 since = now - d->lastSweep;
    d->lastSweep = now;
    const QList<HX2LocalClient *> clients = d->clients;
    for (HX2LocalClient *client : clients) {
        if (client->stalled(now, d->limits.stallMs) || client->overdue(now, since))
            clientClosed(client);
    }
    if (d->clients.isEmpty())
        d->sweep.stop();
}

void HX2LocalServer::onConnection()
{
    while (d->listenFd >= 0) {
        const int fd = ::accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            if (err == EMFILE || err == ENFILE) {
                // Out of descriptors: an idle partial frame or a silent
                // connection gives its place, or the newcomer is taken with
                // the spare and closed.
                if (evictIdle(false))
                    continue;
                if (d->spareFd >= 0) {
                    ::close(d->spareFd);
                    const int excess = ::accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (excess >= 0)
                        ::close(excess);
                    d->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    d->warn("local socket: out of descriptors, connection closed", err);
                    if (excess >= 0)
                        continue;
                }
            }
            // Whatever the system refuses now, the server keeps listening and
            // tries again shortly (a listener that stays readable must not
            // make this loop spin).
            d->warn("local socket: cannot accept a connection now", err);
            d->acceptor->setEnabled(false);
            d->acceptRetry.start();
            return;
        }

        struct ucred cred {};
        socklen_t len = sizeof(cred);
        bool allowed = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        if (allowed && cred.uid != 0) {
            // What the peer holds, not what the group database says about
            // its user: its gid and its supplementary groups.
            allowed = d->peerGid >= 0 && cred.gid == gid_t(d->peerGid);
            if (!allowed && d->peerGid >= 0) {
                std::vector<gid_t> groups(64);
                len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
                int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
                if (rc != 0 && errno == ERANGE) {
                    groups.resize(len / sizeof(gid_t));
                    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
                }
                if (rc == 0) {
                    groups.resize(len / sizeof(gid_t));
                    allowed = std::find(groups.begin(), groups.end(), gid_t(d->peerGid)) != groups.end();
                }
            }
        }
        if (!allowed) {
            ::close(fd);
            continue;
        }
        if ((d->clients.size() >= d->maxClients || !HX2Descriptors::hasRoom()) && !evictIdle(cred.uid == 0)) {
            ::close(fd);  // the excess is closed at once, never left queued
            d->warn("local socket: connection limit reached, connection closed", 0);
            continue;
        }
        if (!HX2Descriptors::tryOpen()) {
            ::close(fd);  // another server took the room meanwhile
            d->warn("local socket: connection limit reached, connection closed", 0);
            continue;
        }
        auto *client = new HX2LocalClient(this, fd, cred.uid);
        d->clients.append(client);
        client->initialize();
        if (!d->sweep.isActive()) {
            d->lastSweep = HX2LocalClient::monotonicMs();
            d->sweep.start();
        }
    }
}
