#ifndef HX2DESCRIPTORS_H
#define HX2DESCRIPTORS_H

// The process's descriptors as its servers share them.  A server that
// starts takes a cap for its connections out of what lies below the
// descriptor limit: the limit, less the descriptors open then, less one
// reserve kept for the tools the program runs (their pipes), its files and
// its databases, less what the other running servers may still open under
// their own caps.  So however many servers run, their connections together
// leave the reserve free.
class HX2Descriptors
{
public:
    // The soft limit on open descriptors (RLIMIT_NOFILE); a very large or
    // unlimited one counts as INT_MAX.
    static int limit();
    // Descriptors open now (entries of /proc/self/fd).
    static int openNow();

    // A cap for a starting server, at least 1; `wanted` (0: as many as fit)
    // bounds it.  Give it back with release() when the server stops.
    static int claim(int reserve, int wanted);
    static void release(int cap);
    // One connection of a server that holds a cap opened or closed.
    static void opened();
    static void closed();
};

#endif
