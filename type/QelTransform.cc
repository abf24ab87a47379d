/*
 * Builds, converts and serializes 3D transforms, which are plain values holding a translation, a
 * scale and a rotation in two forms: the one it was given in and the matching 3x3 matrix. The make
 * functions fill both forms together. Building a 4x4 matrix takes the rotation from the 3x3 one,
 * while the euler and quaternion getters go by the transform's kind and convert when another form
 * is stored. Composition multiplies 4x4 matrices and splits the product back into a transform.
 * JSON input ends in the same make functions, and the string functions go through JSON. No state
 * is kept between calls.
 */
#include "type/QelTransform.h"

#include "type/QelReal.h"
#include "type/QelText.h"
#include "type/QelTransformForms.hh"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

using qel::type::printable;

// Adjacent literals join into one JSON object, so each line but the last has to end with its own
// comma.
const char *const QelTransform__moduleDetails =
    "{ \"title\" : \"3D Transform\", "
    "\"description\" : \"A 3D transformation (scale, rotation, translation).\", "
    "\"keywords\" : [ ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelInteger\", \"QelPoint3d\", \"QelPoint4d\", \"QelText\", \"QelTransform2d\" ] }";

namespace {

const float identityMatrix3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A transform with every field zero, so that the rotation union's unused members are zero.
QelTransform blank()
{
    QelTransform t;
    memset(&t, 0, sizeof t);
    return t;
}

// Euler angles of a unit quaternion: products in float, the rest in double.
QelPoint3d QelTransform_eulerFromQuaternion(QelPoint4d q)
{
    // Undoes Rz * Ry * Rx: the two arguments are matrix elements 5 and 8 in quaternion terms,
    // cos(y) * sin(x) and cos(y) * cos(x). A quarter turn about z, (0, 0, 0.7071, 0.7071), gives x
    // = atan2(0, 1) = 0 and, below, z = atan2(1, 0) = pi/2.
    double x = atan2(2.0 * ((double)(q.w * q.x) + (double)(q.y * q.z)), 1 - 2.0 * ((double)(q.x * q.x) + (double)(q.y * q.y)));
    double s = 2.0 * ((double)(q.w * q.y) - (double)(q.z * q.x));
    // Rounding can push s just past 1 or -1, where asin gives NaN, so it is clamped first. y stays
    // within -pi/2 to pi/2, and a y angle from outside that range comes back as a different triple
    // for the same rotation.
    double y = asin(fmax(-1.0, fmin(1.0, s)));
    double z = atan2(2.0 * ((double)(q.w * q.z) + (double)(q.x * q.y)), 1 - 2.0 * ((double)(q.y * q.y) + (double)(q.z * q.z)));
    return QelPoint3d_make((float)x, (float)y, (float)z);
}

// Multiplies out the half-angle quaternions of z, y and x in that order, to agree with
// QelTransform_rotationMatrixFromEuler. For e = (0, 0, pi/2), cZ and sZ are both 0.7071 and the
// result is (0, 0, 0.7071, 0.7071).
QelPoint4d QelTransform_quaternionFromEuler(QelPoint3d e)
{
    double cX = cos(e.x / 2.0), sX = sin(e.x / 2.0);
    double cY = cos(e.y / 2.0), sY = sin(e.y / 2.0);
    double cZ = cos(e.z / 2.0), sZ = sin(e.z / 2.0);
    QelPoint4d q = QelPoint4d_make((float)(cZ * sX * cY - sZ * cX * sY), (float)(cZ * cX * sY + sZ * sX * cY),
                                   (float)(sZ * cX * cY - cZ * sX * sY), (float)(cZ * cX * cY + sZ * sX * sY));
    // Each component was rounded to float on its own, so the length is brought back to 1.
    return QelPoint4d_normalize(q);
}

// The quaternion of a 3x3 rotation matrix, from its largest diagonal term.
QelPoint4d QelTransform_quaternionFromMatrix(const float *m)
{
    // t is four times the square of the component solved for. The conditions of each branch keep
    // it at 1 or more, so the square root and the division at the end stay well defined even for
    // half a turn. The diagonal (1, -1, -1) has m[8] < 0 and m[0] > m[4], so t = 4 and q = (4, 0,
    // 0, 0).
    float t;
    QelPoint4d q;
    if (m[8] < 0) {
        if (m[0] > m[4]) {
            t = 1 + m[0] - m[4] - m[8];
            q = QelPoint4d_make(t, m[1] + m[3], m[6] + m[2], m[5] - m[7]);
        } else {
            t = 1 - m[0] + m[4] - m[8];
            q = QelPoint4d_make(m[1] + m[3], t, m[5] + m[7], m[6] - m[2]);
        }
    } else {
        if (m[0] < -m[4]) {
            t = 1 - m[0] - m[4] + m[8];
            q = QelPoint4d_make(m[6] + m[2], m[5] + m[7], t, m[1] - m[3]);
        } else {
            t = 1 + m[0] + m[4] + m[8];
            q = QelPoint4d_make(m[5] - m[7], m[6] - m[2], m[1] - m[3], t);
        }
    }
    // q is still the unit quaternion times 4c, where c is the chosen component and t = 4c^2, so
    // 0.5 / sqrt(t) is the factor that removes it. With t = 4 it is 0.25, and (4, 0, 0, 0) becomes
    // (1, 0, 0, 0).
    return QelPoint4d_multiply(q, (float)(0.5 / sqrt((double)t)));
}

// In the column-major layout this computes b * a, so the result applies a to a point first and b
// second. Elements of out are written while a and b are still being read, so out must be a
// separate array.
void QelTransform_multiplyMatrices4x4(const float *a, const float *b, float *out)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[4 * i + k] * b[4 * k + j];
            out[4 * i + j] = sum;
        }
}

