#pragma once

// QelReal: a double-precision port value, with min/max, averaging, wrapping, random draws
// and the tolerant equality that every value type uses for its real components.

#include "platform/QelExport.h"

#include <math.h>
#include <stdbool.h>
#include <stdint.h>

struct json_object;

typedef double QelReal;
typedef struct QelList_QelReal_struct *QelList_QelReal;

QEL_C_BEGIN

extern const char *const QelReal__moduleDetails;

// NULL gives 0; a JSON number its value; any other JSON value its json-c text read with
// atof ("nan", "inf" and "-inf" read back as NaN and the infinities).
QelReal QelReal_makeFromJson(struct json_object *json);
// A JSON double for a finite value; the JSON strings "nan", "inf" and "-inf" otherwise.
struct json_object *QelReal_getJson(QelReal value);
// The value formatted with "%g".
char *QelReal_getSummary(QelReal value);

// The smallest (largest) of count values; *outIndex (when given) receives its 1-based
// position, the first one on ties; NaN is never chosen; 0 with index 0 for no values.
QelReal QelReal_min(const QelReal *values, uint64_t count, uint64_t *outIndex);
QelReal QelReal_max(const QelReal *values, uint64_t count, uint64_t *outIndex);
// Mean of the list's elements, summed in list order; 0 for an empty or NULL list.
QelReal QelReal_average(QelList_QelReal list);
// Wraps a value into min..max (limits taken in the order given): above max it restarts
// from min, below min from max.
QelReal QelReal_wrap(QelReal value, QelReal min, QelReal max);
// Uniform value between the limits (either may be the smaller), both included.
QelReal QelReal_random(QelReal limitA, QelReal limitB);
QelReal QelReal_randomWithState(unsigned short state[3], QelReal limitA, QelReal limitB);

QelReal QelReal_makeFromString(const char *text);
char *QelReal_getString(QelReal value);
void QelReal_retain(QelReal value);
void QelReal_release(QelReal value);

QEL_C_END

// false when either is NaN; exact when either is infinite; otherwise within 0.00001.
static inline bool QelReal_areEqual(QelReal a, QelReal b)
{
    if (isnan(a) || isnan(b))
        return false;
    if (isinf(a) || isinf(b))
        return a == b;
    return fabs(a - b) <= 0.00001;
}

// a < b; false whenever a NaN is involved.
static inline bool QelReal_isLessThan(QelReal a, QelReal b)
{
    return a < b;
}

// The value limited to the range between the limits, given in either order; a NaN value
// gives the lower limit.
static inline QelReal QelReal_clamp(QelReal value, QelReal limitA, QelReal limitB)
{
    QelReal lower = fmin(limitA, limitB);
    QelReal upper = fmax(limitA, limitB);
    return fmin(fmax(value, lower), upper);
}

// Values closer to 0 than 0.000001 become 0.000001 with their sign (so -0 becomes
// -0.000001); others, NaN included, pass unchanged.
static inline QelReal QelReal_makeNonzero(QelReal x)
{
    if (fabs(x) < 0.000001)
        return copysign(0.000001, x);
    return x;
}
