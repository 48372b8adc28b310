// /proc/mdstat: the array names.  (The RAID commands built on them run in
// the frame target, on the simulated machine.)
#include "fuzzsupport.h"

#include "ekraidparser.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList names = EkRaidParser::mdstatNames(EkFuzz::bytes(data, size));
    for (const QString &name : names)
        EK_FUZZ_ASSERT(name.startsWith(QLatin1String("/dev/")) && name.size() > 5);
    return 0;
}
