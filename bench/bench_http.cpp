// The TCP engine serving a 1 KiB file over HTTP/1.1 beside nginx serving the
// same file from the same directory.  Both do the same work per request: look
// the file up, open it, send it, keep the connection.  nginx is configured as
// its documentation recommends for static files (access log off, sendfile,
// tcp_nopush, tcp_nodelay, keep-alive without a request limit), with as many
// worker processes as the engine has threads in all (its workers, which
// also accept).  wrk drives both: one thread at one connection, and at 64 and
// 512 connections as many threads as given (4 or more: what it takes to
// keep nginx busy on 8 processors).  Each round measures both, the order
// swapped every round, so that a busy moment of a shared machine falls on
// both alike; each round's ratio compares the two runs next to each other,
// and the goals are judged on the median of those ratios.  Then WebSocket
// echo round trips on the engine beside a raw TCP echo on the same engine
// (the cost of the WebSocket layer).
//
// Goals: requests/s >= 0.8x nginx's at one connection and >= 0.9x at 64,
// p99 latency <= 1.5x nginx's at both.
//
//     bench_http [engine workers=4] [seconds=3] [rounds=5] [wrk threads=4]
//     bench_http --serve [engine workers=4]
//   The second form only serves the file on the engine (its port and root
//   printed) until it is ended, for profiling under a load of one's own.
//
// Needs nginx and wrk (tools/deps.sh: ek_install_deps bench).
#include "hx2httpclient.h"
#include "hx2tcpserver.h"
#include "hx2websocketclient.h"

#include "benchutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Root directory of the served files. main sets it before the engine starts listening, and
// FileServer reads it on every request.
QString g_root;

// What the engine serves: files under the root, as an application would.
class FileServer : public HX2HttpClient
{
public:
    using HX2HttpClient::HX2HttpClient;
    // Only the path decides the answer; method, headers and body are ignored. The result is 404
    // when the path cannot be resolved under g_root ("index.html" is passed as the index name),
    // 403 when the file cannot be loaded, and 200 otherwise, with the content type chosen from the
    // file's suffix.
    void httpRequest(const QString &, const QString &path, const QString &, const QByteArray &,
                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &,
                     const QByteArray &) override
    {
        QString file, suffix;
        QByteArray content;
        if (!absoluteFilePath(file, suffix, path, g_root, {"index.html"}))
            respond(404, QByteArray(), "text/html", true);
        else if (!loadFile(content, file))
            respond(403, QByteArray(), "text/html", true);
        else
            respond(200, content, respondContentType(suffix), true);
    }
};

// Sends each WebSocket message back with the opcode it arrived with. The raw-echo engine is the
// baseline it is set against.
class WsEcho : public HX2WebSocketClient
{
public:
    using HX2WebSocketClient::HX2WebSocketClient;
    void websocketRequest(int opcode, const QByteArray &payload) override { write(quint8(opcode), payload); }
};

// Writes back whatever bytes arrive, with no framing at all, so the echo figures differ from the
// WebSocket ones only by that layer.
class RawEcho : public HX2TcpClient
{
public:
    using HX2TcpClient::HX2TcpClient;
    void received(QByteArray &data) override
    {
        write(data);
        data.clear();
    }
};

// One run reduced to a throughput and two latency percentiles. For the echo runs, rps holds round
// trips per second.
struct Figures
{
    double rps = 0;
    double p50 = 0;  // ms
    double p99 = 0;  // ms
};

// Converts a wrk latency figure to milliseconds from its unit. For example, "850.00" with "us"
// gives 0.85, and "1.20" with "s" gives 1200. "ms" passes through unchanged.
double toMs(const QString &value, const QString &unit)
{
    const double v = value.toDouble();
    if (unit == QLatin1String("us"))
        return v / 1000.0;
    if (unit == QLatin1String("s"))
        return v * 1000.0;
    return v;
}

