#pragma once

// QelTimeUnit: a span of calendar time, the unit of rounding and of tolerance comparisons
// of times. Values run from the longest unit to the shortest; the order of the type puts
// the shorter unit first.

#include "type/QelEnum.h"
#include "platform/QelExport.h"

#include <stdbool.h>
#include <stdint.h>

struct json_object;

typedef QEL_ENUM(QelTimeUnit){
    QelTimeUnit_Millennium = 0,   // "millennium", the default
    QelTimeUnit_Century = 1,      // "century"
    QelTimeUnit_Decade = 2,       // "decade"
    QelTimeUnit_Year = 3,         // "year"
    QelTimeUnit_Quarter = 4,      // "quarter"
    QelTimeUnit_Month = 5,        // "month"
    QelTimeUnit_WeekSunday = 6,   // "week-sunday": weeks from Sunday to Saturday
    QelTimeUnit_WeekMonday = 7,   // "week-monday": weeks from Monday to Sunday
    QelTimeUnit_Day = 8,          // "day"
    QelTimeUnit_Hour = 9,         // "hour"
    QelTimeUnit_HalfHour = 10,    // "half-hour"
    QelTimeUnit_QuarterHour = 11, // "quarter-hour"
    QelTimeUnit_Minute = 12,      // "minute"
    QelTimeUnit_Second = 13,      // "second"
} QelTimeUnit;

typedef struct QelList_QelTimeUnit_struct *QelList_QelTimeUnit;

QEL_C_BEGIN

extern const char *const QelTimeUnit__moduleDetails;

// A JSON string equal to a unit's key (exactly) gives that unit; anything else, NULL
// included, millennium.
QelTimeUnit QelTimeUnit_makeFromJson(struct json_object *json);
// The unit's key; values outside the enumeration give "millennium".
struct json_object *QelTimeUnit_getJson(QelTimeUnit value);
// The unit's display name ("Week (Sunday–Saturday)"), as a new malloc text; values outside
// the enumeration give "Millennium".
char *QelTimeUnit_getSummary(QelTimeUnit value);
// A new list of the fourteen units in increasing value, with no reference held.
QelList_QelTimeUnit QelTimeUnit_getAllowedValues(void);
// The unit's nominal length in seconds (a year of 365 days, a quarter of 121, a month of
// 30); values outside the enumeration give 1.
int64_t QelTimeUnit_getSeconds(QelTimeUnit value);
bool QelTimeUnit_areEqual(QelTimeUnit a, QelTimeUnit b);
// Whether a is the shorter unit: a > b as unsigned numbers, so that an ascending sort puts
// second first and millennium last (and week-monday before week-sunday).
bool QelTimeUnit_isLessThan(QelTimeUnit a, QelTimeUnit b);
QelTimeUnit QelTimeUnit_makeFromString(const char *text);
char *QelTimeUnit_getString(QelTimeUnit value);
void QelTimeUnit_retain(QelTimeUnit value);
void QelTimeUnit_release(QelTimeUnit value);

QEL_C_END
