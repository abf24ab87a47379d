/*
 * Checks the 2D, 3D and 4D point types and the rectangle helpers: reading JSON, writing text and
 * summaries, equality, order, random points and vector arithmetic. Most point checks widen a 2D or
 * 3D result to a 4D point and hand it to one exact comparison, so a single table of 4D
 * expectations can serve the three types. Tolerances appear only where the tested function or a
 * rectangle result calls for them. Seeded random tests pass a three-element state along, and each
 * draw advances it, so the order of draws matters there.
 */
#include "type/QelPoint2d.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"
#include "type/QelInteger.h"
#include "type/QelReal.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <float.h>
#include <math.h>

#include <limits>
#include <string>

using qel::testing::takeJson;
using qel::testing::takeMalloc;

namespace {

const float inf = std::numeric_limits<float>::infinity();
// The trailing underscore keeps this apart from the nan() function of <math.h>. Tests also use
// -nan_, which flips only the sign bit, to show that the sign isn't printed.
const float nan_ = std::numeric_limits<float>::quiet_NaN();

// Components compare exactly, NaN matching NaN.
bool same(float a, float b)
{
    // Zero and negative zero count as the same here, so a lost sign on a zero goes unnoticed; the
    // summary test checks that sign through its text.
    return (isnan(a) && isnan(b)) || a == b;
}

::testing::AssertionResult samePoint(QelPoint4d got, QelPoint4d want)
{
    // An AssertionResult lets EXPECT_TRUE print both points on a mismatch, and still converts to
    // bool for uses such as !samePoint(...).
    if (same(got.x, want.x) && same(got.y, want.y) && same(got.z, want.z) && same(got.w, want.w))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z << ", " << got.w
                                         << "), want (" << want.x << ", " << want.y << ", " << want.z << ", "
                                         << want.w << ")";
}

// Fills the components the type lacks with 0, so an expectation for a 2D or 3D point must hold 0
// there as well.
QelPoint4d widen(QelPoint2d p)
{
    return QelPoint4d_make(p.x, p.y, 0, 0);
}

QelPoint4d widen(QelPoint3d p)
{
    return QelPoint4d_make(p.x, p.y, p.z, 0);
}

}  // namespace

