#ifndef EKRAID_P_H
#define EKRAID_P_H

// EkRaid's private part and the array report its workers read too.

#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "ekraidparser.h"
#include "ekraidworker.h"
#include "hx2job.h"

#include <QJsonObject>

#include <memory>

class EkRaid;
class HX2Error;

// `mdadm -D MD` into an array object ("inuse" by the exclusive-open probe),
// with its members looked up in `tree` (fetched from `disk` when null).
// False when mdadm fails: `err` gets 9999 and the cause when mdadm could
// not be started, 9994 and the cause when it ran and failed.
bool ekRaidReadDetail(const EkDisk &disk, HX2Error &err, const QString &md, QJsonObject &object, const QJsonObject *tree,
                      QList<EkRaidParser::MemberRow> *rows = nullptr);

class EkRaidPrivate
{
public:
    EkRaidPrivate(EkRaid *q, const EkDeviceClaims &claims);

    bool detail(const QString &md, QJsonObject &mdObject, const QJsonObject *disks, HX2Error &err) const;
    bool checkDisks(HX2Error &err, const QStringList &devices) const;
    // A removal's arrays, members and their disks (`stops`: the array and
    // its halves) against the system rule that checkDisks applies, and
    // against the physical volumes of the system's groups: 9982 naming the
    // array when any of them is the system's; lsblk's or pvscan's failure
    // when that cannot be told.
    bool checkRemoval(HX2Error &err, const QString &md, const QList<EkRaidStopPlan> &stops) const;
    bool stopPlan(HX2Error &err, const QString &md, const QStringList &names, EkRaidStopPlan &plan, QJsonObject &object) const;

    EkRaid *q;
    EkDisk disk;
    EkDeviceClaims claims;
    std::shared_ptr<EkRaidOwner> owner;
    // One creation at a time (one key); removals keyed by their array.
    HX2Job creation;
    HX2Job removals;
};

#endif
