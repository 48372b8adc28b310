#include "hx2logger.h"

#include "hx2lfqueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMetaEnum>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

// Lines are gathered up to this size before one write() to the file; the
// buffer is also written whenever the queue runs dry, so lines reach the file
// as soon as the writer has nothing else to do.
constexpr int WriteChunk = 64 * 1024;
// A producer waiting for room gives up (and drops its line) when the writer
// has written nothing for this long.
constexpr auto StallTime = std::chrono::seconds(1);

// "yyyy-MM-dd HH:mm:ss " in local time, formatted once per second per thread.
QLatin1String timeStamp()
{
    thread_local time_t cachedSecond = -1;
    thread_local char text[32];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cachedSecond) {
        // glibc guards its time-zone state with a lock of its own that
        // ThreadSanitizer cannot see; one more lock, taken once a second per
        // thread, makes the ordering visible.
        static std::mutex zoneMutex;
        struct tm local;
        {
            std::lock_guard<std::mutex> lock(zoneMutex);
            tzset(); // follow a changed time zone, as QDateTime does
            localtime_r(&now.tv_sec, &local);
        }
        if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0)
            text[0] = '\0';
        cachedSecond = now.tv_sec;
    }
    return QLatin1String(text);
}

// One queued line.  Lines up to InlineSize bytes (nearly all of them) live
// inside the queue's cells, so a queued line costs no allocation of its own:
// memory stays at the queue's few segments however many threads log, and no
// block is allocated by one thread and freed by another.  Longer lines keep
// their bytes in a QByteArray.
struct QueuedLine
{
    static constexpr int InlineSize = 116;

    int size = 0;
    char text[InlineSize];
    QByteArray large;

    QueuedLine() = default;

    // The UTF-8 bytes of the line, whatever the locale.
    explicit QueuedLine(const QString &line)
    {
        const ushort *u = line.utf16();
        const int n = line.size();
        if (n <= InlineSize) {
            int i = 0;
            while (i < n && u[i] < 0x80) {
                text[i] = char(u[i]);
                ++i;
            }
            if (i == n) { // plain ASCII: the same bytes
                size = n;
                return;
            }
        }
        const QByteArray utf8 = line.toUtf8();
        size = utf8.size();
        if (size <= InlineSize)
            memcpy(text, utf8.constData(), size_t(size));
        else
            large = QByteArray(utf8.constData(), size); // a block of its own size
    }

    const char *data() const { return size <= InlineSize ? text : large.constData(); }
};

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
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

class HX2LoggerPrivate : public std::enable_shared_from_this<HX2LoggerPrivate>
{
public:
    struct Config
    {
        QString path;
        qint64 sizeLimit;
        int backups;
    };

    static std::atomic<HX2Logger *> g_instance;
    static QList<HX2Logger *> g_instances;
    static std::mutex g_instancesMutex;

    // Settings; the writer takes a copy and looks again when the generation
    // changes.
    mutable std::mutex configMutex;
    QString filePath;
    qint64 sizeLimit = HX2Logger::DefaultSizeLimit;
    int backups = HX2Logger::DefaultBackups;
    std::atomic<int> configGeneration{0};
    std::atomic<bool> hasPath{false};

    std::atomic<bool> immediate{true};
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

    Config config() const
    {
        std::lock_guard<std::mutex> lock(configMutex);
        return Config{filePath, sizeLimit, backups};
    }

    void notifyWaiters()
    {
        if (waiters.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(waitMutex);
            waitCv.notify_all();
        }
    }

    void writeNow(const QByteArray &bytes);
    void enqueue(QueuedLine &&line);
    bool makeRoom();
    void startWriter();
    void drain();
    static void *writerMain(void *arg);
};

std::atomic<HX2Logger *> HX2LoggerPrivate::g_instance{nullptr};
QList<HX2Logger *> HX2LoggerPrivate::g_instances;
std::mutex HX2LoggerPrivate::g_instancesMutex;

void HX2LoggerPrivate::writeNow(const QByteArray &bytes)
{
    const Config cfg = config();
    if (cfg.path.isEmpty() || !ensureDirectory(cfg.path))
        return;
    if (cfg.sizeLimit > 0 && QFileInfo(cfg.path).size() + bytes.size() > cfg.sizeLimit)
        HX2Logger::rotate(cfg.path, cfg.backups);
    QFile file(cfg.path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        file.write(bytes + '\n');
        file.close();
    }
}

