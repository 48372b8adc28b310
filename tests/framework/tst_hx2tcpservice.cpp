// The epoll engine over real loopback connections: lifecycle, idle
// time-outs, partial consumption, large and closing output, the bounds of
// the buffers, and the races between kicks, calls and descriptor reuse.
// Runs under ThreadSanitizer too.
#include "hx2tcpclient.h"
#include "hx2tcpserver.h"
#include "hx2tcpsocket.h"
#include "hx2websocketclient.h"
#include "hx2worker.h"
#include "netclient.h"
#include "tsansuppressions.h"

#include <QElapsedTimer>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

// What happened to the test clients, across threads.
struct Census
{
    std::atomic<int> created{0};
    std::atomic<int> onlines{0};
    std::atomic<int> offlines{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> deletedInCall{0};   // a client deleted while one of its calls ran
    std::atomic<int> callsAfterOffline{0};
    std::atomic<int> strangers{0};       // input of another connection reached a client
    std::atomic<int> refusedWrites{0};
    void reset()
    {
        created = onlines = offlines = destroyed = deletedInCall = callsAfterOffline = strangers = refusedWrites = 0;
    }
};
Census g_census;

class ProbeClient;
using Behaviour = std::function<void(ProbeClient *, QByteArray &)>;
Behaviour g_behaviour;
HX2TcpServer *g_server = nullptr;

// Clients that other threads may write to or kick: entered in online(),
// left in offline(), used only under the mutex.  (A standard mutex:
// ThreadSanitizer does not see QMutex's contended path inside Qt.)
std::mutex g_registryMutex;
QList<ProbeClient *> g_registry;

class ProbeClient : public HX2TcpClient
{
public:
    explicit ProbeClient(HX2TcpSocket *socket) : HX2TcpClient(socket) { ++g_census.created; }
    ~ProbeClient() override
    {
        if (inCall.load() != 0)
            ++g_census.deletedInCall;
        ++g_census.destroyed;
    }
    void online() override
    {
        ++g_census.onlines;
        std::lock_guard<std::mutex> lock(g_registryMutex);
        g_registry.append(this);
    }
    void offline() override
    {
        {
            std::lock_guard<std::mutex> lock(g_registryMutex);
            g_registry.removeOne(this);
        }
        if (offlineSeen.exchange(true))
            ++g_census.callsAfterOffline;
        ++g_census.offlines;
    }
    void received(QByteArray &data) override
    {
        ++inCall;
        if (offlineSeen.load())
            ++g_census.callsAfterOffline;
        // The connection the engine hands over is the one this client was
        // made for.
        if (socket()->peerPort() != peerPort() || socket()->generation() != generation)
            ++g_census.strangers;
        if (g_behaviour)
            g_behaviour(this, data);
        --inCall;
    }

    std::atomic<int> inCall{0};
    std::atomic<bool> offlineSeen{false};
    const quint32 generation = socket()->generation();
    QByteArray scratch;
};

HX2TcpClientFactory probeFactory()
{
    return [](HX2TcpSocket *s) { return new ProbeClient(s); };
}

void echo(ProbeClient *c, QByteArray &data)
{
    c->write(data);
    data.clear();
}

// Runs fn on n threads and waits for them.
void onThreads(int n, const std::function<void(int)> &fn)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back(fn, i);
    for (auto &t : threads)
        t.join();
}

// Sends `bytes` on every connection without blocking until all is sent or
// nothing has moved for `stillMs`; returns what the server took.
qint64 pushUntilStuck(const std::vector<std::unique_ptr<NetClient>> &peers, const QByteArray &bytes, int stillMs)
{
    std::vector<qint64> sent(peers.size(), 0);
    for (const auto &p : peers)
        ::fcntl(p->fd(), F_SETFL, ::fcntl(p->fd(), F_GETFL) | O_NONBLOCK);
    qint64 total = 0;
    QElapsedTimer still;
    still.start();
    while (still.elapsed() < stillMs) {
        std::vector<pollfd> fds;
        std::vector<size_t> owners;
        for (size_t i = 0; i < peers.size(); ++i) {
            if (sent[i] < bytes.size()) {
                fds.push_back(pollfd{peers[i]->fd(), POLLOUT, 0});
                owners.push_back(i);
            }
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & POLLOUT))
                continue;
            const size_t i = owners[k];
            const ssize_t n = ::send(fds[k].fd, bytes.constData() + sent[i], size_t(bytes.size() - sent[i]),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += n;
                total += n;
                still.restart();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sent[i] = bytes.size(); // closed
            }
        }
    }
    return total;
}

