/*
 * Renders linear and radial gradient shaders into small images and compares single pixels or whole
 * images with expected bytes. The linear and radial helpers build the colour list and shader, set
 * the values with no noise, and pass the shader to a common render step that returns BGRA bytes.
 * Tests then address pixels through an unchecked index, so they assert the buffer size first. The
 * noise test sets the shader up itself because it has to change the amount between two renderings.
 */
#include "tests/gl/render/RenderTestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace rendertest;

namespace {

const QelColor kRed = color(1, 0, 0, 1), kBlue = color(0, 0, 1, 1);

// The gradient rendered at the size, as BGRA bytes bottom row first.
std::vector<uint8_t> render(QelShader shader, int width, int height)
{
    HeldImage image(QelImageRenderer_render(shader, (uint32_t)width, (uint32_t)height, QelImageColorDepth_8));
    EXPECT_NE(image.value, nullptr);
    // A failed rendering gives an empty vector, so a caller's size assertion stops the test before
    // it indexes any pixel.
    return image.value ? bgraOf(image) : std::vector<uint8_t>();
}

std::vector<uint8_t> linear(const std::vector<QelColor> &colors, QelPoint2d start, QelPoint2d end, int width,
                            int height)
{
    HeldList list(colorList(colors));
    HeldShader shader(QelShader_makeLinearGradientShader());
    // The cast comes before the division to keep the fraction: 32 by 64 gives 0.5, where integer
    // division would give 0.
    QelShader_setLinearGradientShaderValues(shader, list, start, end, (double)width / height, 0);
    return render(shader, width, height);
}

std::vector<uint8_t> radial(const std::vector<QelColor> &colors, QelReal radius, int width, int height)
{
    HeldList list(colorList(colors));
    HeldShader shader(QelShader_makeRadialGradientShader());
    QelShader_setRadialGradientShaderValues(shader, list, point(0, 0), radius, width, height, 0);
    return render(shader, width, height);
}

const uint8_t *at(const std::vector<uint8_t> &bgra, int width, int x, int y)
{
    // Rows count from the bottom, four bytes to a pixel: in an image 32 wide, (16, 16) starts at
    // byte (16 * 32 + 16) * 4 = 2112. The pointer is good only while the vector lives unchanged.
    return &bgra[(size_t)(y * width + x) * 4];
}

// Whether the pixel is within `tolerance` of the BGRA bytes.
::testing::AssertionResult near(const uint8_t *p, std::vector<int> bgra, int tolerance)
{
    for (int i = 0; i < 4; ++i)
        if (abs(p[i] - bgra[i]) > tolerance)
            return ::testing::AssertionFailure() << "pixel (" << (int)p[0] << ", " << (int)p[1] << ", " << (int)p[2]
                                                 << ", " << (int)p[3] << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(GradientShaders, LinearFromRedToBlueAcrossTheImage)
{
    std::vector<uint8_t> bgra = linear({kRed, kBlue}, point(-1, 0), point(1, 0), 64, 1);
    ASSERT_EQ(bgra.size(), 64u * 4);
    EXPECT_TRUE(near(at(bgra, 64, 0, 0), {0, 0, 255, 255}, 1));
    EXPECT_TRUE(near(at(bgra, 64, 63, 0), {255, 0, 0, 255}, 1));
    // Starts at 1 because each pixel is compared with its left neighbour. Equal neighbours pass,
    // since rounding to bytes can give both the same value.
    for (int x = 1; x < 64; ++x) {
        EXPECT_LE(at(bgra, 64, x, 0)[2], at(bgra, 64, x - 1, 0)[2]) << "red at " << x;
        EXPECT_GE(at(bgra, 64, x, 0)[0], at(bgra, 64, x - 1, 0)[0]) << "blue at " << x;
        EXPECT_EQ(at(bgra, 64, x, 0)[3], 255) << x;
    }
    // Halfway it is halfway.
    EXPECT_TRUE(near(at(bgra, 64, 32, 0), {128, 0, 128, 255}, 8));
}

TEST(GradientShaders, LinearKeepsItsEndColoursBeforeAndBeyondTheLine)
{
    // Along a diagonal in the middle half of a square: the corners keep the end colours.
    std::vector<uint8_t> bgra = linear({kRed, color(0, 1, 0, 1), kBlue}, point(-0.5f, -0.5f), point(0.5f, 0.5f), 32, 32);
    ASSERT_EQ(bgra.size(), 32u * 32 * 4);
    EXPECT_TRUE(near(at(bgra, 32, 0, 0), {0, 0, 255, 255}, 0));
    EXPECT_TRUE(near(at(bgra, 32, 31, 31), {255, 0, 0, 255}, 0));
    EXPECT_TRUE(near(at(bgra, 32, 16, 16), {0, 255, 0, 255}, 4));
    // Mirrored across the line, the colour stays.
    EXPECT_EQ(pixelAt(bgra, 32, 20, 12), pixelAt(bgra, 32, 12, 20));
    // Both pixels have x + y = 28, so they project onto the same point of the diagonal.
    EXPECT_EQ(pixelAt(bgra, 32, 26, 2), pixelAt(bgra, 32, 2, 26));
}

TEST(GradientShaders, RadialFromItsCentreToItsRadius)
{
    // Radius 1 reaches the middle of each edge of a square image.
    std::vector<uint8_t> bgra = radial({kRed, kBlue}, 1, 65, 65);
    ASSERT_EQ(bgra.size(), 65u * 65 * 4);
    // With an odd side of 65 the centre of pixel 32 is at 32.5 / 65, exactly the middle of the
    // image, so there is one true centre pixel to test.
    EXPECT_TRUE(near(at(bgra, 65, 32, 32), {0, 0, 255, 255}, 1));
    for (auto [x, y] : {std::pair{64, 32}, {0, 32}, {32, 64}, {32, 0}})
        EXPECT_TRUE(near(at(bgra, 65, x, y), {255, 0, 0, 255}, 1)) << x << ", " << y;
    // The corner is about 1.39 from the centre, well beyond the radius of 1, so the last colour
    // must be exact here.
    EXPECT_TRUE(near(at(bgra, 65, 0, 0), {255, 0, 0, 255}, 0));

    // In a wide image it stays round: as far across as up, the same colour.
    bgra = radial({kRed, kBlue}, 1, 128, 64);
    ASSERT_EQ(bgra.size(), 128u * 64 * 4);
    for (int d : {5, 12, 20})
        EXPECT_EQ(pixelAt(bgra, 128, 64 + d, 32), pixelAt(bgra, 128, 64, 32 + d)) << d;
    // A radius of 0 leaves the last colour everywhere.
    bgra = radial({kRed, kBlue}, 0, 9, 9);
    EXPECT_EQ(gltest::countOther(bgra, 255, 0, 0, 255), 0u);
}

TEST(GradientShaders, OneColourFillsAndNoColoursDrawNothing)
{
    const QelColor green = color(0, 1, 0, 1);
    EXPECT_EQ(gltest::countOther(linear({green}, point(-1, 0), point(1, 0), 16, 16), 0, 255, 0, 255), 0u);
    EXPECT_EQ(gltest::countOther(radial({green}, 1, 16, 16), 0, 255, 0, 255), 0u);
    EXPECT_EQ(gltest::countOther(linear({}, point(-1, 0), point(1, 0), 16, 16), 0, 0, 0, 0), 0u);
    EXPECT_EQ(gltest::countOther(radial({}, 1, 16, 16), 0, 0, 0, 0), 0u);
}

TEST(GradientShaders, NoiseAddsGrain)
{
    // A single colour makes the gradient flat, so a later deviation can come only from the noise.
    HeldList list(colorList({color(0.5f, 0.5f, 0.5f, 1)}));
    HeldShader shader(QelShader_makeLinearGradientShader());
    QelShader_setLinearGradientShaderValues(shader, list, point(-1, 0), point(1, 0), 1, 0);
    EXPECT_EQ(gltest::countOther(render(shader, 16, 16), 127, 127, 127, 255), 0u);
    // An amount of 1 moves each channel by up to 0.05 either way.
    QelShader_setLinearGradientShaderValues(shader, list, point(-1, 0), point(1, 0), 1, 1);
    std::vector<uint8_t> bgra = render(shader, 16, 16);
    ASSERT_EQ(bgra.size(), 16u * 16 * 4);
    size_t grainy = 0;
    for (size_t i = 0; i < bgra.size(); i += 4) {
        // 0.05 of 255 is 12.75; a tolerance of 14 leaves room for rounding.
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(bgra[i + channel], 127, 14) << i / 4;
        grainy += bgra[i] != 127;
    }
    EXPECT_GT(grainy, 16u * 16 / 2);
}
