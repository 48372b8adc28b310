// lsblk -J output: the parsers (devices, the device tree, the entries with
// the disks the root file system sits on, the device records, the rows read
// straight from the text, which must be those of the entries whenever the
// quick reader takes a text) and the disk inventories built on them, with lsblk answering the input and pvscan naming
// no physical volume.
#include "fuzzsupport.h"

#include "ekdisk.h"
#include "ekdiskparser.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output = EkFuzz::bytes(data, size);
    QVector<EkDiskParser::Row> rows;
    const bool quick = EkDiskParser::lsblkRows(output, rows);
    QJsonArray devices;
    const bool parsed = EkDiskParser::lsblkDevices(output, devices);
    EK_FUZZ_ASSERT(parsed || !quick);
    if (!parsed)
        return 0;
    EkDiskParser::deviceTree(devices);
    const QVector<EkDiskParser::Entry> entries = EkDiskParser::entries(devices);
    const QSet<QString> systemDisks = EkDiskParser::systemDisks(entries);
    if (quick) {
        EK_FUZZ_ASSERT(rows.size() == entries.size());
        for (int i = 0; i < rows.size(); ++i) {
            const EkDiskParser::Row &a = rows.at(i);
            const EkDiskParser::Row b = EkDiskParser::row(entries.at(i));
            EK_FUZZ_ASSERT(a.kname == b.kname && a.nestedIn == b.nestedIn && a.path == b.path && a.type == b.type
                           && a.pkname == b.pkname && a.mountpoint == b.mountpoint && a.model == b.model && a.vendor == b.vendor
                           && a.ro == b.ro && a.tran == b.tran && a.size == b.size && a.serial == b.serial && a.wwn == b.wwn);
            EK_FUZZ_ASSERT(EkDiskParser::deviceRecord(a, 512) == EkDiskParser::deviceRecord(entries.at(i).node, 512));
            EK_FUZZ_ASSERT(EkDiskParser::isReadOnly(a) == EkDiskParser::isReadOnly(entries.at(i).node));
        }
        EK_FUZZ_ASSERT(EkDiskParser::systemDisks(rows) == systemDisks);
    }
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
