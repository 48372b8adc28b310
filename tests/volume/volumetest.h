#ifndef VOLUMETEST_H
#define VOLUMETEST_H

// Helpers of the volume suites: real tools behind the fake runner, loop
// devices on sparse images, and an LVM configuration that sees only the
// test's loop devices.

#include "fakerunner.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// A fake tool that runs the real one (same argv and input).
inline FakeAnswer passThrough(const HX2ProcessCall &call)
{
    const ProgramRun r = runProgram(call.program, call.args, call.input);
    FakeAnswer a;
    a.exitCode = r.code;
    a.out = r.out;
    a.err = r.err;
    return a;
}

// Loop devices on sparse images in a temporary directory, detached by
// the owner alone.
class LoopSet
{
public:
    ~LoopSet() { detachAll(); }
    QString attach(qint64 mib)
    {
        const QString image = m_dir.filePath(QStringLiteral("img%1").arg(m_loops.size()));
        QFile f(image);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(mib * 1024 * 1024))
            return QString();
        f.close();
        const ProgramRun r = runProgram(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image});
        const QString dev = QString::fromUtf8(r.out).trimmed();
        if (r.code != 0 || !dev.startsWith(QLatin1String("/dev/loop")))
            return QString();
        m_loops.append(dev);
        return dev;
    }
    // Detaches one of the owner's devices (a disk pulled out, say).
    bool detach(const QString &dev)
    {
        if (!m_loops.removeOne(dev))
            return false;
        return runProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), dev}).code == 0;
    }
    void detachAll()
    {
        for (const QString &dev : m_loops)
            runProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), dev});
        m_loops.clear();
    }
    QStringList devices() const { return m_loops; }

private:
    QTemporaryDir m_dir;
    QStringList m_loops;
};

// LVM confined to the given devices (regular expressions of their paths):
// LVM_SYSTEM_DIR points at a private lvm.conf whose filter accepts only
// them, without udev.  With `archiveDir`, LVM archives each group's
// metadata there before changing it (recovery reads those archives).
inline bool isolateLvm(const QString &dir, const QStringList &devices, const QString &archiveDir = QString())
{
    QStringList accept;
    for (const QString &dev : devices)
        accept.append(QStringLiteral("\"a|^%1$|\"").arg(dev));
    const QString backup = archiveDir.isEmpty()
                               ? QStringLiteral("backup {\n  backup = 0\n  archive = 0\n}\n")
                               : QStringLiteral("backup {\n  backup = 0\n  archive = 1\n  archive_dir = \"%1\"\n}\n").arg(archiveDir);
    const QString conf = QStringLiteral(
                             "devices {\n  filter = [ %1, \"r|.*|\" ]\n  global_filter = [ %1, \"r|.*|\" ]\n"
                             "  obtain_device_list_from_udev = 0\n  use_devicesfile = 0\n}\n"
                             "activation {\n  udev_sync = 0\n  udev_rules = 0\n  monitoring = 0\n}\n"
                             "global {\n  use_lvmpolld = 0\n}\n")
                             .arg(accept.join(QStringLiteral(", ")))
                         + backup;
    QDir().mkpath(dir);
    QFile f(dir + QStringLiteral("/lvm.conf"));
    if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0)
        return false;
    f.close();
    qputenv("LVM_SYSTEM_DIR", QFile::encodeName(dir));
    qputenv("DM_DISABLE_UDEV", "1");
    qputenv("LVM_SUPPRESS_FD_WARNINGS", "1");
    return true;
}

#endif
