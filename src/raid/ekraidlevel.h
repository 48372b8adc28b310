#ifndef EKRAIDLEVEL_H
#define EKRAIDLEVEL_H

class HX2Error;

// The RAID levels an array can be created with, as one table: how many
// members each needs, whether it takes spares, and how a nested level is
// built (a RAID 0 over two arrays of its sub-level).
struct EkRaidLevel
{
    int level;
    int minMembers;    // at least this many
    int exactMembers;  // exactly this many (0: any number from minMembers on)
    bool evenMembers;
    bool sparesAllowed;
    int subLevel;      // nested levels: the level of the two halves (0: not nested)
    const char *refusal;  // the message (printf: level, members, spares)

    bool nested() const { return subLevel != 0; }
    int membersPerHalf() const { return exactMembers / 2; }
};

// The rule of a level; null for a level that cannot be created.
const EkRaidLevel *ekRaidLevel(int level);

// Checks a creation's level and counts; false with the refusal (9995, or
// 9891 for an unsupported level) in `err`.
bool ekRaidCheckLevel(HX2Error &err, int level, int members, int spares);

#endif
