#ifndef HX2LOGGER_H
#define HX2LOGGER_H

#include <QObject>
#include <QString>

#include <cstdarg>
#include <memory>

class HX2LoggerPrivate;

// The framework's text logger.  Each write() formats one line (see
// HX2LogFormatter) and, when a file path is set, hands it to the log file
// (see HX2LogSink): in immediate mode from the caller's thread, in queued
// mode through the sink's writer thread.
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
    static void vreport(int level, const QString &word1, const QString &word2, const char *format, va_list args)
        __attribute__((format(printf, 4, 0)));
    // The same for a text that is already what the line should say: taken
    // as it is, never as a format.
    static void reportText(int level, const QString &word1, const QString &word2, const QString &text);

    // Waits until every queued line is in the file (true), the file cannot
    // be opened (false) or the time is up (false).
    bool flush(int timeoutMs = 30000);

    // Lines dropped since the logger was made because the backlog was full.
    qint64 droppedLines() const;

private:
    Q_DISABLE_COPY(HX2Logger)
    std::unique_ptr<HX2LoggerPrivate> d;
};

#endif