// An HTTP handler that answers every request with its body's length.
class LengthSocket : public HX2HttpClient
{
public:
    explicit LengthSocket(HX2TcpSocket *s) : HX2HttpClient(s) {}
    void httpRequest(const QString &, const QString &, const QString &, const QByteArray &,
                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &,
                     const QByteArray &body) override
    {
        respond(200, QByteArray::number(body.size()), "text/plain", true);
    }
};

// True also for a descriptor closed meanwhile (the listing's own).
bool closeOnExec(const QString &fd)
{
    const int flags = ::fcntl(fd.toInt(), F_GETFD);
    return flags < 0 || (flags & FD_CLOEXEC);
}

// A WebSocket echo with HTTP answers, for the stress round.
class EchoSocket : public HX2WebSocketClient
{
public:
    explicit EchoSocket(HX2TcpSocket *s) : HX2WebSocketClient(s) { ++g_census.created; }
    ~EchoSocket() override { ++g_census.destroyed; }
    void httpRequest(const QString &, const QString &path, const QString &, const QByteArray &,
                     const QHash<QByteArray, QByteArray> &, const QHash<QString, QString> &,
                     const QByteArray &body) override
    {
        respond(200, path.toUtf8() + body, "text/plain", true);
    }
    void websocketRequest(int opcode, const QByteArray &payload) override { write(quint8(opcode), payload); }
};

} // namespace

