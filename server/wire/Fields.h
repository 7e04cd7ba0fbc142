// The values of the protocol's fields as the server reads and writes them: a list joined into one
// value, a ticket id a desk may choose, a desk's time, the retry hint of a refusal; and a field
// text passed through a Tessera record, as the desks' library reads it back. Pure functions of
// their arguments; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/CString.h"

namespace qserver {

// The items with separator between them.
std::string Join(const std::vector<std::string>& items, const char* separator);
// Whether id may name a ticket: 1 to 32 letters, digits, "_" and "-".
bool IsTicketId(const std::string& id);
// "2009,05,20,14,03,07" in local time; 0 when it is not such a text.
time_t ParseTimeText(const std::string& text);
// "retry in 3 s": ms in whole seconds, rounded up.
std::string RetryText(int64_t ms);

// A record made by a Tessera class (FromString, ToString, Release) from a field text: what the
// library reads back; empty when the record refuses the text.
template <typename Record>
std::string Rewritten(const std::string& fields) {
    Record* record = new Record;
    std::string text = record->FromString(CString(fields)) == 0 ? record->ToString().Str() : "";
    record->Release();
    return text;
}

}  // namespace qserver
