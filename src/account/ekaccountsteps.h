#ifndef EKACCOUNTSTEPS_H
#define EKACCOUNTSTEPS_H

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class EkAccountStepsPrivate;
class EkGroupRule;

// The steps of an account import that write the Linux account files
// (/etc/passwd, /etc/group and /etc/gshadow, /etc/shadow) and make the
// home directories.  Every step first drops the users it must refuse (see
// acceptedUsers), and every step that changes an account file holds
// EkAccountLock and replaces the file atomically, keeping its lines and
// appending new ones.  An account that exists already is never rewritten,
// and an import gives no privilege: a user joins only regular groups
// (EkGroupRule) and gets a regular uid.  One object is used by one thread.
class EkAccountSteps
{
public:
    // A Samba password to set: (user, password).
    using SambaJob = QPair<QString, QString>;

    // `quitting` is asked between the items of the long loops of the
    // passwd and shadow steps: once it answers true they stop before they
    // write.  `accessGroup` names the group whose holders may use the
    // agent's socket ("localgroup" of the configuration), asked at each
    // rule (EkServices::accessGroup); without one no group is that group.
    explicit EkAccountSteps(std::function<bool()> quitting, std::function<QString()> accessGroup = {});
    ~EkAccountSteps();
    EkAccountSteps(const EkAccountSteps &) = delete;
    EkAccountSteps &operator=(const EkAccountSteps &) = delete;

    // Appends a /etc/passwd line "name:x:uid:gid::/home/name:/bin/sh" for
    // each user without an account (none for a name that equals an
    // account's in other letter case, nor for one that a refused group
    // lists already).  uids follow the highest one in the
    // file (60000-65535 not counted, 59999-69998 followed by 70000), never
    // below the first regular uid of /etc/login.defs; the gid is that of
    // the group "everyone", else 1002 (see primaryGid: none is added when
    // the group rule refuses it).
    void importUsers(const QJsonObject &users);
    // Adds each user that has a /etc/passwd line to its groups in
    // /etc/group (and /etc/gshadow), creating the groups that do not exist
    // (gids follow the highest, 60001-69999 not counted, never below the
    // first regular gid).  "everyone" is never added or created here; a
    // group EkGroupRule refuses is left out and named in the log.
    void importGroups2(const QJsonObject &users);
    // Gives each user that has a /etc/passwd line but no /etc/shadow entry
    // the entry "name:hash:days::::::" (hash "!" for an empty password or a
    // failed hash).  An empty salt gives each user a fresh random salt.
    // The Samba passwords to set follow: one for each written entry with a
    // password.
    QList<SambaJob> importShadows(const QJsonObject &users, const QString &salt);
    // Creates home root + "/" + name for each user: the root is walked and
    // made as EkHomesDir does (no symbolic link followed, none of the
    // system's trees), each home made with mkdirat() in it; an existing
    // directory is left as it is.
    void makeHomesDir(const QJsonObject &users);

    void setHomeRoot(const QString &path);
    QString homeRoot() const;
    // What the last importUsers found: the highest uid (-1 before a scan)
    // and the account names.
    int highestUid() const;
    QStringList accountNames() const;

    // The users of a batch that pass the checks of accountcheck.h (their
    // names, a password that travels on one line); the others are named in
    // `refused` with the reason (and in the log when `log` is set).  A group
    // name that fails the name check is left out of its user's list (and
    // named in the log when `log` is set); the user stays.
    static QJsonObject acceptedUsers(const QJsonObject &users, QStringList *refused = nullptr, bool log = false);
    // The gid text that new /etc/passwd lines carry (see
    // EkAccountFiles::primaryGid), by /etc/group as it is now; empty, with
    // the reason in `why`, when the group rule refuses that gid.
    QString primaryGid(QString *why) const;
    // The users of a batch that may be added: an existing account is left
    // as it is; a name that equals an account's, a desktop database user's
    // (`desktopUsers`) or another new user's without regard to letter case
    // is skipped, since Samba would take one for the other; and a name that
    // a refused group already lists (EkGroupRule::listingProblem) is not
    // imported, since its account would hold that group's rights.  Each
    // skipped user is named in the log and counted in `skipped`.
    QJsonObject newUsers(const QJsonObject &users, int *skipped, const QStringList &desktopUsers = QStringList()) const;
    // The users of a batch that have a /etc/passwd line; the others are
    // named in the log when `log` is set.
    static QJsonObject withAccounts(const QJsonObject &users, bool log);
    // The batch with the groups that no import may give left out of each
    // user's list (also those equal to a desktop database group,
    // `desktopGroups`, but for letter case), and of the new groups that
    // differ only in letter case the first spelling kept.
    QJsonObject withoutRefusedGroups(const QJsonObject &users, const QStringList &desktopGroups = QStringList()) const;

    // The rule on the groups that a user may be given, over this text of
    // /etc/group (and of /etc/gshadow, for the names they list), with the
    // first regular gid of /etc/login.defs and the access group.
    EkGroupRule groupRule(const QByteArray &groupText, const QByteArray &gshadowText = QByteArray()) const;
    // The same over /etc/group and /etc/gshadow as they are now.
    EkGroupRule readRule() const;
    // Whether an import or a group change may put `user` into `group`; a
    // group it may not is named in the log.  "everyone", every user's
    // primary group, is the appliance's own and always may.
    static bool groupGiven(const EkGroupRule &rule, const QString &user, const QString &group);

private:
    std::unique_ptr<EkAccountStepsPrivate> d;
};

#endif
