// Hostile peers against the agent's bounds: for each attack, the agent's
// peak resident memory while it lasts (beyond what it held before) and the
// slowest round trip of another client's trivial command, sent every
// 100 ms meanwhile (a round trip past 10 s counts as timed out).
//
// On the local channel, against the agent binary (the built one, or
// --agent PATH for another build):
//   wide      one frame of one JSON object: a name repeated (16 and 64 MiB),
//             distinct names (16 and 64 MiB), distinct names of 40
//             characters (12 MiB, within the parse's limit)
//   unread    100 and 200 connections that each ask twice for a 4 MiB
//             session and never read the replies
//   keepalive 183 connections (descriptor limit 256) that ran a command and
//             send a keep-alive every 20 s: how long a newcomer is refused
//   sessions  one peer (root) writes 4,500 sessions of 64 empty values, more
//             than the 16 MiB store holds: the cost of a set as the store
//             fills, then whether another peer (uid 65534) gets a session
//             of its own, and keeps it while the first goes on writing
//   log       user_importing refused for its homes directory: 150 commands
//             with a 1 MiB one (log bytes per command, and whether the
//             log's first line survives), twelve with a 60 MiB one (the
//             agent's peak, another client's round trip, the log's bytes),
//             and one 60 MiB frame of an unknown command for comparison;
//             the agent logs into a /var/log of its own
// On the HTTP/WebSocket front end, which this program starts itself in a
// process of its own beside the agent's local channel (--serve):
//   ws-holders 177 WebSocket connections (descriptor limit 256): how long a
//             local root client is refused
//   ws-unread  20 WebSocket connections that send 10,000 commands each and
//             never read the replies
//   posts     eight 16 MiB POSTs sent at once: how many are answered within
//             60 s, and when
//   ws-slow-tools  8 WebSocket connections looping disk_alload while lsblk
//             takes 0.5 s: a local client's other commands meanwhile
//
// Usage: bench_hostile [--agent PATH] [SCENARIO...]
//        bench_hostile --serve CONFIG PORT   (the front end, for the above)
// Run as root (the peak is reset through /proc/PID/clear_refs, the limits
// through prlimit).

#include "appdata.h"
#include "benchutil.h"
#include "hx2eventdispatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <QDir>
#include <QFileInfo>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

