// The account files' line handling (/etc/passwd, /etc/group, /etc/shadow,
// /etc/gshadow text): lines, fields, names, ids, the primary group, the
// group-member edit, the first regular ids of /etc/login.defs, the rule on
// the groups an import may give and on the names they list.  The edit
// keeps every line it does not change byte for byte and every line's
// place, changes only the member field of the first line of each named
// group, leaves that line listing every wanted user, is done at once (a
// second edit changes nothing) and names exactly the groups without a line
// as missing.
#include "fuzzsupport.h"

#include "ekaccountfiles.h"

#include <QSet>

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

    // The first regular ids are never 0, and the rule never gives a group
    // whose first line holds gid 0 or a system gid.
    const EkRegularIds ids = EkAccountFiles::regularIds(text);
    EK_FUZZ_ASSERT(ids.firstUid >= 0 && ids.firstGid >= 0);
    EK_FUZZ_ASSERT(EkAccountFiles::nextId(highest, ids.firstUid) != 0);
    const EkGroupRule rule(text, ids.firstGid, QStringLiteral("staff"));
    EK_FUZZ_ASSERT(!rule.problem(QStringLiteral("staff")).isEmpty());
    for (const QString &name : EkAccountFiles::names(text, 3)) {
        const qint64 gid = EkAccountFiles::idOf(text, name, 3);
        if (gid < 0 || EkAccountFiles::isSystemId(gid, ids.firstGid))
            EK_FUZZ_ASSERT(!rule.problem(name).isEmpty());
    }

    // A name that a line of a system gid lists is one no account may be
    // made for, whatever else the text (read as /etc/gshadow too) holds.
    const EkGroupRule listing(text, ids.firstGid, QStringLiteral("staff"), text);
    for (const QByteArray &line : EkAccountFiles::lines(text)) {
        const QStringList f = EkAccountFiles::fields(line);
        if (f.size() < 4)
            continue;
        const qint64 gid = EkAccountFiles::idOf(line, f.at(0), 3);
        if (gid < 0 || !EkAccountFiles::isSystemId(gid, ids.firstGid))
            continue;
        for (const QString &member : f.at(3).split(QLatin1Char(','))) {
            if (!member.isEmpty() && !member.at(0).isSpace())
                EK_FUZZ_ASSERT(!listing.listingProblem(member).isEmpty());
        }
    }

    QStringList missing;
    const EkGroupMembers wanted{{QStringLiteral("everyone"), {QStringLiteral("alice"), QStringLiteral("bob")}},
                                {QStringLiteral("staff"), {QStringLiteral("alice")}}};
    const QByteArray edited = EkAccountFiles::addMembers(text, wanted, 4, &missing);
    // Members are only ever added: the edit never shortens the text.
    EK_FUZZ_ASSERT(edited.size() >= text.size());
    const QList<QByteArray> before = text.split('\n');
    const QList<QByteArray> after = edited.split('\n');
    EK_FUZZ_ASSERT(after.size() == before.size());
    QSet<QString> seen;
    QStringList found;
    for (int i = 0; i < before.size(); ++i) {
        const QList<QByteArray> f = before.at(i).split(':');
        const QString name = QString::fromUtf8(f.at(0));
        const bool edit = !before.at(i).isEmpty() && f.size() >= 3 && (name == QLatin1String("everyone") || name == QLatin1String("staff"))
                          && !seen.contains(name);
        if (!edit) {
            EK_FUZZ_ASSERT(after.at(i) == before.at(i));
            continue;
        }
        seen.insert(name);
        found.append(name);
        const QList<QByteArray> g = after.at(i).split(':');
        EK_FUZZ_ASSERT(g.size() == qMax(f.size(), 4));
        for (int j = 0; j < g.size(); ++j)
            EK_FUZZ_ASSERT(j == 3 || g.at(j) == f.value(j));
        // The earlier members first, as they were.
        EK_FUZZ_ASSERT(g.at(3).startsWith(f.value(3)));
        const QList<QByteArray> members = g.at(3).split(',');
        const QStringList users = name == QLatin1String("staff") ? QStringList{"alice"} : QStringList{"alice", "bob"};
        for (const QString &user : users)
            EK_FUZZ_ASSERT(members.contains(user.toUtf8()));
    }
    QStringList expectMissing;
    for (const char *group : {"everyone", "staff"}) {
        if (!found.contains(QLatin1String(group)))
            expectMissing.append(QLatin1String(group));
    }
    EK_FUZZ_ASSERT(missing == expectMissing);
    QStringList missingAgain;
    EK_FUZZ_ASSERT(EkAccountFiles::addMembers(edited, wanted, 4, &missingAgain) == edited && missingAgain == missing);

    // An appended line starts a line of its own and leaves the others whole.
    const QByteArray line("new:x:1000:1002::/home/new:/usr/sbin/nologin\n");
    const QByteArray appended = EkAccountFiles::append(text, line);
    const bool joint = !text.isEmpty() && !text.endsWith('\n');
    EK_FUZZ_ASSERT(appended == text + (joint ? "\n" : "") + line);
    return 0;
}