// A real truncated toward zero, kept within the integers (NaN gives 0).
QelInteger truncated(double value)
{
    if (isnan(value))
        return 0;
    // As a double this literal rounds to 2^63, one more than INT64_MAX, so >= catches the first
    // value whose cast would be undefined. Infinities end at the two limits.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return (QelInteger)value;
}

}  // namespace

// Writes the images of x, y and z under Rz * Ry * Rx as three columns. For e = (0, 0, pi/2) the
// first column is about (0, 1, 0): +x turns to +y.
void QelTransform_rotationMatrixFromEuler(QelPoint3d e, float *out)
{
    double x = e.x, y = e.y, z = e.z;
    double cX = cos(x), sX = sin(x);
    double cY = cos(y), sY = sin(y);
    double cZ = cos(z), sZ = sin(z);
    out[0] = (float)(cY * cZ);
    out[1] = (float)(cY * sZ);
    out[2] = (float)(-sY);
    out[3] = (float)(cZ * sX * sY - cX * sZ);
    out[4] = (float)(cX * cZ + sX * sY * sZ);
    out[5] = (float)(cY * sX);
    out[6] = (float)(cX * cZ * sY + sX * sZ);
    out[7] = (float)(-cZ * sX + cX * sY * sZ);
    out[8] = (float)(cX * cY);
}

// Needs a unit quaternion, because the diagonal formulas assume a squared length of 1: (0, 0, 2,
// 0) would give out[0] = 1 - 2 * 4 = -7. The signs of the w terms fit column-major order; swapping
// them would give the transpose, which turns the opposite way.
void QelTransform_rotationMatrixFromQuaternion(QelPoint4d q, float *out)
{
    float x = q.x, y = q.y, z = q.z, w = q.w;
    out[0] = (float)(1 - 2.0 * (y * y + z * z));
    out[1] = (float)(2.0 * (x * y + w * z));
    out[2] = (float)(2.0 * (x * z - w * y));
    out[3] = (float)(2.0 * (x * y - w * z));
    out[4] = (float)(1 - 2.0 * (x * x + z * z));
    out[5] = (float)(2.0 * (y * z + w * x));
    out[6] = (float)(2.0 * (x * z + w * y));
    out[7] = (float)(2.0 * (y * z - w * x));
    out[8] = (float)(1 - 2.0 * (x * x + y * y));
}

