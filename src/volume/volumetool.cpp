/*
 * Runs tools with the fixed start timeout and turns a failed result into an error whose message is
 * the tool's standard error.
 */
#include "volumetool.h"

namespace EkVolumeTool {

QString text(const QByteArray &bytes)
{
    // Bytes after a NUL are dropped; with no NUL the whole array is decoded.
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

bool check(HX2Error &err, const HX2ProcessResult &result, int code)
{
    if (result.ok())
        return true;
    err.setError(code, "%s", text(result.err).toUtf8().constData());
    return false;
}

bool run(HX2Error &err, const QString &program, const QStringList &args, int finishMs, const QByteArray &input, int code)
{
    return check(err, HX2Process::run(program, args, kStartMs, finishMs, input), code);
}

} // namespace EkVolumeTool
