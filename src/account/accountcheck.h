#ifndef ACCOUNTCHECK_H
#define ACCOUNTCHECK_H

#include <QString>

// Checks on what an import brings from outside before it reaches an account
// file, a path or a tool's command line.
//
// A user or group name is refused when it is empty, "." or "..", begins with
// "-" (a tool would take it for an option), holds ":" or "," (the field and
// member separators of the account files), "/" or "\" (it names a home
// directory), white space or a control character, or is longer than 32
// bytes in UTF-8.
bool isAccountName(const QString &name);
// The reason a name is refused, as a short English phrase for the log;
// empty for a good name.
QString accountNameProblem(const QString &name);
// The directory under which home directories are made: an absolute path
// without a ".." component or a control character.
bool isHomesDir(const QString &path);
// A password travels on one line of a tool's standard input: no newline,
// carriage return or NUL; and at most 256 bytes in UTF-8, the most that
// `openssl passwd -stdin` reads of a line (it would hash a cut password).
bool isImportPassword(const QString &password);

#endif
