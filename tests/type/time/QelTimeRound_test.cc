/*
 * Checks the rounding of a time to a boundary of a unit, down, up or to the nearest. Calendar and
 * clock rows are written as local dates and converted in the zone of the run, so they need no
 * second counts. Where the zone itself matters, at a daylight-saving change or with an odd offset,
 * the rows give absolute seconds and the test either skips or sets the zone first. Seconds are
 * rounded as plain numbers, and units or methods out of range are checked to change nothing.
 */
#include "type/QelTime.h"
#include "tests/type/time/TimeTesting.h"

#include <math.h>

#include <string>

using qel::testing::fieldsOf;
using qel::testing::inDaylightSavingZone;
using qel::testing::local;

namespace {

constexpr QelRoundingMethod nearest = QelRoundingMethod_Nearest, down = QelRoundingMethod_Down,
                            up = QelRoundingMethod_Up;

// A date and time on the local clock. Fields left out mean midnight, so {2017, 7, 1} is the start
// of that day; second is a double because some rows lie a fraction past a boundary.
struct Local {
    int64_t year, month, day, hour = 0, minute = 0;
    double second = 0;
    QelTime time() const { return local(year, month, day, hour, minute, second); }
};

}  // namespace

// Nearest is decided by a field of the date or clock, not by distance. 2017-08-31 goes back 61
// days to July 1 although October 1 is only 31 days ahead, because August is the second month of
// its quarter. A change to comparing distances would break such rows.
TEST(TimeRound, CalendarAndClockUnits)
{
    // 2017-07-02 is a Sunday.
    struct {
        // Years below zero round towards the lower year, not towards zero: -1500 down to a
        // millennium is -2000 and up is -1000. Nearest gives -2000 too, since -1500 lies 500 years
        // above it and, as with 1500, a remainder of 500 stays.
        Local time;
        // Both kinds of week turn after their fourth day. From Sunday, Wednesday 2017-07-05 goes
        // back to the 2nd and Thursday goes on to the 9th; from Monday, Thursday the 6th goes back
        // to the 3rd and Friday goes on to the 10th.
        QelTimeUnit unit;
        // Up moves on for any part past the boundary, even half a second, and must carry into
        // larger fields: 2017-12-01 00:00:01 up to a month is 2018-01-01. A time exactly on a
        // boundary stays.
        QelRoundingMethod method;
        // For the parts of an hour the minute decides and the seconds do not: 10:15 goes back to
        // 10:00 for half hours and 10:16 goes on to 10:30. For quarters, 10:37 is 7 minutes past
        // 10:30 and goes back.
        Local expected;
    } cases[] = {
        // Millennium, century and decade look at the year alone for nearest.
        {{1500, 12, 31, 23, 59}, QelTimeUnit_Millennium, nearest, {1000, 1, 1}},
        {{1501, 1, 1}, QelTimeUnit_Millennium, nearest, {2000, 1, 1}},
        {{1999, 12, 31, 23, 59, 59.5}, QelTimeUnit_Millennium, down, {1000, 1, 1}},
        {{2000, 1, 1, 0, 0, 0.5}, QelTimeUnit_Millennium, up, {3000, 1, 1}},
        {{1950, 6, 1}, QelTimeUnit_Century, nearest, {1900, 1, 1}},
        {{1951, 1, 1}, QelTimeUnit_Century, nearest, {2000, 1, 1}},
        {{1901, 1, 1}, QelTimeUnit_Century, up, {2000, 1, 1}},
        {{2015, 12, 31}, QelTimeUnit_Decade, nearest, {2010, 1, 1}},
        {{2016, 1, 1}, QelTimeUnit_Decade, nearest, {2020, 1, 1}},
        {{2019, 12, 31}, QelTimeUnit_Decade, down, {2010, 1, 1}},
        // Years before the common era round the same way.
        {{-1500, 6, 1}, QelTimeUnit_Millennium, down, {-2000, 1, 1}},
        {{-1500, 6, 1}, QelTimeUnit_Millennium, up, {-1000, 1, 1}},
        {{-1500, 1, 1}, QelTimeUnit_Millennium, nearest, {-2000, 1, 1}},
        {{-5, 3, 1}, QelTimeUnit_Decade, down, {-10, 1, 1}},
        {{-5, 3, 1}, QelTimeUnit_Decade, up, {0, 1, 1}},
        // Up leaves a boundary where it is.
        {{2000, 1, 1}, QelTimeUnit_Millennium, up, {2000, 1, 1}},
        {{2000, 1, 1}, QelTimeUnit_Century, up, {2000, 1, 1}},
        {{2000, 1, 1}, QelTimeUnit_Decade, up, {2000, 1, 1}},
        {{2000, 1, 1}, QelTimeUnit_Year, up, {2000, 1, 1}},
        {{2000, 1, 1}, QelTimeUnit_Quarter, up, {2000, 1, 1}},
        {{2000, 1, 1}, QelTimeUnit_Month, up, {2000, 1, 1}},
        {{2000, 1, 1, 0, 0, 1}, QelTimeUnit_Year, up, {2001, 1, 1}},
        // Year: June stays, July goes on.
        {{2017, 6, 30, 23, 59}, QelTimeUnit_Year, nearest, {2017, 1, 1}},
        {{2017, 7, 1}, QelTimeUnit_Year, nearest, {2018, 1, 1}},
        {{2017, 12, 31, 23, 59, 59}, QelTimeUnit_Year, down, {2017, 1, 1}},
        // Quarter: the third month of a quarter goes on; the fourth quarter's next is January.
        {{2017, 8, 31}, QelTimeUnit_Quarter, nearest, {2017, 7, 1}},
        {{2017, 9, 1}, QelTimeUnit_Quarter, nearest, {2017, 10, 1}},
        {{2017, 11, 30}, QelTimeUnit_Quarter, down, {2017, 10, 1}},
        {{2017, 11, 30}, QelTimeUnit_Quarter, up, {2018, 1, 1}},
        {{2017, 7, 1}, QelTimeUnit_Quarter, up, {2017, 7, 1}},
        // Month: after the 15th it goes on.
        {{2017, 7, 15, 23, 59}, QelTimeUnit_Month, nearest, {2017, 7, 1}},
        {{2017, 7, 16}, QelTimeUnit_Month, nearest, {2017, 8, 1}},
        {{2017, 12, 16}, QelTimeUnit_Month, nearest, {2018, 1, 1}},
        {{2017, 12, 1, 0, 0, 1}, QelTimeUnit_Month, up, {2018, 1, 1}},
        {{2017, 12, 31, 23, 59}, QelTimeUnit_Month, down, {2017, 12, 1}},
        // Weeks from Sunday.
        {{2017, 7, 2}, QelTimeUnit_WeekSunday, up, {2017, 7, 2}},
        {{2017, 7, 3, 0, 0, 1}, QelTimeUnit_WeekSunday, up, {2017, 7, 9}},
        {{2017, 7, 5, 23, 59}, QelTimeUnit_WeekSunday, nearest, {2017, 7, 2}},
        {{2017, 7, 6}, QelTimeUnit_WeekSunday, nearest, {2017, 7, 9}},
        {{2017, 7, 8, 23}, QelTimeUnit_WeekSunday, down, {2017, 7, 2}},
        {{2017, 7, 1}, QelTimeUnit_WeekSunday, down, {2017, 6, 25}},
        // Weeks from Monday.
        {{2017, 7, 6, 23, 59}, QelTimeUnit_WeekMonday, nearest, {2017, 7, 3}},
        {{2017, 7, 7}, QelTimeUnit_WeekMonday, nearest, {2017, 7, 10}},
        {{2017, 7, 9, 12}, QelTimeUnit_WeekMonday, down, {2017, 7, 3}},
        {{2017, 7, 3}, QelTimeUnit_WeekMonday, up, {2017, 7, 3}},
        {{2017, 7, 2}, QelTimeUnit_WeekMonday, up, {2017, 7, 3}},
        {{2017, 12, 31, 8}, QelTimeUnit_WeekMonday, up, {2018, 1, 1}},
        // Day: after 12:59 it goes on.
        {{2017, 7, 2, 12, 59}, QelTimeUnit_Day, nearest, {2017, 7, 2}},
        {{2017, 7, 2, 13}, QelTimeUnit_Day, nearest, {2017, 7, 3}},
        {{2017, 7, 2, 0, 0, 0.5}, QelTimeUnit_Day, up, {2017, 7, 3}},
        {{2017, 7, 2}, QelTimeUnit_Day, up, {2017, 7, 2}},
        {{2017, 7, 2, 23, 59, 59.9}, QelTimeUnit_Day, down, {2017, 7, 2}},
        // Hour: minute 30 stays.
        {{2017, 7, 2, 12, 30, 59}, QelTimeUnit_Hour, nearest, {2017, 7, 2, 12}},
        {{2017, 7, 2, 12, 31}, QelTimeUnit_Hour, nearest, {2017, 7, 2, 13}},
        {{2017, 7, 2, 23, 31}, QelTimeUnit_Hour, nearest, {2017, 7, 3, 0}},
        {{2017, 7, 2, 12, 0, 0.5}, QelTimeUnit_Hour, up, {2017, 7, 2, 13}},
        {{2017, 7, 2, 12}, QelTimeUnit_Hour, up, {2017, 7, 2, 12}},
        {{2017, 7, 2, 12, 59, 59.9}, QelTimeUnit_Hour, down, {2017, 7, 2, 12}},
        // Half and quarter hours.
        {{2017, 7, 2, 10, 15}, QelTimeUnit_HalfHour, nearest, {2017, 7, 2, 10, 0}},
        {{2017, 7, 2, 10, 16}, QelTimeUnit_HalfHour, nearest, {2017, 7, 2, 10, 30}},
        {{2017, 7, 2, 23, 46}, QelTimeUnit_HalfHour, nearest, {2017, 7, 3, 0, 0}},
        {{2017, 7, 2, 10, 30}, QelTimeUnit_HalfHour, up, {2017, 7, 2, 10, 30}},
        {{2017, 7, 2, 10, 30, 1}, QelTimeUnit_HalfHour, up, {2017, 7, 2, 11, 0}},
        {{2017, 7, 2, 10, 44, 59}, QelTimeUnit_QuarterHour, nearest, {2017, 7, 2, 10, 45}},
        {{2017, 7, 2, 10, 37}, QelTimeUnit_QuarterHour, nearest, {2017, 7, 2, 10, 30}},
        {{2017, 7, 2, 10, 44, 59}, QelTimeUnit_QuarterHour, down, {2017, 7, 2, 10, 30}},
        {{2017, 7, 2, 10, 31}, QelTimeUnit_QuarterHour, up, {2017, 7, 2, 10, 45}},
        // Minute: second 30 stays.
        {{2017, 7, 2, 10, 44, 30}, QelTimeUnit_Minute, nearest, {2017, 7, 2, 10, 44}},
        {{2017, 7, 2, 10, 44, 30.5}, QelTimeUnit_Minute, nearest, {2017, 7, 2, 10, 45}},
        {{2017, 7, 2, 10, 44}, QelTimeUnit_Minute, up, {2017, 7, 2, 10, 44}},
        {{2017, 7, 2, 10, 44, 0.25}, QelTimeUnit_Minute, up, {2017, 7, 2, 10, 45}},
        {{2017, 7, 2, 10, 44, 59.9}, QelTimeUnit_Minute, down, {2017, 7, 2, 10, 44}},
        {{1969, 12, 31, 23, 59, 59.5}, QelTimeUnit_Minute, down, {1969, 12, 31, 23, 59}},
    };
    // The input and the expected date go through the same local conversion, so the comparison
    // holds without knowing the offset of the run's zone.
    for (auto &c : cases)
        EXPECT_EQ(fieldsOf(QelTime_round(c.time.time(), c.unit, c.method)), fieldsOf(c.expected.time()))
            << fieldsOf(c.time.time()) << " unit " << c.unit << " method " << c.method;
}