void HX2LoggerPrivate::enqueue(QueuedLine &&line)
{
    if (queue.count() >= HX2Logger::MaxBacklog && !makeRoom())
        dropped.fetch_add(1, std::memory_order_relaxed);
    else
        queue.push(std::move(line));
    // A file that would not open is tried again at most once a second (and
    // by flush()), not with a new thread for every line.
    if (writerStop.load(std::memory_order_seq_cst) && nowMs() - lastFailureMs.load(std::memory_order_relaxed) < 1000)
        return;
    startWriter();
}

// Called with the backlog full.  True when there is room again.
bool HX2LoggerPrivate::makeRoom()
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
        if (queue.count() < HX2Logger::MaxBacklog) {
            room = true;
            break;
        }
        if (writerStop.load(std::memory_order_seq_cst))
            break;
        if (!writerRunning.load(std::memory_order_seq_cst)) {
            lock.unlock();
            startWriter();
            lock.lock();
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
// meanwhile is never left behind.
void HX2LoggerPrivate::startWriter()
{
    if (writerRunning.load(std::memory_order_seq_cst))
        return;
    bool expected = false;
    if (!writerRunning.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
        return;
    auto *ref = new std::shared_ptr<HX2LoggerPrivate>(shared_from_this());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &HX2LoggerPrivate::writerMain, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread now; the lines stay queued for the next write.
        delete ref;
        writerRunning.store(false, std::memory_order_seq_cst);
        notifyWaiters();
    }
}

void *HX2LoggerPrivate::writerMain(void *arg)
{
    auto *ref = static_cast<std::shared_ptr<HX2LoggerPrivate> *>(arg);
    std::shared_ptr<HX2LoggerPrivate> d = std::move(*ref);
    delete ref;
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
    return nullptr;
}

void HX2LoggerPrivate::drain()
{
    writerStop.store(false, std::memory_order_seq_cst);
    Config cfg = config();
    int generation = configGeneration.load(std::memory_order_acquire);
    QFile file;
    qint64 size = cfg.path.isEmpty() ? 0 : QFileInfo(cfg.path).size();
    QByteArray chunk;
    chunk.reserve(WriteChunk + 4096);
    quint64 lines = 0;

    auto writeChunk = [&]() {
        if (!chunk.isEmpty() && file.isOpen()) {
            file.write(chunk);
            file.flush();
        }
        chunk.clear();
        if (lines) {
            written.fetch_add(lines, std::memory_order_seq_cst);
            lines = 0;
            notifyWaiters();
        }
    };

    QueuedLine line;
    for (;;) {
        if (hasPending.load(std::memory_order_acquire)) {
            line = std::move(pending);
            pending = QueuedLine();
            hasPending.store(false, std::memory_order_release);
        } else if (!queue.pop(line)) {
            break;
        }
        if (configGeneration.load(std::memory_order_acquire) != generation) {
            writeChunk();
            file.close();
            cfg = config();
            generation = configGeneration.load(std::memory_order_acquire);
            size = cfg.path.isEmpty() ? 0 : QFileInfo(cfg.path).size();
        }
        if (cfg.path.isEmpty()) {
            ++lines; // the path was cleared after the line was queued
            continue;
        }
        if (cfg.sizeLimit > 0 && size + line.size > cfg.sizeLimit) {
            writeChunk();
            file.close();
            HX2Logger::rotate(cfg.path, cfg.backups);
            size = 0;
        }
        if (!file.isOpen()) {
            file.setFileName(cfg.path);
            if (!ensureDirectory(cfg.path)
                || !file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
                pending = std::move(line);
                hasPending.store(true, std::memory_order_release);
                lastFailureMs.store(nowMs(), std::memory_order_relaxed);
                writerStop.store(true, std::memory_order_seq_cst);
                break;
            }
            size = file.size();
            const qint64 lost = dropped.load(std::memory_order_relaxed);
            if (lost > droppedReported) {
                const QByteArray note =
                    HX2Logger::formatLine(HX2Logger::Warn, QStringLiteral("logger"), QString(), 0,
                                          QStringLiteral("%1 lines dropped: the log file could not take them in time")
                                              .arg(lost - droppedReported))
                        .toUtf8();
                chunk.append(note);
                chunk.append('\n');
                size += note.size() + 1;
                droppedReported = lost;
            }
        }
        chunk.append(line.data(), line.size);
        chunk.append('\n');
        size += line.size + 1;
        ++lines;
        if (chunk.size() >= WriteChunk)
            writeChunk();
    }
    writeChunk();
    if (file.isOpen())
        file.close();
}

HX2Logger::HX2Logger() : d(std::make_shared<HX2LoggerPrivate>())
{
    std::lock_guard<std::mutex> lock(HX2LoggerPrivate::g_instancesMutex);
    HX2LoggerPrivate::g_instances.append(this);
    HX2LoggerPrivate::g_instance.store(this, std::memory_order_release);
}

HX2Logger::~HX2Logger()
{
    {
        std::lock_guard<std::mutex> lock(HX2LoggerPrivate::g_instancesMutex);
        HX2LoggerPrivate::g_instances.removeAll(this);
        HX2LoggerPrivate::g_instance.store(
            HX2LoggerPrivate::g_instances.isEmpty() ? nullptr : HX2LoggerPrivate::g_instances.last(),
            std::memory_order_release);
    }
    // Lines already accepted go to the file if it can take them soon; a
    // writer still busy afterwards keeps the private part alive by itself.
    if (d->queue.count() > 0 || d->hasPending.load() || d->writerRunning.load())
        flush(2000);
}

HX2Logger *HX2Logger::i()
{
    return HX2LoggerPrivate::g_instance.load(std::memory_order_acquire);
}

QString HX2Logger::filePath() const
{
    return d->config().path;
}

void HX2Logger::setFilePath(const QString &path)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    d->filePath = path;
    d->hasPath.store(!path.isEmpty(), std::memory_order_release);
    d->configGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool HX2Logger::immediate() const
{
    return d->immediate.load(std::memory_order_acquire);
}

void HX2Logger::setImmediate(bool immediate)
{
    d->immediate.store(immediate, std::memory_order_release);
}

qint64 HX2Logger::droppedLines() const
{
    return d->dropped.load(std::memory_order_relaxed);
}

QString HX2Logger::formatLine(int level, const QString &word1, const QString &word2, int line, const QString &text)
{
    static const QMetaEnum levels = QMetaEnum::fromType<LogLevel>();
    const QLatin1String stamp = timeStamp();
    const char *key = levels.valueToKey(level);
    QString out;
    out.reserve(stamp.size() + 16 + word1.size() + word2.size() + text.size());
    out.append(stamp);
    if (key)
        out.append(QLatin1String(key));
    if (!word1.isEmpty()) {
        out.append(QLatin1Char(' '));
        out.append(word1);
    }
    if (!word2.isEmpty()) {
        out.append(QLatin1Char(' '));
        out.append(word2);
    }
    if (line > 0) {
        out.append(QLatin1String(" #"));
        out.append(QString::number(line));
    }
    out.append(QLatin1Char(' '));
    out.append(text);
    return out.trimmed();
}

QString HX2Logger::write(int level, const QString &word1, const QString &word2, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const QString text = vwrite(level, word1, word2, line, format, args);
    va_end(args);
    return text;
}

QString HX2Logger::vwrite(int level, const QString &word1, const QString &word2, int line, const char *format,
                          va_list args)
{
    const QString text = formatLine(level, word1, word2, line, QString::vasprintf(format ? format : "", args));
    if (!d->hasPath.load(std::memory_order_acquire))
        return text;
    if (d->immediate.load(std::memory_order_acquire))
        d->writeNow(text.toUtf8());
    else
        d->enqueue(QueuedLine(text));
    return text;
}

void HX2Logger::report(int level, const QString &word1, const QString &word2, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (HX2Logger *logger = i())
        logger->vwrite(level, word1, word2, 0, format, args);
    else if (level >= Warn && level <= Fatal)
        qWarning("%s", formatLine(level, word1, word2, 0, QString::vasprintf(format ? format : "", args)).toUtf8().constData());
    va_end(args);
}

bool HX2Logger::flush(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (d->queue.count() > 0 || d->hasPending.load(std::memory_order_acquire))
        d->startWriter(); // also retries a file that would not open before
    std::unique_lock<std::mutex> lock(d->waitMutex);
    d->waiters.fetch_add(1, std::memory_order_seq_cst);
    bool done = false;
    for (;;) {
        const bool idle = !d->writerRunning.load(std::memory_order_seq_cst);
        const bool empty = d->queue.count() == 0 && !d->hasPending.load(std::memory_order_acquire);
        if (idle && empty) {
            done = true;
            break;
        }
        if (idle && d->writerStop.load(std::memory_order_seq_cst))
            break;
        if (idle) {
            lock.unlock();
            d->startWriter(); // lines waiting and nobody writing them
            lock.lock();
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        d->waitCv.wait_for(lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
    d->waiters.fetch_sub(1, std::memory_order_seq_cst);
    return done;
}

void HX2Logger::rotate(const QString &path, int backups)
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
