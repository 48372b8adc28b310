#include "hx2localclient.h"

#include "hx2codes.h"
#include "hx2cabinet.h"
#include "hx2localserver.h"
#include "hx2outputbudget.h"
#include "hx2rpcpacket.h"
#include "hx2socketsend.h"
#include "hx2todorouter.h"

#include <QJsonDocument>

#include <QEvent>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes read at once while no frame length is known.
constexpr qint64 ReadChunk = 64 * 1024;
// A reply buffer of at most this much is kept for the next reply.
constexpr int FrameKeep = 4096;
// A turn of answering lasts about this long; then the other connections
// get theirs before this one goes on.
constexpr qint64 TurnMs = 20;

// A notifier that calls its connection's handler straight from its event,
// without Qt's two signals per activation: for a short command they would
// be a good part of its whole cost.
class ClientNotifier : public QSocketNotifier
{
public:
    ClientNotifier(int fd, Type type, QObject *parent, std::function<void()> handler)
        : QSocketNotifier(fd, type, parent), m_handler(std::move(handler))
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::SockAct)
            return QSocketNotifier::event(e);
        if (isEnabled())
            m_handler();
        return true;
    }

private:
    std::function<void()> m_handler;
};

// Gives way, when the output budget is full, on the server's own thread
// (the budget asks from any thread): at once when the server itself wrote
// the reply that filled the budget, otherwise at its next reply or sweep.
class OutputHolder : public HX2OutputBudget::Holder
{
public:
    OutputHolder(HX2LocalServer *server, HX2LocalClient *client, quint64 serial)
        : m_server(server), m_client(client), m_serial(serial)
    {
    }
    void giveWay() override { m_server->outputGivesWay(m_client, m_serial); }

private:
    HX2LocalServer *const m_server;
    HX2LocalClient *const m_client;
    const quint64 m_serial;
};

quint64 nextSerial()
{
    static quint64 serial = 0;  // the server's thread only
    return ++serial;
}

} // namespace

class HX2LocalClientPrivate
{
public:
    HX2LocalClientPrivate(HX2LocalServer *server, HX2LocalClient *client)
        : server(server), router(server->router()), serial(nextSerial()),
          holder(new OutputHolder(server, client, serial))
    {
    }

    HX2LocalServer *server = nullptr;
    // The server's router, as it was when the connection came (none:
    // nothing is served).
    HX2TodoRouter *const router;
    const quint64 serial;
    // Its unsent replies, in the process's output budget (kept apart: the
    // connection's own record stays small).
    std::unique_ptr<OutputHolder> holder;
    uint peerUid = 0;
    int fd = -1;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    // Received bytes; the frames before `consumed` are done.  The buffer is
    // compacted once per turn, never once per frame.
    QByteArray input;
    int consumed = 0;
    qint64 charged = 0;  // input budget held: what `input` holds, or the whole of a frame on its way
    qint64 need = 0;     // input budget waited for
    bool needBig = false;  // ... for a frame that must leave the small commands' share free
    // Reply bytes the peer has not taken yet, from `sent` on.
    QByteArray output;
    int sent = 0;
    QByteArray frame;  // the reply being sent, its buffer kept for the next one
    qint64 pauseAt = 0;
    HX2Cabinet cabinet;
    qint64 lastInput = 0;   // when the input last grew
    qint64 lastOutput = 0;  // when the peer last took reply bytes
    qint64 connectedAt = 0;
    qint64 lastCommand = 0; // when its last command ran (when it connected, before the first)
    qint64 received = 0;    // bytes read in all
    // The partial frame in `input`: when it began (-1: none), and the
    // current window of the rate floor (its start, and `received` plus the
    // bytes waiting in the socket then; -1 while the window has not begun).
    qint64 frameStart = -1;
    qint64 floorFrom = 0;
    qint64 floorBase = -1;
    bool closing = false;
    bool ended = false;       // the peer has closed its side
    bool waiting = false;     // for the input budget
    bool backlog = false;     // frames left for a later turn
    bool turnQueued = false;
    bool commanded = false;   // a command of its own has run, or its first may run now
    bool parsing = false;     // its next frame's text is on the parser thread: the input stays as it is
};

