// The codes of the "/ErrorCode" field of an "Error" event: what the queue server tells a caller
// that it refused or could not do. The server sends them, the library and the desks read them;
// this header is the one place that gives them names.
//
// These are codes of the wire, not results of the library's operations (protocol/ResultCodes.h):
// a few numbers appear in both sets (12018, 12019) with different meanings, so the two are of
// different types and never stored in one variable. docs/protocol.md describes when each is sent.
#pragma once

enum ServerError : int {
    SERVER_ERROR_UNKNOWN_COMMAND = 12001,      // the "/Cmd" names no command
    SERVER_ERROR_NO_ROUTING_FIELD = 12002,     // the text has no "/CallerAddr"
    SERVER_ERROR_NOT_LOGGED_IN = 12003,        // the command needs a log-in (or it was ended)
    SERVER_ERROR_ADDRESS_IN_USE = 12004,       // another caller is logged in with this address
    SERVER_ERROR_NOBODY_WAITING = 12005,       // "call next" found no client to call
    SERVER_ERROR_BAD_CREDENTIALS = 12006,      // unknown worker or wrong password
    SERVER_ERROR_UNKNOWN_DESK = 12008,         // the caller's address is no configured desk
    SERVER_ERROR_BAD_ARGUMENT = 12009,         // a field is missing, malformed or not allowed
    SERVER_ERROR_LOGGED_IN_ELSEWHERE = 12010,  // the worker is (now) logged in at another desk
    SERVER_ERROR_LIMIT = 12011,                // a configured limit would be passed
    SERVER_ERROR_STORE_FAILED = 12012,         // the store could not keep the command: nothing done
    SERVER_ERROR_READ_ONLY = 12013,            // the server is read-only after store failures
    SERVER_ERROR_NOT_PERMITTED = 12014,        // the caller's rights do not cover the command
    SERVER_ERROR_THROTTLED = 12015,            // too many failures or requests: retry later
    SERVER_ERROR_SHUTDOWN = 12016,             // the server is stopping
    SERVER_ERROR_RESUME_REFUSED = 12017,       // the resume token is unknown, used or expired
    SERVER_ERROR_STANDBY = 12018,              // this server does not hold the lease
    SERVER_ERROR_TIMEOUT = 12019,              // the log-in or idle time-out closed the connection
};
