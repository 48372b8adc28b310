#ifndef HX2DESCRIPTORS_H
#define HX2DESCRIPTORS_H

// The process's descriptors as its servers share them.  The connections of
// all servers together (the local channel, the TCP servers) stay within
// one room: the descriptor limit, less the descriptors that are not
// connections, less a reserve kept for the tools the program runs (their
// pipes), its files and its databases.  A server takes a connection only
// while there is room, so however many servers run, the reserve stays
// free.  Network connections (the TCP servers') never take the last
// quarter of the room: the local channel's share, which no peer of the
// network can fill.
class HX2Descriptors
{
public:
    // The soft limit on open descriptors (RLIMIT_NOFILE); a very large or
    // unlimited one counts as INT_MAX.
    static int limit();
    // Descriptors open now (entries of /proc/self/fd).
    static int openNow();

    // A server starts: the room is measured anew from the descriptors open
    // now, keeping `reserve` free.  Returns the room (at least 1).
    static int measure(int reserve);
    // Whether one more connection fits; tryOpen() also counts it.
    static bool hasRoom(bool network = false);
    static bool tryOpen(bool network = false);
    // A counted connection has closed.
    static void closed(bool network = false);
    // The places no network connection may take.
    static int localShare();
};

#endif