HX2LocalClient::HX2LocalClient(HX2LocalServer *server, int descriptor, uint peerUid)
    : QObject(server), d(new HX2LocalClientPrivate(server, this))
{
    d->peerUid = peerUid;
    d->fd = descriptor;
    d->pauseAt = server->limits().outputPause;
    d->lastInput = d->lastOutput = d->connectedAt = d->lastCommand = monotonicMs();
    d->cabinet.insert(QStringLiteral("protocol"), 128);
    // Who the peer is, from the socket's credentials: stores shared per
    // peer (the session store) count it by this.
    d->cabinet.insert(QStringLiteral("peeruid"), double(peerUid));
}

HX2LocalClient::~HX2LocalClient()
{
    shutdown();
    d.reset();
}

qint64 HX2LocalClient::monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HX2LocalClient::initialize()
{
    d->reader = new ClientNotifier(d->fd, QSocketNotifier::Read, this, [this] { onReceived(); });
    d->writer = new ClientNotifier(d->fd, QSocketNotifier::Write, this, [this] { onWritable(); });
    d->writer->setEnabled(false);
}

HX2Cabinet *HX2LocalClient::cabinet() const { return &d->cabinet; }

qint64 HX2LocalClient::unsentBytes() const { return d->output.size() - d->sent; }

uint HX2LocalClient::peerUid() const { return d->peerUid; }

quint64 HX2LocalClient::serial() const { return d->serial; }

// Over its share: more than its own pause, or any at all while the
// process's replies together fill half their budget.
bool HX2LocalClient::outputPaused() const
{
    const qint64 unsent = unsentBytes();
    return unsent > 0 && (unsent > d->pauseAt || HX2OutputBudget::tight());
}

void HX2LocalClient::holdOutput()
{
    HX2OutputBudget::hold(d->holder.get(), unsentBytes());
    // Past the budget: those asked to give way go now, before another
    // reply is made.
    d->server->closeGivenWay();
}

qint64 HX2LocalClient::budgetNeeded() const { return d->need; }

qint64 HX2LocalClient::budgetRoomNeeded() const { return d->need + (d->needBig ? d->server->smallShare() : 0); }

void HX2LocalClient::onDisconnected() { d->server->clientClosed(this); }

void HX2LocalClient::shutdown()
{
    if (d->closing)
        return;
    d->closing = true;
    // The notifiers are disabled before the descriptor number can be reused.
    if (d->reader)
        d->reader->setEnabled(false);
    if (d->writer)
        d->writer->setEnabled(false);
    if (d->fd >= 0)
        ::close(d->fd);
    d->fd = -1;
    // A text on the parser thread keeps its own hold of the input.
    d->input = QByteArray();
    d->consumed = 0;
    d->output = QByteArray();
    d->sent = 0;
    HX2OutputBudget::hold(d->holder.get(), 0);
    const qint64 charged = d->charged;
    d->charged = 0;
    if (charged > 0)
        d->server->releaseInput(charged);
}

void HX2LocalClient::resume()
{
    d->waiting = false;
    d->need = 0;
    d->needBig = false;
    // Time spent waiting for others is not this connection's idleness.
    d->lastInput = monotonicMs();
    scheduleTurn();
}

void HX2LocalClient::scheduleTurn()
{
    if (d->turnQueued || d->closing)
        return;
    d->turnQueued = true;
    QMetaObject::invokeMethod(this, "onReceived", Qt::QueuedConnection);
}

void HX2LocalClient::firstCommandMayRun()
{
    d->commanded = true;
    onReceived();
}

void HX2LocalClient::onReceived()
{
    d->turnQueued = false;
    if (d->closing || d->parsing)
        return;  // (the parse's return goes on with the turn)
    // The clock is read once when the turn begins and once after each
    // reply is sent, no more: between the read that takes a command and the
    // send of its reply, the peer waits.
    const qint64 now = monotonicMs();
    if (!d->backlog && !d->waiting && !d->ended && !outputPaused())
        readInput(now);
    if (d->closing)
        return;
    dispatchFrames(now);
    if (d->closing)
        return;
    if (d->parsing) {
        // The input stays as it is (compacting it would copy what the
        // parser thread reads) until the parse is back.
        updateNotifiers();
        return;
    }
    compact();
    if (d->ended && !d->backlog && unsentBytes() == 0) {
        onDisconnected();  // the peer is done and has every answer
        return;
    }
    if (!d->ended && !d->backlog && !d->waiting)
        admit(false);
    updateNotifiers();
}

