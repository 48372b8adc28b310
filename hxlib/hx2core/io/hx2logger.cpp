/*
 * Keeps a process-wide list of live loggers; the most recently constructed one still alive is the
 * current logger that i() returns. Each logger owns a sink. Each line is formatted by
 * HX2LogFormatter, which hands the UTF-8 bytes to one of two static adapters that call the sink's
 * writeNow or enqueue. report and vreport go to the current logger, or to qWarning when there is
 * none. write and vwrite also return the line's text.
 */
#include "hx2logger.h"

#include "hx2logformatter.h"
#include "hx2logsink.h"

#include <QList>

#include <atomic>
#include <mutex>

class HX2LoggerPrivate
{
public:
    // Mirrors the last entry of g_instances, so i() reads the current logger without taking the
    // mutex.
    static std::atomic<HX2Logger *> g_instance;
    // Kept in construction order so a destroyed logger hands over to the newest one still alive.
    static QList<HX2Logger *> g_instances;
    static std::mutex g_instancesMutex;

    // Shared with the sink's writer thread, which may outlive a logger
    // whose file has stalled.
    const std::shared_ptr<HX2LogSink> sink = HX2LogSink::create();
    // Read once per line, so a change takes effect from the next line; true picks the sink's
    // writeNow, false its enqueue.
    std::atomic<bool> immediate{true};

    // Formats a line and writes or queues it; the line's text goes to *text
    // when it is asked for.
    void writeLine(QString *text, int level, const QString &word1, const QString &word2, int line,
                   const char *format, va_list args) __attribute__((format(printf, 7, 0)));

    // The formatter's sink callback carries only a void pointer; writeLine passes sink.get() as
    // that pointer, which is cast back here.
    static void writeNow(void *sink, const char *utf8, int size)
    {
        static_cast<HX2LogSink *>(sink)->writeNow(utf8, size);
    }
    static void enqueue(void *sink, const char *utf8, int size)
    {
        static_cast<HX2LogSink *>(sink)->enqueue(utf8, size);
    }
};

std::atomic<HX2Logger *> HX2LoggerPrivate::g_instance{nullptr};
QList<HX2Logger *> HX2LoggerPrivate::g_instances;
std::mutex HX2LoggerPrivate::g_instancesMutex;

void HX2LoggerPrivate::writeLine(QString *text, int level, const QString &word1, const QString &word2, int line,
                                 const char *format, va_list args)
{
    // Without a file path a line is only formatted, for a caller that asks
    // for its text.
    HX2LogFormatter::Sink to = nullptr;
    // Callers that want the text get it formatted even when no file is set.
    if (sink->hasPath())
        to = immediate.load(std::memory_order_acquire) ? &HX2LoggerPrivate::writeNow : &HX2LoggerPrivate::enqueue;
    else if (!text)
        return;
    HX2LogFormatter::vformat(level, word1, word2, line, format, args, text, to, sink.get());
}

HX2Logger::HX2Logger() : d(std::make_unique<HX2LoggerPrivate>())
{
    std::lock_guard<std::mutex> lock(HX2LoggerPrivate::g_instancesMutex);
    HX2LoggerPrivate::g_instances.append(this);
    // A newer logger replaces any existing one as current.
    HX2LoggerPrivate::g_instance.store(this, std::memory_order_release);
}

HX2Logger::~HX2Logger()
{
    {
        std::lock_guard<std::mutex> lock(HX2LoggerPrivate::g_instancesMutex);
        HX2LoggerPrivate::g_instances.removeAll(this);
        // For example, with loggers A then B alive, destroying B makes A current again; destroying
        // the last one leaves null.
        HX2LoggerPrivate::g_instance.store(
            HX2LoggerPrivate::g_instances.isEmpty() ? nullptr : HX2LoggerPrivate::g_instances.last(),
            std::memory_order_release);
    }
    // Lines already accepted go to the file if it can take them soon; a
    // writer still busy afterwards keeps the sink alive by itself.
    if (!d->sink->idle())
        flush(2000);
}

HX2Logger *HX2Logger::i()
{
    return HX2LoggerPrivate::g_instance.load(std::memory_order_acquire);
}

QString HX2Logger::filePath() const
{
    return d->sink->filePath();
}

void HX2Logger::setFilePath(const QString &path)
{
    d->sink->setFilePath(path);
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
    return d->sink->droppedLines();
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
    // A non-null text pointer makes the line formatted even without a file path.
    d->writeLine(&text, level, word1, word2, line, format, args);
    return text;
}

void HX2Logger::report(int level, const QString &word1, const QString &word2, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vreport(level, word1, word2, format, args);
    va_end(args);
}

void HX2Logger::vreport(int level, const QString &word1, const QString &word2, const char *format, va_list args)
{
    if (HX2Logger *logger = i())
        logger->d->writeLine(nullptr, level, word1, word2, 0, format, args);
    else if (level >= Warn && level <= Fatal)
        qWarning("%s", HX2LogFormatter::formatLine(level, word1, word2, 0, QString::vasprintf(format ? format : "", args))
                           .toUtf8()
                           .constData());
}

void HX2Logger::reportText(int level, const QString &word1, const QString &word2, const QString &text)
{
    // The text is passed as an argument to "%s", so any percent signs in it are printed as they
    // are.
    report(level, word1, word2, "%s", text.toUtf8().constData());
}

bool HX2Logger::flush(int timeoutMs)
{
    return d->sink->flush(timeoutMs);
}
