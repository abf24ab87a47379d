#pragma once

// QelTime: the date-time port value, a double count of seconds since 2001-01-01 00:00:00
// UTC (negative before it; NaN for no valid time), with the clock, local calendar fields,
// parsing and formatting of date-time texts, rounding to unit boundaries, and comparisons
// with a tolerance and by time of day.
//
// Calendar fields are local: they follow the process's time zone (TZ). A time breaks into
// fields at the whole second at or before it, so a fraction before 1970 stays in its own
// second. Texts are read and written with the C library's locales, chosen by the process's
// current locale identifier (see QelTextServices.hh).

#include "type/QelEnum.h"
#include "platform/QelExport.h"
#include "type/QelReal.h"
#include "type/QelText.h"
#include "type/QelTimeUnit.h"

#include <locale.h>
#include <stdbool.h>
#include <stdint.h>

struct json_object;

typedef double QelTime;
typedef struct QelList_QelTime_struct *QelList_QelTime;

// Day of the week, 0 Sunday to 6 Saturday.
typedef QEL_ENUM(QelWeekday){
    QelWeekday_Sunday = 0,
    QelWeekday_Monday = 1,
    QelWeekday_Tuesday = 2,
    QelWeekday_Wednesday = 3,
    QelWeekday_Thursday = 4,
    QelWeekday_Friday = 5,
    QelWeekday_Saturday = 6,
} QelWeekday;

// The date-time text formats. D, T and TA stand for the locale's date, time and 12-hour
// time formats.
typedef QEL_ENUM(QelTimeFormat){
    QelTimeFormat_DateTimeSortable = 0,       // "%Y-%m-%d %H:%M:%SZ", always in UTC
    QelTimeFormat_DateTime12 = 1,             // D TA
    QelTimeFormat_DateTime24 = 2,             // D T
    QelTimeFormat_DateTextTime12 = 3,         // "%b %e, %Y " TA
    QelTimeFormat_DateTextTime24 = 4,         // "%b %e, %Y " T
    QelTimeFormat_DateTextWithDayTime12 = 5,  // "%A, %B %e, %Y " TA
    QelTimeFormat_DateTextWithDayTime24 = 6,  // "%A, %B %e, %Y " T
    QelTimeFormat_Date = 7,                   // D
    QelTimeFormat_DateText = 8,               // "%b %e, %Y"
    QelTimeFormat_DateTextWithDay = 9,        // "%A, %B %e, %Y"
    QelTimeFormat_Time12 = 10,                // TA
    QelTimeFormat_Time24 = 11,                // T
} QelTimeFormat;

// How QelTime_round picks a boundary.
typedef QEL_ENUM(QelRoundingMethod){
    QelRoundingMethod_Nearest = 0,
    QelRoundingMethod_Down = 1,  // the boundary at or before the time
    QelRoundingMethod_Up = 2,    // the boundary at or after the time
} QelRoundingMethod;

QEL_C_BEGIN

extern const char *const QelTime__moduleDetails;
// Seconds from 1970-01-01 to 2001-01-01 UTC: a Unix time is a QelTime plus this.
extern const int32_t QelUnixTimeOffset;

// Type protocol.

// The JSON value read as a double; NULL gives 0.
QelTime QelTime_makeFromJson(struct json_object *json);
struct json_object *QelTime_getJson(QelTime time);
// "YYYY-MM-DD hh:mm:ss.ss" in local time, or "(unknown)" when the time has no local date.
char *QelTime_getSummary(QelTime time);
QelTime QelTime_makeFromString(const char *text);
char *QelTime_getString(QelTime time);
void QelTime_retain(QelTime time);
void QelTime_release(QelTime time);
// Exact equality (NaN equals nothing) and order.
bool QelTime_areEqual(QelTime a, QelTime b);
bool QelTime_isLessThan(QelTime a, QelTime b);

// Clock and calendar.

