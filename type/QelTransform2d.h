#pragma once

// QelTransform2d: a 2D transformation made of a scale, then a rotation, then a
// translation.

#include "platform/QelExport.h"
#include "type/QelPoint2d.h"

struct json_object;

typedef struct {
    QelPoint2d translation;
    double rotation;  // radians, positive from +x towards +y
    QelPoint2d scale;
} QelTransform2d;

QEL_C_BEGIN

extern const char *const QelTransform2d__moduleDetails;

// Translation (0, 0), rotation 0, scale (1, 1).
QelTransform2d QelTransform2d_makeIdentity(void);
QelTransform2d QelTransform2d_make(QelPoint2d translation, double rotation, QelPoint2d scale);

// Starts from the identity; an object's "rotation" (a number) and "translation" and
// "scale" (arrays [x, y], missing elements 0) replace those fields. A member of the wrong
// kind counts as missing; anything but an object (the text "identity" included) gives
// the identity.
QelTransform2d QelTransform2d_makeFromJson(struct json_object *json);
// The text "identity" for a transform within 1e-5 of the identity in translation, rotation and scale;
// otherwise {"translation": [x, y], "rotation": radians, "scale": [x, y]}.
struct json_object *QelTransform2d_getJson(QelTransform2d transform);
// "identity transform (no change)", or the translation, the rotation in degrees and the
// scale as HTML.
char *QelTransform2d_getSummary(QelTransform2d transform);
QelTransform2d QelTransform2d_makeFromString(const char *text);
char *QelTransform2d_getString(QelTransform2d transform);
void QelTransform2d_retain(QelTransform2d transform);
void QelTransform2d_release(QelTransform2d transform);

QEL_C_END
