// The floor of the round-trip benchmark: a minimal server of the local
// channel's frames in a process of its own, one thread, one epoll loop (the
// shape of the agent's event loop).  It cuts each connection's bytes into
// frames and answers every data frame with one canned reply frame, so that
// what it costs is the socket and the framing alone.
//
// Usage: echofloor <socket path> [reply JSON, default {"err":9972}]
// Ends on SIGTERM or SIGINT.

#include "benchutil.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

struct Connection
{
    std::string in;
    size_t start = 0; // first byte not yet cut into a frame
    std::string out;  // reply bytes the socket did not take yet
    bool watchingOut = false;
};

// Cuts whole frames from the connection's input; one reply per data frame.
// False when the bytes are not frames.
bool cutFrames(Connection &c, const std::string &reply)
{
    for (;;) {
        const size_t have = c.in.size() - c.start;
        const char *p = c.in.data() + c.start;
        if (have >= 4 && std::memcmp(p, "\x00\x6b\x61\x00", 4) == 0) {
            c.start += 4;
            continue;
        }
        if (have < 16)
            break;
        if (std::memcmp(p, "\x00\x68\x78", 3) != 0)
            return false;
        const auto *b = reinterpret_cast<const unsigned char *>(p);
        const uint64_t n = uint64_t(b[5]) | uint64_t(b[6]) << 8 | uint64_t(b[7]) << 16 | uint64_t(b[8]) << 24;
        const uint64_t m = uint64_t(b[9]) | uint64_t(b[10]) << 8 | uint64_t(b[11]) << 16 | uint64_t(b[12]) << 24;
        if (n + m > (64u << 20))
            return false;
        if (have < 16 + n + m)
            break;
        c.start += size_t(16 + n + m);
        if (n > 2) // {} is skipped, like the agent does
            c.out.append(reply);
    }
    if (c.start == c.in.size()) {
        c.in.clear();
        c.start = 0;
    }
    return true;
}

bool flushOut(int fd, Connection &c)
{
    while (!c.out.empty()) {
        const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        c.out.erase(0, size_t(n));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <socket path> [reply JSON]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const std::string reply = channelFrame(argc > 2 ? argv[2] : "{\"err\":9972}");
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return 2;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(listenFd, 1024) != 0) {
        std::perror("echofloor: listen");
        return 1;
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);

    std::unordered_map<int, Connection> connections;
    char chunk[65536];
    epoll_event events[64];
    auto drop = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
    };
    while (!g_stop) {
        const int ready = ::epoll_wait(ep, events, 64, 200);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFd) {
                for (;;) {
                    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    connections[c];
                }
                continue;
            }
            auto it = connections.find(fd);
            if (it == connections.end())
                continue;
            Connection &c = it->second;
            if (events[i].events & EPOLLOUT) {
                if (!flushOut(fd, c)) {
                    drop(fd);
                    continue;
                }
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        continue;
                    drop(fd);
                    continue;
                }
                c.in.append(chunk, size_t(n));
                if (!cutFrames(c, reply) || !flushOut(fd, c)) {
                    drop(fd);
                    continue;
                }
            }
            // Ask for writability only while replies wait (rarely: a client
            // reads its reply before it sends the next command).
            if (c.watchingOut != !c.out.empty()) {
                c.watchingOut = !c.out.empty();
                epoll_event mod{};
                mod.events = EPOLLIN | (c.watchingOut ? uint32_t(EPOLLOUT) : 0u);
                mod.data.fd = fd;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
            }
        }
    }
    for (auto &c : connections)
        ::close(c.first);
    ::close(listenFd);
    ::unlink(path.c_str());
    return 0;
}
