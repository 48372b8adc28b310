#ifndef HX2SOCKETSEND_H
#define HX2SOCKETSEND_H

#include <QtGlobal>

// The send loop of the framework's non-blocking sockets (the TCP engine, the
// local channel): what the socket takes of a buffer now, without SIGPIPE.
class HX2SocketSend
{
public:
    enum Result {
        All,         // every byte was taken
        WouldBlock,  // the socket is full (EAGAIN): the rest waits for a writable event
        Failed       // the peer has gone, or the socket failed
    };

    // Sends data[0, size) until all is taken or the socket would block,
    // retrying on EINTR; `sent` gets the bytes taken, whatever the result.
    // `flags` are added to MSG_NOSIGNAL (MSG_DONTWAIT for a socket that is
    // not itself non-blocking).
    static Result untilBlocked(int fd, const char *data, qint64 size, qint64 &sent, int flags = 0);
};

#endif
