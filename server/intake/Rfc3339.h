// The times the intake's JSON carries (the API's answers, the webhooks' events): RFC 3339 in UTC,
// whole seconds ("2027-01-04T09:30:00Z"), as docs/intake-openapi.json's date-time.
#pragma once

#include <ctime>
#include <string>

namespace qserver {

inline std::string Rfc3339(time_t at) {
    struct tm parts {};
    gmtime_r(&at, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace qserver
