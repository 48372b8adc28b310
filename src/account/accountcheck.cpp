#include "accountcheck.h"

#include <QStringList>

namespace {

bool isControl(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0);
}

} // namespace

QString accountNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("\".\" or \"..\"");
    if (name.startsWith(QLatin1Char('-')))
        return QStringLiteral("leading \"-\"");
    if (name.toUtf8().size() > 32)
        return QStringLiteral("longer than 32 bytes");
    for (const QChar c : name) {
        if (c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("holds \"%1\"").arg(c);
        if (isControl(c))
            return QStringLiteral("holds a control character");
        if (c.isSpace())
            return QStringLiteral("holds white space");
    }
    return QString();
}

bool isAccountName(const QString &name) { return accountNameProblem(name).isEmpty(); }

bool isHomesDir(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : path) {
        if (isControl(c))
            return false;
    }
    return !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

bool isImportPassword(const QString &password)
{
    return password.toUtf8().size() <= 256 && !password.contains(QLatin1Char('\n')) && !password.contains(QLatin1Char('\r'))
           && !password.contains(QChar(0));
}
