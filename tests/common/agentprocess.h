#ifndef AGENTPROCESS_H
#define AGENTPROCESS_H

#include "frameclient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Starts the real ekagent binary for an end-to-end test: a temporary
// configuration whose "localname" is a socket in a temporary directory, a
// temporary working directory, and optionally a private mount namespace in
// which temporary directories are bind-mounted over system directories
// (/etc/mdadm, /mnt, ...) and stub tools come first on PATH.
class AgentProcess
{
public:
    struct Options
    {
        // Merged over {"localname": <tempdir>/ekagent.sock}.  A key set to
        // null is removed.
        QJsonObject config;
        // Arguments instead of the default "--cfg <config file>".
        QStringList args;
        bool useDefaultArgs = true;
        // Run inside `unshare -m` with these (source, target) bind mounts
        // (targets must exist) and overlays: each overlay target directory
        // shows its real content to the agent while the agent's changes land
        // in overlayUpper(target), leaving the host's directory untouched.
        // /var/log is always an empty directory of the test's own, logDir().
        bool privateMounts = false;
        QList<QPair<QString, QString>> binds;
        QStringList overlays;
        // (source, name) directories that appear at the root of the agent's
        // file system as /name showing source, for paths whose top directory
        // the host lacks (/tolvik).  The agent then runs chrooted in a root of
        // its own that holds the host's top-level entries, with the binds and
        // overlays above, besides these.  Needs privateMounts.
        QList<QPair<QString, QString>> rootDirs;
        // Stub tools written with addStub(), put first on PATH.
        bool useStubs = false;
        // Wait for the agent to answer a command (so its start-up, banner
        // included, is over) before start() returns.
        bool waitReady = true;
        // A command the agent is run under, which must exec it in the same
        // process (for example {"prlimit", "--nofile=256:256", "--"}).
        QStringList launcher;
    };

    AgentProcess();
    ~AgentProcess();  // stops the agent (SIGKILL when it does not end)

    // A directory the test may fill before start(): the stubs live in
    // dir()/stubs, the configuration in dir()/config.json.
    QString dir() const;
    QString socketPath() const;
    QString configPath() const;

    // A stub tool: a shell script that appends its argv (one line, arguments
    // separated by a tab) to dir()/calls/<name>.log and runs `body`.
    void addStub(const QString &name, const QString &body);
    // The argv lines a stub recorded.
    QList<QStringList> stubCalls(const QString &name) const;
    // Where the agent's changes to an overlaid directory land.
    QString overlayUpper(const QString &target) const;
    // With privateMounts: the agent's /var/log, empty at its start, and
    // what it has logged there.
    QString logDir() const;
    QByteArray logText() const;

    bool start();
    bool start(const Options &options);
    bool waitReady(int timeoutMs = 10000);
    // SIGTERM (or another signal); returns the exit code, -1000 when it had to be killed.
    int stop(int signal = 15, int timeoutMs = 10000);
    bool waitFinished(int timeoutMs = 10000);
    int exitCode() const;
    bool isRunning() const;
    qint64 pid() const;
    // The running agent's resident memory (VmRSS, kB) and open descriptors
    // (entries of /proc/PID/fd); -1 when it is not running.
    qint64 rssKb() const;
    // The most resident memory it has held since it started (VmHWM, kB),
    // or since resetPeakRss() (which sets it to what it holds now).
    qint64 peakRssKb() const;
    bool resetPeakRss();
    int fdCount() const;
    QByteArray output();   // standard output so far
    QByteArray errors();   // standard error so far

    // One command over a fresh connection.
    QJsonObject call(const QString &cmd, const QJsonObject &params = QJsonObject(), int timeoutMs = 60000);
    QJsonObject call(const QJsonObject &command, int timeoutMs = 60000);

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_out;
    QByteArray m_err;
};

#endif
