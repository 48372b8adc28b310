#include "appdata.h"

#include "applogger.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "ekdiskrouter.h"
#include "eklvmrouter.h"
#include "ekraidrouter.h"
#include "ekstoragerouter.h"
#include "hx2file.h"
#include "hx2localserver.h"
#include "hx2logger.h"
#include "hx2sessiondb.h"
#include "hx2utils.h"
#include "productrouter.h"
#include "requestrouter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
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

} // namespace

class AppDataPrivate
{
public:
    // The process's one registry of claimed devices, handed to every
    // subsystem that changes disks.
    EkDeviceClaims claims;
    EkDisk disk;
    AppLogger appLogger;
    HX2SessionDb sessionDb;
    QDir systemDir{QString()};
    RequestRouter requestRouter;
    EkDiskRouter diskRouter;
    EkRaidRouter raidRouter{claims};
    EkLvmRouter lvmRouter{claims};
    EkStorageRouter storageRouter;
    ProductRouter productRouter;
    QString localName;
    HX2LocalServer localServer;
    QSocketNotifier *signalNotifier = nullptr;
};

AppData::AppData(QObject *parent) : QObject(parent), d(new AppDataPrivate)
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

    d->requestRouter.add(&d->raidRouter);
    d->requestRouter.add(&d->lvmRouter);
    d->requestRouter.add(&d->diskRouter);
    d->requestRouter.add(&d->storageRouter);
    d->localServer.add(&d->requestRouter);

    installHandler(SIGINT);
}

AppData::~AppData() { delete d; }

AppData *AppData::creator()
{
    if (!g_appData)
        g_appData = new AppData(nullptr);
    return g_appData;
}

AppData *IAppData() { return g_appData; }

void AppData::timerEvent(QTimerEvent *event) { Q_UNUSED(event); }

bool AppData::quitting() const { return g_quitting.load(); }

QString AppData::localName() const { return d->localName; }

HX2LocalServer *AppData::localServer() const { return &d->localServer; }

AppLogger *AppData::appLogger() const { return &d->appLogger; }

HX2SessionDb *AppData::sessionDb() const { return &d->sessionDb; }

EkDeviceClaims AppData::claims() const { return d->claims; }

void AppData::stop()
{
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
    return d->requestRouter.doSlot(reply, command, cabinet);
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
