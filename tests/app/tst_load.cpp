// The real ekagent binary under load on its local socket: 100 clients send
// 1,000 commands each (pipelined in bursts, some frames cut into pieces,
// keep-alives between them, some commands running stub tools), while other
// clients send garbage, disconnect in the middle of a frame, leave without
// reading their reply, trickle a frame a byte at a time or never say a
// word, send one wide object of 16 MiB, ask for replies they never read, or
// hold their connection with keep-alives alone.  Every well-formed command
// gets its reply, in order on its connection, the agent closes the
// trickling and the silent connections (its time limits shortened for the
// test), another client's command is answered promptly throughout, the
// agent's resident memory stays bounded meanwhile, and afterwards it holds
// the descriptors and about the resident memory it held before.
#include "agentprocess.h"
#include "frameclient.h"
#include "hx2rpcpacket.h"
#include "probeclient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QtEndian>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int Clients = 100;
constexpr int Commands = 1000;
constexpr int Burst = 10;  // commands sent before their replies are read
constexpr int Hostile = 24;  // threads of misbehaving clients
constexpr int HostileKinds = 8;

// One command and the reply it must get.
struct Exchange
{
    QJsonObject command;
    QJsonObject reply;
};

QJsonObject command(const QString &cmd, const QJsonObject &params = QJsonObject())
{
    QJsonObject c{{QStringLiteral("cmd"), cmd}};
    if (!params.isEmpty())
        c.insert(QStringLiteral("params"), params);
    return c;
}

