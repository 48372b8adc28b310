#ifndef HX2LOGFORMATTER_H
#define HX2LOGFORMATTER_H

#include <QString>

#include <cstdarg>

// One line of the text log, put together:
//   "yyyy-MM-dd HH:mm:ss <Level>[ word1][ word2][ #line] <text>"
// in local time, trimmed at both ends.  <Level> is the key of the level in
// HX2Logger::LogLevel (nothing for a value that is not one); a word that is
// empty and a line number that is not above 0 are left out; <text> is
// formatted by the rules of QString::vasprintf ("%s" takes UTF-8).  The
// formatter reads nothing but the clock and writes nothing anywhere: what
// becomes of a line is the caller's business.
class HX2LogFormatter
{
public:
    HX2LogFormatter() = delete;

    // Receives a formatted line as UTF-8 bytes (no line end), which live
    // only during the call.
    using Sink = void (*)(void *context, const char *utf8, int size);

    // Formats the line of a printf format and its arguments; its bytes go
    // to sink(context, ...) when a sink is given, its text to *text when
    // asked for.  A null format counts as empty.
    static void vformat(int level, const QString &word1, const QString &word2, int line, const char *format,
                        va_list args, QString *text, Sink sink, void *context) __attribute__((format(printf, 5, 0)));

    // The line around a text that is already formatted.
    static QString formatLine(int level, const QString &word1, const QString &word2, int line, const QString &text);

    // The key of a LogLevel value; empty for a value that is not one.
    static QLatin1String levelKey(int level);
    // "yyyy-MM-dd HH:mm:ss " (with its blank) for now, in local time.
    static QLatin1String timeStamp();
};

#endif
