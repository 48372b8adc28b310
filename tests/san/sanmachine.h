#ifndef SANMACHINE_H
#define SANMACHINE_H

// The simulated machine of the SAN commands: the disks /dev/sdb (an LVM
// physical volume) to /dev/sdh and the system disk /dev/vda, the logical
// volumes /dev/vg1/lun0 and /dev/vg1/lun1 tagged "lun" and /dev/vg1/data
// tagged "xfs", LIO and targetcli (faketargetcli.h); the target files and
// the LIO configuration live under a temporary root.

#include "ektargetcli.h"
#include "faketargetcli.h"

#include <QJsonDocument>
#include <QTemporaryDir>

struct SanMachine
{
    SanMachine()
    {
        m = FakeMachine::install();
        FakeMachine::Disk system;
        system.mountpoint = QStringLiteral("/");
        system.busy = true;
        m->addDisk(QStringLiteral("/dev/vda"), system);
        FakeMachine::Disk pv;
        pv.pv = true;
        m->addDisk(QStringLiteral("/dev/sdb"), pv);
        for (QChar c : QStringLiteral("cdefgh"))
            m->addDisk(QStringLiteral("/dev/sd") + c, FakeMachine::Disk());
        lio = m->plug(std::make_shared<FakeTargetcli>());
        lio->addVolume(QStringLiteral("/dev/vg1/lun0"), FakeTargetcli::Volume{67108864, QStringLiteral("hyUXum-xOTn-4lnS-mHNl-XkXM-6WeU-6koNU7"), {"lun"}});
        lio->addVolume(QStringLiteral("/dev/vg1/lun1"), FakeTargetcli::Volume{33554432, QStringLiteral("4Ki6xV-mBOX-jBZP-YZGQ-6PlY-VSZu-KCqdgE"), {"lun"}});
        lio->addVolume(QStringLiteral("/dev/vg1/data"), FakeTargetcli::Volume{369098752, QStringLiteral("elVjrd-5ZCB-xEw3-cwO3-nUKi-uh4J-kGnIsj"), {"xfs"}});
        EkTargetcli::setFileRoot(root.path());
    }
    ~SanMachine()
    {
        EkTargetcli::setFileRoot(QString());
        FakeRunner::uninstall();
    }

    // The last file restoreconfig read, and how many it read.
    QJsonObject lastRestored() const
    {
        const QList<QByteArray> all = lio->restored();
        return all.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(all.last()).object();
    }
    int restores() const { return lio->restored().size(); }

    QTemporaryDir root;
    std::shared_ptr<FakeMachine> m;
    std::shared_ptr<FakeTargetcli> lio;
};

#endif
