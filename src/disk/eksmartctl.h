#ifndef EKSMARTCTL_H
#define EKSMARTCTL_H

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class HX2Worker;

// One SMART and power-state probe of one device, run on a thread of its
// own by the flagged inventory (EkDisk::alload with Smart).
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

    // One probe per device, all at once; returns when the slowest has
    // ended, the findings in the order of the devices.
    static QList<Findings> probeAll(const QStringList &devices, bool checkPower);

    // The thread body of one probe: smartctl -aj, and with checkPower the
    // standby test (hdparm -C, then smartctl -n standby for a drive whose
    // state hdparm cannot tell).  `running` is its last write.
    void run(const QString &dev);

    std::unique_ptr<HX2Worker> thread;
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
