#pragma once

// QelPoint3d: a 3D point or vector of three floats, with the vector helpers the
// transforms, shaders and meshes use, and QelBox, an axis-aligned box.

#include "platform/QelExport.h"

#include <math.h>
#include <stdbool.h>

struct json_object;

// Tightly packed: arrays of it are three floats per element.
typedef struct {
    float x;
    float y;
    float z;
} QelPoint3d;

typedef struct {
    QelPoint3d center;
    QelPoint3d size;  // extent along x, y and z
} QelBox;

QEL_C_BEGIN

extern const char *const QelPoint3d__moduleDetails;

// As QelPoint2d_makeFromJson with three components ("x, y, z"; members "x", "y", "z",
// read as JSON numbers).
QelPoint3d QelPoint3d_makeFromJson(struct json_object *json);
// The object {"x", "y", "z"} of JSON numbers.
struct json_object *QelPoint3d_getJson(QelPoint3d value);
// "%g, %g, %g".
char *QelPoint3d_getSummary(QelPoint3d value);
QelPoint3d QelPoint3d_makeFromString(const char *text);
char *QelPoint3d_getString(QelPoint3d value);
void QelPoint3d_retain(QelPoint3d value);
void QelPoint3d_release(QelPoint3d value);

// Every component equal by QelReal_areEqual (NaN never, infinities only to themselves,
// else within 1e-5).
bool QelPoint3d_areEqual(QelPoint3d a, QelPoint3d b);
// Lexicographic: x, then y, then z.
bool QelPoint3d_isLessThan(QelPoint3d a, QelPoint3d b);

QelPoint3d QelPoint3d_random(QelPoint3d minimum, QelPoint3d maximum);
QelPoint3d QelPoint3d_randomWithState(unsigned short state[3], QelPoint3d minimum, QelPoint3d maximum);

QEL_C_END

static inline QelPoint3d QelPoint3d_make(float x, float y, float z)
{
    QelPoint3d p = {x, y, z};
    return p;
}

static inline QelBox QelBox_make(QelPoint3d center, QelPoint3d size)
{
    QelBox b = {center, size};
    return b;
}

static inline QelPoint3d QelPoint3d_add(QelPoint3d a, QelPoint3d b)
{
    return QelPoint3d_make(a.x + b.x, a.y + b.y, a.z + b.z);
}

static inline QelPoint3d QelPoint3d_subtract(QelPoint3d a, QelPoint3d b)
{
    return QelPoint3d_make(a.x - b.x, a.y - b.y, a.z - b.z);
}

static inline QelPoint3d QelPoint3d_multiply(QelPoint3d p, float scalar)
{
    return QelPoint3d_make(p.x * scalar, p.y * scalar, p.z * scalar);
}

static inline float QelPoint3d_magnitude(QelPoint3d p)
{
    return sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
}

// No guard: the zero vector gives NaN components.
static inline QelPoint3d QelPoint3d_normalize(QelPoint3d p)
{
    float m = QelPoint3d_magnitude(p);
    return QelPoint3d_make(p.x / m, p.y / m, p.z / m);
}

static inline QelPoint3d QelPoint3d_crossProduct(QelPoint3d u, QelPoint3d v)
{
    return QelPoint3d_make(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
}