QelPoint4d QelTransform_quaternionFromBasis(const QelPoint3d basis[3])
{
    // The basis vectors are the rotation matrix's columns: b[3c + r] is row r of column c.
    const float b[9] = {basis[0].x, basis[0].y, basis[0].z, basis[1].x, basis[1].y,
                        basis[1].z, basis[2].x, basis[2].y, basis[2].z};
    // The diagonal sums to 4w^2 - 1, which yields w, and each difference of mirrored elements is
    // 4w times one component. A quarter turn about z has b[0] = b[4] = 0 and b[8] = 1, so w =
    // sqrt(2) / 2 and z = 2 / 2.828 = 0.7071.
    float w = (float)(sqrt((double)(b[0] + 1 + b[4] + b[8])) / 2);
    float w4 = 4 * w;
    return QelPoint4d_make((b[5] - b[7]) / w4, (b[6] - b[2]) / w4, (b[1] - b[3]) / w4, w);
}

QelTransform QelTransform_makeIdentity(void)
{
    QelTransform t = blank();
    t.scale = QelPoint3d_make(1, 1, 1);
    // The euler angles keep the zeros from blank, which agree with this matrix.
    memcpy(t.rotation, identityMatrix3, sizeof t.rotation);
    t.kind = QelTransformKind_Euler;
    return t;
}

QelTransform QelTransform_makeEuler(QelPoint3d translation, QelPoint3d eulerRotation, QelPoint3d scale)
{
    QelTransform t = blank();
    t.translation = translation;
    t.scale = scale;
    t.kind = QelTransformKind_Euler;
    t.eulerRotation = eulerRotation;
    // The matrix has to be filled along with the angles: getMatrix reads only the matrix, getEuler
    // only the angles.
    QelTransform_rotationMatrixFromEuler(eulerRotation, t.rotation);
    return t;
}

QelTransform QelTransform_makeQuaternion(QelPoint3d translation, QelPoint4d quaternion, QelPoint3d scale)
{
    QelTransform t = blank();
    t.translation = translation;
    t.scale = scale;
    t.kind = QelTransformKind_Quaternion;
    // Normalized before the matrix is built, since that step relies on unit length.
    t.quaternionRotation = QelPoint4d_normalize(quaternion);
    QelTransform_rotationMatrixFromQuaternion(t.quaternionRotation, t.rotation);
    return t;
}

QelTransform QelTransform_makeFromTarget(QelPoint3d position, QelPoint3d target, QelPoint3d upDirection)
{
    // n points from the target back to the position, because local -z is the axis that faces the
    // target. From (0, 0, 5) to the origin with up (0, 1, 0), n = (0, 0, 1), u = (1, 0, 0) and v =
    // (0, 1, 0): no rotation.
    QelPoint3d n = QelPoint3d_normalize(QelPoint3d_subtract(position, target));
    QelPoint3d u = QelPoint3d_normalize(QelPoint3d_crossProduct(upDirection, n));
    // n and u are perpendicular unit vectors, so v has unit length without normalizing.
    QelPoint3d v = QelPoint3d_crossProduct(n, u);
    QelTransform t = blank();
    const float columns[9] = {u.x, u.y, u.z, v.x, v.y, v.z, n.x, n.y, n.z};
    memcpy(t.rotation, columns, sizeof t.rotation);
    t.translation = position;
    t.scale = QelPoint3d_make(1, 1, 1);
    t.kind = QelTransformKind_Target;
    t.target = target;
    t.upDirection = upDirection;
    return t;
}

QelTransform QelTransform_makeFromMatrix4x4(const float *m)
{
    QelTransform t = blank();
    float lengths[3];
    for (int c = 0; c < 3; ++c) {
        QelPoint3d column = QelPoint3d_make(m[4 * c], m[4 * c + 1], m[4 * c + 2]);
        // A column's length is its scale, and dividing by it leaves the rotation: (0, 2, 0) gives
        // scale 2 and column (0, 1, 0). The scale is never negative, and a zero column gives NaN
        // from 0 / 0.
        float length = lengths[c] = QelPoint3d_magnitude(column);
        t.rotation[3 * c] = column.x / length;
        t.rotation[3 * c + 1] = column.y / length;
        t.rotation[3 * c + 2] = column.z / length;
    }
    t.scale = QelPoint3d_make(lengths[0], lengths[1], lengths[2]);
    // Has to follow the loop, as the conversion expects columns with the scale already divided
    // out.
    t.quaternionRotation = QelTransform_quaternionFromMatrix(t.rotation);
    t.kind = QelTransformKind_Quaternion;
    t.translation = QelPoint3d_make(m[12], m[13], m[14]);
    return t;
}

