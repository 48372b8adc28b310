#include "hx2logsink.h"

#include "hx2lfqueue.h"
#include "hx2logformatter.h"
#include "hx2logger.h"
#include "hx2worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The writer gathers the lines it takes from the queue and hands them to the
// file with one write() whenever the queue runs dry (or this much has been
// gathered, or a rotation is due), so lines reach the file as soon as the
// writer has nothing else to do, and a busy logger makes one system call per
// batch, not per line.
constexpr size_t WriteChunk = 64 * 1024;
// A writer that finds the queue empty looks again this many times, this far
// apart, before it ends: a steady trickle of lines (one thread logging) would
// otherwise start a new thread for nearly every line.  Producers never wake
// it; they only push.
constexpr int LingerRounds = 20;
// How often a producer looks at the backlog (see enqueue()).
constexpr int BacklogCheckEvery = 16;
constexpr auto LingerPause = std::chrono::microseconds(100);
// A producer waiting for room gives up (and drops its line) when the writer
// has written nothing for this long.
constexpr auto StallTime = std::chrono::seconds(1);

// One queued line.  Lines up to InlineSize bytes (nearly all of them) live
// inside the queue's cells, so a queued line costs no allocation of its own:
// memory stays at the queue's few segments however many threads log, and no
// block is allocated by one thread and freed by another.  Longer lines keep
// their bytes in a QByteArray.  The size makes a queue entry (the line and
// the queue's tag) exactly two cache lines.
struct QueuedLine
{
    static constexpr int InlineSize = 108;

    int size = 0;
    char text[InlineSize];
    QByteArray large;

    QueuedLine() = default;

    // Bytes that are already the line's UTF-8 text.
    QueuedLine(const char *bytes, int n) : size(n)
    {
        if (n <= InlineSize)
            memcpy(text, bytes, size_t(n));
        else
            large = QByteArray(bytes, n);
    }

    const char *data() const { return size <= InlineSize ? text : large.constData(); }
};
static_assert(sizeof(QueuedLine) + sizeof(unsigned long long) == 128, "a queued line fills two cache lines");

void writeAll(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        const ssize_t done = ::write(fd, bytes, n);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return; // a full disk loses the batch, as it would lose a line
        }
        bytes += done;
        n -= size_t(done);
    }
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A line longer than the file may grow (limit bytes with its line end) is
// cut to fit: its start, to the end of a character, then its whole length.
QByteArray fitLine(const char *bytes, int n, qint64 limit)
{
    const QByteArray note = "... (" + QByteArray::number(n) + " bytes)";
    qint64 keep = limit - 1 - note.size();
    if (keep < 0)
        return QByteArray(bytes, int(qMax<qint64>(0, limit - 1)));
    while (keep > 0 && (uchar(bytes[keep]) & 0xc0) == 0x80)
        --keep;
    return QByteArray(bytes, int(keep)) + note;
}

bool ensureDirectory(const QString &filePath)
{
    const QString dir = QFileInfo(filePath).absolutePath();
    if (QFileInfo(dir).isDir())
        return true;
    QDir().mkpath(dir);
    return QFileInfo(dir).isDir();
}

} // namespace

class HX2LogSinkPrivate
{
public:
    explicit HX2LogSinkPrivate(HX2LogSink *owner) : q(owner) {}

    HX2LogSink *const q;

    struct Config
    {
        QString path;
        qint64 sizeLimit;
        int backups;
    };

    // Settings; the writer takes a copy and looks again when the generation
    // changes.
    mutable std::mutex configMutex;
    QString filePath;
    // Also read without the lock, by every producer.
    std::atomic<qint64> sizeLimit{HX2LogSink::DefaultSizeLimit};
    int backups = HX2LogSink::DefaultBackups;
    std::atomic<int> configGeneration{0};
    std::atomic<bool> hasPath{false};

    HX2LFQueue<QueuedLine> queue;
    std::atomic<bool> writerRunning{false};
    std::atomic<bool> writerStop{false};

    // Owned by whichever thread holds writerRunning: the line that a writer
    // could not write because the file would not open.  The next writer
    // starts with it, so the line is not lost.
    QueuedLine pending;
    std::atomic<bool> hasPending{false};
    qint64 droppedReported = 0; // also owned by the writer

