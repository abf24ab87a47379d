/*
 * Exercises 3D and 2D transforms from construction through matrices, inverses, composites, JSON
 * text and summaries, comparing against values worked out by hand or against a second route to the
 * same result. The helpers at the top build points, compare points, quaternions and matrices
 * within a tolerance, and take ownership of returned strings so that they are freed. The two
 * property tests draw their input from a seeded generator, so a failing iteration can be repeated.
 * The tests share constants but no mutable state, so none depends on another having run.
 */
#include "type/QelInteger.h"
#include "type/QelReal.h"
#include "type/QelTransform.h"
#include "type/QelTransform2d.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <math.h>

#include <limits>
#include <string>

using qel::testing::takeMalloc;

namespace {

// The trailing underscore keeps the name apart from the nan() function of math.h. The summaries
// test negates this value to check that the sign of a NaN is not printed.
const float nan_ = std::numeric_limits<float>::quiet_NaN();
// A float, so pi / 2 and pi / 4 are rounded to float before they reach the code under test. Turns
// by these angles are therefore compared within a tolerance, not exactly.
const float pi = 3.14159265358979f;

QelPoint3d p3(float x, float y, float z)
{
    return QelPoint3d_make(x, y, z);
}

// As arguments to the makers, zero stands for no translation or no rotation and one for the scale
// that changes nothing.
const QelPoint3d zero = {0, 0, 0};
const QelPoint3d one = {1, 1, 1};

::testing::AssertionResult nearPoint(QelPoint3d got, QelPoint3d want, double tolerance = 1e-6)
{
    // The bound is inclusive, so a tolerance of 0 asks for equal coordinates, with -0 and 0
    // counting as equal. A NaN coordinate makes its comparison false and so fails the check even
    // when NaN was wanted.
    if (fabs(got.x - want.x) <= tolerance && fabs(got.y - want.y) <= tolerance && fabs(got.z - want.z) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z << "), want ("
                                         << want.x << ", " << want.y << ", " << want.z << ")";
}

// Quaternions q and -q are the same rotation.
::testing::AssertionResult sameRotation(QelPoint4d a, QelPoint4d b, double tolerance = 1e-5)
{
    // The largest component difference is taken twice, once against b and once against -b, and the
    // smaller one decides. For a = (0, 0, 0, 1) and b = (0, 0, 0, -1), plus is 2 and minus is 0,
    // so the two match.
    double plus = fmax(fmax(fabs(a.x - b.x), fabs(a.y - b.y)), fmax(fabs(a.z - b.z), fabs(a.w - b.w)));
    double minus = fmax(fmax(fabs(a.x + b.x), fabs(a.y + b.y)), fmax(fabs(a.z + b.z), fabs(a.w + b.w)));
    if (fmin(plus, minus) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs (" << b.x
                                         << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

::testing::AssertionResult nearMatrix(const float *got, const float *want, int count, double tolerance)
{
    // The condition is written as a negated <= so that a NaN element counts as a mismatch; a plain
    // > would let it through. The first bad index is reported, and in column-major order index 13
    // of a 4x4 matrix is column 3, row 1.
    for (int i = 0; i < count; ++i)
        if (!(fabs(got[i] - want[i]) <= tolerance))
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

const float identity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The two overloads let the tests write json(t) for either transform type. The returned text is
// copied into a std::string and freed, so callers own nothing.
std::string json(QelTransform t)
{
    return takeMalloc(QelTransform_getString(t));
}

std::string json(QelTransform2d t)
{
    return takeMalloc(QelTransform2d_getString(t));
}

// A seeded source of transforms for the property tests.
struct Draw {
    // The generator state lives in the object and advances with each draw. Adding, removing or
    // reordering draws in a loop therefore changes the values of the later iterations.
    unsigned short state[3];
    explicit Draw(QelInteger seed) { QelInteger_setRandomState(state, seed); }
    // The draw is made in double and narrowed to float, the precision in which points are built.
    float real(double a, double b) { return (float)QelReal_randomWithState(state, a, b); }
    // C++ leaves the evaluation order of the three arguments open, so which draw becomes x may
    // differ between compilers. The property tests rely on the range of the coordinates, not on
    // their order.
    QelPoint3d point(double a, double b) { return p3(real(a, b), real(a, b), real(a, b)); }
};

}  // namespace

// Checks the rotation each maker stores or produces by applying it to known points or by comparing
// its columns.
TEST(Transform, MakersAndTheirRotations)
{
    float m[16];
    QelTransform_getMatrix(QelTransform_makeEuler(zero, p3(0, 0, pi / 2), one), m);
    // Fixes the sense of a positive angle: a quarter turn about z carries +x to +y, not to -y.
    EXPECT_TRUE(nearPoint(QelTransform_transformPoint(m, p3(1, 0, 0)), p3(0, 1, 0)));

    // Looking down -z with +y up is the rest pose, so the rotation has to be the exact identity,
    // hence the tolerance of 0 below.
    QelTransform ahead = QelTransform_makeFromTarget(zero, p3(0, 0, -1), p3(0, 1, 0));
    EXPECT_EQ(ahead.kind, QelTransformKind_Target);
    EXPECT_TRUE(nearMatrix(ahead.rotation, identity3, 9, 0));
    QelTransform right = QelTransform_makeFromTarget(zero, p3(1, 0, 0), p3(0, 1, 0));
    // Three columns, the images of the local x, y and z axes. Facing +x, local -z becomes (1, 0,
    // 0), so local z is (-1, 0, 0); up stays (0, 1, 0), and local x is forward cross up, (0, 0,
    // 1).
    const float rightColumns[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    EXPECT_TRUE(nearMatrix(right.rotation, rightColumns, 9, 1e-7));
    // The local -z axis points from the position to the target.
    QelTransform_getMatrix(QelTransform_makeFromTarget(p3(1, 1, 1), p3(1, 5, 1), p3(0, 0, 1)), m);
    // The target lies 4 units along +y from the position (1, 1, 1). Two units along local -z is
    // half way there, (1, 3, 1), which also shows that the distance to the target does not act as
    // a scale.
    EXPECT_TRUE(nearPoint(QelTransform_transformPoint(m, p3(0, 0, -2)), p3(1, 3, 1)));

    // The maker normalises its quaternion: (0, 0, 0, 2) has length 2 and is stored with w = 1.
    QelTransform q = QelTransform_makeQuaternion(zero, QelPoint4d_make(0, 0, 0, 2), one);
    EXPECT_TRUE(q.quaternionRotation.x == 0 && q.quaternionRotation.w == 1);
    // A quaternion of length 0 has no direction to normalise. The result is pinned as NaN, so
    // callers cannot count on a silent fallback to the identity.
    QelPoint4d nanQuaternion = QelTransform_makeQuaternion(zero, QelPoint4d_make(0, 0, 0, 0), one).quaternionRotation;
    EXPECT_TRUE(isnan(nanQuaternion.w));

    QelTransform identity = QelTransform_makeIdentity();
    EXPECT_EQ(identity.kind, QelTransformKind_Euler);
    QelTransform_getMatrix(identity, m);
    EXPECT_TRUE(nearMatrix(m, identity4, 16, 0));
    // The identity is of the Euler kind and leaves its up direction at zero, unlike a target read
    // from JSON, whose default up is (0, 1, 0).
    EXPECT_TRUE(identity.upDirection.x == 0 && identity.upDirection.y == 0 && identity.upDirection.z == 0);

    // The matrix is T * R * S, column-major: translation in elements 12 to 14.
    QelTransform_getMatrix(QelTransform_makeEuler(p3(7, 8, 9), p3(0, 0, pi / 2), p3(2, 3, 4)), m);
    // Traces the order of the three steps: (1, 1, 1) is scaled to (2, 3, 4), turned to (-3, 2, 4)
    // and moved to (4, 10, 13). Rotating before scaling would give a different x and y.
    EXPECT_TRUE(nearPoint(QelTransform_transformPoint(m, p3(1, 1, 1)), p3(7 - 3, 8 + 2, 9 + 4), 1e-5));
    // Elements 3, 7, 11 and 15 form the bottom row, (0, 0, 0, 1) for an affine matrix. The
    // translation is compared exactly because it is stored without arithmetic.
    EXPECT_TRUE(m[12] == 7 && m[13] == 8 && m[14] == 9 && m[15] == 1 && m[3] == 0 && m[7] == 0 && m[11] == 0);
}

TEST(Transform, RotationFormsConvert)
{
    QelPoint4d q = QelTransform_getQuaternion(QelTransform_makeEuler(zero, p3(0, 0, pi / 2), one));
    // A quaternion holds the half angle: for a quarter turn about z, both z and w are sin(pi/4) =
    // cos(pi/4), about 0.7071.
    EXPECT_TRUE(sameRotation(q, QelPoint4d_make(0, 0, 0.70710678f, 0.70710678f), 1e-6));
    EXPECT_TRUE(nearPoint(QelTransform_getEuler(QelTransform_makeQuaternion(zero, q, one)), p3(0, 0, pi / 2)));
    // Directions: the local +x axis, for every kind.
    EXPECT_TRUE(nearPoint(QelTransform_getDirection(QelTransform_makeEuler(zero, p3(0, 0, pi / 2), one)), p3(0, 1, 0)));
    // The scale of 5 must not show in the direction, which stays a unit vector.
    EXPECT_TRUE(nearPoint(QelTransform_getDirection(QelTransform_makeQuaternion(zero, q, p3(5, 5, 5))), p3(0, 1, 0)));
    QelTransform looking = QelTransform_makeFromTarget(p3(3, 0, 0), p3(3, 0, -4), p3(0, 1, 0));
    // The direction is the local +x axis, not the line of sight. Looking from (3, 0, 0) down -z
    // leaves the axes unturned, so the answer is (1, 0, 0) and not (0, 0, -1).
    EXPECT_TRUE(nearPoint(QelTransform_getDirection(looking), p3(1, 0, 0)));
    // A target transform's other forms come from its matrix.
    QelTransform aside = QelTransform_makeFromTarget(zero, p3(1, 0, -1), p3(0, 1, 0));
    // A target at (1, 0, -1) is 45 degrees to the right of -z, which is a negative turn about y.
    // The quaternion below carries half of that angle, pi/8.
    EXPECT_TRUE(nearPoint(QelTransform_getEuler(aside), p3(0, -pi / 4, 0)));
    EXPECT_TRUE(sameRotation(QelTransform_getQuaternion(aside), QelPoint4d_make(0, -sinf(pi / 8), 0, cosf(pi / 8)), 1e-6));
    // Looking along +y with +z up is a turn about x alone; local x stays on world x, so nothing is
    // left for the rotation about z.
    EXPECT_NEAR(QelTransform_get2d(QelTransform_makeFromTarget(zero, p3(0, 1, 0), p3(0, 0, 1))).rotation, 0, 1e-6);

    // 2D transforms are rotations about z.
    QelTransform2d t2 = QelTransform2d_make(QelPoint2d_make(1, 2), 0.5, QelPoint2d_make(3, 4));
    QelTransform t3 = QelTransform_makeFrom2d(t2);
    EXPECT_EQ(t3.kind, QelTransformKind_Euler);
    // The missing third dimension is filled with translation 0 and scale 1, so the 3D form leaves
    // z unchanged.
    EXPECT_TRUE(nearPoint(t3.translation, p3(1, 2, 0), 0) && nearPoint(t3.scale, p3(3, 4, 1), 0));
    // Composing with the identity changes the representation but not the transform, so the 2D
    // angle has to be recovered from a form other than the original Euler angles.
    QelTransform2d back = QelTransform_get2d(QelTransform_composite(t3, QelTransform_makeIdentity()));
    EXPECT_NEAR(back.rotation, 0.5, 1e-6);
    EXPECT_NEAR(back.translation.x, 1, 1e-6);
    EXPECT_NEAR(back.scale.y, 4, 1e-5);
}

TEST(Transform, CompositeInverseAndRectangles)
{
    // Fixes the argument order: the first transform is applied first. The move by 1 is then
    // doubled by the scale, giving a translation of 2; the other order would leave it at 1.
    QelTransform c = QelTransform_composite(QelTransform_makeEuler(p3(1, 0, 0), zero, one),
                                            QelTransform_makeEuler(zero, zero, p3(2, 2, 2)));
    EXPECT_EQ(c.kind, QelTransformKind_Quaternion);
    EXPECT_TRUE(nearPoint(c.translation, p3(2, 0, 0)) && nearPoint(c.scale, p3(2, 2, 2)));

    float m[16], inverse[16];
    QelTransform_getMatrix(QelTransform_makeEuler(p3(1, 2, 3), zero, p3(2, 2, 2)), m);
    QelTransform_invertMatrix4x4(m, inverse);
    QelTransform inverted = QelTransform_makeFromMatrix4x4(inverse);
    // The forward map is 2p + (1, 2, 3), so its inverse is 0.5p - (0.5, 1, 1.5).
    EXPECT_TRUE(nearPoint(inverted.translation, p3(-0.5f, -1, -1.5f)) && nearPoint(inverted.scale, p3(0.5f, 0.5f, 0.5f)));

    // A unit square turned by 45 degrees about z: a square of side sqrt(2), same centre.
    QelTransform_getMatrix(QelTransform_makeEuler(zero, p3(0, 0, pi / 4), one), m);
    // The result is the axis-aligned rectangle around the turned corners. Corner (0.5, 0.5) lands
    // on (0, 0.707), so the extent is twice that, sqrt(2).
    QelRectangle r = QelTransform_transformRectangle(m, QelRectangle_make(0, 0, 1, 1));
    EXPECT_NEAR(r.center.x, 0, 1e-6);
    EXPECT_NEAR(r.center.y, 0, 1e-6);
    EXPECT_NEAR(r.size.x, sqrt(2), 1e-6);
    EXPECT_NEAR(r.size.y, sqrt(2), 1e-6);
    QelTransform_getMatrix(QelTransform_makeEuler(p3(5, -1, 9), zero, p3(-2, 3, 1)), m);
    r = QelTransform_transformRectangle(m, QelRectangle_make(1, 1, 2, 4));
    // Rectangles are given as centre and size. The centre (1, 1) maps to (-2 + 5, 3 - 1) = (3, 2);
    // the mirrored x scale still yields a positive width, 2 * 2 = 4, and the height is 4 * 3 = 12.
    // These small integers are exact in float, so == is usable.
    EXPECT_TRUE(r.center.x == 3 && r.center.y == 2 && r.size.x == 4 && r.size.y == 12);
}

// Over many seeded transforms: the three routes to a rotation agree, and a matrix times
// its inverse is the identity, with non-uniform scales.
TEST(Transform, PropertiesHoldAtFloatTolerance)
{
    Draw draw(2024);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        // The angles stay just inside plus or minus pi.
        QelPoint3d euler = draw.point(-3.1, 3.1);
        QelPoint3d translation = draw.point(-50, 50);
        // Positive scales bounded away from 0 keep the matrix invertible and let the round trip
        // below recover the same scale; a negative one could come back with its sign moved into
        // the rotation.
        QelPoint3d scale = draw.point(0.2, 5);
        QelTransform t = QelTransform_makeEuler(translation, euler, scale);

        float fromQuaternion[9];
        QelTransform_rotationMatrixFromQuaternion(QelTransform_getQuaternion(t), fromQuaternion);
        // Compares the rotation stored from the Euler angles with the one rebuilt through the
        // quaternion.
        EXPECT_TRUE(nearMatrix(t.rotation, fromQuaternion, 9, 2e-6));

        float m[16], inverse[16], product[16];
        QelTransform_getMatrix(t, m);
        QelTransform_invertMatrix4x4(m, inverse);
        QelTransform fromInverse = QelTransform_makeFromMatrix4x4(inverse);
        // The inverse of T * R * S applies its scale last, so with unequal scales it is generally
        // not itself a translation, rotation and scale. The product can reach the identity only if
        // the composite works with the full matrices, not with three separated parts.
        QelTransform roundTrip = QelTransform_composite(QelTransform_makeFromMatrix4x4(m), fromInverse);
        QelTransform_getMatrix(roundTrip, product);
        EXPECT_TRUE(nearMatrix(product, identity4, 16, 1e-4));
        // Points come back too (m then its inverse).
        QelPoint3d p = draw.point(-10, 10);
        // Applies the two matrices directly, so a fault in the composite and a fault in the
        // inversion can be told apart.
        EXPECT_TRUE(nearPoint(QelTransform_transformPoint(inverse, QelTransform_transformPoint(m, p)), p, 1e-4));

        // The matrix round trip keeps translation, scale and rotation.
        QelTransform fromMatrix = QelTransform_makeFromMatrix4x4(m);
        // The translation is read back unchanged from the matrix and must match exactly, while
        // scale and rotation have to be separated by arithmetic and get a tolerance.
        EXPECT_TRUE(nearPoint(fromMatrix.translation, translation, 0));
        EXPECT_TRUE(nearPoint(fromMatrix.scale, scale, 1e-5));
        EXPECT_TRUE(nearMatrix(fromMatrix.rotation, t.rotation, 9, 1e-5));
        EXPECT_TRUE(sameRotation(fromMatrix.quaternionRotation, QelTransform_getQuaternion(t)));
    }
}

// The basis vectors are the columns of the rotation they describe: the quaternion of the
// basis rotates like that matrix, and agrees with the quaternion of the matrix.
TEST(Transform, QuaternionOfABasisIsTheBasisRotation)
{
    Draw draw(9);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        QelTransform t = QelTransform_makeEuler(zero, draw.point(-1, 1), one);
        // The stored rotation is column-major, so elements 0 to 2, 3 to 5 and 6 to 8 are the
        // images of x, y and z. Taking every third element instead would give the transpose, which
        // is the opposite rotation.
        const QelPoint3d basis[3] = {p3(t.rotation[0], t.rotation[1], t.rotation[2]),
                                     p3(t.rotation[3], t.rotation[4], t.rotation[5]),
                                     p3(t.rotation[6], t.rotation[7], t.rotation[8])};
        QelPoint4d q = QelTransform_quaternionFromBasis(basis);
        float m[9];
        QelTransform_rotationMatrixFromQuaternion(q, m);
        EXPECT_TRUE(nearMatrix(m, t.rotation, 9, 1e-5));
        float full[16];
        QelTransform_getMatrix(t, full);
        EXPECT_TRUE(sameRotation(q, QelTransform_makeFromMatrix4x4(full).quaternionRotation));
    }
    // A case worked by hand, independent of the Euler maker: x goes to +y, y goes to -x and z
    // stays.
    const QelPoint3d quarterTurnAboutZ[3] = {p3(0, 1, 0), p3(-1, 0, 0), p3(0, 0, 1)};
    EXPECT_TRUE(sameRotation(QelTransform_quaternionFromBasis(quarterTurnAboutZ),
                             QelPoint4d_make(0, 0, 0.70710678f, 0.70710678f), 1e-6));
}

TEST(Transform, BillboardMatrix)
{
    // In the rows with a viewport, m0 and m5 are twice the drawn width and height, both over the
    // viewport width. For "plain" that is 2 * 100 / 200 = 1 and 2 * 50 / 200 = 0.5. With preserve
    // set, the image size is first divided by imageScale: 100 x 60 at 2 is drawn as 50 x 30,
    // giving 0.5 and 0.3. Width 1 at scale 4 leaves no whole pixel, so m0 is 0.
    struct Case {
        const char *what;
        QelInteger width, height;
        double imageScale;
        bool preserve;
        double tx, ty;
        QelInteger viewportWidth, viewportHeight;
        double backingScale;
        QelPoint2d corner;
        float m0, m5, m12, m13;
    } cases[] = {
        {"no viewport", 100, 50, 1, false, 0.3, -0.2, 0, 100, 1, {0, 0}, 0, 0, 0.3f, -0.2f},
        {"plain", 100, 50, 1, false, 0, 0, 200, 100, 1, {0, 0}, 1, 0.5f, 0, 0},
        {"snapped to a pixel", 100, 50, 1, false, 0.0042, 0.0042, 200, 100, 1, {0, 0}, 1, 0.5f, 0, 0},
        {"odd sizes", 101, 51, 1, false, 0, 0, 201, 101, 1, {-0.5f, -0.5f}, 202.f / 201, 0.50746268f, 0, -2.f / 201},
        {"physical size", 100, 60, 2, true, 0, 0, 200, 100, 1, {0, 0}, 0.5f, 0.3f, 0, 0},
        {"no width left", 1, 100, 4, true, 0, 0, 200, 100, 1, {0, 0}, 0, 0.25f, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        float m[16];
        QelTransform_getBillboardMatrix(c.width, c.height, c.imageScale, c.preserve, c.tx, c.ty, c.viewportWidth,
                                        c.viewportHeight, c.backingScale, c.corner, m);
        EXPECT_FLOAT_EQ(m[0], c.m0);
        EXPECT_FLOAT_EQ(m[5], c.m5);
        // One pixel of a 200-wide viewport is 2 / 200 = 0.01, so an offset of 0.0042 is under half
        // a pixel and snaps to 0. Without a viewport width there is no pixel to snap to, and 0.3
        // and -0.2 pass through.
        EXPECT_NEAR(m[12], c.m12, 1e-7);
        EXPECT_NEAR(m[13], c.m13, 1e-7);
        EXPECT_TRUE(m[10] == 1 && m[15] == 1 && m[1] == 0 && m[4] == 0 && m[14] == 0);
    }
    // A scale factor of 0 makes the scaled size unbounded but never undefined.
    float m[16];
    // Dividing by the factor would give 0 / 0 for the width and 10 / 0 for the height; both scales
    // must still come out finite.
    QelTransform_getBillboardMatrix(0, 10, 0, true, 0, 0, 200, 100, 1, QelPoint2d_make(0, 0), m);
    EXPECT_TRUE(isfinite(m[0]) && isfinite(m[5]));
}

TEST(Transform, CompactJsonOfEveryKind)
{
    // Each kind writes its own form of rotation, and a target writes an up direction and no scale.
    // Tiny values and -0 come out as 0.0, while 0.1f shows its widened value 0.10000000149011612.
    // The texts are compared whole, so member order and number format count.
    struct Case {
        QelTransform transform;
        const char *want;
    } cases[] = {
        {QelTransform_makeIdentity(), R"("identity")"},
        {QelTransform_makeEuler(p3(2, 0, 0), p3(0, 0, 1), one),
         R"({"translation":[2.0,0.0,0.0],"eulerRotation":[0.0,0.0,1.0],"scale":[1.0,1.0,1.0]})"},
        {QelTransform_makeEuler(p3(1e-8f, 0.5f, -0.0f), p3(-1e-7f, 0, 0.1f), p3(1, 2, 3)),
         R"({"translation":[0.0,0.5,0.0],"eulerRotation":[0.0,0.0,0.10000000149011612],"scale":[1.0,2.0,3.0]})"},
        {QelTransform_makeQuaternion(p3(0, 0, 1), QelPoint4d_make(1, 0, 0, 0), p3(1, 1, 2)),
         R"({"translation":[0.0,0.0,1.0],"quaternionRotation":[1.0,0.0,0.0,0.0],"scale":[1.0,1.0,2.0]})"},
        {QelTransform_makeFromTarget(p3(1, 2, 3), p3(1, 2, 0), p3(0, 1, 0)),
         R"({"translation":[1.0,2.0,3.0],"target":[1.0,2.0,0.0],"upDirection":[0.0,1.0,0.0]})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json(c.transform), c.want);

    EXPECT_EQ(json(QelTransform2d_makeIdentity()), R"("identity")");
    EXPECT_EQ(json(QelTransform2d_make(QelPoint2d_make(1, 2), 0.5, QelPoint2d_make(3, 4))),
              R"({"translation":[1.0,2.0],"rotation":0.5,"scale":[3.0,4.0]})");
    // The 2D rotation is a double: 1e-4 prints as 0.0001, where a float widened to double would
    // show more digits.
    EXPECT_EQ(json(QelTransform2d_make(QelPoint2d_make(0, 0), 1e-4, QelPoint2d_make(1, 1))),
              R"({"translation":[0.0,0.0],"rotation":0.0001,"scale":[1.0,1.0]})");
}

// The identity shorthand: translation, rotation and scale within the float 0.00001 (strictly) of the identity.
TEST(Transform, IdentityThresholds)
{
    // A value equal to the tolerance is already outside. Quaternion w = -1 is the same rotation as
    // w = 1 and so counts as identity. For a target, the resulting rotation decides: distance 5
    // and an up vector of length 3 change nothing, but tilting up to (1, 1, 0) rolls the view by
    // 45 degrees.
    struct Case {
        const char *what;
        QelTransform transform;
        bool identity;
    } cases[] = {
        {"small translation", QelTransform_makeEuler(p3(0.000001f, 0, 0), zero, one), true},
        {"translation just inside", QelTransform_makeEuler(p3(0, -0.0000099f, 0), zero, one), true},
        {"translation at the tolerance", QelTransform_makeEuler(p3(0, 0, 0.00001f), zero, one), false},
        {"translation beyond", QelTransform_makeEuler(p3(0.00002f, 0, 0), zero, one), false},
        {"scale just inside", QelTransform_makeEuler(zero, zero, p3(1, 1.000009f, 1)), true},
        {"scale beyond", QelTransform_makeEuler(zero, zero, p3(1, 1, 0.99998f)), false},
        {"small euler angle", QelTransform_makeEuler(zero, p3(0, 0, 0.000009f), one), true},
        {"euler angle", QelTransform_makeEuler(zero, p3(0.0001f, 0, 0), one), false},
        {"quaternion w -1", QelTransform_makeQuaternion(zero, QelPoint4d_make(0, 0, 0, -1), one), true},
        {"quaternion turned", QelTransform_makeQuaternion(zero, QelPoint4d_make(0, 0.001f, 0, 1), one), false},
        {"target ahead", QelTransform_makeFromTarget(zero, p3(0, 0, -5), p3(0, 3, 0)), true},
        {"target ahead, up tilted", QelTransform_makeFromTarget(zero, p3(0, 0, -5), p3(1, 1, 0)), false},
        {"target to the right", QelTransform_makeFromTarget(zero, p3(1, 0, 0), p3(0, 1, 0)), false},
        {"target moved", QelTransform_makeFromTarget(p3(0, 1, 0), p3(0, 1, -1), p3(0, 1, 0)), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json(c.transform) == R"("identity")", c.identity);
        // The summary has its own wording for the identity and must switch to it for exactly the
        // same transforms as the JSON does.
        EXPECT_EQ(takeMalloc(QelTransform_getSummary(c.transform)) == "identity transform (no change)", c.identity);
    }
    QelTransform otherKind = QelTransform_makeIdentity();
    // A kind outside the enumerators must not pass as identity, even though the other fields still
    // hold identity values.
    otherKind.kind = (QelTransformKind)7;
    EXPECT_NE(json(otherKind), R"("identity")");

    // The rotation 0.00001 is a double here, slightly above the float of the same spelling (about
    // 0.0000099999997), so it falls outside the limit.
    struct Case2d {
        QelTransform2d transform;
        bool identity;
    } cases2d[] = {
        {QelTransform2d_make(QelPoint2d_make(0, 0), 0.000001, QelPoint2d_make(1, 1)), true},
        {QelTransform2d_make(QelPoint2d_make(0, 0), 0.00001, QelPoint2d_make(1, 1)), false},
        {QelTransform2d_make(QelPoint2d_make(0.000009f, 0), 0, QelPoint2d_make(1, 1)), true},
        {QelTransform2d_make(QelPoint2d_make(0, 0.00002f), 0, QelPoint2d_make(1, 1)), false},
        {QelTransform2d_make(QelPoint2d_make(0, 0), 0, QelPoint2d_make(1.00002f, 1)), false},
    };
    for (const Case2d &c : cases2d) {
        EXPECT_EQ(json(c.transform) == R"("identity")", c.identity) << c.transform.rotation;
        EXPECT_EQ(takeMalloc(QelTransform2d_getSummary(c.transform)) == "identity transform (no change)", c.identity);
    }
}

// Reads well-formed, partial and mistyped JSON and checks the defaults that fill the gaps:
// translation 0, scale 1, no rotation.
TEST(Transform, ReadsJsonAndTreatsMembersOfTheWrongKindAsMissing)
{
    // The rotation form is chosen in the order target, quaternion, Euler, and a member that is not
    // an array is passed over, so "target": 3 falls through to the quaternion. Within an array,
    // missing or non-numeric elements become 0 and extra ones are dropped: [1, "2", null, 4] reads
    // as (1, 2, 0). A scale array with bad elements therefore gets 0 there, not the default 1.
    // With a target, the scale is ignored.
    struct Case {
        const char *json;
        QelTransformKind kind;
        QelPoint3d translation, scale, rotationForm;  // euler angles, quaternion xyz, or target
    } cases[] = {
        {R"("identity")", QelTransformKind_Euler, zero, one, zero},
        {"null", QelTransformKind_Euler, zero, one, zero},
        {"5", QelTransformKind_Euler, zero, one, zero},
        {"not json", QelTransformKind_Euler, zero, one, zero},
        {R"({"eulerRotation": [0, 0, 1]})", QelTransformKind_Euler, zero, one, {0, 0, 1}},
        {R"({"scale": [2, 2, 2]})", QelTransformKind_Euler, zero, {2, 2, 2}, zero},
        {R"({"translation": [1]})", QelTransformKind_Euler, {1, 0, 0}, one, zero},
        {R"({"target": [0, 0, -1]})", QelTransformKind_Target, zero, one, {0, 0, -1}},
        {R"({"target": [1, 2], "translation": [0, 0, 5], "scale": [9, 9, 9]})", QelTransformKind_Target, {0, 0, 5}, one, {1, 2, 0}},
        {R"({"target": [0, 0, -1], "quaternionRotation": [1, 0, 0, 0], "eulerRotation": [1, 0, 0]})", QelTransformKind_Target, zero, one, {0, 0, -1}},
        {R"({"quaternionRotation": [1, 0, 0, 0], "eulerRotation": [1, 0, 0], "translation": [1, 2, 3]})", QelTransformKind_Quaternion, {1, 2, 3}, one, {1, 0, 0}},
        // Members of the wrong kind.
        {R"({"translation": 5, "scale": "2", "eulerRotation": {"x": 1}})", QelTransformKind_Euler, zero, one, zero},
        {R"({"target": 3, "quaternionRotation": [0, 1, 0, 0]})", QelTransformKind_Quaternion, zero, one, {0, 1, 0}},
        {R"({"quaternionRotation": true, "eulerRotation": [1, 0, 0], "scale": null})", QelTransformKind_Euler, zero, one, {1, 0, 0}},
        {R"({"target": [0, 0, -1], "upDirection": 7, "translation": "x"})", QelTransformKind_Target, zero, one, {0, 0, -1}},
        {R"({"translation": [1, "2", null, 4], "scale": [[1], {}, 3]})", QelTransformKind_Euler, {1, 2, 0}, {0, 0, 3}, zero},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        QelTransform t = QelTransform_makeFromString(c.json);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_TRUE(nearPoint(t.translation, c.translation, 0));
        EXPECT_TRUE(nearPoint(t.scale, c.scale, 0));
        if (t.kind == QelTransformKind_Euler)
            EXPECT_TRUE(nearPoint(t.eulerRotation, c.rotationForm, 0));
        else if (t.kind == QelTransformKind_Quaternion)
            EXPECT_TRUE(nearPoint(p3(t.quaternionRotation.x, t.quaternionRotation.y, t.quaternionRotation.z), c.rotationForm, 0));
        else {
            EXPECT_TRUE(nearPoint(t.target, c.rotationForm, 0));
            // No target row supplies a usable up direction, so the default +y is expected for
            // them, also where the member is the number 7.
            EXPECT_TRUE(nearPoint(t.upDirection, p3(0, 1, 0), 0));
        }
    }
    QelTransform ahead = QelTransform_makeFromString(R"({"target": [0, 0, -1]})");
    // Parsing must also fill in the rotation matrix, not just the target fields.
    EXPECT_TRUE(nearMatrix(ahead.rotation, identity3, 9, 0));

    // The wanted value lists translation, rotation and scale in that order. The same rules apply
    // in 2D: short arrays are padded with 0, and a rotation given as an array counts as missing.
    struct Case2d {
        const char *json;
        QelTransform2d want;
    } cases2d[] = {
        {R"({"rotation": 1})", {{0, 0}, 1, {1, 1}}},
        {R"({"translation": [5]})", {{5, 0}, 0, {1, 1}}},
        {R"({"scale": [2, 3], "translation": [1, 2, 3]})", {{1, 2}, 0, {2, 3}}},
        {R"("identity")", {{0, 0}, 0, {1, 1}}},
        {"7", {{0, 0}, 0, {1, 1}}},
        {R"({"translation": 5, "scale": {"x": 2}, "rotation": [1]})", {{0, 0}, 0, {1, 1}}},
    };
    for (const Case2d &c : cases2d) {
        SCOPED_TRACE(c.json);
        QelTransform2d t = QelTransform2d_makeFromString(c.json);
        EXPECT_TRUE(t.translation.x == c.want.translation.x && t.translation.y == c.want.translation.y);
        EXPECT_EQ(t.rotation, c.want.rotation);
        EXPECT_TRUE(t.scale.x == c.want.scale.x && t.scale.y == c.want.scale.y);
    }
}

TEST(Transform, TextRoundTripsOfEveryKind)
{
    // The temporary string returned by json(t) lives until the end of the full expression, so its
    // c_str() stays valid while it is parsed.
    auto roundTrip = [](QelTransform t) { return QelTransform_makeFromString(json(t).c_str()); };
    QelTransform euler = QelTransform_makeEuler(p3(1, -2, 3.5f), p3(0.1f, -0.2f, 3), p3(2, 0.5f, 4));
    QelTransform e = roundTrip(euler);
    EXPECT_EQ(e.kind, QelTransformKind_Euler);
    // Tolerance 0 requires the text to carry enough digits to restore each float exactly; rounding
    // in the writer would show up here.
    EXPECT_TRUE(nearPoint(e.translation, euler.translation, 0) && nearPoint(e.scale, euler.scale, 0));
    EXPECT_TRUE(nearPoint(e.eulerRotation, euler.eulerRotation, 0));
    EXPECT_TRUE(nearMatrix(e.rotation, euler.rotation, 9, 0));

    QelTransform quaternion = QelTransform_makeQuaternion(p3(0, 1, 0), QelPoint4d_make(1, 2, 3, 4), p3(3, 3, 1));
    QelTransform q = roundTrip(quaternion);
    EXPECT_EQ(q.kind, QelTransformKind_Quaternion);
    // The quaternion was divided by its length, sqrt(30), before being written, so this comparison
    // allows for rounding where the Euler one does not.
    EXPECT_TRUE(sameRotation(q.quaternionRotation, quaternion.quaternionRotation, 1e-7));
    EXPECT_TRUE(nearMatrix(q.rotation, quaternion.rotation, 9, 1e-6));
    EXPECT_TRUE(nearPoint(q.scale, quaternion.scale, 0));

    QelTransform target = QelTransform_makeFromTarget(p3(1, 2, 3), p3(-4, 0, 1), p3(0, 0, 1));
    QelTransform t = roundTrip(target);
    EXPECT_EQ(t.kind, QelTransformKind_Target);
    EXPECT_TRUE(nearPoint(t.translation, target.translation, 0) && nearPoint(t.target, target.target, 0));
    EXPECT_TRUE(nearPoint(t.upDirection, target.upDirection, 0));
    EXPECT_TRUE(nearMatrix(t.rotation, target.rotation, 9, 0));

    // A target transform looking away from -z keeps its rotation through JSON.
    QelTransform right = QelTransform_makeFromTarget(zero, p3(1, 0, 0), p3(0, 1, 0));
    EXPECT_TRUE(nearMatrix(roundTrip(right).rotation, right.rotation, 9, 0));

    float m[16];
    QelTransform_getMatrix(euler, m);
    // Goes from matrix to transform to text and back to a matrix. The matrices are compared
    // because the kind chosen for a matrix is of no concern here.
    QelTransform fromMatrix = roundTrip(QelTransform_makeFromMatrix4x4(m));
    float back[16];
    QelTransform_getMatrix(fromMatrix, back);
    EXPECT_TRUE(nearMatrix(back, m, 16, 1e-5));

    QelTransform2d t2 = QelTransform2d_make(QelPoint2d_make(1, 2), 0.5, QelPoint2d_make(3, 4));
    QelTransform2d b2 = QelTransform2d_makeFromString(json(t2).c_str());
    EXPECT_TRUE(b2.translation.x == 1 && b2.translation.y == 2 && b2.rotation == 0.5 && b2.scale.x == 3 && b2.scale.y == 4);
}

TEST(Transform, Summaries)
{
    struct Case {
        // Allocated while the table is being built and freed by takeMalloc in the loop below, so
        // each entry can be read just once.
        char *summary;
        const char *want;
    } cases[] = {
        {QelTransform_getSummary(QelTransform_makeIdentity()), "identity transform (no change)"},
        {QelTransform_getSummary(QelTransform_makeEuler(zero, p3(0, 0, pi / 2), one)),
         "<div>translation (0, 0, 0)</div><div>rotation (0\u00B0, 0\u00B0, 90\u00B0) euler</div><div>scale (1, 1, 1)</div>"},
        {QelTransform_getSummary(QelTransform_makeQuaternion(p3(0, 0, 1), QelPoint4d_make(1, 0, 0, 0), p3(1, 2, 1))),
         "<div>translation (0, 0, 1)</div><div>rotation (1, 0, 0, 0) quaternion</div><div>scale (1, 2, 1)</div>"},
        {QelTransform_getSummary(QelTransform_makeFromTarget(p3(1, 2, 3), p3(1, 2, 0), p3(0, 1, 0))),
         "<div>position (1, 2, 3)</div><div>target (1, 2, 0)</div><div>up (0, 1, 0)</div>"},
        {QelTransform_getSummary(QelTransform_makeEuler(p3(-nan_, 0.5f, 1e6f), zero, one)),
         "<div>translation (nan, 0.5, 1e+06)</div><div>rotation (0\u00B0, 0\u00B0, 0\u00B0) euler</div><div>scale (1, 1, 1)</div>"},
        {QelTransform2d_getSummary(QelTransform2d_makeIdentity()), "identity transform (no change)"},
        {QelTransform2d_getSummary(QelTransform2d_make(QelPoint2d_make(1, 2), M_PI / 2, QelPoint2d_make(3, -nan_))),
         "<div>translation (1, 2)</div><div>rotation 90\u00B0</div><div>scale (3, nan)</div>"},
    };
    // Euler angles and the 2D rotation are shown in degrees, quaternions as raw components.
    // Numbers are shortened, 1e6 to 1e+06, and a negated NaN must read "nan" without a sign.
    for (Case &c : cases)
        EXPECT_EQ(takeMalloc(c.summary), c.want);
}