QelTransform QelTransform_makeFrom2d(QelTransform2d t2)
{
    // The z translation of 0 and z scale of 1 leave z as it is. The angle narrows from double to
    // float.
    return QelTransform_makeEuler(QelPoint3d_make(t2.translation.x, t2.translation.y, 0),
                                  QelPoint3d_make(0, 0, (float)t2.rotation),
                                  QelPoint3d_make(t2.scale.x, t2.scale.y, 1));
}

QelTransform2d QelTransform_get2d(QelTransform t)
{
    // Turns about x and y are dropped; only the z euler angle survives, whatever form the rotation
    // is stored in.
    return QelTransform2d_make(QelPoint2d_make(t.translation.x, t.translation.y), QelTransform_getEuler(t).z,
                               QelPoint2d_make(t.scale.x, t.scale.y));
}

void QelTransform_getMatrix(QelTransform t, float *out)
{
    const float scale[3] = {t.scale.x, t.scale.y, t.scale.z};
    for (int c = 0; c < 3; ++c) {
        // Multiplying whole columns gives R * S, so the scale acts along the local axes before the
        // rotation. Multiplying rows would apply it afterwards.
        for (int r = 0; r < 3; ++r)
            out[4 * c + r] = t.rotation[3 * c + r] * scale[c];
        out[4 * c + 3] = 0;
    }
    out[12] = t.translation.x;
    out[13] = t.translation.y;
    out[14] = t.translation.z;
    out[15] = 1;
}

// A target transform holds its rotation only as its matrix: the other forms are derived
// from that.
QelPoint3d QelTransform_getEuler(QelTransform t)
{
    switch (t.kind) {
    case QelTransformKind_Euler:
        return t.eulerRotation;
    case QelTransformKind_Quaternion:
        return QelTransform_eulerFromQuaternion(t.quaternionRotation);
    default:
        return QelTransform_eulerFromQuaternion(QelTransform_quaternionFromMatrix(t.rotation));
    }
}

QelPoint4d QelTransform_getQuaternion(QelTransform t)
{
    switch (t.kind) {
    case QelTransformKind_Euler:
        // Works from half angles, so a full turn, z = 2 * pi, gives w = cos(pi) = -1. That is the
        // same rotation as w = 1 with the opposite sign.
        return QelTransform_quaternionFromEuler(t.eulerRotation);
    case QelTransformKind_Quaternion:
        return t.quaternionRotation;
    default:
        return QelTransform_quaternionFromMatrix(t.rotation);
    }
}

// Turns (1, 0, 0) by a transform rebuilt without translation or scale, since transformPoint would
// otherwise shift and stretch the direction. The target form reads the same vector straight from
// the first column of its matrix.
QelPoint3d QelTransform_getDirection(QelTransform t)
{
    QelPoint3d zero = QelPoint3d_make(0, 0, 0), one = QelPoint3d_make(1, 1, 1);
    QelTransform rotationOnly;
    if (t.kind == QelTransformKind_Euler)
        rotationOnly = QelTransform_makeEuler(zero, t.eulerRotation, one);
    else if (t.kind == QelTransformKind_Quaternion)
        rotationOnly = QelTransform_makeQuaternion(zero, t.quaternionRotation, one);
    else
        return QelPoint3d_make(t.rotation[0], t.rotation[1], t.rotation[2]);
    float m[16];
    QelTransform_getMatrix(rotationOnly, m);
    return QelTransform_transformPoint(m, QelPoint3d_make(1, 0, 0));
}

QelRectangle QelTransform_transformRectangle(const float *matrix, QelRectangle r)
{
    float left = (float)(r.center.x - r.size.x / 2.0), right = (float)(r.center.x + r.size.x / 2.0);
    float bottom = (float)(r.center.y - r.size.y / 2.0), top = (float)(r.center.y + r.size.y / 2.0);
    // After a turn any corner can be the outermost, so all four are transformed. A 2 by 2 square
    // turned by 45 degrees reaches sqrt(2) each way, giving a size of about 2.83.
    const QelPoint3d corners[4] = {QelPoint3d_make(left, top, 0), QelPoint3d_make(right, top, 0),
                                   QelPoint3d_make(left, bottom, 0), QelPoint3d_make(right, bottom, 0)};
    // Start from empty bounds, which the first corner's coordinates replace.
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (const QelPoint3d &corner : corners) {
        QelPoint3d p = QelTransform_transformPoint(matrix, corner);
        minX = fminf(minX, p.x);
        maxX = fmaxf(maxX, p.x);
        minY = fminf(minY, p.y);
        maxY = fmaxf(maxY, p.y);
    }
    // The sums and differences are taken in double, so two large floats cannot overflow before the
    // halving.
    return QelRectangle_make((float)(((double)minX + maxX) / 2), (float)(((double)minY + maxY) / 2),
                             (float)((double)maxX - minX), (float)((double)maxY - minY));
}

