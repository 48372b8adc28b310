// The account files' line handling (/etc/passwd, /etc/group, /etc/shadow,
// /etc/gshadow text): lines, fields, names, ids, the primary group and the
// group-member edit, which keeps every line it does not change.
#include "fuzzsupport.h"

#include "accountfiles.h"

EK_FUZZ_SETUP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = EkFuzz::bytes(data, size);
    for (const QByteArray &line : EkAccountFiles::lines(text))
        EkAccountFiles::fields(line);
    EkAccountFiles::names(text, 7);
    const qint64 highest = EkAccountFiles::highestId(text, 3, 60000, 65535);
    const qint64 next = EkAccountFiles::nextId(highest);
    EK_FUZZ_ASSERT(next != 0);
    EkAccountFiles::primaryGid(text);
    QStringList missing;
    const EkGroupMembers wanted{{QStringLiteral("everyone"), {QStringLiteral("alice"), QStringLiteral("bob")}},
                                {QStringLiteral("staff"), {QStringLiteral("alice")}}};
    const QByteArray edited = EkAccountFiles::addMembers(text, wanted, 4, &missing);
    // Members are only ever added: the edit never shortens the text.
    EK_FUZZ_ASSERT(edited.size() >= text.size() || text.contains('\0'));
    EkAccountFiles::append(text, "new:x:1000:1002::/home/new:/usr/sbin/nologin\n");
    return 0;
}
