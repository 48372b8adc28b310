#ifndef EKACCOUNTFILES_H
#define EKACCOUNTFILES_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class HX2Error;

// A group name with the user names it is to gain, in the order they came.
using EkGroupMembers = QList<QPair<QString, QStringList>>;

// Where the system's own ids end: the first uid and gid of regular
// accounts, as the shadow tools take them from /etc/login.defs.
struct EkRegularIds
{
    qint64 firstUid = 1000;
    qint64 firstGid = 1000;
};

// The Linux account files (/etc/passwd, /etc/group, /etc/shadow,
// /etc/gshadow) as text: reading, the few edits an import makes, and the
// atomic replacement.  An edit keeps every line it does not need to change
// byte for byte and in its place, and appends new lines at the end.
class EkAccountFiles
{
public:
    EkAccountFiles() = delete;

    static const char *passwdPath();
    static const char *groupPath();
    static const char *shadowPath();
    static const char *gshadowPath();
    static const char *loginDefsPath();

    // The whole file up to its first NUL byte; false when it cannot be
    // opened (it is never created).
    static bool read(const QString &path, QByteArray &text);
    // Replaces the file atomically with the project's one writer, keeping
    // its mode, owner and group.
    static bool write(const QString &path, const QByteArray &text, HX2Error &error);

    // The non-empty lines of a file's text.
    static QList<QByteArray> lines(const QByteArray &text);
    // A line's fields split on ":" by position (an empty field keeps its place).
    static QStringList fields(const QByteArray &line);
    // Field 1 of every line with at least minFields fields.
    static QStringList names(const QByteArray &text, int minFields);
    // The highest id in field 3 of the lines with at least minFields fields
    // (a field that is no number counts as 0), ids within [skipLow, skipHigh]
    // not counted; -1 when none counts.
    static qint64 highestId(const QByteArray &text, int minFields, qint64 skipLow, qint64 skipHigh);
    // The id handed out after `highest`: 70000 when highest lies within
    // 59999..69998, else highest + 1; 1000 when nothing was counted (never
    // 0, the superuser's); -1 when the id space is used up.  An id below
    // `first` (the first regular id) is raised to it, past 60000-69999.
    static qint64 nextId(qint64 highest, qint64 first = 0);
    // The gid text of the group "everyone" (the first line of that name with
    // at least three fields and a decimal gid), else "1002".
    static QString primaryGid(const QByteArray &groupText);
    // The text with new lines appended, after a "\n" only where the text
    // does not already end with one.
    static QByteArray append(const QByteArray &text, const QByteArray &newLines);
    // Adds members to the groups of a group-style file (members in field
    // memberField: 4 in /etc/group and in /etc/gshadow).  The first line of
    // each named group with at least three fields gets the users it does not
    // list yet appended to its member field, the rest of the line kept as it
    // is.  Groups that have no line are listed in `missing`, in order.
    static QByteArray addMembers(const QByteArray &text, const EkGroupMembers &wanted, int memberField,
                                 QStringList *missing);

    // The first regular uid and gid by the text of /etc/login.defs:
    // SYS_UID_MAX + 1, else UID_MIN, else 1000 (gids likewise).  Lines are
    // "KEY value" separated by blanks, "#" starts a comment, the last line
    // of a key counts, and a value is read as strtol reads it with base 0
    // (decimal, 0x hexadecimal, 0 octal); a value that is no such number,
    // or is negative, counts as not set.
    static EkRegularIds regularIds(const QByteArray &loginDefs);
    // /etc/login.defs read; the defaults when it cannot be read.
    static EkRegularIds readRegularIds();
    // An id the system keeps for its own accounts: below the first regular
    // one, or within 60000-65535 (nobody, nogroup, systemd's dynamic users),
    // where the import never hands out an id.
    static bool isSystemId(qint64 id, qint64 firstRegular);
    // The id in field 3 of the first line of `name` with at least minFields
    // fields; -1 when there is none or it is no decimal number.
    static qint64 idOf(const QByteArray &text, const QString &name, int minFields);
};

// Which groups an import or a group change may put a user into, over one
// reading of /etc/group (and /etc/gshadow).  Refused: a group that the file
// lists with a system gid (see isSystemId; gid 0 always) or without a
// decimal gid, the group that grants the agent's socket (accessGroup, by
// name, and any group of its gid), and the administrators' group names that
// sudo, polkit and pam_wheel honour by name (root, wheel, sudo, admin),
// whether they exist or not.  A group is judged by the first line of its
// name with at least three fields, the line that a member edit changes.
//
// Names are compared without regard to ASCII letter case, as sudo matches
// the group names of its rules: "Sudo" is refused as sudo is, a group whose
// name equals a refused group's but for case is refused with it, and a
// group the file does not list that equals a listed one's name but for case
// is refused too (it would be made beside that group as a new one); so is
// one equal but for case to a group kept elsewhere (addOtherGroups).
//
// The same rule judges the names that the files already list: a user name
// that a refused group lists is one whose account would hold that group's
// rights at once (listingProblem).
class EkGroupRule
{
public:
    EkGroupRule(const QByteArray &groupText, qint64 firstGid, const QString &accessGroup,
                const QByteArray &gshadowText = QByteArray());
    // Why the group is refused, as a short English phrase; empty when it
    // may be given.
    QString problem(const QString &group) const;
    // Why a gid may not be a new account's primary group, by the same rule:
    // a system gid, the access group's gid, or the gid of a group refused by
    // name.  Empty when it may.
    QString gidProblem(qint64 gid) const;
    // Why no account may be made under this name and its groups may not be
    // changed: a refused group lists it already.  In /etc/group every line
    // counts, judged by its name and by its own gid (the C library gives a
    // listed user the gid of every line that lists it); in /etc/gshadow a
    // member (who may take the group with newgrp) and an administrator (who
    // may add members with gpasswd) count.  Member names are matched
    // exactly, as the C library matches them.  Empty when none does.
    QString listingProblem(const QString &user) const;
    // Group names kept outside the account files (`where` names the store,
    // for the reason): a group equal to one of them but for letter case is
    // refused.
    void addOtherGroups(const QString &where, const QStringList &names);

private:
    // What makes a group one that no import may give: its name, or the gid
    // of any listed spelling of it.  (The letter-case collisions that
    // problem() adds refuse a new name, not a privilege.)
    QString privilege(const QString &group) const;

    QHash<QString, qint64> m_gids;     // -1: no decimal gid
    QHash<QString, QStringList> m_folded;  // ASCII-lowered name -> the listed names of it, in order
    qint64 m_firstGid;
    QString m_access;
    qint64 m_accessGid = -1;
    QHash<QString, QString> m_listings;  // listed user name -> the first refused group's listing
    QHash<QString, QStringList> m_other;  // ASCII-lowered name -> the spellings kept elsewhere
    QString m_otherWhere;
};

// A name with its ASCII letters lowered: how sudo (and Samba) compare names.
QString asciiFolded(const QString &name);

// Excludes every other writer of the account files while it lives: the
// importer-wide mutex against the importer's own threads, and the shadow
// tools' lock (lckpwdf) against useradd, usermod, gpasswd, passwd, ... of
// any process.  lckpwdf gives up after 15 s; locked() then says false.
class EkAccountLock
{
public:
    EkAccountLock();
    ~EkAccountLock();
    bool locked() const { return m_locked; }

private:
    EkAccountLock(const EkAccountLock &) = delete;
    EkAccountLock &operator=(const EkAccountLock &) = delete;
    bool m_locked = false;
};

#endif
