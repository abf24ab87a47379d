#pragma once

// QelPoint4d: a 4-component vector of floats (x, y, z, w), such as a quaternion or a
// homogeneous point.

#include "platform/QelExport.h"

#include <math.h>
#include <stdbool.h>

struct json_object;

typedef struct {
    float x;
    float y;
    float z;
    float w;
} QelPoint4d;

QEL_C_BEGIN

extern const char *const QelPoint4d__moduleDetails;

// As QelPoint2d_makeFromJson with four components ("x, y, z, w"; members "x", "y", "z",
// "w", read as reals).
QelPoint4d QelPoint4d_makeFromJson(struct json_object *json);
// The object {"x", "y", "z", "w"} of reals' JSON.
struct json_object *QelPoint4d_getJson(QelPoint4d value);
// "%g, %g, %g, %g".
char *QelPoint4d_getSummary(QelPoint4d value);
QelPoint4d QelPoint4d_makeFromString(const char *text);
char *QelPoint4d_getString(QelPoint4d value);
void QelPoint4d_retain(QelPoint4d value);
void QelPoint4d_release(QelPoint4d value);

// Every component equal by QelReal_areEqual.
bool QelPoint4d_areEqual(QelPoint4d a, QelPoint4d b);
// Lexicographic: x, y, z, then w.
bool QelPoint4d_isLessThan(QelPoint4d a, QelPoint4d b);

QelPoint4d QelPoint4d_random(QelPoint4d minimum, QelPoint4d maximum);
QelPoint4d QelPoint4d_randomWithState(unsigned short state[3], QelPoint4d minimum, QelPoint4d maximum);

QEL_C_END

static inline QelPoint4d QelPoint4d_make(float x, float y, float z, float w)
{
    QelPoint4d p = {x, y, z, w};
    return p;
}

static inline QelPoint4d QelPoint4d_multiply(QelPoint4d p, float scalar)
{
    return QelPoint4d_make(p.x * scalar, p.y * scalar, p.z * scalar, p.w * scalar);
}

// No guard: the zero vector gives NaN components.
static inline QelPoint4d QelPoint4d_normalize(QelPoint4d p)
{
    float m = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z + p.w * p.w);
    return QelPoint4d_make(p.x / m, p.y / m, p.z / m, p.w / m);
}
