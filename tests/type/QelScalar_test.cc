/*
 * Checks the boolean, integer and real types: reading JSON, text and summary forms, comparison,
 * extremes, clamping, wrapping, random numbers and the average of a list. Most tests walk a table
 * of inputs and expected results, and the rows lean towards limits such as NaN, infinities and the
 * ends of the 64-bit range. Positions reported by the min and max functions, like those in lists,
 * start at 1. The seeded random tests keep two states with the same seed in step and compare what
 * they give.
 */
#include "type/QelBoolean.h"
#include "type/QelInteger.h"
#include "type/list/QelList_QelBoolean.h"
#include "type/list/QelList_QelReal.h"
#include "type/QelReal.h"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <set>
#include <vector>

using qel::testing::takeMalloc;

TEST(Boolean, ReadsJsonByFirstLetterThenByJsonTruth)
{
    // Text goes by its first letter in either case: n and f are false, y and t are true, and empty
    // text is false. A number is true unless it is 0, so 0.5 counts as true. Arrays and objects
    // are false even when they hold something, as is input that doesn't parse.
    struct {
        const char *json;
        QelBoolean expected;
    } cases[] = {
        {R"("No")", 0}, {R"("false")", 0}, {R"("F")", 0}, {R"("n")", 0},   {R"("yes")", 1}, {R"("t")", 1},
        {"1", 1},       {"0.5", 1},        {"true", 1},   {"0", 0},        {R"("")", 0},    {"null", 0},
        {"[1]", 0},     {"{\"a\":1}", 0},  {"false", 0},  {"not json", 0}, {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelBoolean_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelBoolean_makeFromJson(nullptr), 0u);
    EXPECT_EQ(QelBoolean_makeFromString(nullptr), 0u);
}

TEST(Boolean, TextFormsAndAllowedValues)
{
    EXPECT_EQ(takeMalloc(QelBoolean_getString(1)), "true");
    EXPECT_EQ(takeMalloc(QelBoolean_getString(0)), "false");
    EXPECT_EQ(takeMalloc(QelBoolean_getSummary(1)), "true");
    EXPECT_EQ(takeMalloc(QelBoolean_getSummary(0)), "false");
    // Any nonzero value is true in every form, also one whose low 32 bits are zero.
    EXPECT_EQ(takeMalloc(QelBoolean_getString(1ull << 32)), "true");
    EXPECT_EQ(takeMalloc(QelBoolean_getSummary(1ull << 32)), "true");

    QelList_QelBoolean allowed = QelBoolean_getAllowedValues();
    // The list arrives with no references, so the retain and release below are what dispose of it.
    EXPECT_EQ(qel::heap::referenceCount(allowed), 0);
    ASSERT_EQ(QelListGetCount_QelBoolean(allowed), 2u);
    // List positions are 1-based: false comes first, then true.
    EXPECT_EQ(QelListGetValue_QelBoolean(allowed, 1), 0u);
    EXPECT_EQ(QelListGetValue_QelBoolean(allowed, 2), 1u);
    QelRetain(allowed);
    QelRelease(allowed);

    EXPECT_FALSE(QelBoolean_isLessThan(1, 0));
    EXPECT_TRUE(QelBoolean_isLessThan(0, 1));
    EXPECT_FALSE(QelBoolean_isLessThan(1, 1));
}

TEST(Integer, ReadsJsonIntegersAndTruncatesEverythingElseSaturating)
{
    // Fractions are cut towards zero, so -3.9 gives -3 and not -4. Values past either end stop at
    // that end: -9.3e18 lies below the minimum of about -9.22e18. Text is read as far as it is
    // numeric, so "12abc" gives 12, while true, NaN, arrays and null give 0.
    struct {
        const char *json;
        QelInteger expected;
    } cases[] = {
        {"42", 42},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551615", INT64_MAX},  // json-c holds it unsigned and reads it saturated
        {"3.9", 3},
        {"-3.9", -3},
        {R"("12abc")", 12},
        {R"("abc")", 0},
        {R"("9223372036854775807")", INT64_MAX},
        {"true", 0},
        {"NaN", 0},
        {"Infinity", INT64_MAX},
        {"-Infinity", INT64_MIN},
        {"1e30", INT64_MAX},
        {"-1e30", INT64_MIN},
        {R"("-9.3e18")", INT64_MIN},
        {"[1]", 0},
        {"null", 0},
        {"nonsense", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelInteger_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelInteger_makeFromJson(nullptr), 0);
}

TEST(Integer, TextForms)
{
    EXPECT_EQ(takeMalloc(QelInteger_getString(-5)), "-5");
    // The smallest value has no positive counterpart in 64 bits, so formatting by negating it
    // first would overflow.
    EXPECT_EQ(takeMalloc(QelInteger_getSummary(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(takeMalloc(QelInteger_getSummary(INT64_MAX)), "9223372036854775807");
}

TEST(Integer, MinAndMaxReportTheFirstExtremeAndItsPosition)
{
    // The count limits what is looked at: the first three values are 3, 1, 1, so the minimum 1 is
    // at position 2, the first of its two places. The index starts at 99 to show that it is
    // overwritten, also for an empty array, where result and position are both 0.
    QelInteger values[] = {3, 1, 1, 7, 7};
    uint64_t index = 99;
    EXPECT_EQ(QelInteger_min(values, 3, &index), 1);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(QelInteger_max(values, 5, &index), 7);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(QelInteger_min(values, 0, &index), 0);
    EXPECT_EQ(index, 0u);
    // Each element equals the largest integer, so a search that starts from that value and only
    // accepts smaller ones would find no position; 1 is still required.
    QelInteger extremes[] = {INT64_MAX, INT64_MAX};
    EXPECT_EQ(QelInteger_min(extremes, 2, &index), INT64_MAX);
    EXPECT_EQ(index, 1u);
    // The position is optional, and null leaves it out.
    EXPECT_EQ(QelInteger_max(values, 2, nullptr), 3);
}

TEST(Integer, WrapCoversTheWholeRange)
{
    // Both limits belong to the range, so its period is b - a + 1: in 1..3 that is 3, and 0 wraps
    // to 3. For INT64_MAX in INT64_MIN..0 the period is 2^63 + 1, and 2^63 - 1 less that is -2.
    // The whole 64-bit range has a period of 2^64, which doesn't fit in 64 bits, yet the value
    // must come back unchanged.
    struct {
        QelInteger value, a, b, expected;
    } cases[] = {
        {4, 1, 3, 1},
        {5, 1, 3, 2},
        {6, 1, 3, 3},
        {0, 1, 3, 3},
        {-1, 1, 3, 2},
        {0, 3, 1, 3},
        {2, 1, 3, 2},
        {10, 5, 5, 5},
        {INT64_MAX, INT64_MIN, 0, -2},
        {INT64_MIN, 0, INT64_MAX, 0},
        {INT64_MIN, INT64_MIN, INT64_MAX, INT64_MIN},
        {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MAX},
        {INT64_MAX, -1, 1, 1},  // 2^63 - 3 is 2 modulo 3
    };
    for (auto &c : cases)
        EXPECT_EQ(QelInteger_wrap(c.value, c.a, c.b), c.expected) << c.value << " in " << c.a << ".." << c.b;
}

TEST(Integer, ClampTakesLimitsInEitherOrder)
{
    EXPECT_EQ(QelInteger_clamp(5, 3, 1), 3);
    EXPECT_EQ(QelInteger_clamp(-1, 3, 1), 1);
    EXPECT_EQ(QelInteger_clamp(2, 1, 3), 2);
}

TEST(Integer, RandomStaysInRangeAndReachesEveryValue)
{
    EXPECT_EQ(QelInteger_random(5, 5), 5);
    std::set<QelInteger> seen;
    for (int i = 0; i < 400; ++i) {
        // The reversed limits span -2..1, which is four values. With 400 draws the chance of
        // missing one of them is practically nil.
        QelInteger r = QelInteger_random(1, -2);
        ASSERT_GE(r, -2);
        ASSERT_LE(r, 1);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 4u);
    // The count of values is taken modulo 2^32: 2^32 + 1 values count as one.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(QelInteger_random(0, 4294967296), 0);
    // The widest ranges have no overflow.
    QelInteger wide = QelInteger_random(INT64_MIN, INT64_MAX);
    (void)wide;
    QelInteger r = QelInteger_random(INT64_MAX - 2, INT64_MAX);
    // No upper check is needed, since no 64-bit integer lies above INT64_MAX.
    EXPECT_GE(r, INT64_MAX - 2);
}

TEST(Integer, SeededRandomIsRepeatableAndTerminatesForWideSpans)
{
    unsigned short state[3];
    // The seed's low 48 bits are split into three 16-bit parts, lowest first, so 0x9ABC comes
    // before 0x5678 and 0x1234.
    QelInteger_setRandomState(state, 0x0000123456789ABCll);
    EXPECT_EQ(state[0], 0x9ABC);
    EXPECT_EQ(state[1], 0x5678);
    EXPECT_EQ(state[2], 0x1234);

    unsigned short a[3], b[3];
    QelInteger_setRandomState(a, 7);
    QelInteger_setRandomState(b, 7);
    std::set<QelInteger> seen;
    for (int i = 0; i < 200; ++i) {
        // The two states are asked with swapped limits, so this shows both that a seed repeats and
        // that the order of limits doesn't affect the value.
        QelInteger x = QelInteger_randomWithState(a, 10, 1);
        EXPECT_EQ(x, QelInteger_randomWithState(b, 1, 10));
        ASSERT_GE(x, 1);
        ASSERT_LE(x, 10);
        seen.insert(x);
    }
    EXPECT_EQ(seen.size(), 10u);

    // A range of one value needs no random number and must leave the state untouched, or later
    // draws from the same seed would shift.
    unsigned short before[3];
    memcpy(before, a, sizeof a);
    EXPECT_EQ(QelInteger_randomWithState(a, 3, 3), 3);
    EXPECT_EQ(memcmp(before, a, sizeof a), 0);

    // Spans above 2^31, up to the whole 64-bit range, still give values in range.
    for (int i = 0; i < 50; ++i) {
        QelInteger x = QelInteger_randomWithState(a, 0, 1ll << 40);
        ASSERT_GE(x, 0);
        ASSERT_LE(x, 1ll << 40);
        // Whatever comes back is in range here, so the point is only that the call returns.
        QelInteger_randomWithState(a, INT64_MIN, INT64_MAX);
        x = QelInteger_randomWithState(a, INT64_MIN, INT64_MIN + (1ll << 33));
        ASSERT_LE(x, INT64_MIN + (1ll << 33));
    }
}

TEST(Integer, HexDigits)
{
    // Goes through the whole byte range, for the function and the lookup table alike. 'b' gives 11
    // and a byte that is no hex digit gives 0. Where char is signed, the cast turns 128 and up
    // into negative values, which must not be used as an index directly.
    for (int byte = 0; byte < 256; ++byte) {
        int expected = byte >= '0' && byte <= '9'   ? byte - '0'
                       : byte >= 'A' && byte <= 'F' ? byte - 'A' + 10
                       : byte >= 'a' && byte <= 'f' ? byte - 'a' + 10
                                                    : 0;
        EXPECT_EQ(QelInteger_makeFromHexByte((char)byte), expected) << byte;
        EXPECT_EQ(QelInteger_hexToDec[byte], expected) << byte;
    }
}

TEST(Real, JsonFormsRoundTripNaNAndInfinities)
{
    // JSON has no literals for NaN and the infinities, so they are written as quoted text and read
    // back from it. Whole numbers keep a decimal part, as in -2.0.
    struct {
        QelReal value;
        const char *text;
    } cases[] = {
        {NAN, R"("nan")"}, {INFINITY, R"("inf")"}, {-INFINITY, R"("-inf")"}, {0.5, "0.5"}, {-2, "-2.0"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(takeMalloc(QelReal_getString(c.value)), c.text);
        QelReal back = QelReal_makeFromString(c.text);
        // NaN is unequal to itself, so it can't go through EXPECT_EQ.
        if (isnan(c.value))
            EXPECT_TRUE(isnan(back));
        else
            EXPECT_EQ(back, c.value);
    }
}

TEST(Real, ReadsNumbersAndNumericText)
{
    // 1e400 is beyond the double range and becomes infinity; it is not held at the largest finite
    // value.
    struct {
        const char *json;
        QelReal expected;
    } cases[] = {
        {"2", 2},         {"-0.25", -0.25}, {R"("2.5x")", 2.5}, {R"("abc")", 0}, {"true", 0},
        {"null", 0},      {"[1]", 0},       {"junk", 0},        {"", 0},         {R"("-inf")", -INFINITY},
        {"1e400", INFINITY},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelReal_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelReal_makeFromJson(nullptr), 0);
}

TEST(Real, SummaryUsesPercentG)
{
    EXPECT_EQ(takeMalloc(QelReal_getSummary(1000000)), "1e+06");
    EXPECT_EQ(takeMalloc(QelReal_getSummary(0.5)), "0.5");
    EXPECT_EQ(takeMalloc(QelReal_getSummary(NAN)), "nan");
    EXPECT_EQ(takeMalloc(QelReal_getSummary(-NAN)), "nan");  // glibc would print "-nan"
}

TEST(Real, EqualityHasATolerance)
{
    // As doubles, 1.00001 - 1 comes out slightly above 1e-5, so that pair already differs. Equal
    // infinities need more than a difference check, because inf - inf is NaN.
    struct {
        QelReal a, b;
        bool equal;
    } cases[] = {
        {1, 1.000005, true},     {1, 1.00001, false},       {NAN, NAN, false},    {NAN, 1, false},
        {INFINITY, INFINITY, true}, {INFINITY, -INFINITY, false}, {DBL_MAX, INFINITY, false}, {-0.0, 0.0, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(QelReal_areEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(QelReal_areEqual(c.b, c.a), c.equal) << c.b << " " << c.a;
    }
    EXPECT_FALSE(QelReal_isLessThan(NAN, 1));
    EXPECT_FALSE(QelReal_isLessThan(1, NAN));
    // Less-than has no tolerance: these two are only 1e-6 apart, so areEqual would call them equal
    // while one still sorts before the other.
    EXPECT_TRUE(QelReal_isLessThan(1, 1.000001));
}

TEST(Real, ClampAndMakeNonzero)
{
    // NaN becomes the lower limit, which is -1 here as the limits come in reverse order.
    EXPECT_EQ(QelReal_clamp(NAN, 2, -1), -1);
    EXPECT_EQ(QelReal_clamp(5, 2, -1), 2);
    EXPECT_EQ(QelReal_clamp(0.5, -1, 2), 0.5);
    // Values too close to zero move out to 0.000001 with their sign kept, and even -0.0 goes to
    // the negative side; this keeps a divisor from being 0. NaN passes through unchanged.
    EXPECT_EQ(QelReal_makeNonzero(0.0), 0.000001);
    EXPECT_EQ(QelReal_makeNonzero(-0.0), -0.000001);
    EXPECT_EQ(QelReal_makeNonzero(-0.0000001), -0.000001);
    EXPECT_EQ(QelReal_makeNonzero(0.5), 0.5);
    EXPECT_TRUE(isnan(QelReal_makeNonzero(NAN)));
}

TEST(Real, MinAndMaxSkipNaN)
{
    uint64_t index = 99;
    QelReal values[] = {NAN, 2, NAN, -1, -1};
    // The first three values hold one number, 2 at position 2. With all five, -1 appears twice and
    // its first place, 4, is reported.
    EXPECT_EQ(QelReal_min(values, 3, &index), 2);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(QelReal_min(values, 5, &index), -1);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(QelReal_max(values, 5, &index), 2);
    EXPECT_EQ(index, 2u);
    QelReal nans[] = {NAN, NAN};
    // With nothing but NaN the minimum is DBL_MAX at position 1, whereas an empty array gives 0 at
    // position 0, so the position tells the two apart.
    EXPECT_EQ(QelReal_min(nans, 2, &index), DBL_MAX);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(QelReal_max(nans, 0, &index), 0);
    EXPECT_EQ(index, 0u);
}

TEST(Real, WrapTakesLimitsAsGiven)
{
    // The period is b - a, without the extra 1 of the integer version: 5.5 less two periods of 2
    // is 1.5. The upper limit stays as it is, so 2 isn't folded to 0.
    EXPECT_DOUBLE_EQ(QelReal_wrap(5.5, 0, 2), 1.5);
    EXPECT_DOUBLE_EQ(QelReal_wrap(-0.5, 0, 2), 1.5);
    EXPECT_DOUBLE_EQ(QelReal_wrap(1, 0, 2), 1);
    EXPECT_DOUBLE_EQ(QelReal_wrap(2, 0, 2), 2);
    // Limits that coincide leave a period of 0, and the result is NaN even though 1 would be the
    // only value in range.
    EXPECT_TRUE(isnan(QelReal_wrap(3, 1, 1)));
    EXPECT_TRUE(isnan(QelReal_wrap(0, 1, 1)));
}

TEST(Real, RandomAcceptsEitherOrderAndSeeds)
{
    for (int i = 0; i < 200; ++i) {
        QelReal r = QelReal_random(3, -1);
        ASSERT_GE(r, -1);
        ASSERT_LE(r, 3);
    }
    unsigned short a[3], b[3];
    QelInteger_setRandomState(a, 99);
    QelInteger_setRandomState(b, 99);
    for (int i = 0; i < 20; ++i) {
        // The twin state must be drawn from once per round too, or the two sequences would fall
        // out of step.
        QelReal r = QelReal_randomWithState(a, 0, 1);
        EXPECT_EQ(r, QelReal_randomWithState(b, 0, 1));
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 1);
    }
}

TEST(Real, AverageOfAList)
{
    // A null list and an empty one both average to 0, so no division by a count of 0 shows up as
    // NaN.
    EXPECT_EQ(QelReal_average(nullptr), 0);
    QelList_QelReal list = QelListCreate_QelReal();
    QelRetain(list);
    EXPECT_EQ(QelReal_average(list), 0);
    for (QelReal v : {1.0, 2.0, 3.0, 4.0})
        QelListAppendValue_QelReal(list, v);
    // The sum 10 over 4 values is 2.5.
    EXPECT_EQ(QelReal_average(list), 2.5);
    QelRelease(list);
}
