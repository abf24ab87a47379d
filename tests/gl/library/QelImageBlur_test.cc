#include "tests/gl/render/RenderTestSupport.h"

#include "platform/QelHeap.hh"
#include "library/QelImageBlur.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

using namespace rendertest;

namespace {

// The weights of an image of weights, read back from its texture.
std::vector<float> weightsOf(QelImage weights)
{
    std::vector<float> values(weights->pixelsWide);
    perform([&](QelGlContextObj) {
        glGetTextureImage(weights->glTextureName, 0, GL_RED, GL_FLOAT, (GLsizei)(values.size() * sizeof(float)),
                          values.data());
    });
    return values;
}

// A new 32-bit image of (premultiplied) RGBA floats, bottom row first.
QelImage floatImage(int width, int height, const std::vector<float> &rgba)
{
    void *pixels = malloc(rgba.size() * sizeof(float));
    memcpy(pixels, rgba.data(), rgba.size() * sizeof(float));
    return QelImage_makeFromBuffer(pixels, GL_RGBA, (uint32_t)width, (uint32_t)height, QelImageColorDepth_32, free);
}

// Opaque black with one opaque white pixel at (x, y), 32 bits per channel.
const int kSide = 31, kDot = 15;
QelImage dotImage(int x = kDot, int y = kDot)
{
    std::vector<float> rgba;
    for (int row = 0; row < kSide; ++row)
        for (int column = 0; column < kSide; ++column) {
            float v = row == y && column == x ? 1.f : 0.f;
            rgba.insert(rgba.end(), {v, v, v, 1});
        }
    return floatImage(kSide, kSide, rgba);
}

// The red channel of a read-back image at (x, y).
struct Reds {
    std::vector<float> rgba;
    int wide = 0, high = 0;
    explicit Reds(QelImage image)
        : rgba(rgbaFloats(image)), wide((int)image->pixelsWide), high((int)image->pixelsHigh)
    {
    }
    float at(int x, int y) const { return rgba[4 * ((size_t)y * wide + x)]; }
    double total() const
    {
        double sum = 0;
        for (size_t i = 0; i < rgba.size(); i += 4)
            sum += rgba[i];
        return sum;
    }
    // Pixels whose red is not 0 and that `where` does not allow.
    int strays(const std::function<bool(int, int)> &where) const
    {
        int count = 0;
        for (int y = 0; y < high; ++y)
            for (int x = 0; x < wide; ++x)
                if (at(x, y) > 1e-6f && !where(x, y))
                    ++count;
        return count;
    }
};

::testing::AssertionResult nearAll(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " values against " << b.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (fabs(a[i] - b[i]) > 1e-5)
            return ::testing::AssertionFailure() << "value " << i << ": " << a[i] << " against " << b[i];
    return ::testing::AssertionSuccess();
}

struct HeldBlur {
    QelImageBlur blur = QelImageBlur_make();
    HeldBlur() { QelRetain(blur); }
    ~HeldBlur() { QelRelease(blur); }
    operator QelImageBlur() const { return blur; }
};

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();

// A pass of a separable blur that takes each weight (at most 64) with a fetch of its own at a
// pixel centre, both ways along `direction`: the sum that the blur's fetches of two weights
// stand for.
const char *const kWeightByWeightPass = R"(#version 120
varying vec4 fragmentTextureCoordinate;
uniform sampler2D source;
uniform vec2 direction;
uniform int count;
uniform float weights[64];
void main()
{
	vec2 uv = fragmentTextureCoordinate.xy;
	float total = weights[0];
	vec4 sum = texture2D(source, uv) * total;
	for (int i = 1; i < count; ++i)
	{
		vec2 offset = direction * float(i);
		sum += (texture2D(source, uv + offset) + texture2D(source, uv - offset)) * weights[i];
		total += 2.0 * weights[i];
	}
	gl_FragColor = sum / total;
}
)";

