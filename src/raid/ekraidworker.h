#ifndef EKRAIDWORKER_H
#define EKRAIDWORKER_H

// The bodies of RAID creation and removal, run by EkRaid's jobs (HX2Job)
// with their own EkDisk and a plan by value; the claims they work under are
// the runs' holds, given back when the mdadm steps are done.  Announcing
// the result and rebuilding the configuration follow as the runs'
// aftermath.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class EkRaid;
class HX2JobRun;

// The EkRaid whose signals announce the results.  It outlives an EkRaid
// destroyed while a run goes on: `raid` is cleared then and no signal is
// emitted.
struct EkRaidOwner
{
    std::mutex mutex;  // guards raid
    EkRaid *raid = nullptr;
};

struct EkRaidCreatePlan
{
    QString dev;
    QStringList subs;     // levels 50 and 60: the two halves
    int level = 0;
    QStringList members;  // disks, in the order their partitions go to mdadm
    QStringList spares;
    int chunk = 512;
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
};

namespace EkRaidWorker {

// Levels 0, 1, 5, 6 and 10; and the nested levels 50 and 60.
void create(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidCreatePlan &plan);
void createNested(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidCreatePlan &plan);
// A removal that fails (mdadm would not stop an array) ends with mdadm's
// message as the run's outcome.
void remove(HX2JobRun &run, const std::shared_ptr<EkRaidOwner> &owner, const EkRaidRemovePlan &plan);

} // namespace EkRaidWorker

#endif
