/*
 * Converts between epoch seconds and local calendar fields, and supplies the current time from a
 * replaceable clock. The field getters and Format each break the stored seconds down afresh
 * through Local, so nothing is cached and arithmetic only has to touch the seconds.
 */
#include "platform/Time.h"

#include <string>
#include <utility>

namespace {

// A function-local static exists from its first use, whatever the initialization order; an empty
// function means the system clock.
CTime::Clock& InstalledClock() {
    static CTime::Clock clock;
    return clock;
}

}  // namespace

// Widens each part before multiplying; 1 day, 2 hours, 3 minutes and 4 seconds give 86400 + 7200 +
// 180 + 4 = 93784.
CTimeSpan::CTimeSpan(long days, int hours, int minutes, int seconds)
    : m_seconds(static_cast<time_t>(days) * 86400 + static_cast<time_t>(hours) * 3600 +
                static_cast<time_t>(minutes) * 60 + seconds) {}

CTime::CTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // mktime normalizes fields out of range, so January 32 becomes February 1, and gives -1 for a
    // time it cannot represent.
    m_time = mktime(&fields);
}

CTime CTime::GetCurrentTime() {
    const Clock& clock = InstalledClock();
    return CTime(clock ? clock() : time(nullptr));
}

void CTime::SetClock(Clock clock) {
    InstalledClock() = std::move(clock);
}

struct tm CTime::Local() const {
    struct tm fields = {};
    localtime_r(&m_time, &fields);
    return fields;
}

int CTime::GetYear() const {
    return Local().tm_year + 1900;
}

int CTime::GetMonth() const {
    return Local().tm_mon + 1;
}

int CTime::GetDay() const {
    return Local().tm_mday;
}

int CTime::GetHour() const {
    return Local().tm_hour;
}

int CTime::GetMinute() const {
    return Local().tm_min;
}

int CTime::GetSecond() const {
    return Local().tm_sec;
}

int CTime::GetDayOfWeek() const {
    return Local().tm_wday + 1;
}

CString CTime::Format(const char* format) const {
    if (format == nullptr || *format == '\0') {
        return CString();
    }
    const struct tm fields = Local();
    // strftime gives 0 both when the buffer is too small and when the result is empty, so the
    // buffer grows a few times before an empty result is believed.
    std::string buffer(64 + 4 * std::char_traits<char>::length(format), '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const size_t written = strftime(&buffer[0], buffer.size(), format, &fields);
        if (written > 0) {
            buffer.resize(written);
            return CString(std::move(buffer));
        }
        buffer.resize(buffer.size() * 4);
    }
    return CString();
}

CTime& CTime::operator+=(CTimeSpan span) {
    // Adds elapsed seconds, not calendar units: a span of one day across a daylight saving change
    // lands on another hour of the day.
    m_time += span.GetTotalSeconds();
    return *this;
}

CTime& CTime::operator-=(CTimeSpan span) {
    m_time -= span.GetTotalSeconds();
    return *this;
}
