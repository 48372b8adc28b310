/*
 * Runs the agent binary as a child process for tests, inside a private temporary directory that
 * holds its config, socket, stub programs, call logs, working directory and captured output.
 * start() writes the JSON config, builds the command line (optionally behind a launcher and inside
 * a private mount namespace), and can block until the agent answers a command over its socket.
 * Stub scripts placed first on PATH log each invocation, which stubCalls() parses back. The other
 * methods stop the child, map its exit status, read its /proc entries and send commands through
 * FrameClient.
 */
#include "agentprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>
#include <sys/types.h>

AgentProcess::AgentProcess() : m_dir(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/ekagent-test-XXXXXX")))
{
    // Other users (a refused peer in a test) must be able to reach the socket.
    QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The stub scripts, their call logs and the agent's working directory live in these three
    // subdirectories; start() and addStub() assume they exist.
    QDir(m_dir->path()).mkpath(QStringLiteral("stubs"));
    QDir(m_dir->path()).mkpath(QStringLiteral("calls"));
    QDir(m_dir->path()).mkpath(QStringLiteral("work"));
}

AgentProcess::~AgentProcess()
{
    // The destructor does not give the agent a chance to exit cleanly, and waits at most five
    // seconds for it.
    if (isRunning()) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
        m_process->waitForFinished(5000);
    }
}

QString AgentProcess::dir() const { return m_dir->path(); }

QString AgentProcess::socketPath() const { return dir() + QStringLiteral("/ekagent.sock"); }

QString AgentProcess::configPath() const { return dir() + QStringLiteral("/config.json"); }

void AgentProcess::addStub(const QString &name, const QString &body)
{
    const QString path = dir() + QStringLiteral("/stubs/") + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    const QString log = dir() + QStringLiteral("/calls/") + name + QStringLiteral(".log");
    // Every stub first appends one line "$0 $*" to calls/NAME.log, with the arguments joined by
    // tabs, and then runs the caller's body.
    file.write(QStringLiteral("#!/bin/bash\n"
                              "( IFS=$'\\t'; printf '%s\\n' \"$0 $*\" ) >> '%1'\n")
                   .arg(log)
                   .toUtf8());
    file.write(body.toUtf8());
    file.write("\n");
    file.close();
    // Others get read and execute rights too, as on the directory, so a stub stays runnable from
    // another user.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

QList<QStringList> AgentProcess::stubCalls(const QString &name) const
{
    QList<QStringList> calls;
    QFile file(dir() + QStringLiteral("/calls/") + name + QStringLiteral(".log"));
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    // A stub that was never run has no log, so the result is empty.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // "$0 $*" with IFS=tab: program path, a blank, the tab-joined arguments.
        const QString text = QString::fromUtf8(line);
        const int blank = text.indexOf(QLatin1Char(' '));
        // For "/tmp/x/stubs/mount -t\toverlay" this gives {"mount", "-t", "overlay"}; the literal
        // blank in "$0 $*" always separates the path from the arguments.
        QStringList argv{QFileInfo(text.left(blank)).fileName()};
        const QString rest = text.mid(blank + 1);
        // A call with no arguments logs "path " with nothing after the blank, and yields just the
        // program name.
        if (!rest.isEmpty())
            argv += rest.split(QLatin1Char('\t'));
        calls.append(argv);
    }
    return calls;
}

QString AgentProcess::overlayUpper(const QString &target) const
{
    // Each target gets its own directory: "/etc" becomes "_etc", so its upper layer is
    // DIR/overlay/_etc/upper.
    QString key = target;
    key.replace(QLatin1Char('/'), QLatin1Char('_'));
    return dir() + QStringLiteral("/overlay/") + key + QStringLiteral("/upper");
}

QString AgentProcess::logDir() const { return dir() + QStringLiteral("/varlog"); }