// The unexpanded, unmasked blur of the image at quality 1 with the shape's weights, one fetch a
// weight; each pass has the image's colour depth and wrap mode.
QelImage blurredWeightByWeight(QelImage image, QelBlurShape shape, double radius)
{
    HeldImage weightImage(QelImageBlur_calculateWeights(shape, radius));
    std::vector<float> weights = weightsOf(weightImage);
    if (weights.size() > 64)
        return nullptr;
    HeldShader shader(fragmentShader(kWeightByWeightPass));
    QelList_QelReal list = QelListCreate_QelReal();
    for (float w : weights)
        QelListAppendValue_QelReal(list, w);
    QelShader_setUniform_QelList_QelReal(shader, "weights", list);
    QelShader_setUniform_QelInteger(shader, "count", (QelInteger)weights.size());
    auto pass = [&](QelImage source, QelPoint2d direction) {
        QelShader_setUniform_QelImage(shader, "source", source);
        QelShader_setUniform_QelPoint2d(shader, "direction", direction);
        QelImage rendered = QelImageRenderer_render(shader, (uint32_t)image->pixelsWide, (uint32_t)image->pixelsHigh,
                                                    QelImage_getColorDepth(image));
        QelImage_setWrapMode(rendered, QelImage_getWrapMode(image));
        return rendered;
    };
    HeldImage first(pass(image, point(1.f / (float)image->pixelsWide, 0)));
    return pass(first, point(0, 1.f / (float)image->pixelsHigh));
}

// Noise, a hard edge and a ramp, in every channel alike, 8 bits or 32 bits a channel.
QelImage busyImage(int width, int height, QelImageColorDepth depth)
{
    std::vector<uint8_t> bytes;
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            uint8_t noise = (uint8_t)(state >> 24);
            uint8_t edge = x < width / 3 ? 10 : 240;
            uint8_t ramp = (uint8_t)((x + 2 * y) * 255 / (width + 2 * height));
            bytes.insert(bytes.end(), {noise, edge, ramp, (uint8_t)(y < height / 2 ? 255 : noise | 128)});
        }
    if (depth == QelImageColorDepth_8)
        return bgraImage(width, height, bytes);
    std::vector<float> rgba;
    for (size_t i = 0; i < bytes.size(); i += 4)
        rgba.insert(rgba.end(), {bytes[i + 2] / 255.f, bytes[i + 1] / 255.f, bytes[i] / 255.f, bytes[i + 3] / 255.f});
    return floatImage(width, height, rgba);
}

// The largest difference between two images' channels, in units of 1 / 255.
double largestDifference(QelImage a, QelImage b)
{
    std::vector<float> x = rgbaFloats(a), y = rgbaFloats(b);
    if (x.size() != y.size() || x.empty())
        return std::numeric_limits<double>::infinity();
    double largest = 0;
    for (size_t i = 0; i < x.size(); ++i)
        largest = std::max(largest, fabs((double)x[i] - (double)y[i]) * 255);
    return largest;
}

}  // namespace

