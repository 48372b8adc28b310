#ifndef HX2LOCALSERVER_H
#define HX2LOCALSERVER_H

#include <QObject>
#include <QString>

#include <memory>

class HX2LocalClient;
class HX2TodoRouter;
class HX2LocalServerPrivate;

// The listening local socket and its clients.  It holds the router that
// serves their commands (setRouter(): the root of the program's router
// tree), and asks it for each command: the local-only form first, then the
// ordinary one, the reply preset to {"err": 9999}.  Every connection's peer is checked with SO_PEERCRED and
// SO_PEERGROUPS: root may connect, and so may a process that holds the group
// named by setPeerGroup() as its gid or as a supplementary group; anyone else
// is disconnected before a byte is read.
//
// No peer, however many connections it opens or bytes it sends, can stop
// the server listening or make it hold memory without bound: the number of
// connections stays below the descriptor limit (with room left for the
// tools the agent runs, and a share of it kept from the network servers),
// the input of all connections shares one budget, the unsent replies of
// all connections another (HX2OutputBudget), a connection whose replies
// are not read is not read either, and a long JSON text is parsed on a
// thread of its own, one at a time.
class HX2LocalServer : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        // Connections at once; 0 takes the descriptor limit found by start()
        // less the descriptors then open and descriptorReserve.  A given
        // number is still kept within that.
        int maxClients = 0;
        // Descriptors kept free for tool pipes, files and databases.
        int descriptorReserve = 64;
        // Received bytes that all connections together may hold.  A frame
        // is admitted whole or waits (unread) until the budget has room; a
        // frame larger than a read chunk (64 KiB) is admitted only while a
        // quarter of the budget stays free for small commands.
        qint64 inputBudget = qint64(96) * 1024 * 1024;
        // A connection with more reply bytes than this not yet taken by its
        // peer is not read until they drain (nor one with any, while the
        // process's unsent replies fill half of HX2OutputBudget).
        qint64 outputPause = qint64(4) * 1024 * 1024;
        // A connection is closed when its partial frame, or its unsent
        // replies, make no progress for this long.
        int stallMs = 30000;
        // A connection is closed when nothing has passed either way (not
        // even a keep-alive) for this long.
        int idleMs = 30000;
        // A frame that has started must keep coming: after its first
        // floorGraceMs, each floorWindowMs must bring floorBytesPerSecond on
        // average, and the whole frame must be in within floorGraceMs +
        // floorWindowMs + its length at that rate; otherwise the connection
        // is closed.  Time the server spent busy elsewhere, or a connection
        // spent waiting for the budget or for its peer to read, does not
        // count.
        qint64 floorBytesPerSecond = 64 * 1024;
        int floorGraceMs = 10000;
        int floorWindowMs = 10000;
        // At the cap, a newcomer may take the place of a connection whose
        // partial frame has been idle this long, or that has run no command
        // for this long (keep-alives do not count; the longest first).  A
        // newcomer of root's may take the place of any connection of another
        // peer, the longest without a command first.
        int evictIdleMs = 1000;
    };

    // JSON texts longer than this are parsed on the parser thread.
    static constexpr int ParseAwayText = 64 * 1024;

    explicit HX2LocalServer(QObject *parent = nullptr);
    ~HX2LocalServer() override;

    // The router that serves the commands; set before start().  Not owned.
    // Without one every command answers 9972.
    void setRouter(HX2TodoRouter *router);
    HX2TodoRouter *router() const;

    bool start(const QString &name);
    void stop();
    QString name() const;
    bool isListening() const;

    // Name of the group whose members may connect besides root; empty means
    // root only.  The group's number is looked up here, once.
    void setPeerGroup(const QString &group);
    QString peerGroup() const;

    // Set before start().
    void setLimits(const Limits &limits);
    const Limits &limits() const;
    // The cap on connections in force since start().
    int maxClients() const;
    // Bytes of the input budget held by the connections now.
    qint64 bufferedInput() const;

    void clientClosed(HX2LocalClient *client);
    // The output budget asks the client of that serial to give way (from
    // any thread): it is closed at the server's next reply, or next sweep.
    void outputGivesWay(HX2LocalClient *client, quint64 serial);
    int clientCount() const;

private slots:
    void onConnection();
    void onSweep();

private:
    friend class HX2LocalClient;
    // The input budget, for the clients: up to `want` bytes, at least
    // `atLeast` or none (0); -1 when `atLeast` could never fit.  A big
    // frame's grant leaves the small commands' quarter free.
    qint64 grantInput(qint64 want, qint64 atLeast, bool big);
    // The room the budget keeps for small commands.
    qint64 smallShare() const;
    void releaseInput(qint64 bytes);
    // One read buffer handed from a connection whose input was all
    // answered to the next that reads: a short command then costs no
    // allocation of the read room.  A buffer larger than `most` bytes is
    // not kept.
    void recycleInput(QByteArray &&buffer, qint64 most);
    QByteArray takeInputBuffer();
    void waitForInput(HX2LocalClient *client);
    // A command just ran for `ms` on the server's thread.
    void commandTook(qint64 ms);
    // Makes a place at the cap; `forRoot`: the newcomer is root's.
    bool evictIdle(bool forRoot);
    // The client's next frame's text, parsed on the parser thread (the
    // client's parsed() gets it); false when it must be parsed here.
    bool parseAway(HX2LocalClient *client, const QByteArray &input, int offset, int length);
    void releaseAway(QJsonObject &&command);
    // Closes the clients the output budget has asked to give way.
    void closeGivenWay();
    // The client's first command waits for the newcomers' turn.
    void deferFirstCommand(HX2LocalClient *client);
    void queueNewcomer();

    std::unique_ptr<HX2LocalServerPrivate> d;
};

#endif
