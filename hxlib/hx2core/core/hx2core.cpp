/*
 * Holds what the whole program shares about itself in one private object: the logger, a debug
 * flag, a system id and two directories. The constructor fixes appDir from the executable's
 * location and picks etcDir once; the application may replace etcDir or systemId later. The debug
 * flag is a relaxed atomic, while the id and directories are copied out under one mutex so any
 * thread can read them. The static members only forward to the event dispatcher and to
 * HX2OutputBudget.
 */
#include "hx2core.h"

#include "hx2eventdispatcher.h"
#include "hx2logger.h"
#include "hx2outputbudget.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <mutex>

class HX2CorePrivate
{
public:
    HX2Logger logger;
    std::atomic<bool> debug{false};
    // Set while the application starts and read from any thread later.
    mutable std::mutex mutex;
    QString systemId;
    QDir appDir;
    QDir etcDir;
};

namespace {

QString executableDir()
{
    // Qt's answer is used whenever an application object exists.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // No application object (yet): ask the kernel where the program is.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

} // namespace

HX2Core::HX2Core() : d(std::make_unique<HX2CorePrivate>())
{
    d->appDir = QDir(executableDir());
    const QString etc = d->appDir.filePath(QStringLiteral("etc"));
    // A missing "etc" beside the executable falls back to the writable local data location.
    if (QFileInfo(etc).isDir())
        d->etcDir = QDir(etc);
    else
        d->etcDir = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

HX2Core::~HX2Core() = default;

HX2Logger *HX2Core::logger() const
{
    return &d->logger;
}

bool HX2Core::debug() const
{
    // Relaxed is enough: the flag orders no other data.
    return d->debug.load(std::memory_order_relaxed);
}

void HX2Core::setDebug(bool debug)
{
    d->debug.store(debug, std::memory_order_relaxed);
}

QString HX2Core::systemId() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->systemId;
}

void HX2Core::setSystemId(const QString &systemId)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->systemId = systemId;
}

QDir HX2Core::appDir() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->appDir;
}

QDir HX2Core::etcDir() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->etcDir;
}

void HX2Core::setEtcDir(const QDir &dir)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->etcDir = dir;
}

bool HX2Core::installEventDispatcher()
{
    auto *dispatcher = new HX2EventDispatcher;
    // An unusable dispatcher is deleted here, so Qt keeps its own loop.
    if (!dispatcher->isValid()) {
        delete dispatcher;
        return false;
    }
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
}

qint64 HX2Core::unsentLimit() { return HX2OutputBudget::limit(); }

qint64 HX2Core::defaultUnsentLimit() { return HX2OutputBudget::DefaultLimit; }

void HX2Core::setUnsentLimit(qint64 bytes) { HX2OutputBudget::setLimit(bytes); }
