/*
 * Gives the four-float vector its JSON, text, comparison and random forms by instantiating the
 * shared point templates. Object members pass through the real type's functions, and strings
 * convert by way of the JSON functions here.
 */
#include "type/QelPoint4d.h"

#include "type/QelPointForms.hh"

const char *const QelPoint4d__moduleDetails =
    "{ \"title\" : \"4D Point\", "
    "\"description\" : \"A floating-point 4-dimensional Cartesian spatial location.\", "
    "\"keywords\" : [ \"coordinate\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelReal\", \"QelText\" ] }";

QelPoint4d QelPoint4d_makeFromJson(json_object *json)
{
    // Components without input stay 0 and surplus array elements are ignored: [1, 2] gives (1, 2,
    // 0, 0), and [1, 2, 3, 4, 5] gives (1, 2, 3, 4).
    return qel::point::makeFromJson<QelPoint4d, QelReal_makeFromJson>(json);
}

json_object *QelPoint4d_getJson(QelPoint4d value)
{
    return qel::point::getJson<QelPoint4d, QelReal_getJson>(value);
}

char *QelPoint4d_getSummary(QelPoint4d value)
{
    return qel::point::getSummary(value);
}

QelPoint4d QelPoint4d_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelPoint4d_makeFromJson);
}

char *QelPoint4d_getString(QelPoint4d value)
{
    return qel::type::stringFromJson(QelPoint4d_getJson(value));
}

void QelPoint4d_retain(QelPoint4d)
{
}

void QelPoint4d_release(QelPoint4d)
{
}

bool QelPoint4d_areEqual(QelPoint4d a, QelPoint4d b)
{
    return qel::point::areEqual(a, b);
}

bool QelPoint4d_isLessThan(QelPoint4d a, QelPoint4d b)
{
    return qel::point::isLessThan(a, b);
}

QelPoint4d QelPoint4d_random(QelPoint4d minimum, QelPoint4d maximum)
{
    return qel::point::random(minimum, maximum, QelReal_random);
}

QelPoint4d QelPoint4d_randomWithState(unsigned short state[3], QelPoint4d minimum, QelPoint4d maximum)
{
    // The lambda captures the pointer, not a copy of the array, so the draws for x, y, z and w use
    // the caller's state in that order.
    return qel::point::random(minimum, maximum,
                              [state](double a, double b) { return QelReal_randomWithState(state, a, b); });
}
