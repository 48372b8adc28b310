/*
 * Declares the router that answers the raid_* commands. Its handlers are private slots that the
 * constructor registers by name. Each handler fills `retObject` from the parameters in
 * `cmdObject`. All state lives in EkRaidRouterPrivate behind `d`.
 */
#ifndef EKRAIDROUTER_H
#define EKRAIDROUTER_H

#include "ekservices.h"
#include "hx2todorouter.h"

#include <memory>

class EkRaidRouterPrivate;

// The software-RAID commands: listings, one array's details and health,
// and creation and removal started in the background with their polls.
class EkRaidRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    // Takes the process's claim registry.
    explicit EkRaidRouter(const EkServices &services, QObject *parent = nullptr);
    // Defined in the source file, where EkRaidRouterPrivate is complete, as the unique_ptr member
    // needs in order to destroy it.
    ~EkRaidRouter() override;

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void onDiskHotplug(QString action, QString dev);

    void raid_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_acquit(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_status(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_created(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void raid_removing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    // Holds the EkRaid that every handler uses; creation and removal state persist here between a
    // command and its polls.
    std::unique_ptr<EkRaidRouterPrivate> d;
};

#endif