TEST(ImageBlur, WeightsOfEachShape)
{
    const struct {
        const char *what;
        QelBlurShape shape;
        double radius;
        size_t count;
        std::vector<float> leading;  // the first weights, within 1e-6
    } cases[] = {
        {"Gaussian 1", QelBlurShape_Gaussian, 1, 4, {0.595343f, 0.196119f}},
        {"Gaussian 10", QelBlurShape_Gaussian, 10, 21, {}},
        // The count keeps growing with the radius: past radius 229 the weights end two standard
        // deviations out, where 0.1 / 255 alone would end them ever sooner (619 weights at
        // radius 1022, 328 at 1600, a single one from 1700 on).
        {"Gaussian 200", QelBlurShape_Gaussian, 200, 250, {}},
        {"Gaussian 1022", QelBlurShape_Gaussian, 1022, 1228, {}},
        {"Gaussian 1600", QelBlurShape_Gaussian, 1600, 1922, {}},
        {"Gaussian 5000", QelBlurShape_Gaussian, 5000, 6002, {}},
        {"Gaussian beyond the cap", QelBlurShape_Gaussian, 1e5, 16384, {}},
        {"linear 1", QelBlurShape_Linear, 1, 3, {1, 0.5833333f, 0.1666667f}},
        {"box 2", QelBlurShape_Box, 2, 3, {1, 1, 1}},
        {"box 2.5", QelBlurShape_Box, 2.5, 4, {1, 1, 1, 0.5f}},
        {"disc 2.5", QelBlurShape_Disc, 2.5, 4, {1, 1, 1, 0.5f}},
        {"another shape value", (QelBlurShape)7, 0.25, 2, {1, 0.25f}},
        {"box beyond the cap", QelBlurShape_Box, 1e9, 16384, {1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage weights(QelImageBlur_calculateWeights(c.shape, c.radius));
        ASSERT_NE(weights.value, nullptr);
        EXPECT_EQ(weights->pixelsWide, c.count);
        EXPECT_EQ(weights->pixelsHigh, 1u);
        EXPECT_EQ(weights->glInternalFormat, (uint32_t)GL_LUMINANCE32F_ARB);
        std::vector<float> values = weightsOf(weights);
        for (size_t i = 0; i < c.leading.size(); ++i)
            EXPECT_NEAR(values[i], c.leading[i], 1e-6) << "weight " << i;
        if (c.shape == QelBlurShape_Gaussian) {
            // Falling (as floats, neighbours near the centre of a wide curve can be equal), and
            // only the last at or below 0.1 / 255 or e^-2 of the first, whichever is lower
            // (none below it when the cap ends them).
            for (size_t i = 1; i < values.size(); ++i)
                EXPECT_LE(values[i], values[i - 1]);
            EXPECT_LT(values.back(), values[0]);
            double level = std::min(0.1 / 255, values[0] * exp(-2.0));
            if (values.size() < 16384) {
                EXPECT_LE(values.back(), level);
            }
            EXPECT_GT(values[values.size() - 2], level);
        }
    }
    // Counts that come out as 0 make no weights, and write nothing (the address sanitizer
    // build watches the buffer).
    // So do radii that are not finite, for every shape.
    for (auto [shape, radius] : {std::pair{QelBlurShape_Box, -5.0}, {QelBlurShape_Linear, -1.0},
                                 {QelBlurShape_Disc, nan_}, {QelBlurShape_Linear, nan_},
                                 {QelBlurShape_Gaussian, nan_}, {QelBlurShape_Gaussian, inf_},
                                 {QelBlurShape_Linear, inf_}, {QelBlurShape_Box, inf_}, {QelBlurShape_Disc, inf_},
                                 {QelBlurShape_Gaussian, -inf_}, {QelBlurShape_Box, -inf_}})
        EXPECT_EQ(QelImageBlur_calculateWeights(shape, radius), nullptr) << shape << " " << radius;
}

// Radii below 0.0001 and radii that are not finite give the input itself, for every shape and
// every kind of blur.
TEST(ImageBlur, TinyAndNonFiniteRadiiGiveTheInputAndNullGivesNull)
{
    HeldBlur blur;
    HeldImage image(dotImage());
    size_t live = qel::heap::liveCount();
    for (double radius : {0.00005, 0.0, -3.0, nan_, inf_, -inf_}) {
        SCOPED_TRACE(radius);
        EXPECT_EQ(QelImage_blur(image, radius), image.value);
        for (QelBlurShape shape : {QelBlurShape_Gaussian, QelBlurShape_Linear, QelBlurShape_Box, QelBlurShape_Disc}) {
            SCOPED_TRACE(shape);
            EXPECT_EQ(QelImageBlur_blur(blur, image, nullptr, shape, radius, true, 1), image.value);
            EXPECT_EQ(QelImageBlur_blur(blur, image, nullptr, shape, radius, false, 1), image.value);
            EXPECT_EQ(QelImageBlur_blurDirectionally(blur, image, nullptr, shape, radius, 1, 0, true, true),
                      image.value);
            for (QelDispersion dispersion : {QelDispersion_Linear, QelDispersion_Radial})
                EXPECT_EQ(QelImageBlur_blurRadially(blur, image, nullptr, shape, dispersion, 2, QelPoint2d{0, 0},
                                                    radius, 1, true),
                          image.value);
        }
    }
    EXPECT_EQ(QelImage_blur(nullptr, 10), nullptr);
    EXPECT_EQ(QelImageBlur_blur(blur, nullptr, nullptr, QelBlurShape_Gaussian, 10, false, 1), nullptr);
    // QelImage_blur's own blur object is gone again.
    EXPECT_EQ(qel::heap::liveCount(), live);
}

TEST(ImageBlur, ExpandedBoundsGrowByTheWeightCountLessOne)
{
    HeldBlur blur;
    HeldImage image(bgraImage(100, 50, filled(100, 50, {0, 0, 255, 255})));
    const struct {
        const char *what;
        std::function<QelImage()> blurred;
        uint64_t wide, high;
    } cases[] = {
        {"Gaussian 10, expanded",
         [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Gaussian, 10, true, 1); }, 140, 90},
        {"Gaussian 10", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Gaussian, 10, false, 1); },
         100, 50},
        {"QelImage_blur 10", [&] { return QelImage_blur(image, 10); }, 100, 50},
        {"disc 2.5, expanded", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Disc, 2.5, true, 1); },
         106, 56},
        {"directional disc 2.5, expanded (box weights)",
         [&] {
             return QelImageBlur_blurDirectionally(blur, image, nullptr, QelBlurShape_Disc, 2.5, 1, 30, true, true);
         },
         106, 56},
        {"spin of linear 1, expanded (weights of radius 2)",
         [&] {
             return QelImageBlur_blurRadially(blur, image, nullptr, QelBlurShape_Linear, QelDispersion_Radial, 2,
                                              QelPoint2d{0, 0}, 1, 1, true);
         },
         106, 56},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage blurred(c.blurred());
        ASSERT_NE(blurred.value, nullptr);
        EXPECT_EQ(blurred->pixelsWide, c.wide);
        EXPECT_EQ(blurred->pixelsHigh, c.high);
        EXPECT_EQ(blurred->glTextureTarget, (uint64_t)GL_TEXTURE_2D);
    }
}