TEST(TimeRound, SecondsRoundTheValue)
{
    // Nearest sends halves away from zero, 0.5 to 1 and -0.5 to -1, where rounding halves to even
    // would give 0 for both. Down is the floor, so -0.5 becomes -1. The row expecting -0. does not
    // check the sign, because EXPECT_EQ treats -0 and 0 as equal.
    struct {
        QelTime time;
        QelRoundingMethod method;
        QelTime expected;
    } cases[] = {
        {0.5, nearest, 1},  {-0.5, nearest, -1}, {0.49, nearest, 0}, {0.5, down, 0},
        {-0.5, down, -1},   {0.25, up, 1},       {-0.75, up, -0.},   {7, up, 7},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelTime_round(c.time, QelTimeUnit_Second, c.method), c.expected) << c.time << " " << c.method;
}

TEST(TimeRound, OutOfRangeUnitsAndMethodsKeepTheTimeAndNaNStaysNaN)
{
    // The half second makes an unwanted rounding visible for any unit, the second included.
    QelTime time = local(2017, 7, 2, 10, 44, 30.5);
    for (int unit : {-1, 14, 1000})
        EXPECT_EQ(QelTime_round(time, (QelTimeUnit)unit, nearest), time) << unit;
    for (int method : {-1, 3})
        EXPECT_EQ(QelTime_round(time, QelTimeUnit_Day, (QelRoundingMethod)method), time) << method;
    // Goes through each pair of the 14 units and 3 methods, so a new unit or method needs these
    // limits raised, and the out-of-range values above changed.
    for (int unit = 0; unit <= 13; ++unit)
        for (int method = 0; method <= 2; ++method) {
            EXPECT_TRUE(isnan(QelTime_round(NAN, (QelTimeUnit)unit, (QelRoundingMethod)method))) << unit;
            // A time with no local date has no boundary either, but for the second.
            if (unit != QelTimeUnit_Second) {
                // 1e18 seconds is about 32 billion years, more than the int year of the C
                // library's struct tm can hold. The second is left out because rounding a plain
                // number needs no date.
                EXPECT_TRUE(isnan(QelTime_round(1e18, (QelTimeUnit)unit, (QelRoundingMethod)method))) << unit;
            }
        }
}

