/*
 * Pins down how colours are read from JSON, written as JSON, hex and HTML, converted to and from
 * HSLA and CMYKA, averaged, compared and blended. Most tests walk a table of inputs and expected
 * colours and judge the result with one of two matchers: a strict one where the value must survive
 * unchanged, and one with a small tolerance where arithmetic rounds. The conversion tests also
 * feed their results back through the inverse function, so a change to one direction has to be
 * matched in the other.
 */
#include "type/QelColor.h"
#include "type/list/QelList_QelColor.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <math.h>

#include <limits>
#include <string>
#include <vector>

using qel::testing::take;
using qel::testing::takeMalloc;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan_ = std::numeric_limits<float>::quiet_NaN();

::testing::AssertionResult near(QelColor got, QelColor want, double tolerance = 1e-6)
{
    // NaN must match NaN here, although the two never compare equal. The g == w test is needed for
    // infinities, since inf - inf is NaN and would fail the tolerance check.
    auto ok = [&](float g, float w) { return (isnan(g) && isnan(w)) || g == w || fabs((double)g - w) <= tolerance; };
    if (ok(got.r, want.r) && ok(got.g, want.g) && ok(got.b, want.b) && ok(got.a, want.a))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << ", " << got.a
                                         << "), want (" << want.r << ", " << want.g << ", " << want.b << ", "
                                         << want.a << ")";
}

::testing::AssertionResult exactly(QelColor got, QelColor want)
{
    // Zero tolerance still goes through the same rules, so NaN matches NaN and 0 matches -0.
    return near(got, want, 0);
}

// Keeps a list of colours alive for one scope: it takes a reference right after creation and drops
// it in the destructor. Use it as a local and don't copy it, because a copy would release the same
// list again without having retained it.
struct Colors {
    QelList_QelColor list;
    explicit Colors(std::vector<QelColor> colors) : list(QelListCreate_QelColor())
    {
        QelRetain(list);
        for (QelColor c : colors)
            QelListAppendValue_QelColor(list, c);
    }
    ~Colors() { QelRelease(list); }
};

}  // namespace

