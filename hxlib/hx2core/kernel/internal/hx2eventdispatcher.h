#ifndef HX2EVENTDISPATCHER_H
#define HX2EVENTDISPATCHER_H

#include <QAbstractEventDispatcher>

#include <memory>

class HX2EventDispatcherPrivate;

// An event dispatcher on one epoll set, for the thread that serves the local
// channel.  Qt's own UNIX dispatcher builds a poll array of every socket
// notifier on each pass and the kernel walks all of it, so a pass costs as
// much as the number of connections; here a descriptor is handed to the
// kernel once, when its notifiers change, and a pass costs what is ready.
//
// It behaves as Qt's dispatchers do towards their users: posted events are
// sent at the start of each pass, socket notifiers are activated with
// QEvent::SockAct (read for input, hang-up and error; write for room and
// error; exception for urgent data), timers with QTimerEvent, each at most
// once per pass and never while its own handler runs, and wakeUp() and
// interrupt() may be called from any thread.  Timers of every type are kept
// to the millisecond (a coarse timer is never late, it is only not allowed
// to be early by more than Qt allows either).
//
// Install it before the application object exists:
//   QCoreApplication::setEventDispatcher(new HX2EventDispatcher);
class HX2EventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit HX2EventDispatcher(QObject *parent = nullptr);
    ~HX2EventDispatcher() override;

    using QAbstractEventDispatcher::registerTimer;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    // Whether the epoll set and the wake-up descriptor could be made; a
    // dispatcher that is not valid waits on its timers and posted events
    // only, so a program should keep Qt's own when this is false.
    bool isValid() const;

protected:
    // Note whether awake() and aboutToBlock() have receivers: a pass emits
    // them only when someone listens.
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    std::unique_ptr<HX2EventDispatcherPrivate> d;
};

#endif
