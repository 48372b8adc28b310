/*
 * Declares the router for the LVM commands, one private slot per command name, each filling
 * `retObject` from `cmdObject` and the environment cabinet. The slots share the router's private
 * state behind `d`, which is built from the services handed to the constructor. `createVolume`
 * takes an `async` flag, so one body can serve both the synchronous and the polled form of volume
 * creation.
 */
#ifndef EKLVMROUTER_H
#define EKLVMROUTER_H

#include "ekservices.h"
#include "hx2todorouter.h"

#include <memory>

// Only forward-declared, so the header does not expose the private state.
class EkLvmRouterPrivate;

// The LVM commands: reports of groups, volumes and devices, group creation,
// extension and removal, volume creation (synchronous or polled), SSD-cache
// inspection, removal and recovery.
class EkLvmRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    // Takes the process's claim registry.
    explicit EkLvmRouter(const EkServices &services, QObject *parent = nullptr);
    // Declared here and defined out of line, because `unique_ptr` can delete `EkLvmRouterPrivate`
    // only where that type is complete.
    ~EkLvmRouter() override;

private slots:
    // Private slots can still be invoked by name through Qt's meta-object system. Each takes the
    // reply object to fill, the command by value, and the environment.
    void lvm_alload(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vg_allist(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vg_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vg_creating(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vg_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vg_extend(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vg_member(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vgcache_remove(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vgcache_faulty(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void vgcache_secede(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void lv_inspect(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void lv_create(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void lv_creating(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void lv_created(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void lvcache_detail(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    void createVolume(QJsonObject *retObject, const QJsonObject &cmdObject, bool async);

    // Sole owner of the private state, freed with the router.
    std::unique_ptr<EkLvmRouterPrivate> d;
};

#endif
