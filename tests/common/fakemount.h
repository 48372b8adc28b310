#ifndef FAKEMOUNT_H
#define FAKEMOUNT_H

// File systems and mounts on the simulated machine: mkfs.<type> records a
// file system on a device (which must be free), parted prints it, mount
// and umount keep a mount table (the mount point must be a real
// directory: tests run in a private mount namespace), df -T -BM lists it,
// xfs_growfs and mkdir -p do what they do, systemctl daemon-reload
// succeeds and fuser finds no process.  A mounted device is held open.
// findmnt is the real one: it only reads the table it is given.

#include "fakemachine.h"

#include <QHash>

class FakeMount : public FakeTool
{
public:
    QStringList programs() const override;
    FakeAnswer run(const HX2ProcessCall &call) override;
    bool isQuery(const HX2ProcessCall &call) const override;
    void publish(Published &out) const override;
    bool partedPrint(const QString &path, FakeAnswer &answer) const override;

    // Device -> file-system type; mount point -> device.
    QHash<QString, QString> fileSystems() const;
    QHash<QString, QString> mounts() const;
    void addFileSystem(const QString &dev, const QString &type);

    // Knobs (set before the operation starts).
    QSet<QString> failMount;              // devices whose mount fails
    std::shared_ptr<FakeGate> mkfsGate;   // holds every mkfs

private:
    FakeAnswer mount(const QStringList &args);

    QHash<QString, QString> m_types;
    QHash<QString, QString> m_mounts;
};

#endif
