#pragma once

// QelInteger: a signed 64-bit port value, with min/max, wrapping, random draws and the
// hexadecimal digit table.

#include "platform/QelExport.h"

#include <stdbool.h>
#include <stdint.h>

struct json_object;

typedef int64_t QelInteger;

QEL_C_BEGIN

extern const char *const QelInteger__moduleDetails;

// Value of each byte read as a hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'); 0 for
// every other byte. Indexed by the unsigned byte value.
extern const int8_t QelInteger_hexToDec[256];

// NULL gives 0, a JSON integer its value; any other JSON value is its json-c text read as
// a long double and truncated toward zero (0 when it does not start with a number), with
// NaN giving 0 and values beyond the 64-bit range the nearest end of it.
QelInteger QelInteger_makeFromJson(struct json_object *json);
struct json_object *QelInteger_getJson(QelInteger value);
char *QelInteger_getSummary(QelInteger value);

// The smallest (largest) of count values; *outIndex (when given) receives its 1-based
// position, the first one on ties; 0 with index 0 for no values.
QelInteger QelInteger_min(const QelInteger *values, uint64_t count, uint64_t *outIndex);
QelInteger QelInteger_max(const QelInteger *values, uint64_t count, uint64_t *outIndex);

// Wraps a value into the closed range between the limits (in either order): in 1..3 the
// values 4, 5, 6, 0, -1 become 1, 2, 3, 3, 2.
QelInteger QelInteger_wrap(QelInteger value, QelInteger limitA, QelInteger limitB);

// Uniform integer in the closed range between the limits (in either order). The number
// of values in the range is taken modulo 2^32, so ranges of up to 2^32 values are uniform.
QelInteger QelInteger_random(QelInteger limitA, QelInteger limitB);

// A seeded 48-bit generator state (three 16-bit words) that the caller keeps.
void QelInteger_setRandomState(unsigned short state[3], QelInteger seed);
// Uniform integer in the closed range between the limits, drawn from the caller's state.
QelInteger QelInteger_randomWithState(unsigned short state[3], QelInteger limitA, QelInteger limitB);

// Value of one hexadecimal digit character, 0 for anything else.
QelInteger QelInteger_makeFromHexByte(char character);

QelInteger QelInteger_makeFromString(const char *text);
char *QelInteger_getString(QelInteger value);
void QelInteger_retain(QelInteger value);
void QelInteger_release(QelInteger value);

QEL_C_END

static inline bool QelInteger_areEqual(QelInteger a, QelInteger b)
{
    return a == b;
}

static inline bool QelInteger_isLessThan(QelInteger a, QelInteger b)
{
    return a < b;
}

// The value limited to the closed range between the limits, given in either order.
static inline QelInteger QelInteger_clamp(QelInteger value, QelInteger limitA, QelInteger limitB)
{
    QelInteger lower = limitA < limitB ? limitA : limitB;
    QelInteger upper = limitA < limitB ? limitB : limitA;
    return value < lower ? lower : (value > upper ? upper : value);
}