// Builds the inverse by undoing the translation, then the rotation, then the scale. out is written
// only by the last multiplication, after every read of m, so both may be the same array.
void QelTransform_invertMatrix4x4(const float *m, float *out)
{
    float translate[16], rotate[16], scale[16];
    QelPoint3d zero = QelPoint3d_make(0, 0, 0), one = QelPoint3d_make(1, 1, 1);
    QelTransform_getMatrix(QelTransform_makeEuler(QelPoint3d_make(-m[12], -m[13], -m[14]), zero, one), translate);

    memset(rotate, 0, sizeof rotate);
    // The transpose of a rotation is its inverse. Here the block is R * S, whose transpose is S *
    // R^T, with the scale now acting last.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rotate[4 * i + j] = m[4 * j + i];
    rotate[15] = 1;

    QelPoint3d inverseScale = QelPoint3d_make(1 / QelPoint3d_magnitude(QelPoint3d_make(m[0], m[1], m[2])),
                                              1 / QelPoint3d_magnitude(QelPoint3d_make(m[4], m[5], m[6])),
                                              1 / QelPoint3d_magnitude(QelPoint3d_make(m[8], m[9], m[10])));
    QelTransform_getMatrix(QelTransform_makeEuler(zero, zero, inverseScale), scale);

    // Translate back, apply the transposed block (which still carries the scale once),
    // then the inverse scale twice.
    float a[16], b[16];
    // For a scale of 2 on one axis, the transposed block multiplies by 2 and the two scale passes
    // by 0.5 each, which leaves the 0.5 needed.
    QelTransform_multiplyMatrices4x4(translate, rotate, a);
    QelTransform_multiplyMatrices4x4(a, scale, b);
    QelTransform_multiplyMatrices4x4(b, scale, out);
}

QelTransform QelTransform_composite(QelTransform a, QelTransform b)
{
    float ma[16], mb[16], product[16];
    QelTransform_getMatrix(a, ma);
    QelTransform_getMatrix(b, mb);
    // ma comes first so that a is applied first. Splitting the product into a rotation and a scale
    // relies on perpendicular columns, which a uniform scale in b preserves.
    QelTransform_multiplyMatrices4x4(ma, mb, product);
    return QelTransform_makeFromMatrix4x4(product);
}

