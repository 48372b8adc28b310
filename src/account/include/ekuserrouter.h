#ifndef EKUSERROUTER_H
#define EKUSERROUTER_H

#include "hx2todorouter.h"

#include <QJsonObject>

#include <atomic>
#include <functional>
#include <memory>

class EkUserRouterPrivate;

// The account commands: an import started in the background, its
// progress, and a change of one user's groups.
class EkUserRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    // `quit`: the agent's quit flag, which the imports read (EkUserImport).
    explicit EkUserRouter(const std::atomic<bool> &quit, QObject *parent = nullptr);
    ~EkUserRouter() override;

    // For tests: waits until no import runs and no Samba job is left.
    bool waitIdle(int timeoutMs) const;

    // The batch as user_importing hands it on: each value an object whose
    // "groups" is a sorted array without duplicates that holds "everyone".
    static QJsonObject normalizedUsers(const QJsonObject &users);

    // The group whose holders may use the agent's local channel, which no
    // import or group change may hand out: `accessGroup` reads it, and is
    // asked at each check from any thread.  Set by the application at
    // start-up (EkAccountSteps::groupRule); an empty function clears it.
    static void setAccessGroup(std::function<QString()> accessGroup);

private slots:
    void user_importing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void user_imported(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void user_groups_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    std::unique_ptr<EkUserRouterPrivate> d;
};

#endif
