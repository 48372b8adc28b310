#include "appdata.h"
#include "hx2core.h"
#include "hx2logger.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // The main thread serves every local connection.
    HX2Core::installEventDispatcher();
    QCoreApplication app(argc, argv);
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