// Sends a frame in pieces with short pauses, as a slow writer would.
bool sendInPieces(FrameClient &client, const QByteArray &frame, int pieces)
{
    const int step = qMax(1, frame.size() / pieces);
    for (int at = 0; at < frame.size(); at += step) {
        if (!client.sendRaw(frame.mid(at, step)))
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void manyClientsWithHostileOnes();
};

void TestLoad::initTestCase()
{
    // A small quarantine, so that the agent's resident memory shows what it
    // holds rather than freed blocks AddressSanitizer keeps aside.
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
}

void TestLoad::manyClientsWithHostileOnes()
{
    AgentProcess agent;
    // lsblk and pvscan are stubs: a disk listing runs real processes.
    agent.addStub("lsblk", "echo '{\"blockdevices\":[{\"name\":\"ekload0\",\"path\":\"/dev/ekload0\",\"type\":\"disk\","
                           "\"size\":1048576,\"tran\":\"sata\",\"model\":\"LOAD\",\"vendor\":\"EK\",\"ro\":false}]}'");
    agent.addStub("pvscan", "echo '  No matching physical volumes found'");
    AgentProcess::Options o;
    o.privateMounts = true;
    o.overlays = QStringList{"/etc"};
    o.useStubs = true;
    // A frame must keep coming after its first second, and a connection
    // that says nothing for five seconds is closed.
    o.config = QJsonObject{{"channel", QJsonObject{{"floorGraceMs", 1000}, {"floorWindowMs", 1000}, {"idleMs", 5000}}}};
    QVERIFY(agent.start(o));

    // The exchanges: a reply of its own for each, so that a reply out of
    // order shows.
    QList<Exchange> pool;
    {
        FrameClient probe;
        QVERIFY(probe.connectTo(agent.socketPath()));
        const QJsonObject all = probe.call(command(QStringLiteral("help_interfaces")));
        QCOMPARE(all.value("err").toInt(), 0);
        const QStringList names = all.value("results").toObject().keys();
        QVERIFY(names.size() >= 10);
        QList<QJsonObject> commands{command(QStringLiteral("help_interfaces")), command(QStringLiteral("no_such_command"))};
        for (const QString &name : names)
            commands.append(command(QStringLiteral("help_interfaces"), QJsonObject{{QStringLiteral("cmd"), name}}));
        for (const QJsonObject &c : commands) {
            const QJsonObject reply = probe.call(c);
            QVERIFY(!reply.isEmpty());
            pool.append(Exchange{c, reply});
        }
    }
    Exchange listing{command(QStringLiteral("disk_allist")), QJsonObject()};
    {
        FrameClient probe;
        QVERIFY(probe.connectTo(agent.socketPath()));
        listing.reply = probe.call(listing.command);
        QCOMPARE(listing.reply.value("err").toInt(), 0);
    }

    // One client's run: `commands` commands in bursts; false at the first
    // missing or wrong reply, with the reason.
    auto wellFormed = [&](int id, int commands, QString &failure) {
        FrameClient client;
        if (!client.connectTo(agent.socketPath(), 10000)) {
            failure = QStringLiteral("client %1: no connection").arg(id);
            return false;
        }
        QList<const Exchange *> expected;
        for (int i = 0; i < commands; i += Burst) {
            expected.clear();
            for (int j = i; j < qMin(commands, i + Burst); ++j) {
                // One command in 200 runs the stub tools; neighbours differ.
                const Exchange *e = (j % 200 == 199) ? &listing : &pool.at((id * 7 + j * 5) % pool.size());
                const QByteArray frame = HX2RpcPacket(e->command).toDatagram();
                bool sent;
                if (j % 50 == 7)
                    sent = sendInPieces(client, frame, 3);
                else if (j % 50 == 13)
                    sent = client.sendRaw(PACKET_KEEPALIVE + frame + PACKET_KEEPALIVE);
                else
                    sent = client.sendRaw(frame);
                if (!sent) {
                    failure = QStringLiteral("client %1: send of command %2 failed").arg(id).arg(j);
                    return false;
                }
                expected.append(e);
            }
            for (int k = 0; k < expected.size(); ++k) {
                QJsonObject reply;
                if (!client.readReply(reply, 60000)) {
                    failure = QStringLiteral("client %1: no reply to command %2").arg(id).arg(i + k);
                    return false;
                }
                if (reply != expected.at(k)->reply) {
                    failure = QStringLiteral("client %1: command %2 (%3) got another reply: %4")
                                  .arg(id).arg(i + k)
                                  .arg(QString::fromUtf8(QJsonDocument(expected.at(k)->command).toJson(QJsonDocument::Compact)))
                                  .arg(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)).left(200));
                    return false;
                }
            }
        }
        return true;
    };

    // Misbehaving clients, until told to stop: garbage (the connection is
    // dropped unanswered), a frame cut off by a disconnect, a command whose
    // reply is never read, a 1 MiB frame sent a byte every 100 ms (the agent
    // closes it once it falls below the floor, after about two seconds), a
    // connection that sends nothing (closed after five seconds), a frame of
    // one object repeating one name for 16 MiB (refused at its second name),
    // 300 commands whose replies are never read, held for two seconds, and
    // a connection kept alive for three seconds with keep-alives alone.
    std::atomic<bool> stop{false};
    std::atomic<int> hostileRuns{0};
    std::atomic<int> garbageNotDropped{0};
    std::atomic<qint64> slowestDrop{0};
    // The agent closes a trickler after about two seconds and a silent
    // connection after five, counted on its own clock: time it spends inside
    // one slow command does not count against other peers, so a loaded
    // machine (sanitizers, two cores) stretches both.  A peer still open
    // after kKeptMs is one the agent kept.
    const qint64 kKeptMs = 30000;
    std::atomic<int> tricklers{0};
    std::atomic<int> tricklersKept{0};
    std::atomic<qint64> slowestTrickleClose{0};
    std::atomic<int> silent{0};
    std::atomic<int> silentKept{0};
    std::atomic<qint64> slowestSilentClose{0};
    std::atomic<int> wideKept{0};
    std::atomic<int> keptAlive{0};
    std::atomic<int> keptAliveClosed{0};
    QByteArray wide = R"({"cmd":"no_such_command","params":{"a":0)";
    while (wide.size() < 16 * 1024 * 1024)
        wide += R"(,"a":0)";
    wide += "}}";
    {
        HX2RpcPacket header(QJsonObject{{"x", 1}});
        QByteArray frame = header.toDatagram().left(HX2RpcPacket::HeaderSize);
        qToLittleEndian<quint32>(quint32(wide.size()), frame.data() + 5);
        wide.prepend(frame);
    }
    const QByteArray unread = HX2RpcPacket(command(QStringLiteral("help_interfaces"))).toDatagram().repeated(300);
    auto longest = [](std::atomic<qint64> &slowest, qint64 ms) {
        qint64 seen = slowest.load();
        while (ms > seen && !slowest.compare_exchange_weak(seen, ms)) {
        }
    };
    auto hostile = [&](int id) {
        QRandomGenerator random(quint32(id) + 1);
        int kind = id;
        while (!stop.load()) {
            FrameClient client;
            if (!client.connectTo(agent.socketPath(), 10000))
                continue;
            const QByteArray frame = HX2RpcPacket(pool.at(kind % pool.size()).command).toDatagram();
            switch (kind++ % HostileKinds) {
            case 0: {
                QByteArray garbage(int(random.bounded(4, 4096)), '\0');
                for (char &ch : garbage)
                    ch = char(random.bounded(256));
                garbage[0] = 'G';  // never the start of a frame; judged once 4 bytes are in
                client.sendRaw(garbage);
                // Under full load a new connection waits its turn behind
                // the busy ones: seconds, not a hang.
                QElapsedTimer waited;
                waited.start();
                if (!client.waitClosedSilently(60000))
                    garbageNotDropped.fetch_add(1);
                longest(slowestDrop, waited.elapsed());
                break;
            }
            case 1:
                client.sendRaw(frame.left(int(random.bounded(1, frame.size()))));
                break;
            case 3: {
                QByteArray header = PACKET_MARK + QByteArray("\x01\x01", 2);
                uchar length[4];
                qToLittleEndian<quint32>(1024 * 1024, length);
                header += QByteArray(reinterpret_cast<const char *>(length), 4) + QByteArray(4, '\0')
                          + QByteArray("\xFF\xFF\xFF{", 4);
                ++tricklers;
                bool closed = !client.sendRaw(header);
                QElapsedTimer trickling;
                trickling.start();
                while (!closed && trickling.elapsed() < kKeptMs) {
                    closed = client.waitClosedSilently(100) || !client.sendRaw(" ");
                }
                if (!closed)
                    ++tricklersKept;
                else
                    longest(slowestTrickleClose, trickling.elapsed());
                break;
            }
            case 4: {
                ++silent;
                QElapsedTimer quiet;
                quiet.start();
                if (!client.waitClosedSilently(int(kKeptMs)))
                    ++silentKept;
                else
                    longest(slowestSilentClose, quiet.elapsed());
                break;
            }
            case 5:
                // Closed unanswered (perhaps before the last bytes went).
                client.sendRaw(wide);
                if (!client.waitClosedSilently(60000))
                    ++wideKept;
                break;
            case 6:
                client.sendRaw(unread);
                std::this_thread::sleep_for(std::chrono::seconds(2));
                break;
            case 7: {
                if (client.call(command(QStringLiteral("no_such_command")), 60000).isEmpty())
                    break;
                ++keptAlive;
                QElapsedTimer held;
                held.start();
                while (held.elapsed() < 3000) {
                    if (!client.sendRaw(PACKET_KEEPALIVE) || client.waitClosedSilently(200)) {
                        ++keptAliveClosed;  // the idle time is five seconds
                        break;
                    }
                }
                break;
            }
            default:
                client.sendRaw(frame + frame);
                break;
            }
            client.close();
            hostileRuns.fetch_add(1);
        }
    };

    // A warm-up of the same mix, so that what the agent keeps for good
    // (caches, its allocator's pools) is there before the measure.
    {
        std::vector<std::thread> threads;
        std::vector<QString> failures(Clients);
        std::vector<char> ok(Clients, 0);
        for (int id = 0; id < Clients; ++id)
            threads.emplace_back([&, id] { ok[id] = wellFormed(id, 50, failures[id]); });
        for (int id = 0; id < Hostile; ++id)
            threads.emplace_back(hostile, id);
        for (int id = 0; id < Clients; ++id)
            threads[id].join();
        stop.store(true);
        for (std::thread &t : threads)
            if (t.joinable())
                t.join();
        for (int id = 0; id < Clients; ++id)
            QVERIFY2(ok[id], qPrintable(failures[id]));
    }
    QTest::qWait(500);
    const int fdsBefore = agent.fdCount();
    const qint64 rssBefore = agent.rssKb();

    // The peak from here on (the warm-up had its own).
    QVERIFY(agent.resetPeakRss());
    const qint64 peakBefore = agent.peakRssKb();
    // Another client's trivial command, every 100 ms all through the load.
    std::unique_ptr<ProbeClient> probe(new ProbeClient(agent.socketPath()));

    QElapsedTimer clock;
    clock.start();
    stop.store(false);
    hostileRuns.store(0);
    std::vector<std::thread> threads;
    std::vector<QString> failures(Clients);
    std::vector<char> ok(Clients, 0);
    for (int id = 0; id < Clients; ++id)
        threads.emplace_back([&, id] { ok[id] = wellFormed(id, Commands, failures[id]); });
    for (int id = 0; id < Hostile; ++id)
        threads.emplace_back(hostile, id);
    for (int id = 0; id < Clients; ++id)
        threads[id].join();
    const qint64 loadMs = clock.elapsed();
    stop.store(true);
    for (std::thread &t : threads)
        if (t.joinable())
            t.join();
    probe->finish();
    const qint64 peakGrown = agent.peakRssKb() - peakBefore;
    int failed = 0;
    for (int id = 0; id < Clients; ++id) {
        if (!ok[id] && failed++ < 5)
            qWarning("%s", qPrintable(failures[id]));
    }
    QCOMPARE(failed, 0);
    QCOMPARE(garbageNotDropped.load(), 0);
    QVERIFY(tricklers.load() > 0 && silent.load() > 0 && keptAlive.load() > 0);
    QCOMPARE(tricklersKept.load(), 0);
    QCOMPARE(silentKept.load(), 0);
    QCOMPARE(wideKept.load(), 0);
    QCOMPARE(keptAliveClosed.load(), 0);
    qInfo("another client: %d commands, %d unanswered, the slowest in %lld ms; the agent's peak RSS grew by %lld kB",
          probe->calls(), probe->unanswered(), probe->slowestMs(), peakGrown);
    QCOMPARE(probe->unanswered(), 0);
    // Margins for a loaded machine of two processors under the sanitizers:
    // 100 busy clients take their turns before the probe's, and three wide
    // objects may be on their way at once.
    QVERIFY2(probe->slowestMs() < 10000, qPrintable(QString::number(probe->slowestMs())));
    QVERIFY2(peakGrown < 160 * 1024, qPrintable(QString::number(peakGrown)));

    // Descriptors back to what they were; resident memory within a margin.
    QTRY_VERIFY_WITH_TIMEOUT(agent.fdCount() <= fdsBefore, 10000);
    QTest::qWait(500);
    const qint64 rssAfter = agent.rssKb();
    qInfo("%d clients x %d commands in %lld ms (%lld commands/s) beside %d hostile connections (%d trickling, %d "
          "silent, all closed by the agent, the slowest after %lld and %lld ms); garbage dropped within %lld ms; descriptors "
          "%d -> %d, resident memory %lld -> %lld kB",
          Clients, Commands, loadMs, qint64(Clients) * Commands * 1000 / qMax<qint64>(loadMs, 1), hostileRuns.load(),
          tricklers.load(), silent.load(), slowestTrickleClose.load(), slowestSilentClose.load(), slowestDrop.load(), fdsBefore,
          agent.fdCount(), rssBefore, rssAfter);
    QVERIFY2(rssAfter - rssBefore < 16 * 1024,
             qPrintable(QStringLiteral("resident memory grew from %1 to %2 kB").arg(rssBefore).arg(rssAfter)));
    QVERIFY(agent.isRunning());
    QCOMPARE(agent.call("help_interfaces").value("err").toInt(), 0);
}

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"