TEST(TimeRound, HoursOfADaylightSavingChange)
{
    // The expected values below are fixed seconds that hold only under this zone's rules.
    if (!inDaylightSavingZone())
        GTEST_SKIP() << "only in the daylight-saving zone";
    // 2016-10-30: 02:00 to 03:00 comes twice, first in summer time (UTC+2), then in winter
    // time (UTC+1). Each boundary is the hour the clock shows at the time itself.
    const QelTime midnightUtc = 499478400;  // 2016-10-30 00:00:00 UTC, 02:00 summer time
    // midnightUtc + 5400 is the second 02:30, in winter time. Down must give the second 02:00, at
    // + 3600, and up gives 03:00, at + 7200. Rebuilding the time from its local fields alone could
    // pick the first 02:30 and land an hour early, which the quarter-hour row would show as +
    // 1800.
    struct {
        QelTime time;
        QelTimeUnit unit;
        QelRoundingMethod method;
        // The day runs from 22:00 UTC of the day before, at - 7200, to 23:00 UTC, at + 82800,
        // which makes 90000 seconds or 25 hours. Adding 86400 to the start would miss the next
        // midnight by an hour.
        QelTime expected;
    } cases[] = {
        {midnightUtc + 1800, QelTimeUnit_Hour, down, midnightUtc},
        {midnightUtc + 1800, QelTimeUnit_Hour, up, midnightUtc + 3600},
        {midnightUtc + 5400, QelTimeUnit_Hour, down, midnightUtc + 3600},
        {midnightUtc + 5400, QelTimeUnit_Hour, up, midnightUtc + 7200},
        {midnightUtc + 5400, QelTimeUnit_QuarterHour, nearest, midnightUtc + 5400},
        {midnightUtc + 3599, QelTimeUnit_Minute, up, midnightUtc + 3600},
        // The day is 25 hours long.
        {midnightUtc + 5400, QelTimeUnit_Day, down, midnightUtc - 7200},
        {midnightUtc + 5400, QelTimeUnit_Day, up, midnightUtc + 23 * 3600},
        // 2016-03-27 02:00 winter time is 03:00 summer time.
        {480731400, QelTimeUnit_Hour, up, 480733200},
        {480733200 + 60, QelTimeUnit_Hour, down, 480733200},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelTime_round(c.time, c.unit, c.method), c.expected)
            << fieldsOf(c.time) << " unit " << c.unit << " method " << c.method;
}

