#ifndef HX2LOG_H
#define HX2LOG_H

#include <cstdarg>

// The voice of one part of the system in the text log: the words its lines
// carry after the level (HX2Logger's word1 and word2, such as "account"
// "import" or "RAID").  A line goes to the current logger (HX2Logger::i());
// without one (tests, tools) warnings and errors go to standard error and
// the rest nowhere.  Formats follow QString::vasprintf ("%s" takes UTF-8);
// outside text belongs in an argument, never in the format.
class HX2Log
{
public:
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
