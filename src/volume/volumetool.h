#ifndef VOLUMETOOL_H
#define VOLUMETOOL_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "hx2error.h"
#include "hx2process.h"

// Tool runs of the volume subsystem: the result of a timed run turned into
// an error with the tool's standard error, and the plain texts of tool
// output.
namespace EkVolumeTool {

const int kStartMs = 10000;
const int kFinishMs = 30000;

// Text of a tool's output up to its first NUL byte.
QString text(const QByteArray &bytes);
// True for a successful run; otherwise sets `code` with the tool's
// standard error (taken literally) and returns false.
bool check(HX2Error &err, const HX2ProcessResult &result, int code = 9999);
// A timed run checked as above.
bool run(HX2Error &err, const QString &program, const QStringList &args, int finishMs = kFinishMs,
         const QByteArray &input = QByteArray(), int code = 9999);

} // namespace EkVolumeTool

#endif
