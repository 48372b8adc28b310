// Round trips over the local channel: a trivial command (an unknown name,
// answered 9972) sent to the real ekagent binary by 1 and 16 concurrent
// clients, beside a minimal echo server on a Unix socket in this process
// (the floor: framing and socket costs only).
#include "hx2rpcpacket.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int connectTo(const QByteArray &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    for (int i = 0; i < 500; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        ::close(fd);
        ::usleep(10000);
    }
    return -1;
}

// Reads until one whole frame is in `buf`; returns its length (0 on EOF).
size_t readFrame(int fd, std::vector<char> &buf, size_t &have)
{
    for (;;) {
        if (have >= 16) {
            const auto *b = reinterpret_cast<const uchar *>(buf.data());
            const size_t total = 16 + qFromLittleEndian<quint32>(b + 5) + qFromLittleEndian<quint32>(b + 9);
            if (have >= total)
                return total;
            if (buf.size() < total)
                buf.resize(total);
        }
        const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0)
            return 0;
        have += static_cast<size_t>(n);
    }
}

struct Figures
{
    double perSecond = 0;
    double medianUs = 0;
};

Figures measure(const QByteArray &path, int clients, double seconds)
{
    const QByteArray request = HX2RpcPacket(QJsonObject{{"cmd", "bench_no_such_command"}}).toDatagram();
    std::atomic<bool> go{false};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = connectTo(path);
            if (fd < 0)
                return;
            std::vector<char> buf(4096);
            while (!go)
                std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (::write(fd, request.constData(), static_cast<size_t>(request.size())) != request.size())
                    break;
                size_t have = 0;
                const size_t len = readFrame(fd, buf, have);
                if (len == 0)
                    break;
                latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    Figures f;
    if (all.empty())
        return f;
    std::sort(all.begin(), all.end());
    f.perSecond = all.size() / elapsed;
    f.medianUs = all[all.size() / 2];
    return f;
}

// The floor: one thread, poll over all connections, a canned reply per frame.
void echoServer(int listenFd, std::atomic<bool> &stop)
{
    const QByteArray reply = HX2RpcPacket(QJsonObject{{"err", 9972}}).toDatagram();
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    std::vector<std::vector<char>> buffers{{}};
    std::vector<size_t> have{0};
    while (!stop) {
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        if (fds[0].revents) {
            const int c = ::accept(listenFd, nullptr, nullptr);
            if (c >= 0) {
                fds.push_back({c, POLLIN, 0});
                buffers.emplace_back(4096);
                have.push_back(0);
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffers[i].data() + have[i], buffers[i].size() - have[i]);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                buffers.erase(buffers.begin() + static_cast<long>(i));
                have.erase(have.begin() + static_cast<long>(i));
                --i;
                continue;
            }
            have[i] += static_cast<size_t>(n);
            for (;;) {
                if (have[i] < 16)
                    break;
                const auto *b = reinterpret_cast<const uchar *>(buffers[i].data());
                const size_t total = 16 + qFromLittleEndian<quint32>(b + 5) + qFromLittleEndian<quint32>(b + 9);
                if (have[i] < total)
                    break;
                (void)::write(fds[i].fd, reply.constData(), static_cast<size_t>(reply.size()));
                std::memmove(buffers[i].data(), buffers[i].data() + total, have[i] - total);
                have[i] -= total;
            }
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    QTemporaryDir dir;
    const QString agentSocket = dir.path() + "/agent.sock";
    QFile cfg(dir.path() + "/config.json");
    cfg.open(QIODevice::WriteOnly);
    cfg.write(QJsonDocument(QJsonObject{{"localname", agentSocket}}).toJson());
    cfg.close();

    QProcess agent;
    agent.setProgram(QStringLiteral(EKAGENT_BIN));
    agent.setArguments({"--cfg", cfg.fileName()});
    agent.setStandardOutputFile(QProcess::nullDevice());
    agent.start();
    if (!agent.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", EKAGENT_BIN);
        return 1;
    }

    const QByteArray echoPath = QFile::encodeName(dir.path() + "/echo.sock");
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, echoPath.constData(), static_cast<size_t>(echoPath.size()));
    ::bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listenFd, 128);
    std::atomic<bool> stop{false};
    std::thread echo(echoServer, listenFd, std::ref(stop));

    std::printf("local channel round trips (%.1f s per run, unknown command answered 9972)\n", seconds);
    std::printf("%-22s %8s %14s %12s\n", "server", "clients", "round trips/s", "median us");
    for (int clients : {1, 16}) {
        const Figures a = measure(QFile::encodeName(agentSocket), clients, seconds);
        const Figures e = measure(echoPath, clients, seconds);
        std::printf("%-22s %8d %14.0f %12.1f\n", "ekagent", clients, a.perSecond, a.medianUs);
        std::printf("%-22s %8d %14.0f %12.1f\n", "echo floor (C++)", clients, e.perSecond, e.medianUs);
    }
    stop = true;
    echo.join();
    agent.terminate();
    agent.waitForFinished();
    return 0;
}