bool runWrk(quint16 port, int connections, int threads, int seconds, Figures &out)
{
    QProcess wrk;
    // wrk never gets more threads than connections. At one connection min(1, 4) gives 1 thread; at
    // 64 connections min(64, 4) gives 4.
    wrk.start("wrk", {"-t", QString::number(std::min(connections, threads)), "-c", QString::number(connections), "-d",
                      QString::number(seconds) + "s", "--latency",
                      QStringLiteral("http://127.0.0.1:%1/file.html").arg(port)});
    // Allows 30 s beyond the run's length for wrk to start and report. A timeout or a nonzero exit
    // code fails the run.
    if (!wrk.waitForFinished((seconds + 30) * 1000) || wrk.exitCode() != 0) {
        std::fprintf(stderr, "wrk failed: %s\n", wrk.readAllStandardError().constData());
        return false;
    }
    const QString text = QString::fromUtf8(wrk.readAllStandardOutput());
    const auto rps = QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(text);
    // Anchored at the start of an indented line, so the percentile is read from the latency table
    // that --latency prints. The second group keeps the unit for toMs.
    const auto p50 = QRegularExpression("\\n\\s+50%\\s+([0-9.]+)(us|ms|s)").match(text);
    const auto p99 = QRegularExpression("\\n\\s+99%\\s+([0-9.]+)(us|ms|s)").match(text);
    // Output that reports non-2xx responses or socket errors is rejected as well. The figures of a
    // server that failed requests therefore never enter the ratios.
    if (!rps.hasMatch() || !p50.hasMatch() || !p99.hasMatch() || text.contains("Non-2xx")
        || text.contains("Socket errors")) {
        std::fprintf(stderr, "unexpected wrk output:\n%s\n", qPrintable(text));
        return false;
    }
    out.rps = rps.captured(1).toDouble();
    out.p50 = toMs(p50.captured(1), p50.captured(2));
    out.p99 = toMs(p99.captured(1), p99.captured(2));
    return true;
}

