// df -T -BM: its rows, and the mount table keyed by device path built from them.
#include "fuzzsupport.h"

#include "ekdiskparser.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = EkFuzz::bytes(data, size);
    const QList<EkDiskParser::MountRow> rows = EkDiskParser::mountRows(bytes);
    for (const EkDiskParser::MountRow &row : rows)
        EK_FUZZ_ASSERT(!row.source.isEmpty() && !row.mountpoint.isEmpty() && !row.fstype.isEmpty());
    const QJsonObject table = EkDiskParser::mountTable(bytes);
    EK_FUZZ_ASSERT(table.size() <= rows.size());
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        EK_FUZZ_ASSERT(it.value().isObject() && it.key().startsWith(QLatin1String("/dev/")));
    return 0;
}
