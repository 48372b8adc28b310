// df -T -BM: the mount table, keyed by device path.
#include "fuzzsupport.h"

#include "ekdiskparser.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonObject table = EkDiskParser::mountTable(EkFuzz::bytes(data, size));
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        EK_FUZZ_ASSERT(it.value().isObject());
    return 0;
}
