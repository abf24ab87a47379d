/*
 * One constant table, indexed by the unit's number, answers the conversions to and from JSON keys,
 * the display names and the nominal lengths. Text conversions go through the JSON ones, so both
 * accept and produce the same keys. Nothing here changes after start-up, and units are plain
 * values, so retain and release do nothing.
 */
#include "type/QelTimeUnit.h"

#include "type/list/QelList_QelTimeUnit.h"
#include "type/QelTypeProtocol.hh"

#include <string.h>

const char *const QelTimeUnit__moduleDetails =
    "{ \"title\" : \"Time Unit\", \"description\" : \"A delineation of time.\", \"keywords\" : [ ], "
    "\"version\" : \"1.0.0\", \"dependencies\" : [ \"QelList_QelTimeUnit\" ] }";

namespace {

struct Form {
    const char *key;
    const char *summary;
    // 64 bits wide because a century, 3153600000, already passes the signed 32-bit limit of
    // 2147483647.
    int64_t seconds;
};

constexpr int unitCount = 14;

// Rows carry no unit number, so their order must match the enumeration. Lengths ignore leap days:
// a decade is 3650 days of 86400 seconds, 315360000.
const Form forms[unitCount] = {
    {"millennium", "Millennium", 31536000000},
    {"century", "Century", 3153600000},
    {"decade", "Decade", 315360000},
    {"year", "Year", 31536000},
    {"quarter", "Quarter", 10454400},
    {"month", "Month", 2592000},
    {"week-sunday", "Week (Sunday\u2013Saturday)", 604800},
    {"week-monday", "Week (Monday\u2013Sunday)", 604800},
    {"day", "Day", 86400},
    {"hour", "Hour", 3600},
    {"half-hour", "Half Hour", 1800},
    {"quarter-hour", "Quarter Hour", 900},
    {"minute", "Minute", 60},
    {"second", "Second", 1},
};

}  // namespace

QelTimeUnit QelTimeUnit_makeFromJson(json_object *json)
{
    return (QelTimeUnit)qel::type::valueOfKey(forms, json, QelTimeUnit_Millennium);
}

json_object *QelTimeUnit_getJson(QelTimeUnit value)
{
    return json_object_new_string(qel::type::formOf(forms, value, QelTimeUnit_Millennium).key);
}

char *QelTimeUnit_getSummary(QelTimeUnit value)
{
    return strdup(qel::type::formOf(forms, value, QelTimeUnit_Millennium).summary);
}

QelList_QelTimeUnit QelTimeUnit_getAllowedValues(void)
{
    QelList_QelTimeUnit list = QelListCreate_QelTimeUnit();
    // Relies on the units being numbered from 0 without gaps.
    for (int value = 0; value < unitCount; ++value)
        QelListAppendValue_QelTimeUnit(list, (QelTimeUnit)value);
    return list;
}

int64_t QelTimeUnit_getSeconds(QelTimeUnit value)
{
    // Values outside the enumeration count as the second.
    return qel::type::formOf(forms, value, QelTimeUnit_Second).seconds;
}

bool QelTimeUnit_areEqual(QelTimeUnit a, QelTimeUnit b)
{
    return a == b;
}

bool QelTimeUnit_isLessThan(QelTimeUnit a, QelTimeUnit b)
{
    // Larger numbers are shorter units: minute (12) against hour (9) gives true. Unsigned, -1
    // becomes 4294967295 and sorts before second.
    return (uint32_t)a > (uint32_t)b;
}

QelTimeUnit QelTimeUnit_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelTimeUnit_makeFromJson);
}

char *QelTimeUnit_getString(QelTimeUnit value)
{
    return qel::type::stringFromJson(QelTimeUnit_getJson(value));
}

void QelTimeUnit_retain(QelTimeUnit)
{
}

void QelTimeUnit_release(QelTimeUnit)
{
}
