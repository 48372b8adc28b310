// A stand-in for lsblk in bench_disk: prints a recorded answer and exits 0,
// so that the agent's inventory can be timed beside the tool's own time for
// the same devices.  Installed as "lsblk" in a directory put first on PATH.
//
// The answer is the file "kname.json" (the flat list lsblk prints for a
// column list that starts with kname) or "name.json" (the device tree) in
// the directory named by EK_LSBLK_ANSWERS.  With EK_LSBLK_DELAY_MS it takes
// that long first, as lsblk does on a machine whose disks answer slowly.

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *dir = std::getenv("EK_LSBLK_ANSWERS");
    if (!dir)
        return 32;
    if (const char *delay = std::getenv("EK_LSBLK_DELAY_MS"))
        ::usleep(useconds_t(std::atoi(delay)) * 1000);
    bool flat = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0)
            flat = std::strncmp(argv[i + 1], "kname", 5) == 0;
    }
    const std::string path = std::string(dir) + (flat ? "/kname.json" : "/name.json");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 32;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0)
            return 32;
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(1, buf + done, size_t(n - done));
            if (w <= 0)
                return 32;
            done += w;
        }
    }
    ::close(fd);
    return 0;
}
