#pragma once

// The protocol forms that the point types share (C++ only): a point is handled as its
// array of float components, x, y, z, w in order.

#include "type/QelReal.h"
#include "type/QelText.h"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <stdio.h>
#include <string.h>

#include <array>

namespace qel::point {

template <class Point>
constexpr size_t countOf = sizeof(Point) / sizeof(float);

template <class Point>
using Components = std::array<float, countOf<Point>>;

template <class Point>
Components<Point> componentsOf(Point point)
{
    static_assert(sizeof(Point) == sizeof(Components<Point>));
    Components<Point> c;
    memcpy(c.data(), &point, sizeof point);
    return c;
}

template <class Point>
Point pointOf(const Components<Point> &c)
{
    Point point;
    memcpy(&point, c.data(), sizeof point);
    return point;
}

inline constexpr const char *componentNames[] = {"x", "y", "z", "w"};

// Scans up to `count` (2 to 4) comma-separated numbers straight into out; the numbers
// before the first mismatch are stored, the rest are left as they are.
inline void scanComponents(const char *text, float *out, size_t count)
{
    if (count == 2)
        sscanf(text, "%20g, %20g", &out[0], &out[1]);
    else if (count == 3)
        sscanf(text, "%20g, %20g, %20g", &out[0], &out[1], &out[2]);
    else
        sscanf(text, "%20g, %20g, %20g, %20g", &out[0], &out[1], &out[2], &out[3]);
}

// _makeFromJson: a string's numbers, an array's leading numbers, or an object's named
// members (each read with ReadMember), over all-zero components. A number beyond the float
// range is the largest float of its sign (qel::type::floatOf).
template <class Point, double (*ReadMember)(json_object *)>
Point makeFromJson(json_object *json)
{
    Components<Point> c{};
    if (json_object_is_type(json, json_type_string)) {
        scanComponents(json_object_get_string(json), c.data(), c.size());
    } else if (json_object_is_type(json, json_type_array)) {
        size_t n = json_object_array_length(json);
        for (size_t i = 0; i < c.size() && i < n; ++i)
            c[i] = qel::type::floatOf(json_object_get_double(json_object_array_get_idx(json, i)));
    } else {
        for (size_t i = 0; i < c.size(); ++i) {
            json_object *member;
            if (json_object_object_get_ex(json, componentNames[i], &member))
                c[i] = qel::type::floatOf(ReadMember(member));
        }
    }
    return pointOf<Point>(c);
}

// _getJson: an object of the named components, each made by MakeMember.
template <class Point, json_object *(*MakeMember)(double)>
json_object *getJson(Point point)
{
    Components<Point> c = componentsOf(point);
    json_object *json = json_object_new_object();
    for (size_t i = 0; i < c.size(); ++i)
        json_object_object_add(json, componentNames[i], MakeMember(c[i]));
    return json;
}

// _getSummary: the components with "%g", separated by ", ".
template <class Point>
char *getSummary(Point point)
{
    Components<Point> c = componentsOf(point);
    auto p = [&](size_t i) { return qel::type::printable(c[i]); };
    if constexpr (c.size() == 2)
        return QelText_format("%g, %g", p(0), p(1));
    else if constexpr (c.size() == 3)
        return QelText_format("%g, %g, %g", p(0), p(1), p(2));
    else
        return QelText_format("%g, %g, %g, %g", p(0), p(1), p(2), p(3));
}

// QelReal_areEqual on each pair of components, x first.
template <class Point>
bool areEqual(Point a, Point b)
{
    Components<Point> ca = componentsOf(a), cb = componentsOf(b);
    for (size_t i = 0; i < ca.size(); ++i)
        if (!QelReal_areEqual(ca[i], cb[i]))
            return false;
    return true;
}

// Lexicographic: the first component in which one point is less than the other decides.
template <class Point>
bool isLessThan(Point a, Point b)
{
    Components<Point> ca = componentsOf(a), cb = componentsOf(b);
    for (size_t i = 0; i < ca.size(); ++i) {
        if (QelReal_isLessThan(ca[i], cb[i]))
            return true;
        if (QelReal_isLessThan(cb[i], ca[i]))
            return false;
    }
    return false;
}

// Each component drawn in turn, x first, between the bounds' components.
template <class Point, class Draw>
Point random(Point minimum, Point maximum, Draw draw)
{
    Components<Point> lo = componentsOf(minimum), hi = componentsOf(maximum), c;
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = (float)draw(lo[i], hi[i]);
    return pointOf<Point>(c);
}

}  // namespace qel::point
