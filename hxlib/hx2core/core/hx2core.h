#ifndef HX2CORE_H
#define HX2CORE_H

#include <QDir>
#include <QtGlobal>
#include <QString>

#include <memory>

class HX2Logger;
class HX2CorePrivate;

// The framework's application base: what the whole program shares about
// itself.  The application object derives from it and fills it in while it
// starts.
class HX2Core
{
public:
    HX2Core();
    virtual ~HX2Core();

    // The framework logger; it lives as long as this object.
    HX2Logger *logger() const;

    bool debug() const;
    void setDebug(bool debug);

    QString systemId() const;
    void setSystemId(const QString &systemId);

    // The directory of the executable.
    QDir appDir() const;
    // "etc" under appDir() when it exists, otherwise the application's
    // writable local data location, until the application replaces it.
    QDir etcDir() const;
    void setEtcDir(const QDir &dir);

    // Before the QCoreApplication is made: the main thread's loop waits on
    // one epoll set, whose cost per pass is what is ready, instead of a poll
    // of every connection on each pass.  False (Qt's own loop stays) when
    // the set cannot be made.
    static bool installEventDispatcher();

    // The replies that every server's connections together may hold unsent
    // (128 MiB unless set; a limit below 1 MiB counts as 1 MiB).
    static qint64 unsentLimit();
    static qint64 defaultUnsentLimit();
    static void setUnsentLimit(qint64 bytes);

private:
    HX2Core(const HX2Core &) = delete;
    HX2Core &operator=(const HX2Core &) = delete;

    std::unique_ptr<HX2CorePrivate> d;
};

#endif
