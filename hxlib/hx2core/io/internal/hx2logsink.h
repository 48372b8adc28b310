#ifndef HX2LOGSINK_H
#define HX2LOGSINK_H

#include <QString>

#include <memory>

class HX2LogSinkPrivate;

// The file end of the text log: appends lines to the log file, as they
// are, each followed by a line end.  writeNow() appends from the caller's
// thread; enqueue() hands the line to a writer thread that exists only
// while lines are coming (it ends once the queue has stayed empty for a
// couple of milliseconds) and gives the lines it has gathered to the file
// with one write() per batch.  A file that would grow past the size limit
// is first turned into a numbered backup ("name.N.suffix").
//
// Queued lines keep memory bounded: when MaxBacklog lines wait (give or
// take a few per thread), a writer that is making progress makes the
// caller wait for room; when the file cannot be opened, or the writer has
// stalled, further lines are dropped and counted, and a line telling how
// many were lost is written once the file can be written again.
//
// A sink is shared by its owner and its writer thread, which may outlive
// an owner whose file has stalled: it is made by create() alone.
class HX2LogSink : public std::enable_shared_from_this<HX2LogSink>
{
public:
    static constexpr qint64 DefaultSizeLimit = 10485760; // 10 MiB
    static constexpr int DefaultBackups = 10;
    static constexpr int MaxBacklog = 4096;

    static std::shared_ptr<HX2LogSink> create();
    ~HX2LogSink();
    HX2LogSink(const HX2LogSink &) = delete;
    HX2LogSink &operator=(const HX2LogSink &) = delete;

    QString filePath() const;
    void setFilePath(const QString &path);
    // Whether a file path is set (cheap, for every line).
    bool hasPath() const;

    // Appends one line (UTF-8, no line end) from the caller's thread.
    void writeNow(const char *utf8, int size);
    // Queues one line for the writer thread.
    void enqueue(const char *utf8, int size);

    // Waits until every queued line is in the file (true), the file cannot
    // be opened (false) or the time is up (false).
    bool flush(int timeoutMs);
    // Nothing queued, held back or being written.
    bool idle() const;
    // Lines dropped since the sink was made because the backlog was full.
    qint64 droppedLines() const;

    // Turns the file into its lowest free numbered backup, or shifts the
    // backups down by one when all of them exist.
    static void rotate(const QString &path, int backups = DefaultBackups);

private:
    HX2LogSink();
    friend class HX2LogSinkPrivate;
    std::unique_ptr<HX2LogSinkPrivate> d;
};

#endif
