/*
 * Reads a signed 64-bit value from JSON, finds extremes, wraps values into a range and draws
 * random numbers. Range limits may come in either order; the functions sort them and measure the
 * distance in unsigned arithmetic, where a signed subtraction could overflow. Random draws come
 * from arc4random or from a 48-bit state that the caller keeps, and both ways redraw values that
 * would favor some results.
 */
#include "type/QelInteger.h"

#include "type/QelTypeProtocol.hh"

#include <math.h>
#include <stdlib.h>
#include <string.h>

const char *const QelInteger__moduleDetails =
    "{ \"title\" : \"Integer\", \"description\" : \"A signed 64-bit integer.\", "
    "\"keywords\" : [ \"number\", \"signed\" ], \"version\" : \"1.0.0\" }";

// clang-format off
const int8_t QelInteger_hexToDec[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0,
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

QelInteger QelInteger_makeFromJson(json_object *json)
{
    if (!json)
        return 0;
    // Integers skip the floating-point path, which could round values above 2^53 where long double
    // is no wider than double.
    if (json_object_is_type(json, json_type_int))
        return json_object_get_int64(json);
    long double number = strtold(json_object_get_string(json), nullptr);
    if (isnan(number))
        return 0;
    // Converting an out-of-range number to an integer is undefined, so both ends are caught first.
    // 2^63 is one past INT64_MAX, hence >=; -2^63 is INT64_MIN itself and fits, hence the strict
    // test below.
    if (number >= 0x1p63L)
        return INT64_MAX;
    if (number < -0x1p63L)
        return INT64_MIN;
    return (QelInteger)number;
}

json_object *QelInteger_getJson(QelInteger value)
{
    return json_object_new_int64(value);
}

char *QelInteger_getSummary(QelInteger value)
{
    json_object *json = QelInteger_getJson(value);
    char *summary = strdup(json_object_to_json_string(json));
    json_object_put(json);
    return summary;
}

QelInteger QelInteger_min(const QelInteger *values, uint64_t count, uint64_t *outIndex)
{
    return qel::type::extremeOf<QelInteger>(values, count, outIndex, INT64_MAX, [](QelInteger a, QelInteger b) { return a < b; });
}

QelInteger QelInteger_max(const QelInteger *values, uint64_t count, uint64_t *outIndex)
{
    return qel::type::extremeOf<QelInteger>(values, count, outIndex, INT64_MIN, [](QelInteger a, QelInteger b) { return a > b; });
}

QelInteger QelInteger_wrap(QelInteger value, QelInteger limitA, QelInteger limitB)
{
    QelInteger lower = limitA < limitB ? limitA : limitB;
    QelInteger upper = limitA < limitB ? limitB : limitA;
    // Unsigned arithmetic is exact modulo 2^64; a span of 0 is the whole 64-bit range,
    // which every value is inside.
    uint64_t span = (uint64_t)upper - (uint64_t)lower + 1;
    // For 5 in 1..3 the span is 3 and the overshoot (5 - 3 - 1) % 3 = 1, giving 1 + 1 = 2.
    if (value > upper && span)
        return (QelInteger)((uint64_t)lower + ((uint64_t)value - (uint64_t)upper - 1) % span);
    // Mirrors the case above, counting down from the upper limit: -1 in 1..3 gives (1 + 1 - 1) % 3
    // = 1, then 3 - 1 = 2.
    if (value < lower && span)
        return (QelInteger)((uint64_t)upper - ((uint64_t)lower - (uint64_t)value - 1) % span);
    return value;
}

namespace {

// Unbiased draw below count from arc4random: values under 2^32 mod count are redrawn.
uint32_t arc4randomUniform(uint32_t count)
{
    if (count < 2)
        return 0;
    // Negating the unsigned count gives 2^32 - count, which has the same remainder as 2^32. For a
    // count of 10 the threshold is 6, leaving 4294967290 draws, an exact multiple of 10.
    uint32_t threshold = (uint32_t)(-count) % count;
    for (;;) {
        uint32_t r = arc4random();
        if (r >= threshold)
            return r % count;
    }
}

}  // namespace

QelInteger QelInteger_random(QelInteger limitA, QelInteger limitB)
{
    if (limitA == limitB)
        return limitA;
    QelInteger lower = limitA < limitB ? limitA : limitB;
    QelInteger upper = limitA < limitB ? limitB : limitA;
    uint32_t count = (uint32_t)((uint64_t)upper - (uint64_t)lower + 1);
    return (QelInteger)((uint64_t)lower + arc4randomUniform(count));
}

void QelInteger_setRandomState(unsigned short state[3], QelInteger seed)
{
    // Only the low 48 bits are kept, so seeds that differ only in their top 16 bits start the same
    // sequence.
    uint64_t bits = (uint64_t)seed;
    state[0] = (unsigned short)(bits & 0xffff);
    state[1] = (unsigned short)((bits >> 16) & 0xffff);
    state[2] = (unsigned short)((bits >> 32) & 0xffff);
}

QelInteger QelInteger_randomWithState(unsigned short state[3], QelInteger limitA, QelInteger limitB)
{
    if (limitA == limitB)
        return limitA;
    QelInteger lower = limitA < limitB ? limitA : limitB;
    QelInteger upper = limitA < limitB ? limitB : limitA;
    uint64_t span = (uint64_t)upper - (uint64_t)lower + 1;  // 0: the whole 64-bit range
    if (span && span <= (1ull << 31)) {
        // The largest multiple of span within 2^31: for a span of 6 it is 2147483646, so the draws
        // 2147483646 and 2147483647 are repeated. jrand48 also returns negative numbers, which are
        // dropped, so the number of draws per call varies.
        uint64_t limit = ((1ull << 31) / span) * span;
        for (;;) {
            long r = jrand48(state);
            if (r >= 0 && (uint64_t)r < limit)
                return (QelInteger)((uint64_t)lower + (uint64_t)r % span);
        }
    }
    // Wider spans: 64-bit values from two draws, redrawn below 2^64 mod span.
    for (;;) {
        uint64_t r = ((uint64_t)(uint32_t)jrand48(state) << 32) | (uint32_t)jrand48(state);
        // Every 64-bit pattern is in range here, and the modulo below would divide by zero.
        if (!span)
            return (QelInteger)r;
        uint64_t threshold = (0 - span) % span;
        if (r >= threshold)
            return (QelInteger)((uint64_t)lower + r % span);
    }
}

QelInteger QelInteger_makeFromHexByte(char character)
{
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. A
    // result of 0 does not tell the digit 0 from a character that is no digit.
    return QelInteger_hexToDec[(unsigned char)character];
}

QelInteger QelInteger_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelInteger_makeFromJson);
}

char *QelInteger_getString(QelInteger value)
{
    return qel::type::stringFromJson(QelInteger_getJson(value));
}

void QelInteger_retain(QelInteger)
{
}

void QelInteger_release(QelInteger)
{
}
