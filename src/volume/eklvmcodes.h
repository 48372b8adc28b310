#ifndef EKLVMCODES_H
#define EKLVMCODES_H

#include "hx2codes.h"

// The reply codes of the volume commands (the shared ones are in
// hx2codes.h).
namespace EkLvmCodes {
enum : int {
    // A file-system type the system does not make.
    BadFileSystem = 9974,
    // lvremove failed.
    RemoveFailed = 9965,
    // cryptsetup luksClose failed.
    CloseFailed = 9954,
    // vgcache_faulty: a fault was found; lv_inspect: an active volume lacks
    // its device node, or lvs failed.
    Faulty = HX2Codes::Unfit,
    // vgcache_secede: nothing was recovered.
    NothingRecovered = HX2Codes::Unchanged,
};
} // namespace EkLvmCodes

#endif
