/*
 * Checks how images are compared, tested for emptiness and copied. The tests build tiny images
 * from byte lists, hand them to the image functions, and judge the result by the return value, by
 * the bytes read back or by the messages a log capture counted. A second kind of image is a bare
 * record whose texture does not exist. It makes a read fail on purpose, or shows that an answer
 * was reached with no read at all.
 */
#include "tests/gl/render/RenderTestSupport.h"

#include "platform/QelLog.hh"
#include "type/QelShaderShaders.hh"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace rendertest;

namespace {

// The release callback of a client-owned record. It does nothing because the name has no texture
// behind it to delete.
void keepTexture(QelImage)
{
}

// A record of a texture name no texture has: any read of it fails.
const uint32_t kUnusedName = 0x7fffff00;

// Each call makes a new record, so two of them differ as pointers while naming the same texture.
QelImage recordOfUnusedTexture(uint64_t width, uint64_t height)
{
    return QelImage_makeClientOwned(kUnusedName, GL_RGBA, width, height, keepTexture, nullptr);
}

// A new 8-bit luminance image of one byte per pixel.
QelImage luminanceImage(int width, int height, const std::vector<uint8_t> &values)
{
    // The image gets `free` as its release callback, so the pixels need a malloc block of their
    // own rather than the vector's storage.
    void *pixels = malloc(values.size());
    memcpy(pixels, values.data(), values.size());
    return QelImage_makeFromBuffer(pixels, GL_LUMINANCE, (uint32_t)width, (uint32_t)height, QelImageColorDepth_8, free);
}

}  // namespace

TEST(ImageComparisons, Table)
{
    // Two pixels in the order blue, green, red, alpha: opaque greys of 10 and 200.
    const std::vector<uint8_t> grey = {10, 10, 10, 255, 200, 200, 200, 255};
    std::vector<uint8_t> greyOneOff = grey, greyTwoOff = grey;
    greyOneOff[5] = 201;  // one green byte one higher
    // The red byte of the first pixel goes from 10 to 12, a difference that tolerance 1 must not
    // cover.
    greyTwoOff[2] = 12;
    HeldImage a(bgraImage(2, 1, grey));
    HeldImage sameBytes(bgraImage(2, 1, grey));
    HeldImage oneOff(bgraImage(2, 1, greyOneOff));
    HeldImage twoOff(bgraImage(2, 1, greyTwoOff));
    HeldImage luminance(luminanceImage(2, 1, {10, 200}));
    HeldImage luminanceOneOff(luminanceImage(2, 1, {10, 201}));
    // Compared below with tolerance 255, which no byte difference can exceed, so only the size can
    // make the result false.
    HeldImage wider(bgraImage(4, 1, filled(4, 1, {10, 10, 10, 255})));
    // Two records of one texture are equal without a read (the texture does not exist); of
    // different sizes they are not.
    HeldImage unread(recordOfUnusedTexture(2, 1)), unreadToo(recordOfUnusedTexture(2, 1));
    HeldImage unreadOtherSize(recordOfUnusedTexture(2, 2));
    // Unequal arguments appear in both orders where the order could matter. The luminance rows
    // expect a single byte of 10 to count as the pixel 10, 10, 10, 255.
    const struct {
        const char *what;
        QelImage a, b;
        unsigned char tolerance;
        bool equal;
    } cases[] = {
        {"both NULL", nullptr, nullptr, 0, true},
        {"one NULL", a, nullptr, 0, false},
        {"the other NULL", nullptr, a, 0, false},
        {"the same bytes", a, sameBytes, 0, true},
        {"sizes differ", a, wider, 255, false},
        {"one texture, no read", unread, unreadToo, 0, true},
        {"one texture, other sizes", unread, unreadOtherSize, 0, false},
        {"one byte off, tolerance 0", a, oneOff, 0, false},
        {"one byte off, tolerance 1", a, oneOff, 1, true},
        {"two off, tolerance 1", a, twoOff, 1, false},
        {"luminance against opaque grey", luminance, a, 0, true},
        {"opaque grey against luminance", a, luminance, 0, true},
        {"luminance one off, tolerance 0", luminanceOneOff, a, 0, false},
        {"luminance one off, tolerance 1", a, luminanceOneOff, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QelImage_areEqualWithinTolerance(c.a, c.b, c.tolerance), c.equal);
        // The plain comparison takes no tolerance, so it must agree with just those rows that have
        // 0.
        if (c.tolerance == 0) {
            EXPECT_EQ(QelImage_areEqual(c.a, c.b), c.equal);
        }
    }
}

TEST(ImageComparisons, Emptiness)
{
    // Emptiness goes by alpha: a colour of 9 under alpha 0 is still empty.
    HeldImage clearButColoured(bgraImage(2, 2, filled(2, 2, {9, 9, 9, 0})));
    std::vector<uint8_t> oneVisible = filled(2, 2, {0, 0, 0, 0});
    // Byte 15 is the alpha of the last of four pixels (3 * 4 + 3). With the smallest visible value
    // there, a scan that stops early or ignores faint pixels would fail.
    oneVisible[15] = 1;
    HeldImage visible(bgraImage(2, 2, oneVisible));
    EXPECT_TRUE(QelImage_isEmpty(nullptr));
    EXPECT_TRUE(QelImage_isEmpty(clearButColoured));
    EXPECT_FALSE(QelImage_isEmpty(visible));
}