    std::atomic<qint64> dropped{0};
    std::atomic<quint64> written{0};         // lines handed to the file so far
    std::atomic<quint64> stalledAt{~0ull};   // `written` when a producer last gave up
    std::atomic<qint64> lastFailureMs{0}; // when the file last failed to open

    // Producers waiting for room and flush() callers waiting for the
    // writer; woken whenever the writer has written a chunk or ends.
    std::mutex waitMutex;
    std::condition_variable waitCv;
    std::atomic<int> waiters{0};
    // flush() callers: a writer that finds the queue empty ends at once
    // instead of lingering.
    std::atomic<int> flushWaiters{0};

    Config config() const
    {
        std::lock_guard<std::mutex> lock(configMutex);
        return Config{filePath, sizeLimit.load(std::memory_order_relaxed), backups};
    }

    void notifyWaiters()
    {
        if (waiters.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(waitMutex);
            waitCv.notify_all();
        }
    }

    void writeNow(const char *bytes, int n);
    // Queues the line's bytes (already its UTF-8 text).
    void enqueue(const char *bytes, int n);
    bool makeRoom();
    bool startWriter();
    void drain();
    bool waitWritten(int timeoutMs);
    static void writerMain(std::shared_ptr<HX2LogSink> sink);
};

void HX2LogSinkPrivate::writeNow(const char *bytes, int n)
{
    const Config cfg = config();
    if (cfg.path.isEmpty() || !ensureDirectory(cfg.path))
        return;
    QByteArray fitted;
    if (cfg.sizeLimit > 0 && n >= cfg.sizeLimit) {
        fitted = fitLine(bytes, n, cfg.sizeLimit);
        bytes = fitted.constData();
        n = fitted.size();
    }
    if (cfg.sizeLimit > 0 && QFileInfo(cfg.path).size() + n > cfg.sizeLimit)
        HX2LogSink::rotate(cfg.path, cfg.backups);
    QFile file(cfg.path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        QByteArray line;
        line.reserve(n + 1);
        line.append(bytes, n);
        line.append('\n');
        file.write(line);
        file.close();
    }
}

void HX2LogSinkPrivate::enqueue(const char *bytes, int n)
{
    const qint64 limit = sizeLimit.load(std::memory_order_relaxed);
    QByteArray fitted;
    if (limit > 0 && n >= limit) {
        fitted = fitLine(bytes, n, limit);
        bytes = fitted.constData();
        n = fitted.size();
    }
    // The backlog is counted from the queue's two shared counters, whose
    // cache lines every producer and the writer keep moving: a thread looks
    // at it every BacklogCheckEvery lines while the writer runs (so the
    // backlog may pass MaxBacklog by that much per thread), and at every
    // line while the file cannot be opened.
    thread_local int sinceCheck = 0;
    const bool check = writerStop.load(std::memory_order_relaxed) || ++sinceCheck >= BacklogCheckEvery;
    if (check)
        sinceCheck = 0;
    if (check && queue.count() >= HX2LogSink::MaxBacklog && !makeRoom())
        dropped.fetch_add(1, std::memory_order_relaxed);
    else
        queue.emplace(bytes, n);
    // A file that would not open is tried again at most once a second (and
    // by flush()), not with a new thread for every line.
    if (writerStop.load(std::memory_order_seq_cst) && nowMs() - lastFailureMs.load(std::memory_order_relaxed) < 1000)
        return;
    startWriter();
}

