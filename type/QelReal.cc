/*
 * Converts double values to and from JSON and text, and computes extremes, averages, wrapping and
 * random draws on them. The functions share no state of their own; makeFromString and getString
 * build on the JSON pair, so what that pair reads and writes also decides the text form.
 */
#include "type/QelReal.h"

#include "type/QelInteger.h"
#include "type/list/QelList_QelReal.h"
#include "type/QelText.h"
#include "type/QelTypeProtocol.hh"

#include <float.h>
#include <stdlib.h>

const char *const QelReal__moduleDetails =
    "{ \"title\" : \"Real\", \"description\" : \"A floating-point number.\", "
    "\"keywords\" : [ \"double\", \"float\", \"number\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelList_QelReal\", \"QelInteger\", \"QelText\" ] }";

QelReal QelReal_makeFromJson(json_object *json)
{
    if (!json)
        return 0;
    if (json_object_is_type(json, json_type_double) || json_object_is_type(json, json_type_int))
        return json_object_get_double(json);
    // atof gives 0 for text that doesn't start with a number, so JSON true reads as 0.
    return atof(json_object_get_string(json));
}

json_object *QelReal_getJson(QelReal value)
{
    // JSON numbers have no spelling for NaN or the infinities, hence the strings.
    if (isnan(value))
        return json_object_new_string("nan");
    if (isinf(value))
        return json_object_new_string(value < 0 ? "-inf" : "inf");
    return json_object_new_double(value);
}

char *QelReal_getSummary(QelReal value)
{
    return QelText_format("%g", qel::type::printable(value));
}

QelReal QelReal_min(const QelReal *values, uint64_t count, uint64_t *outIndex)
{
    return qel::type::extremeOf<QelReal>(values, count, outIndex, DBL_MAX, [](QelReal a, QelReal b) { return a < b; });
}

QelReal QelReal_max(const QelReal *values, uint64_t count, uint64_t *outIndex)
{
    return qel::type::extremeOf<QelReal>(values, count, outIndex, -DBL_MAX, [](QelReal a, QelReal b) { return a > b; });
}

QelReal QelReal_average(QelList_QelReal list)
{
    uint64_t count = QelListGetCount_QelReal(list);
    if (count == 0)
        return 0;
    QelReal sum = 0;
    // List positions start at 1, so count itself is the last one.
    for (uint64_t i = 1; i <= count; ++i)
        sum += QelListGetValue_QelReal(list, i);
    return sum / (QelReal)count;
}

QelReal QelReal_wrap(QelReal value, QelReal min, QelReal max)
{
    // With limits 0 and 360, 370 becomes 0 + fmod(10, 360) = 10 and -30 becomes 360 - fmod(30,
    // 360) = 330. A value equal to a limit stays, and NaN fails both comparisons and is returned
    // as it is.
    if (value > max)
        return min + fmod(value - max, max - min);
    if (value < min)
        return max - fmod(min - value, max - min);
    return value;
}

QelReal QelReal_random(QelReal limitA, QelReal limitB)
{
    // With limits 10 and 20, a draw of 0 gives 10 and a draw of 2147483647 gives 20; with the
    // limits swapped the factor is negative and the result stays between them.
    return (QelReal)QelInteger_random(0, 2147483647) / 2147483647.0 * (limitB - limitA) + limitA;
}

QelReal QelReal_randomWithState(unsigned short state[3], QelReal limitA, QelReal limitB)
{
    return (QelReal)QelInteger_randomWithState(state, 0, 2147483647) / 2147483647.0 * (limitB - limitA) + limitA;
}

QelReal QelReal_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelReal_makeFromJson);
}

char *QelReal_getString(QelReal value)
{
    return qel::type::stringFromJson(QelReal_getJson(value));
}

void QelReal_retain(QelReal)
{
}

void QelReal_release(QelReal)
{
}