TEST(ImageBlur, ColourDepthAndWrapModeFollowTheInput)
{
    HeldBlur blur;
    HeldShader constant(fragmentShader(fragmentWriting("vec4(0.2, 0.4, 0.6, 1.0)")));
    const struct {
        QelImageColorDepth depth;
        QelImageWrapMode wrap;
    } cases[] = {
        {QelImageColorDepth_8, QelImageWrapMode_None},
        {QelImageColorDepth_16, QelImageWrapMode_Repeat},
        {QelImageColorDepth_32, QelImageWrapMode_MirroredRepeat},
        {QelImageColorDepth_8, QelImageWrapMode_ClampEdge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.depth * 10 + c.wrap);
        HeldImage image(QelImageRenderer_render(constant, 16, 8, c.depth));
        QelImage_setWrapMode(image, c.wrap);
        for (QelBlurShape shape : {QelBlurShape_Gaussian, QelBlurShape_Disc}) {
            HeldImage blurred(QelImageBlur_blur(blur, image, nullptr, shape, 2, false, 1));
            ASSERT_NE(blurred.value, nullptr);
            EXPECT_EQ(QelImage_getColorDepth(blurred), c.depth);
            EXPECT_EQ(QelImage_getWrapMode(blurred), c.wrap);
        }
        HeldImage directional(QelImageBlur_blurDirectionally(blur, image, nullptr, QelBlurShape_Box, 2, 1, 0, true, false));
        EXPECT_EQ(QelImage_getColorDepth(directional), c.depth);
        EXPECT_EQ(QelImage_getWrapMode(directional), c.wrap);
        HeldImage radial(QelImageBlur_blurRadially(blur, image, nullptr, QelBlurShape_Gaussian, QelDispersion_Radial,
                                                   2, QelPoint2d{0, 0}, 2, 1, false));
        ASSERT_NE(radial.value, nullptr);
        EXPECT_EQ(QelImage_getColorDepth(radial), c.depth);
        EXPECT_EQ(QelImage_getWrapMode(radial), c.wrap);
    }
}

