#ifndef EKUSERIMPORT_H
#define EKUSERIMPORT_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class EkUserImportPrivate;
class HX2Error;

// The account importer: brings a batch of users into the Linux account
// files, their home directories and Samba, and reports the progress.
//
// A batch is a JSON object keyed by user name; each value holds "pwd" (the
// password), "groups" (an array of group names) and "description".  Every
// step first drops the users it must refuse (a bad user or group name, a
// password that cannot travel on one line: see accountcheck.h), and every
// step that changes an account file holds EkAccountLock and replaces the
// file atomically, keeping its lines and appending new ones.  An account
// that exists already is never rewritten by an import, and an import gives
// no privilege: a user joins only regular groups (EkGroupRule), gets a
// regular uid, and no new name may equal an account's in other letter case.
class EkUserImport
{
public:
    EkUserImport();
    ~EkUserImport();

    // Appends a /etc/passwd line "name:x:uid:gid::/home/name:/bin/sh" for
    // each user without an account (none for a name that equals an
    // account's in other letter case).  uids follow the highest one in the
    // file (60000-65535 not counted, 59999-69998 followed by 70000), never
    // below the first regular uid of /etc/login.defs; the gid is that of
    // the group "everyone", else 1002.
    void importUsers(const QJsonObject &users);
    // Adds each user that has a /etc/passwd line to its groups in
    // /etc/group (and /etc/gshadow), creating the groups that do not exist
    // (gids follow the highest, 60001-69999 not counted, never below the
    // first regular gid).  "everyone" is never added or created here; a
    // group EkGroupRule refuses is left out and named in the log.
    void importGroups2(const QJsonObject &users);
    // Gives each user that has a /etc/passwd line but no /etc/shadow entry
    // the entry "name:hash:days::::::" (hash "!" for an empty password or a
    // failed hash) and queues a Samba job for each written entry with a
    // password.  An empty salt gives each user a fresh random salt.  Every
    // user of the batch advances the progress once: now, or when its Samba
    // job is done.
    void importShadows(const QJsonObject &users, const QString &salt);
    // Creates home root + "/" + name for each user: the root is walked and
    // made as EkHomesDir does (no symbolic link followed, none of the
    // system's trees), each home made with mkdirat() in it; an existing
    // directory is left as it is.
    void makeHomesDir(const QJsonObject &users);
    // Adds the batch to the desktop account database, when that database
    // exists, in one transaction: an ACCOUNT_USER row per user (its
    // PASSWORD the Base64 text of the password encrypted with publicKey,
    // empty without a usable key; a NAME the database refuses is left as
    // it is) and each user in the MEMBER list of each of its groups in
    // ACCOUNT_GROUP, whose earlier members stay.
    void importDatabase(const QJsonObject &users, const QByteArray &publicKey);
    // Makes the user's Linux groups (through groups, usermod and gpasswd)
    // and its desktop database rows (the MEMBER lists of ACCOUNT_GROUP, its
    // GROUPS, which names only groups that have a row) equal to groups +
    // "everyone" (on the Linux side only where that group exists).  Refused with 9995
    // before anything changes: a bad name, a user that is no regular
    // account of /etc/passwd (a system uid, see isSystemId), a group that
    // EkGroupRule refuses.  A membership that EkGroupRule would refuse is
    // not taken away either.  Nothing changes without the desktop database
    // or when the user's current groups cannot be read; otherwise every
    // difference is tried and the first failure fills `err`.
    bool userGroupsChange(const QString &user, const QStringList &groups, HX2Error &err);

    // Starts an import on a worker: the refused users, the existing
    // accounts and the names that equal an account's or another new user's
    // in other letter case are named in the log and counted done, the
    // groups that EkGroupRule refuses are left out, then the passwd and
    // group steps, the home directories (when homesdir is given), the
    // desktop database (with the key file read here, on the caller's
    // thread) and the shadow step, which queues the Samba jobs, follow one
    // another.  Imports run one at a time, in the order they were started;
    // the users of a waiting one add to the progress.  A homesdir that
    // EkHomesDir::check refuses imports nothing.
    void importing(const QJsonObject &users, const QString &homesdir);
    // The progress: (users of the running imports, those done), or (0, 0)
    // when everything is done.
    void imported(int &max, int &pos);
    // Queues one Samba password (smbpasswd -a <user> -s); one worker runs
    // the queue.
    void addSmbUser(const QString &user, const QString &password);

    // The desktop account database and its public key file:
    // /tolvik/etc/desktop/config.db and login_public.key.  Tests move
    // the directory (empty: back to the real one).
    static QString desktopDatabasePath();
    static QString desktopKeyPath();
    static void setDesktopDir(const QString &dir);

    void setHomeRoot(const QString &path);
    QString homeRoot() const;
    // What the last importUsers found: the highest uid (-1 before a scan)
    // and the account names.
    int highestUid() const;
    QStringList accountNames() const;

    // Waits until no import runs and no Samba job is left; false on time-out.
    static bool waitIdle(int timeoutMs);

    // The users of a batch that pass the checks; the others are named in
    // `refused` with the reason (and in the log when `log` is set).
    static QJsonObject acceptedUsers(const QJsonObject &users, QStringList *refused = nullptr, bool log = false);

private:
    EkUserImport(const EkUserImport &) = delete;
    EkUserImport &operator=(const EkUserImport &) = delete;

    std::shared_ptr<EkUserImportPrivate> d;
};

#endif
