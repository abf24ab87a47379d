/*
 * Gives the three-float point its JSON, text, comparison and random forms through the shared point
 * templates. Object members are read and written as plain JSON numbers, and both string
 * conversions go by way of the JSON functions here.
 */
#include "type/QelPoint3d.h"

#include "type/QelPointForms.hh"

const char *const QelPoint3d__moduleDetails =
    "{ \"title\" : \"3D Point\", "
    "\"description\" : \"A floating-point 3-dimensional Cartesian spatial location.\", "
    "\"keywords\" : [ \"coordinate\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelBoolean\", \"QelReal\", \"QelText\" ] }";

namespace {

// Members are read as JSON numbers (a string member reads as the number it starts with).
double numberOf(json_object *json)
{
    // The wrapper has exactly the signature that the ReadMember template parameter demands; a
    // function whose parameter is a pointer to const would not convert to it.
    return json_object_get_double(json);
}

}  // namespace

QelPoint3d QelPoint3d_makeFromJson(json_object *json)
{
    return qel::point::makeFromJson<QelPoint3d, numberOf>(json);
}

json_object *QelPoint3d_getJson(QelPoint3d value)
{
    return qel::point::getJson<QelPoint3d, json_object_new_double>(value);
}

char *QelPoint3d_getSummary(QelPoint3d value)
{
    return qel::point::getSummary(value);
}

QelPoint3d QelPoint3d_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelPoint3d_makeFromJson);
}

char *QelPoint3d_getString(QelPoint3d value)
{
    return qel::type::stringFromJson(QelPoint3d_getJson(value));
}

void QelPoint3d_retain(QelPoint3d)
{
}

void QelPoint3d_release(QelPoint3d)
{
}

bool QelPoint3d_areEqual(QelPoint3d a, QelPoint3d b)
{
    // Stops at the first unequal component. Unlike the 2D comparison, which subtracts, this lets a
    // point with an infinite component equal itself.
    return qel::point::areEqual(a, b);
}

bool QelPoint3d_isLessThan(QelPoint3d a, QelPoint3d b)
{
    return qel::point::isLessThan(a, b);
}

QelPoint3d QelPoint3d_random(QelPoint3d minimum, QelPoint3d maximum)
{
    return qel::point::random(minimum, maximum, QelReal_random);
}

QelPoint3d QelPoint3d_randomWithState(unsigned short state[3], QelPoint3d minimum, QelPoint3d maximum)
{
    return qel::point::random(minimum, maximum,
                              [state](double a, double b) { return QelReal_randomWithState(state, a, b); });
}