QelTime QelTime_getCurrent(void);
// Splits a time into local calendar fields; any output may be NULL. dayOfYear counts from
// 1, week is the ISO 8601 week number, second is in [0, 60) with the time's fraction.
// False, with nothing written, when the time has no local date (NaN, infinities, years
// the C library cannot hold).
bool QelTime_getComponents(QelTime time, int64_t *year, int64_t *dayOfYear, int64_t *month, int64_t *dayOfMonth,
                           int64_t *week, QelWeekday *dayOfWeek, int64_t *hour, int64_t *minute, double *second);
// The time of local calendar fields. Fields out of range carry over (month 13 is January
// of the next year, day 0 the last day of the month before, minute 60 the next hour); a
// local time that daylight saving skips or repeats is resolved by the C library. Any year
// is accepted. NaN when the C library cannot convert the fields.
QelTime QelTime_make(int64_t year, int64_t month, int64_t dayOfMonth, int64_t hour, int64_t minute, double second);
bool QelTime_isLeapYear(int64_t year);

// Parsing. Every parser gives NaN for NULL or empty text and for text that matches none of
// its formats; white space may follow the match, nothing else. Texts with a "Z" or
// "+00:00" zone are UTC, a numeric offset is applied, the RFC 822 zone names (UT, GMT,
// EST, EDT, CST, CDT, MST, MDT, PST, PDT) are applied, and other texts are local time. A
// text without a year is in 2000.

// "%a, %d %b %Y %T %z", "%a, %d %b %Y %T %Z" or "%a, %d %b %Y %R %Z", with English names.
QelTime QelTime_makeFromRFC822(const char *text);
// "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%SZ", "%Y-%m-%dT%H:%M:%S+00:00" or
// "%Y-%m-%d %H:%M:%S+00:00".
QelTime QelTime_makeFromISO8601(const char *text);
// The formats of QelTimeFormat in the current locale (the locale's date format tried with a
// two-digit year first), read with that locale's names.
QelTime QelTime_makeFromUnknownFormat(const char *text);

// Formatting.

// QelTime_formatWithLocale in the current locale.
QelText QelTime_format(QelTimeFormat format, QelTime time);
// A new text of the time in the format (format 0 in UTC, the others in local time) with
// the locale of the identifier ("de_DE": the C library's "de_DE.UTF-8", then "de_DE"; the C
// locale when neither exists or the identifier is no plain locale name). NULL for an
// unknown format or a time that has no date; the empty text when the text would pass 1023
// bytes.
QelText QelTime_formatWithLocale(QelTimeFormat format, const char *localeIdentifier, QelTime time);
// The strftime/strptime text of a format in a locale, as a new malloc text; NULL for an
// unknown format.
char *QelTime_stringForFormat(QelTimeFormat format, locale_t locale);
// Turns the four-digit year directives of a format text into two-digit ones, in place
// (every 'Y' becomes 'y').
void QelTime_changeTo2DigitYear(char *format);

// Rounding.

// The time moved to a boundary of the unit in the local calendar: the local midnight that
// starts the unit for units of a day or longer (weeks from Sunday or Monday), the local
// hour, half hour, quarter hour or minute, or the whole second. Nearest looks only at the
// next finer field for calendar units (June stays in its year, July goes to the next) and
// rounds halves down, except the second, which rounds halves away from zero. NaN when the
// time has no local date; the time itself for a unit or method out of range.
QelTime QelTime_round(QelTime time, QelTimeUnit unit, QelRoundingMethod method);

// Comparisons.

// Whether all the list's times lie within tolerance units (of the unit's nominal length)
// of each other; false when any is NaN; true for an empty list.
bool QelTime_areEqualWithinTolerance(QelList_QelTime times, QelTimeUnit unit, QelReal tolerance);
// The second of the UTC day, in [0, 86400).
QelTime QelTime_removeDate(QelTime time);
// The same for the times of day (UTC), measured round the clock: 23:59:50 and 00:00:05 are
// 15 seconds apart; equal when they all fit in a span of tolerance units.
bool QelTime_areTimesOfDayEqualWithinTolerance(QelList_QelTime times, QelTimeUnit unit, QelReal tolerance);
// Whether a's time of day comes before b's, with the day starting at startOfDay's time of
// day and running round to the next.
bool QelTime_isTimeOfDayLessThan(QelTime a, QelTime b, QelTime startOfDay);

QEL_C_END

