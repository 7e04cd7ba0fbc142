/*
 * Lets std::string callers use the CString field functions, and builds the Error event on them;
 * StandbyText goes through ErrorText.
 */
#include "wire/EventText.h"

#include "protocol/ErrorCodes.h"
#include "text/MessageText.h"

namespace qserver {

std::string Value(const std::string& text, const char* key) {
    return GetStrValue(CString(text), CString(key)).Str();
}

int IntValue(const std::string& text, const char* key) {
    return GetIntValue(CString(text), CString(key));
}

std::string Escaped(const std::string& value) {
    return EscapeValue(CString(value)).Str();
}

// The address stands before the "/Data" head, outside what Event builds, so it is escaped here;
// Event escapes the message itself.
std::string ErrorText(const std::string& address, int code, const std::string& message) {
    return "/CallerAddr " + Escaped(address) + " " +
           Event("Error").Add("ErrorCode", code).Add("String", message).Text();
}

std::string StandbyText(const std::string& address) {
    return ErrorText(address, SERVER_ERROR_STANDBY,
                     "this server is a standby (it does not hold the lease): try the next address");
}

}  // namespace qserver
