#ifndef EKDESKTOPDATABASE_H
#define EKDESKTOPDATABASE_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class EkDesktopDatabasePrivate;
class HX2Error;

// The desktop account database of the appliance, which another component
// makes and reads ("/tolvik/etc/desktop/config.db", with the RSA public
// key "login_public.key" beside it): the import adds its users there, and
// a change of a user's groups follows there.  It is only used where it
// exists.  Each object opens and closes its own connection; one object in
// the process has the database open at a time, from its open to its close.
class EkDesktopDatabase
{
public:
    EkDesktopDatabase();
    ~EkDesktopDatabase();  // closes
    EkDesktopDatabase(const EkDesktopDatabase &) = delete;
    EkDesktopDatabase &operator=(const EkDesktopDatabase &) = delete;

    // The database and its key file.  Tests move the directory (empty:
    // back to the real one).
    static QString databasePath();
    static QString keyPath();
    static void setDir(const QString &dir);

    // Adds the batch, when the database exists, in one transaction: an
    // ACCOUNT_USER row per user (its PASSWORD the Base64 text of the
    // password encrypted with `publicKey`, empty without a usable key; a
    // NAME the database refuses is left as it is) and each user in the
    // MEMBER list of each of its groups in ACCOUNT_GROUP, whose earlier
    // members stay.  `quitting` is asked between users.  Failures go to the
    // log.
    void importUsers(const QJsonObject &users, const QByteArray &publicKey, const std::function<bool()> &quitting);

    // The names of the database's users (ACCOUNT_USER) and groups
    // (ACCOUNT_GROUP), against which an import judges its new names: true
    // with both empty when there is no database; false, with the reason in
    // `why`, when it exists but cannot be read.
    bool names(QStringList &users, QStringList &groups, QString *why);

    // Opens the database for a change of groups: false, with 9999 in `err`,
    // when it does not exist or does not open.
    bool open(HX2Error &err);
    // In the open database, in one transaction: the user in the MEMBER
    // lists of exactly the groups of `wanted` that have a row, and its
    // GROUPS naming those groups, in order.  The groups of `unchanged` (a
    // membership whose Linux change failed) keep their rows, and their
    // place in GROUPS, as they were.  Every statement is tried; false with
    // the first failure in `err`.
    bool setUserGroups(const QString &user, const QStringList &wanted, const QStringList &unchanged, HX2Error &err);

private:
    std::unique_ptr<EkDesktopDatabasePrivate> d;
};

#endif
