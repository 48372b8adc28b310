#include "hx2eventdispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// Qt's own count of the events posted to every thread and not yet sent.
Q_CORE_EXPORT uint qGlobalPostedEventsCount();

namespace {

// Ready descriptors taken from the kernel in one pass.
constexpr int MaxReady = 64;

qint64 nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Timer
{
    int id;
    int interval;  // milliseconds
    Qt::TimerType type;
    QObject *object;
    qint64 due;    // nanoseconds of the monotonic clock
    bool firing;   // its handler runs now (in this pass or one around it)
};

// The notifiers of one descriptor, and the events the epoll set holds for it.
struct Watch
{
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
    QSocketNotifier *exception = nullptr;
    uint32_t armed = 0;

    uint32_t wanted() const
    {
        return (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u)
               | (exception ? uint32_t(EPOLLPRI) : 0u);
    }
    QSocketNotifier *&slot(QSocketNotifier::Type type)
    {
        return type == QSocketNotifier::Read ? read : type == QSocketNotifier::Write ? write : exception;
    }
};

} // namespace

class HX2EventDispatcherPrivate
{
public:
    int epfd = -1;
    int wakeFd = -1;
    // Whether awake() or aboutToBlock() may have a receiver, and whether
    // that is to be asked again at the next pass (Qt tells of a
    // disconnection while it holds the lock that the question takes).
    std::atomic<bool> heard{false};
    std::atomic<bool> recheck{false};
    std::atomic<bool> wakePending{false};
    std::atomic<bool> interrupted{false};
    std::unordered_map<int, Watch> watches;
    // Notifiers whose descriptor the kernel reported ready, not activated
    // yet; one that is unregistered meanwhile leaves the list.
    std::vector<QSocketNotifier *> pending;
    std::vector<Timer> timers;

    Timer *findTimer(int id)
    {
        for (Timer &t : timers) {
            if (t.id == id)
                return &t;
        }
        return nullptr;
    }

    // Hands the descriptor's wanted events to the kernel.  `force` asks
    // the kernel again even when nothing seems to change: a descriptor
    // closed under its notifiers has left the set without a word, and a new
    // notifier may come for the number when it is opened again.
    void arm(int fd, Watch &watch, bool force)
    {
        const uint32_t wanted = watch.wanted();
        if (wanted == watch.armed && !force)
            return;
        epoll_event ev{};
        ev.events = wanted;
        ev.data.fd = fd;
        if (wanted == 0) {
            // EBADF and ENOENT (closed already) are both fine here.
            ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        } else if (watch.armed == 0) {
            if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
                ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
        } else if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
            ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
        }
        watch.armed = wanted;
    }

    // Milliseconds until the next timer is due: 0 when one is, -1 when
    // there is none.  Rounded up, so that a pass never wakes before it.
    int timerWaitMs() const
    {
        if (timers.empty())
            return -1;
        qint64 next = LLONG_MAX;
        for (const Timer &t : timers) {
            if (!t.firing)
                next = qMin(next, t.due);
        }
        if (next == LLONG_MAX)
            return -1;
        const qint64 left = next - nowNs();
        if (left <= 0)
            return 0;
        return int(qMin<qint64>((left + 999999) / 1000000, INT_MAX));
    }

    void markReady(const epoll_event &ev)
    {
        const auto it = watches.find(ev.data.fd);
        if (it == watches.end())
            return;
        const Watch &watch = it->second;
        const uint32_t e = ev.events;
        const auto add = [this](QSocketNotifier *n) {
            if (n && std::find(pending.begin(), pending.end(), n) == pending.end())
                pending.push_back(n);
        };
        if (e & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))
            add(watch.read);
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            add(watch.write);
        if (e & EPOLLPRI)
            add(watch.exception);
    }

    int activateNotifiers()
    {
        int activated = 0;
        while (!pending.empty()) {
            QSocketNotifier *notifier = pending.front();
            pending.erase(pending.begin());
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
        return activated;
    }

    // Every timer due now, once, the earliest first.
    int activateTimers()
    {
        const qint64 now = nowNs();
        std::vector<std::pair<qint64, int>> due;
        for (const Timer &t : timers) {
            if (!t.firing && t.due <= now)
                due.emplace_back(t.due, t.id);
        }
        std::sort(due.begin(), due.end());
        int activated = 0;
        for (const auto &entry : due) {
            Timer *t = findTimer(entry.second);
            if (!t || t->firing)
                continue;  // killed, or started anew, by a handler before it
            const qint64 interval = qint64(t->interval) * 1000000;
            t->due += interval;
            const qint64 after = nowNs();
            if (t->due < after)
                t->due = after + interval;  // late: no burst to catch up
            t->firing = true;
            QObject *object = t->object;
            const int id = t->id;
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
            ++activated;
            if (Timer *still = findTimer(id))
                still->firing = false;
        }
        return activated;
    }

    void takeWakeUp()
    {
        wakePending.store(false, std::memory_order_release);
        eventfd_t value;
        ::eventfd_read(wakeFd, &value);
    }
};

