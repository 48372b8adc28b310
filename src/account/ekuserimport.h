#ifndef EKUSERIMPORT_H
#define EKUSERIMPORT_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class EkUserImportPrivate;
class HX2Error;

// The account importer: brings a batch of users into the Linux account
// files and their home directories (EkAccountSteps), the desktop account
// database (EkDesktopDatabase) and Samba, in the background, and reports
// the progress; and changes one user's groups.
//
// A batch is a JSON object keyed by user name; each value holds "pwd" (the
// password), "groups" (an array of group names) and "description".  Every
// step first drops the users it must refuse (a bad user or group name, a
// password that cannot travel on one line: see accountcheck.h).  An account
// that exists already is never rewritten by an import, and an import gives
// no privilege: a user joins only regular groups (EkGroupRule), gets a
// regular uid, and no new name may equal an account's in other letter case.
class EkUserImport
{
public:
    // `quit` is the agent's quit flag: the passwd, shadow and database
    // steps and the Samba worker read it between their items and stop once
    // it is set.  It must outlive the object and the imports it starts.
    // `accessGroup` names the group that no import or change may hand out
    // (EkAccountSteps).
    explicit EkUserImport(const std::atomic<bool> &quit, std::function<QString()> accessGroup = {});
    ~EkUserImport();
    EkUserImport(const EkUserImport &) = delete;
    EkUserImport &operator=(const EkUserImport &) = delete;

    // The steps one by one (EkAccountSteps, EkDesktopDatabase), on the
    // caller's thread.  importShadows queues a Samba job for each written
    // entry with a password; every user of the batch advances the progress
    // once: at once, or when its Samba job is done.
    void importUsers(const QJsonObject &users);
    void importGroups2(const QJsonObject &users);
    void importShadows(const QJsonObject &users, const QString &salt);
    void makeHomesDir(const QJsonObject &users);
    void importDatabase(const QJsonObject &users, const QByteArray &publicKey);
    // Makes the user's Linux groups (through groups, usermod and gpasswd)
    // and its desktop database rows (the MEMBER lists of ACCOUNT_GROUP, its
    // GROUPS, which names only groups that have a row) equal to groups +
    // "everyone" (on the Linux side only where that group exists).  Refused with 9995
    // before anything changes: a bad name, a user that is no regular
    // account of /etc/passwd (a system uid, see isSystemId) or that a group
    // EkGroupRule refuses lists (in /etc/group or /etc/gshadow), a group
    // that EkGroupRule refuses.  A membership that EkGroupRule would refuse
    // (the primary gid's) is not taken away either.  Nothing changes
    // without the desktop database or when the user's current groups cannot
    // be read; otherwise every difference is tried, a difference whose tool
    // fails is left as it was on both sides, and the first failure fills
    // `err`.
    bool userGroupsChange(const QString &user, const QStringList &groups, HX2Error &err);

    // Starts an import in the background: the refused users, the existing
    // accounts, the names that equal an account's, a desktop database
    // user's or another new user's in other letter case and the names that
    // a refused group already lists are named in the log and counted done,
    // the groups that EkGroupRule refuses (and those equal to a desktop
    // database group but for case) are left out, then the passwd and
    // group steps, the home directories (when homesdir is given), the
    // desktop database (with the key file read here, on the caller's
    // thread) and the shadow step, which queues the Samba jobs, follow one
    // another.  Imports run one at a time, in the order they were started;
    // the users of a waiting one add to the progress.  A homesdir that
    // EkHomesDir::check refuses imports nothing.  False, with the reason in
    // `err`, when the import is not queued (too many waiting, no thread).
    bool importing(HX2Error &err, const QJsonObject &users, const QString &homesdir);
    // The progress: (users of the running imports, those done), or (0, 0)
    // when everything is done.
    void imported(int &max, int &pos);
    // Queues one Samba password (smbpasswd -a <user> -s); one worker runs
    // the queue.
    void addSmbUser(const QString &user, const QString &password);

    // What the steps called on this object found and use: the root of the
    // home directories, the highest uid (-1 before a scan) and the account
    // names of the last importUsers.
    void setHomeRoot(const QString &path);
    QString homeRoot() const;
    int highestUid() const;
    QStringList accountNames() const;

    // For tests: waits until no import runs and no Samba job is left;
    // false on time-out.
    bool waitIdle(int timeoutMs) const;

private:
    std::unique_ptr<EkUserImportPrivate> d;
};

#endif
