#ifndef HX2LOG_H
#define HX2LOG_H

#include <QByteArray>

#include <cstdarg>

class QString;

// The voice of one part of the system in the text log: the words its lines
// carry after the level (HX2Logger's word1 and word2, such as "account"
// "import" or "RAID").  A line goes to the current logger (HX2Logger::i());
// without one (tests, tools) warnings and errors go to standard error and
// the rest nowhere.  Formats follow QString::vasprintf ("%s" takes UTF-8);
// outside text belongs in an argument, never in the format, and goes
// through cut().
class HX2Log
{
public:
    // Text from outside (a command's parameter, a name, a path, a tool's
    // output, or a message that carries one) as a log line takes it: its
    // UTF-8, and when that is longer than CutBytes, its first CutBytes (to
    // the end of a character) followed by "... (N bytes)" with the whole
    // length.  Only the part kept is converted, so a text of any size costs
    // a line no more than this.  Control characters (line breaks among
    // them) are written as \xNN, so outside text never starts a line.
    static constexpr int CutBytes = 512;
    static QByteArray cut(const QString &text);

    // The words must outlive the object (string literals).
    explicit constexpr HX2Log(const char *word1, const char *word2 = "") : m_word1(word1), m_word2(word2) {}

    void write(int level, const char *format, ...) const __attribute__((format(printf, 3, 4)));
    void info(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char *format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void vwrite(int level, const char *format, va_list args) const __attribute__((format(printf, 3, 0)));

    const char *m_word1;
    const char *m_word2;
};

#endif
