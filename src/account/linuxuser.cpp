#include "linuxuser.h"

#include "accountcheck.h"
#include "hx2logger.h"
#include "hx2process.h"

namespace {

const int kStartMs = 10000;
const int kFinishMs = 60000;

bool runTool(const QString &program, const QStringList &args)
{
    const HX2ProcessResult r = HX2Process::run(program, args, kStartMs, kFinishMs);
    if (!r.ok()) {
        if (HX2Logger *logger = HX2Logger::i())
            logger->write(HX2Logger::Warn, QStringLiteral("account"), program, 0,
                          "%s %s failed (started %d, finished %d, exit %d): %s", program.toUtf8().constData(),
                          args.join(QLatin1Char(' ')).toUtf8().constData(), r.started, r.finished, r.exitCode,
                          QString::fromUtf8(r.err).trimmed().toUtf8().constData());
    }
    return r.ok();
}

} // namespace

QStringList LinuxUser::parseGroups(const QString &user, const QByteArray &output)
{
    const QStringList parts = QString::fromUtf8(output).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 2 || parts.at(0) != user || parts.at(1) != QLatin1String(":"))
        return QStringList();
    QStringList groups;
    for (int i = 2; i < parts.size(); ++i) {
        if (parts.at(i) != user)
            groups.append(parts.at(i));
    }
    return groups;
}

QStringList LinuxUser::belongGroup(const QString &user)
{
    if (!isAccountName(user))
        return QStringList();
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("groups"), {user}, kStartMs, kFinishMs);
    return r.ok() ? parseGroups(user, r.out) : QStringList();
}

bool LinuxUser::addToGroup(const QString &user, const QString &group)
{
    if (!isAccountName(user) || !isAccountName(group))
        return false;
    return runTool(QStringLiteral("usermod"), {QStringLiteral("-a"), QStringLiteral("-G"), group, user});
}

bool LinuxUser::delFromGroup(const QString &user, const QString &group)
{
    if (!isAccountName(user) || !isAccountName(group))
        return false;
    return runTool(QStringLiteral("gpasswd"), {QStringLiteral("-d"), user, group});
}
