#ifndef EKSANCODES_H
#define EKSANCODES_H

#include "hx2codes.h"

// The codes that the SAN target operations return and their commands
// answer (the shared ones are in hx2codes.h).
namespace EkSanCodes {
enum : int {
    // A target file not read or not saved.
    FileFailed = 9990,
    // A wwn empty or taken; a device not in the inventory.
    NotOffered = HX2Codes::Unfit,
    // No device given to mount.
    NoDevice = 9923,
    // LIO not applied (targetcli failed).
    NotApplied = 9893,
};
} // namespace EkSanCodes

#endif
