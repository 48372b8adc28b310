#ifndef FAKETARGETCLI_H
#define FAKETARGETCLI_H

// The kernel target (LIO) and targetcli on the simulated machine, with the
// two listings the SAN device inventory asks /bin/sudo for (lvs of tagged
// logical volumes, zfs list).  restoreconfig reads the saveconfig.json it
// is given and answers like targetcli-fb: exit 0, or exit 1 with
// "Configuration restored, N recoverable errors:" and one line per storage
// object whose device is missing and per target LIO refuses (a Fibre-Channel
// port this machine lacks, a name that is no IQN); what it restored holds
// its devices open.  clearconfig lets them go.

#include "fakemachine.h"

#include <QMap>

#include <memory>
#include <optional>

class FakeTargetcli : public FakeTool
{
public:
    struct Volume
    {
        qint64 size = 67108864;
        QString uuid;
        QStringList tags{QStringLiteral("lun")};
    };

    QStringList programs() const override;
    FakeAnswer run(const HX2ProcessCall &call) override;
    bool isQuery(const HX2ProcessCall &call) const override;
    void publish(Published &out) const override;

    // Logical volumes (lvs lists them; they are block devices).
    void addVolume(const QString &path, const Volume &volume);
    void removeVolume(const QString &path);

    QJsonObject lio() const;             // the configuration LIO holds ({} after clearconfig)
    QStringList exported() const;        // the devices LIO holds open
    QList<QByteArray> restored() const;  // the file as each restoreconfig found it

    // Knobs (set before the operation).
    bool lvsFails = false;                        // lvs answers as a broken LVM
    std::optional<FakeAnswer> restoreAnswer;      // restoreconfig answers this (LIO ends empty)

private:
    FakeAnswer restore(const QString &file);
    FakeAnswer sudo(const QStringList &args) const;

    QMap<QString, Volume> m_volumes;
    QJsonObject m_lio;
    QStringList m_exported;
    QList<QByteArray> m_restored;
};

#endif
