/*
 * Parses JSON on one worker thread and hands each result back on the thread that owns the parser.
 * parse() queues a job and starts the worker on first use; run() parses it and signals an eventfd,
 * whose socket notifier calls handOver() to run each job's done callback. release() sends objects
 * to the worker to be freed there. All queues and flags are shared under one mutex.
 */
#include "hx2jsonparser.h"

#include "hx2json.h"
#include "hx2utils.h"
#include "hx2worker.h"

#include <QSocketNotifier>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The text stays referenced until it is parsed; offset and length pick the slice, which is parsed
// without a copy.
struct Job
{
    QByteArray text;
    int offset = 0;
    int length = 0;
    HX2JsonParser::Done done;
};

struct Outcome
{
    QJsonDocument doc;
    QJsonParseError error;
    HX2JsonParser::Done done;
};

} // namespace

class HX2JsonParserPrivate
{
public:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::deque<QJsonObject> garbage;
    std::deque<Outcome> outcomes;  // parsed, for the owner's thread
    bool stopping = false;
    bool handedOver = true;  // the last outcome has been taken by the owner's thread
    std::unique_ptr<HX2Worker> worker;
    // The owner's thread hears of outcomes through this descriptor.
    int eventFd = -1;
    std::unique_ptr<QSocketNotifier> notifier;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // A new job is taken only after the owner has taken the last outcome, so at most one
            // parsed result waits at a time. Freeing garbage comes first, and once stopping is set
            // any queued jobs are dropped without their done being called.
            wake.wait(lock, [this] { return stopping || !garbage.empty() || (handedOver && !jobs.empty()); });
            if (stopping)
                return;
            if (!garbage.empty()) {
                QJsonObject object = std::move(garbage.front());
                garbage.pop_front();
                // The object is freed with the lock released, so parse() and release() are not
                // held up meanwhile.
                lock.unlock();
                object = QJsonObject();
                lock.lock();
                continue;
            }
            Job job = std::move(jobs.front());
            jobs.pop_front();
            handedOver = false;
            lock.unlock();
            Outcome outcome;
            outcome.doc = parseJson(QByteArray::fromRawData(job.text.constData() + job.offset, job.length),
                                    &outcome.error);
            outcome.done = std::move(job.done);
            // The text is let go before relocking, which keeps its freeing outside the lock.
            job.text = QByteArray();
            lock.lock();
            outcomes.push_back(std::move(outcome));
            // Each write adds one to the eventfd's counter, which wakes the notifier on the
            // owner's thread.
            const quint64 one = 1;
            (void)!::write(eventFd, &one, sizeof one);
        }
    }

    // On the owner's thread: the outcomes that are in, each to its caller.
    void handOver()
    {
        // One read takes and clears the whole count; the loop below then drains every queued
        // outcome, however many writes there were.
        quint64 count;
        (void)!::read(eventFd, &count, sizeof count);
        for (;;) {
            Outcome outcome;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (outcomes.empty())
                    return;
                outcome = std::move(outcomes.front());
                outcomes.pop_front();
                handedOver = true;
            }
            wake.notify_all();
            // The callback runs outside the lock, so it may call parse() or release() on this
            // parser without deadlocking.
            outcome.done(outcome.doc, outcome.error);
        }
    }
};

HX2JsonParser::HX2JsonParser() : d(std::make_unique<HX2JsonParserPrivate>())
{
    d->eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->eventFd >= 0) {
        d->notifier.reset(new QSocketNotifier(d->eventFd, QSocketNotifier::Read));
        HX2JsonParserPrivate *const p = d.get();
        QObject::connect(d->notifier.get(), &QSocketNotifier::activated, [p] { p->handOver(); });
    }
}

HX2JsonParser::~HX2JsonParser()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    if (d->worker && d->worker->joinable())
        d->worker->join();
    d->worker.reset();
    // The notifier is destroyed before its descriptor is closed; any outcomes still queued are
    // dropped uncalled.
    d->notifier.reset();
    if (d->eventFd >= 0)
        ::close(d->eventFd);
}

bool HX2JsonParser::parse(const QByteArray &text, int offset, int length, Done done)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Returns false when no eventfd was made or the worker cannot start; the worker is started on
    // the first parse.
    if (d->eventFd < 0)
        return false;
    if (!d->worker) {
        HX2JsonParserPrivate *const p = d.get();
        d->worker.reset(new HX2Worker([p] { p->run(); }, "hx2json"));
        if (!d->worker->start()) {
            d->worker.reset();
            return false;
        }
    }
    d->jobs.push_back(Job{text, offset, length, std::move(done)});
    d->wake.notify_all();
    return true;
}

void HX2JsonParser::release(QJsonObject &&object)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Before any parse, or once stopping, the object is freed here on the caller's thread.
        if (d->worker && !d->stopping) {
            d->garbage.push_back(std::move(object));
            d->wake.notify_all();
            return;
        }
    }
    object = QJsonObject();
}
