#ifndef APPCODES_H
#define APPCODES_H

#include "hx2codes.h"

// The reply codes of the agent application's own commands (the shared ones
// are in hx2codes.h).
namespace AppCodes {
enum : int {
    // system_restore, system_grubfix: no boot device is configured, or it
    // is no block device.
    NoBootDevice = 9970,
    // httpserver_relisten: the front end listens on that port already.
    SamePort = HX2Codes::Unchanged,
    // help_interfaces: no command of that name.
    NoSuchInterface = 9887,
};
} // namespace AppCodes

#endif