TEST(Color, ReadsEveryJsonForm)
{
    // Hex strings may have 3, 4, 6 or 8 digits, and a short digit stands for itself doubled: 8
    // means 0x88, and 136 / 255 = 8 / 15. Other digit counts give all zeros. Strings without # and
    // arrays start from opaque black, so a missing alpha is 1, whereas an object's missing alpha
    // is 0. In "0.5 ,0.25" the space before the comma ends the reading, which leaves green at 0.
    struct Case {
        const char *json;
        QelColor want;
    } cases[] = {
        {R"("#fff")", {1, 1, 1, 1}},
        {R"("#0f08")", {0, 1, 0, 8.f / 15}},
        {R"("#FF000080")", {1, 0, 0, 128.f / 255}},
        {R"("#3366cC")", {0x33 / 255.f, 0x66 / 255.f, 0xcc / 255.f, 1}},
        {R"("#ff")", {0, 0, 0, 0}},
        {R"("#ff00000")", {0, 0, 0, 0}},
        {R"("#")", {0, 0, 0, 0}},
        {R"("#xyz")", {0, 0, 0, 1}},    // non-hex digits count as 0
        {R"("#f0zz")", {1, 0, 0, 0}},
        {R"("")", {0, 0, 0, 1}},
        {R"("red")", {0, 0, 0, 1}},
        {R"("0.5, 0.25")", {0.5f, 0.25f, 0, 1}},
        {R"("0.1,0.2,  0.3,0.4")", {0.1f, 0.2f, 0.3f, 0.4f}},
        {R"("0.5 ,0.25")", {0.5f, 0, 0, 1}},
        {R"([1, 0, 0])", {1, 0, 0, 1}},
        {R"([])", {0, 0, 0, 1}},
        {R"([1, 0, 0, 0])", {1, 0, 0, 0}},
        {R"([0.5, 0.25, 0.125, 2, 9])", {0.5f, 0.25f, 0.125f, 2}},
        {R"({"r": 1})", {1, 0, 0, 0}},
        {R"({"r": 1, "a": 1})", {1, 0, 0, 1}},
        {R"({"g": "inf", "b": -2, "x": 5})", {0, inf, -2, 0}},
        {R"(5)", {0, 0, 0, 0}},
        {R"(true)", {0, 0, 0, 0}},
        {R"(null)", {0, 0, 0, 0}},
        {"{", {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_TRUE(exactly(QelColor_makeFromString(c.json), c.want));
    }
    // A null JSON pointer gives the same transparent black as the JSON value null.
    EXPECT_TRUE(exactly(QelColor_makeFromJson(nullptr), {0, 0, 0, 0}));
}

TEST(Color, JsonRoundTripsEvenNonFiniteComponents)
{
    // JSON has no number for NaN, so it is written as a quoted string, without its sign. Negative
    // zero does keep its sign.
    EXPECT_EQ(takeMalloc(QelColor_getString({1, 0.5f, -0.0f, -nan_})), R"({"r":1.0,"g":0.5,"b":-0.0,"a":"nan"})");
    QelColor odd = {0.1f, inf, -inf, 3};
    // The comparison is exact, so the text has to carry enough digits for 0.1f to come back as the
    // same float, and the quoted infinities must be readable as components.
    EXPECT_TRUE(exactly(QelColor_makeFromString(takeMalloc(QelColor_getString(odd)).c_str()), odd));
}

TEST(Color, HexClampsAndTruncates)
{
    // Components are clamped to 0..1 with NaN counted as 0, then scaled by 255 and truncated: 0.5
    // gives 127.5 and so 7f, 0.999 gives 254.7 and so fe. The second text adds the alpha pair to
    // the first.
    struct Case {
        QelColor color;
        const char *rgb, *rgba;
    } cases[] = {
        {{1, 0.5f, 0, 1}, "#ff7f00", "#ff7f00ff"},
        {{2, -1, nan_, 0.5f}, "#ff0000", "#ff00007f"},
        {{inf, -inf, 0.999f, 0}, "#ff00fe", "#ff00fe00"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(QelColor_getHex(c.color, false)), c.rgb);
        EXPECT_EQ(take(QelColor_getHex(c.color, true)), c.rgba);
    }
    // The hex text reads back as the 8-bit colour.
    EXPECT_TRUE(near(QelColor_makeFromString("\"#ff7f00ff\""), {1, 127.f / 255, 0, 1}));
}

TEST(Color, SummariesAreExact)
{
    EXPECT_EQ(
        takeMalloc(QelColor_getSummary({1, 0.5f, 0, 1})),
        "<style> th,td { text-align: right; } td { font-weight: normal; } .left { text-align: left; } </style> <table cellspacing=6> <tr> <td class='left'><span style='background-color:#ff7f00;'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</span></td> <th>Red</th> <th>Green</th> <th>Blue</th> <th>Alpha</th> </tr> <tr> <th>Normalized:</th> <td>1.000</td> <td>0.500</td> <td>0.000</td> <td>1.000</td> </tr> <tr> <th>8-bit:</th> <td>255</td> <td>127</td> <td>0</td> <td>255</td> </tr> <tr> <th>Hex:</th> <td class='left' colspan=4>&nbsp;#ff7f00</td> </tr> </table>");
    // Unclamped normalized values; NaN of either sign as "nan".
    std::string odd = takeMalloc(QelColor_getSummary({2, -nan_, -0.25f, 0.5f}));
    // The normalized row pads to four characters, hence the space before nan.
    EXPECT_NE(odd.find("<td>2.000</td> <td> nan</td> <td>-0.250</td> <td>0.500</td>"), std::string::npos) << odd;
    // Unlike the row above, the 8-bit row is clamped: 2 becomes 255, NaN and -0.25 become 0, and
    // 0.5 is truncated to 127.
    EXPECT_NE(odd.find("<td>255</td> <td>0</td> <td>0</td> <td>127</td>"), std::string::npos) << odd;
    EXPECT_GT(odd.size(), 400u);

    EXPECT_EQ(takeMalloc(QelColor_getShortSummary({1, 0.5f, 0, 1})),
              "<span style='background-color:#ff7f00;'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</span> 1.00, 0.50, 0.00, 1.00");
    // The numbers keep their unclamped values, rounded to two decimals, while the swatch colour is
    // clamped: green 12.345 prints as 12.35 but shows as ff.
    EXPECT_EQ(takeMalloc(QelColor_getShortSummary({-nan_, 12.345f, -1, 0})),
              "<span style='background-color:#00ff00;'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</span>  nan, 12.35, -1.00, 0.00");
}

TEST(Color, FromHsla)
{
    // Hue is a fraction of a full turn. For hue 0.1 at full saturation and lightness 0.5, red is
    // at its maximum and green has risen to 0.1 * 6 = 0.6. Lightness is clamped only when there is
    // some saturation; with saturation 0 or less it is copied to red, green and blue as it is, so
    // 2 stays 2. Alpha is never clamped.
    struct Case {
        double h, s, l, a;
        QelColor want;
    } cases[] = {
        {0, 1, 0.5, 1, {1, 0, 0, 1}},
        {1.0 / 3, 1, 0.5, 1, {0, 1, 0, 1}},
        {2.0 / 3, 1, 0.5, 0.25, {0, 0, 1, 0.25f}},
        {0.1, 1, 0.5, 1, {1, 0.6f, 0, 1}},
        // Hues outside [0, 1) wrap by whole turns, negative ones included.
        {-0.9, 1, 0.5, 1, {1, 0.6f, 0, 1}},
        {-1.0 / 3, 1, 0.5, 1, {0, 0, 1, 1}},
        {-2.9, 1, 0.5, 1, {1, 0.6f, 0, 1}},
        {1.25, 1, 0.5, 1, {0.5f, 1, 0, 1}},
        {0, 1, 0.25, 1, {0.5f, 0, 0, 1}},
        {0, 0.5, 0.75, 1, {0.875f, 0.625f, 0.625f, 1}},
        {0, 2, -1, 1, {0, 0, 0, 1}},  // clamped saturation and lightness
        {0.5, 0, 2, 0.5, {2, 2, 2, 0.5f}},  // grey: the lightness itself
        {0.5, -1, 0.3, 3, {0.3f, 0.3f, 0.3f, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "hsla " << c.h << " " << c.s << " " << c.l << " " << c.a);
        EXPECT_TRUE(near(QelColor_makeWithHSLA(c.h, c.s, c.l, c.a), c.want));
    }
}

TEST(Color, ToHslaAndLightness)
{
    // Lightness is the mean of the largest and smallest component: (1 + 0.75) / 2 = 0.875 for the
    // pale red. Grey has no hue of its own and reports hue and saturation 0.
    struct Case {
        QelColor color;
        double h, s, l;
    } cases[] = {
        {{0.5f, 0.5f, 0.5f, 1}, 0, 0, 0.5},
        {{0, 0, 1, 1}, 2.0 / 3, 1, 0.5},
        {{1, 0, 0, 1}, 0, 1, 0.5},
        {{1, 0, 1, 1}, 5.0 / 6, 1, 0.5},
        {{0, 0.5f, 0.5f, 1}, 0.5, 1, 0.25},
        {{1, 0.75f, 0.75f, 1}, 0, 1, 0.875},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.color.r << " " << c.color.g << " " << c.color.b);
        double h, s, l, a;
        QelColor_getHSLA(c.color, &h, &s, &l, &a);
        EXPECT_NEAR(h, c.h, 1e-6);
        EXPECT_NEAR(s, c.s, 1e-6);
        EXPECT_NEAR(l, c.l, 1e-6);
        // Alpha takes no part in the conversion, so it is compared exactly.
        EXPECT_EQ(a, c.color.a);
        EXPECT_NEAR(QelColor_getLightness(c.color), c.l, 1e-6);
        // And back again.
        EXPECT_TRUE(near(QelColor_makeWithHSLA(h, s, l, a), c.color));
    }
}

TEST(Color, Cmyka)
{
    // Black is 1 minus the largest component, and the inks are scaled by what remains. For (0.5,
    // 0.25, 0), k is 0.5 and magenta is (1 - 0.25 - 0.5) / 0.5 = 0.5. Near black that divisor
    // approaches 0, so the inks are reported as 0 instead.
    struct Case {
        QelColor color;
        double c, m, y, k;
    } cases[] = {
        {{0, 0, 0, 1}, 0, 0, 0, 1},
        {{1, 1, 1, 1}, 0, 0, 0, 0},
        {{1, 0, 0, 0.5f}, 0, 1, 1, 0},
        {{0.5f, 0.25f, 0, 1}, 0, 0.5, 1, 0.5},
        {{0.000001f, 0, 0, 1}, 0, 0, 0, 0.999999},  // black within 1e-5
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.color.r << " " << c.color.g << " " << c.color.b);
        double cy, ma, ye, k, a;
        QelColor_getCMYKA(c.color, &cy, &ma, &ye, &k, &a);
        EXPECT_NEAR(cy, c.c, 1e-6);
        EXPECT_NEAR(ma, c.m, 1e-6);
        EXPECT_NEAR(ye, c.y, 1e-6);
        EXPECT_NEAR(k, c.k, 1e-6);
        EXPECT_EQ(a, c.color.a);
        EXPECT_TRUE(near(QelColor_makeWithCMYKA(cy, ma, ye, k, a), c.color));
    }
    // Nothing is clamped.
    EXPECT_TRUE(near(QelColor_makeWithCMYKA(-1, 0, 2, 0, 7), {2, 1, -1, 7}));
}

TEST(Color, AverageWeighsByAlpha)
{
    EXPECT_TRUE(exactly(QelColor_average(nullptr), {0, 0, 0, 0}));
    // Red, green and blue are weighted by alpha, while the alpha is a plain mean. Opaque red with
    // half-transparent green has weights 1 and 0.5, giving red 1 / 1.5 = 2/3 and alpha 1.5 / 2 =
    // 0.75. If the alphas add up to 0 there is nothing to divide by and the result is all zeros.
    struct Case {
        std::vector<QelColor> colors;
        QelColor want;
    } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{{1, 0, 0, 0}, {0, 1, 0, 0}}, {0, 0, 0, 0}},
        {{{1, 0, 0, 1}, {0, 0, 1, 0}}, {1, 0, 0, 0.5f}},
        {{{1, 0, 0, 1}, {0, 1, 0, 0.5f}}, {2.f / 3, 1.f / 3, 0, 0.75f}},
        {{{0.2f, 0.4f, 0.6f, 0.8f}}, {0.2f, 0.4f, 0.6f, 0.8f}},
        {{{1, 1, 1, 1}, {1, 1, 1, -1}}, {0, 0, 0, 0}},  // alphas cancelling out
    };
    for (const Case &c : cases) {
        Colors l(c.colors);
        EXPECT_TRUE(near(QelColor_average(l.list), c.want)) << c.colors.size() << " colours";
    }
}

TEST(Color, ComparisonsAndBlending)
{
    // The default tolerance lets a difference of 0.00001 pass but not 0.00002.
    EXPECT_TRUE(QelColor_areEqual({0, 0, 0, 1}, {0.00001f, 0, 0, 0.999995f}));
    EXPECT_FALSE(QelColor_areEqual({0, 0, 0, 1}, {0, 0, 0.00002f, 1}));
    EXPECT_FALSE(QelColor_areEqual({nan_, 0, 0, 1}, {nan_, 0, 0, 1}));
    // Equal infinities have to match even though their difference is NaN.
    EXPECT_TRUE(QelColor_areEqual({inf, 0, 0, 1}, {inf, 0, 0, 1}));

    EXPECT_TRUE(QelColor_areEqualWithinTolerance({0.5f, 0, 0, 1}, {0.5f, 0, 0, 1}, 0));
    EXPECT_FALSE(QelColor_areEqualWithinTolerance({0.5f, 0, 0, 1}, {0.50001f, 0, 0, 1}, 0));
    // The tolerance is inclusive: a difference of exactly 0.25 passes with 0.25.
    EXPECT_TRUE(QelColor_areEqualWithinTolerance({0.5f, 0, 0, 1}, {0.5f, 0.25f, 0, 1}, 0.25f));
    EXPECT_FALSE(QelColor_areEqualWithinTolerance({0, 0, 0, nan_}, {0, 0, 0, nan_}, 1));

    // Components are compared in the order red, green, blue, alpha, and the first that differs
    // decides. The larger green and blue on the left therefore don't matter here.
    EXPECT_TRUE(QelColor_isLessThan({0, 1, 1, 1}, {0.5f, 0, 0, 0}));
    EXPECT_TRUE(QelColor_isLessThan({0, 0, 0, 0.5f}, {0, 0, 0, 1}));
    EXPECT_FALSE(QelColor_isLessThan({0, 0, 0, 1}, {0, 0, 0, 1}));
    EXPECT_TRUE(QelColor_isLessThan({nan_, 0, 0, 0}, {0, 1, 0, 0}));  // NaN decides nothing

    EXPECT_TRUE(exactly(QelColor_premultiply({1, 0.5f, 0.25f, 0.5f}), {0.5f, 0.25f, 0.125f, 0.5f}));
    // Mixing opaque red into transparency keeps it red and halves the alpha.
    EXPECT_TRUE(near(QelColor_lerp({1, 0, 0, 1}, {0, 0, 1, 0}, 0.5f), {1, 0, 0, 0.5f}));
    EXPECT_TRUE(near(QelColor_lerp({1, 0, 0, 1}, {0, 0, 1, 1}, 0.25f), {0.75f, 0, 0.25f, 1}));
    // With both alphas 0 there is no weight to divide by, so the white is lost and the result is
    // all zeros.
    EXPECT_TRUE(exactly(QelColor_lerp({1, 1, 1, 0}, {1, 1, 1, 0}, 0.5f), {0, 0, 0, 0}));

    double r, g, b, a;
    QelColor_getRGBA(QelColor_makeWithRGBA(0.1, 2, -1, 0.5), &r, &g, &b, &a);
    // The colour stores floats, so 0.1 comes back as the nearest float widened to double, not as
    // the double 0.1.
    EXPECT_EQ(r, (double)0.1f);
    EXPECT_EQ(g, 2);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(a, 0.5);
}
