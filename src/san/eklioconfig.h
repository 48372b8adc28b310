#ifndef EKLIOCONFIG_H
#define EKLIOCONFIG_H

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <functional>

// Builds the kernel target's complete saved configuration (the saveconfig.json
// that `targetcli restoreconfig` reads) from the two target configurations,
// whose backstores have been refreshed against the device inventory, and
// the inventory itself.  A pure function: the same inputs (and aliases)
// give the same file.
namespace EkLioConfig {

// Ten lower-case hexadecimal digits, the first and the sixth from 8 to f:
// the LIO alias of a LUN or mapped LUN.
QString randomValue();

struct Result
{
    QJsonObject config;       // {"fabric_modules", "storage_objects", "targets"}
    QSet<QString> devices;    // device paths that back a LUN of an active target
    QString error;            // why nothing was built
};

// False (with Result::error) when the configuration cannot be built safely:
// an active iSCSI target name that is no valid IQN or that differs from
// another only in case, or two devices that would get the same
// storage-object name.  `alias` makes the LUN aliases (randomValue when
// empty).
bool build(const QJsonObject &iscsi, const QJsonObject &fcsan, const QJsonObject &inventory, Result &result,
           const std::function<QString()> &alias = std::function<QString()>());

// The device paths that active targets of one configuration hold, as the
// target file names them (no inventory needed).
QSet<QString> activeDevices(const QJsonObject &targets);

} // namespace EkLioConfig

#endif
