#ifndef EKLVM_P_H
#define EKLVM_P_H

#include "hx2codes.h"
#include "ekdeviceclaims.h"
#include "ekdisk.h"
#include "ekfilesystem.h"
#include "eklvm.h"
#include "hx2job.h"
#include "hx2process.h"

#include <QJsonObject>
#include <QList>

// One creation's work, by value: the volume and what to make of it.
struct EkLvmCreatePlan
{
    QString vg;
    QString lv;
    QString type;
    QString fstype;
    int blockSize = 0;
    QString pwd;
    QString key;  // "<vg>/<lv>": the creation's key, which lv_created polls
};

class EkLvmPrivate
{
public:
    EkLvmPrivate(EkLvm *owner, const EkDeviceClaims &registry);

    EkLvm *q;
    EkDisk disk;
    EkFileSystem fileSystem;
    EkDeviceClaims claims;
    // The creations of lv_create and lv_creating, one per volume; and what
    // vg_remove leaves to remove after its reply, one group after the other.
    HX2Job creations;
    HX2Job groupTrees;

    // A timed run of an LVM or storage tool, judged by the one result
    // helper; a failure sets `code` with the tool's standard error.
    static bool tool(HX2Error &err, const QString &program, const QStringList &args, int finishMs = HX2Process::FinishMs,
                     const QByteArray &input = QByteArray(), int code = HX2Codes::ToolFailed);
    // A query's standard output; false when the run failed.
    static bool query(QByteArray &out, const QString &program, const QStringList &args, int finishMs = HX2Process::FinishMs);

    bool lvRemoveCrypt(const QString &vg, const QString &lv, const QString &path, bool encrypted, HX2Error *err) const;

    // The devices a client named for a group, checked before anything
    // touches them: distinct and block devices; then claimed (all or none)
    // and, while claimed, free: no mounted file system on them, member of
    // no group, free by the exclusive-open probe.
    bool claimDevices(HX2Error &err, const QString &owner, QStringList &devs, EkDeviceClaim &grant) const;
    // The group while a volume is created in it (or it is removed): 9992
    // when a creation holds it.
    bool claimGroup(HX2Error &err, const QString &vg, const QString &owner, EkDeviceClaim &grant) const;
    // The system's volume groups (EkDisk::systemGroups of lsblk's tree and
    // pvscan); false with the cause when either fails, since then no group
    // can be told apart.
    bool systemGroups(HX2Error &err, QStringList &groups) const;
    // 9982 when group `vg` is the system's, or the cause when that cannot
    // be told: what the running system uses is no command's to change.
    bool checkGroup(HX2Error &err, const QString &vg) const;

    // A passphrase that cryptsetup and the key file read alike.
    // An empty one means no encryption unless `required`.
    static bool passphraseOk(HX2Error &err, const QString &pwd, bool required);
    // The LUKS container of the volume at `path`, for a caller that holds
    // the volume's claim.
    bool encrypt(HX2Error &err, const QString &vg, const QString &lv, const QString &path, const QString &pwd) const;
    // The creation pipeline (eklvmcreate.cpp), in the order it runs.
    // Where the steps after lvcreate run: here (lv_create: a failure leaves
    // the volume as far as it got), here with a failure taken back (a "lun"
    // volume of lv_creating), or on a worker of its own (lv_creating).
    enum Run { Here, HereTakenBack, Worker };
    // Checks, claims the group and the new volume, creates it, and runs
    // the rest as a job under the volume's key with the claims as holds.
    bool create(HX2Error &err, const EkLvmCreatePlan &plan, int size, Run how);
    // The checks every creation makes before any tool runs.
    bool checkCreation(HX2Error &err, const QString &vg, const QString &lv, const QString &fstype, const QString &pwd) const;
    // Encrypt (when a passphrase is given), format, mount; "lun" is tagged.
    bool finish(HX2Error &err, const EkLvmCreatePlan &plan) const;
    // Removes what a failed creation made: the volume and its thin pool.
    void rollBack(const EkLvmCreatePlan &plan) const;
};

#endif
