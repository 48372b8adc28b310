#ifndef EKRAIDCODES_H
#define EKRAIDCODES_H

// The reply codes of the RAID commands (the shared ones are in hx2codes.h).
namespace EkRaidCodes {
enum : int {
    // raid_create: a member or spare cannot be opened exclusively (in use,
    // locked, missing) or another operation holds it.
    DisksBusy = 9986,
    // raid_created: the polled array does not exist (the creation failed).
    NotCreated = 9969,
    // raid_create: a level the system does not create.
    BadLevel = 9891,
    // raid_removing: no removal is running.
    NoRemoval = 9881,
};
} // namespace EkRaidCodes

#endif
