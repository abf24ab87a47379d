#include "tests/gl/render/RenderTestSupport.h"

#include "platform/QelHeap.hh"
#include "platform/QelLog.hh"
#include "type/QelImage.hh"
#include "library/QelImageMapColors.h"
#include "type/list/QelList_QelColor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using namespace rendertest;

namespace {

struct Colors {
    QelList_QelColor list = QelListCreate_QelColor();
    Colors(std::initializer_list<QelColor> colors)
    {
        QelRetain(list);
        for (const QelColor &c : colors)
            QelListAppendValue_QelColor(list, c);
    }
    ~Colors() { QelRelease(list); }
    operator QelList_QelColor() const { return list; }
};

const QelColor kRed = color(1, 0, 0, 1), kGreen = color(0, 1, 0, 1), kBlue = color(0, 0, 1, 1);

// The BGRA bytes of pixel i of a read-back image.
std::vector<int> pixel(const std::vector<uint8_t> &bgra, size_t i)
{
    return {bgra[4 * i], bgra[4 * i + 1], bgra[4 * i + 2], bgra[4 * i + 3]};
}

::testing::AssertionResult within(const std::vector<int> &got, const std::vector<int> &want, int tolerance)
{
    for (size_t i = 0; i < want.size(); ++i)
        if (abs(got[i] - want[i]) > tolerance)
            return ::testing::AssertionFailure() << "byte " << i << ": " << got[i] << " against " << want[i];
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ImageMapColors, NoColoursGiveTheInputItself)
{
    HeldImage image(bgraImage(2, 1, {0, 0, 0, 255, 255, 255, 255, 255}));
    Colors none{};
    Colors some{kRed};
    size_t live = qel::heap::liveCount();
    EXPECT_EQ(QelImage_mapColors(image, nullptr, 1), image.value);
    EXPECT_EQ(QelImage_mapColors(image, none, 1), image.value);
    EXPECT_EQ(QelImage_mapColors(nullptr, some, 1), nullptr);
    EXPECT_EQ(qel::heap::liveCount(), live);

    // More colours than a texture is wide: no strip can hold them, and nothing is made.
    Colors many{};
    for (uint32_t i = 0; i <= qel::image::largestSide(); ++i)
        QelListAppendValue_QelColor(many, kGreen);
    live = qel::heap::liveCount();
    qel::log::Capture log;
    EXPECT_EQ(QelImage_mapColors(image, many, 1), nullptr);
    EXPECT_EQ(log.count("Error: Can't map an image's colours to " + std::to_string(qel::image::largestSide() + 1) +
                        " colours: a gradient has at most " + std::to_string(qel::image::largestSide()) + "."),
              1u);
    EXPECT_EQ(qel::heap::liveCount(), live);
}

// Brightness picks the colour: black the first, white the last, between them a blend; the
// amount mixes it with the pixel's own colour, and the pixel's alpha multiplies the result.
TEST(ImageMapColors, BrightnessPicksTheGradientColour)
{
    // Bottom row first: opaque black, white, mid grey, red (brightness 0.299), half-transparent
    // white (premultiplied 128), transparent.
    const std::vector<uint8_t> input = {0,   0,   0,   255, 255, 255, 255, 255, 128, 128, 128, 255,
                                        0,   0,   255, 255, 128, 128, 128, 128, 0,   0,   0,   0};
    HeldImage image(bgraImage(6, 1, input));
    Colors gradient{kRed, kGreen, kBlue};
    const struct {
        const char *what;
        double amount;
        std::vector<std::vector<int>> bgra;  // of the six pixels
    } cases[] = {
        {"amount 0: opaque pixels kept, others multiplied by their alpha once more",
         0,
         {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}, {0, 0, 255, 255}, {64, 64, 64, 64}, {0, 0, 0, 0}}},
        {"amount 1: the gradient",
         1,
         // grey 0.502: just past green toward blue; red 0.299: 0.598 of the way from red to green
         {{0, 0, 255, 255}, {255, 0, 0, 255}, {1, 254, 0, 255}, {0, 152, 102, 255}, {128, 0, 0, 128}, {0, 0, 0, 0}}},
        {"amount 0.5",
         0.5,
         {{0, 0, 128, 255}, {255, 128, 128, 255}, {64, 191, 64, 255}, {0, 76, 178, 255}, {96, 32, 32, 96}, {0, 0, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage mapped(QelImage_mapColors(image, gradient, c.amount));
        ASSERT_NE(mapped.value, nullptr);
        std::vector<uint8_t> bgra = bgraOf(mapped);
        ASSERT_EQ(bgra.size(), input.size());
        for (size_t i = 0; i < c.bgra.size(); ++i)
            EXPECT_TRUE(within(pixel(bgra, i), c.bgra[i], 1)) << "pixel " << i;
    }
}

// The strip holds each colour premultiplied, each byte truncated: half-transparent red is
// red 127, alpha 127, which an opaque black pixel at amount 1 takes as it is.
TEST(ImageMapColors, TheStripHoldsTruncatedPremultipliedBytes)
{
    HeldImage black(bgraImage(1, 1, {0, 0, 0, 255}));
    const struct {
        QelColor color;
        std::vector<int> bgra;
    } cases[] = {
        {color(1, 0, 0, 0.5f), {0, 0, 127, 127}},
        {color(0.2f, 0.4f, 0.6f, 1), {153, 102, 51, 255}},
        {color(1, 1, 1, 0.25f), {63, 63, 63, 63}},
    };
    for (const auto &c : cases) {
        Colors one{c.color};
        HeldImage mapped(QelImage_mapColors(black, one, 1));
        std::vector<uint8_t> bgra = bgraOf(mapped);
        ASSERT_EQ(bgra.size(), 4u);
        EXPECT_TRUE(within(pixel(bgra, 0), c.bgra, 0)) << c.color.r << ", " << c.color.a;
    }
}

TEST(ImageMapColors, TheResultHasTheInputsSizeAndColourDepth)
{
    HeldShader constant(fragmentShader(fragmentWriting("vec4(0.5, 0.5, 0.5, 1.0)")));
    Colors gradient{kRed, kBlue};
    for (QelImageColorDepth depth : {QelImageColorDepth_8, QelImageColorDepth_16, QelImageColorDepth_32}) {
        SCOPED_TRACE(depth);
        HeldImage image(QelImageRenderer_render(constant, 7, 3, depth));
        HeldImage mapped(QelImage_mapColors(image, gradient, 1));
        ASSERT_NE(mapped.value, nullptr);
        EXPECT_EQ(mapped->pixelsWide, 7u);
        EXPECT_EQ(mapped->pixelsHigh, 3u);
        EXPECT_EQ(QelImage_getColorDepth(mapped), depth);
        std::vector<float> rgba = rgbaFloats(mapped);
        ASSERT_EQ(rgba.size(), 7u * 3 * 4);
        EXPECT_NEAR(rgba[0], 0.5, 0.01);  // halfway from red to blue
        EXPECT_NEAR(rgba[2], 0.5, 0.01);
    }
    // A transparent pixel has no straight colour to map: it stays transparent black, also
    // where it can hold what a division by its alpha would give.
    HeldShader clear(fragmentShader(fragmentWriting("vec4(0.0)")));
    HeldImage transparent(QelImageRenderer_render(clear, 2, 2, QelImageColorDepth_32));
    HeldImage mapped(QelImage_mapColors(transparent, gradient, 1));
    EXPECT_EQ(rgbaFloats(mapped), std::vector<float>(16, 0.f));
}