void QelTransform_getBillboardMatrix(QelInteger imageWidth, QelInteger imageHeight, double imageScaleFactor,
                                     QelBoolean preservePhysicalSize, double translationX, double translationY,
                                     QelInteger viewportWidth, QelInteger viewportHeight,
                                     double backingScaleFactor, QelPoint2d referenceCorner, float *out)
{
    // Converts image pixels to viewport pixels: a width of 200 with image scale factor 2 and
    // backing factor 1 becomes 100. An image scale factor of 0 gives an infinity or NaN, which
    // truncated turns into an integer limit or 0.
    double factor = preservePhysicalSize ? backingScaleFactor / imageScaleFactor : 1;
    QelInteger width = truncated((double)imageWidth * factor);
    QelInteger height = truncated((double)imageHeight * factor);

    QelTransform_getMatrix(QelTransform_makeIdentity(), out);
    // With no width to divide by, the image collapses to no size at the translation as given,
    // without snapping.
    if (viewportWidth <= 0) {
        out[0] = 0;
        out[5] = 0;
        out[12] = (float)translationX;
        out[13] = (float)translationY;
        return;
    }

    // The viewport's width spans 2 units, hence the factor 2: 100 pixels of 800 give 0.25. The
    // height uses the same units per pixel, so 50 pixels give 0.25 * 50 / 100 = 0.125.
    out[0] = (float)(2.0 * (double)width / (double)viewportWidth);
    // An image that scaled to no width keeps its height's share of the viewport.
    out[5] = width != 0 ? out[0] * (float)height / (float)width
                        : (float)(2.0 * (double)height / (double)viewportWidth);

    double viewport = (float)viewportWidth;
    // Maps -1 to 1 onto pixels, floors to a whole pixel and maps back. With a width of 800, 0.001
    // becomes 400.4, then 400, then 0. y is measured in units of the width as well.
    out[12] = (float)(floor((translationX + 1) / 2 * viewport) / viewport * 2 - 1);
    out[13] = (float)(floor((translationY + 1) / 2 * viewport) / viewport * 2 - 1);

    // This is half a pixel, as a whole one is 2 / viewportWidth.
    double pixel = 1.0 / (double)viewportWidth;
    // A corner at -0.5 of an odd size falls between pixels, as 5 * -0.5 = -2.5, so half a pixel is
    // added to reach a whole one. In y the shift is downwards.
    if (QelReal_areEqual(referenceCorner.x, -0.5) && width % 2 != 0)
        out[12] = (float)(out[12] + pixel);
    if (QelReal_areEqual(referenceCorner.y, -0.5) && height % 2 != 0)
        out[13] = (float)(out[13] - pixel);
    // y was snapped to a grid made from the width. An odd width puts that grid half a pixel away
    // from 0 (for 5, at -0.2 and 0.2), and adding half a pixel, 0.2, brings it onto 0. An odd
    // height moves y half a pixel back, so two odd sizes cancel out.
    if (viewportWidth % 2 != 0)
        out[13] = (float)(out[13] + pixel);
    if (viewportHeight % 2 != 0)
        out[13] = (float)(out[13] - pixel);
}

// Type protocol.

namespace {

using qel::transform::isNear;

// For euler and quaternion kinds the stored form is tested, not the matrix, so an euler angle of a
// full turn does not count as the identity. NaN is near nothing and makes the result false.
bool QelTransform_isIdentity(const QelTransform &t)
{
    if (!isNear(t.translation.x, 0) || !isNear(t.translation.y, 0) || !isNear(t.translation.z, 0))
        return false;
    if (!isNear(t.scale.x, 1) || !isNear(t.scale.y, 1) || !isNear(t.scale.z, 1))
        return false;
    switch (t.kind) {
    case QelTransformKind_Euler:
        return isNear(t.eulerRotation.x, 0) && isNear(t.eulerRotation.y, 0) && isNear(t.eulerRotation.z, 0);
    case QelTransformKind_Quaternion: {
        const QelPoint4d &q = t.quaternionRotation;
        // w = -1 is accepted because a quaternion and its negation are the same rotation.
        return isNear(q.x, 0) && isNear(q.y, 0) && isNear(q.z, 0) && (isNear(q.w, 1) || isNear(q.w, -1));
    }
    case QelTransformKind_Target:
        // A target transform is the identity when it turns nothing: it looks down -z with
        // +y up, wherever along those the target and the up direction lie.
        for (int i = 0; i < 9; ++i)
            if (!isNear(t.rotation[i], identityMatrix3[i]))
                return false;
        return true;
    default:
        return false;
    }
}

// Values closer to 0 than a float's precision at 1 are written as 0.
double cook(float f)
{
    // Clears rounding residue such as the float cosine of pi/2, about -4.4e-8, and turns -0 into
    // 0. NaN fails the comparison and passes through.
    return fabs((double)f) < 1.1920928955078125e-07 ? 0 : f;
}

void addPoint(json_object *json, const char *key, QelPoint3d p)
{
    qel::transform::addNumbers(json, key, {cook(p.x), cook(p.y), cook(p.z)});
}

QelPoint3d point3(const float *c)
{
    return QelPoint3d_make(c[0], c[1], c[2]);
}

}  // namespace

