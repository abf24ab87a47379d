/*
 * Checks the keys, summaries, lengths, ordering and allowed values of the time units. The numbers
 * run from the longest unit at 0 to the shortest at 13, and both the ordering and the list of
 * allowed values follow them. Input that is not an exact key reads as the millennium, the unit
 * numbered 0.
 */
#include "type/list/QelList_QelTimeUnit.h"
#include "type/QelTimeUnit.h"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

using qel::testing::takeJson;
using qel::testing::takeMalloc;

TEST(TimeUnit, FormsAndLengths)
{
    // Lengths are fixed, not calendar-based: a month is 30 * 86400 seconds and a year 365 * 86400,
    // without leap days. The millennium does not fit in 32 bits, hence the 64-bit field.
    struct {
        int value;
        const char *key, *summary;
        int64_t seconds;
    } cases[] = {
        {0, "millennium", "Millennium", 31536000000},
        {1, "century", "Century", 3153600000},
        {2, "decade", "Decade", 315360000},
        {3, "year", "Year", 31536000},
        {4, "quarter", "Quarter", 10454400},
        {5, "month", "Month", 2592000},
        {6, "week-sunday", "Week (Sunday\u2013Saturday)", 604800},
        {7, "week-monday", "Week (Monday\u2013Sunday)", 604800},
        {8, "day", "Day", 86400},
        {9, "hour", "Hour", 3600},
        {10, "half-hour", "Half Hour", 1800},
        {11, "quarter-hour", "Quarter Hour", 900},
        {12, "minute", "Minute", 60},
        {13, "second", "Second", 1},
        // Values outside the enumeration.
        {14, "millennium", "Millennium", 1},
        {-1, "millennium", "Millennium", 1},
    };
    for (auto &c : cases) {
        QelTimeUnit unit = (QelTimeUnit)c.value;
        std::string quoted = std::string("\"").append(c.key).append("\"");
        EXPECT_EQ(takeJson(QelTimeUnit_getJson(unit)), quoted) << c.value;
        EXPECT_EQ(takeMalloc(QelTimeUnit_getString(unit)), quoted) << c.value;
        EXPECT_EQ(takeMalloc(QelTimeUnit_getSummary(unit)), c.summary) << c.value;
        EXPECT_EQ(QelTimeUnit_getSeconds(unit), c.seconds) << c.value;
        // Only real units survive the round trip: 14 is written as "millennium" and would be read
        // back as 0.
        if (c.value >= 0 && c.value <= 13) {
            EXPECT_EQ(QelTimeUnit_makeFromString(takeMalloc(QelTimeUnit_getString(unit)).c_str()), unit) << c.value;
        }
    }
}

TEST(TimeUnit, ReadsOnlyTheExactKeys)
{
    // The unquoted 13 is rejected although it is the number of the second.
    for (const char *json : {R"("Second")", R"("second ")", "13", "null", "[]", "not json", R"("Millennium")"})
        EXPECT_EQ(QelTimeUnit_makeFromString(json), QelTimeUnit_Millennium) << json;
    EXPECT_EQ(QelTimeUnit_makeFromJson(nullptr), QelTimeUnit_Millennium);
    EXPECT_EQ(QelTimeUnit_makeFromString(R"("week-monday")"), QelTimeUnit_WeekMonday);
}

TEST(TimeUnit, ShorterUnitsAreLess)
{
    // Both weeks last 604800 seconds, yet 7 is less than 6 and not the reverse. The order
    // therefore comes from the numbers, with the higher one being less.
    struct {
        int a, b;
        bool less;
    } cases[] = {
        {13, 0, true}, {0, 13, false}, {12, 11, true}, {6, 7, false}, {7, 6, true}, {5, 5, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelTimeUnit_isLessThan((QelTimeUnit)c.a, (QelTimeUnit)c.b), c.less) << c.a << " < " << c.b;
    EXPECT_TRUE(QelTimeUnit_areEqual(QelTimeUnit_Day, QelTimeUnit_Day));
    EXPECT_FALSE(QelTimeUnit_areEqual(QelTimeUnit_WeekSunday, QelTimeUnit_WeekMonday));
}

TEST(TimeUnit, AllowedValues)
{
    QelList_QelTimeUnit allowed = QelTimeUnit_getAllowedValues();
    EXPECT_EQ(qel::heap::referenceCount(allowed), 0);
    QelRetain(allowed);
    // A wrong count ends the test here, before the loop reads past the end of the list.
    ASSERT_EQ(QelListGetCount_QelTimeUnit(allowed), 14u);
    // List indexes start at 1 and the unit numbers at 0, hence the i - 1.
    for (uint64_t i = 1; i <= 14; ++i)
        EXPECT_EQ(QelListGetValue_QelTimeUnit(allowed, i), (QelTimeUnit)(i - 1));
    QelRelease(allowed);
}