TEST(ImageComparisons, UnreadablePixelsAreNeitherEqualNorEmpty)
{
    HeldImage unreadable(recordOfUnusedTexture(2, 1));
    // The same size as the unreadable record, so a difference in size can't be what makes the
    // comparison false.
    HeldImage readable(bgraImage(2, 1, filled(2, 1, {0, 0, 0, 0})));
    qel::log::Capture log;
    EXPECT_FALSE(QelImage_areEqual(unreadable, readable));
    EXPECT_FALSE(QelImage_areEqual(readable, unreadable));
    // One message for each order of the arguments.
    EXPECT_EQ(log.count("Error: Images whose pixels can't be read count as not equal."), 2u);
    EXPECT_FALSE(QelImage_isEmpty(unreadable));
    EXPECT_EQ(log.count("Error: An image whose pixels can't be read counts as not empty."), 1u);
}

TEST(ImageCopies, CopiesKeepSizeAndColourDepth)
{
    // A zero width, like a null source, gives null instead of an image without pixels.
    EXPECT_EQ(QelImage_makeColorImage(color(1, 1, 1, 1), 0, 5), nullptr);
    EXPECT_EQ(QelImage_makeCopy(nullptr, false), nullptr);
    EXPECT_EQ(QelImage_makeGlTextureRectangleCopy(nullptr), nullptr);

    std::vector<uint16_t> halves(3 * 2 * 4, 0x3c00);  // 1.0 in every channel
    // 24 channel values of two bytes each, 48 bytes in all.
    void *pixels = malloc(halves.size() * 2);
    memcpy(pixels, halves.data(), halves.size() * 2);
    HeldImage deep(QelImage_makeFromBuffer(pixels, GL_BGRA, 3, 2, QelImageColorDepth_16, free));
    HeldImage copy(QelImage_makeCopy(deep, false));
    ASSERT_NE(copy.value, nullptr);
    EXPECT_EQ(copy->pixelsWide, 3u);
    EXPECT_EQ(copy->pixelsHigh, 2u);
    EXPECT_EQ(QelImage_getColorDepth(copy), QelImageColorDepth_16);
    // The read-back is in 8 bits per channel, so 1.0 arrives as 255.
    EXPECT_EQ(bgraOf(copy), filled(3, 2, {255, 255, 255, 255}));

    // A flipped copy of a one-row image is the image.
    HeldImage row(bgraImage(3, 1, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}));
    HeldImage flipped(QelImage_makeCopy(row, true));
    EXPECT_TRUE(QelImage_areEqual(flipped, row));
}

TEST(ImageCopies, AnImageOfAnotherTargetHasNoCopyShader)
{
    // A record of a 3D texture: no built-in image shader samples one.
    HeldImage volume(recordOfUnusedTexture(2, 1));
    // Only the record changes; there is still no texture of this name.
    volume->glTextureTarget = GL_TEXTURE_3D;
    EXPECT_EQ(qel::shader::makeImageShaderForTarget(volume, true, false), nullptr);
    EXPECT_EQ(qel::shader::makeImageShaderForTarget(volume, false, false), nullptr);
    // Started after the two direct shader calls, so that the one message counted comes from the
    // copy.
    qel::log::Capture log;
    EXPECT_EQ(QelImage_makeCopy(volume, false), nullptr);
    EXPECT_EQ(log.count("Error: Unknown glTextureTarget GL_TEXTURE_3D"), 1u);
    EXPECT_EQ(QelImage_makeGlTextureRectangleCopy(volume), nullptr);
    EXPECT_EQ(QelImage_getInterprocessJson(volume), nullptr);
}

TEST(ImageCopies, ARectangleCopyRecordsTheFormatItHas)
{
    HeldImage luminance(luminanceImage(3, 2, {0, 50, 100, 150, 200, 250}));
    HeldImage rectangle(rectangleImage(3, 2, filled(3, 2, {1, 2, 3, 255})));
    const struct {
        const char *what;
        QelImage source;
        uint32_t internalFormat;
    } cases[] = {{"a luminance image", luminance, GL_RGBA}, {"a rectangle image", rectangle, GL_RGBA}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage copy(QelImage_makeGlTextureRectangleCopy(c.source));
        ASSERT_NE(copy.value, nullptr);
        EXPECT_EQ(copy->glTextureTarget, (uint64_t)GL_TEXTURE_RECTANGLE);
        EXPECT_EQ(copy->glInternalFormat, c.internalFormat);
        // Asks GL for the format the texture really has. Checking the record alone would not
        // notice a record that disagrees with its texture.
        perform([&](QelGlContextObj) {
            GLint format = 0;
            glGetTextureLevelParameteriv(copy->glTextureName, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
            EXPECT_EQ((uint32_t)format, copy->glInternalFormat);
        });
        // For the luminance source this compares one channel with four, relying on grey being
        // equal to opaque luminance.
        EXPECT_TRUE(QelImage_areEqual(copy, c.source));
    }
}
