/*
 * Runs JSON parses and the freeing of used documents on one worker thread, which the first parse()
 * call starts. parse() queues a job under the mutex; run() waits for garbage to drop, or for a job
 * once the previous document has been handed over. It then parses and posts the outcome to the
 * job's context object as a queued call. That call sets handedOver, lowers the pending count and
 * wakes the worker before calling the callback, so the next parse starts only then.
 */
#include "hx2jsonparser.h"

#include "hx2utils.h"
#include "hx2worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct Job
{
    QByteArray text;
    int offset = 0;
    int length = 0;
    QObject *context = nullptr;
    HX2JsonParser::Done done;
};

} // namespace

class HX2JsonParserPrivate : public std::enable_shared_from_this<HX2JsonParserPrivate>
{
public:
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::deque<QJsonObject> garbage;
    bool stopping = false;
    bool handedOver = true;  // the last document has reached its context
    // Jobs whose outcome has not yet reached its context: raised by parse(), lowered by the queued
    // call.
    int pending = 0;
    std::unique_ptr<HX2Worker> worker;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !garbage.empty() || (handedOver && !jobs.empty()); });
            if (stopping)
                return;
            if (!garbage.empty()) {
                QJsonObject object = std::move(garbage.front());
                garbage.pop_front();
                lock.unlock();
                // Assigning an empty object frees the document here, outside the lock, so parse()
                // and release() are not held up while a big document is let go of.
                object = QJsonObject();
                lock.lock();
                continue;
            }
            Job job = std::move(jobs.front());
            jobs.pop_front();
            handedOver = false;
            lock.unlock();
            QJsonParseError error;
            const QJsonDocument doc =
                parseJson(QByteArray::fromRawData(job.text.constData() + job.offset, job.length), &error);
            job.text = QByteArray();
            const HX2JsonParser::Done done = std::move(job.done);
            // The context outlives the parser, which ends this thread
            // before it goes: the call reaches the context, or is dropped
            // with its event.  It holds what it touches here.
            const std::shared_ptr<HX2JsonParserPrivate> self = shared_from_this();
            QMetaObject::invokeMethod(
                job.context,
                [self, done, doc, error] {
                    {
                        std::lock_guard<std::mutex> guard(self->mutex);
                        self->handedOver = true;
                        --self->pending;
                    }
                    self->wake.notify_all();
                    done(doc, error);
                },
                Qt::QueuedConnection);
            lock.lock();
        }
    }
};

HX2JsonParser::HX2JsonParser() : d(std::make_shared<HX2JsonParserPrivate>()) {}

HX2JsonParser::~HX2JsonParser()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    if (d->worker && d->worker->joinable())
        d->worker->join();
    // The thread has been joined by now, so the queues are cleared without racing it, and
    // documents still waiting are freed on this thread.
    d->worker.reset();
    // Documents still to be let go of go here.
    std::lock_guard<std::mutex> lock(d->mutex);
    d->garbage.clear();
    d->jobs.clear();
}

bool HX2JsonParser::parse(const QByteArray &text, int offset, int length, QObject *context, Done done)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->worker) {
        HX2JsonParserPrivate *const p = d.get();
        d->worker.reset(new HX2Worker([p] { p->run(); }, "hx2json"));
        if (!d->worker->start()) {
            d->worker.reset();
            return false;
        }
    }
    d->jobs.push_back(Job{text, offset, length, context, std::move(done)});
    ++d->pending;
    d->wake.notify_all();
    return true;
}

void HX2JsonParser::release(QJsonObject &&object)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->worker && !d->stopping) {
            d->garbage.push_back(std::move(object));
            d->wake.notify_all();
            return;
        }
    }
    // With no worker, or once stopping is set, the document is freed on the caller's thread.
    object = QJsonObject();
}

int HX2JsonParser::pending() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->pending;
}
