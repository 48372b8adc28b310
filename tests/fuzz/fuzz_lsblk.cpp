// lsblk -J output: the parsers (devices, the device tree, the entries with
// the disks the root file system sits on, the device records) and the disk
// inventories built on them, with lsblk answering the input and pvscan naming
// no physical volume.
#include "fuzzsupport.h"

#include "ekdisk.h"
#include "ekdiskparser.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output = EkFuzz::bytes(data, size);
    QJsonArray devices;
    if (!EkDiskParser::lsblkDevices(output, devices))
        return 0;
    EkDiskParser::deviceTree(devices);
    const QVector<EkDiskParser::Entry> entries = EkDiskParser::entries(devices);
    EkDiskParser::systemDisks(entries);
    for (const EkDiskParser::Entry &e : entries) {
        EkDiskParser::deviceRecord(e.node);
        EkDiskParser::isReadOnly(e.node);
    }

    auto runner = EkFuzz::runner();
    runner->onProgram(QStringLiteral("lsblk"), FakeAnswer::ok(output));
    runner->onProgram(QStringLiteral("pvscan"), FakeAnswer::ok("  No matching physical volumes found\n"));
    EkDisk disk;
    disk.alload(EkDisk::DiskTypeFlags(EkDisk::Disk | EkDisk::Raid | EkDisk::InUse));
    disk.allist(true);
    return 0;
}
