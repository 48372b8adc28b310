#include "hx2descriptors.h"

#include <QtGlobal>

#include <climits>
#include <dirent.h>
#include <mutex>
#include <sys/resource.h>

namespace {

std::mutex g_mutex;
qint64 g_room = INT_MAX;  // for the connections of all servers
qint64 g_used = 0;        // their connections open now
qint64 g_network = 0;     // of them, the TCP servers'

qint64 share() { return qMax<qint64>(1, g_room / 4); }

bool fits(bool network)
{
    return g_used < g_room && (!network || g_network < g_room - share());
}

} // namespace

int HX2Descriptors::limit()
{
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= rlim_t(INT_MAX))
        return INT_MAX;
    return int(rl.rlim_cur);
}

int HX2Descriptors::openNow()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

int HX2Descriptors::measure(int reserve)
{
    const qint64 lim = limit();
    const qint64 open = openNow();
    std::lock_guard<std::mutex> lock(g_mutex);
    // The connections open now are among the open descriptors; the rest
    // of them are the program's own.
    g_room = qBound<qint64>(1, lim - (open - g_used) - reserve, INT_MAX);
    return int(g_room);
}

bool HX2Descriptors::hasRoom(bool network)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return fits(network);
}

bool HX2Descriptors::tryOpen(bool network)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!fits(network))
        return false;
    ++g_used;
    if (network)
        ++g_network;
    return true;
}

void HX2Descriptors::closed(bool network)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_used;
    if (network)
        --g_network;
}

int HX2Descriptors::localShare()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return int(share());
}
