#ifndef EKUSERROUTER_H
#define EKUSERROUTER_H

#include "hx2todorouter.h"

#include <QJsonObject>

class EkUserImport;

// The account commands: an import started in the background, its
// progress, and a change of one user's groups.
class EkUserRouter : public HX2TodoRouter
{
    Q_OBJECT
public:
    explicit EkUserRouter(QObject *parent = nullptr);
    ~EkUserRouter() override;

    // The batch as user_importing hands it on: each value an object whose
    // "groups" is a sorted array without duplicates that holds "everyone".
    static QJsonObject normalizedUsers(const QJsonObject &users);

private slots:
    void user_importing(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void user_imported(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);
    void user_groups_change(QJsonObject *retObject, QJsonObject cmdObject, HX2Cabinet *envObject);

private:
    EkUserImport *m_import;
};

#endif
