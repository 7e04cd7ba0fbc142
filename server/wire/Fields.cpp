/*
 * Small conversions between field texts and values, each complete in itself and without shared
 * state.
 */
#include "wire/Fields.h"

#include <algorithm>
#include <cstdlib>

#include "platform/Time.h"
#include "text/MessageText.h"

namespace qserver {

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += item;
    }
    return out;
}

bool IsTicketId(const std::string& id) {
    if (id.empty() || id.size() > 32) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-';
    });
}

time_t ParseTimeText(const std::string& text) {
    CStringArray parts;
    SplitString(CString(text), parts, ",");
    if (parts.GetSize() != 6) {
        return 0;
    }
    int v[6];
    for (int i = 0; i < 6; ++i) {
        // Base 10 is given outright: "08" and "09" are then 8 and 9, where base 0 would take the
        // leading zero for octal.
        v[i] = static_cast<int>(std::strtol(parts[i], nullptr, 10));
    }
    return CTime(v[0], v[1], v[2], v[3], v[4], v[5]).GetTime();
}

// Adding 999 before the whole division rounds up: 2001 ms gives 3 s, 2000 ms gives 2 s.
std::string RetryText(int64_t ms) {
    return "retry in " + std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace qserver
