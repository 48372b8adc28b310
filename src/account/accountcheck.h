#ifndef ACCOUNTCHECK_H
#define ACCOUNTCHECK_H

#include <QString>

// Checks on what an import brings from outside before it reaches an account
// file, a path or a tool's command line.
//
// A user or group name is taken only in the portable form that the shadow
// tools accept by default: an ASCII letter or "_" first, then ASCII
// letters, digits, "_", "-" and ".", and an optional final "$" (Samba's
// machine accounts); at most 32 bytes, not all digits.  That keeps out
// what the account tools read specially (the NIS markers "+", "+@group"
// and "-name", all-digit names that tools take for ids, options), the
// files' separators, path characters, and look-alikes of other names
// (letters of other scripts, invisible characters).
bool isAccountName(const QString &name);
// The reason a name is refused, as a short English phrase for the log;
// empty for a good name.
QString accountNameProblem(const QString &name);
// The directory under which home directories are made: an absolute path
// without a ".." component or a control character, neither "/" nor in the
// system's own trees (see EkHomesDir::components).
bool isHomesDir(const QString &path);
// Whether the text is one or more ASCII digits (an id as the account files
// and tools write it).
bool isDigits(const QString &text);
// A password travels on one line of a tool's standard input: no newline,
// carriage return or NUL; and at most 256 bytes in UTF-8, the most that
// `openssl passwd -stdin` reads of a line (it would hash a cut password).
bool isImportPassword(const QString &password);

#endif
