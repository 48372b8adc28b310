#include "appdata.h"
#include "hx2logger.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Qt's own poll loop rather than GLib's: the agent waits only on its
    // sockets, timers and posted events, and GLib's bookkeeping of its
    // sources cost more per command than the command's own dispatch.  The
    // variable is read once, when the application makes its loop, and is
    // put back at once, so that the tools the agent runs do not inherit it.
    const bool hadNoGlib = qEnvironmentVariableIsSet("QT_NO_GLIB");
    const QByteArray noGlib = qgetenv("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (hadNoGlib)
        qputenv("QT_NO_GLIB", noGlib);
    else
        qunsetenv("QT_NO_GLIB");
    AppData *appData = AppData::creator();
    const int code = appData->start() ? app.exec() : -1;
    // Worker threads (a RAID build, say) may still run: leave without
    // destroying anything under them, once the log and stdout are out.
    if (HX2Logger *logger = HX2Logger::i())
        logger->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