QByteArray AgentProcess::logText() const
{
    QFile log(logDir() + QStringLiteral("/hx20vov.log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

bool AgentProcess::start() { return start(Options()); }

bool AgentProcess::start(const Options &options)
{
    // The socket path is the default value; a null value in options.config removes a key, so a
    // test can drop "localname" entirely.
    QJsonObject config{{QStringLiteral("localname"), socketPath()}};
    for (auto it = options.config.begin(); it != options.config.end(); ++it) {
        if (it.value().isNull())
            config.remove(it.key());
        else
            config.insert(it.key(), it.value());
    }
    QFile cfg(configPath());
    if (!cfg.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    cfg.write(QJsonDocument(config).toJson());
    cfg.close();

    // Explicit args always win: the default "--cfg CONFIG" is used only when useDefaultArgs is set
    // and args is empty, and with useDefaultArgs off the args are used even if empty.
    QStringList agentArgs = options.useDefaultArgs ? QStringList{QStringLiteral("--cfg"), configPath()} : options.args;
    if (options.useDefaultArgs && !options.args.isEmpty())
        agentArgs = options.args;

    QString program = QStringLiteral(EKAGENT_BIN);
    QStringList args = agentArgs;
    if (!options.launcher.isEmpty()) {
        // The launcher's first word becomes the program and the rest go before the agent path, so
        // {"env", "X=1"} runs "env X=1 AGENT ARGS".
        args = options.launcher.mid(1) + QStringList{program} + args;
        program = options.launcher.first();
    }
    if (options.privateMounts) {
        // sh inside the new namespace: make everything private, mount what
        // the test asked for, then become the agent.
        QStringList mountArgs;
        // The agent's log starts empty in a directory of this test's own:
        // an overlay of the machine's /var/log would copy up the log of
        // every agent that ran here before, and the test would read their
        // lines as this agent's.
        QDir().mkpath(logDir());
        // The log bind is always the first entry, so binds and overlays the test asks for are
        // mounted after it.
        mountArgs << QStringLiteral("bind") << logDir() << QStringLiteral("/var/log");
        for (const auto &bind : options.binds)
            mountArgs << QStringLiteral("bind") << bind.first << bind.second;
        for (const QString &target : options.overlays) {
            // /var/log is already covered by the bind above, so an overlay of it is dropped.
            if (target == QLatin1String("/var/log"))
                continue;
            const QString base = QFileInfo(overlayUpper(target)).path();
            QDir().mkpath(base + QStringLiteral("/upper"));
            QDir().mkpath(base + QStringLiteral("/work"));
            mountArgs << QStringLiteral("overlay") << base << target;
        }
        if (!options.rootDirs.isEmpty()) {
            const QString root = dir() + QStringLiteral("/root");
            QDir().mkpath(root);
            // Every entry has exactly three words because the script shifts by three; the empty
            // third word keeps "root" in step.
            mountArgs << QStringLiteral("root") << root << QString();
            for (const auto &extra : options.rootDirs)
                mountArgs << QStringLiteral("rootdir") << extra.first << extra.second;
        }
        // A new root is a tmpfs holding the host's top-level entries (links
        // copied, directories and files bound with what is mounted below
        // them), then the extra directories, mounted over the host's own
        // where it has one; the agent keeps its working directory in it.
        const QString script = QStringLiteral(
            "set -e\n"
            "mount --make-rprivate /\n"
            "R=\n"
            "while [ \"$1\" != -- ]; do\n"
            "  case \"$1\" in\n"
            "  bind) mount --bind \"$2\" \"$3\";;\n"
            "  overlay) mount -t overlay overlay -o \"lowerdir=$3,upperdir=$2/upper,workdir=$2/work\" \"$3\";;\n"
            "  root) R=$2; mount -t tmpfs -o mode=0755 ekroot \"$R\"\n"
            "    for e in /*; do n=${e#/}\n"
            "      if [ -L \"$e\" ]; then ln -s \"$(readlink \"$e\")\" \"$R/$n\"\n"
            "      elif [ -d \"$e\" ]; then mkdir \"$R/$n\"; mount --rbind \"$e\" \"$R/$n\"\n"
            "      else : > \"$R/$n\"; mount --bind \"$e\" \"$R/$n\"; fi\n"
            "    done;;\n"
            "  rootdir) if [ -L \"$R/$3\" ]; then rm \"$R/$3\"; fi\n"
            "    mkdir -p \"$R/$3\"; mount --bind \"$2\" \"$R/$3\";;\n"
            "  esac\n"
            "  shift 3\n"
            "done\n"
            "shift\n"
            "if [ -n \"$R\" ]; then exec chroot \"$R\" /bin/sh -c 'cd \"$0\" && exec \"$@\"' \"$(pwd)\" \"$@\"; fi\n"
            "exec \"$@\"\n");
        // unshare -m starts sh with $0 = "sh", then the mount triples, then "--" and the real
        // command line, which the script execs last.
        args = QStringList{QStringLiteral("-m"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script, QStringLiteral("sh")}
               + mountArgs + QStringList{QStringLiteral("--"), program} + args;
        program = QStringLiteral("unshare");
    }

    m_process.reset(new QProcess);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (options.useStubs)
        env.insert(QStringLiteral("PATH"), dir() + QStringLiteral("/stubs:") + env.value(QStringLiteral("PATH")));
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(dir() + QStringLiteral("/work"));
    // output() and errors() read these files back, even after the agent has exited.
    m_process->setStandardOutputFile(dir() + QStringLiteral("/stdout.txt"));
    m_process->setStandardErrorFile(dir() + QStringLiteral("/stderr.txt"));
    m_process->start(program, args);
    if (!m_process->waitForStarted(10000))
        return false;
    // Without waitReady the call returns as soon as the process has been forked and started.
    return !options.waitReady || waitReady();
}

bool AgentProcess::waitReady(int timeoutMs)
{
    // A connection alone proves only that the socket listens: the kernel
    // queues it before the agent has printed its banner and entered its
    // event loop.  An answered command proves that start() is over.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (!isRunning())
            return false;
        FrameClient client;
        // The read always gets at least 100 ms, even when the deadline is nearly over.
        const int left = static_cast<int>(qMax<qint64>(100, timeoutMs - timer.elapsed()));
        if (QFile::exists(socketPath()) && client.connectTo(socketPath(), 100)
            && client.send(QJsonObject{{QStringLiteral("cmd"), QString()}})) {
            QJsonObject reply;
            if (client.readReply(reply, left))
                return true;
        }
        QThread::msleep(20);
    }
    return false;
}

int AgentProcess::stop(int signal, int timeoutMs)
{
    // Returns -1 if start() was never called; -1000 means the agent had to be killed after the
    // timeout, and otherwise the value is exitCode()'s.
    if (!m_process)
        return -1;
    if (isRunning())
        ::kill(static_cast<pid_t>(m_process->processId()), signal);
    if (!m_process->waitForFinished(timeoutMs)) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
        m_process->waitForFinished(5000);
        return -1000;
    }
    return exitCode();
}

bool AgentProcess::waitFinished(int timeoutMs) { return m_process && m_process->waitForFinished(timeoutMs); }

int AgentProcess::exitCode() const
{
    // -1000 stands for no process or a crash or signal exit, so it cannot clash with a real exit
    // code.
    if (!m_process || m_process->exitStatus() != QProcess::NormalExit)
        return -1000;
    // The agent returns -1 from main(); the shell sees 255.
    const int code = m_process->exitCode();
    return code == 255 ? -1 : code;
}

bool AgentProcess::isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }

qint64 AgentProcess::pid() const { return m_process ? m_process->processId() : -1; }

namespace {

// A "Vm...:" line of /proc/PID/status, in kB; -1 when it cannot be read.
qint64 statusKb(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 AgentProcess::rssKb() const { return isRunning() ? statusKb(pid(), "VmRSS:") : -1; }

qint64 AgentProcess::peakRssKb() const { return isRunning() ? statusKb(pid(), "VmHWM:") : -1; }

bool AgentProcess::resetPeakRss()
{
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid()));
    // True only if the agent is running and the one byte reached the kernel's clear_refs file,
    // after which peakRssKb() counts from the current size.
    return isRunning() && refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

int AgentProcess::fdCount() const
{
    if (!isRunning())
        return -1;
    // Each entry under /proc/PID/fd is one open descriptor of the agent, so the entry count is the
    // number of open files.
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid())).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

QByteArray AgentProcess::output()
{
    QFile file(dir() + QStringLiteral("/stdout.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray AgentProcess::errors()
{
    QFile file(dir() + QStringLiteral("/stderr.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject AgentProcess::call(const QString &cmd, const QJsonObject &params, int timeoutMs)
{
    FrameClient client;
    // Each call opens a new connection; an empty object means the socket could not be reached
    // within five seconds.
    if (!client.connectTo(socketPath(), 5000))
        return QJsonObject();
    return client.call(cmd, params, timeoutMs);
}

QJsonObject AgentProcess::call(const QJsonObject &command, int timeoutMs)
{
    // Same as the other overload, but the caller builds the whole command object itself.
    FrameClient client;
    if (!client.connectTo(socketPath(), 5000))
        return QJsonObject();
    return client.call(command, timeoutMs);
}