qint64 msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A "Vm...:" figure of /proc/PID/status in kB, -1 when absent.
long processKb(pid_t pid, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(std::strlen(key))).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The peak from now on starts at what the process holds now.
bool resetPeak(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// A connection that sends raw bytes and reads with time-outs: a Unix socket
// of the local channel or a TCP one of the front end.
class Conn
{
public:
    ~Conn() { close(); }
    bool unixTo(const std::string &path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    bool tcpTo(quint16 port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }
    bool send(const std::string &bytes, int timeoutMs = 60000)
    {
        size_t done = 0;
        const auto start = Clock::now();
        while (done < bytes.size()) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (msSince(start) > timeoutMs)
                    return false;
                continue;
            }
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    // Bytes until `enough` says the buffer holds what is wanted; false on
    // time-out or close.
    template <typename Enough>
    bool readUntil(Enough enough, int timeoutMs)
    {
        const auto start = Clock::now();
        char buf[65536];
        while (!enough(m_in)) {
            const int left = int(timeoutMs - msSince(start));
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            m_in.append(buf, size_t(n));
        }
        return true;
    }
    // The next data frame of the channel; its JSON text.
    bool readFrame(std::string &json, int timeoutMs)
    {
        if (!readUntil([](std::string &in) { return frameSize(in) > 0; }, timeoutMs))
            return false;
        const size_t size = frameSize(m_in);
        json = m_in.substr(16, textSize(m_in));
        m_in.erase(0, size);
        return true;
    }
    std::string &input() { return m_in; }

private:
    // The JSON text's length of the data frame at the front; its whole
    // length once it is all in (keep-alives before it dropped), else 0.
    static size_t textSize(const std::string &in)
    {
        const auto *b = reinterpret_cast<const unsigned char *>(in.data());
        return size_t(b[5]) | size_t(b[6]) << 8 | size_t(b[7]) << 16 | size_t(b[8]) << 24;
    }
    static size_t frameSize(std::string &in)
    {
        while (in.size() >= 4 && in.compare(0, 4, std::string("\x00\x6b\x61\x00", 4)) == 0)
            in.erase(0, 4);
        if (in.size() < 16)
            return 0;
        const auto *b = reinterpret_cast<const unsigned char *>(in.data());
        const size_t total = 16 + textSize(in) + (size_t(b[9]) | size_t(b[10]) << 8 | size_t(b[11]) << 16 | size_t(b[12]) << 24);
        return in.size() >= total ? total : 0;
    }

    int m_fd = -1;
    std::string m_in;
};

const std::string kTrivial = channelFrame("{\"cmd\":\"bench_no_such_command\"}");

// A round trip of the trivial command on a fresh connection; -1 when it
// was refused or not answered within the time.
qint64 freshRoundTrip(const std::string &socket, int timeoutMs)
{
    const auto t0 = Clock::now();
    Conn c;
    std::string reply;
    if (!c.unixTo(socket) || !c.send(kTrivial, timeoutMs) || !c.readFrame(reply, timeoutMs))
        return -1;
    return msSince(t0);
}

// Another client's trivial command every 100 ms while it lives: a client
// already connected and answered once when the attack begins.
class Probe
{
public:
    explicit Probe(const std::string &socket)
        : m_thread([this, socket] {
              Conn c;
              bool connected = c.unixTo(socket);
              std::string first;
              connected = connected && c.send(kTrivial, 10000) && c.readFrame(first, 10000);
              m_ready = true;
              while (!m_stop) {
                  const auto t0 = Clock::now();
                  std::string reply;
                  const bool ok = connected && c.send(kTrivial, 10000) && c.readFrame(reply, 10000);
                  const qint64 took = msSince(t0);
                  m_slowest = std::max<qint64>(m_slowest, took);
                  if (!ok) {
                      ++m_timedOut;
                      c.close();
                      connected = c.unixTo(socket);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          })
    {
        while (!m_ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Probe() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string figure() const
    {
        char text[96];
        std::snprintf(text, sizeof text, "slowest %lld ms%s", (long long)m_slowest.load(),
                      m_timedOut ? (", " + std::to_string(m_timedOut.load()) + " timed out").c_str() : "");
        return text;
    }
    qint64 slowest() const { return m_slowest; }
    int timedOut() const { return m_timedOut; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<qint64> m_slowest{0};
    std::atomic<int> m_timedOut{0};
    std::thread m_thread;
};

// A process that serves the local channel (the agent, or this program's
// front-end server), on a configuration of its own.
class Served
{
public:
    Served(const QString &program, QStringList args, quint16 port, const QJsonObject &extra, int nofile)
    {
        const QString dirPath = m_dir.path();
        QJsonObject config{{"localname", dirPath + "/agent.sock"}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            config.insert(it.key(), it.value());
        QFile f(dirPath + "/config.json");
        if (f.open(QIODevice::WriteOnly))
            f.write(QJsonDocument(config).toJson());
        f.close();
        m_socket = (dirPath + "/agent.sock").toStdString();
        QStringList all = args;
        all << (port ? QStringList{"--serve", dirPath + "/config.json", QString::number(port)}
                     : QStringList{"--cfg", dirPath + "/config.json"});
        if (nofile > 0) {
            all.prepend(program);
            all = QStringList{QStringLiteral("--nofile=%1:%1").arg(nofile), "--"} + all;
            m_process.setProgram("prlimit");
        } else {
            m_process.setProgram(program);
        }
        m_process.setArguments(all);
        m_process.setWorkingDirectory(dirPath);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start();
        m_ok = m_process.waitForStarted(10000);
        for (int i = 0; m_ok && i < 200; ++i) {
            if (freshRoundTrip(m_socket, 2000) >= 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_ok = false;
    }
    ~Served()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool ok() const { return m_ok; }
    pid_t pid() const { return pid_t(m_process.processId()); }
    const std::string &socket() const { return m_socket; }
    void markStart()
    {
        m_rssBefore = processKb(pid(), "VmRSS:");
        resetPeak(pid());
    }
    long peakGrownMb() const { return (processKb(pid(), "VmHWM:") - m_rssBefore) / 1024; }
    long rssMb() const { return processKb(pid(), "VmRSS:") / 1024; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    std::string m_socket;
    long m_rssBefore = 0;
    bool m_ok = false;
};

// One flat object of about `size` bytes in a command's "params": one name
// repeated, or distinct names in no order of about 8 characters, or of
// `nameLength`.
std::string wideFrame(bool distinct, size_t size, int nameLength = 0)
{
    std::string json = "{\"cmd\":\"bench_no_such_command\",\"params\":{";
    json.reserve(size + 64);
    char name[32];
    for (unsigned i = 0; json.size() < size; ++i) {
        if (i)
            json += ',';
        if (distinct && nameLength > 0) {
            std::snprintf(name, sizeof name, "%x", i * 2654435761u);
            json += '"' + std::string(size_t(std::max(0, nameLength - int(std::strlen(name)))), '_') + name + "\":0";
        } else if (distinct) {
            std::snprintf(name, sizeof name, "\"k%x\":0", i * 2654435761u);
            json += name;
        } else {
            json += "\"a\":0";
        }
    }
    json += "}}";
    return channelFrame(json);
}

QString g_agent;

void wide(bool distinct, int mib, int nameLength = 0)
{
    Served agent(g_agent, {}, 0, {}, 0);
    if (!agent.ok()) {
        std::printf("  wide: the agent did not start\n");
        return;
    }
    const std::string frame = wideFrame(distinct, (size_t(mib) << 20) - 100, nameLength);
    agent.markStart();
    Probe probe(agent.socket());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Conn c;
    const auto t0 = Clock::now();
    std::string reply;
    const bool sent = c.unixTo(agent.socket()) && c.send(frame, 120000);
    const bool answered = sent && c.readFrame(reply, 120000);
    const qint64 took = msSince(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.stop();
    const long peak = agent.peakGrownMb();
    const std::string shape = !distinct ? "one name repeated" : nameLength ? "distinct long names" : "distinct names";
    std::printf("  wide object, %-20s %3d MiB: %s after %6lld ms; peak RSS +%5ld MB (%.1fx); other client: %s\n",
                (shape + ",").c_str(), mib, answered ? "answered" : "refused ", (long long)took, peak, double(peak) / mib,
                probe.figure().c_str());
    printGoal("wide object of " + shape + ", " + std::to_string(mib) + " MiB: peak <= 3x + 32 MiB and another client within 1 s",
              std::to_string(peak) + " MB, " + probe.figure(), peak <= 3 * mib + 32 && probe.slowest() < 1000 && !probe.timedOut());
}

void unread(int connections)
{
    Served agent(g_agent, {}, 0, {}, 0);
    if (!agent.ok()) {
        std::printf("  unread: the agent did not start\n");
        return;
    }
    // A session of 64 values of 64 KiB: each get answers 4 MiB.
    QJsonObject values;
    const QString text(65000, QLatin1Char('v'));
    for (int i = 0; i < 64; ++i)
        values.insert(QStringLiteral("v%1").arg(i), text);
    const QJsonObject set{{"cmd", "EkSession_set"}, {"params", QJsonObject{{"token", "bench"}, {"values", values}}}};
    {
        Conn c;
        std::string reply;
        if (!c.unixTo(agent.socket()) || !c.send(channelFrame(QJsonDocument(set).toJson(QJsonDocument::Compact).toStdString()))
            || !c.readFrame(reply, 30000) || reply.size() < 4000000) {
            std::printf("  unread: the session was not stored\n");
            return;
        }
    }
    const std::string get = channelFrame("{\"cmd\":\"EkSession_get\",\"params\":{\"token\":\"bench\"}}");
    agent.markStart();
    Probe probe(agent.socket());
    std::vector<std::unique_ptr<Conn>> deaf;
    for (int i = 0; i < connections; ++i) {
        deaf.emplace_back(new Conn);
        if (!deaf.back()->unixTo(agent.socket()) || !deaf.back()->send(get + get, 2000))
            break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(15));
    probe.stop();
    int closed = 0;
    for (auto &d : deaf) {
        pollfd p{d->fd(), POLLRDHUP, 0};
        closed += ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) ? 1 : 0;
    }
    const long peak = agent.peakGrownMb();
    std::printf("  unread replies, %3d connections x 2 x 4 MiB: %3d closed; peak RSS +%5ld MB; other client: %s\n",
                connections, closed, peak, probe.figure().c_str());
    // Besides the unsent replies, a 4 MiB reply being made is held as an
    // object (its texts in UTF-16), as its compact text and as its frame,
    // and the allocator keeps some of what the closed connections freed.
    printGoal("unread replies, " + std::to_string(connections)
                  + " connections: peak <= the 128 MiB of unsent replies + 64 MiB and another client within 1 s",
              std::to_string(peak) + " MB, " + probe.figure(), peak <= 192 && probe.slowest() < 1000 && !probe.timedOut());
}

// How long newcomers are refused: the first answered one's time since the
// holders were in place (-1: none within `windowMs`), and the refused ones.
void newcomers(const std::string &socket, int windowMs, qint64 &firstAnsweredMs, int &refused)
{
    const auto t0 = Clock::now();
    firstAnsweredMs = -1;
    refused = 0;
    while (msSince(t0) < windowMs) {
        if (freshRoundTrip(socket, 2000) >= 0) {
            firstAnsweredMs = msSince(t0);
            return;
        }
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

void keepalive()
{
    Served agent(g_agent, {}, 0, {}, 256);
    if (!agent.ok()) {
        std::printf("  keepalive: the agent did not start\n");
        return;
    }
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < 183; ++i) {
        std::unique_ptr<Conn> c(new Conn);
        std::string reply;
        if (c->unixTo(agent.socket()) && c->send(kTrivial, 2000) && c->readFrame(reply, 2000))
            holders.push_back(std::move(c));
    }
    std::atomic<bool> stop{false};
    std::thread keep([&] {
        auto last = Clock::now();
        while (!stop) {
            if (msSince(last) >= 20000) {
                for (auto &h : holders)
                    ::send(h->fd(), "\x00\x6b\x61\x00", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
                last = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    qint64 first = -1;
    int refused = 0;
    newcomers(agent.socket(), 60000, first, refused);
    stop = true;
    keep.join();
    std::printf("  keep-alive holders, %zu held (limit 256): a newcomer refused %d times, %s\n", holders.size(), refused,
                first < 0 ? "never answered in 60 s" : ("answered after " + std::to_string(first) + " ms").c_str());
    printGoal("keep-alive holders: a newcomer answered at once", first < 0 ? "refused for 60 s" : std::to_string(first) + " ms",
              first >= 0 && first < 1000);
}

// ---- the session store --------------------------------------------------

// Connects as another peer: only the calling thread takes the uid and gid
// (the raw system calls; glibc's would change every thread), and only for
// the connect, which is when the socket's credentials are taken.
bool connectAs(Conn &c, const std::string &socket, uid_t uid, gid_t gid)
{
    bool ok = false;
    std::thread([&] {
        const gid_t groups[1] = {gid};
        if (::syscall(SYS_setgroups, 1, groups) == 0 && ::syscall(SYS_setresgid, -1, gid, -1) == 0
            && ::syscall(SYS_setresuid, -1, uid, -1) == 0)
            ok = c.unixTo(socket);
    }).join();
    return ok;
}

// One command on a connection: its reply, {} when none came.
QJsonObject command(Conn &c, const QJsonObject &cmd, int timeoutMs = 30000)
{
    std::string reply;
    if (!c.send(channelFrame(QJsonDocument(cmd).toJson(QJsonDocument::Compact).toStdString()), timeoutMs)
        || !c.readFrame(reply, timeoutMs))
        return QJsonObject();
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void sessions()
{
    const group *nog = ::getgrnam("nogroup");
    if (!nog) {
        std::printf("  sessions: no group nogroup\n");
        return;
    }
    Served agent(g_agent, {}, 0, {{"localgroup", "nogroup"}}, 0);
    if (!agent.ok()) {
        std::printf("  sessions: the agent did not start\n");
        return;
    }
    // The other peer must reach the socket in the agent's directory.
    ::chmod(QFileInfo(QString::fromStdString(agent.socket())).path().toLocal8Bit().constData(), 0711);
    QJsonObject empty;
    for (int i = 0; i < 64; ++i)
        empty.insert(QStringLiteral("v%1").arg(i), QString());
    const auto set = [&empty](const QString &token) {
        return QJsonObject{{"cmd", "EkSession_set"}, {"params", QJsonObject{{"token", token}, {"values", empty}}}};
    };
    Conn filler;
    if (!filler.unixTo(agent.socket())) {
        std::printf("  sessions: no connection\n");
        return;
    }
    agent.markStart();
    Probe probe(agent.socket());
    // The filler writes on; the cost of a set over the first and the last
    // 200, and where the store first refused one.
    constexpr int Sets = 4500;
    std::vector<double> took;
    int firstRefused = -1;
    const auto t0 = Clock::now();
    for (int i = 0; i < Sets; ++i) {
        const auto t = Clock::now();
        const QJsonObject reply = command(filler, set(QStringLiteral("fill%1").arg(i)));
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (reply.value("err").toInt(-1) != 0 && firstRefused < 0)
            firstRefused = i;
    }
    const qint64 fillMs = msSince(t0);
    // Another peer's new session, then the filler's further writes.
    Conn other;
    const auto t1 = Clock::now();
    const bool connected = connectAs(other, agent.socket(), 65534, nog->gr_gid);
    const QJsonObject stored = connected ? command(other, set(QStringLiteral("other"))) : QJsonObject();
    const qint64 otherMs = msSince(t1);
    for (int i = 0; i < 500; ++i)
        command(filler, set(QStringLiteral("more%1").arg(i)));
    const QJsonObject kept = connected ? command(other, QJsonObject{{"cmd", "EkSession_get"}, {"params", QJsonObject{{"token", "other"}}}})
                                       : QJsonObject();
    probe.stop();
    const double first = median(std::vector<double>(took.begin(), took.begin() + 200));
    const double last = median(std::vector<double>(took.end() - 200, took.end()));
    const int otherErr = stored.value("err").toInt(-1);
    const int keptValues = kept.value("results").toObject().size();
    std::printf("  session store, one peer writes %d sessions of 64 empty values in %lld ms: %s; a set %.2f ms at first, "
                "%.2f ms at the end; another peer's new session: err %d after %lld ms, %d of 64 values kept after 500 "
                "more; peak RSS +%ld MB; other client: %s\n",
                Sets, (long long)fillMs,
                firstRefused < 0 ? "none refused" : ("refused from set " + std::to_string(firstRefused)).c_str(), first,
                last, otherErr, (long long)otherMs, keptValues, agent.peakGrownMb(), probe.figure().c_str());
    char figure[160];
    std::snprintf(figure, sizeof figure, "err %d in %lld ms, %d of 64 values kept", otherErr, (long long)otherMs, keptValues);
    printGoal("session store filled by one peer: another peer's new session stored within 1 s and kept", figure,
              otherErr == 0 && otherMs < 1000 && keptValues == 64);
    std::snprintf(figure, sizeof figure, "%.2f ms full, %.2f ms empty (%.1fx)", last, first, first > 0 ? last / first : 0.0);
    // Flat: a set in a full store also displaces a session (its values
    // deleted by index) and meets deeper indexes, but never looks at every
    // session.
    printGoal("session store filled by one peer: a set when full within 3x a set when empty", figure,
              first > 0 && last <= 3 * first);
}

// ---- the log ---------------------------------------------------------------

// The agent in a mount namespace of its own whose /var/log is `logDir`.
std::unique_ptr<Served> servedWithLog(const QString &logDir)
{
    const QString script = QStringLiteral("mount --bind \"$0\" /var/log && exec \"$@\"");
    return std::unique_ptr<Served>(
        new Served(QStringLiteral("unshare"), {"-m", "/bin/sh", "-c", script, logDir, g_agent}, 0, {}, 0));
}

qint64 dirBytes(const QString &dir)
{
    qint64 bytes = 0;
    for (const QFileInfo &f : QDir(dir).entryInfoList(QDir::Files))
        bytes += f.size();
    return bytes;
}

bool dirHolds(const QString &dir, const QByteArray &text)
{
    for (const QFileInfo &f : QDir(dir).entryInfoList(QDir::Files)) {
        QFile file(f.filePath());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            return true;
    }
    return false;
}

std::string importFrame(size_t homesdirBytes)
{
    std::string json = "{\"cmd\":\"user_importing\",\"params\":{\"homesdir\":\"/etc/";
    json.append(homesdirBytes, 'h');
    json += "\"}}";
    return channelFrame(json);
}

// Log bytes per refused command: 150 with a 1 MiB homes directory.
void logFlood()
{
    QTemporaryDir logDir;
    std::unique_ptr<Served> agent = servedWithLog(logDir.path());
    if (!agent->ok()) {
        std::printf("  log: the agent did not start\n");
        return;
    }
    Conn c;
    if (!c.unixTo(agent->socket())) {
        std::printf("  log: no connection\n");
        return;
    }
    // A line that the flood must not rotate away.
    const QByteArray marker = "marker" + QByteArray::number(qint64(::getpid()));
    command(c, QJsonObject{{"cmd", "user_importing"}, {"params", QJsonObject{{"homesdir", "/etc/" + QString::fromLatin1(marker)}}}});
    const std::string frame = importFrame(1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const qint64 before = dirBytes(logDir.path());
    const auto t0 = Clock::now();
    int answered = 0;
    for (int i = 0; i < 150; ++i) {
        std::string reply;
        answered += c.send(frame) && c.readFrame(reply, 30000) ? 1 : 0;
    }
    const qint64 tookMs = msSince(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const qint64 grown = dirBytes(logDir.path()) - before;
    const bool markerKept = dirHolds(logDir.path(), marker);
    const qint64 perCommand = grown / 150;
    std::printf("  150 refused user_importing, 1 MiB homes directory: %d answered in %lld ms; the log grew %lld bytes "
                "(%lld per command, counting rotated copies as they stand); its first line %s\n",
                answered, (long long)tookMs, (long long)grown, (long long)perCommand,
                markerKept ? "kept" : "rotated away");
    printGoal("refused user_importing with a 1 MiB homes directory: log bytes per command <= 64 KiB, the log's first line kept",
              std::to_string(perCommand) + " bytes, first line " + (markerKept ? "kept" : "rotated away"),
              perCommand <= 64 * 1024 && markerKept);
}

// The agent's peak for one 60 MiB frame, another client meanwhile, and the
// log after twelve such frames.
void logBig()
{
    QTemporaryDir logDir;
    std::unique_ptr<Served> agent = servedWithLog(logDir.path());
    if (!agent->ok()) {
        std::printf("  log: the agent did not start\n");
        return;
    }
    const size_t size = (size_t(60) << 20) - 100;
    std::string frame = importFrame(size);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const qint64 before = dirBytes(logDir.path());
    long peak = 0;
    qint64 slowest = 0;
    int timedOut = 0;
    int answered = 0;
    for (int i = 0; i < 12; ++i) {
        agent->markStart();
        Probe probe(agent->socket());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Conn c;
        std::string reply;
        answered += c.unixTo(agent->socket()) && c.send(frame, 120000) && c.readFrame(reply, 120000) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        probe.stop();
        peak = std::max(peak, agent->peakGrownMb());
        slowest = std::max(slowest, probe.slowest());
        timedOut += probe.timedOut();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const qint64 grown = dirBytes(logDir.path()) - before;
    std::printf("  12 refused user_importing, 60 MiB homes directory: %d answered; peak RSS +%ld MB (%.1fx); the log grew "
                "%lld bytes (%lld per command); other client: slowest %lld ms, %d timed out\n",
                answered, peak, double(peak) / 60, (long long)grown, (long long)grown / 12, (long long)slowest, timedOut);
    printGoal("refused user_importing with a 60 MiB homes directory: peak <= 3x + 32 MiB, another client within 1 s, "
              "log bytes per command <= 64 KiB",
              std::to_string(peak) + " MB, slowest " + std::to_string(slowest) + " ms, " + std::to_string(grown / 12)
                  + " bytes per command",
              peak <= 3 * 60 + 32 && slowest < 1000 && !timedOut && grown / 12 <= 64 * 1024);

    // The same size to a command no router serves.
    std::string unknown = "{\"cmd\":\"bench_no_such_command\",\"params\":{\"s\":\"";
    unknown.append(size, 'u');
    unknown += "\"}}";
    frame = channelFrame(unknown);
    agent->markStart();
    Probe probe(agent->socket());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Conn c;
    std::string reply;
    const bool replied = c.unixTo(agent->socket()) && c.send(frame, 120000) && c.readFrame(reply, 120000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    probe.stop();
    const long unknownPeak = agent->peakGrownMb();
    std::printf("  one 60 MiB frame of an unknown command: %s; peak RSS +%ld MB (%.1fx); other client: %s\n",
                replied ? "answered" : "not answered", unknownPeak, double(unknownPeak) / 60, probe.figure().c_str());
    printGoal("a 60 MiB frame of an unknown command: peak <= 3x + 32 MiB and another client within 1 s",
              std::to_string(unknownPeak) + " MB, " + probe.figure(),
              unknownPeak <= 3 * 60 + 32 && probe.slowest() < 1000 && !probe.timedOut());
}

// The front end: a process of this program on a port of its own.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string wsFrame(const std::string &payload)
{
    std::string f(1, char(0x81));
    const size_t n = payload.size();
    if (n < 126) {
        f.push_back(char(0x80 | n));
    } else {
        f.push_back(char(0x80 | 126));
        f.push_back(char(n >> 8));
        f.push_back(char(n & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i)
        f.push_back(char(payload[i] ^ mask[i & 3]));
    return f;
}

bool upgrade(Conn &c, quint16 port)
{
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                                + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!c.tcpTo(port) || !c.send(request, 5000))
        return false;
    const bool ok = c.readUntil([](std::string &in) { return in.find("\r\n\r\n") != std::string::npos; }, 5000);
    return ok && c.input().compare(0, 12, "HTTP/1.1 101") == 0;
}

QString g_self;

void wsHolders()
{
    const quint16 port = freePort();
    Served front(g_self, {}, port, {}, 256);
    if (!front.ok()) {
        std::printf("  ws-holders: the front end did not start\n");
        return;
    }
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < 177; ++i) {
        std::unique_ptr<Conn> c(new Conn);
        if (upgrade(*c, port))
            holders.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    qint64 first = -1;
    int refused = 0;
    newcomers(front.socket(), 60000, first, refused);
    std::printf("  WebSocket holders, %zu held (limit 256): a local root client refused %d times, %s\n", holders.size(),
                refused, first < 0 ? "never answered in 60 s" : ("answered after " + std::to_string(first) + " ms").c_str());
    printGoal("WebSocket holders: a local root client answered at once",
              first < 0 ? "refused for 60 s" : std::to_string(first) + " ms", first >= 0 && first < 1000);
}

void wsUnread()
{
    const quint16 port = freePort();
    Served front(g_self, {}, port, {}, 0);
    if (!front.ok()) {
        std::printf("  ws-unread: the front end did not start\n");
        return;
    }
    std::string burst;
    for (int i = 0; i < 10000; ++i)
        burst += wsFrame("{\"cmd\":\"help_interfaces\"}");
    front.markStart();
    Probe probe(front.socket());
    std::vector<std::unique_ptr<Conn>> deaf;
    for (int i = 0; i < 20; ++i) {
        std::unique_ptr<Conn> c(new Conn);
        if (upgrade(*c, port) && c->send(burst, 5000))
            deaf.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(15));
    probe.stop();
    const long peak = front.peakGrownMb();
    std::printf("  WebSocket unread replies, %zu connections x 10,000 commands: peak RSS +%5ld MB; other client: %s\n",
                deaf.size(), peak, probe.figure().c_str());
    printGoal("WebSocket unread replies: peak <= the 128 MiB of unsent replies + 48 MiB and another client within 1 s",
              std::to_string(peak) + " MB, " + probe.figure(), peak <= 176 && probe.slowest() < 1000 && !probe.timedOut());
}

void posts()
{
    const quint16 port = freePort();
    Served front(g_self, {}, port, {}, 0);
    if (!front.ok()) {
        std::printf("  posts: the front end did not start\n");
        return;
    }
    std::string body = "{\"cmd\":\"bench_no_such_command\",\"params\":{\"s\":\"";
    body.append((16u << 20) - 100, 'p');
    body += "\"}}";
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                                + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    front.markStart();
    std::atomic<int> answered{0};
    std::atomic<qint64> last{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            Conn c;
            const bool sent = c.tcpTo(port) && c.send(request, 60000);
            const bool replied = sent && c.readUntil([](std::string &in) { return in.find("\r\n\r\n") != std::string::npos; },
                                                     int(std::max<qint64>(1, 60000 - msSince(t0))));
            if (replied && c.input().compare(0, 12, "HTTP/1.1 200") == 0) {
                ++answered;
                last = std::max<qint64>(last, msSince(t0));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const long peak = front.peakGrownMb();
    std::printf("  eight 16 MiB POSTs at once: %d answered within 60 s%s; peak RSS +%5ld MB\n", answered.load(),
                answered ? (", the last after " + std::to_string(last.load()) + " ms").c_str() : "", peak);
    printGoal("eight 16 MiB POSTs: all answered", std::to_string(answered.load()) + " of 8 in " + std::to_string(last.load()) + " ms",
              answered == 8);
}

// Front-end peers whose commands run slow tools, against the local channel:
// `peers` WebSocket connections each loop disk_alload {flags 63} on a
// machine of nine disks whose lsblk takes 0.5 s (the stub lsblkstub, the
// only tool on the front end's PATH: the others are missing and fail at
// once).  Meanwhile a local client's trivial command, its
// storage_mountpoints (another subsystem) and its disk_alload are timed,
// one every 100 ms in turn.
// The whole length of the server's (unmasked) frame at the front of `in`
// once it is all there, else 0.
size_t wsServerFrameSize(const std::string &in)
{
    if (in.size() < 2)
        return 0;
    const auto *b = reinterpret_cast<const unsigned char *>(in.data());
    size_t head = 2;
    uint64_t length = b[1] & 0x7f;
    if (length == 126 || length == 127) {
        const size_t bytes = length == 126 ? 2 : 8;
        if (in.size() < 2 + bytes)
            return 0;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = length << 8 | b[2 + i];
        head += bytes;
    }
    return in.size() >= head + length ? size_t(head + length) : 0;
}

void wsSlowTools(int peers)
{
    QTemporaryDir stubs;
    const QString bin = stubs.path() + "/bin";
    QDir().mkpath(bin);
    QFile::copy(QStringLiteral(EK_LSBLKSTUB_BIN), bin + "/lsblk");
    QFile::copy(QStringLiteral(EK_SOURCE_DIR "/tests/fixtures/lsblk-flags-full.json"), stubs.path() + "/kname.json");
    QFile::copy(QStringLiteral(EK_SOURCE_DIR "/tests/fixtures/lsblk-allist-full.json"), stubs.path() + "/name.json");
    // The served process takes its environment from this one when it starts.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin));
    qputenv("EK_LSBLK_ANSWERS", QFile::encodeName(stubs.path()));
    qputenv("EK_LSBLK_DELAY_MS", "500");
    const quint16 port = freePort();
    Served front(g_self, {}, port, {}, 0);
    qputenv("PATH", path);
    qunsetenv("EK_LSBLK_ANSWERS");
    qunsetenv("EK_LSBLK_DELAY_MS");
    if (!front.ok()) {
        std::printf("  ws-slow-tools: the front end did not start\n");
        return;
    }
    const std::string command = wsFrame("{\"cmd\":\"disk_alload\",\"params\":{\"flags\":63}}");
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < peers; ++i) {
        loops.emplace_back([&] {
            Conn c;
            if (!upgrade(c, port))
                return;
            c.input().erase(0, c.input().find("\r\n\r\n") + 4);
            while (!stop) {
                if (!c.send(command, 10000) || !c.readUntil([](std::string &in) { return wsServerFrameSize(in) > 0; }, 30000))
                    return;
                c.input().erase(0, wsServerFrameSize(c.input()));
                ++served;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string local[] = {kTrivial, channelFrame("{\"cmd\":\"storage_mountpoints\"}"),
                                 channelFrame("{\"cmd\":\"disk_alload\",\"params\":{\"flags\":63}}")};
    qint64 slowest[3] = {0, 0, 0};
    int unanswered[3] = {0, 0, 0};
    Conn c;
    const bool connected = c.unixTo(front.socket());
    const auto t0 = Clock::now();
    for (int i = 0; connected && msSince(t0) < 15000; ++i) {
        const int which = i % 3;
        const auto sent = Clock::now();
        std::string reply;
        if (!c.send(local[which], 10000) || !c.readFrame(reply, 30000))
            ++unanswered[which];
        slowest[which] = std::max<qint64>(slowest[which], msSince(sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto &t : loops)
        t.join();
    std::printf("  %d WebSocket peers looping disk_alload (lsblk 0.5 s, %d answered): a local client's slowest "
                "trivial command %lld ms, storage_mountpoints %lld ms, disk_alload %lld ms%s\n",
                peers, served.load(), (long long)slowest[0], (long long)slowest[1], (long long)slowest[2],
                unanswered[0] + unanswered[1] + unanswered[2] ? " (some unanswered)" : "");
    printGoal("slow front-end commands: a local client's other commands answered within 1 s",
              std::to_string(std::max(slowest[0], slowest[1])) + " ms",
              connected && !unanswered[0] && !unanswered[1] && slowest[0] < 1000 && slowest[1] < 1000);
}

int serve(int argc, char *argv[])
{
    if (argc < 4)
        return 2;
    auto *dispatcher = new HX2EventDispatcher;
    if (dispatcher->isValid())
        QCoreApplication::setEventDispatcher(dispatcher);
    else
        delete dispatcher;
    // The agent's start-up reads "--cfg FILE" from the command line.
    std::vector<char *> args{argv[0], const_cast<char *>("--cfg"), argv[2]};
    int count = int(args.size());
    QCoreApplication app(count, args.data());
    AppData *appData = AppData::creator();
    if (!appData->start())
        return 3;
    appData->setHttpAddress("127.0.0.1");
    if (appData->httpRelisten(std::atoi(argv[3])) != 0)
        return 4;
    const int code = app.exec();
    ::_exit(code);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0)
        return serve(argc, argv);
    QCoreApplication app(argc, argv);
    g_self = QCoreApplication::applicationFilePath();
    g_agent = QStringLiteral(EKAGENT_BIN);
    QStringList chosen;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--agent") && i + 1 < args.size())
            g_agent = args[++i];
        else
            chosen << args[i];
    }
    const auto wanted = [&chosen](const char *name) { return chosen.isEmpty() || chosen.contains(QLatin1String(name)); };
    std::printf("Hostile peers (%s), agent %s\n", machineLoad().c_str(), qPrintable(g_agent));
    if (wanted("wide")) {
        wide(false, 16);
        wide(false, 64);
        wide(true, 16);
        wide(true, 64);
        wide(true, 12, 40);
    }
    if (wanted("unread")) {
        unread(100);
        unread(200);
    }
    if (wanted("keepalive"))
        keepalive();
    if (wanted("sessions"))
        sessions();
    if (wanted("log")) {
        logFlood();
        logBig();
    }
    if (wanted("ws-holders"))
        wsHolders();
    if (wanted("ws-unread"))
        wsUnread();
    if (wanted("posts"))
        posts();
    if (wanted("ws-slow-tools"))
        wsSlowTools(8);
    return 0;
}
