// The SQLite statement-engine text: comments cut, "SQL:" and "Params:"
// sections read into the statement map.  The statements are not run: any
// SQL text is SQLite's own to judge.
#include "fuzzsupport.h"

#include "hx2dbsqlite.h"

#include <QFileInfo>

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(EkFuzz::bytes(data, size));
    // loadSqlEngine reads a file when the text names one: not the fuzzer's business.
    if (text.isEmpty() || !text.contains(QLatin1Char('\n')) || QFileInfo::exists(text))
        return 0;
    const QStringList lines = HX2DBSqlite::delSqlComments(text);
    for (const QString &line : lines)
        EK_FUZZ_ASSERT(!line.contains(QLatin1String("--")) && line == line.trimmed());
    HX2DBSqlite db;
    EK_FUZZ_ASSERT(db.loadSqlEngine(text));
    const QJsonObject map = db.statements();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        EK_FUZZ_ASSERT(it.key() == it.key().toLower());
        EK_FUZZ_ASSERT(!it.value().toObject().value(QLatin1String("text")).toString().isEmpty());
    }
    return 0;
}
