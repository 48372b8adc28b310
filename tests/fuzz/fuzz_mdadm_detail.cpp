// `mdadm -D` reports: the header, the member table (members looked up in the
// device tree of a recorded lsblk output), the health test, and the nesting
// of arrays built from the result.
#include "fuzzsupport.h"

#include "ekdiskparser.h"
#include "ekraidparser.h"
#include "hx2utils.h"
#include "testutil.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QJsonObject tree = [] {
        QJsonArray devices;
        EkDiskParser::lsblkDevices(fixture(QStringLiteral("lsblk-alload-nested50.json")), devices);
        return EkDiskParser::deviceTree(devices);
    }();
    const QStringList lines = toLines(EkFuzz::bytes(data, size));
    QJsonObject object;
    const int first = EkRaidParser::detailHeader(QStringLiteral("/dev/md0"), lines, object);
    EK_FUZZ_ASSERT(first >= -1 && first <= lines.size());
    QList<EkRaidParser::MemberRow> rows;
    if (first >= 0)
        EkRaidParser::detailMembers(lines, first, tree, object, &rows);
    EkRaidParser::statusFaulty(lines);
    // The report as an array of a nested pair: md0 as a half of md1.
    QJsonObject top = object;
    top.insert(QStringLiteral("dev"), QStringLiteral("/dev/md1"));
    top.insert(QStringLiteral("level"), 0);
    top.insert(QStringLiteral("members"), QJsonObject{{QStringLiteral("/dev/md0"), QStringLiteral("/dev/md0")}});
    EkRaidParser::foldNested(QJsonObject{{QStringLiteral("/dev/md0"), object}, {QStringLiteral("/dev/md1"), top}});
    return 0;
}