// Every JSON form, read as each of the three point types (each keeps its own leading
// components of the 4D expectation).
TEST(Point, ReadsEveryJsonForm)
{
    // The clamp to the float range applies to finite numbers only: the text "inf" stays infinite,
    // while 1e300 becomes FLT_MAX. FLT_MAX is about 3.4028e38, so -3.5e38 is clamped but 3e38 is
    // kept, and 1e-300 is too small for a float and becomes 0. Missing, null or unreadable
    // components are 0, and surplus array elements or unknown members are ignored.
    struct Case {
        const char *json;
        QelPoint4d want;
    } cases[] = {
        {R"("3")", {3, 0, 0, 0}},
        {R"("1,2,3,4")", {1, 2, 3, 4}},
        {R"("1,   2, 3")", {1, 2, 3, 0}},
        {R"("1 ,2")", {1, 0, 0, 0}},  // the comma must follow the number at once
        {R"("")", {0, 0, 0, 0}},
        {R"("x")", {0, 0, 0, 0}},
        {R"("inf, -inf")", {inf, -inf, 0, 0}},
        {R"([5])", {5, 0, 0, 0}},
        {R"([1, 2, 3, 4, 5])", {1, 2, 3, 4}},
        {R"([])", {0, 0, 0, 0}},
        {R"([1.5, "2", null])", {1.5f, 2, 0, 0}},
        {R"({"y": 2})", {0, 2, 0, 0}},
        {R"({"x": 1, "y": 2, "z": 3, "w": 4, "q": 9})", {1, 2, 3, 4}},
        // Numbers beyond the float range are the largest float of their sign (a mouse
        // position of {"x": 1e300} from a runner), in every member and array form.
        {R"({"x": 1e300, "y": -1e300, "z": 1e39, "w": 3e38})", {FLT_MAX, -FLT_MAX, FLT_MAX, 3e38f}},
        {R"({"x": "1e300", "y": 1.7976931348623157e308})", {FLT_MAX, FLT_MAX, 0, 0}},
        {R"([-1e300, 1e300, -3.5e38, 1e-300])", {-FLT_MAX, FLT_MAX, -FLT_MAX, 0}},
        {R"(7)", {0, 0, 0, 0}},
        {R"(true)", {0, 0, 0, 0}},
        {R"(null)", {0, 0, 0, 0}},
        {"not json", {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        QelPoint4d w = c.want;
        // For "1,2,3,4" the 2D reader must give (1, 2), the 3D reader (1, 2, 3) and the 4D reader
        // all four; the zeros here match what widen fills in.
        EXPECT_TRUE(samePoint(widen(QelPoint2d_makeFromString(c.json)), {w.x, w.y, 0, 0}));
        EXPECT_TRUE(samePoint(widen(QelPoint3d_makeFromString(c.json)), {w.x, w.y, w.z, 0}));
        EXPECT_TRUE(samePoint(QelPoint4d_makeFromString(c.json), w));
    }
    // A null JSON object is valid input and reads as the origin.
    EXPECT_TRUE(samePoint(widen(QelPoint2d_makeFromJson(nullptr)), {0, 0, 0, 0}));
}

// 2D and 4D members are reals (text such as "inf" reads as a number); 3D members are
// json-c numbers, and their JSON form writes non-finite values as json-c prints them.
TEST(Point, MembersOfTheTypesDiffer)
{
    // Members left out stay 0, as x, y and z do in the second check. The 3D reader still accepts a
    // finite number written as text, such as "2.5".
    EXPECT_TRUE(samePoint(widen(QelPoint2d_makeFromString(R"({"x": "inf", "y": "nan"})")), {inf, nan_, 0, 0}));
    EXPECT_TRUE(samePoint(QelPoint4d_makeFromString(R"({"w": "-inf"})"), {0, 0, 0, -inf}));
    EXPECT_TRUE(samePoint(widen(QelPoint3d_makeFromString(R"({"x": "2.5", "z": 3})")), {2.5f, 0, 3, 0}));

    // The texts show a float widened to double: 0.1f isn't exactly 0.1, so it prints as
    // 0.10000000149011612, while -0.5 is exact and prints short. Each text is handed to takeMalloc
    // once, in the loop below.
    struct Case {
        char *text;
        const char *want;
    } cases[] = {
        {QelPoint2d_getString(QelPoint2d_make(1, -0.5f)), R"({"x":1.0,"y":-0.5})"},
        {QelPoint2d_getString(QelPoint2d_make(nan_, -inf)), R"({"x":"nan","y":"-inf"})"},
        {QelPoint2d_getString(QelPoint2d_make(-nan_, inf)), R"({"x":"nan","y":"inf"})"},
        {QelPoint3d_getString(QelPoint3d_make(0.1f, nan_, 2)), R"({"x":0.10000000149011612,"y":NaN,"z":2.0})"},
        {QelPoint4d_getString(QelPoint4d_make(1, 2, 3, nan_)), R"({"x":1.0,"y":2.0,"z":3.0,"w":"nan"})"},
    };
    for (Case &c : cases)
        EXPECT_EQ(takeMalloc(c.text), c.want);
}

TEST(Point, TextRoundTripsForEveryType)
{
    // The infinities are given to the 2D and 4D points, whose text form writes them as strings
    // that read back; the 3D point gets finite values only.
    QelPoint2d p2 = QelPoint2d_make(1.25f, -inf);
    QelPoint4d p4 = QelPoint4d_make(-3, 0.1f, inf, 1e30f);
    QelPoint3d p3 = QelPoint3d_make(-3, 0.1f, 1e-30f);
    // The string returned by takeMalloc lives until the end of the full expression, so the pointer
    // from c_str() is still valid while the reader parses it.
    EXPECT_TRUE(samePoint(widen(QelPoint2d_makeFromString(takeMalloc(QelPoint2d_getString(p2)).c_str())), widen(p2)));
    EXPECT_TRUE(samePoint(widen(QelPoint3d_makeFromString(takeMalloc(QelPoint3d_getString(p3)).c_str())), widen(p3)));
    EXPECT_TRUE(samePoint(QelPoint4d_makeFromString(takeMalloc(QelPoint4d_getString(p4)).c_str()), p4));
}

TEST(Point, SummariesWriteNanWithoutASign)
{
    // Numbers have the form of %g, with six significant digits, so a million becomes 1e+06.
    // Negative zero keeps its sign in the next check, unlike NaN.
    EXPECT_EQ(takeMalloc(QelPoint2d_getSummary(QelPoint2d_make(0.5f, 1e6f))), "0.5, 1e+06");
    EXPECT_EQ(takeMalloc(QelPoint3d_getSummary(QelPoint3d_make(-nan_, inf, -0.0f))), "nan, inf, -0");
    EXPECT_EQ(takeMalloc(QelPoint4d_getSummary(QelPoint4d_make(1, 2, 3, -nan_))), "1, 2, 3, nan");
}

// 2D points compare their float difference strictly below 1e-5; 3D and 4D points use the
// real equality, where equal infinities are equal and 1e-5 itself still passes.
TEST(Point, EqualityRulesOfTwoAndMoreComponents)
{
    // In the row with two equal infinities the 2D difference is inf - inf, which is NaN, and NaN
    // is not below 1e-5, so the 2D points differ. Floats just above 1 are about 1.19e-7 apart,
    // which puts 1.0000099f at 83 steps, or about 9.894e-6, above 1.
    struct Case {
        float a, b;
        bool equal2d, equal3d;
    } cases[] = {
        {0, 0.000005f, true, true},
        {0, 0.00002f, false, false},
        {1, 1.0000099f, true, true},  // a float difference just below 1e-5
        {inf, inf, false, true},
        {-inf, inf, false, false},
        {nan_, nan_, false, false},
        {nan_, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        // The other components are equal zeros, so the one under test alone decides the result.
        // Trying it in different positions shows that a later component isn't skipped.
        EXPECT_EQ(QelPoint2d_areEqual(QelPoint2d_make(c.a, 0), QelPoint2d_make(c.b, 0)), c.equal2d);
        EXPECT_EQ(QelPoint2d_areEqual(QelPoint2d_make(0, c.a), QelPoint2d_make(0, c.b)), c.equal2d);
        EXPECT_EQ(QelPoint3d_areEqual(QelPoint3d_make(0, 0, c.a), QelPoint3d_make(0, 0, c.b)), c.equal3d);
        EXPECT_EQ(QelPoint4d_areEqual(QelPoint4d_make(c.a, 0, 0, 0), QelPoint4d_make(c.b, 0, 0, 0)), c.equal3d);
        EXPECT_EQ(QelPoint4d_areEqual(QelPoint4d_make(0, 0, 0, c.a), QelPoint4d_make(0, 0, 0, c.b)), c.equal3d);
    }
}

TEST(Point, OrderIsLexicographic)
{
    // x decides although y is larger on the left: 1 < 2 settles it before 5 and 0 are looked at.
    EXPECT_TRUE(QelPoint2d_isLessThan(QelPoint2d_make(1, 5), QelPoint2d_make(2, 0)));
    EXPECT_FALSE(QelPoint2d_isLessThan(QelPoint2d_make(2, 0), QelPoint2d_make(1, 5)));
    // Equal points are not less than each other, as sorting needs.
    EXPECT_FALSE(QelPoint2d_isLessThan(QelPoint2d_make(1, 2), QelPoint2d_make(1, 2)));
    // A NaN component decides nothing; the next one does.
    EXPECT_TRUE(QelPoint3d_isLessThan(QelPoint3d_make(nan_, 1, 0), QelPoint3d_make(0, 2, 0)));
    EXPECT_TRUE(QelPoint4d_isLessThan(QelPoint4d_make(1, 1, 1, 1), QelPoint4d_make(1, 1, 1, 2)));
    EXPECT_FALSE(QelPoint4d_isLessThan(QelPoint4d_make(1, 1, 1, 2), QelPoint4d_make(1, 1, 1, 2)));
}

TEST(Point, SeededRandomPointsRepeatAndStayInBounds)
{
    // Draws 50 rounds of a 2D, a 3D and a 4D point from one state, so the 150 results repeat only
    // if each type also consumes the state in the same way. The 2D points land at indexes 0, 3, 6
    // and so on, which the bounds loop below relies on.
    auto draw = [](QelInteger seed) {
        unsigned short state[3];
        QelInteger_setRandomState(state, seed);
        std::vector<QelPoint4d> points;
        for (int i = 0; i < 50; ++i) {
            points.push_back(widen(QelPoint2d_randomWithState(state, QelPoint2d_make(-1, 10), QelPoint2d_make(1, 5))));
            points.push_back(widen(QelPoint3d_randomWithState(state, QelPoint3d_make(0, 0, 0), QelPoint3d_make(1, 2, 3))));
            points.push_back(QelPoint4d_randomWithState(state, QelPoint4d_make(0, 0, 0, 0), QelPoint4d_make(1, 1, 1, 1)));
        }
        return points;
    };
    std::vector<QelPoint4d> a = draw(42), b = draw(42), c = draw(43);
    bool differs = false;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(samePoint(a[i], b[i]));
        // Another seed needs to change only one of the points, since single draws could coincide.
        differs |= !samePoint(a[i], c[i]);
    }
    EXPECT_TRUE(differs);
    // The bounds may come in either order.
    for (size_t i = 0; i < a.size(); i += 3) {
        // The corners were (-1, 10) and (1, 5), so x lies in -1..1 and y, whose bounds were given
        // high to low, in 5..10.
        EXPECT_GE(a[i].x, -1);
        EXPECT_LE(a[i].x, 1);
        EXPECT_GE(a[i].y, 5);
        EXPECT_LE(a[i].y, 10);
    }
    for (int i = 0; i < 100; ++i) {
        // Both y bounds are -2, so y must be exactly -2; the z bounds run downwards from 0 to -1.
        QelPoint3d p = QelPoint3d_random(QelPoint3d_make(2, -2, 0), QelPoint3d_make(3, -2, -1));
        EXPECT_TRUE(p.x >= 2 && p.x <= 3 && p.y == -2 && p.z >= -1 && p.z <= 0);
    }
    // x is drawn first: the first component of a seeded 2D point is that seed's first real.
    unsigned short s1[3], s2[3];
    QelInteger_setRandomState(s1, 7);
    QelInteger_setRandomState(s2, 7);
    // The real is a double and is cast to float before the exact comparison, as the point stores
    // floats.
    EXPECT_EQ(QelPoint2d_randomWithState(s1, QelPoint2d_make(0, 0), QelPoint2d_make(1, 1)).x,
              (float)QelReal_randomWithState(s2, 0, 1));
}

TEST(Rectangle, IntersectionAndUnion)
{
    // The arguments are center x, center y, width and height. In the first row the squares span
    // -1..1 and 0..2 on both axes: they share 0..1 (center 0.5, size 1) and together cover -1..2
    // (center 0.5, size 3). An overlap of only 0.000005 counts as none and gives the all-zero
    // rectangle. That rectangle is no neutral element for the union: it acts as a point at the
    // origin, so 4..6 grows to 0..6.
    auto r = QelRectangle_make;
    struct Case {
        const char *what;
        QelRectangle a, b, intersection, unionOf;
    } cases[] = {
        {"overlapping", r(0, 0, 2, 2), r(1, 1, 2, 2), r(0.5f, 0.5f, 1, 1), r(0.5f, 0.5f, 3, 3)},
        {"inside", r(0, 0, 10, 10), r(1, 2, 2, 2), r(1, 2, 2, 2), r(0, 0, 10, 10)},
        {"itself", r(3, 4, 5, 6), r(3, 4, 5, 6), r(3, 4, 5, 6), r(3, 4, 5, 6)},
        {"sharing an edge", r(0, 0, 2, 2), r(2, 0, 2, 2), r(0, 0, 0, 0), r(1, 0, 4, 2)},
        {"overlap within the tolerance", r(0, 0, 2, 2), r(0, 1.999995f, 2, 2), r(0, 0, 0, 0), r(0, 0.9999975f, 2, 3.999995f)},
        {"disjoint", r(-5, -5, 1, 1), r(5, 5, 1, 1), r(0, 0, 0, 0), r(0, 0, 11, 11)},
        {"with the empty rectangle", r(5, 5, 2, 2), r(0, 0, 0, 0), r(0, 0, 0, 0), r(3, 3, 6, 6)},
    };
    // EXPECT_FLOAT_EQ allows a few units in the last place, since centers and sizes are computed
    // from edges and may round.
    auto expectSame = [](QelRectangle got, QelRectangle want) {
        EXPECT_FLOAT_EQ(got.center.x, want.center.x);
        EXPECT_FLOAT_EQ(got.center.y, want.center.y);
        EXPECT_FLOAT_EQ(got.size.x, want.size.x);
        EXPECT_FLOAT_EQ(got.size.y, want.size.y);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each operation runs with its arguments swapped too, as the result must not depend on
        // their order.
        expectSame(QelPoint2d_rectangleIntersection(c.a, c.b), c.intersection);
        expectSame(QelPoint2d_rectangleIntersection(c.b, c.a), c.intersection);
        expectSame(QelPoint2d_rectangleUnion(c.a, c.b), c.unionOf);
        expectSame(QelPoint2d_rectangleUnion(c.b, c.a), c.unionOf);
    }
}

TEST(Point, VectorHelpers)
{
    // A zero vector has no direction: dividing by its length of 0 gives NaN in each component, so
    // callers must handle that case themselves.
    QelPoint3d n = QelPoint3d_normalize(QelPoint3d_make(0, 0, 0));
    EXPECT_TRUE(isnan(n.x) && isnan(n.y) && isnan(n.z));
    QelPoint3d c = QelPoint3d_crossProduct(QelPoint3d_make(1, 0, 0), QelPoint3d_make(0, 1, 0));
    EXPECT_TRUE(samePoint(widen(c), {0, 0, 1, 0}));
    // The squares 4 + 9 + 36 add up to 49, whose root is 7.
    EXPECT_FLOAT_EQ(QelPoint3d_magnitude(QelPoint3d_make(2, 3, 6)), 7);
    EXPECT_TRUE(samePoint(widen(QelPoint3d_normalize(QelPoint3d_make(0, 3, 4))), {0, 0.6f, 0.8f, 0}));
    EXPECT_TRUE(samePoint(QelPoint4d_normalize(QelPoint4d_make(0, 0, 0, 2)), {0, 0, 0, 1}));
    EXPECT_TRUE(samePoint(QelPoint4d_multiply(QelPoint4d_make(1, 2, 3, 4), 2), {2, 4, 6, 8}));
    // (1, 2, 3) + (1, 1, 1) is (2, 3, 4), and taking away (2, 2, 2) leaves (0, 1, 2).
    EXPECT_TRUE(samePoint(widen(QelPoint3d_subtract(QelPoint3d_add(QelPoint3d_make(1, 2, 3), QelPoint3d_make(1, 1, 1)),
                                                    QelPoint3d_multiply(QelPoint3d_make(1, 1, 1), 2))),
                          {0, 1, 2, 0}));
    QelBox box = QelBox_make(QelPoint3d_make(1, 2, 3), QelPoint3d_make(4, 5, 6));
    EXPECT_EQ(box.size.z, 6);
    // Fixes the points as tightly packed 4-byte floats; an added member or padding would stop the
    // build here.
    static_assert(sizeof(QelPoint3d) == 12 && sizeof(QelPoint2d) == 8 && sizeof(QelPoint4d) == 16);
}
