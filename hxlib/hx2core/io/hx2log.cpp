#include "hx2log.h"

#include "hx2logger.h"

#include <QString>
#include <QtGlobal>

void HX2Log::vwrite(int level, const char *format, va_list args) const
{
    const QString word1 = QString::fromUtf8(m_word1);
    const QString word2 = QString::fromUtf8(m_word2);
    if (HX2Logger *logger = HX2Logger::i())
        logger->vwrite(level, word1, word2, 0, format, args);
    else if (level >= HX2Logger::Warn && level <= HX2Logger::Fatal)
        qWarning("%s", HX2Logger::formatLine(level, word1, word2, 0, QString::vasprintf(format ? format : "", args))
                           .toUtf8()
                           .constData());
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
