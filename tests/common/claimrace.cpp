/*
 * Runs one round of the RAID-against-other claim race. Both threads spin on a shared counter until
 * each has arrived, then the RAID creation and the other operation proceed together, and their
 * outcomes are gathered into one ClaimRace.
 */
#include "claimrace.h"

#include "ekraid.h"
#include "testutil.h"

#include <QThread>

#include <atomic>
#include <thread>

QString ClaimRace::describe(int round) const
{
    return QString("round %1: raid %2 (%3), other %4 (%5)")
        .arg(round)
        .arg(raidDone)
        .arg(raidErr.errmsg())
        .arg(otherDone)
        .arg(otherErr.errmsg());
}

ClaimRace raceRaidCreation(EkRaid &raid, const QStringList &raidDisks, int round, const std::function<bool(HX2Error &)> &other)
{
    ClaimRace race;
    // Each thread increments ready and busy-waits until it reaches 2, so neither starts its
    // operation before the other thread is running.
    std::atomic<int> ready{0};
    std::thread otherSide([&]() {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        // Example: round 7 gives 7 % 5 = 2, a 20000 µs delay; rounds 0, 5 and 10 start at once.
        QThread::usleep(static_cast<unsigned long>(round % 5) * 10000);
        race.otherDone = other(race.otherErr);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    QString dev;
    race.raidDone = raid.create(race.raidErr, dev, 1, toSet(raidDisks), {}, 512);
    // The join must come before the return, because the thread holds references to race and ready
    // on this stack.
    otherSide.join();
    return race;
}
