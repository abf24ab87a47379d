/*
 * Checks how a QelTime, a double counting seconds from 2001-01-01 00:00 UTC, turns into local
 * calendar fields or text and how local fields turn back into a time. The run's zone decides the
 * right answers, so expectations are either a pair from which perZone picks, or a single value
 * that holds in both zones because building and reading apply the same offset. The zone has to be
 * set before a test starts, and one test replaces it for its own scope. Leap years, the current
 * time, the JSON and text forms and the comparisons are checked too.
 */
#include "type/QelTime.h"
#include "tests/type/time/TimeTesting.h"
#include "tests/type/QelTypeTesting.h"


#include <math.h>

#include <chrono>

using qel::testing::fieldsOf;
using qel::testing::inDaylightSavingZone;
using qel::testing::local;
using qel::testing::perZone;
using qel::testing::takeMalloc;

namespace {

// 2016-07-01 12:00:00 UTC, in summer time in the daylight-saving zone.
constexpr QelTime july2016 = 489067200;
// 1969-12-31 23:59:59.5 UTC.
constexpr QelTime beforeUnixEpoch = -978307200 - 0.5;

// The members stand in the order in which QelTime_getComponents takes its outputs, and the case
// tables fill them by position, so moving one silently shifts the expected values.
struct Fields {
    int64_t year, dayOfYear, month, day, week;
    QelWeekday weekday;
    int64_t hour, minute;
    double second;
    bool operator==(const Fields &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Fields;
// without it a mismatch would print as raw bytes.
std::ostream &operator<<(std::ostream &out, const Fields &f)
{
    return out << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second
               << " (day " << f.dayOfYear << ", week " << f.week << ", weekday " << f.weekday << ")";
}

}  // namespace

TEST(Time, ComponentsAreLocalAndKeepTheFraction)
{
    // Weeks follow the ISO rule while the year stays the calendar's: 1969-12-31 is a Wednesday in
    // week 1, that of the following Thursday, yet its year is still 1969. Day 366 of 2000 and day
    // 183 for 1 July 2016 (182 days before it) both count a leap day.
    struct {
        QelTime time;
        Fields utc, daylightSaving;
    } cases[] = {
        {0, {2001, 1, 1, 1, 1, QelWeekday_Monday, 0, 0, 0}, {2001, 1, 1, 1, 1, QelWeekday_Monday, 1, 0, 0}},
        {-0.5,
         {2000, 366, 12, 31, 52, QelWeekday_Sunday, 23, 59, 59.5},
         {2001, 1, 1, 1, 1, QelWeekday_Monday, 0, 59, 59.5}},
        {july2016,
         {2016, 183, 7, 1, 26, QelWeekday_Friday, 12, 0, 0},
         {2016, 183, 7, 1, 26, QelWeekday_Friday, 14, 0, 0}},
        // Fractions before 1970 stay in their second.
        {beforeUnixEpoch,
         {1969, 365, 12, 31, 1, QelWeekday_Wednesday, 23, 59, 59.5},
         {1970, 1, 1, 1, 1, QelWeekday_Thursday, 0, 59, 59.5}},
        {beforeUnixEpoch - 3600,
         {1969, 365, 12, 31, 1, QelWeekday_Wednesday, 22, 59, 59.5},
         {1969, 365, 12, 31, 1, QelWeekday_Wednesday, 23, 59, 59.5}},
    };
    for (auto &c : cases) {
        Fields f;
        // An assertion rather than an expectation, since the fields hold no value to compare when
        // the call fails.
        ASSERT_TRUE(QelTime_getComponents(c.time, &f.year, &f.dayOfYear, &f.month, &f.day, &f.week, &f.weekday,
                                          &f.hour, &f.minute, &f.second))
            << c.time;
        EXPECT_EQ(f, perZone(c.utc, c.daylightSaving)) << c.time;
    }
    // A time just before a whole second is in the second before it.
    int64_t minute;
    double second;
    ASSERT_TRUE(QelTime_getComponents(-1e-9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &minute,
                                      &second));
    // Rounding toward zero would give minute 0 here. Rounding down puts -1e-9 in second -1, which
    // leaves 59 + (1 - 1e-9) seconds; the minute is the same in both zones because their offsets
    // are whole hours.
    EXPECT_EQ(minute, 59);
    EXPECT_NEAR(second, 60 - 1e-9, 1e-12);
    // Every output may be left out.
    EXPECT_TRUE(QelTime_getComponents(-0.25, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &second));
    // The previous call left almost 60 here, so 59.75 can only come from this one.
    EXPECT_EQ(second, 59.75);
}

TEST(Time, TimesWithoutALocalDateHaveNoComponents)
{
    // 1e18 seconds still fit a 64-bit integer but are about 32 billion years, more than a 32-bit
    // year can count; 1e300 does not even fit the integer.
    for (QelTime time : {(double)NAN, (double)INFINITY, -(double)INFINITY, 1e18, -1e18, 1e300}) {
        // A value none of these calls would produce, so that a write before the failure shows.
        int64_t year = -7;
        EXPECT_FALSE(QelTime_getComponents(time, &year, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr))
            << time;
        EXPECT_EQ(year, -7) << "nothing is written";
        EXPECT_EQ(fieldsOf(time), "(unknown)") << time;
    }
}

TEST(Time, SummaryShowsLocalTimeWithTwoDecimals)
{
    // 0.125 is exact in binary and lies halfway between two hundredths; the tie goes to the even
    // digit, hence .12 and not .13.
    struct {
        QelTime time;
        const char *utc, *daylightSaving;
    } cases[] = {
        {0, "2001-01-01 00:00:00.00", "2001-01-01 01:00:00.00"},
        {-0.25, "2000-12-31 23:59:59.75", "2001-01-01 00:59:59.75"},
        {july2016 + 0.125, "2016-07-01 12:00:00.12", "2016-07-01 14:00:00.12"},
        // The two-decimal format rounds the seconds on their own.
        {59.996, "2001-01-01 00:00:60.00", "2001-01-01 01:00:60.00"},
        {beforeUnixEpoch, "1969-12-31 23:59:59.50", "1970-01-01 00:59:59.50"},
        {NAN, "(unknown)", "(unknown)"},
    };
    for (auto &c : cases)
        EXPECT_EQ(fieldsOf(c.time), perZone(c.utc, c.daylightSaving)) << c.time;
}

TEST(Time, MakeFromLocalFields)
{
    // Midnight comes an hour earlier in a zone at UTC+1, so its time is 3600 s smaller. Both
    // arguments are doubles because perZone deduces one type from the two.
    EXPECT_EQ(QelTime_make(2001, 1, 1, 0, 0, 0), perZone(0., -3600.));
    // Summer time is two hours ahead, hence 7200 here and 3600 for the winter dates below.
    EXPECT_EQ(QelTime_make(2016, 7, 1, 12, 0, 0.25), july2016 + 0.25 - perZone(0, 7200));
    EXPECT_EQ(QelTime_make(1969, 12, 31, 23, 59, 59.5), perZone(beforeUnixEpoch, beforeUnixEpoch - 3600));
    // From 1900 to 2001 there are 101 * 365 + 25 = 36890 days, times 86400 s: 1900 has no leap
    // day, 2000 has one.
    EXPECT_EQ(QelTime_make(1900, 1, 1, 0, 0, 0), -3187296000. - perZone(0, 3600));
}

TEST(Time, MakeNormalisesEveryField)
{
    // Months carry into years before the day is counted: month 0 is December of the year before,
    // so -13 from 2016 is November 2014, and 25 is January 2018. The expected text is the same in
    // both zones.
    struct {
        int64_t year, month, day, hour, minute;
        const char *expected;
    } cases[] = {
        {2016, 2, 30, 0, 0, "2016-03-01 00:00:00.00"},
        {2016, 3, 0, 0, 0, "2016-02-29 00:00:00.00"},
        {2016, 13, 1, 0, 0, "2017-01-01 00:00:00.00"},
        {2016, 0, 15, 0, 0, "2015-12-15 00:00:00.00"},
        {2016, -13, 1, 0, 0, "2014-11-01 00:00:00.00"},
        {2016, 25, 31, 0, 0, "2018-01-31 00:00:00.00"},
        {2016, 12, 31, 24, 0, "2017-01-01 00:00:00.00"},
        {2016, 1, 1, 10, 60, "2016-01-01 11:00:00.00"},
        {2016, 1, 1, 0, -1, "2015-12-31 23:59:00.00"},
        {2016, 1, 1, -25, 0, "2015-12-30 23:00:00.00"},
        // Fields beyond what the C library's fields hold carry over: 30 cycles of 400
        // years in minutes, plus an hour and a half.
        {2001, 1, 1, 0, 146097LL * 1440 * 30 + 90, "14001-01-01 01:30:00.00"},
        {2001, 1, 146097LL * 20000 + 1, 0, 0, "8002001-01-01 00:00:00.00"},
        {2001, 12 * 50000000LL + 1, 1, 0, 0, "50002001-01-01 00:00:00.00"},
    };
    for (auto &c : cases)
        EXPECT_EQ(fieldsOf(QelTime_make(c.year, c.month, c.day, c.hour, c.minute, 0)), c.expected)
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
}

TEST(Time, MakeTakesAnyYear)
{
    // Far from the present the calendar repeats every 400 years, and so do the zone's rules.
    const double cycle = 146097. * 86400;
    // January and July cover both the zone's standard and its summer offset.
    for (int64_t year : {(int64_t)-5000, (int64_t)99999601, (int64_t)-99999601})
        for (int64_t month : {1, 7}) {
            SCOPED_TRACE(testing::Message() << year << "-" << month);
            // Exact equality works because 100 million years are about 3.2e15 s, below 2^53, so
            // whole seconds are still exact in a double. The 146097 days of a cycle are also 20871
            // whole weeks, so rules tied to a weekday repeat as well.
            QelTime a = QelTime_make(year, month, 4, 12, 0, 0);
            EXPECT_EQ(QelTime_make(year + 4000, month, 4, 12, 0, 0) - a, 10 * cycle);
        }
    EXPECT_EQ(fieldsOf(QelTime_make(99999601, 7, 4, 12, 0, 0)), "99999601-07-04 12:00:00.00");
    EXPECT_EQ(fieldsOf(QelTime_make(-5000, 7, 4, 12, 0, 0)), "-5000-07-04 12:00:00.00");
    // Years past the C library's calendar still have times, in whole seconds while the
    // double holds them, but no components.
    QelTime far = QelTime_make(3000000001, 12 * 400 + 1, 1, 0, 0, 0);
    // Month 4801 is January 400 years on. Near 9.5e16 s neighbouring doubles are 16 s apart, so
    // the tolerance allows a few steps of rounding.
    EXPECT_NEAR(far - QelTime_make(3000000001, 1, 1, 0, 0, 0), cycle, 64);
    // From 2001 to 3000000401 is 2999998400 years, exactly 7499996 cycles; both ends are in
    // January, so the zone's offset cancels out.
    EXPECT_NEAR(far - QelTime_make(2001, 1, 1, 0, 0, 0), (3000000400 - 2000) / 400 * cycle, 64);
    EXPECT_EQ(fieldsOf(far), "(unknown)");
}

TEST(Time, MakeAndComponentsRoundTrip)
{
    // A local time that the clocks skip or repeat has no unique way back, so none is listed:
    // 2016-10-30 01:59:59 is the last second before the repeated hour. 2038-01-19 03:14:08 is, in
    // UTC, the first second past a signed 32-bit Unix time.
    struct {
        int64_t year, month, day, hour, minute;
        double second;
    } cases[] = {
        {1969, 12, 31, 23, 59, 59.5}, {1900, 3, 1, 0, 0, 0},    {2016, 2, 29, 12, 0, 0},
        {2016, 7, 31, 23, 30, 0.75},  {1600, 1, 1, 0, 0, 0},    {-500, 6, 15, 8, 0, 0},
        {2038, 1, 19, 3, 14, 8},      {2016, 10, 30, 1, 59, 59}, {1, 1, 1, 0, 0, 0},
    };
    for (auto &c : cases) {
        QelTime time = QelTime_make(c.year, c.month, c.day, c.hour, c.minute, c.second);
        int64_t year, month, day, hour, minute;
        double second;
        ASSERT_TRUE(QelTime_getComponents(time, &year, nullptr, &month, &day, nullptr, nullptr, &hour, &minute,
                                          &second));
        // Comparing whole vectors shows all the fields when one is wrong.
        EXPECT_EQ(std::vector<int64_t>({year, month, day, hour, minute}),
                  std::vector<int64_t>({c.year, c.month, c.day, c.hour, c.minute}));
        EXPECT_EQ(second, c.second);
    }
}

TEST(Time, DaylightSavingChangesTheLengthOfLocalDays)
{
    if (!inDaylightSavingZone())
        GTEST_SKIP() << "only in the daylight-saving zone";
    // Midnight to midnight: on 27 March the clocks skip an hour, on 30 October they repeat one.
    EXPECT_EQ(local(2016, 3, 28) - local(2016, 3, 27), 23 * 3600);
    EXPECT_EQ(local(2016, 10, 31) - local(2016, 10, 30), 25 * 3600);
}

TEST(Time, FieldsOfOtherZonesWithOddOffsets)
{
    // A local mean time nine minutes and 21 seconds ahead of UTC.
    qel::testing::ZoneOverride zone("LMT-0:09:21");
    EXPECT_EQ(fieldsOf(0), "2001-01-01 00:09:21.00");
    EXPECT_EQ(fieldsOf(0.5), "2001-01-01 00:09:21.50");
    // POSIX zone strings count the offset westward, so the minus sign means east of UTC; local
    // midnight is then 9 * 60 + 21 = 561 s before UTC midnight.
    EXPECT_EQ(QelTime_make(2001, 1, 1, 0, 0, 0), -561);
}

TEST(Time, LeapYears)
{
    // Century years are leap only when 400 divides them, and the rule runs on unchanged through
    // year 0 and the negative years.
    struct {
        int64_t year;
        bool leap;
    } cases[] = {{2000, true}, {1900, false}, {2016, true}, {2017, false}, {2100, false},
                 {0, true},    {-4, true},    {-100, false}, {-400, true}};
    for (auto &c : cases)
        EXPECT_EQ(QelTime_isLeapYear(c.year), c.leap) << c.year;
}

TEST(Time, CurrentTimeCountsFrom2001)
{
    // Read from the clock QelTime_getCurrent reads (time() reads a coarser one, which can still
    // be in the second before).
    auto unixSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The two readings bracket the call, so no fixed delay is assumed. The microsecond of slack
    // covers rounding: doubles near today's Unix time are about 2.4e-7 s apart.
    QelTime before = unixSeconds() - QelUnixTimeOffset;
    QelTime now = QelTime_getCurrent();
    QelTime after = unixSeconds() - QelUnixTimeOffset;
    EXPECT_GE(now, before - 1e-6);
    EXPECT_LE(now, after + 1e-6);
    // 31 years from 1970 with 8 leap days are 11323 days of 86400 s.
    EXPECT_EQ(QelUnixTimeOffset, 978307200);
}

TEST(Time, TypeProtocol)
{
    // Numbers inside strings and booleans convert; whatever gives no number reads as 0, which is
    // also the valid time 2001-01-01, so a caller can't tell the two apart.
    struct {
        const char *json;
        QelTime expected;
    } reads[] = {
        {"1.5", 1.5}, {"-3", -3}, {R"("2.5")", 2.5}, {R"("abc")", 0}, {"true", 1},
        {"null", 0},  {"[1]", 0}, {"not json", 0},
    };
    for (auto &c : reads)
        EXPECT_EQ(QelTime_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelTime_makeFromJson(nullptr), 0);

    EXPECT_EQ(takeMalloc(QelTime_getString(1.5)), "1.5");
    // A whole number keeps its ".0" in the text.
    EXPECT_EQ(takeMalloc(QelTime_getString(-978307200)), "-978307200.0");
    // No valid time survives the text form.
    EXPECT_TRUE(isnan(QelTime_makeFromString(takeMalloc(QelTime_getString(NAN)).c_str())));

    EXPECT_TRUE(QelTime_areEqual(10, 10));
    // Equality has no tolerance; even a microsecond counts.
    EXPECT_FALSE(QelTime_areEqual(10, 10.000001));
    // NaN equals nothing, itself included, and is neither before nor after 0, so times that may be
    // NaN have no consistent sort order.
    EXPECT_FALSE(QelTime_areEqual(NAN, NAN));
    EXPECT_TRUE(QelTime_isLessThan(-1, 0));
    EXPECT_FALSE(QelTime_isLessThan(0, 0));
    EXPECT_FALSE(QelTime_isLessThan(NAN, 0));
    EXPECT_FALSE(QelTime_isLessThan(0, NAN));
}