TEST(TimeRound, ClockUnitsInZonesWithOddOffsets)
{
    // The sign in a POSIX zone text is reversed: IST-5:30 is ahead of UTC by 5:30. Local 05:00 is
    // then 23:30 UTC, or -1800, so hour boundaries are not multiples of 3600.
    qel::testing::ZoneOverride zone("IST-5:30");
    // 2001-01-01 00:10 UTC is 05:40 local.
    EXPECT_EQ(QelTime_round(600, QelTimeUnit_Hour, down), -1800);
    // Up from 05:40 is 06:00 local, which is 00:30 UTC.
    EXPECT_EQ(QelTime_round(600, QelTimeUnit_HalfHour, up), 1800);
    // Set while the first override is still in scope; the two are destroyed in reverse order, this
    // one first.
    qel::testing::ZoneOverride meanTime("LMT-0:09:21");
    // 00:09:21 local at 00:00 UTC.
    EXPECT_EQ(QelTime_round(30, QelTimeUnit_Hour, down), -561);
    // 30 is 00:09:51 local. Second 51 is past 30, so it goes on to 00:10:00, which is 39 seconds
    // after 00:00 UTC.
    EXPECT_EQ(QelTime_round(30, QelTimeUnit_Minute, nearest), -21 + 60);
    // Local midnight comes 9 * 60 + 21 = 561 seconds before 00:00 UTC.
    EXPECT_EQ(QelTime_round(30, QelTimeUnit_Day, down), -561);
}