// A white dot on black: where each blur takes it, and that it keeps its brightness.
TEST(ImageBlur, ADotSpreadsWhereTheBlurGoesAndKeepsItsBrightness)
{
    HeldBlur blur;
    HeldImage dot(dotImage());
    auto symmetric = [](const Reds &r, int cx, int cy, bool falling) {
        for (int d = 1; d <= 4; ++d) {
            EXPECT_GT(r.at(cx + d, cy), 0) << d;
            EXPECT_NEAR(r.at(cx + d, cy), r.at(cx - d, cy), 1e-5) << d;
            EXPECT_NEAR(r.at(cx + d, cy), r.at(cx, cy + d), 1e-5) << d;
            EXPECT_NEAR(r.at(cx + d, cy), r.at(cx, cy - d), 1e-5) << d;
            if (falling) {
                EXPECT_LT(r.at(cx + d, cy), r.at(cx + d - 1, cy)) << d;
            } else {
                EXPECT_NEAR(r.at(cx + d, cy), r.at(cx, cy), 1e-5) << d;
            }
        }
    };
    const struct {
        const char *what;
        QelBlurShape shape;
        double radius;
        bool expand;
        int inset;
        double reach;  // no light farther than this from the dot
    } cases[] = {
        {"Gaussian 3", QelBlurShape_Gaussian, 3, false, 0, 99},
        {"Gaussian 3, expanded", QelBlurShape_Gaussian, 3, true, 7, 99},
        {"linear 4", QelBlurShape_Linear, 4, false, 0, 99},
        {"box 4.5", QelBlurShape_Box, 4.5, false, 0, 99},
        {"disc 4.5", QelBlurShape_Disc, 4.5, false, 0, 5.5},
        {"disc 4.5, expanded", QelBlurShape_Disc, 4.5, true, 5, 5.5},
    };
    std::map<QelBlurShape, Reds> unexpanded;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage blurred(QelImageBlur_blur(blur, dot, nullptr, c.shape, c.radius, c.expand, 1));
        ASSERT_NE(blurred.value, nullptr);
        ASSERT_EQ(blurred->pixelsWide, (uint64_t)(kSide + 2 * c.inset));
        Reds r(blurred);
        int cx = kDot + c.inset, cy = kDot + c.inset;
        EXPECT_NEAR(r.total(), 1, 0.02);
        EXPECT_LT(r.at(cx, cy), 0.5f);
        // Expanding moves the image by the inset and blurs it as it was (in source pixels).
        if (c.expand) {
            ASSERT_TRUE(unexpanded.count(c.shape));
            const Reds &plain = unexpanded.at(c.shape);
            for (int dy = -5; dy <= 5; ++dy)
                for (int dx = -5; dx <= 5; ++dx)
                    ASSERT_NEAR(r.at(cx + dx, cy + dy), plain.at(kDot + dx, kDot + dy), 1e-5) << dx << ", " << dy;
        } else {
            unexpanded.emplace(c.shape, r);
        }
        if (c.shape == QelBlurShape_Disc) {
            EXPECT_EQ(r.strays([&](int x, int y) { return hypot(x - cx, y - cy) <= c.reach; }), 0);
            EXPECT_NEAR(r.at(cx + 3, cy), r.at(cx - 3, cy + 0), 1e-5);
            EXPECT_NEAR(r.at(cx + 2, cy + 2), r.at(cx - 2, cy - 2), 1e-5);
        } else {
            symmetric(r, cx, cy, c.shape != QelBlurShape_Box);
        }
    }
}

// Radii whose curve is far wider than the image: the dot is spread all but evenly over it,
// not copied (as a blur of a single weight would).
TEST(ImageBlur, ALargeGaussianRadiusStillBlurs)
{
    HeldBlur blur;
    HeldImage dot(dotImage());
    for (double radius : {1700.0, 5000.0}) {
        SCOPED_TRACE(radius);
        HeldImage blurred(QelImageBlur_blur(blur, dot, nullptr, QelBlurShape_Gaussian, radius, false, 1));
        ASSERT_NE(blurred.value, nullptr);
        Reds r(blurred);
        float centre = r.at(kDot, kDot);
        EXPECT_LT(centre, 0.01f);
        EXPECT_GT(r.at(0, 0), 0);
        EXPECT_NEAR(r.at(0, 0), centre, centre * 0.01);
        EXPECT_NEAR(r.at(kSide - 1, kDot), centre, centre * 0.01);
    }
}

TEST(ImageBlur, DirectionalBlursFollowTheAngleAndSymmetry)
{
    HeldBlur blur;
    HeldImage dot(dotImage());
    {
        SCOPED_TRACE("90 degrees, both ways");
        HeldImage blurred(QelImageBlur_blurDirectionally(blur, dot, nullptr, QelBlurShape_Gaussian, 3, 1, 90, true, false));
        Reds r(blurred);
        EXPECT_EQ(r.strays([](int x, int) { return x == kDot; }), 0);
        EXPECT_GT(r.at(kDot, kDot + 3), 0);
        EXPECT_NEAR(r.at(kDot, kDot + 3), r.at(kDot, kDot - 3), 1e-5);
        EXPECT_NEAR(r.total(), 1, 0.02);
    }
    {
        // Only backward: each pixel gathers from the pixels behind it (below it at 90 degrees),
        // so the dot's light goes only forward, up the column.
        SCOPED_TRACE("90 degrees, backward");
        HeldImage blurred(QelImageBlur_blurDirectionally(blur, dot, nullptr, QelBlurShape_Gaussian, 3, 1, 90, false, false));
        Reds r(blurred);
        EXPECT_EQ(r.strays([](int x, int y) { return x == kDot && y >= kDot; }), 0);
        EXPECT_GT(r.at(kDot, kDot + 3), 0);
        EXPECT_NEAR(r.total(), 1, 0.02);
    }
    {
        SCOPED_TRACE("0 degrees, backward");
        HeldImage blurred(QelImageBlur_blurDirectionally(blur, dot, nullptr, QelBlurShape_Box, 3, 1, 0, false, false));
        Reds r(blurred);
        EXPECT_EQ(r.strays([](int x, int y) { return y == kDot && x >= kDot && x <= kDot + 3; }), 0);
        EXPECT_NEAR(r.at(kDot + 3, kDot), r.at(kDot, kDot), 1e-5);  // box weights
    }
}

