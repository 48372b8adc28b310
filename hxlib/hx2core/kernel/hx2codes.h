#ifndef HX2CODES_H
#define HX2CODES_H

// The reply codes that every part of the system shares.  The code space
// counts down from 9999; each subsystem names its own codes in a header of
// its own beside its sources.  0 is success.
namespace HX2Codes {
enum : int {
    Ok = 0,
    // A tool failed, or a new port cannot be listened on; also the preset
    // of every local-socket reply.
    ToolFailed = 9999,
    // A parameter is missing or refused.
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
};
} // namespace HX2Codes

#endif
