#ifndef HX2LOCALCLIENT_H
#define HX2LOCALCLIENT_H

#include <QObject>

#include <initializer_list>

#include <memory>

class HX2Cabinet;
class HX2LocalServer;
class HX2RpcPacket;
class QJsonDocument;
struct QJsonParseError;
class HX2LocalClientPrivate;

// One connection of the local channel: cuts the received bytes into frames,
// runs each command through the root router and writes the reply back.
// It reads only what the server's input budget admits, stops reading while
// its peer leaves too many replies unread, and answers in short turns so
// that one busy connection does not hold up the others.
class HX2LocalClient : public QObject
{
    Q_OBJECT
public:
    // Takes over the connected, non-blocking descriptor of a peer with the
    // user id `peerUid`.
    HX2LocalClient(HX2LocalServer *server, int descriptor, uint peerUid = 0);
    ~HX2LocalClient() override;

    void initialize();
    // What its commands get: "protocol" 128, and "peeruid" the peer's user
    // id.
    HX2Cabinet *cabinet() const;

    // Reply bytes written but not yet taken by the peer.
    qint64 unsentBytes() const;
    uint peerUid() const;

    // The clock the channel's time limits are measured on, in milliseconds.
    static qint64 monotonicMs();

private slots:
    void onDisconnected();
    void onReceived();
    void onWritable();

private:
    friend class HX2LocalServer;
    // Closes the descriptor at once and gives back the input budget.
    void shutdown();
    // Waited for the input budget and may now read again.
    void resume();
    // The input budget it waits for, and the room that must be free before
    // it is granted (more for a frame that leaves the small share free).
    qint64 budgetNeeded() const;
    qint64 budgetRoomNeeded() const;
    // Its partial frame began now.
    void startFrame(qint64 now);
    // Bytes the peer has sent that are not read yet.
    qint64 pendingInSocket() const;
    // Milliseconds it may count as idle for eviction at the cap: since its
    // partial frame last grew, or else since its last command (since it
    // connected, before the first); a keep-alive is no command.  -1 while a
    // command of its own is under way.
    qint64 evictableIdleMs(qint64 now) const;
    // The JSON text of its next frame was parsed on the parser thread.
    void parsed(const QJsonDocument &doc, const QJsonParseError &error);
    // Identifies this connection to calls that come back later (a parse,
    // a call to give way): a client that has gone is never mistaken for a
    // newer one at the same address.
    quint64 serial() const;
    bool stalled(qint64 now, int stallMs) const;
    // Whether it has broken the time limits (idle, a frame below the floor
    // or past its deadline); `sinceLastCheck` is the time since the last
    // check, which does not count against it while it was not read.
    bool overdue(qint64 now, qint64 sinceLastCheck);
    // Its partial frame could not be read for this long: the frame's
    // deadline moves on by as much and its floor window starts again.
    void creditFrame(qint64 ms);

    // Takes from the input budget what the next read needs; false when the
    // connection must wait for room (or has been closed).
    bool admit(bool toRead);
    // `now` is the clock when the turn began.
    void readInput(qint64 now);
    void dispatchFrames(qint64 now);
    // Hands the whole frame at `start`, whose text is long, to the parser
    // thread; false when it must be parsed here.
    bool parseAway(int start);
    // Runs the command of the frame that began at `start`, sends its reply
    // and lets the command go (on the parser thread when it was parsed
    // there); false when the connection has closed meanwhile.
    bool answer(HX2RpcPacket &packet, int start, qint64 &now, bool parsedAway);
    void holdOutput();
    void compact();
    // Sends the pieces of one frame, in order; what the socket does not take
    // waits for the next.  True when the socket was offered the frame (the
    // caller stamps the output time), false when it queued behind earlier
    // output or the peer has gone.
    bool send(std::initializer_list<const QByteArray *> parts);
    void updateNotifiers();
    void scheduleTurn();
    bool outputPaused() const;
    // Its first command, deferred while the output budget was tight, runs now.
    void firstCommandMayRun();

    std::unique_ptr<HX2LocalClientPrivate> d;
};

#endif
