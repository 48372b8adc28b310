#ifndef EKUSERROUTER_H
#define EKUSERROUTER_H

#include "ekservices.h"
#include "hx2todorouter.h"

#include <QJsonObject>

#include <memory>

class EkUserRouterPrivate;

// The account commands: an import started in the background, its
// progress, and a change of one user's groups.
class EkUserRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    // Takes the quit flag, which the imports read, and the access group,
    // which no import or group change may hand out (EkUserImport).
    explicit EkUserRouter(const EkServices &services, QObject *parent = nullptr);
    ~EkUserRouter() override;

    // For tests: waits until no import runs and no Samba job is left.
    bool waitIdle(int timeoutMs) const;

    // The batch as user_importing hands it on: each value an object whose
    // "groups" is a sorted array without duplicates that holds "everyone".
    static QJsonObject normalizedUsers(const QJsonObject &users);

private slots:
    void user_importing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void user_imported(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void user_groups_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    std::unique_ptr<EkUserRouterPrivate> d;
};

#endif
