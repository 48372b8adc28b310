#ifndef LINUXUSER_H
#define LINUXUSER_H

#include <QString>
#include <QStringList>

class HX2Error;

// A user's Linux group memberships through the shadow tools.  Names that
// fail the account-name check never reach a tool's command line.
class LinuxUser
{
public:
    LinuxUser() = delete;

    // The user's groups as `groups <user>` lists them, without the group
    // of the user's own name.  Empty, with `err` filled when given, when
    // the tool fails or answers something else than "<user> : <groups>";
    // but when it lists a gid that has no name as a number and exits 1,
    // the named groups it listed.
    static QStringList belongGroup(const QString &user, HX2Error *err = nullptr);
    // `usermod -a -G <group> <user>`; true when the tool ran and succeeded.
    static bool addToGroup(const QString &user, const QString &group, HX2Error *err = nullptr);
    // `gpasswd -d <user> <group>`; true when the tool ran and succeeded.
    static bool delFromGroup(const QString &user, const QString &group, HX2Error *err = nullptr);

    // The membership part of `groups` output (pure; for tests): false when
    // the text is no "<user> : <groups>" answer about this user.
    static bool parseGroups(const QString &user, const QByteArray &output, QStringList &groups);
};

#endif
