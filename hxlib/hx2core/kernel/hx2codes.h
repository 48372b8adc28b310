#ifndef HX2CODES_H
#define HX2CODES_H

// The reply codes that every part of the system shares, and the one table
// of the code space: it counts down from 9999, and each subsystem names its
// own codes in a header of its own beside its sources (appcodes.h,
// ekraidcodes.h, eklvmcodes.h, eksancodes.h), which take the codes below
// that they share.  0 is success.
namespace HX2Codes {
enum : int {
    Ok = 0,
    // A success that carries no message: HX2Error::write leaves "errmsg"
    // out for it as for 0.  Nothing in the system sets it.
    OkQuiet = 10000,
    // A tool failed, or a new port cannot be listened on; also the preset
    // of every local-socket reply.
    ToolFailed = 9999,
    // A parameter is missing or refused (HX2Reply::badParameter).
    BadParameter = 9995,
    // The object asked for does not exist.
    NotFound = 9994,
    // The object to be made exists already.
    Exists = 9993,
    // An operation of this kind is running.
    Busy = 9992,
    // The command needs administrator rights.
    NotAdmin = 9988,
    // The command needs a session that has logged in.
    NotLoggedIn = 9984,
    // A device is in use, or another operation is changing it.
    DeviceInUse = 9982,
    // No router has the command.
    NoCommand = 9972,
    // The HTTP/WebSocket front end refuses the command name.
    Refused = 9885,

    // Two codes mean one thing to one subsystem and another to another.
    // What was looked at is unfit: the volume commands found a fault
    // (EkLvmCodes::Faulty), the SAN store a wwn or a device it does not
    // offer (EkSanCodes::NotOffered).
    Unfit = 9951,
    // Nothing changed: the front end listens on that port already
    // (AppCodes::SamePort), no volume group was recovered
    // (EkLvmCodes::NothingRecovered).
    Unchanged = 9931,
};
} // namespace HX2Codes

#endif
