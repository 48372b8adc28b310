#include "hx2descriptors.h"

#include <QtGlobal>

#include <climits>
#include <dirent.h>
#include <mutex>
#include <sys/resource.h>

namespace {

std::mutex g_mutex;
qint64 g_promised = 0;  // the caps of the running servers, together
qint64 g_used = 0;      // their connections open now, together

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

int HX2Descriptors::claim(int reserve, int wanted)
{
    const qint64 lim = limit();
    const qint64 open = openNow();
    std::lock_guard<std::mutex> lock(g_mutex);
    // What the other servers may still open is spoken for; what they hold
    // is among the open descriptors already.
    qint64 cap = lim - open - reserve - qMax<qint64>(0, g_promised - g_used);
    if (wanted > 0)
        cap = qMin<qint64>(cap, wanted);
    cap = qBound<qint64>(1, cap, INT_MAX);
    g_promised += cap;
    return int(cap);
}

void HX2Descriptors::release(int cap)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_promised -= cap;
}

void HX2Descriptors::opened()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_used;
}

void HX2Descriptors::closed()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_used;
}
