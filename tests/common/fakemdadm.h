#ifndef FAKEMDADM_H
#define FAKEMDADM_H

// md on the simulated machine: arrays in /proc/mdstat with their
// `mdadm -D` reports, and the tools that change them (mdadm -CR, --stop,
// --zero-superblock; mkconf; update-initramfs).  An array holds its
// members (and so their disks) open.

#include "fakemachine.h"

#include <QHash>

#include <functional>

class FakeMdadm : public FakeTool
{
public:
    struct Array
    {
        int level = 1;
        QStringList members;
        QStringList spares;
        bool mounted = false;
        QByteArray report;  // a canned `mdadm -D` report instead of the generated one
    };

    QStringList programs() const override;
    FakeAnswer run(const HX2ProcessCall &call) override;
    bool isQuery(const HX2ProcessCall &call) const override;
    void publish(Published &out) const override;

    void addArray(const QString &dev, const Array &array);
    // Fills /proc/mdstat with names only (for naming tests).
    void addNames(const QStringList &devs);
    QStringList arrays() const;  // newest first, as /proc/mdstat lists them
    Array array(const QString &dev) const;

    // Failure and delay knobs (set before the operation starts).
    QSet<QString> failCreate;                                // arrays whose mdadm -CR fails
    QSet<QString> failStop;                                  // arrays whose mdadm --stop fails (held by something)
    std::shared_ptr<FakeGate> createGate;                    // holds every mdadm -CR
    QHash<QString, std::shared_ptr<FakeGate>> createGates;   // holds mdadm -CR of one array
    QHash<QString, std::shared_ptr<FakeGate>> stopGates;
    std::shared_ptr<FakeGate> initramfsGate;
    std::function<void()> duringInitramfs;  // runs inside update-initramfs, before it answers
    QByteArray mkconfOut;                   // mkconf's output (a recorded one by default)
    int mkconfExit = 0;

    FakeMdadm();

private:
    QSet<QString> activeMembers() const;
    FakeAnswer mdadm(const HX2ProcessCall &call);
    QByteArray report(const QString &dev, const Array &arr) const;

    QHash<QString, Array> m_arrays;
    QStringList m_order;
};

#endif