bool HX2LocalClient::admit(bool toRead)
{
    // A frame whose length is known is admitted whole as soon as its header
    // is in, so that frames already admitted can always complete; otherwise
    // a chunk is admitted when it is read.
    const quint64 frame = HX2RpcPacket::frameLength(d->input, 0);
    const bool wholeFrame = frame > quint64(d->input.size()) && frame - HX2RpcPacket::HeaderSize <= HX2RpcPacket::MaxPayload;
    if (!wholeFrame && !toRead)
        return true;
    const qint64 want = wholeFrame ? qint64(frame) : d->input.size() + ReadChunk;
    if (want <= d->charged)
        return true;
    const qint64 extra = want - d->charged;
    const bool big = wholeFrame && qint64(frame) > ReadChunk;
    const qint64 got = d->server->grantInput(extra, wholeFrame ? extra : 1, big);
    if (got < 0) {
        onDisconnected();  // a frame larger than the whole budget could never be taken
        return false;
    }
    if (got == 0) {
        d->waiting = true;
        d->need = wholeFrame ? extra : 1;
        d->needBig = big;
        d->server->waitForInput(this);
        return false;
    }
    d->charged += got;
    return true;
}

void HX2LocalClient::readInput(qint64 now)
{
    if (!admit(true))
        return;
    const qint64 room = d->charged - d->input.size();
    if (room <= 0)
        return;
    const int held = d->input.size();
    const bool fresh = held <= d->consumed;
    if (d->input.capacity() == 0)
        d->input = d->server->takeInputBuffer();
    d->input.resize(held + static_cast<int>(room));
    ssize_t n;
    do {
        n = ::recv(d->fd, d->input.data() + held, static_cast<size_t>(room), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    d->input.resize(held + static_cast<int>(qMax<ssize_t>(n, 0)));
    if (n > 0) {
        d->lastInput = now;
        d->received += n;
        if (fresh)
            startFrame(d->lastInput);
    } else if (n == 0)
        d->ended = true;
    else if (err != EAGAIN && err != EWOULDBLOCK)
        onDisconnected();
}

// (Inlined: it is the path of every command.)
Q_ALWAYS_INLINE bool HX2LocalClient::answer(HX2RpcPacket &packet, int start, qint64 &now, bool parsedAway)
{
    // Every reply starts as {"err": 9999}: a copy of one shared object,
    // detached by the first write.
    HX2RpcPacket reply(HX2TodoRouter::failedReply());
    const qint64 started = now;
    d->lastCommand = now;
    d->commanded = true;
    if (Q_LIKELY(d->router))
        d->router->doCallOrSlot(reply.json, packet.json, &d->cabinet,
                                d->input.constData() + start + HX2RpcPacket::HeaderSize,
                                HX2RpcPacket::textLength(d->input, start));
    else
        reply.json = QJsonObject{{QStringLiteral("err"), HX2Codes::NoCommand}};
    if (d->closing) {
        d->server->commandTook(monotonicMs() - started);
        return false;
    }
    // The reply is written into the connection's frame buffer, kept
    // from one reply to the next while replies are short.
    QByteArray attached;
    reply.toDatagramParts(d->frame, attached);
    const bool wrote = send({&d->frame, &attached});
    now = monotonicMs();
    if (wrote)
        d->lastOutput = now;
    d->server->commandTook(now - started);
    // The command is let go now that its reply is out, rather than by the
    // next parse, while the next caller waits; a long one on the parser
    // thread.
    if (parsedAway)
        d->server->releaseAway(std::move(packet.json));
    packet.json = QJsonObject();
    if (!packet.attachment.isEmpty())
        packet.attachment = QByteArray();
    if (d->closing)
        return false;
    if (d->frame.capacity() > FrameKeep)
        d->frame = QByteArray();
    return true;
}

void HX2LocalClient::dispatchFrames(qint64 now)
{
    d->backlog = false;
    const qint64 turnStart = now;
    HX2RpcPacket packet;
    for (;;) {
        if (d->closing)
            return;
        if (outputPaused()) {
            d->backlog = true;  // onWritable goes on once the peer has read
            return;
        }
        if (now - turnStart >= TurnMs) {
            d->backlog = true;
            scheduleTurn();
            return;
        }
        const int start = d->consumed;
        if (start >= d->input.size())
            return;  // every frame read is answered
        if (!d->commanded && HX2OutputBudget::crowded()) {
            d->backlog = true;
            d->server->deferFirstCommand(this);
            return;
        }
        const int result = packet.fromDatagram(d->input, d->consumed, HX2LocalServer::ParseAwayText);
        if (result == HX2RpcPacket::KeepAlive)
            continue;
        if (result == HX2RpcPacket::LongText) {
            if (parseAway(start))
                return;
            if (packet.fromDatagram(d->input, d->consumed) != HX2RpcPacket::DataFrame) {
                onDisconnected();
                return;
            }
        }
        if (result == HX2RpcPacket::Incomplete)
            return;
        if (result == HX2RpcPacket::Bad) {
            // Bytes that are not a frame (or announce an oversized one) leave
            // no way to find the next frame: end this connection.
            onDisconnected();
            return;
        }
        if (packet.json.isEmpty())
            continue;
        if (!answer(packet, start, now, false))
            return;
    }
}

bool HX2LocalClient::parseAway(int start)
{
    // The input is held as it is until the parse is back: nothing reads
    // into it or compacts it meanwhile.
    if (!d->server->parseAway(this, d->input, start + HX2RpcPacket::HeaderSize, HX2RpcPacket::textLength(d->input, start)))
        return false;
    // Its frame is left for later, as a turn's backlog is: not read on.
    d->parsing = true;
    d->backlog = true;
    return true;
}

void HX2LocalClient::parsed(const QJsonDocument &doc, const QJsonParseError &error)
{
    d->parsing = false;
    if (d->closing)
        return;
    if (error.error != QJsonParseError::NoError) {
        onDisconnected();  // as a frame refused here
        return;
    }
    const int start = d->consumed;
    HX2RpcPacket packet;
    packet.takeParsed(d->input, d->consumed, doc);
    // The turn was spent on the parser thread: this command is its own.
    qint64 now = monotonicMs();
    if (!packet.json.isEmpty() && !answer(packet, start, now, true))
        return;
    d->backlog = true;
    scheduleTurn();
    updateNotifiers();
}

void HX2LocalClient::compact()
{
    if (d->consumed > 0) {
        if (d->consumed >= d->input.size())
            d->server->recycleInput(std::move(d->input), 2 * ReadChunk);
        else
            d->input.remove(0, d->consumed);
        d->consumed = 0;
        // What is left began after the frames just answered.
        if (!d->input.isEmpty())
            startFrame(monotonicMs());
    }
    if (d->input.isEmpty())
        d->frameStart = -1;
    qint64 keep = d->input.size();
    const quint64 frame = HX2RpcPacket::frameLength(d->input, 0);
    if (frame > quint64(keep) && frame - HX2RpcPacket::HeaderSize <= HX2RpcPacket::MaxPayload)
        keep = qint64(frame);
    if (d->charged > keep) {
        const qint64 surplus = d->charged - keep;
        d->charged = keep;
        d->server->releaseInput(surplus);
    }
    // The memory of a big frame goes back once it is answered.
    if (d->input.capacity() > 4 * qMax(keep, ReadChunk)) {
        if (d->input.isEmpty())
            d->input = QByteArray();
        else
            d->input.squeeze();
    }
}

bool HX2LocalClient::send(std::initializer_list<const QByteArray *> parts)
{
    if (unsentBytes() == 0) {
        // The pieces of the frame go to the socket together, as they are;
        // only what the socket does not take is copied, to be sent later.
        iovec iov[4];
        int count = 0;
        qint64 total = 0;
        for (const QByteArray *part : parts) {
            if (part->isEmpty() || count == 4)
                continue;
            iov[count].iov_base = const_cast<char *>(part->constData());
            iov[count].iov_len = static_cast<size_t>(part->size());
            total += part->size();
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n;
        do {
            // One piece (a reply with no attachment) takes the plain call,
            // which copies no message header and vector from the caller.
            n = count == 1 ? ::send(d->fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::sendmsg(d->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            onDisconnected();  // the peer has gone
            return false;
        }
        if (n == total)
            return true;
        qint64 skip = qMax<ssize_t>(n, 0);
        d->output.clear();
        d->sent = 0;
        for (const QByteArray *part : parts) {
            if (skip >= part->size()) {
                skip -= part->size();
                continue;
            }
            d->output.append(part->constData() + skip, part->size() - static_cast<int>(skip));
            skip = 0;
        }
        d->writer->setEnabled(true);
        holdOutput();
        return true;
    }
    for (const QByteArray *part : parts)
        d->output.append(*part);
    d->writer->setEnabled(true);
    holdOutput();
    return false;
}

void HX2LocalClient::onWritable()
{
    if (d->closing)
        return;
    qint64 taken = 0;
    const HX2SocketSend::Result result =
        HX2SocketSend::untilBlocked(d->fd, d->output.constData() + d->sent, unsentBytes(), taken, MSG_DONTWAIT);
    d->sent += static_cast<int>(taken);
    if (taken > 0)
        d->lastOutput = monotonicMs();
    if (result == HX2SocketSend::Failed) {
        onDisconnected();
        return;
    }
    if (unsentBytes() == 0) {
        d->output = QByteArray();
        d->sent = 0;
    } else if (d->sent > d->output.size() / 2) {
        d->output.remove(0, d->sent);
        d->sent = 0;
    }
    holdOutput();
    if (d->closing)
        return;
    if (d->backlog && !d->parsing && !outputPaused())
        scheduleTurn();
    if (d->ended && !d->backlog && unsentBytes() == 0) {
        onDisconnected();
        return;
    }
    updateNotifiers();
}

void HX2LocalClient::updateNotifiers()
{
    if (d->closing)
        return;
    d->reader->setEnabled(!d->ended && !d->waiting && !d->backlog && !outputPaused());
    d->writer->setEnabled(unsentBytes() > 0);
}

void HX2LocalClient::startFrame(qint64 now)
{
    d->frameStart = now;
    d->floorFrom = now + d->server->limits().floorGraceMs;
    d->floorBase = -1;
}

qint64 HX2LocalClient::pendingInSocket() const
{
    int pending = 0;
    return ::ioctl(d->fd, FIONREAD, &pending) == 0 ? pending : 0;
}

qint64 HX2LocalClient::evictableIdleMs(qint64 now) const
{
    if (d->closing || d->parsing)
        return -1;
    if (d->waiting || d->input.size() > d->consumed)
        return now - d->lastInput;  // a partial frame
    // Keep-alives, replies it does not read, bytes it has not sent whole:
    // none of it is a command.
    return now - d->lastCommand;
}

void HX2LocalClient::creditFrame(qint64 ms)
{
    if (d->frameStart < 0)
        return;
    d->frameStart += ms;
    d->floorFrom = qMax(d->floorFrom + ms, monotonicMs());
    d->floorBase = -1;
}

bool HX2LocalClient::overdue(qint64 now, qint64 sinceLastCheck)
{
    if (d->closing || d->ended)
        return false;
    const HX2LocalServer::Limits limits = d->server->limits();
    // Not read meanwhile for the agent's own reasons (waiting for the
    // budget, for a later turn, for the parser thread): not the frame's
    // fault.  Replies its peer leaves unread are its own doing: they do not
    // move the frame's deadline.
    const bool paused = outputPaused();
    const bool held = d->waiting || d->parsing || (d->backlog && !paused);
    if (d->frameStart >= 0 && d->input.size() > d->consumed) {
        if (held) {
            creditFrame(sinceLastCheck);
            return false;
        }
        const qint64 floor = qMax<qint64>(1, limits.floorBytesPerSecond);
        const quint64 length = HX2RpcPacket::frameLength(d->input, d->consumed);
        if (length > 0) {
            const qint64 deadline = d->frameStart + limits.floorGraceMs + limits.floorWindowMs
                                    + qint64(qMin<quint64>(length, quint64(1) << 40) * 1000 / quint64(floor));
            if (now > deadline)
                return true;
        }
        if (now >= d->floorFrom) {
            // Bytes that wait in the socket are the peer's progress.
            const qint64 progress = d->received + pendingInSocket();
            if (d->floorBase < 0) {
                d->floorBase = progress;
                d->floorFrom = now;
            } else if (now - d->floorFrom >= limits.floorWindowMs) {
                if (progress - d->floorBase < floor * (now - d->floorFrom) / 1000)
                    return true;
                d->floorBase = progress;
                d->floorFrom = now;
            }
        }
        return false;
    }
    const bool unread = held || d->backlog || paused || unsentBytes() > 0;
    return !unread && now - qMax(d->lastInput, d->lastOutput) >= limits.idleMs && pendingInSocket() == 0;
}

bool HX2LocalClient::stalled(qint64 now, int stallMs) const
{
    if (d->closing)
        return false;
    if (unsentBytes() > 0 && now - d->lastOutput >= stallMs) {
        // Room in the socket means the peer did read; the agent was busy.
        pollfd p{d->fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    if (d->waiting || d->backlog || d->parsing || outputPaused() || d->input.size() <= d->consumed
        || now - d->lastInput < stallMs)
        return false;
    // Bytes waiting in the socket are progress the agent has not read yet.
    int pending = 0;
    return ::ioctl(d->fd, FIONREAD, &pending) != 0 || pending == 0;
}
