#include "hx2log.h"

#include "hx2logger.h"

#include <QString>
#include <QtGlobal>

void HX2Log::vwrite(int level, const char *format, va_list args) const
{
    HX2Logger::vreport(level, QString::fromUtf8(m_word1), QString::fromUtf8(m_word2), format, args);
}

void HX2Log::write(int level, const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(level, format, args);
    va_end(args);
}

void HX2Log::info(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(HX2Logger::Info, format, args);
    va_end(args);
}

void HX2Log::warn(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(HX2Logger::Warn, format, args);
    va_end(args);
}

void HX2Log::error(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    vwrite(HX2Logger::Error, format, args);
    va_end(args);
}
