// The result codes of the library's operations (unsigned 32-bit). They are the library's own
// answers to its host, never codes of the wire: an "Error" event's code is a ServerError
// (protocol/ErrorCodes.h), a different type, even where a number appears in both sets.
#pragma once

#include "platform/Types.h"

constexpr DWORD RESULT_OK = 0;
constexpr DWORD RESULT_NO_CALLER = 12007;      // no caller on the socket has the routed address
constexpr DWORD RESULT_NO_CLIENT = 12018;      // the client id is not in the current client list
constexpr DWORD RESULT_NOT_CONNECTED = 12019;  // the caller has no connected socket
constexpr DWORD RESULT_REFUSED = 57458;        // withheld: the caller is not logged in
constexpr DWORD RESULT_DONE = 57462;
constexpr DWORD RESULT_TEXT_HANDLED = 57463;