TEST(ImageBlur, RadialBlursFollowRaysOrCircles)
{
    HeldBlur blur;
    // A dot 8 pixels right of the centre pixel (the composition centre is the image's middle).
    const int x = kDot + 8, y = kDot;
    HeldImage dot(dotImage(x, y));
    QelPoint2d center{0, 0};  // the centre of pixel (15, 15)
    {
        // The rays through the rows next to the dot's pass within a pixel of it; the light goes
        // along the ray, both ways.
        SCOPED_TRACE("zoom: along the ray");
        HeldImage zoomed(QelImageBlur_blurRadially(blur, dot, nullptr, QelBlurShape_Box, QelDispersion_Linear, 2,
                                                   center, 8, 1, false));
        Reds r(zoomed);
        EXPECT_EQ(r.strays([](int, int row) { return abs(row - y) <= 1; }), 0);
        double row = 0;
        for (int column = 0; column < kSide; ++column)
            row += r.at(column, y);
        EXPECT_GT(row, 0.8 * r.total());
        EXPECT_GT(r.at(x + 2, y), 0);
        EXPECT_GT(r.at(x - 2, y), 0);
    }
    {
        SCOPED_TRACE("spin: along the circle");
        // Each step turns by the distance from the centre over the image's width squared (here
        // about 1/15 of a pixel at the dot).
        HeldImage spun(QelImageBlur_blurRadially(blur, dot, nullptr, QelBlurShape_Box, QelDispersion_Radial, 2, center,
                                                 8, 1, false));
        Reds r(spun);
        EXPECT_EQ(r.strays([](int column, int row) { return fabs(hypot(column - kDot, row - kDot) - 8) <= 1; }), 0);
        EXPECT_GT(r.at(x, y + 1), 0);
        EXPECT_GT(r.at(x, y - 1), 0);
    }
}

// Uniform images stay as they are under every blur and quality: the weights used are divided out.
TEST(ImageBlur, EveryBlurOfAUniformImageIsThatImage)
{
    HeldBlur blur;
    HeldImage image(bgraImage(24, 16, filled(24, 16, {40, 120, 200, 255})));
    QelImage_setWrapMode(image, QelImageWrapMode_ClampEdge);
    const struct {
        const char *what;
        std::function<QelImage()> blurred;
    } cases[] = {
        {"Gaussian", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Gaussian, 5, false, 1); }},
        {"Gaussian at 0.8", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Gaussian, 5, false, 0.8); }},
        {"Gaussian at 0.5", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Gaussian, 5, false, 0.5); }},
        {"linear at 0.2", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Linear, 5, false, 0.2); }},
        {"box at 0", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Box, 5, false, 0); }},
        {"box of 601 weights (too many for uniforms)",
         [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Box, 600, false, 1); }},
        {"box of 601 weights at 0.5",
         [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Box, 600, false, 0.5); }},
        {"disc", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Disc, 3, false, 1); }},
        {"disc at 0.3", [&] { return QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Disc, 3, false, 0.3); }},
        {"directional at 0.6",
         [&] { return QelImageBlur_blurDirectionally(blur, image, nullptr, QelBlurShape_Box, 4, 0.6, 45, false, false); }},
        {"zoom",
         [&] {
             return QelImageBlur_blurRadially(blur, image, nullptr, QelBlurShape_Gaussian, QelDispersion_Linear, 0,
                                              QelPoint2d{0.3f, 0}, 4, 1, false);
         }},
        {"spin at 0.5",
         [&] {
             return QelImageBlur_blurRadially(blur, image, nullptr, QelBlurShape_Linear, QelDispersion_Radial, 1,
                                              QelPoint2d{0, 0}, 4, 0.5, false);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage blurred(c.blurred());
        ASSERT_NE(blurred.value, nullptr);
        EXPECT_TRUE(QelImage_areEqualWithinTolerance(blurred, image, 1));
    }
}

