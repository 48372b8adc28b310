/*
 * The creatable RAID levels as one table, and the check of a creation's counts against it.
 * ekRaidLevel scans the table for the row whose level matches. ekRaidCheckLevel refuses an unknown
 * level with BadLevel, and a count the row forbids with BadParameter and the row's own text.
 */
#include "ekraidlevel.h"

#include "hx2codes.h"
#include "ekraidcodes.h"
#include "hx2error.h"

namespace {

// Fields in order: level, minMembers, exactMembers, evenMembers, sparesAllowed, subLevel, refusal.
const EkRaidLevel kLevels[] = {
    {0, 2, 0, false, false, 0, "RAID: 创建RAID%d时，成员盘需至少2块(%d), 且不得存在热备盘(%d)"},
    {1, 2, 0, false, true, 0, "RAID: 创建RAID%d时，成员盘需至少2块(%d)"},
    {5, 3, 0, false, true, 0, "RAID: 创建RAID%d时，成员盘需至少3块(%d)"},
    {6, 4, 0, false, true, 0, "RAID: 创建RAID%d时，成员盘需至少4块(%d)"},
    {10, 4, 0, true, true, 0, "RAID: 创建RAID%d时，成员盘需至少4块(%d)，且必须为双数"},
    {50, 6, 6, false, false, 5, "RAID: 创建RAID%d时，成员盘必须6块(%d), 且不得存在热备盘(%d)"},
    {60, 8, 8, false, false, 6, "RAID: 创建RAID%d时，成员盘必须8块(%d), 且不得存在热备盘(%d)"},
};

} // namespace

const EkRaidLevel *ekRaidLevel(int level)
{
    for (const EkRaidLevel &l : kLevels) {
        if (l.level == level)
            return &l;
    }
    return nullptr;
}

bool ekRaidCheckLevel(HX2Error &err, int level, int members, int spares)
{
    const EkRaidLevel *rule = ekRaidLevel(level);
    if (!rule) {
        err.setError(EkRaidCodes::BadLevel, "RAID: 不支持创建RAID%d", level);
        return false;
    }
    // For example, level 50 with 6 members and 1 spare passes the member tests (6 >= 6, 6 == 6)
    // but fails because its row takes no spares; level 10 with 5 members fails the even test.
    const bool ok = members >= rule->minMembers && (rule->exactMembers == 0 || members == rule->exactMembers)
                    && (!rule->evenMembers || members % 2 == 0) && (rule->sparesAllowed || spares == 0);
    if (!ok) {
        // The refusal texts are the program's own; a text with fewer
        // directives uses the leading arguments.
        err.setError(HX2Codes::BadParameter, rule->refusal, level, members, spares);
        return false;
    }
    return true;
}
