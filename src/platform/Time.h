// CTime and CTimeSpan: points in time and spans, in whole seconds.
//
// A CTime holds seconds since the epoch; it is broken down in local time (localtime_r, so the TZ
// of the process decides). CTime::GetCurrentTime() reads a clock that tests can replace.
#pragma once

#include <ctime>
#include <functional>

#include "platform/CString.h"

class CTimeSpan {
public:
    CTimeSpan() = default;
    explicit CTimeSpan(time_t seconds) : m_seconds(seconds) {}
    CTimeSpan(long days, int hours, int minutes, int seconds);

    time_t GetTotalSeconds() const { return m_seconds; }
    long GetDays() const { return static_cast<long>(m_seconds / 86400); }

    friend bool operator==(CTimeSpan a, CTimeSpan b) { return a.m_seconds == b.m_seconds; }
    friend bool operator!=(CTimeSpan a, CTimeSpan b) { return a.m_seconds != b.m_seconds; }

private:
    time_t m_seconds = 0;
};

class CTime {
public:
    using Clock = std::function<time_t()>;

    CTime() = default;
    explicit CTime(time_t seconds) : m_time(seconds) {}
    // Local time; month 1-12, day 1-31. Daylight saving is decided by the time zone rules.
    CTime(int year, int month, int day, int hour, int minute, int second);

    // The current time from the installed clock (the system clock unless replaced).
    static CTime GetCurrentTime();
    // Replaces the clock for the whole process (tests); a null clock restores the system clock.
    static void SetClock(Clock clock);

    time_t GetTime() const { return m_time; }
    int GetYear() const;
    int GetMonth() const;      // 1-12
    int GetDay() const;        // 1-31
    int GetHour() const;       // 0-23
    int GetMinute() const;     // 0-59
    int GetSecond() const;     // 0-59
    int GetDayOfWeek() const;  // 1 = Sunday ... 7 = Saturday

    // strftime of the local time.
    CString Format(const char* format) const;

    CTime operator+(CTimeSpan span) const { return CTime(m_time + span.GetTotalSeconds()); }
    CTime operator-(CTimeSpan span) const { return CTime(m_time - span.GetTotalSeconds()); }
    CTimeSpan operator-(CTime other) const { return CTimeSpan(m_time - other.m_time); }
    CTime& operator+=(CTimeSpan span);
    CTime& operator-=(CTimeSpan span);

    friend bool operator==(CTime a, CTime b) { return a.m_time == b.m_time; }
    friend bool operator!=(CTime a, CTime b) { return a.m_time != b.m_time; }
    friend bool operator<(CTime a, CTime b) { return a.m_time < b.m_time; }
    friend bool operator<=(CTime a, CTime b) { return a.m_time <= b.m_time; }
    friend bool operator>(CTime a, CTime b) { return a.m_time > b.m_time; }
    friend bool operator>=(CTime a, CTime b) { return a.m_time >= b.m_time; }

private:
    struct tm Local() const;

    time_t m_time = 0;
};
