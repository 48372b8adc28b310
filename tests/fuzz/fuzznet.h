#ifndef FUZZNET_H
#define FUZZNET_H

// The HTTP/WebSocket targets' peer: the framework's TCP engine serving on
// loopback, with a handler that records what the parsers hand it and
// answers it; an input is one connection that sends the bytes, shuts its
// side and reads everything up to the engine's close.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

namespace EkFuzzNet {

// What the handler got on one connection.
struct Seen
{
    // HTTP: the methods of the requests, in order; each was answered
    // 200 with the body "#<index>".
    QStringList methods;
    // WebSocket: the messages (opcode, payload), in order; each was echoed
    // in a frame of the same opcode.
    QList<QPair<int, QByteArray>> messages;
};

// Sends `input` on a new connection and reads until the engine closes it;
// aborts when it is not closed within 30 s.
Seen exchange(const QByteArray &input, QByteArray &output);

// The handshake that makes the connection a WebSocket.
QByteArray upgradeRequest();

} // namespace EkFuzzNet

#endif
