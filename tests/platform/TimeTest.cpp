// CTime and CTimeSpan in fixed time zones, and the replaceable clock.
#include <gtest/gtest.h>

#include <ostream>

#include "support/CallerHarness.h"

namespace {

// Checks CTime and CTimeSpan against known epoch seconds. LocalFields gathers the local fields of
// a CTime, as read by Fields, into one value that can be compared and printed. LocalTimeTest
// converts each ZoneCase both ways, from fields to seconds and back. The fields depend on the
// current zone, so a ScopedTimeZone is set up before a CTime is built from or split into them.
struct LocalFields {
    int year, month, day, hour, minute, second, dayOfWeek;
    bool operator==(const LocalFields& o) const {
        return year == o.year && month == o.month && day == o.day && hour == o.hour &&
               minute == o.minute && second == o.second && dayOfWeek == o.dayOfWeek;
    }
};

std::ostream& operator<<(std::ostream& os, const LocalFields& f) {
    return os << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":"
              << f.second << " weekday " << f.dayOfWeek;
}

LocalFields Fields(const CTime& t) {
    // The order must follow the declaration of LocalFields: all members are int, so a swapped pair
    // would still compile.
    return {t.GetYear(),   t.GetMonth(),  t.GetDay(),      t.GetHour(),
            t.GetMinute(), t.GetSecond(), t.GetDayOfWeek()};
}

struct ZoneCase {
    const char* zone;
    LocalFields local;
    time_t epoch;
};

// Names the case in test output (the struct has padding that must not be printed as bytes).
void PrintTo(const ZoneCase& c, std::ostream* out) {
    *out << c.zone;
}

class LocalTimeTest : public testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTimeTest, LocalFieldsAndSecondsAgree) {
    const ZoneCase& c = GetParam();
    ScopedTimeZone zone(c.zone);
    const LocalFields& f = c.local;
    const CTime built(f.year, f.month, f.day, f.hour, f.minute, f.second);
    EXPECT_EQ(built.GetTime(), c.epoch);
    EXPECT_EQ(Fields(CTime(c.epoch)), f);
}

// Weekdays count from 1 for Sunday to 7 for Saturday. Berlin is one hour ahead of UTC in winter
// and two in summer, so noon is 11:00 UTC in the January case and 10:00 UTC in the July one. The
// last two cases are one second apart, on either side of midnight.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    testing::Values(ZoneCase{"Asia/Shanghai", {2024, 3, 15, 8, 30, 0, 6}, 1710462600},
                    ZoneCase{"Asia/Shanghai", {1977, 7, 7, 7, 7, 7, 5}, 237078427},
                    ZoneCase{"Europe/Berlin", {2024, 1, 1, 12, 0, 0, 2}, 1704106800},
                    ZoneCase{"Europe/Berlin", {2024, 7, 1, 12, 0, 0, 2}, 1719828000},
                    ZoneCase{"Europe/Berlin", {2024, 3, 31, 0, 0, 0, 1}, 1711839600},
                    ZoneCase{"Europe/Berlin", {2024, 3, 30, 23, 59, 59, 7}, 1711839599}));

TEST(CTimeArithmetic, SpansCrossTheDaylightSavingChange) {
    ScopedTimeZone zone("Europe/Berlin");
    const CTime midnight(2024, 3, 31, 0, 0, 0);
    const CTime dayLater = midnight + CTimeSpan(1, 0, 0, 0);
    // Clocks skip from 02:00 to 03:00 on 31 March, so that day has 23 hours and 24 hours after its
    // midnight it is 01:00 on 1 April.
    EXPECT_EQ(Fields(dayLater), (LocalFields{2024, 4, 1, 1, 0, 0, 2}));
    EXPECT_EQ((dayLater - midnight).GetTotalSeconds(), 86400);
    EXPECT_EQ(CTime(2024, 4, 1, 0, 0, 0) - midnight, CTimeSpan(0, 23, 0, 0));

    CTime moving = midnight;
    moving += CTimeSpan(0, 1, 30, 15);
    EXPECT_EQ(moving.Format("%H:%M:%S"), "01:30:15");
    // A single argument counts seconds: 01:30:15 less 90 seconds is 01:28:45.
    moving -= CTimeSpan(90);
    EXPECT_EQ(moving.Format("%H:%M:%S"), "01:28:45");
    EXPECT_EQ(CTimeSpan(2, 3, 4, 5).GetTotalSeconds(), 2 * 86400 + 3 * 3600 + 4 * 60 + 5);
    // Whole days only: the 23 hours are dropped, not rounded up.
    EXPECT_EQ(CTimeSpan(2, 23, 0, 0).GetDays(), 2);
}

TEST(CTimeFormat, FormatsTheLocalTime) {
    ScopedTimeZone zone("Asia/Shanghai");
    const CTime unset(1977, 7, 7, 7, 7, 7);
    EXPECT_EQ(unset.Format("%Y-%m-%d %H:%M:%S"), "1977-07-07 07:07:07");
    EXPECT_EQ(unset.Format(""), "");
    // The result is 304 characters long, so a small fixed buffer would not hold it.
    const std::string wide(300, 'x');
    EXPECT_EQ(unset.Format((wide + "%Y").c_str()).Str(), wide + "1977");
}

TEST(CTimeClock, ReadsTheReplacedClockUntilItIsRestored) {
    {
        ScopedClock clock(1710462600);
        EXPECT_EQ(CTime::GetCurrentTime().GetTime(), 1710462600);
        clock.Advance(61);
        EXPECT_EQ(CTime::GetCurrentTime().GetTime(), 1710462661);
    }
    // The system clock is read before and after, since the second may change between the calls.
    const time_t before = time(nullptr);
    const time_t now = CTime::GetCurrentTime().GetTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
}

}  // namespace
