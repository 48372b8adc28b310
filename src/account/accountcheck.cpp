/*
 * Validates account names, homes-directory paths and import passwords. accountNameProblem returns
 * a short reason for the first rule a name breaks, or an empty string if it breaks none, and
 * isAccountName only tests that string for emptiness.
 */
#include "accountcheck.h"

#include "ekhomesdir.h"

QString accountNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty name");
    // The limit counts UTF-8 bytes, not characters, so "é" uses two of the 32.
    if (name.toUtf8().size() > 32)
        return QStringLiteral("longer than 32 bytes");
    if (isDigits(name))
        return QStringLiteral("all digits (read as an id)");
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
        if (letter || c == QLatin1Char('_'))
            continue;
        // Digits, '-' and '.' pass only after the first character.
        if (i > 0 && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('.')))
            continue;
        // A '$' passes only as the last character of a name longer than one.
        if (i > 0 && i == name.size() - 1 && c == QLatin1Char('$'))
            continue;
        if (i == 0)
            return QStringLiteral("does not begin with a letter or \"_\"");
        // Space, control and non-ASCII characters are reported by code point; a space gives
        // "U+0020".
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return QStringLiteral("holds a character outside the portable set (U+%1)")
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
        return QStringLiteral("holds \"%1\"").arg(c);
    }
    return QString();
}

bool isDigits(const QString &text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    // The loop finds no non-digit in an empty string, so emptiness is checked here.
    return !text.isEmpty();
}

bool isAccountName(const QString &name) { return accountNameProblem(name).isEmpty(); }

bool isHomesDir(const QString &path) { return !EkHomesDir::components(path).isEmpty(); }

bool isImportPassword(const QString &password)
{
    // The password may hold at most 256 UTF-8 bytes and no newline, carriage return or NUL.
    return password.toUtf8().size() <= 256 && !password.contains(QLatin1Char('\n')) && !password.contains(QLatin1Char('\r'))
           && !password.contains(QChar(0));
}
