// The TCP engine serving a 1 KiB file over HTTP/1.1 beside nginx serving the
// same file with the same number of workers (access log off, sendfile,
// keep-alive as its documentation recommends), both measured with wrk at 1,
// 64 and 512 connections, alternately, in several rounds of one run:
// requests/s and p50/p99 latency as min/median/max, and the ratio of the
// medians.  Then WebSocket echo round trips on the engine beside a raw TCP
// echo on the same engine (the cost of the WebSocket layer).
//
//     bench_http [workers=4] [seconds=2] [rounds=3]
//
// Needs nginx and wrk (tools/deps.sh: ek_install_deps bench).
#include "hx2httpclient.h"
#include "hx2tcpserver.h"
#include "hx2websocketclient.h"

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

QString g_root;

// What the engine serves: files under the root, as an application would.
class FileServer : public HX2HttpClient
{
public:
    using HX2HttpClient::HX2HttpClient;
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

class WsEcho : public HX2WebSocketClient
{
public:
    using HX2WebSocketClient::HX2WebSocketClient;
    void websocketRequest(int opcode, const QByteArray &payload) override { write(quint8(opcode), payload); }
};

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

struct Figures
{
    double rps = 0;
    double p50 = 0;  // ms
    double p99 = 0;  // ms
};

double toMs(const QString &value, const QString &unit)
{
    const double v = value.toDouble();
    if (unit == QLatin1String("us"))
        return v / 1000.0;
    if (unit == QLatin1String("s"))
        return v * 1000.0;
    return v;
}

bool runWrk(quint16 port, int connections, int seconds, Figures &out)
{
    QProcess wrk;
    const int threads = std::min(connections, 2);
    wrk.start("wrk", {"-t", QString::number(threads), "-c", QString::number(connections), "-d",
                      QString::number(seconds) + "s", "--latency",
                      QStringLiteral("http://127.0.0.1:%1/file.html").arg(port)});
    if (!wrk.waitForFinished((seconds + 30) * 1000) || wrk.exitCode() != 0) {
        std::fprintf(stderr, "wrk failed: %s\n", wrk.readAllStandardError().constData());
        return false;
    }
    const QString text = QString::fromUtf8(wrk.readAllStandardOutput());
    const auto rps = QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(text);
    const auto p50 = QRegularExpression("\\n\\s+50%\\s+([0-9.]+)(us|ms|s)").match(text);
    const auto p99 = QRegularExpression("\\n\\s+99%\\s+([0-9.]+)(us|ms|s)").match(text);
    if (!rps.hasMatch() || !p50.hasMatch() || !p99.hasMatch() || text.contains("Non-2xx")) {
        std::fprintf(stderr, "unexpected wrk output:\n%s\n", qPrintable(text));
        return false;
    }
    out.rps = rps.captured(1).toDouble();
    out.p50 = toMs(p50.captured(1), p50.captured(2));
    out.p99 = toMs(p99.captured(1), p99.captured(2));
    return true;
}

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

template <typename T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void printRow(const char *who, int connections, const std::vector<Figures> &runs)
{
    std::vector<double> rps, p50, p99;
    for (const Figures &f : runs) {
        rps.push_back(f.rps);
        p50.push_back(f.p50);
        p99.push_back(f.p99);
    }
    auto mm = [](const std::vector<double> &v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    std::printf("  %-7s c=%-4d req/s %9.0f [%9.0f..%9.0f]  p50 %7.3f ms [%.3f..%.3f]  p99 %7.3f ms [%.3f..%.3f]\n",
                who, connections, median(rps), mm(rps).first, mm(rps).second, median(p50), mm(p50).first,
                mm(p50).second, median(p99), mm(p99).first, mm(p99).second);
}

// Echo round trips of 32-byte messages on `connections` connections for the
// given time; per-trip latencies in microseconds.
std::vector<double> echoRoundTrips(quint16 port, int connections, int seconds, bool websocket, long &trips)
{
    std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[4096];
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
                msg.append(char(0x81)).append(char(0x80 | 32)).append("\x01\x02\x03\x04", 4);
                for (int k = 0; k < 32; ++k)
                    msg.append(char('a' ^ "\x01\x02\x03\x04"[k & 3]));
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
                while (got < expect) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    got += int(n);
                }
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
    std::sort(all.begin(), all.end());
    trips = total;
    return all;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int workers = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 2;
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    const QString nginx = QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/bin"});
    if (nginx.isEmpty() || QStandardPaths::findExecutable("wrk").isEmpty()) {
        std::fprintf(stderr, "bench_http needs nginx and wrk (source tools/deps.sh; ek_install_deps bench)\n");
        return 2;
    }

    QTemporaryDir dir;
    QDir(dir.path()).mkpath("www");
    QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther
                                          | QFile::ReadGroup | QFile::ExeGroup);
    g_root = dir.filePath("www");
    {
        QFile f(g_root + "/file.html");
        f.open(QIODevice::WriteOnly);
        QByteArray kib(1024, 'x');
        for (int i = 0; i < kib.size(); i += 64)
            kib[i] = '\n';
        f.write(kib);
    }

