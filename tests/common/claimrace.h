#ifndef CLAIMRACE_H
#define CLAIMRACE_H

#include "hx2error.h"

#include <QString>
#include <QStringList>

#include <functional>

class EkRaid;

// A RAID 1 creation over two disks and another subsystem's operation on
// one of them, started at one moment from two threads: whoever claims the
// shared disk first has it.  The other side starts (round % 5) * 10 ms
// after the RAID, from at once to later than the RAID's checks take, so
// that the rounds meet in both orders.
struct ClaimRace
{
    bool raidDone = false;
    HX2Error raidErr;
    bool otherDone = false;
    HX2Error otherErr;

    // One of them had the disk, never both and never neither.
    bool oneWon() const { return raidDone != otherDone; }
    // What each side answered, for the failure message.
    QString describe(int round) const;
};

ClaimRace raceRaidCreation(EkRaid &raid, const QStringList &raidDisks, int round,
                           const std::function<bool(HX2Error &)> &other);

#endif
