#ifndef FUZZSUPPORT_H
#define FUZZSUPPORT_H

// What every fuzz target shares: the process set up once (a Qt application,
// a logger that writes nowhere, a private mount namespace whose root is an
// overlay and /sys/module a blank tmpfs, so no input can change the host),
// a sealed simulated machine, and waiting for the worker threads an input
// started.  A target is one file tests/fuzz/fuzz_<target>.cpp:
//
//     #include "fuzzsupport.h"
//     EK_FUZZ_SETUP()
//     extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
//     {
//         const QByteArray text = EkFuzz::bytes(data, size);
//         ... the parser or command under test ...
//         return 0;
//     }
//
// A finding the sanitizers cannot see (a broken invariant) is reported with
// EK_FUZZ_ASSERT, which aborts with the condition.

#include "fakemachine.h"

#include <QByteArray>
#include <QList>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace EkFuzz {

// Once per process, from LLVMFuzzerInitialize.
void setUp(int *argc, char ***argv);

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// A fresh simulated machine (the disk tools; blank disks /dev/sdb and sdc,
// sdd and sde with one partition each)
// behind a fresh fake runner that answers every probe and kernel file itself:
// unknown devices and files do not exist.  Its tools answer on the thread
// that runs them, without a thread per run.
std::shared_ptr<FakeMachine> machine();

// A fake runner alone, sealed the same way, answering nothing until told.
std::shared_ptr<FakeRunner> runner();

// The value with every number as the double it is written as: Qt keeps an
// integer beyond 2^53 exactly once parsed but writes every number as a
// double, so such an integer comes back rounded from a trip through text.
QJsonValue asWritten(const QJsonValue &value);

// The process's threads now; and waiting until the threads an input started
// have ended (the count is back to `before`), aborting when they are still
// there after 30 s: a worker that never ends is a finding.
int threads();
void waitForWorkers(int before);

// A table line's fields as the mount tools split it: runs of blanks and tabs.
QStringList blankFields(const QString &line);

// Whether every line of `out` is a line of `in`, in the same order (a
// rewrite that drops lines and changes none).
bool keptInOrder(const QList<QByteArray> &out, const QList<QByteArray> &in);

[[noreturn]] void fail(const char *what, const char *file, int line);

} // namespace EkFuzz

#define EK_FUZZ_SETUP()                                            \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)   \
    {                                                              \
        EkFuzz::setUp(argc, argv);                                 \
        return 0;                                                  \
    }

#define EK_FUZZ_ASSERT(cond)                                       \
    do {                                                           \
        if (!(cond))                                               \
            EkFuzz::fail(#cond, __FILE__, __LINE__);                \
    } while (0)

#endif
