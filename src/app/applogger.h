#ifndef APPLOGGER_H
#define APPLOGGER_H

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class AppLoggerPrivate;

// The agent's operation log: one record per operation (application, module,
// method, level, result code, content, description), stored as a row of
// the SQLite table T_AppLog by a writer thread of its own.  write() only
// queues the record; it waits only while 10000 records are waiting.  The
// log is kept in a private temporary database that lives as long as the
// agent.
class AppLogger
{
public:
    // dbPath: where the log is kept; empty (the agent's choice) for a
    // private temporary database.
    explicit AppLogger(const QString &dbPath = QString());
    // Stores what is still queued, ends the writer threads and closes the
    // database.
    ~AppLogger();
    AppLogger(const AppLogger &) = delete;
    AppLogger &operator=(const AppLogger &) = delete;

    void write(const QString &app, const QString &module, const QString &method, int level, int err,
               const QString &content, const QString &description);
    QString database() const;

    // Records queued and not yet taken by the writer thread.
    int queued() const;
    // Waits until every record written before the call has been stored or
    // dropped (true), or the time is up (false).
    bool flush(int timeoutMs = 30000) const;

    // Test seam: sees each record as write() queues it (an empty function:
    // none), for tests of a log that lives in a private database.
    void setTap(const std::function<void(const QJsonObject &)> &tap);

private:
    std::unique_ptr<AppLoggerPrivate> d;
};

#endif
