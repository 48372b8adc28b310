#ifndef HX2LOCALCLIENT_H
#define HX2LOCALCLIENT_H

#include <QObject>

#include <initializer_list>

class HX2Cabinet;
class HX2LocalServer;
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
    // Takes over the connected, non-blocking descriptor.
    HX2LocalClient(HX2LocalServer *server, int descriptor);
    ~HX2LocalClient() override;

    void initialize();
    HX2Cabinet *cabinet() const;

    // Reply bytes written but not yet taken by the peer.
    qint64 unsentBytes() const;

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
    // The input budget it waits for.
    qint64 budgetNeeded() const;
    // Milliseconds since its partial frame last grew; -1 without one.
    qint64 partialIdleMs(qint64 now) const;
    bool stalled(qint64 now, int stallMs) const;

    // Takes from the input budget what the next read needs; false when the
    // connection must wait for room (or has been closed).
    bool admit(bool toRead);
    void readInput();
    void dispatchFrames();
    void compact();
    // Sends the pieces of one frame, in order.
    void send(std::initializer_list<const QByteArray *> parts);
    void updateNotifiers();
    void scheduleTurn();
    bool outputPaused() const;

    HX2LocalClientPrivate *d;
};

#endif
