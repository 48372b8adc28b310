#ifndef LATENCYFACTOR_H
#define LATENCYFACTOR_H

// The latency bounds a suite asserts are those of an ordinary build.  Under
// ThreadSanitizer every memory access is checked, and on a loaded machine a
// round trip through the channel is stretched several times over: the bound
// then only asks that the client was answered at all while the others were
// busy, and the ordinary build keeps the real figure.
#if defined(__SANITIZE_THREAD__)
constexpr int kLatencyFactor = 5;
#else
constexpr int kLatencyFactor = 1;
#endif

#endif
