/*
 * Gives the two-float point its JSON, text, comparison and random forms, and computes the overlap
 * and the enclosing rectangle of two rectangles. The point functions mostly delegate to the
 * qel::point templates, and string conversion goes through the JSON functions here. The rectangle
 * functions turn center and size into edges, combine those, and convert back.
 */
#include "type/QelPoint2d.h"

#include "type/QelPointForms.hh"

#include <math.h>

const char *const QelPoint2d__moduleDetails =
    "{ \"title\" : \"2D Point\", "
    "\"description\" : \"A floating-point 2-dimensional Cartesian spatial location.\", "
    "\"keywords\" : [ \"coordinate\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelReal\", \"QelText\" ] }";

QelPoint2d QelPoint2d_makeFromJson(json_object *json)
{
    // QelReal_makeFromJson reads object members only; array elements go through
    // json_object_get_double and strings through sscanf. The array [3] gives (3, 0).
    return qel::point::makeFromJson<QelPoint2d, QelReal_makeFromJson>(json);
}

json_object *QelPoint2d_getJson(QelPoint2d value)
{
    return qel::point::getJson<QelPoint2d, QelReal_getJson>(value);
}

char *QelPoint2d_getSummary(QelPoint2d value)
{
    return qel::point::getSummary(value);
}

QelPoint2d QelPoint2d_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelPoint2d_makeFromJson);
}

char *QelPoint2d_getString(QelPoint2d value)
{
    return qel::type::stringFromJson(QelPoint2d_getJson(value));
}

void QelPoint2d_retain(QelPoint2d)
{
}

void QelPoint2d_release(QelPoint2d)
{
}

bool QelPoint2d_areEqual(QelPoint2d a, QelPoint2d b)
{
    // The difference in float, so that two equal infinities differ by NaN.
    return fabs((double)(a.x - b.x)) < 1e-5 && fabs((double)(a.y - b.y)) < 1e-5;
}

bool QelPoint2d_isLessThan(QelPoint2d a, QelPoint2d b)
{
    return qel::point::isLessThan(a, b);
}

QelPoint2d QelPoint2d_random(QelPoint2d minimum, QelPoint2d maximum)
{
    return qel::point::random(minimum, maximum, QelReal_random);
}

QelPoint2d QelPoint2d_randomWithState(unsigned short state[3], QelPoint2d minimum, QelPoint2d maximum)
{
    return qel::point::random(minimum, maximum,
                              [state](double a, double b) { return QelReal_randomWithState(state, a, b); });
}

namespace {

struct Edges {
    double left, right, bottom, top;
};

// Dividing by 2.0 carries the sums out in double, so edges are not yet rounded to float. Center x
// 2 with width 4 gives left 0 and right 4.
Edges edgesOf(QelRectangle r)
{
    return {r.center.x - r.size.x / 2.0, r.center.x + r.size.x / 2.0, r.center.y - r.size.y / 2.0,
            r.center.y + r.size.y / 2.0};
}

QelRectangle rectangleOf(double left, double right, double bottom, double top)
{
    return QelRectangle_make((float)((left + right) / 2), (float)((bottom + top) / 2), (float)(right - left),
                             (float)(top - bottom));
}

}  // namespace

QelRectangle QelPoint2d_rectangleIntersection(QelRectangle rectangle1, QelRectangle rectangle2)
{
    Edges e1 = edgesOf(rectangle1), e2 = edgesOf(rectangle2);
    float left1 = (float)e1.left, right1 = (float)e1.right, bottom1 = (float)e1.bottom, top1 = (float)e1.top;
    float left2 = (float)e2.left, right2 = (float)e2.right, bottom2 = (float)e2.bottom, top2 = (float)e2.top;
    const float tolerance = 0.00001f;
    // Touching counts as disjoint: for x ranges 0 to 4 and 4 to 6, 4.00001 > 4 returns the zero
    // rectangle. Ranges 0 to 4 and 3 to 6 pass and leave 3 to 4, so center x 3.5 and width 1.
    if (left2 + tolerance > right1 || left1 + tolerance > right2 || bottom2 + tolerance > top1 ||
        bottom1 + tolerance > top2)
        return QelRectangle_make(0, 0, 0, 0);
    float left = fmaxf(left1, left2), right = fminf(right1, right2);
    float bottom = fmaxf(bottom1, bottom2), top = fminf(top1, top2);
    return QelRectangle_make((left + right) / 2, (bottom + top) / 2, right - left, top - bottom);
}

QelRectangle QelPoint2d_rectangleUnion(QelRectangle rectangle1, QelRectangle rectangle2)
{
    Edges e1 = edgesOf(rectangle1), e2 = edgesOf(rectangle2);
    // Any gap is covered too: x ranges 0 to 4 and 6 to 8 give center x 4 and width 8.
    return rectangleOf(fmin(e1.left, e2.left), fmax(e1.right, e2.right), fmin(e1.bottom, e2.bottom),
                       fmax(e1.top, e2.top));
}