// Binds to port 0 on loopback so the kernel picks an unused port, reads that port back, and closes
// the socket so nginx can bind it. sin_port is zero here because the address is value-initialised.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitListening(quint16 port)
{
    // Up to 100 attempts 50 ms apart, about 5 s in all, with a fresh socket for each attempt.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Prints one row for a server at one connection count. Each column is the spread of that figure
// over the rounds, with latencies to three decimals.
void printRow(const char *who, int connections, const std::vector<Figures> &runs)
{
    std::vector<double> rps, p50, p99;
    for (const Figures &f : runs) {
        rps.push_back(f.rps);
        p50.push_back(f.p50);
        p99.push_back(f.p99);
    }
    std::printf("  %-7s c=%-4d req/s %-26s p50 ms %-22s p99 ms %s\n", who, connections, Spread::of(rps).text().c_str(),
                Spread::of(p50).text("%.3f").c_str(), Spread::of(p99).text("%.3f").c_str());
}

// Echo round trips of 32-byte messages on `connections` connections for the
// given time; per-trip latencies in microseconds.
std::vector<double> echoRoundTrips(quint16 port, int connections, int seconds, bool websocket, long &trips)
{
    // One latency vector per connection, each written only by its own thread. Because of this no
    // lock is needed, and the vectors are merged after the threads are joined.
    std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    // All threads share one deadline, so a connection that starts later runs for a shorter time.
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A connection that fails adds no trips and leaves its vector empty.
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[4096];
            // The upgrade response is read only as far as the blank line that ends its head. Its
            // status line is not examined.
            if (websocket) {
                const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
                ::send(fd, req, sizeof req - 1, 0);
                QByteArray head;
                while (!head.contains("\r\n\r\n")) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        return;
                    head.append(buf, int(n));
                }
            }
            QByteArray msg;
            int expect = 32;
            if (websocket) {
                // A client frame. 0x81 is FIN with the text opcode, and 0x80 | 32 sets the mask
                // bit with a payload length of 32. Then come the four mask bytes, followed by the
                // 32 'a' bytes, each XORed with mask byte k & 3, as the WebSocket standard
                // requires for frames sent by a client.
                msg.append(char(0x81)).append(char(0x80 | 32)).append("\x01\x02\x03\x04", 4);
                for (int k = 0; k < 32; ++k)
                    msg.append(char('a' ^ "\x01\x02\x03\x04"[k & 3]));
                // The server's frame is unmasked, so it is 2 header bytes plus 32 payload bytes,
                // 34 in all.
                expect = 34;
            } else {
                msg = QByteArray(32, 'a');
            }
            long mine = 0;
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                if (::send(fd, msg.constData(), size_t(msg.size()), 0) != msg.size())
                    break;
                int got = 0;
                // TCP may split the reply, so reads continue until the whole echo has arrived.
                // Only one message is in flight at a time.
                while (got < expect) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    got += int(n);
                }
                // A closed connection or a failed read ends this connection's trips early. The
                // trips completed before it still count.
                if (got < expect)
                    break;
                lat[size_t(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                ++mine;
            }
            total += mine;
            ::close(fd);
        });
    }
    for (auto &t : threads)
        t.join();
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    // Sorted so the caller can read percentiles by index.
    std::sort(all.begin(), all.end());
    trips = total;
    return all;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // --serve is recognised only as the first argument. It is shifted off so the numeric arguments
    // keep their positions.
    const bool serveOnly = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
    if (serveOnly) {
        --argc;
        ++argv;
    }
    // A missing argument takes the default, but a non-numeric or nonpositive one becomes 1 through
    // max(1, atoi), never 0.
    const int workers = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    const int wrkThreads = argc > 4 ? std::max(1, atoi(argv[4])) : 4;
    // The engine's threads in all: its workers, which also accept.
    const int engineThreads = workers;
    // Because a list of paths is given, nginx is searched only in /usr/sbin and /usr/bin, not
    // along PATH. wrk, just below, is searched on PATH.
    const QString nginx = QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/bin"});
    // The serve-only form needs neither tool.
    if (!serveOnly && (nginx.isEmpty() || QStandardPaths::findExecutable("wrk").isEmpty())) {
        std::fprintf(stderr, "bench_http needs nginx and wrk (source tools/deps.sh; ek_install_deps bench)\n");
        return 2;
    }

    QTemporaryDir dir;
    QDir(dir.path()).mkpath("www");
    // Gives group and others read and search rights on the temporary directory. Processes running
    // under another user can then reach the root beneath it.
    QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther
                                          | QFile::ReadGroup | QFile::ExeGroup);
    g_root = dir.filePath("www");
    {
        QFile f(g_root + "/file.html");
        f.open(QIODevice::WriteOnly);
        // 1024 'x' bytes with a newline at offsets 0, 64, ..., 960, which makes 16 lines.
        QByteArray kib(1024, 'x');
        for (int i = 0; i < kib.size(); i += 64)
            kib[i] = '\n';
        f.write(kib);
    }

    HX2TcpServer engine;
    engine.setWorkerCount(workers);
    engine.setTimeout(60000);
    // Each accepted socket gets a FileServer of its own.
    engine.setNewClientMethod([](HX2TcpSocket *s) { return new FileServer(s); });
    // Port 0 lets the system choose the port; engine.port() then reports it for wrk and for the
    // serve-only message.
    if (!engine.start(0, "127.0.0.1")) {
        std::fprintf(stderr, "the engine cannot listen\n");
        return 1;
    }
    if (serveOnly) {
        std::printf("serving http://127.0.0.1:%d/file.html from %s with %d workers\n", engine.port(), qPrintable(g_root),
                    workers);
        std::fflush(stdout);
        // Runs the event loop until the process is ended. nginx is never configured or started in
        // this form.
        return app.exec();
    }

    const quint16 nginxPort = freePort();
    const QString conf = dir.filePath("nginx.conf");
    {
        QFile f(conf);
        f.open(QIODevice::WriteOnly);
        // worker_processes equals the engine's thread count. The pid file and the error log stay
        // inside the temporary directory, which is removed when dir goes out of scope.
        f.write(QStringLiteral("worker_processes %1;\n"
                               "pid %2/nginx.pid;\n"
                               "error_log %2/error.log warn;\n"
                               "events { worker_connections 4096; use epoll; }\n"
                               "http {\n"
                               "  access_log off;\n"
                               "  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
                               "  keepalive_timeout 65; keepalive_requests 1000000;\n"
                               "  default_type text/html;\n"
                               "  server { listen 127.0.0.1:%3; root %4; }\n"
                               "}\n")
                    .arg(engineThreads)
                    .arg(dir.path())
                    .arg(nginxPort)
                    .arg(g_root)
                    .toUtf8());
    }
    QProcess nginxProcess;
    // -p sets the prefix and -e the error log used during start-up. "daemon off;" keeps nginx in
    // the foreground as this QProcess's child, so terminate() below reaches it.
    nginxProcess.start(nginx, {"-e", dir.filePath("error.log"), "-p", dir.path(), "-c", conf, "-g", "daemon off;"});
    // waitForStarted shows only that the process ran. waitListening confirms that its port accepts
    // connections before any run begins.
    if (!nginxProcess.waitForStarted(10000) || !waitListening(nginxPort)) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginxProcess.readAllStandardError().constData());
        return 1;
    }

    std::printf("HTTP/1.1, 1 KiB file, keep-alive; the engine: %d threads in all, nginx: %d worker processes;\n"
                "wrk: 1 thread at 1 connection, %d threads above; %d s per run, %d rounds, the order swapped every "
                "round; %s\n",
                workers, engineThreads, wrkThreads, seconds, rounds, machineLoad().c_str());
    std::printf("  figures: median (min-max) of the rounds\n");
    const int connectionCounts[] = {1, 64, 512};
    struct Ratios
    {
        std::vector<double> rps, p99;
    };
    std::vector<std::pair<int, Ratios>> judged;
    // The highest load average seen across the whole comparison, printed beside every goal.
    double maxLoad = loadAverage();
    bool ok = true;
    for (int c : connectionCounts) {
        std::vector<Figures> ours, theirs;
        Ratios ratios;
        // The first failed run stops the rounds. ok is checked after the loop too, so no row is
        // printed for a connection count with a failed run.
        for (int r = 0; r < rounds && ok; ++r) {
            Figures a, b;
            bool okA = true, okB = true;
            inTurns(
                r, [&] { okA = runWrk(quint16(engine.port()), c, wrkThreads, seconds, a); },
                [&] { okB = runWrk(nginxPort, c, wrkThreads, seconds, b); });
            ok = okA && okB;
            maxLoad = std::max(maxLoad, loadAverage());
            if (!ok)
                break;
            ours.push_back(a);
            theirs.push_back(b);
            // Each ratio pairs the engine's run with nginx's run from the same round. For example,
            // 45000 against 50000 req/s gives 0.90. A p99 ratio above 1 means the engine was
            // slower.
            ratios.rps.push_back(a.rps / b.rps);
            ratios.p99.push_back(a.p99 / b.p99);
        }
        if (!ok)
            break;
        printRow("engine", c, ours);
        printRow("nginx", c, theirs);
        std::printf("  engine/nginx c=%-4d per round: req/s %s  p99 %s\n", c, Spread::of(ratios.rps).text("%.2f").c_str(),
                    Spread::of(ratios.p99).text("%.2f").c_str());
        judged.emplace_back(c, ratios);
    }
    // nginx is stopped before the result is checked, so it does not outlive a failed run.
    nginxProcess.terminate();
    nginxProcess.waitForFinished(10000);
    if (!ok)
        return 1;
    std::printf("after: %s\n", machineLoad().c_str());

    std::printf("\nEcho round trips of 32-byte messages on the engine (%d workers), %d s per run\n", workers, seconds);
    // Two more engines, one per echo server, each with the same worker count and timeout as the
    // HTTP engine.
    HX2TcpServer ws, raw;
    for (HX2TcpServer *s : {&ws, &raw}) {
        s->setWorkerCount(workers);
        s->setTimeout(60000);
    }
    ws.setNewClientMethod([](HX2TcpSocket *s) { return new WsEcho(s); });
    raw.setNewClientMethod([](HX2TcpSocket *s) { return new RawEcho(s); });
    if (!ws.start(0, "127.0.0.1") || !raw.start(0, "127.0.0.1"))
        return 1;
    std::printf("(req/s here: round trips per second)\n");
    for (int c : {1, 64}) {
        std::vector<Figures> runs[2]; // raw tcp, websocket
        for (int r = 0; r < rounds; ++r) {
            // The pair is {true, false} on even rounds and {false, true} on odd ones. Each round
            // therefore runs both, with WebSocket first on even rounds.
            for (bool websocket : {r % 2 == 0, r % 2 != 0}) {
                long trips = 0;
                const std::vector<double> lat =
                    echoRoundTrips(quint16((websocket ? ws : raw).port()), c, seconds, websocket, trips);
                // An empty result means no connection completed a single trip, and that ends the
                // whole benchmark with an error.
                if (lat.empty())
                    return 1;
                Figures f;
                // Trips are divided by the nominal duration, not by the measured one.
                f.rps = double(trips) / seconds;
                // The latencies are sorted microseconds, so an index gives a percentile and
                // dividing by 1000 gives milliseconds. For 1000 trips the median is at index 500
                // and p99 at index 990.
                f.p50 = lat[lat.size() / 2] / 1000.0;
                f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
                runs[websocket ? 1 : 0].push_back(f);
            }
        }
        printRow("ws", c, runs[1]);
        printRow("raw", c, runs[0]);
    }
    std::printf("after: %s\n", machineLoad().c_str());

    // Only 1 and 64 connections are judged against goals; the 512 row is printed for information.
    for (const auto &j : judged) {
        const int c = j.first;
        if (c != 1 && c != 64)
            continue;
        const double goal = c == 1 ? 0.8 : 0.9;
        const double rps = Spread::of(j.second.rps).median;
        const double p99 = Spread::of(j.second.p99).median;
        char figure[96], text[128];
        // Shows the median of the per-round ratios together with the worst load seen, so a busy
        // machine is visible beside each verdict.
        std::snprintf(figure, sizeof figure, "%.2fx, load up to %.1f", rps, maxLoad);
        std::snprintf(text, sizeof text, "HTTP requests/s at %d connection%s >= %.1fx nginx (per-round ratios, median)",
                      c, c == 1 ? "" : "s", goal);
        printGoal(text, figure, rps >= goal);
        std::snprintf(figure, sizeof figure, "%.2fx, load up to %.1f", p99, maxLoad);
        std::snprintf(text, sizeof text, "HTTP p99 latency at %d connection%s <= 1.5x nginx's (per-round ratios, median)",
                      c, c == 1 ? "" : "s");
        printGoal(text, figure, p99 <= 1.5);
    }
    return 0;
}
