#ifndef FAKEMACHINE_H
#define FAKEMACHINE_H

// A small simulated machine behind the fake process runner: disks with
// partition tables, and one pluggable fake per storage technology (md's
// mdadm in fakemdadm.h; LVM, cryptsetup and targetcli fakes plug in the
// same way) answering with the output formats and exit codes of the real
// tools.  The machine publishes what the code under test probes besides
// the tools: which block devices exist and which can be opened exclusively,
// and kernel files (/proc, /sys).

#include "fakerunner.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <memory>
#include <mutex>

class FakeMachine;

// One technology's tools on the simulated machine.  Plug it with
// FakeMachine::plug(); from then on the machine hands it every run of the
// programs it names.
class FakeTool
{
public:
    // What a fake adds to the state the machine publishes.
    struct Published
    {
        QMap<QString, bool> devices;     // block devices it makes: path -> can be opened exclusively
        QSet<QString> held;              // devices it holds open (a held partition holds its disk)
        QMap<QString, QByteArray> files; // kernel files (/proc/mdstat, /sys/...)
        QMap<QString, QString> links;    // paths that stand for a device of `devices` (udev's links)
    };

    virtual ~FakeTool();
    // The programs it answers, as HX2Process is asked for them.
    virtual QStringList programs() const = 0;
    // Answers one run, on the caller's thread (a worker's too).  Take
    // machine()->lock() around reads and changes of shared state, never
    // while waiting at a gate; call machine()->publish() after a change.
    virtual FakeAnswer run(const HX2ProcessCall &call) = 0;
    // A run that only asks (left out of FakeMachine::changes()).
    virtual bool isQuery(const HX2ProcessCall &call) const;
    // Called with the machine's lock held.
    virtual void publish(Published &out) const;
    // lsblk: devices this fake builds on `parent` (a disk or partition),
    // as lsblk's tree shows them ("-o" columns; `withRo` adds "ro"); and a
    // device of its own asked for by path (lsblk COLUMNS DEVICE).
    virtual void lsblkChildren(const QString &parent, bool withRo, QJsonArray &children) const;
    virtual bool lsblkDevice(const QString &path, bool withRo, QJsonObject &node) const;
    // parted -s DEV print of a device of its own (a volume with a file
    // system, say); false leaves it to the disk tools.
    virtual bool partedPrint(const QString &path, FakeAnswer &answer) const;

protected:
    std::shared_ptr<FakeMachine> machine() const { return m_machine.lock(); }

private:
    friend class FakeMachine;
    std::weak_ptr<FakeMachine> m_machine;
};

class FakeMachine : public std::enable_shared_from_this<FakeMachine>
{
public:
    struct Disk
    {
        qint64 size = 536870912;
        QString model = QStringLiteral("QEMU HARDDISK");
        QString vendor = QStringLiteral("ATA     ");
        bool ro = false;
        QString mountpoint;      // of the disk itself ("/" for the system disk)
        QList<int> parts;        // partition numbers
        QMap<int, QString> partMounts;  // where partitions are mounted ("[SWAP]": active swap); they are held
        bool pv = false;         // the disk is an LVM physical volume
        QSet<int> pvParts;       // partitions that are physical volumes
        bool busy = false;       // held by something outside the model
        bool wiped = false;
        // A file system an earlier partition 1 left at 1 MiB: a new
        // partition 1 starts there again and shows it, until a wipe of that
        // partition removes it (a new label or a wipe of the disk's own
        // signatures does not reach it).
        QString staleFs;
    };

    // A machine behind a fresh fake runner, with the disk tools plugged:
    // lsblk, parted, wipefs and pvscan.
    static std::shared_ptr<FakeMachine> install();

    // Hands the tool's programs to it; a later tool takes a program over
    // from an earlier one.
    template <class Tool>
    std::shared_ptr<Tool> plug(std::shared_ptr<Tool> tool)
    {
        plugTool(tool);
        return tool;
    }
    // The program is missing from now on (as if not installed).
    void unplug(const QString &program);

    std::shared_ptr<FakeRunner> runner;

    // Disk tool knobs (set before the operation starts).
    QSet<QString> failLabel;  // disks whose parted mklabel fails

    // The disks.
    void addDisk(const QString &path, const Disk &disk);
    Disk disk(const QString &path) const;

    // For fakes: the lock around the whole model, the disks under it, and
    // the publication of the state after a change.
    std::unique_lock<std::recursive_mutex> lock() const;
    QMap<QString, Disk> &disks();
    // Which disk and partition a path names (partition 0: the disk itself).
    bool locate(const QString &path, QString &disk, int &part) const;
    // The device as the machine publishes it (exists, block, free).
    HX2DeviceState device(const QString &path) const;
    void publish();
    static QString partPath(const QString &disk, int n);
    static QString base(const QString &path);

    // What ran.  The calls of one program, each as its argv without the
    // program; every call that changes something, in order (queries left
    // out); waiting until a run has been made `count` times.
    QList<QStringList> calls(const QString &program) const;
    QList<QStringList> changes() const;
    bool waitCalls(const QStringList &prefix, int count, int timeoutMs = 20000) const;

    FakeAnswer answer(const HX2ProcessCall &call);

private:
    void plugTool(const std::shared_ptr<FakeTool> &tool);
    std::shared_ptr<FakeTool> toolFor(const QString &program, bool evenUnplugged = false) const;

    mutable std::recursive_mutex m_mutex;
    QMap<QString, Disk> m_disks;
    QList<std::shared_ptr<FakeTool>> m_tools;
    QSet<QString> m_unplugged;
    FakeTool::Published m_last;  // what was published, to take back what is gone

    friend class FakeDiskTools;
};

// The disk tools of the simulated machine: lsblk (its tree from the disks,
// their partitions and what the other fakes build on them), parted
// (mklabel, mkpart, set, rm, print), wipefs -a (of a disk or a partition),
// dd (zeroes the start of a disk: nothing to model) and pvscan -s.
class FakeDiskTools : public FakeTool
{
public:
    QStringList programs() const override;
    FakeAnswer run(const HX2ProcessCall &call) override;
    bool isQuery(const HX2ProcessCall &call) const override;

private:
    FakeAnswer lsblk(const QStringList &args);
    FakeAnswer pvscan();
    FakeAnswer parted(const QStringList &args);
    FakeAnswer wipefs(const QStringList &args);
};

#endif
