#include "hx2logger.h"

#include "hx2lfqueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMetaEnum>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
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

// A line's bytes while they are put together: on the stack up to 256 bytes
// (nearly every line), on the heap beyond.
class LineBuffer
{
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    void append(const char *bytes, size_t n)
    {
        reserve(n);
        memcpy(m_data + m_size, bytes, n);
        m_size += n;
    }
    void append(char c)
    {
        reserve(1);
        m_data[m_size++] = c;
    }
    template <typename Int>
    void appendNumber(Int value, int base = 10, bool upper = false)
    {
        char digits[72];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value, base);
        if (upper) {
            for (char *c = digits; c < r.ptr; ++c) {
                if (*c >= 'a' && *c <= 'z')
                    *c = char(*c - 'a' + 'A');
            }
        }
        append(digits, size_t(r.ptr - digits));
    }
    // Room for n more bytes, counted as written: the caller fills them.
    char *grow(size_t n)
    {
        reserve(n);
        char *at = m_data + m_size;
        m_size += n;
        return at;
    }
    const char *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    void reserve(size_t more)
    {
        if (m_size + more <= m_capacity)
            return;
        size_t capacity = m_capacity * 2;
        while (capacity < m_size + more)
            capacity *= 2;
        std::unique_ptr<char[]> grown(new char[capacity]);
        memcpy(grown.get(), m_data, m_size);
        m_heap = std::move(grown);
        m_data = m_heap.get();
        m_capacity = capacity;
    }

    char m_inline[256];
    char *m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = sizeof m_inline;
    std::unique_ptr<char[]> m_heap;
};

// True when the n bytes are all ASCII; eight at a time.
bool isAscii(const char *bytes, size_t n)
{
    quint64 seen = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 word;
        memcpy(&word, bytes + i, 8);
        seen |= word;
    }
    for (; i < n; ++i)
        seen |= uchar(bytes[i]);
    return (seen & 0x8080808080808080ull) == 0;
}

bool appendAscii(LineBuffer &out, const QString &word)
{
    const QChar *u = word.constData();
    const size_t n = size_t(word.size());
    char *to = out.grow(n);
    ushort seen = 0;
    for (size_t i = 0; i < n; ++i) {
        seen |= u[i].unicode();
        to[i] = char(u[i].unicode());
    }
    return seen < 0x80;
}

// The text of `format` and its arguments as QString::vasprintf gives it,
// put straight into bytes, for the formats and arguments that log lines
// nearly always use: plain ASCII text, %% and the conversions d, i, u, x, X
// (with no length, l, ll or z) and s (an ASCII text or a null pointer, which
// adds nothing), without flags, field width or precision.  False as soon as
// anything else comes up; the caller then formats the line with
// QString::vasprintf itself, from its own copy of the arguments.
bool appendFormatted(LineBuffer &out, const char *format, va_list args)
{
    const char *c = format;
    while (*c) {
        if (*c != '%') {
            const char *run = c;
            c = strchrnul(c, '%');
            if (!isAscii(run, size_t(c - run)))
                return false;
            out.append(run, size_t(c - run));
            continue;
        }
        ++c;
        if (*c == '\0' || *c == '%') { // a lone % at the end stays a %
            out.append('%');
            if (*c)
                ++c;
            continue;
        }
        enum { None, Long, LongLong, Size } length = None;
        if (*c == 'l') {
            ++c;
            length = Long;
            if (*c == 'l') {
                ++c;
                length = LongLong;
            }
        } else if (*c == 'z') {
            ++c;
            length = Size;
        }
        switch (*c) {
        case 'd':
        case 'i': {
            qint64 v = 0;
            switch (length) {
            case None: v = va_arg(args, int); break;
            case Long: v = va_arg(args, long); break;
            case LongLong: v = va_arg(args, qint64); break;
            case Size: v = qint64(va_arg(args, size_t)); break;
            }
            out.appendNumber(v);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            quint64 v = 0;
            switch (length) {
            case None: v = va_arg(args, uint); break;
            case Long: v = va_arg(args, ulong); break;
            case LongLong: v = va_arg(args, quint64); break;
            case Size: v = va_arg(args, size_t); break;
            }
            out.appendNumber(v, *c == 'u' ? 10 : 16, *c == 'X');
            break;
        }
        case 's': {
            if (length != None)
                return false;
            const char *text = va_arg(args, const char *);
            if (!text)
                break;
            const size_t n = strlen(text);
            if (!isAscii(text, n))
                return false;
            out.append(text, n);
            break;
        }
        default:
            return false;
        }
        ++c;
    }
    return true;
}

