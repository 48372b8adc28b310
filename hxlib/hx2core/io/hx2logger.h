#ifndef HX2LOGGER_H
#define HX2LOGGER_H

#include <QObject>
#include <QString>

#include <cstdarg>
#include <memory>

class HX2LoggerPrivate;

// The framework's text logger.  Each write() formats one line
//   "yyyy-MM-dd HH:mm:ss <Level>[ word1][ word2][ #line] <text>"
// (trimmed at both ends) and appends it, as UTF-8 whatever the locale, to the
// log file: in immediate mode from the caller's thread, in queued mode through
// a writer thread that exists only while lines are coming (it ends once the
// queue has stayed empty for a couple of milliseconds) and hands the lines it
// has gathered to the file with one write() per batch.  A file that would
// grow past 10 MiB is first turned into a numbered backup ("name.N.suffix").
//
// Queued mode keeps memory bounded: when MaxBacklog lines wait (give or take
// a few per thread), a writer that is making progress makes the caller wait
// for room; when the file
// cannot be opened, or the writer has stalled, further lines are dropped and
// counted, and a line telling how many were lost is written once the file
// can be written again.
class HX2Logger : public QObject
{
    Q_OBJECT

public:
    enum LogLevel {
        Trace = 0,
        Debug = 1,
        Info = 2,
        Warn = 3,
        Error = 4,
        Fatal = 5,
        MemTrace = 11,
        Script = 12,
        DB = 13,
    };
    Q_ENUM(LogLevel)

    static constexpr qint64 DefaultSizeLimit = 10485760; // 10 MiB
    static constexpr int DefaultBackups = 10;
    static constexpr int MaxBacklog = 4096;

    HX2Logger();
    ~HX2Logger() override;

    // The most recently constructed logger still alive, or null.
    static HX2Logger *i();

    QString filePath() const;
    void setFilePath(const QString &path);
    bool immediate() const;
    void setImmediate(bool immediate);

    // Formats the line (QString::vasprintf rules: "%s" takes UTF-8) and,
    // when a file path is set, writes it.  Returns the line either way.
    // Outside text belongs in an argument, never in the format.
    QString write(int level, const QString &word1, const QString &word2, int line, const char *format, ...)
        __attribute__((format(printf, 6, 7)));
    QString vwrite(int level, const QString &word1, const QString &word2, int line, const char *format,
                   va_list args) __attribute__((format(printf, 6, 0)));

    // A line for whatever logger there is: the current one (i()), or, for
    // warnings and errors, standard error when there is none (tests, tools).
    static void report(int level, const QString &word1, const QString &word2, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

    // Waits until every queued line is in the file (true), the file cannot
    // be opened (false) or the time is up (false).
    bool flush(int timeoutMs = 30000);

    // Lines dropped since the logger was made because the backlog was full.
    qint64 droppedLines() const;

    // The formatted line alone, as write() returns it.
    static QString formatLine(int level, const QString &word1, const QString &word2, int line, const QString &text);
    // Turns the file into its lowest free numbered backup, or shifts the
    // backups down by one when all of them exist.
    static void rotate(const QString &path, int backups = DefaultBackups);

private:
    Q_DISABLE_COPY(HX2Logger)
    friend class HX2LoggerPrivate;
    // Shared with the writer thread, which may outlive a logger whose file
    // has stalled.
    std::shared_ptr<HX2LoggerPrivate> d;
};

#endif
