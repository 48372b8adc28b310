#ifndef HX2TCPCLIENT_H
#define HX2TCPCLIENT_H

#include <QByteArray>
#include <QString>

#include <memory>

class HX2Cabinet;
class HX2TcpSocket;
class HX2TcpClientPrivate;

// The base of the engine's protocol objects: one per connection, made by
// the server's client factory when the connection is taken over and deleted
// when it ends.  The engine calls, in order and on its own threads (never
// the Qt main thread), one at a time: the constructor (through the
// factory), online(), received() any number of times, offline(), the
// destructor.
//
// write() and kick() may be called from the client's own calls and from any
// other thread; from elsewhere they are queued and carried out by a worker.
// A thread other than the engine's must not touch a client after its
// offline() has begun: keep such clients in a list of your own under a
// mutex, take them out in offline() under that mutex, and write to them only
// under it.  A write or kick that reaches a connection that has ended is
// dropped; it never reaches a later connection on the same descriptor.
class HX2TcpClient
{
public:
    explicit HX2TcpClient(HX2TcpSocket *socket);
    virtual ~HX2TcpClient();
    HX2TcpClient(const HX2TcpClient &) = delete;
    HX2TcpClient &operator=(const HX2TcpClient &) = delete;

    // The connection's working period starts (before any input).
    virtual void online();
    // Just before the client is deleted; writes are no longer sent.
    virtual void offline();
    // `data` holds everything received and not yet consumed: remove what
    // was used; the rest comes back, followed by newer bytes, next time.
    // The base consumes nothing.
    virtual void received(QByteArray &data);

    // The peer's dotted IPv4 address and port.
    QString ip() const;
    quint16 peerPort() const;
    // The connection's properties for command slots ("protocol" = 2 here).
    HX2Cabinet *cabinet() const;
    HX2TcpSocket *socket() const;

    // Queues bytes to send; with closeAfterSend the connection closes once
    // they are out, and nothing written after them is sent.  False when
    // the connection has ended or is closing.
    bool write(const QByteArray &data, bool closeAfterSend = false);
    // Ends the connection (after the current call into the client returns).
    void kick();
    // Bytes written and not yet taken by the kernel.
    qint64 pendingBytes() const;
    // Whether the peer leaves so much output unread that no further request
    // may be handled until it reads (see HX2TcpSocket::outputBacklogged()).
    bool outputBacklogged() const;
    // True once the connection has ended or is ending.
    bool closing() const;

    // The connection is closed at `ms` from now unless this is called again
    // first; 0 clears it.  A protocol gives a request a time to come whole
    // in, however steadily its bytes trickle.
    void setDeadline(int ms);
    // Input the client keeps beside the unconsumed data (a message being
    // reassembled, say): it counts against the engine's input budget.
    qint64 retainedBytes() const;
    // The unconsumed data the client needs before it can go on (the whole
    // of the request or frame it is in the middle of; 0: no more than it
    // has).  The engine admits that much of the input budget at once or
    // waits, never a part of it: requests that each hold a part could
    // otherwise fill the budget together, none of them whole.
    qint64 inputNeed() const;

protected:
    void setRetainedBytes(qint64 bytes);
    void setInputNeed(qint64 bytes);

private:
    std::unique_ptr<HX2TcpClientPrivate> d;
};

#endif
