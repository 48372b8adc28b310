#include "linuxuser.h"

#include "hx2codes.h"
#include "accountcheck.h"
#include "hx2error.h"
#include "hx2process.h"

namespace {

const int kFinishMs = 60000;

bool refuse(HX2Error *err, const QString &name)
{
    if (err)
        err->setError(HX2Codes::BadParameter, "缺少参数或参数内容错误:%s", qUtf8Printable(name));
    return false;
}

// One timed run judged by the one result helper (which logs a failure).
bool runTool(const QString &program, const QStringList &args, HX2Error *err, HX2ProcessResult *result = nullptr)
{
    const HX2ProcessResult r = HX2Process::run(program, args, HX2Process::StartMs, kFinishMs);
    if (result)
        *result = r;
    HX2Error local;
    return HX2Process::check(r, err ? *err : local);
}

} // namespace

bool LinuxUser::parseGroups(const QString &user, const QByteArray &output, QStringList &groups)
{
    groups.clear();
    const QStringList parts = QString::fromUtf8(output).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 2 || parts.at(0) != user || parts.at(1) != QLatin1String(":"))
        return false;
    for (int i = 2; i < parts.size(); ++i) {
        if (parts.at(i) != user)
            groups.append(parts.at(i));
    }
    return true;
}

QStringList LinuxUser::belongGroup(const QString &user, HX2Error *err)
{
    if (!isAccountName(user)) {
        refuse(err, user);
        return QStringList();
    }
    HX2ProcessResult r;
    HX2Error failed;
    QStringList groups;
    if (!runTool(QStringLiteral("groups"), {user}, &failed, &r)) {
        // A gid without a name (the primary group on a machine without
        // "everyone") makes `groups` list it as a number and exit 1; the
        // named groups it lists are still the user's.
        if (r.started && r.finished && r.normalExit && r.exitCode == 1 && parseGroups(user, r.out, groups)) {
            // (A name is never all digits: a number is a gid.)
            QStringList named;
            for (const QString &g : groups) {
                if (!isDigits(g))
                    named.append(g);
            }
            if (named.size() < groups.size())
                return named;
        }
        if (err)
            *err = failed;
        return QStringList();
    }
    if (!parseGroups(user, r.out, groups) && err)
        err->setError(HX2Codes::ToolFailed, "groups %s: %s", qUtf8Printable(user), r.out.trimmed().constData());
    return groups;
}

bool LinuxUser::addToGroup(const QString &user, const QString &group, HX2Error *err)
{
    if (!isAccountName(user) || !isAccountName(group))
        return refuse(err, isAccountName(user) ? group : user);
    return runTool(QStringLiteral("usermod"), {QStringLiteral("-a"), QStringLiteral("-G"), group, user}, err);
}

bool LinuxUser::delFromGroup(const QString &user, const QString &group, HX2Error *err)
{
    if (!isAccountName(user) || !isAccountName(group))
        return refuse(err, isAccountName(user) ? group : user);
    return runTool(QStringLiteral("gpasswd"), {QStringLiteral("-d"), user, group}, err);
}
