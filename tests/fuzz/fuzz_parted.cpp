// parted -s DEV print: the file system of partition 1.
#include "fuzzsupport.h"

#include "ekdiskparser.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EkDiskParser::partedFileSystem(EkFuzz::bytes(data, size));
    return 0;
}
