#pragma once

// QelPoint2d: a 2D point or vector of two floats, and QelRectangle, an axis-aligned
// rectangle given by its center and size, with their intersection and union.

#include "platform/QelExport.h"

#include <stdbool.h>

struct json_object;

typedef struct {
    float x;
    float y;
} QelPoint2d;

// The rectangle's edges are center.x -/+ size.x / 2 and center.y -/+ size.y / 2. Sizes are
// never reordered: a negative width puts the left edge right of the right edge.
typedef struct {
    QelPoint2d center;
    QelPoint2d size;
} QelRectangle;

QEL_C_BEGIN

extern const char *const QelPoint2d__moduleDetails;

// Starts from (0, 0). A JSON string is scanned as "x, y" (the comma right after the
// number, any white space after it; what scans before the first mismatch is kept); an
// array gives x and y from its first two elements; an object its "x" and "y" members (as
// reals, so "nan", "inf" and "-inf" read back); anything else gives (0, 0).
QelPoint2d QelPoint2d_makeFromJson(struct json_object *json);
// The object {"x", "y"}, each member a real's JSON (the strings "nan", "inf", "-inf" for
// non-finite components).
struct json_object *QelPoint2d_getJson(QelPoint2d value);
// "%g, %g".
char *QelPoint2d_getSummary(QelPoint2d value);
QelPoint2d QelPoint2d_makeFromString(const char *text);
char *QelPoint2d_getString(QelPoint2d value);
void QelPoint2d_retain(QelPoint2d value);
void QelPoint2d_release(QelPoint2d value);

// For x and y, the float difference must be strictly below 1e-5 in magnitude: a NaN
// component fails, and so do two equal infinities (their difference is NaN).
bool QelPoint2d_areEqual(QelPoint2d a, QelPoint2d b);
// Lexicographic: x decides unless neither is less, then y.
bool QelPoint2d_isLessThan(QelPoint2d a, QelPoint2d b);

// Each component uniform between the bounds' components (in either order), both included.
QelPoint2d QelPoint2d_random(QelPoint2d minimum, QelPoint2d maximum);
// The same, drawn from the caller's 48-bit state, x first.
QelPoint2d QelPoint2d_randomWithState(unsigned short state[3], QelPoint2d minimum, QelPoint2d maximum);

// The overlap of two rectangles; the all-zero rectangle when they are disjoint, only
// touch, or overlap by no more than 1e-5.
QelRectangle QelPoint2d_rectangleIntersection(QelRectangle rectangle1, QelRectangle rectangle2);
// The smallest rectangle holding both (an all-zero rectangle counts as the point (0, 0)).
QelRectangle QelPoint2d_rectangleUnion(QelRectangle rectangle1, QelRectangle rectangle2);

QEL_C_END

static inline QelPoint2d QelPoint2d_make(float x, float y)
{
    QelPoint2d p = {x, y};
    return p;
}

static inline QelRectangle QelRectangle_make(float centerX, float centerY, float width, float height)
{
    QelRectangle r = {{centerX, centerY}, {width, height}};
    return r;
}
