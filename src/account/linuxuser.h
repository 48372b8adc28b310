#ifndef LINUXUSER_H
#define LINUXUSER_H

#include <QString>
#include <QStringList>

// A user's Linux group memberships through the shadow tools.
class LinuxUser
{
public:
    LinuxUser() = delete;

    // The user's groups as `groups <user>` lists them, without the group
    // of the user's own name; empty when the tool fails or answers
    // something else than "<user> : <groups>".
    static QStringList belongGroup(const QString &user);
    // `usermod -a -G <group> <user>`; true when the tool ran and succeeded.
    static bool addToGroup(const QString &user, const QString &group);
    // `gpasswd -d <user> <group>`; true when the tool ran and succeeded.
    static bool delFromGroup(const QString &user, const QString &group);

    // The membership part of `groups` output (pure; for tests).
    static QStringList parseGroups(const QString &user, const QByteArray &output);
};

#endif
