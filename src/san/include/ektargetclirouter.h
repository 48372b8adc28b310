#ifndef EKTARGETCLIROUTER_H
#define EKTARGETCLIROUTER_H

#include "ekservices.h"
#include "hx2todorouter.h"

#include <memory>

class EkTargetcli;
class EkTargetcliRouterPrivate;

// The SAN target commands: iSCSI and Fibre-Channel targets kept in the
// agent's target files, the devices they may take, the Fibre-Channel host
// ports, and after every successful change the kernel target (LIO) rebuilt
// from the files.  Codes: 9995 parameter missing or refused (a device the
// target is not offered included), 9994 no such target (or device not
// attached), 9993 exists already, 9951 wwn empty or taken / device not in
// the inventory, 9923 no device, 9982 a device another operation is
// changing, 9990 file not read or not saved, 9893 LIO not applied.  These
// commands carry no description of their own.
class EkTargetcliRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    // Takes the process's claim registry.
    explicit EkTargetcliRouter(const EkServices &services, QObject *parent = nullptr);
    ~EkTargetcliRouter() override;

    EkTargetcli *targetcli() const;

private slots:
    void fcsantarget_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_active(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_modify(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_mount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_umount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsantarget_availdevices(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void fcsan_qlogic(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_acquit(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_active(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_availdevices(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_modify(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_mount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void iscsitarget_umount(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    std::unique_ptr<EkTargetcliRouterPrivate> d;
};

#endif
