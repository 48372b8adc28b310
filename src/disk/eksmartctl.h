#ifndef EKSMARTCTL_H
#define EKSMARTCTL_H

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

// One SMART and power-state probe of one device, run by the flagged
// inventory (EkDisk::alload with Smart) on one of a few threads.
class EkSmartCtl
{
public:
    static const int NoTemperature = -99999999;

    // What a finished probe found out.
    struct Findings
    {
        QString device;
        bool sleep = false;
        bool warn = false;
        int temperature = NoTemperature;
    };

    // One probe per device, as many at once as tools may run at once
    // (HX2Process::MaxRunning); returns when the last has ended, the
    // findings in the order of the devices.
    static QList<Findings> probeAll(const QStringList &devices, bool checkPower);

    // One probe, its tools one after another: with checkPower the standby
    // test (hdparm -C, then smartctl -n standby, read for a drive whose
    // state hdparm cannot tell), then smartctl -aj.  `running` is its last
    // write.
    void run(const QString &dev);

    std::atomic<bool> running{true};
    QString device;
    bool checkPower = false;
    bool sleep = false;
    bool warn = false;
    int temperature = NoTemperature;

private:
    void checkPowerState(const QString &dev);
};

#endif
