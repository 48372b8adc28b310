#include "appdata.h"

#include "hx2codes.h"
#include "appcodes.h"
#include "applogger.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "hx2file.h"
#include "hx2localserver.h"
#include "hx2logger.h"
#include "httptransponder.h"
#include "hx2log.h"
#include "hx2sessiondb.h"
#include "hx2tcpserver.h"
#include "hx2utils.h"
#include "hx2worker.h"
#include "productrouter.h"
#include "requestrouter.h"
#include "routertree.h"
#include "websocketclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char G_APP_NAME[] = "hx20vov";

AppData *g_appData = nullptr;

std::atomic<bool> g_quitting{false};
int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: set the flag and wake the main thread,
// which prints and ends the event loop.
void onSignal(int sig)
{
    if (sig != SIGINT && sig != SIGTERM)
        return;  // SIGHUP and SIGPIPE do not end the agent
    g_quitting.store(true);
    const int saved = errno;
    const char byte = 'q';
    if (g_signalPipe[1] >= 0)
        (void)::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// A handler rather than SIG_IGN, so that tools started by the agent get the
// default dispositions back when they exec.
void installHandler(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

// The HTTP/WebSocket servers: the running one and those that were replaced
// and still answer for a while.  Shared with the threads that retire them.
//
// Switches, retirements and the final stop run one at a time ("busy").  A
// server is only ever stopped outside the lock, since stopping joins its
// threads and one of them may be waiting here for its own switch; such a
// waiter gives up (9999) when the server it came through is the one being
// stopped.
struct HttpServers
{
    struct Retired
    {
        quint64 id = 0;
        HX2TcpServer *server = nullptr;
    };

    std::mutex lock;
    std::condition_variable changed;
    bool busy = false;
    QList<const HX2TcpService *> stopping;
    HX2TcpServer *current = nullptr;
    QList<Retired> retired;
    quint64 nextId = 1;
    std::atomic<quint16> port{0};
    QString address;

    // Waits for the turn; false when the caller's own server is being stopped.
    bool enter(std::unique_lock<std::mutex> &locked, const HX2TcpService *caller)
    {
        while (busy) {
            if (caller && stopping.contains(caller))
                return false;
            changed.wait(locked);
        }
        busy = true;
        return true;
    }

    void leave(std::unique_lock<std::mutex> &locked)
    {
        busy = false;
        stopping.clear();
        changed.notify_all();
        locked.unlock();
    }

    // Stops and deletes the servers while holding the turn, the lock released.
    void stopServers(std::unique_lock<std::mutex> &locked, const QList<HX2TcpServer *> &servers)
    {
        for (HX2TcpServer *server : servers)
            stopping.append(server->service());
        changed.notify_all();
        locked.unlock();
        qDeleteAll(servers);
        locked.lock();
    }
};

// How long a replaced server goes on answering.
constexpr int RetireDelayMs = 5000;

// The thread that ends a replaced server once its time is up.
void retireServer(std::shared_ptr<HttpServers> servers, quint64 id)
{
    for (int waited = 0; waited < RetireDelayMs; waited += 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::unique_lock<std::mutex> locked(servers->lock);
    servers->enter(locked, nullptr);
    HX2TcpServer *server = nullptr;
    for (int i = 0; i < servers->retired.size(); ++i) {
        if (servers->retired.at(i).id == id) {
            server = servers->retired.takeAt(i).server;
            break;
        }
    }
    // Gone already when a switch needed its port back.
    if (server)
        servers->stopServers(locked, {server});
    servers->leave(locked);
}

// The channel's time limits, which the configuration's "channel" object may
// only shorten (tests run them in seconds): each value is taken between
// 100 ms and the built-in one; the eviction age may also be longer, up to a
// minute, as it protects newcomers rather than the agent.  The rate floor
// may only be raised, and the budget of unsent replies ("outputBudgetMiB",
// the whole process's) only lowered, to 1 MiB at the least.
HX2LocalServer::Limits channelLimits(const QJsonObject &channel)
{
    HX2LocalServer::Limits limits;
    const auto take = [&channel](const char *key, int &value, int most) {
        const QJsonValue given = channel.value(QLatin1String(key));
        if (given.isDouble())
            value = int(qBound(100.0, given.toDouble(), double(most)));
    };
    take("stallMs", limits.stallMs, limits.stallMs);
    take("idleMs", limits.idleMs, limits.idleMs);
    take("floorGraceMs", limits.floorGraceMs, limits.floorGraceMs);
    take("floorWindowMs", limits.floorWindowMs, limits.floorWindowMs);
    take("evictIdleMs", limits.evictIdleMs, 60000);
    const QJsonValue floor = channel.value(QLatin1String("floorBytesPerSecond"));
    if (floor.isDouble())
        limits.floorBytesPerSecond = qint64(qBound(double(limits.floorBytesPerSecond), floor.toDouble(), 1e9));
    return limits;
}

} // namespace

class AppDataPrivate
{
public:
    explicit AppDataPrivate(AppData *app) : services(servicesOf(app)), routers(services) {}

    // What the routers take from the application (EkServices).  The
    // functions call on the application object, which is never destroyed.
    EkServices servicesOf(AppData *app)
    {
        EkServices s(claims);
        s.quit = &g_quitting;
        s.sessions = &sessionDb;
        s.accessGroup = [this] { return localServer.peerGroup(); };
        s.relisten = [app](int port) { return app->httpRelisten(port); };
        s.record = [this, app](const QString &module, const QString &method, int level, int code, const QString &content,
                               const QString &description) {
            appLogger.write(app->systemId(), module, method, level, code, content, description);
        };
        return s;
    }

    // The process's one registry of claimed devices, handed to every
    // subsystem that changes disks.
    EkDeviceClaims claims;
    EkDisk disk;
    AppLogger appLogger;
    HX2SessionDb sessionDb;
    QDir systemDir{QString()};
    const EkServices services;
    RouterTree routers;
    // Not in the tree: no client reaches product_info.
    ProductRouter productRouter;
    QString localName;
    HX2LocalServer localServer;
    HX2TcpServer redirectServer;
    std::shared_ptr<HttpServers> http = std::make_shared<HttpServers>();
    // What the front end serves, read by its connections' threads.
    mutable std::mutex frontLock;
    WebSocketClient::Settings front;
    // What each connection of the front end is handed.
    std::shared_ptr<const WebSocketClient::Front> webFront;
    QSocketNotifier *signalNotifier = nullptr;
};

AppData::AppData(QObject *parent) : QObject(parent), d(new AppDataPrivate(this))
{
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        d->signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(d->signalNotifier, &QSocketNotifier::activated, this, &AppData::onSignalPipe);
    }
    installHandler(SIGHUP);
    installHandler(SIGPIPE);
    installHandler(SIGTERM);

    setSystemId(QString::fromLatin1(G_APP_NAME));
    setEtcDir(QDir(QStringLiteral("/etc/hx20vov")));
    logger()->setFilePath(QStringLiteral("/var/log/") + QString::fromLatin1(G_APP_NAME) + QStringLiteral(".log"));

    connect(&d->disk, &EkDisk::onHotplug, this, &AppData::onDiskHotplug);

    d->localServer.setRouter(d->routers.top());

    auto front = std::make_shared<WebSocketClient::Front>();
    front->serve = [this](int protocol, const QString &address, QJsonObject &reply, const QJsonObject &command,
                          HX2Cabinet *cabinet) { return doSlot(protocol, address, reply, command, cabinet); };
    front->settings = [this] {
        std::lock_guard<std::mutex> locked(d->frontLock);
        WebSocketClient::Settings settings = d->front;
        settings.debug = debug();
        return settings;
    };
    d->webFront = front;

    d->redirectServer.setTimeout(15000);
    d->redirectServer.setNewClientMethod([this](HX2TcpSocket *socket) {
        return new HttpTransponder(socket, [this] { return httpPort(); });
    });

    installHandler(SIGINT);
}

AppData::~AppData() = default;

AppData *AppData::creator()
{
    if (!g_appData)
        g_appData = new AppData(nullptr);
    return g_appData;
}

void AppData::timerEvent(QTimerEvent *event) { Q_UNUSED(event); }

bool AppData::quitting() const { return g_quitting.load(); }

const std::atomic<bool> &AppData::quitFlag() const { return g_quitting; }

QString AppData::localName() const { return d->localName; }

HX2LocalServer *AppData::localServer() const { return &d->localServer; }

AppLogger *AppData::appLogger() const { return &d->appLogger; }

HX2SessionDb *AppData::sessionDb() const { return &d->sessionDb; }

EkDeviceClaims AppData::claims() const { return d->claims; }

RequestRouter *AppData::requestRouter() const { return d->routers.top(); }

HX2TcpServer *AppData::redirectServer() const { return &d->redirectServer; }

quint16 AppData::httpPort() const { return d->http->port.load(); }

QString AppData::webRoot() const
{
    std::lock_guard<std::mutex> locked(d->frontLock);
    return d->front.webRoot;
}

void AppData::setWebRoot(const QString &path)
{
    std::lock_guard<std::mutex> locked(d->frontLock);
    d->front.webRoot = path;
}

QStringList AppData::indexNames() const
{
    std::lock_guard<std::mutex> locked(d->frontLock);
    return d->front.indexNames;
}

void AppData::setIndexNames(const QStringList &names)
{
    std::lock_guard<std::mutex> locked(d->frontLock);
    d->front.indexNames = names;
}

QString AppData::apiPath() const
{
    std::lock_guard<std::mutex> locked(d->frontLock);
    return d->front.apiPath;
}

void AppData::setApiPath(const QString &path)
{
    std::lock_guard<std::mutex> locked(d->frontLock);
    d->front.apiPath = path;
}

void AppData::setHttpAddress(const QString &address)
{
    std::lock_guard<std::mutex> locked(d->http->lock);
    d->http->address = address;
}

HX2TcpServer *AppData::newHttpListen(quint16 port)
{
    QString address;
    {
        std::lock_guard<std::mutex> locked(d->http->lock);
        address = d->http->address;
    }
    auto *server = new HX2TcpServer(nullptr);
    server->setTimeout(60000);
    const std::shared_ptr<const WebSocketClient::Front> front = d->webFront;
    server->setNewClientMethod([front](HX2TcpSocket *socket) { return new WebSocketClient(socket, front); });
    if (!server->start(port, address)) {
        delete server;
        return nullptr;
    }
    return server;
}

int AppData::httpRelisten(int port)
{
    if (port < 1 || port > 65535)
        return HX2Codes::ToolFailed;
    HttpServers &http = *d->http;
    const HX2TcpService *caller = WebSocketClient::dispatchingService();
    std::unique_lock<std::mutex> locked(http.lock);
    if (!http.enter(locked, caller))
        return HX2Codes::ToolFailed;
    if (http.current && http.current->port() == port) {
        http.leave(locked);
        return AppCodes::SamePort;
    }
    // A replaced server still answering on the port gives it back first.
    for (int i = 0; i < http.retired.size(); ++i) {
        HX2TcpServer *lingering = http.retired.at(i).server;
        if (lingering->port() != port)
            continue;
        if (lingering->service() == caller) {
            // It cannot be stopped from one of its own connections.
            http.leave(locked);
            return HX2Codes::ToolFailed;
        }
        http.retired.removeAt(i);
        http.stopServers(locked, {lingering});
        break;
    }
    locked.unlock();
    HX2TcpServer *server = newHttpListen(quint16(port));
    locked.lock();
    if (!server) {
        http.leave(locked);
        return HX2Codes::ToolFailed;
    }
    HX2TcpServer *old = http.current;
    http.current = server;
    http.port.store(quint16(server->port()));
    quint64 retiredId = 0;
    if (old) {
        retiredId = http.nextId++;
        http.retired.append(HttpServers::Retired{retiredId, old});
    }
    const quint16 newPort = http.port.load();
    http.leave(locked);

    if (HX2Logger *log = HX2Logger::i()) {
        const QString line = log->write(HX2Logger::Info, QString(), QString(), 0, "%s",
                                        qUtf8Printable(QStringLiteral("http 侦听端口已切换到: ") + QString::number(newPort)));
        QMutexLocker printLock(&PRINTMUTEX());
        PRINTLN(line);
    }
    // Without a thread of its own the replaced server stays until the next
    // switch to its port or the agent's stop.
    if (old && !HX2Worker::startDetached("ekhttpretire", &retireServer, d->http, retiredId))
        HX2Log("http").warn("%s", "replaced server kept: no thread");
    return 0;
}

void AppData::stop()
{
    {
        HttpServers &http = *d->http;
        std::unique_lock<std::mutex> locked(http.lock);
        http.enter(locked, nullptr);
        QList<HX2TcpServer *> servers;
        if (http.current)
            servers.append(http.current);
        for (const HttpServers::Retired &r : qAsConst(http.retired))
            servers.append(r.server);
        http.current = nullptr;
        http.retired.clear();
        http.port.store(0);
        http.stopServers(locked, servers);
        http.leave(locked);
    }
    d->disk.stopHotplug();
    d->localServer.stop();
    d->localName.clear();
}

bool AppData::start()
{
    stop();

    QString configPath = QStringLiteral("/etc/hx20vov/config.json");
    const QStringList args = QCoreApplication::arguments();
    bool candidates = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (!candidates) {
            candidates = arg == QLatin1String("--cfg");
            continue;
        }
        const QString path = arg.contains(QLatin1Char('/')) ? arg : etcDir().absoluteFilePath(arg);
        const QFileInfo info(path);
        // Only a regular file counts: a directory of that name is no configuration.
        if (!info.isFile())
            continue;
        setEtcDir(info.absoluteDir());
        configPath = info.absoluteFilePath();
    }

    const QJsonObject config = HX2File::readJsonObject(configPath);
    if (config.isEmpty())
        return false;

    d->localName = config.value(QLatin1String("localname")).toString();
    d->localServer.setPeerGroup(config.value(QLatin1String("localgroup")).toString());
    const QJsonObject channel = config.value(QLatin1String("channel")).toObject();
    d->localServer.setLimits(channelLimits(channel));
    const QJsonValue unsent = channel.value(QLatin1String("outputBudgetMiB"));
    if (unsent.isDouble())
        setUnsentLimit(qint64(qBound(1.0, unsent.toDouble(), double(defaultUnsentLimit() >> 20))) << 20);
    if (!d->localName.isEmpty() && !d->localServer.start(d->localName))
        d->localName.clear();

    if (!d->localName.isEmpty()) {
        PRINT("系统标识: ");
        PRINTLN(systemId());
        PRINT("系统目录: ");
        PRINTLN(d->systemDir.absolutePath());
        PRINT("应用日志: ");
        PRINTLN(d->appLogger.database());
        PRINT("会话缓存: ");
        PRINTLN(d->sessionDb.database());
        PRINT("受控设备: ");
        PRINTLN(d->localName);
    }
    if (debug())
        PRINTLN(QStringLiteral("调试模式: 是"));
    logger()->setImmediate(false);
    return d->localServer.isListening();
}

bool AppData::doSlot(int protocol, const QString &address, QJsonObject &reply, const QJsonObject &command,
                     HX2Cabinet *cabinet)
{
    Q_UNUSED(protocol);
    Q_UNUSED(address);
    return d->routers.top()->doSlot(reply, command, cabinet);
}

void AppData::onSignalPipe()
{
    char buf[64];
    bool quit = false;
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0)
        quit = true;
    if (quit && g_quitting.load()) {
        PRINTLN(QStringLiteral("Wait for quit ..."));
        QCoreApplication::quit();
    }
}
