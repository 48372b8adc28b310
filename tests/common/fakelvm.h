#ifndef FAKELVM_H
#define FAKELVM_H

// LVM on the simulated machine: volume groups on the machine's disks (or
// any device it publishes), linear and thin volumes with their tags, and
// the tools that read and change them, answering in the output formats of
// the real ones (text reports with or without a separator, JSON reports,
// pvscan).  Every volume is active: it appears as /dev/<vg>/<lv> and
// /dev/mapper/<vg>-<lv> (dashes doubled), holds its physical volumes open
// and shows in lsblk under them.  A volume held open by another fake (a
// mount, an open LUKS container) cannot be removed.

#include "fakemachine.h"

class FakeLvm : public FakeTool
{
public:
    struct Volume
    {
        qint64 mib = 0;
        QStringList tags;
        QString pool;        // a thin volume's pool
        bool thinPool = false;
        QString mountpoint;  // lsblk's, of a mount outside the fakes ("/", "[SWAP]"); the volume is held
    };
    struct Group
    {
        QStringList pvs;
        QMap<QString, Volume> lvs;
    };

    QStringList programs() const override;
    FakeAnswer run(const HX2ProcessCall &call) override;
    bool isQuery(const HX2ProcessCall &call) const override;
    void publish(Published &out) const override;
    void lsblkChildren(const QString &parent, bool withRo, QJsonArray &children) const override;

    void addGroup(const QString &name, const QStringList &pvs);
    void addVolume(const QString &vg, const QString &lv, qint64 mib, const QStringList &tags = QStringList(),
                   const QString &mountpoint = QString());
    QStringList groups() const;
    Group group(const QString &name) const;
    bool hasVolume(const QString &vg, const QString &lv) const;

    static QString dmPath(const QString &vg, const QString &lv);

    // Knobs (set before the operation starts).
    std::shared_ptr<FakeGate> vgcreateGate;  // holds every vgcreate
    QSet<QString> failCreate;                // "<vg>/<lv>" whose lvcreate fails

private:
    FakeAnswer report(const QString &command, const QStringList &args) const;
    FakeAnswer pvscan(const QStringList &args) const;
    FakeAnswer joinGroup(const QString &command, const QStringList &args);
    FakeAnswer lvcreate(const QStringList &args);
    FakeAnswer remove(const QString &command, const QStringList &args);
    qint64 pvMiB(const QString &pv) const;
    qint64 freeMiB(const QString &vg) const;
    bool isOpen(const QString &vg, const QString &lv) const;
    bool resolve(const QString &name, QString &vg, QString &lv) const;
    QString groupOf(const QString &pv) const;

    QMap<QString, Group> m_groups;  // under the machine's lock
    // The device-mapper node of each volume ("vg/lv" -> N of /dev/dm-N),
    // kept while the fake lives, as the kernel keeps it while it is active.
    mutable QHash<QString, int> m_dm;
};

#endif