// Called with the backlog full.  True when there is room again.
bool HX2LogSinkPrivate::makeRoom()
{
    if (writerStop.load(std::memory_order_seq_cst))
        return false; // the file cannot be opened: do not pile up lines
    const quint64 mark = written.load(std::memory_order_seq_cst);
    if (mark == stalledAt.load(std::memory_order_seq_cst))
        return false; // another producer already waited in vain on this writer
    startWriter();
    std::unique_lock<std::mutex> lock(waitMutex);
    waiters.fetch_add(1, std::memory_order_seq_cst);
    quint64 seen = mark;
    Clock::time_point deadline = Clock::now() + StallTime;
    bool room = false;
    for (;;) {
        if (queue.count() < HX2LogSink::MaxBacklog) {
            room = true;
            break;
        }
        if (writerStop.load(std::memory_order_seq_cst))
            break;
        if (!writerRunning.load(std::memory_order_seq_cst)) {
            lock.unlock();
            const bool started = startWriter();
            lock.lock();
            if (!started)
                break; // no thread to write: the line is dropped, not waited for
            continue;
        }
        const Clock::time_point now = Clock::now();
        const quint64 w = written.load(std::memory_order_seq_cst);
        if (w != seen) {
            seen = w;
            deadline = now + StallTime;
        } else if (now >= deadline) {
            stalledAt.store(w, std::memory_order_seq_cst);
            break;
        }
        waitCv.wait_for(lock, std::chrono::milliseconds(10));
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return room;
}

// Starts a writer thread unless one runs.  The flag is claimed by an atomic
// compare-and-swap, so at most one writer runs; a writer that finds the queue
// empty clears the flag and then looks at the queue again, so a line pushed
// meanwhile is never left behind.  False when no writer runs because no
// thread could be made for one.
bool HX2LogSinkPrivate::startWriter()
{
    if (writerRunning.load(std::memory_order_seq_cst))
        return true;
    bool expected = false;
    if (!writerRunning.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
        return true;
    if (!HX2Worker::startDetached("ek-logwriter", &HX2LogSinkPrivate::writerMain, q->shared_from_this())) {
        // No thread now; the lines stay queued for the next write.
        writerRunning.store(false, std::memory_order_seq_cst);
        notifyWaiters();
        return false;
    }
    return true;
}

void HX2LogSinkPrivate::writerMain(std::shared_ptr<HX2LogSink> sink)
{
    HX2LogSinkPrivate *const d = sink->d.get();
    for (;;) {
        d->drain();
        d->writerRunning.store(false, std::memory_order_seq_cst);
        d->notifyWaiters();
        if (d->writerStop.load(std::memory_order_seq_cst))
            break; // the file would not open: the next write tries again
        if (d->queue.count() == 0)
            break;
        // A line came in after the queue looked empty; take the flag back
        // unless a new writer already has it.
        bool expected = false;
        if (!d->writerRunning.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
            break;
    }
}

void HX2LogSinkPrivate::drain()
{
    writerStop.store(false, std::memory_order_seq_cst);
    Config cfg = config();
    int generation = configGeneration.load(std::memory_order_acquire);
    int fd = -1;
    auto fileSize = [](const QString &path) { return path.isEmpty() ? qint64(0) : QFileInfo(path).size(); };
    qint64 size = fileSize(cfg.path);
    std::string chunk;
    chunk.reserve(WriteChunk + 4096);
    quint64 lines = 0;
    int idleRounds = 0;

    // One write() for everything gathered so far.
    auto writeChunk = [&]() {
        if (!chunk.empty() && fd >= 0)
            writeAll(fd, chunk.data(), chunk.size());
        chunk.clear();
        if (lines) {
            written.fetch_add(lines, std::memory_order_seq_cst);
            lines = 0;
            notifyWaiters();
        }
    };
    auto closeFile = [&]() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    };

    // One line, read where it lies in the queue; false when the writer must
    // stop because the file cannot be opened (the line is kept as pending).
    auto handle = [&](QueuedLine &line) -> bool {
        if (configGeneration.load(std::memory_order_acquire) != generation) {
            writeChunk();
            closeFile();
            cfg = config();
            generation = configGeneration.load(std::memory_order_acquire);
            size = fileSize(cfg.path);
        }
        if (cfg.path.isEmpty()) {
            ++lines; // the path was cleared after the line was queued
            return true;
        }
        if (cfg.sizeLimit > 0 && size + line.size > cfg.sizeLimit) {
            writeChunk();
            closeFile();
            HX2LogSink::rotate(cfg.path, cfg.backups);
            size = 0;
        }
        if (fd < 0) {
            if (ensureDirectory(cfg.path))
                fd = ::open(QFile::encodeName(cfg.path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                closeFile();
                pending = std::move(line);
                hasPending.store(true, std::memory_order_release);
                lastFailureMs.store(nowMs(), std::memory_order_relaxed);
                writerStop.store(true, std::memory_order_seq_cst);
                return false;
            }
            size = st.st_size;
            const qint64 lost = dropped.load(std::memory_order_relaxed);
            if (lost > droppedReported) {
                const QByteArray note =
                    HX2LogFormatter::formatLine(HX2Logger::Warn, QStringLiteral("logger"), QString(), 0,
                                          QStringLiteral("%1 lines dropped: the log file could not take them in time")
                                              .arg(lost - droppedReported))
                        .toUtf8();
                chunk.append(note.constData(), size_t(note.size()));
                chunk.push_back('\n');
                size += note.size() + 1;
                droppedReported = lost;
            }
        }
        chunk.append(line.data(), size_t(line.size));
        chunk.push_back('\n');
        size += line.size + 1;
        ++lines;
        if (chunk.size() >= WriteChunk)
            writeChunk();
        return true;
    };

    for (;;) {
        bool keepGoing = true;
        if (hasPending.load(std::memory_order_acquire)) {
            QueuedLine line = std::move(pending);
            pending = QueuedLine();
            hasPending.store(false, std::memory_order_release);
            keepGoing = handle(line);
        } else if (!queue.consume([&](QueuedLine &line) { keepGoing = handle(line); })) {
            writeChunk();
            if (idleRounds >= LingerRounds || flushWaiters.load(std::memory_order_seq_cst) > 0)
                break;
            ++idleRounds;
            std::this_thread::sleep_for(LingerPause);
            continue;
        }
        if (!keepGoing)
            break;
        idleRounds = 0;
    }
    writeChunk();
    closeFile();
}

std::shared_ptr<HX2LogSink> HX2LogSink::create()
{
    return std::shared_ptr<HX2LogSink>(new HX2LogSink);
}

HX2LogSink::HX2LogSink() : d(std::make_unique<HX2LogSinkPrivate>(this)) {}

HX2LogSink::~HX2LogSink() = default;

QString HX2LogSink::filePath() const
{
    return d->config().path;
}

void HX2LogSink::setFilePath(const QString &path)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    d->filePath = path;
    d->hasPath.store(!path.isEmpty(), std::memory_order_release);
    d->configGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool HX2LogSink::hasPath() const
{
    return d->hasPath.load(std::memory_order_acquire);
}

void HX2LogSink::writeNow(const char *utf8, int size)
{
    d->writeNow(utf8, size);
}

void HX2LogSink::enqueue(const char *utf8, int size)
{
    d->enqueue(utf8, size);
}

bool HX2LogSink::flush(int timeoutMs)
{
    // A lingering writer ends as soon as it has written what is queued.
    d->flushWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool done = d->waitWritten(timeoutMs);
    d->flushWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return done;
}

bool HX2LogSink::idle() const
{
    return d->queue.count() == 0 && !d->hasPending.load() && !d->writerRunning.load();
}

qint64 HX2LogSink::droppedLines() const
{
    return d->dropped.load(std::memory_order_relaxed);
}

bool HX2LogSinkPrivate::waitWritten(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (queue.count() > 0 || hasPending.load(std::memory_order_acquire))
        startWriter(); // also retries a file that would not open before
    std::unique_lock<std::mutex> lock(waitMutex);
    waiters.fetch_add(1, std::memory_order_seq_cst);
    bool done = false;
    for (;;) {
        const bool idle = !writerRunning.load(std::memory_order_seq_cst);
        const bool empty = queue.count() == 0 && !hasPending.load(std::memory_order_acquire);
        if (idle && empty) {
            done = true;
            break;
        }
        if (idle && writerStop.load(std::memory_order_seq_cst))
            break;
        if (idle) {
            lock.unlock();
            startWriter(); // lines waiting and nobody writing them
            lock.lock();
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        waitCv.wait_for(lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return done;
}

void HX2LogSink::rotate(const QString &path, int backups)
{
    const QFileInfo info(path);
    const QString stem = info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.');
    const QString suffix = QLatin1Char('.') + info.suffix();
    const int count = qMax(1, backups);
    auto backup = [&](int n) { return stem + QString::number(n) + suffix; };
    for (int n = 1; n <= count; ++n) {
        if (!QFileInfo::exists(backup(n))) {
            QFile::rename(path, backup(n));
            return;
        }
    }
    QFile::remove(backup(1));
    for (int n = 2; n <= count; ++n)
        QFile::rename(backup(n), backup(n - 1));
    QFile::rename(path, backup(count));
}