// The key of a LogLevel value, empty for a value that is not one; looked up
// in the enumeration once.
QLatin1String levelKey(int level)
{
    struct Keys
    {
        QLatin1String key[32];
        Keys()
        {
            const QMetaEnum levels = QMetaEnum::fromType<HX2Logger::LogLevel>();
            for (int v = 0; v < 32; ++v) {
                const char *k = levels.valueToKey(v);
                key[v] = k ? QLatin1String(k) : QLatin1String("");
            }
        }
    };
    static const Keys keys;
    if (level >= 0 && level < 32)
        return keys.key[level];
    const char *k = QMetaEnum::fromType<HX2Logger::LogLevel>().valueToKey(level);
    return k ? QLatin1String(k) : QLatin1String("");
}

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The same line as HX2Logger::formatLine() with the text of
// QString::vasprintf, when it is plain ASCII and appendFormatted() can make
// it: then its bytes are its UTF-8 and its Latin-1 text alike.  `start` is
// where the line begins once leading blanks are trimmed.
bool formatAsciiLine(LineBuffer &out, size_t &start, int level, const QString &word1, const QString &word2, int line,
                     const char *format, va_list args)
{
    const QLatin1String stamp = timeStamp();
    out.append(stamp.data(), size_t(stamp.size()));
    const QLatin1String key = levelKey(level);
    out.append(key.data(), size_t(key.size()));
    if (!word1.isEmpty()) {
        out.append(' ');
        if (!appendAscii(out, word1))
            return false;
    }
    if (!word2.isEmpty()) {
        out.append(' ');
        if (!appendAscii(out, word2))
            return false;
    }
    if (line > 0) {
        out.append(" #", 2);
        out.appendNumber(line);
    }
    out.append(' ');
    if (!appendFormatted(out, format, args))
        return false;
    start = 0;
    while (start < out.size() && isAsciiSpace(out.data()[start]))
        ++start;
    return true;
}

// The line's length once trailing blanks are trimmed.
size_t trimmedEnd(const LineBuffer &out, size_t start)
{
    size_t end = out.size();
    while (end > start && isAsciiSpace(out.data()[end - 1]))
        --end;
    return end;
}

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
    // flush() callers: a writer that finds the queue empty ends at once
    // instead of lingering.
    std::atomic<int> flushWaiters{0};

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
    // Queues the line's bytes (already its UTF-8 text).
    void enqueue(const char *bytes, int n);
    // Formats a line and writes or queues it; the line's text goes to *text
    // when it is asked for.
    void writeLine(QString *text, int level, const QString &word1, const QString &word2, int line,
                   const char *format, va_list args);
    bool makeRoom();
    void startWriter();
    void drain();
    bool waitWritten(int timeoutMs);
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

void HX2LoggerPrivate::enqueue(const char *bytes, int n)
{
    // The backlog is counted from the queue's two shared counters, whose
    // cache lines every producer and the writer keep moving: a thread looks
    // at it every BacklogCheckEvery lines while the writer runs (so the
    // backlog may pass MaxBacklog by that much per thread), and at every
    // line while the file cannot be opened.
    thread_local int sinceCheck = 0;
    const bool check = writerStop.load(std::memory_order_relaxed) || ++sinceCheck >= BacklogCheckEvery;
    if (check)
        sinceCheck = 0;
    if (check && queue.count() >= HX2Logger::MaxBacklog && !makeRoom())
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
            HX2Logger::rotate(cfg.path, cfg.backups);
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
                    HX2Logger::formatLine(HX2Logger::Warn, QStringLiteral("logger"), QString(), 0,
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
    const QLatin1String stamp = timeStamp();
    const QLatin1String key = levelKey(level);
    QString out;
    out.reserve(stamp.size() + 16 + word1.size() + word2.size() + text.size());
    out.append(stamp);
    out.append(key);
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
    QString text;
    d->writeLine(&text, level, word1, word2, line, format, args);
    return text;
}

void HX2LoggerPrivate::writeLine(QString *text, int level, const QString &word1, const QString &word2, int line,
                                 const char *format, va_list args)
{
    if (!format)
        format = "";
    // Nearly every line is plain ASCII made with the common conversions: it
    // is put together once, as bytes, and needs no conversion to UTF-8.
    // Its QString is made only for a caller that asks for it.
    LineBuffer bytes;
    size_t start = 0;
    va_list copy;
    va_copy(copy, args);
    const bool ascii = formatAsciiLine(bytes, start, level, word1, word2, line, format, copy);
    va_end(copy);
    if (ascii) {
        const size_t end = trimmedEnd(bytes, start);
        const char *first = bytes.data() + start;
        const int n = int(end - start);
        if (text)
            *text = QString::fromLatin1(first, n);
        if (!hasPath.load(std::memory_order_acquire))
            return;
        if (immediate.load(std::memory_order_acquire))
            writeNow(QByteArray::fromRawData(first, n));
        else
            enqueue(first, n);
        return;
    }

    const QString formatted = HX2Logger::formatLine(level, word1, word2, line, QString::vasprintf(format, args));
    if (text)
        *text = formatted;
    if (!hasPath.load(std::memory_order_acquire))
        return;
    const QByteArray utf8 = formatted.toUtf8();
    if (immediate.load(std::memory_order_acquire))
        writeNow(utf8);
    else
        enqueue(utf8.constData(), utf8.size());
}

void HX2Logger::report(int level, const QString &word1, const QString &word2, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (HX2Logger *logger = i())
        logger->d->writeLine(nullptr, level, word1, word2, 0, format, args);
    else if (level >= Warn && level <= Fatal)
        qWarning("%s", formatLine(level, word1, word2, 0, QString::vasprintf(format ? format : "", args)).toUtf8().constData());
    va_end(args);
}

bool HX2Logger::flush(int timeoutMs)
{
    // A lingering writer ends as soon as it has written what is queued.
    d->flushWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool done = d->waitWritten(timeoutMs);
    d->flushWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return done;
}

bool HX2LoggerPrivate::waitWritten(int timeoutMs)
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
