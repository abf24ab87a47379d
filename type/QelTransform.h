#pragma once

// QelTransform: a 3D transformation made of a scale, then a rotation, then a translation.
// The record keeps the form its rotation was given in (euler angles, a quaternion, or a
// target point with an up direction) and, beside it, the matching 3x3 rotation matrix.
//
// Matrices are column-major, as GL uniforms take them: element 4c + r of a 4x4 matrix
// holds row r of column c, the translation is in elements 12, 13 and 14, and a point is a
// column vector transformed as M * p. A 3x3 matrix is 9 floats in the same order (3c + r).

#include "type/QelBoolean.h"
#include "type/QelEnum.h"
#include "platform/QelExport.h"
#include "type/QelInteger.h"
#include "type/QelPoint2d.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"
#include "type/QelTransform2d.h"

struct json_object;

// Which member of the transform's rotation union is valid.
typedef QEL_ENUM(QelTransformKind){
    QelTransformKind_Euler = 0,
    QelTransformKind_Quaternion = 1,
    QelTransformKind_Target = 2,
} QelTransformKind;

typedef struct {
    QelPoint3d translation;  // for a target transform, the position it looks from
    float rotation[9];       // the rotation as a 3x3 column-major matrix; never edited alone
    QelPoint3d scale;        // (1, 1, 1) for a target transform
    QelTransformKind kind;
    union {
        QelPoint3d eulerRotation;       // radians about x, y and z
        QelPoint4d quaternionRotation;  // x, y, z, w, of unit length
        struct {
            QelPoint3d target;
            QelPoint3d upDirection;
        };
    };
} QelTransform;

QEL_C_BEGIN

extern const char *const QelTransform__moduleDetails;

// Translation 0, identity rotation (as euler angles 0), scale 1.
QelTransform QelTransform_makeIdentity(void);
// The rotation is Rz(z) * Ry(y) * Rx(x); the angles are stored as given.
QelTransform QelTransform_makeEuler(QelPoint3d translation, QelPoint3d eulerRotation, QelPoint3d scale);
// The quaternion is stored normalized (a zero quaternion gives NaN).
QelTransform QelTransform_makeQuaternion(QelPoint3d translation, QelPoint4d quaternion, QelPoint3d scale);
// Looks from position towards target: the local -z axis points at the target and the
// local +y is the up direction made perpendicular. A target at the position, or an up
// direction along the line of sight, gives NaN in the rotation.
QelTransform QelTransform_makeFromTarget(QelPoint3d position, QelPoint3d target, QelPoint3d upDirection);
// A quaternion transform with the matrix's translation, its column lengths as the scale
// and its normalized columns as the rotation; the bottom row is ignored.
QelTransform QelTransform_makeFromMatrix4x4(const float *matrix);
// An euler transform rotating about z.
QelTransform QelTransform_makeFrom2d(QelTransform2d transform);
QelTransform2d QelTransform_get2d(QelTransform transform);

// The 4x4 matrix T * R * S into out[16].
void QelTransform_getMatrix(QelTransform transform, float *out);
// The rotation as euler angles, a quaternion, or the direction of the local +x axis.
QelPoint3d QelTransform_getEuler(QelTransform transform);
QelPoint4d QelTransform_getQuaternion(QelTransform transform);
QelPoint3d QelTransform_getDirection(QelTransform transform);

void QelTransform_rotationMatrixFromEuler(QelPoint3d euler, float *out);
// The quaternion is used as it is, not normalized.
void QelTransform_rotationMatrixFromQuaternion(QelPoint4d quaternion, float *out);
// The quaternion of the rotation whose matrix has the three basis vectors as its columns
// (basis[0] is the image of x). Undefined for a rotation by half a turn (w = 0).
QelPoint4d QelTransform_quaternionFromBasis(const QelPoint3d basis[3]);

// The axis-aligned bounding rectangle (in x and y) of the rectangle's transformed corners.
QelRectangle QelTransform_transformRectangle(const float *matrix, QelRectangle rectangle);
// The inverse of a translation * rotation * scale matrix with a non-zero scale.
void QelTransform_invertMatrix4x4(const float *matrix, float *out);
// The transform that applies a and then b (always a quaternion transform).
QelTransform QelTransform_composite(QelTransform a, QelTransform b);

// A matrix that shows an image of the given pixel size at whole-pixel positions in a
// viewport whose width spans -1 to 1.
void QelTransform_getBillboardMatrix(QelInteger imageWidth, QelInteger imageHeight, double imageScaleFactor,
                                     QelBoolean preservePhysicalSize, double translationX, double translationY,
                                     QelInteger viewportWidth, QelInteger viewportHeight,
                                     double backingScaleFactor, QelPoint2d referenceCorner, float *out);

// Starts from the identity. An object with "target" gives the target transform (with
// "translation" as the position and "upDirection", default (0, 1, 0)); otherwise
// "quaternionRotation" or else "eulerRotation" gives the rotation, and "translation" and
// "scale" replace those fields. Every member is an array of numbers (missing elements 0);
// a member of any other kind counts as missing. Anything but an object (the text
// "identity" included) gives the identity.
QelTransform QelTransform_makeFromJson(struct json_object *json);
// The text "identity" for a transform within 1e-5 of the identity; otherwise an object of
// "translation", the rotation member of its kind ("quaternionRotation", "eulerRotation",
// or "target" and "upDirection") and "scale" (not for a target transform). Values closer
// to 0 than 2^-23 are written as 0.
struct json_object *QelTransform_getJson(QelTransform transform);
// "identity transform (no change)", or the translation, rotation (euler angles in
// degrees) and scale as HTML.
char *QelTransform_getSummary(QelTransform transform);
QelTransform QelTransform_makeFromString(const char *text);
char *QelTransform_getString(QelTransform transform);
void QelTransform_retain(QelTransform transform);
void QelTransform_release(QelTransform transform);

QEL_C_END

// The point transformed by the 4x4 matrix, with w taken as 1 and no division by w.
static inline QelPoint3d QelTransform_transformPoint(const float *m, QelPoint3d p)
{
    return QelPoint3d_make(((p.x * m[0] + p.y * m[4]) + p.z * m[8]) + m[12],
                           ((p.x * m[1] + p.y * m[5]) + p.z * m[9]) + m[13],
                           ((p.x * m[2] + p.y * m[6]) + p.z * m[10]) + m[14]);
}
