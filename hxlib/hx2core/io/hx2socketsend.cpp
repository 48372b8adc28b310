/*
 * Pushes a buffer into a socket until every byte is taken, the socket is full, or send fails.
 */
#include "hx2socketsend.h"

#include <cerrno>

#include <sys/socket.h>

HX2SocketSend::Result HX2SocketSend::untilBlocked(int fd, const char *data, qint64 size, qint64 &sent, int flags)
{
    sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size_t(size - sent), MSG_NOSIGNAL | flags);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return WouldBlock;
        // A return of 0 with bytes left, or any errno besides EINTR and EAGAIN, gives Failed.
        return Failed;
    }
    return All;
}