HX2EventDispatcher::HX2EventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent), d(new HX2EventDispatcherPrivate)
{
    d->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    d->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->epfd >= 0 && d->wakeFd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = d->wakeFd;
        if (::epoll_ctl(d->epfd, EPOLL_CTL_ADD, d->wakeFd, &ev) != 0) {
            ::close(d->epfd);
            d->epfd = -1;
        }
    }
}

HX2EventDispatcher::~HX2EventDispatcher()
{
    if (d->epfd >= 0)
        ::close(d->epfd);
    if (d->wakeFd >= 0)
        ::close(d->wakeFd);
}

bool HX2EventDispatcher::isValid() const { return d->epfd >= 0 && d->wakeFd >= 0; }

bool HX2EventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // A signal nobody listens to costs nothing here: a pass of the busy
    // channel is short.
    d->interrupted.store(false, std::memory_order_relaxed);
    if (d->recheck.exchange(false, std::memory_order_acq_rel)) {
        d->heard.store(isSignalConnected(QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake))
                           || isSignalConnected(QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock)),
                       std::memory_order_release);
    }
    const bool heard = d->heard.load(std::memory_order_acquire);
    if (heard)
        emit awake();
    QCoreApplication::sendPostedEvents();
    if (d->interrupted.load(std::memory_order_relaxed))
        return false;

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !d->wakePending.load(std::memory_order_acquire);
    if (canWait && heard)
        emit aboutToBlock();
    if (d->interrupted.load(std::memory_order_relaxed))
        return false;

    int timeout = canWait ? -1 : 0;
    if (includeTimers && timeout != 0) {
        const int timerWait = d->timerWaitMs();
        if (timerWait >= 0)
            timeout = timerWait;
    }

    int events = 0;
    if (includeNotifiers && d->epfd >= 0) {
        epoll_event ready[MaxReady];
        const int n = ::epoll_wait(d->epfd, ready, MaxReady, timeout);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == d->wakeFd) {
                d->takeWakeUp();
                ++events;
            } else {
                d->markReady(ready[i]);
            }
        }
    } else if (d->wakeFd >= 0) {
        // Sockets are left alone in this pass; only a wake-up or a timer
        // ends the wait.
        pollfd wake{d->wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            d->takeWakeUp();
            ++events;
        }
    } else if (timeout != 0) {
        ::poll(nullptr, 0, timeout < 0 ? 1000 : timeout);
    }
    if (includeNotifiers)
        events += d->activateNotifiers();
    if (includeTimers)
        events += d->activateTimers();
    return events > 0;
}

void HX2EventDispatcher::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake)
        || signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock)) {
        d->heard.store(true, std::memory_order_release);
        // A pass asking at this moment may have missed the connection.
        d->recheck.store(true, std::memory_order_release);
    }
}

void HX2EventDispatcher::disconnectNotify(const QMetaMethod &signal)
{
    // Any signal, or all at once, may have lost its last receiver: the next
    // pass asks (Qt holds the lock that the question takes).
    Q_UNUSED(signal);
    d->recheck.store(true, std::memory_order_release);
}

bool HX2EventDispatcher::hasPendingEvents() { return qGlobalPostedEventsCount() > 0; }

void HX2EventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    if (fd < 0)
        return;
    Watch &watch = d->watches[fd];
    watch.slot(notifier->type()) = notifier;
    d->arm(fd, watch, true);
}

void HX2EventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    d->pending.erase(std::remove(d->pending.begin(), d->pending.end(), notifier), d->pending.end());
    const auto it = d->watches.find(fd);
    if (it == d->watches.end())
        return;
    QSocketNotifier *&slot = it->second.slot(notifier->type());
    if (slot != notifier)
        return;
    slot = nullptr;
    d->arm(fd, it->second, false);
    if (it->second.wanted() == 0)
        d->watches.erase(it);
}

void HX2EventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    if (timerId < 1 || interval < 0 || !object)
        return;
    d->timers.push_back(Timer{timerId, interval, timerType, object, nowNs() + qint64(interval) * 1000000, false});
}

bool HX2EventDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(d->timers.begin(), d->timers.end(), [timerId](const Timer &t) { return t.id == timerId; });
    if (it == d->timers.end())
        return false;
    d->timers.erase(it);
    return true;
}

bool HX2EventDispatcher::unregisterTimers(QObject *object)
{
    const auto end = std::remove_if(d->timers.begin(), d->timers.end(), [object](const Timer &t) { return t.object == object; });
    const bool any = end != d->timers.end();
    d->timers.erase(end, d->timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> HX2EventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer &t : d->timers) {
        if (t.object == object)
            list.append(TimerInfo(t.id, t.interval, t.type));
    }
    return list;
}

int HX2EventDispatcher::remainingTime(int timerId)
{
    const Timer *t = d->findTimer(timerId);
    if (!t)
        return -1;
    const qint64 left = t->due - nowNs();
    return left <= 0 ? 0 : int(qMin<qint64>((left + 999999) / 1000000, INT_MAX));
}

void HX2EventDispatcher::wakeUp()
{
    if (d->wakeFd < 0 || d->wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    ::eventfd_write(d->wakeFd, 1);
}

void HX2EventDispatcher::interrupt()
{
    d->interrupted.store(true, std::memory_order_relaxed);
    wakeUp();
}

void HX2EventDispatcher::flush() {}
