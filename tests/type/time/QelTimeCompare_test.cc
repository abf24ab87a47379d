/*
 * Checks time comparisons against tables: whether a list of times fits within a tolerance, on the
 * time line or round a 24-hour clock, what remains of a time without its date, and which of two
 * times of day comes first. Times are seconds, with 0 at the start of a UTC day, so rows are
 * written as multiples of hour and day. The two tolerance functions share a signature and one
 * runner, which builds a list from each row.
 */
#include "platform/QelHeap.h"
#include "type/list/QelList_QelTime.h"
#include "type/QelTime.h"
#include "tests/type/time/TimeTesting.h"

#include <math.h>

#include <vector>

namespace {

constexpr double hour = 3600, day = 86400;

// The tolerance counts units, not seconds: with QelTimeUnit_Minute and 1, times 0 and 61 must
// differ, since 61 is more than 60.
struct ToleranceCase {
    std::vector<QelTime> times;
    QelTimeUnit unit;
    double tolerance;
    bool equal;
};

void expectTolerance(bool (*compare)(QelList_QelTime, QelTimeUnit, QelReal), const std::vector<ToleranceCase> &cases)
{
    for (const ToleranceCase &c : cases) {
        // Retained here and released at the end of the loop body. EXPECT_EQ does not leave the
        // function on a mismatch, so the release is still reached.
        QelList_QelTime list = QelListCreate_QelTime();
        QelRetain(list);
        for (QelTime t : c.times)
            QelListAppendValue_QelTime(list, t);
        testing::Message times;
        for (QelTime t : c.times)
            times << t << " ";
        EXPECT_EQ(compare(list, c.unit, c.tolerance), c.equal)
            << "times " << times << "unit " << c.unit << " tolerance " << c.tolerance;
        QelRelease(list);
    }
}

}  // namespace

TEST(TimeCompare, EqualWithinTolerance)
{
    // What counts is the distance from the earliest to the latest time, in whatever order they
    // stand: {100, 0, 30} needs 100 seconds, and the limit itself still passes. NaN fails even
    // alone.
    expectTolerance(QelTime_areEqualWithinTolerance,
                    {
                        {{0, 59}, QelTimeUnit_Minute, 1, true},
                        {{0, 60}, QelTimeUnit_Minute, 1, true},
                        {{0, 61}, QelTimeUnit_Minute, 1, false},
                        {{100, 0, 30}, QelTimeUnit_Second, 100, true},
                        {{100, 0, 30}, QelTimeUnit_Second, 99, false},
                        {{0, 2 * day}, QelTimeUnit_Day, 1, false},
                        {{0, 2 * day}, QelTimeUnit_Day, 2, true},
                        {{0, 1.5 * hour}, QelTimeUnit_HalfHour, 3, true},
                        {{0, 604800}, QelTimeUnit_WeekMonday, 1, true},
                        {{0, 31536000000.}, QelTimeUnit_Millennium, 1, true},
                        {{-10, 5}, QelTimeUnit_Second, 15, true},
                        {{0, NAN}, QelTimeUnit_Second, 1e9, false},
                        {{NAN}, QelTimeUnit_Second, 1, false},
                        {{42}, QelTimeUnit_Second, 0, true},
                        {{}, QelTimeUnit_Second, 0, true},
                        // Units out of range count one second.
                        {{0, 2}, (QelTimeUnit)14, 2, true},
                        {{0, 3}, (QelTimeUnit)14, 2, false},
                    });
    EXPECT_TRUE(QelTime_areEqualWithinTolerance(nullptr, QelTimeUnit_Second, 0));
}

// The times must fit in one arc of the clock; the shortest is a day less the widest gap between
// neighbours. For 0, 8 and 16 hours each gap is 8 hours, so the arc is 16 hours: 16 passes and 15
// fails.
TEST(TimeCompare, TimesOfDayAreMeasuredRoundTheClock)
{
    const double lateEvening = day - 10;  // 23:59:50 UTC
    expectTolerance(QelTime_areTimesOfDayEqualWithinTolerance,
                    {
                        {{lateEvening, 5}, QelTimeUnit_Second, 15, true},
                        {{lateEvening, 5}, QelTimeUnit_Second, 14, false},
                        {{5, lateEvening}, QelTimeUnit_Second, 15, true},
                        // The date does not count, also before 2001.
                        {{10 * day + 3600, 3600, -day + 3600, -100 * day + 3600}, QelTimeUnit_Second, 0, true},
                        {{-10, 5}, QelTimeUnit_Second, 15, true},
                        {{-day + 5, 2 * day - 10}, QelTimeUnit_Second, 15, true},
                        // All of them must fit in the span, not only each next to the first.
                        {{lateEvening, 5, 20}, QelTimeUnit_Second, 15, false},
                        {{lateEvening, 5, 20}, QelTimeUnit_Second, 30, true},
                        {{0, 12 * hour}, QelTimeUnit_Hour, 12, true},
                        {{0, 12 * hour}, QelTimeUnit_Hour, 11.99, false},
                        {{0, 8 * hour, 16 * hour}, QelTimeUnit_Hour, 16, true},
                        {{0, 8 * hour, 16 * hour}, QelTimeUnit_Hour, 15, false},
                        {{0, NAN}, QelTimeUnit_Day, 1, false},
                        {{INFINITY}, QelTimeUnit_Day, 1, false},
                        {{7}, QelTimeUnit_Second, 0, true},
                        {{}, QelTimeUnit_Second, 0, true},
                    });
}

TEST(TimeCompare, RemoveDateGivesTheSecondOfTheUtcDay)
{
    // Results run from 0 up to, but not including, 86400. The hard row is -1e-12: added to 86400
    // it rounds in a double to 86400 itself, which must come out as 0.
    struct {
        QelTime time, expected;
    } cases[] = {
        {0, 0},          {3600.5, 3600.5}, {day, 0},          {10 * day + 5, 5}, {-0.5, day - 0.5},
        {-10, day - 10}, {-day, 0},        {-day - 60, day - 60}, {-1e-12, 0},
    };
    for (auto &c : cases) {
        QelTime second = QelTime_removeDate(c.time);
        EXPECT_EQ(second, c.expected) << c.time;
        // EXPECT_EQ takes -0 as equal to 0, so the sign needs a check of its own.
        EXPECT_FALSE(signbit(second)) << c.time;
    }
    EXPECT_TRUE(isnan(QelTime_removeDate(NAN)));
}

TEST(TimeCompare, TimeOfDayOrderStartsAtTheStartOfDay)
{
    // Each time counts as seconds past start, round the clock. In the last row a is 23:00 and b is
    // 01:00, so from 22:00 they are 1 and 3 hours on, and a is less.
    struct {
        QelTime a, b, start;
        bool less;
    } cases[] = {
        {23 * hour, 1 * hour, 22 * hour, true},
        {1 * hour, 23 * hour, 22 * hour, false},
        {10 * hour, 11 * hour, 0, true},
        {11 * hour, 10 * hour, 0, false},
        {10 * hour, 10 * hour, 0, false},
        // Dates do not count, also before 2001.
        {5 * day + 10 * hour, 11 * hour, 0, true},
        {-day + hour, 23 * hour, 22 * hour, false},
        {23 * hour - 3 * day, -day + hour, 22 * hour - 7 * day, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelTime_isTimeOfDayLessThan(c.a, c.b, c.start), c.less) << c.a << " " << c.b << " " << c.start;
}