    HX2TcpServer engine;
    engine.setWorkerCount(workers);
    engine.setTimeout(60000);
    engine.setNewClientMethod([](HX2TcpSocket *s) { return new FileServer(s); });
    if (!engine.start(0, "127.0.0.1")) {
        std::fprintf(stderr, "the engine cannot listen\n");
        return 1;
    }

    const quint16 nginxPort = freePort();
    const QString conf = dir.filePath("nginx.conf");
    {
        QFile f(conf);
        f.open(QIODevice::WriteOnly);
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
                    .arg(workers)
                    .arg(dir.path())
                    .arg(nginxPort)
                    .arg(g_root)
                    .toUtf8());
    }
    QProcess nginxProcess;
    nginxProcess.start(nginx, {"-e", dir.filePath("error.log"), "-p", dir.path(), "-c", conf, "-g", "daemon off;"});
    if (!nginxProcess.waitForStarted(10000) || !waitListening(nginxPort)) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginxProcess.readAllStandardError().constData());
        return 1;
    }

    std::printf("HTTP/1.1, 1 KiB file, keep-alive; %d workers each; wrk %d s per run, %d rounds alternating\n",
                workers, seconds, rounds);
    const int connectionCounts[] = {1, 64, 512};
    bool ok = true;
    for (int c : connectionCounts) {
        std::vector<Figures> ours, theirs;
        for (int r = 0; r < rounds && ok; ++r) {
            Figures a, b;
            // Alternate which goes first, so that neither always meets a
            // warmer or a busier machine.
            if (r % 2 == 0)
                ok = runWrk(quint16(engine.port()), c, seconds, a) && runWrk(nginxPort, c, seconds, b);
            else
                ok = runWrk(nginxPort, c, seconds, b) && runWrk(quint16(engine.port()), c, seconds, a);
            ours.push_back(a);
            theirs.push_back(b);
        }
        if (!ok)
            break;
        printRow("engine", c, ours);
        printRow("nginx", c, theirs);
        std::vector<double> or_, tr, op, tp;
        for (const Figures &f : ours) {
            or_.push_back(f.rps);
            op.push_back(f.p99);
        }
        for (const Figures &f : theirs) {
            tr.push_back(f.rps);
            tp.push_back(f.p99);
        }
        std::printf("  ratio   c=%-4d req/s engine/nginx %.2f   p99 engine/nginx %.2f\n", c, median(or_) / median(tr),
                    median(op) / median(tp));
    }
    nginxProcess.terminate();
    nginxProcess.waitForFinished(10000);
    if (!ok)
        return 1;

    std::printf("\nEcho round trips of 32-byte messages on the engine (%d workers), %d s per run\n", workers, seconds);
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
            for (bool websocket : {r % 2 == 0, r % 2 != 0}) {
                long trips = 0;
                const std::vector<double> lat =
                    echoRoundTrips(quint16((websocket ? ws : raw).port()), c, seconds, websocket, trips);
                if (lat.empty())
                    return 1;
                Figures f;
                f.rps = double(trips) / seconds;
                f.p50 = lat[lat.size() / 2] / 1000.0;
                f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
                runs[websocket ? 1 : 0].push_back(f);
            }
        }
        printRow("ws", c, runs[1]);
        printRow("raw", c, runs[0]);
    }
    return 0;
}