QelTransform QelTransform_makeFromJson(json_object *json)
{
    using qel::transform::readFloats;
    // The initial values serve as defaults, since readFloats leaves its output alone when it
    // returns false. The arrays without one are read only after it has returned true.
    float target[3], translation[3] = {0, 0, 0}, up[3] = {0, 1, 0}, quaternion[4], euler[3], scale[3];
    // A target takes precedence over the other rotation members, and "scale" is then not read.
    if (readFloats(json, "target", target, 3)) {
        readFloats(json, "translation", translation, 3);
        readFloats(json, "upDirection", up, 3);
        return QelTransform_makeFromTarget(point3(translation), point3(target), point3(up));
    }
    QelTransform t = QelTransform_makeIdentity();
    QelPoint3d zero = QelPoint3d_make(0, 0, 0), one = QelPoint3d_make(1, 1, 1);
    if (readFloats(json, "quaternionRotation", quaternion, 4))
        t = QelTransform_makeQuaternion(zero, QelPoint4d_make(quaternion[0], quaternion[1], quaternion[2], quaternion[3]), one);
    else if (readFloats(json, "eulerRotation", euler, 3))
        t = QelTransform_makeEuler(zero, point3(euler), one);
    // Translation and scale can be assigned directly because the 3x3 matrix holds the rotation
    // alone. A rotation has to go through a make function to keep its two forms in step.
    if (readFloats(json, "translation", translation, 3))
        t.translation = point3(translation);
    if (readFloats(json, "scale", scale, 3))
        t.scale = point3(scale);
    return t;
}

json_object *QelTransform_getJson(QelTransform t)
{
    // This includes a target transform at the origin that turns nothing: its target and up
    // direction are not written, and reading the text back gives an euler identity.
    if (QelTransform_isIdentity(t))
        return json_object_new_string(qel::transform::identityText);
    json_object *json = json_object_new_object();
    addPoint(json, "translation", t.translation);
    if (t.kind == QelTransformKind_Quaternion) {
        const QelPoint4d &q = t.quaternionRotation;
        qel::transform::addNumbers(json, "quaternionRotation", {cook(q.x), cook(q.y), cook(q.z), cook(q.w)});
    } else if (t.kind == QelTransformKind_Euler) {
        addPoint(json, "eulerRotation", t.eulerRotation);
    } else {
        addPoint(json, "target", t.target);
        addPoint(json, "upDirection", t.upDirection);
    }
    if (t.kind != QelTransformKind_Target)
        addPoint(json, "scale", t.scale);
    return json;
}

char *QelTransform_getSummary(QelTransform t)
{
    // Copied to the heap so that the caller can free this result like a formatted one.
    if (QelTransform_isIdentity(t))
        return strdup(qel::transform::identitySummary);
    auto p = [](float f) { return printable(f); };
    if (t.kind == QelTransformKind_Target)
        return QelText_format("<div>position (%g, %g, %g)</div><div>target (%g, %g, %g)</div><div>up (%g, %g, %g)</div>",
                              p(t.translation.x), p(t.translation.y), p(t.translation.z), p(t.target.x),
                              p(t.target.y), p(t.target.z), p(t.upDirection.x), p(t.upDirection.y),
                              p(t.upDirection.z));
    char *rotation;
    if (t.kind == QelTransformKind_Quaternion) {
        const QelPoint4d &q = t.quaternionRotation;
        rotation = QelText_format("(%g, %g, %g, %g) quaternion", p(q.x), p(q.y), p(q.z), p(q.w));
    } else {
        const float degrees = 57.29578f;
        const QelPoint3d &e = t.eulerRotation;
        rotation = QelText_format("(%g\u00B0, %g\u00B0, %g\u00B0) euler", p(e.x * degrees), p(e.y * degrees),
                                  p(e.z * degrees));
    }
    char *summary = QelText_format(
        "<div>translation (%g, %g, %g)</div><div>rotation %s</div><div>scale (%g, %g, %g)</div>", p(t.translation.x),
        p(t.translation.y), p(t.translation.z), rotation, p(t.scale.x), p(t.scale.y), p(t.scale.z));
    // The rotation text was only a temporary, already copied into the summary.
    free(rotation);
    return summary;
}

QelTransform QelTransform_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelTransform_makeFromJson);
}

char *QelTransform_getString(QelTransform transform)
{
    return qel::type::stringFromJson(QelTransform_getJson(transform));
}

// A transform is a plain value without pointers, so there is nothing to count here or in release.
void QelTransform_retain(QelTransform)
{
}

void QelTransform_release(QelTransform)
{
}