TEST(ImageBlur, AMaskScalesTheBlurByItsLightness)
{
    HeldBlur blur;
    HeldImage dot(dotImage());
    HeldImage black(bgraImage(4, 4, filled(4, 4, {0, 0, 0, 255})));
    HeldImage white(bgraImage(4, 4, filled(4, 4, {255, 255, 255, 255})));
    for (QelBlurShape shape : {QelBlurShape_Gaussian, QelBlurShape_Disc}) {
        SCOPED_TRACE(shape);
        HeldImage unmasked(QelImageBlur_blur(blur, dot, nullptr, shape, 3, false, 1));
        HeldImage none(QelImageBlur_blur(blur, dot, black, shape, 3, false, 1));
        HeldImage full(QelImageBlur_blur(blur, dot, white, shape, 3, false, 1));
        EXPECT_TRUE(nearAll(rgbaFloats(none), rgbaFloats(dot)));
        EXPECT_TRUE(nearAll(rgbaFloats(full), rgbaFloats(unmasked)));
    }
}

// The separable passes take two weights a fetch where the source's filter allows it: the result
// is the one of a fetch a weight within the filter's rounding, at the image's edges under every
// wrap mode too, and for odd and even weight counts.
TEST(ImageBlur, SeparableBlursMatchAFetchAWeight)
{
    HeldBlur blur;
    const struct {
        const char *what;
        QelBlurShape shape;
        double radius;
    } blurs[] = {
        {"Gaussian 1 (4 weights)", QelBlurShape_Gaussian, 1},
        {"Gaussian 10 (21 weights)", QelBlurShape_Gaussian, 10},
        {"linear 3 (6 weights)", QelBlurShape_Linear, 3},
        {"box 4.5 (6 weights, the last 0.5)", QelBlurShape_Box, 4.5},
    };
    const struct {
        QelImageColorDepth depth;
        double tolerance;  // in units of 1 / 255 (one more thousandth for the conversion)
    } depths[] = {{QelImageColorDepth_8, 1}, {QelImageColorDepth_32, 0.01}};
    for (const auto &d : depths)
        for (QelImageWrapMode wrap : {QelImageWrapMode_ClampEdge, QelImageWrapMode_Repeat,
                                      QelImageWrapMode_MirroredRepeat, QelImageWrapMode_None}) {
            HeldImage image(busyImage(97, 61, d.depth));
            QelImage_setWrapMode(image, wrap);
            for (const auto &b : blurs) {
                SCOPED_TRACE(std::string(b.what) + ", depth " + std::to_string(d.depth) + ", wrap " +
                             std::to_string(wrap));
                HeldImage blurred(QelImageBlur_blur(blur, image, nullptr, b.shape, b.radius, false, 1));
                HeldImage reference(blurredWeightByWeight(image, b.shape, b.radius));
                ASSERT_NE(blurred.value, nullptr);
                EXPECT_LE(largestDifference(blurred, reference), d.tolerance + 1e-3);
            }
        }
    // A source that is not filtered linearly gives a fetch between two pixels one of them: each
    // weight takes its own fetch.
    HeldImage nearest(busyImage(97, 61, QelImageColorDepth_8));
    auto filter = [&](GLint how) {
        perform([&](QelGlContextObj) {
            glTextureParameteri(nearest->glTextureName, GL_TEXTURE_MAG_FILTER, how);
            glTextureParameteri(nearest->glTextureName, GL_TEXTURE_MIN_FILTER, how);
        });
    };
    filter(GL_NEAREST);
    {
        HeldImage blurred(QelImageBlur_blur(blur, nearest, nullptr, QelBlurShape_Gaussian, 10, false, 1));
        HeldImage reference(blurredWeightByWeight(nearest, QelBlurShape_Gaussian, 10));
        EXPECT_LE(largestDifference(blurred, reference), 1 + 1e-3);
    }
    filter(GL_LINEAR);  // as the pool hands its textures out
}