class TestHx2TcpService : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        g_census.reset();
        g_behaviour = nullptr;
    }
    void cleanup()
    {
        g_behaviour = nullptr;
        g_server = nullptr;
    }

    void startsStopsAndRestarts()
    {
        HX2TcpServer a;
        QCOMPARE(a.port(), 0);
        QVERIFY(a.start(0, "127.0.0.1"));
        const quint16 port = quint16(a.port());
        QVERIFY(port > 0);

        HX2TcpServer b;
        QVERIFY(!b.start(port, "127.0.0.1")); // taken
        QCOMPARE(b.port(), 0);

        g_behaviour = echo;
        a.setNewClientMethod(probeFactory());
        QVERIFY(a.start(port, "127.0.0.1")); // a second start stops the first run
        QCOMPARE(a.port(), int(port));
        NetClient c(port);
        QVERIFY(c.send("ping"));
        QByteArray got;
        QVERIFY(c.receiveExactly(got, 4, 5000));
        QCOMPARE(got, QByteArray("ping"));

        QVERIFY(a.stop());
        QCOMPARE(a.port(), 0);
        QVERIFY(c.waitClosed(5000));
        NetClient refused;
        QVERIFY(!refused.connectTo(port));
        QCOMPARE(g_census.offlines.load(), g_census.onlines.load());
        QCOMPARE(g_census.destroyed.load(), g_census.created.load());
    }

    // stop() joins every thread and closes every descriptor it opened, with
    // connections open and a handler busy; every descriptor is close-on-exec.
    void stopJoinsThreadsAndClosesDescriptors()
    {
        const int threadsBefore = threadCount();
        const QStringList fdsBefore = openDescriptors();
        std::atomic<bool> slowEntered{false};
        g_behaviour = [&](ProbeClient *c, QByteArray &data) {
            if (data.startsWith("slow")) {
                slowEntered = true;
                QThread::msleep(400);
            }
            echo(c, data);
        };
        {
            HX2TcpServer server;
            server.setWorkerCount(3);
            server.setNewClientMethod(probeFactory());
            QVERIFY(server.start(0, "127.0.0.1"));
            QCOMPARE(threadCount(), threadsBefore + 3); // the workers, which also accept
            std::vector<std::unique_ptr<NetClient>> peers;
            for (int i = 0; i < 5; ++i) {
                peers.emplace_back(new NetClient(quint16(server.port())));
                QVERIFY(peers.back()->send("hi"));
                QByteArray got;
                QVERIFY(peers.back()->receiveExactly(got, 2, 5000));
            }
            QCOMPARE(server.connectionCount(), 5);
            for (const QString &fd : openDescriptors()) {
                if (!fdsBefore.contains(fd))
                    QVERIFY2(closeOnExec(fd), qPrintable("descriptor without close-on-exec: " + fd + " "
                                                         + QFile::symLinkTarget("/proc/self/fd/" + fd)));
            }
            QVERIFY(peers.front()->send("slow"));
            QTRY_VERIFY(slowEntered.load());
            QVERIFY(server.stop()); // waits for the slow handler
            QCOMPARE(server.connectionCount(), 0);
            QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 2000);
            for (auto &peer : peers)
                QVERIFY(peer->waitClosed(5000));
        }
        QCOMPARE(g_census.onlines.load(), 5);
        QCOMPARE(g_census.offlines.load(), 5);
        QCOMPARE(g_census.destroyed.load(), 5);
        QCOMPARE(g_census.deletedInCall.load(), 0);
        QCOMPARE(openDescriptors(), fdsBefore);
    }

    // A thread that cannot be made fails the start as an error, not as an
    // exception: nothing is left running or open, and a later start works.
    void startFailsCleanlyWithoutThreads_data()
    {
        QTest::addColumn<int>("workers");
        QTest::newRow("one worker") << 1;
        QTest::newRow("three workers") << 3;
    }
    void startFailsCleanlyWithoutThreads()
    {
        QFETCH(int, workers);
        const int threadsBefore = threadCount();
        const QStringList fdsBefore = openDescriptors();
        g_behaviour = echo;
        HX2TcpServer server;
        server.setWorkerCount(workers);
        server.setNewClientMethod(probeFactory());
        HX2Worker::failNextStarts(1);
        const bool started = server.start(0, "127.0.0.1");
        HX2Worker::failNextStarts(0);
        QVERIFY(!started);
        QVERIFY(!server.isRunning());
        QCOMPARE(server.port(), 0);
        QCOMPARE(threadCount(), threadsBefore);
        QCOMPARE(openDescriptors(), fdsBefore);

        QVERIFY(server.start(0, "127.0.0.1"));
        NetClient c(quint16(server.port()));
        QVERIFY(c.send("ping"));
        QByteArray got;
        QVERIFY(c.receiveExactly(got, 4, 5000));
        QCOMPARE(got, QByteArray("ping"));
    }

    void stopFromOwnThreadIsRefused()
    {
        HX2TcpServer server;
        g_server = &server;
        g_behaviour = [](ProbeClient *c, QByteArray &data) {
            data.clear();
            c->write(g_server->stop() ? "stopped" : "refused");
        };
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        NetClient c(quint16(server.port()));
        QVERIFY(c.send("x"));
        QByteArray got;
        QVERIFY(c.receiveExactly(got, 7, 5000));
        QCOMPARE(got, QByteArray("refused"));
        QVERIFY(server.isRunning());
    }

    // Silence ends a connection between the time-out and about 1.2 s later;
    // input or output keeps it open.  The time-out is long beside the chatty
    // peer's 50 ms rhythm so that a loaded machine (or ThreadSanitizer) does
    // not make a round trip look like silence.
    void idleTimeOutCountsReadsAndWrites()
    {
        HX2TcpServer server;
        server.setTimeout(1000);
        g_behaviour = echo;
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());

        // Timed from before the silent peer connects: its silence starts
        // there, not after the other peers' first round trip.
        QElapsedTimer t;
        t.start();
        NetClient silent(port), chatty(port), listening(port);
        QVERIFY(listening.send("L"));
        QByteArray got;
        QVERIFY(listening.receiveExactly(got, 1, 5000));
        std::atomic<bool> stopWriter{false};
        std::thread writer([&] {
            // Writes from a thread of its own to the listening peer's client.
            while (!stopWriter) {
                {
                    std::lock_guard<std::mutex> lock(g_registryMutex);
                    for (ProbeClient *c : qAsConst(g_registry)) {
                        if (c->peerPort() == listening.localPort())
                            c->write("w");
                    }
                }
                QThread::msleep(100);
            }
        });
        qint64 silentClosedAt = -1;
        bool chattyAnswered = true;
        QByteArray heard;
        while (t.elapsed() < 3000) {
            chattyAnswered = chattyAnswered && chatty.send("c") && chatty.receiveExactly(got, 1, 2000);
            if (silentClosedAt < 0 && silent.waitClosed(1))
                silentClosedAt = t.elapsed();
            heard += listening.receiveSome(50);
            QThread::msleep(50);
        }
        stopWriter = true;
        writer.join();
        QVERIFY(chattyAnswered);
        QVERIFY2(heard.count('w') >= 15, heard.constData());
        if (silentClosedAt < 0 && silent.waitClosed(2000))
            silentClosedAt = t.elapsed();
        QVERIFY2(silentClosedAt >= 1000 && silentClosedAt <= 4000, qPrintable(QString::number(silentClosedAt)));
        // Both others outlived the silent one by far, and close once quiet.
        QVERIFY(chatty.waitClosed(3000));
        QVERIFY(listening.waitClosed(3000));
        QTRY_COMPARE(server.connectionCount(), 0);
    }

    // A client that consumes only part of its input gets the rest again,
    // followed by the newer bytes.
    void partialConsumption()
    {
        HX2TcpServer server;
        g_behaviour = [](ProbeClient *c, QByteArray &data) {
            const int end = data.lastIndexOf('\n');
            if (end < 0)
                return;
            for (const QByteArray &line : data.left(end).split('\n'))
                c->write("[" + line + "]");
            data.remove(0, end + 1);
        };
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        NetClient c(quint16(server.port()));
        QVERIFY(c.sendSplit({"ab", "c\nd", "e\n"}, 100));
        QByteArray got;
        QVERIFY(c.receiveExactly(got, 9, 5000));
        QCOMPARE(got, QByteArray("[abc][de]"));
    }

    // Output larger than the socket buffers goes out whole: with
    // close-after-send the connection closes after the last byte, a peer
    // that shut down its side still gets what it asked for, and nothing
    // written after a closing write is sent.
    void outputAndClosing_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("peerShutsDown");
        QTest::addColumn<int>("expected");
        QTest::newRow("big, close after send") << QByteArray("big-close") << false << 8 * 1024 * 1024;
        QTest::newRow("big, peer shut down") << QByteArray("big-open") << true << 8 * 1024 * 1024;
        QTest::newRow("close not cancelled") << QByteArray("close-then-more") << false << 1;
    }
    void outputAndClosing()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, peerShutsDown);
        QFETCH(int, expected);
        HX2TcpServer server;
        g_behaviour = [](ProbeClient *c, QByteArray &data) {
            QByteArray big(8 * 1024 * 1024, 'x');
            for (int i = 0; i < big.size(); i += 4096)
                big[i] = char('a' + (i / 4096) % 26);
            if (data == "big-close")
                c->write(big, true);
            else if (data == "big-open")
                c->write(big, false);
            else if (data == "close-then-more" && c->write("A", true) && c->write("B"))
                ++g_census.refusedWrites; // counts a write that was wrongly taken
            data.clear();
        };
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        NetClient c(quint16(server.port()));
        QVERIFY(c.send(command));
        if (peerShutsDown)
            c.shutdownWrite();
        QThread::msleep(300); // let the server's socket buffer fill up
        QByteArray got;
        QVERIFY(c.receiveUntilClosed(got, 20000));
        QCOMPARE(got.size(), expected);
        if (expected > 1) {
            for (int i = 0; i < got.size(); i += 4096)
                QCOMPARE(got.at(i), char('a' + (i / 4096) % 26));
        } else {
            QCOMPARE(got, QByteArray("A"));
        }
        QCOMPARE(g_census.refusedWrites.load(), 0);
        QTRY_COMPARE(server.connectionCount(), 0);
    }

    // At the cap a newcomer takes the place of the connection that has been
    // idle longest, or, when none has been idle long enough, is closed at
    // once; the cap left to itself lies below the descriptor limit with
    // room for the tools the program runs.
    void connectionCapGivesWayToIdleConnections_data()
    {
        QTest::addColumn<int>("evictIdleMs");
        QTest::addColumn<bool>("evicts");
        QTest::newRow("idle ones give way") << 300 << true;
        QTest::newRow("none idle long enough") << 60000 << false;
    }
    void connectionCapGivesWayToIdleConnections()
    {
        QFETCH(int, evictIdleMs);
        QFETCH(bool, evicts);
        g_behaviour = echo;
        HX2TcpServer server;
        HX2TcpService::Limits limits;
        limits.maxConnections = 8;
        limits.evictIdleMs = evictIdleMs;
        server.setLimits(limits);
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        QCOMPARE(server.maxConnections(), 8);
        const quint16 port = quint16(server.port());
        std::vector<std::unique_ptr<NetClient>> held;
        for (int i = 0; i < 8; ++i) {
            held.emplace_back(new NetClient(port));
            QVERIFY(held.back()->send("x"));
            QByteArray got;
            QVERIFY(held.back()->receiveExactly(got, 1, 5000));
        }
        // All of them idle past the bound, one (the fourth) far longest: it
        // is the one to give way.
        const size_t oldest = 3;
        QThread::msleep(400);
        for (size_t i = 0; i < held.size(); ++i) {
            if (i == oldest)
                continue;
            QVERIFY(held[i]->send("y"));
            QByteArray got;
            QVERIFY(held[i]->receiveExactly(got, 1, 5000));
        }
        QThread::msleep(400);
        NetClient newcomer(port);
        QByteArray before;
        const bool refused = !newcomer.send("new") || newcomer.waitClosed(2000, &before);
        // Closed ones show within two seconds; then the rest are looked at.
        int closed = 0;
        std::vector<bool> gone(held.size(), false);
        QElapsedTimer looking;
        looking.start();
        while (looking.elapsed() < (evicts ? 2000 : 300) && closed == 0) {
            for (size_t i = 0; i < held.size(); ++i) {
                if (!gone[i] && held[i]->waitClosed(10)) {
                    gone[i] = true;
                    ++closed;
                }
            }
        }
        QThread::msleep(200);
        for (size_t i = 0; i < held.size(); ++i) {
            if (!gone[i] && held[i]->waitClosed(10)) {
                gone[i] = true;
                ++closed;
            }
        }
        qInfo("cap 8: the newcomer was %s, %d held connection(s) closed, %d connections", refused ? "refused" : "served",
              closed, server.connectionCount());
        QCOMPARE(refused, !evicts);
        QCOMPARE(closed, evicts ? 1 : 0);
        QCOMPARE(bool(gone[oldest]), evicts);

        if (evicts) {
            QByteArray got;
            QVERIFY(newcomer.receiveExactly(got, 3, 5000));
            QCOMPARE(got, QByteArray("new"));
        }
        QTRY_VERIFY(server.connectionCount() <= 8);

        // Left to itself, the cap is the descriptor limit less what is open
        // and the reserve for tool pipes; the room is shared with the first
        // server, whose connections are in it.
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int open = openDescriptors().size();
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(open + 300);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        HX2TcpServer bounded;
        const bool started = bounded.start(0, "127.0.0.1");
        const int cap = bounded.maxConnections();
        bounded.stop();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QVERIFY(started);
        qInfo("under a limit of %d with %d open: a cap of %d", open + 300, open, cap);
        QVERIFY2(cap > 0 && cap <= 300 - limits.descriptorReserve + server.connectionCount(),
                 qPrintable(QString::number(cap)));
    }

    // Input that clients hold unconsumed is bounded across all connections:
    // ten peers pushing 4 MiB each at clients that keep everything stay
    // within the budget, and a small request on another connection is
    // still answered meanwhile.
    void inputBudgetAcrossConnections()
    {
        g_behaviour = [](ProbeClient *c, QByteArray &data) {
            if (data == "ping") {
                c->write("pong");
                data.clear();
            }
            // anything else is kept unconsumed
        };
        HX2TcpServer server;
        HX2TcpService::Limits limits;
        limits.inputBudget = 4 * 1024 * 1024;
        server.setLimits(limits);
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());
        const qint64 heapBefore = heapInUse();
        std::vector<std::unique_ptr<NetClient>> hoarders;
        for (int i = 0; i < 10; ++i)
            hoarders.emplace_back(new NetClient(port));
        const qint64 taken = pushUntilStuck(hoarders, QByteArray(4 * 1024 * 1024, 'k'), 1500);
        const qint64 held = server.bufferedInput();
        const qint64 grown = heapInUse() - heapBefore;
        NetClient pinger(port);
        QElapsedTimer rtt;
        rtt.start();
        QByteArray got;
        const bool answered = pinger.send("ping") && pinger.receiveExactly(got, 4, 5000);
        qInfo("10 peers pushed 40 MiB: the server took %lld bytes and holds %lld; heap grew by %lld kB; a ping was "
              "answered in %lld ms",
              taken, held, grown / 1024, rtt.elapsed());
        QVERIFY(answered);
        QVERIFY2(held <= limits.inputBudget + 256 * 1024, qPrintable(QString::number(held)));
        QVERIFY2(grown < 16 * 1024 * 1024, qPrintable(QString::number(grown)));
        // Reset: a close would leave its FIN queued behind the data the
        // server has not read.
        for (auto &h : hoarders)
            h->abort();
        QTRY_COMPARE_WITH_TIMEOUT(server.bufferedInput(), qint64(0), 5000);
    }

    // Large requests sent at once are admitted whole, as many as the room
    // for large input holds, the others left unread until one is done: no
    // two of them split the room so that neither can finish.  Three fill
    // the room with less than a read's worth to spare: the end of each must
    // not wait for room beyond it.
    void largeBodiesAreAdmittedWhole_data()
    {
        QTest::addColumn<int>("clients");
        QTest::newRow("three that fill the room") << 3;
        QTest::newRow("eight at once") << 8;
    }
    void largeBodiesAreAdmittedWhole()
    {
        QFETCH(int, clients);
        HX2TcpServer server;
        HX2TcpService::Limits limits;
        limits.inputBudget = 8 * 1024 * 1024;  // 6 MiB for large requests
        server.setLimits(limits);
        server.setNewClientMethod([](HX2TcpSocket *s) { return new LengthSocket(s); });
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());
        const QByteArray body(2 * 1024 * 1024 - 1000, 'b');
        const QByteArray request = "POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        std::atomic<int> done{0};
        std::atomic<qint64> mostHeld{0};
        QElapsedTimer clock;
        clock.start();
        onThreads(clients, [&](int) {
            NetClient c(port);
            // All but the last bytes in pieces, as the others send theirs;
            // the last ones once the server has admitted what it can.
            bool sent = c.send(request);
            for (int at = 0; sent && at < body.size() - 100; at += 256 * 1024) {
                sent = c.send(body.mid(at, qMin(256 * 1024, body.size() - 100 - at)));
                const qint64 held = server.bufferedInput();
                qint64 seen = mostHeld.load();
                while (held > seen && !mostHeld.compare_exchange_weak(seen, held)) {
                }
            }
            QThread::msleep(300);
            sent = sent && c.send(body.right(100));
            HttpReply reply;
            if (sent && c.readReply(reply, 20000) && reply.body == QByteArray::number(body.size()))
                ++done;
        });
        qInfo("%d requests of about 2 MiB at once: %d answered in %lld ms; the server held at most %lld kB of input",
              clients, done.load(), clock.elapsed(), mostHeld.load() / 1024);
        QCOMPARE(done.load(), clients);
        QVERIFY2(mostHeld.load() <= limits.inputBudget, qPrintable(QString::number(mostHeld.load())));
    }

    // A request must come whole in time, however steadily its bytes
    // trickle in (each byte would restart the idle time-out): the head
    // within its deadline, the body within a deadline that grows with its
    // announced length.  A prompt request is not cut short.
    void requestDeadlines_data()
    {
        QTest::addColumn<QByteArray>("start");  // sent at once; then one byte every 200 ms
        QTest::addColumn<int>("expectedMs");    // when the server closes it
        QTest::newRow("head") << QByteArray("GET / HTTP/1.1\r\nX-Slow: ") << 1000;
        // 1 s, then 64 KiB at 64 KiB/s.
        QTest::newRow("body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n") << 2000;
    }
    void requestDeadlines()
    {
        QFETCH(QByteArray, start);
        QFETCH(int, expectedMs);
        HX2TcpServer server;
        server.setTimeout(3000);
        HX2TcpService::Limits limits;
        limits.headDeadlineMs = 1000;
        limits.bodyDeadlineMs = 1000;
        server.setLimits(limits);
        server.setNewClientMethod([](HX2TcpSocket *s) { return new LengthSocket(s); });
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());

        NetClient prompt(port);
        const QByteArray body(1024 * 1024, 'b');
        HttpReply reply;
        QVERIFY(prompt.send("POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + body));
        QVERIFY(prompt.readReply(reply));
        QCOMPARE(reply.body, QByteArray("1048576"));

        NetClient slow(port);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(slow.send(start));
        qint64 closedAt = -1;
        while (closedAt < 0 && clock.elapsed() < 8000) {
            if (slow.waitClosed(200) || !slow.send("a"))
                closedAt = clock.elapsed();
        }
        qInfo("a request trickled a byte every 200 ms was closed after %lld ms (deadline %d ms, idle time-out 3000 ms)",
              closedAt, expectedMs);
        QVERIFY2(closedAt >= expectedMs - 100 && closedAt < expectedMs + 2500, qPrintable(QString::number(closedAt)));
    }

    // Without a factory a connection gets the plain client, which consumes
    // nothing; the idle scan closes it.
    void plainClientWithoutFactory()
    {
        HX2TcpServer server;
        server.setTimeout(300);
        QVERIFY(server.start(0, "127.0.0.1"));
        NetClient c(quint16(server.port()));
        QVERIFY(c.send(QByteArray(100, 'z')));
        QTRY_COMPARE(server.connectionCount(), 1);
        QVERIFY(c.waitClosed(3000));
        QTRY_COMPARE(server.connectionCount(), 0);
    }

    // Input a client never consumes, and output a peer never reads, are
    // bounded: past the limit the connection is closed.
    void buffersAreBounded()
    {
        HX2TcpServer server;
        std::atomic<int> secondWrite{-1};
        g_behaviour = [&](ProbeClient *c, QByteArray &data) {
            if (data == "flood") {
                data.clear();
                const QByteArray chunk(40 * 1024 * 1024, 'f');
                c->write(chunk);
                secondWrite = c->write(chunk) ? 1 : 0;
            }
            // anything else is kept unconsumed
        };
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));

        NetClient hoarder(quint16(server.port()));
        const QByteArray mib(1024 * 1024, 'k');
        bool refused = false;
        for (int i = 0; i < 40 && !refused; ++i)
            refused = !hoarder.send(mib);
        QVERIFY(refused || hoarder.waitClosed(5000));

        NetClient deaf(quint16(server.port()));
        QVERIFY(deaf.send("flood"));
        QTRY_VERIFY_WITH_TIMEOUT(secondWrite.load() >= 0, 30000);
        QCOMPARE(secondWrite.load(), 0);
        QTRY_COMPARE(server.connectionCount(), 0);
    }

    // Connections come and go on every thread while other threads write to
    // random clients: a client only ever sees its own connection's input,
    // and a peer only its own client's output, though descriptor numbers are
    // reused all the time.
    void descriptorReuseNeverMeetsTheOldClient()
    {
        HX2TcpServer server;
        server.setWorkerCount(4);
        g_behaviour = [](ProbeClient *c, QByteArray &data) {
            const int end = data.lastIndexOf('\n');
            if (end < 0)
                return;
            for (const QByteArray &line : data.left(end).split('\n'))
                c->write(QByteArray::number(c->peerPort()) + ":" + line + "\n");
            data.remove(0, end + 1);
        };
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());

        std::atomic<bool> done{false};
        std::thread writer([&] {
            std::mt19937 rng(7);
            while (!done) {
                {
                    std::lock_guard<std::mutex> lock(g_registryMutex);
                    if (!g_registry.isEmpty()) {
                        ProbeClient *c = g_registry.at(int(rng() % unsigned(g_registry.size())));
                        c->write(QByteArray::number(c->peerPort()) + ":F\n");
                    }
                }
                QThread::usleep(200);
            }
        });
        std::atomic<int> wrong{0};
        std::atomic<int> answered{0};
        onThreads(8, [&](int seed) {
            std::mt19937 rng{unsigned(seed)};
            for (int i = 0; i < 150; ++i) {
                NetClient c(port);
                const QByteArray own = QByteArray::number(c.localPort()) + ":";
                const int how = int(rng() % 4);
                if (how == 0) {
                    c.abort(); // at once, with a reset
                    continue;
                }
                c.send("ping\n");
                if (how == 1) {
                    c.close(); // before the answer
                    continue;
                }
                QByteArray lines;
                QElapsedTimer t;
                t.start();
                while (!lines.contains(own + "ping\n") && t.elapsed() < 5000)
                    lines += c.receiveSome(100);
                if (lines.contains(own + "ping\n"))
                    ++answered;
                for (const QByteArray &line : lines.split('\n')) {
                    if (!line.isEmpty() && !line.startsWith(own))
                        ++wrong;
                }
                if (how == 2)
                    c.abort();
            }
        });
        done = true;
        writer.join();
        QCOMPARE(wrong.load(), 0);
        QCOMPARE(g_census.strangers.load(), 0);
        QVERIFY(answered.load() > 500);
        QTRY_COMPARE(server.connectionCount(), 0);
        QCOMPARE(g_census.offlines.load(), g_census.onlines.load());
    }

    // Slow handlers, a short idle time-out, kicks from inside the calls and
    // from other threads: no client is deleted while one of its calls runs,
    // none is called after offline(), each gets offline() once.
    void kicksNeverDeleteAClientInACall()
    {
        HX2TcpServer server;
        server.setTimeout(50);
        server.setWorkerCount(4);
        g_behaviour = [](ProbeClient *c, QByteArray &data) {
            const char what = data.isEmpty() ? 's' : data.at(0);
            data.clear();
            QThread::msleep(what == 's' ? 30 : 5);
            if (what == 'k') {
                c->kick();
                // The client lives on until this call returns.
                c->scratch = QByteArray(64, 'x');
                if (c->write("after kick"))
                    ++g_census.refusedWrites;
                QThread::msleep(5);
                c->scratch.clear();
            } else {
                c->write("ok");
            }
        };
        server.setNewClientMethod(probeFactory());
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());
        std::atomic<bool> done{false};
        std::thread kicker([&] {
            std::mt19937 rng(11);
            while (!done) {
                {
                    std::lock_guard<std::mutex> lock(g_registryMutex);
                    if (!g_registry.isEmpty())
                        g_registry.at(int(rng() % unsigned(g_registry.size())))->kick();
                }
                QThread::msleep(2);
            }
        });
        onThreads(12, [&](int seed) {
            std::mt19937 rng{unsigned(seed) + 100};
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 2500) {
                NetClient c(port);
                for (int i = 0; i < 5 && c.isConnected(); ++i) {
                    static const char kinds[] = {'s', 'k', 'x'};
                    if (!c.send(QByteArray(1, kinds[rng() % 3])))
                        break;
                    c.receiveSome(int(rng() % 40));
                    if (rng() % 3 == 0)
                        QThread::msleep(60 + rng() % 60); // long enough for the idle scan
                }
            }
        });
        done = true;
        kicker.join();
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 5000);
        QVERIFY(server.stop());
        QCOMPARE(g_census.deletedInCall.load(), 0);
        QCOMPARE(g_census.callsAfterOffline.load(), 0);
        QCOMPARE(g_census.refusedWrites.load(), 0);
        QCOMPARE(g_census.offlines.load(), g_census.onlines.load());
        QCOMPARE(g_census.destroyed.load(), g_census.created.load());
        QVERIFY(g_census.created.load() > 50);
    }

    // A thousand connections opened and dropped at random points, on HTTP
    // and WebSocket: afterwards no connection, no client, no descriptor is
    // left, and the heap does not grow from one round to the next.
    void thousandConnectionsDroppedAtRandom()
    {
        HX2TcpServer server;
        server.setTimeout(3000);
        server.setWorkerCount(4);
        server.setNewClientMethod([](HX2TcpSocket *s) { return new EchoSocket(s); });
        QVERIFY(server.start(0, "127.0.0.1"));
        const quint16 port = quint16(server.port());
        const QStringList fdsBefore = openDescriptors();

        auto round = [&](unsigned seed) {
            onThreads(10, [&](int t) {
                std::mt19937 rng(seed * 100 + unsigned(t));
                for (int i = 0; i < 100; ++i) {
                    NetClient c(port);
                    HttpReply reply;
                    switch (rng() % 7) {
                    case 0:
                        break; // connect and go
                    case 1:
                        c.send("GET /partial HTTP/1.1\r\nHo");
                        break;
                    case 2:
                        c.send("POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + QByteArray(5000, 'b'));
                        break;
                    case 3:
                        c.send("GET /full HTTP/1.1\r\nHost: h\r\n\r\n");
                        if (rng() % 2)
                            c.readReply(reply, 5000);
                        break;
                    case 4:
                        if (c.upgrade(reply))
                            c.send(NetClient::clientFrame(0x81, QByteArray(300, 'w')).left(int(rng() % 300)));
                        break;
                    case 5:
                        if (c.upgrade(reply)) {
                            WsFrame f;
                            c.send(NetClient::clientFrame(0x82, QByteArray(70000, 'q')));
                            if (rng() % 2)
                                c.readFrame(f, 5000);
                        }
                        break;
                    default:
                        c.send(QByteArray(int(rng() % 200000), '\n'));
                        break;
                    }
                    if (rng() % 2)
                        c.abort();
                }
            });
        };
        round(1);
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 10000);
        const qint64 heapAfterFirst = heapInUse();
        round(2);
        round(3);
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 0, 10000);
        QTRY_COMPARE(g_census.destroyed.load(), g_census.created.load());
        QCOMPARE(g_census.created.load(), 3000);
        QTRY_COMPARE(openDescriptors(), fdsBefore);
        const qint64 growth = heapInUse() - heapAfterFirst;
        QVERIFY2(growth < 4 * 1024 * 1024, qPrintable(QString::number(growth)));
    }
};

QTEST_GUILESS_MAIN(TestHx2TcpService)
#include "tst_hx2tcpservice.moc"
