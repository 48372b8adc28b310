#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A "Vm...:" figure of /proc/self/status in kB (VmRSS, VmHWM), -1 when absent.
inline long statusKb(const char *key)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            kb = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

#endif
