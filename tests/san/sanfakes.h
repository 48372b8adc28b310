#ifndef SANFAKES_H
#define SANFAKES_H

// The machine as the SAN device inventory sees it, behind the fake process
// runner: the recorded lsblk, pvscan and lvs of a Debian guest with disks,
// an md array and tagged logical volumes (tests/fixtures) and an optional
// ZFS listing, whose answers a test may change.  The target files live
// under a temporary root (EkTargetcli::setFileRoot).  The SAN commands and
// the apply run on the simulated machine of sanmachine.h instead.

#include "ektargetcli.h"
#include "sanfiles.h"
#include "fakerunner.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

class SanFakes
{
public:
    // What the fake tools answer; change them at any time.
    struct State
    {
        std::mutex mutex;
        FakeAnswer lsblk = FakeAnswer::fixture(QStringLiteral("lsblk-flags-lio-active.json"));
        FakeAnswer pvscan = FakeAnswer::fixture(QStringLiteral("pvscan-s.txt"));
        FakeAnswer lvs = FakeAnswer::fixture(QStringLiteral("lvs-json-san.json"));
        FakeAnswer zfs = FakeAnswer::fail(1, "sudo: zfs: command not found\n");
    };

    SanFakes() : state(std::make_shared<State>())
    {
        runner = FakeRunner::install();
        std::shared_ptr<State> s = state;
        auto answer = [s](FakeAnswer State::*field) {
            return [s, field](const HX2ProcessCall &) {
                std::lock_guard<std::mutex> lock(s->mutex);
                return (*s).*field;
            };
        };
        auto starts = [](const QStringList &prefix) {
            return [prefix](const QStringList &argv) { return argv.mid(0, prefix.size()) == prefix; };
        };
        runner->onCall(starts({"lsblk"}), answer(&State::lsblk));
        runner->onCall(starts({"pvscan"}), answer(&State::pvscan));
        runner->onCall(starts({"/bin/sudo", "lvs"}), answer(&State::lvs));
        runner->onCall(starts({"/bin/sudo", "zfs"}), answer(&State::zfs));
        // Every device of the recorded machine, free unless a test says otherwise.
        for (const char *dev : {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg",
                                "/dev/sdh", "/dev/md0", "/dev/vda", "/dev/vdb", "/dev/vdc", "/dev/vg1/btrvol",
                                "/dev/vg1/data", "/dev/vg1/extvol", "/dev/vg1/lun0", "/dev/vg1/ntfsvol",
                                "/dev/vg1/secret", "/dev/vg1/tvol", "/dev/vg1/vg1_x_unused_cache", "/dev/vg2/share",
                                "/dev/zvol/tank/vol1", "/dev/zvol/tank/vm/disk1"})
            runner->setDevice(QString::fromLatin1(dev), true, true);
        EkTargetcli::setFileRoot(root.path());
    }
    ~SanFakes()
    {
        EkTargetcli::setFileRoot(QString());
        FakeRunner::uninstall();
    }

    template <typename T> void set(T State::*field, const T &value)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        (*state).*field = value;
    }
    QTemporaryDir root;
    std::shared_ptr<State> state;
    std::shared_ptr<FakeRunner> runner;
};

#endif
