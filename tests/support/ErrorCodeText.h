// The protocol's error codes (protocol/ErrorCodes.h) as they stand in texts: what a test writes
// into the events its scripted server sends, and what it compares a field or a line with.
#pragma once

#include <string>

#include "protocol/ErrorCodes.h"

// The code as a field holds it: "12009" for SERVER_ERROR_BAD_ARGUMENT.
inline std::string CodeText(ServerError code) {
    return std::to_string(static_cast<int>(code));
}

// The code's field of an "Error" event: "/ErrorCode 12009".
inline std::string ErrorCodeField(ServerError code) {
    return "/ErrorCode " + CodeText(code);
}
