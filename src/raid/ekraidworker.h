#ifndef EKRAIDWORKER_H
#define EKRAIDWORKER_H

// The workers of RAID creation and removal.  Each runs on a detached
// thread (HX2Worker::startDetached) with its own EkDisk, a plan by value
// and the state it shares with its EkRaid by shared pointer; it reads
// nothing else.

#include "ekdeviceclaims.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

class EkRaid;

// What the workers share with the EkRaid that started them.  It outlives an
// EkRaid destroyed while they run: `owner` is cleared then and no signal is
// emitted.
struct EkRaidShared
{
    // A removal that failed, kept until a poll has reported it.
    struct Failure
    {
        int code;
        QString message;
    };

    std::atomic<bool> creating{false};
    std::atomic<int> removals{0};
    std::mutex mutex;  // guards owner
    EkRaid *owner = nullptr;
    std::mutex failuresMutex;  // guards failedRemovals
    QList<Failure> failedRemovals;
};

struct EkRaidCreatePlan
{
    QString dev;
    QStringList subs;     // levels 50 and 60: the two halves
    int level = 0;
    QStringList members;  // disks, in the order their partitions go to mdadm
    QStringList spares;
    int chunk = 512;
    EkDeviceClaim claim;  // the disks, and
    EkDeviceClaim names;  // the array names: both released after the mdadm step
};

// What removing one array touches: the member table read while it runs.
struct EkRaidWipeTarget
{
    QString part;
    QString owner;
    bool isArray = false;  // a half of a nested array: its own removal cleans it
};

struct EkRaidStopPlan
{
    QString dev;
    QList<EkRaidWipeTarget> targets;  // members first, then spares
};

struct EkRaidRemovePlan
{
    EkRaidStopPlan top;
    QList<EkRaidStopPlan> subs;
    EkDeviceClaim claim;  // the arrays and their disks
};

namespace EkRaidWorker {

// Levels 0, 1, 5, 6 and 10; and the nested levels 50 and 60.
void createThread(std::shared_ptr<EkRaidShared> shared, EkRaidCreatePlan plan);
void createXThread(std::shared_ptr<EkRaidShared> shared, EkRaidCreatePlan plan);
void removeThread(std::shared_ptr<EkRaidShared> shared, EkRaidRemovePlan plan);

} // namespace EkRaidWorker

#endif
