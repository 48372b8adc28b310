#ifndef HX2SYSTEM_H
#define HX2SYSTEM_H

#include <QByteArray>
#include <QString>

// What the exclusive-open probe found out about a device path.
struct HX2DeviceState
{
    bool exists = false;
    bool isBlock = false;      // a block device (stat, S_ISBLK)
    bool exclusiveOk = false;  // opened read-only with O_EXCL: nothing holds it
    quint64 number = 0;        // the device number (st_rdev) of a block device
};

// The system seam beside the tool runner: what the system code learns of
// device nodes and kernel files without running a tool.  A test backend set
// with HX2Process::setBackend presents canned devices and kernel files here
// too (HX2ProcessBackend::probeDevice, readSystemFile).
class HX2System
{
public:
    // The exclusive-open probe of a device path.  Only a block device is
    // opened (O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC, closed at once): a
    // FIFO or a regular file named by a client must not block the agent.
    static HX2DeviceState probeDevice(const QString &path);
    // Whether the path is a block device, by stat() alone: asking never
    // opens (let alone claims) the device.
    static bool isBlockDevice(const QString &path);
    // What stat() says of the path (exists, block device, device number),
    // following links; never opens it.  exclusiveOk stays false.
    static HX2DeviceState statDevice(const QString &path);
    // A kernel file read whole (/proc/mdstat, /sys/block/...); empty when
    // it cannot be read.
    static QByteArray readSystemFile(const QString &path);
};

#endif
