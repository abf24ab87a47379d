/*
 * Checks the text and JSON forms of images: an address valid in one process, a colour with a size,
 * and a published surface that another process can open by its id. Most tests publish an image,
 * then either look its surface up and read the bytes, or pass the JSON to a receiver that yields
 * an image, a texture or a drawing. Whoever takes pixels from a surface signals it and then
 * releases the reference it got. The last two tests work as a pair: a child process publishes an
 * image and keeps it alive while the parent reads it.
 */
#include "tests/gl/render/RenderTestSupport.h"
#include "tests/gl/ChildProcess.h"

#include "platform/QelHeap.hh"
#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.hh"

#include "platform/QelValueOrigin.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <unistd.h>

#include <regex>

using namespace rendertest;

namespace {

// The caller owns the result and gives it back with json_object_put. Text that isn't JSON gives
// null.
json_object *parse(const std::string &text)
{
    return json_tokener_parse(text.c_str());
}

QelImage imageFromText(const std::string &text)
{
    return QelImage_makeFromString(text.c_str());
}

// Takes ownership of the text and frees it. A null pointer becomes "(null)", which stays distinct
// from the "null" that the functions return for a null image.
std::string textOf(char *text)
{
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

// 5 x 3 pixels, each row another colour, so that a flip or a mirror shows.
const int kWide = 5, kHigh = 3;
// The pixel at x = 2, y = 1 is blue 80, green 80, red 13. The largest values, 160 for blue and
// green, still fit a byte.
std::vector<uint8_t> rowsImageBytes()
{
    std::vector<uint8_t> bgra;
    for (int y = 0; y < kHigh; ++y)
        for (int x = 0; x < kWide; ++x)
            bgra.insert(bgra.end(), {(uint8_t)(40 * x), (uint8_t)(80 * y), (uint8_t)(10 + x + y), 255});
    return bgra;
}

// A published 4 x 2 image: its interprocess form, and the surface's id.
struct Published {
    json_object *json = nullptr;
    int32_t id = 0;
    explicit Published(QelImage image)
    {
        // If publishing fails, the id stays 0, which the tests treat as no surface. The member
        // found is borrowed from the JSON object, so only the object itself is put back.
        json = QelImage_getInterprocessJson(image);
        json_object *member = nullptr;
        if (json_object_object_get_ex(json, "ioSurface", &member))
            id = json_object_get_int(member);
    }
    ~Published() { json_object_put(json); }
};

// Builds the interprocess form by hand, so that a test can pair a surface id with a size that is
// not the surface's. It leaves out the scale factor.
std::string withSize(int32_t id, int wide, int high)
{
    return "{\"ioSurface\":" + std::to_string(id) + ",\"pixelsWide\":" + std::to_string(wide) +
           ",\"pixelsHigh\":" + std::to_string(high) + "}";
}

}  // namespace

TEST(ImageJson, ThePointerFormNamesOnlyLiveImages)
{
    HeldImage image(QelImage_makeColorImage(color(1, 0, 0, 1), 2, 2));
    std::string text = textOf(QelImage_getString(image));
    EXPECT_EQ(text, "{\"pointer\":" + std::to_string((intptr_t)image.value) + "}");
    // The result is the very same image, borrowed: as the count below shows, it carries no
    // reference, so it must not go into a HeldImage, which would release it.
    EXPECT_EQ(imageFromText(text), image.value);
    EXPECT_EQ(qel::heap::referenceCount(image), 1);  // no reference added

    intptr_t dead = 0;
    {
        // Leaves behind only the address of a released image. No other image is made before the
        // check, since a new one might get the same address and make it valid again.
        HeldImage gone(QelImage_makeColorImage(color(1, 0, 0, 1), 2, 2));
        dead = (intptr_t)gone.value;
    }
    // A readable address that is not null and yet was never an image.
    int notAnImage = 0;
    // Zero is refused silently, as the plain form of no image. The other two addresses are each
    // refused with one message.
    const struct {
        const char *what;
        std::string text;
        size_t errors;
    } refused[] = {
        {"0", "{\"pointer\":0}", 0},
        {"a freed image", "{\"pointer\":" + std::to_string(dead) + "}", 1},
        {"something else", "{\"pointer\":" + std::to_string((intptr_t)&notAnImage) + "}", 1},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        qel::log::Capture log;
        EXPECT_EQ(imageFromText(c.text), nullptr);
        EXPECT_EQ(log.count("is not the address of an image."), c.errors);
    }
}

TEST(ImageJson, ThePointerFormIsRefusedForValuesFromAnotherProcess)
{
    HeldImage image(QelImage_makeColorImage(color(1, 0, 0, 1), 2, 2));
    std::string text = textOf(QelImage_getString(image));
    qel::log::Capture log;
    {
        // The scope marks values as foreign only while it lives. The same text is read again after
        // it ends, which shows that the scope and not the text caused the refusal.
        QelValuesFromAnotherProcessScope fromRunner;
        EXPECT_EQ(imageFromText(text), nullptr);
    }
    EXPECT_EQ(log.count("Error: An image from another process can't be read by its address"), 1u);
    EXPECT_EQ(imageFromText(text), image.value);
}

TEST(ImageJson, TheColourFormAndSizes)
{
    {
        HeldImage image(imageFromText(
            "{\"pixelsWide\":4,\"pixelsHigh\":2,\"scaleFactor\":2,\"color\":{\"r\":0,\"g\":0,\"b\":1,\"a\":1}}"));
        ASSERT_NE(image.value, nullptr);
        EXPECT_EQ(image->pixelsWide, 4u);
        EXPECT_EQ(image->pixelsHigh, 2u);
        EXPECT_EQ(image->scaleFactor, 1.0f);  // the colour form does not use it
        // Blue comes first in the bytes, so the colour with b = 1 reads as 255, 0, 0, 255.
        EXPECT_EQ(bgraOf(image), filled(4, 2, {255, 0, 0, 255}));
    }
    // A zero size or an absent member gives null without a message, and so does text of another
    // shape. A size that is negative or too large is reported. The large ones are chosen so that
    // cutting them would leave a plausible 4: 4294967300 is 2^32 + 4 and 65540 is 2^16 + 4.
    const struct {
        const char *text;
        size_t errors;
    } none[] = {
        {"{\"pixelsWide\":0,\"pixelsHigh\":10,\"color\":{\"r\":1}}", 0},
        {"{\"pixelsHigh\":10,\"color\":{\"r\":1}}", 0},
        {"{\"pixelsWide\":4,\"pixelsHigh\":2}", 0},
        {"{\"pixelsWide\":4294967300,\"pixelsHigh\":2,\"color\":{\"r\":1}}", 1},  // cut to 32 bits it would be 4
        {"{\"pixelsWide\":-4,\"pixelsHigh\":2,\"color\":{\"r\":1}}", 1},
        {"{\"pixelsWide\":4,\"pixelsHigh\":65540,\"color\":{\"r\":1}}", 1},  // cut to 16 bits it would be 4
        {"[1, 2]", 0},
        {"null", 0},
        {"not JSON", 0},
    };
    for (const auto &c : none) {
        SCOPED_TRACE(c.text);
        qel::log::Capture log;
        EXPECT_EQ(imageFromText(c.text), nullptr);
        EXPECT_EQ(log.count("Error: Can't read an image whose"), c.errors);
    }
    EXPECT_EQ(QelImage_makeFromString(nullptr), nullptr);
    EXPECT_EQ(QelImage_makeFromJson(nullptr), nullptr);
    // The text functions give the JSON word for a null image, while the object function gives a
    // null pointer, which is how json-c represents JSON null.
    EXPECT_EQ(textOf(QelImage_getString(nullptr)), "null");
    EXPECT_EQ(textOf(QelImage_getInterprocessString(nullptr)), "null");
    EXPECT_EQ(QelImage_getJson(nullptr), nullptr);
}

TEST(ImageJson, TheInterprocessFormInItsOrderAndBack)
{
    HeldImage image(QelImage_makeColorImage(color(0.25, 0.5, 0.75, 1), 640, 480));
    std::string text = textOf(QelImage_getInterprocessString(image));
    // The id varies from run to run, so the pattern asks only for a positive number. The scale may
    // be printed as 1 or 1.0.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"ioSurface":[1-9][0-9]*,"pixelsWide":640,"pixelsHigh":480,"scaleFactor":1(\.0)?\})")))
        << text;
    json_object *json = parse(text);
    std::vector<std::string> keys;
    // json-c walks the members in the order they were added, so the list of keys shows the order
    // of the form.
    json_object_object_foreach(json, key, value)
    {
        (void)value;
        keys.push_back(key);
    }
    // This frees the key strings too; the list holds its own copies.
    json_object_put(json);
    EXPECT_EQ(keys, (std::vector<std::string>{"ioSurface", "pixelsWide", "pixelsHigh", "scaleFactor"}));

    // Read back in this process: a new pool image of the size with the same pixels.
    HeldImage back(imageFromText(text));
    ASSERT_NE(back.value, nullptr);
    EXPECT_NE(back.value, image.value);
    EXPECT_EQ(back->glTextureTarget, (uint64_t)GL_TEXTURE_2D);
    EXPECT_EQ(back->glInternalFormat, (uint32_t)GL_RGBA);
    EXPECT_EQ(back->scaleFactor, 1.0f);
    EXPECT_TRUE(QelImage_areEqual(back, image));

    // A scale factor travels; a rectangle image is published too.
    HeldImage rectangle(rectangleImage(kWide, kHigh, rowsImageBytes()));
    // Set on the record after the image was made; the pixels don't depend on it.
    rectangle->scaleFactor = 2;
    HeldImage scaled(imageFromText(textOf(QelImage_getInterprocessString(rectangle))));
    ASSERT_NE(scaled.value, nullptr);
    EXPECT_EQ(scaled->scaleFactor, 2.0f);
    EXPECT_EQ(bgraOf(scaled), rowsImageBytes());
}

TEST(ImageJson, TheInterprocessFormHoldsEightBitColoursOfAnyFormat)
{
    // Colour images of every depth are read into the surface from their textures; others are
    // drawn, a luminance image becoming grey. Neither way gives the surface a GL texture.
    HeldShader constant(fragmentShader(fragmentWriting("vec4(0.2, 0.4, 0.6, 1.0)")));
    // One shader at three depths, so the surfaces must come out alike whatever the source stores.
    HeldImage eight(QelImageRenderer_render(constant, 3, 2, QelImageColorDepth_8));
    HeldImage half(QelImageRenderer_render(constant, 3, 2, QelImageColorDepth_16));
    HeldImage full(QelImageRenderer_render(constant, 3, 2, QelImageColorDepth_32));
    uint8_t *grey = static_cast<uint8_t *>(malloc(6));
    memset(grey, 51, 6);
    HeldImage luminance(QelImage_makeFromBuffer(grey, GL_LUMINANCE, 3, 2, QelImageColorDepth_8, free));
    // Expected pixels in the order blue, green, red, alpha: 0.6 * 255 = 153, 0.4 * 255 = 102 and
    // 0.2 * 255 = 51. The luminance value 51 fills all three colours and gets an opaque alpha.
    struct Case {
        const char *what;
        QelImage image;
        std::vector<uint8_t> bgra;
    } cases[] = {
        {"8-bit", eight, {153, 102, 51, 255}},
        {"16-bit", half, {153, 102, 51, 255}},
        {"32-bit", full, {153, 102, 51, 255}},
        {"luminance", luminance, {51, 51, 51, 255}},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.image, nullptr) << c.what;
        // Counted before publishing, so that a texture added to the pool by publishing would show.
        // The check allows for fewer afterwards.
        size_t textures = qel::surface::poolStatistics().textures;
        Published published(c.image);
        ASSERT_NE(published.id, 0) << c.what;
        EXPECT_LE(qel::surface::poolStatistics().textures, textures) << c.what;
        QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)published.id);
        ASSERT_NE(surface, nullptr) << c.what;
        const uint8_t *pixels = QelIoSurface_getBaseAddress(surface);
        // 24 bytes are 3 x 2 pixels of four bytes, read directly from the surface's memory without
        // GL.
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 24), filled(3, 2, c.bgra)) << c.what;
        // The bytes have been copied and compared by now. Signalling says that the reader is done
        // with the pixels, and the release gives back the reference from the lookup.
        QelIoSurfacePool_signal(surface);
        QelIoSurface_release(surface);
    }
}

// The bytes of the surface an image is published on, read as a receiver reads them.
std::vector<uint8_t> publishedBytes(QelImage image)
{
    Published published(image);
    QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)published.id);
    // An empty result can't pass for a match, because the test first checks that the bytes it
    // expects have the full size.
    if (!surface)
        return {};
    const uint8_t *pixels = QelIoSurface_getBaseAddress(surface);
    // Copied out before the signal and the release, since the pointer leads into the surface's own
    // memory.
    std::vector<uint8_t> bytes(pixels, pixels + 4 * image->pixelsWide * image->pixelsHigh);
    QelIoSurfacePool_signal(surface);
    QelIoSurface_release(surface);
    return bytes;
}

TEST(ImageJson, APublishedImageHoldsThePassThroughCopysBytesAtEveryAlpha)
{
    // Four pixels a row, coloured, with alpha 0, 1/255, 128/255 and 1; the float images also
    // just below and just above the alpha that an 8-bit pixel rounds to 0 (0.5/255).
    const char *const alphas8 = "x < 1.0 ? 0.0 : x < 2.0 ? 1.0 / 255.0 : x < 3.0 ? 128.0 / 255.0 : 1.0";
    // The two extra columns sit either side of the rounding limit: 0.49 / 255 is stored as alpha
    // 0, so its colour must be cleared, while 0.51 / 255 is stored as 1 and keeps its colour.
    const char *const alphasFloat = "x < 1.0 ? 0.0 : x < 2.0 ? 1.0 / 255.0 : x < 3.0 ? 128.0 / 255.0 : x < 4.0 ? 1.0 : "
                                    "x < 5.0 ? 0.49 / 255.0 : 0.51 / 255.0";
    // gl_FragCoord lies at pixel centres, so floor turns 0.5, 1.5, 2.5 into the columns 0, 1, 2
    // that the alpha expression chooses by.
    auto shaderFor = [](const char *alpha) {
        return fragmentShader("#version 120\nvoid main() { float x = floor(gl_FragCoord.x); float a = " +
                              std::string(alpha) + "; gl_FragColor = vec4(0.8, 0.4, 0.2 + 0.1 * gl_FragCoord.y, a); }\n");
    };
    HeldShader eightBit(shaderFor(alphas8));
    HeldShader floats(shaderFor(alphasFloat));
    std::vector<uint8_t> bytes;
    for (int y = 0; y < 2; ++y)
        for (uint8_t alpha : {0, 1, 128, 255})
            bytes.insert(bytes.end(), {(uint8_t)(60 + y), 120, 200, alpha});
    // A 2D texture twice the size of its record, each pixel of `bytes` a block of 2 x 2 texels:
    // the pass-through draw samples it whole, where a read of its corner would not.
    GLuint larger = 0;
    perform([&](QelGlContextObj) {
        std::vector<uint8_t> texels;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) {
                // Halving both coordinates finds the source pixel. Texel x = 5, y = 3 takes pixel
                // 1 * 4 + 2 = 6, which starts at byte 24.
                auto pixel = bytes.begin() + 4 * ((y / 2) * 4 + x / 2);
                texels.insert(texels.end(), pixel, pixel + 4);
            }
        glGenTextures(1, &larger);
        glBindTexture(GL_TEXTURE_2D, larger);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());
        // The default minifying filter needs mipmaps, which this texture doesn't have. Nearest
        // sampling also keeps neighbouring blocks from mixing, so the expected bytes stay exact.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindTexture(GL_TEXTURE_2D, 0);
    });
    // Transparent pixels at the start, middle and end of the scan's groups (32 pixels), groups
    // without any, and a last pixel of a remainder. At 37 pixels wide, one band of the read;
    // at 1000 x 140, three bands of 256 KiB (65 rows each, the last of 10), each with
    // transparent pixels at its first and last.
    auto scattered = [](int wide, int high) {
        std::vector<uint8_t> pixels;
        for (int i = 0; i < wide * high; ++i) {
            // 47 shares no factor with the group size of 32, so the pattern shifts from group to
            // group and the transparent pixels fall at differing places within them.
            int place = i % 47;
            // Alpha 1 is the faintest visible pixel and must keep its colour, unlike the zeros.
            uint8_t alpha = place == 0 || place == 31 ? 0 : place == 7 ? 1 : 255;
            // Colours wrap beyond 255 in the larger image. That does no harm, as the copy it is
            // compared with is made from the same bytes.
            pixels.insert(pixels.end(), {(uint8_t)(i + 1), 90, (uint8_t)(200 + i / wide), alpha});
        }
        pixels.back() = 0;
        return pixels;
    };
    std::vector<uint8_t> wideBytes = scattered(37, 3);
    std::vector<uint8_t> bandedBytes = scattered(1000, 140);
    // Rows 64 and 65 meet at the first band border, 129 and 130 at the second. Even rows get a
    // transparent first pixel and odd rows a transparent last one, so an error of one row or pixel
    // at a border would show.
    for (int row : {64, 65, 129, 130})
        bandedBytes[4 * (1000 * row + (row % 2 ? 999 : 0)) + 3] = 0;
    // The table holds bare images; each is taken over by the HeldImage of its own turn in the
    // loop. The float renderings are 6 pixels wide to cover all six alpha columns.
    const struct {
        const char *what;
        QelImage image;
    } cases[] = {
        {"8-bit uploaded", bgraImage(4, 2, bytes)},
        {"8-bit uploaded, 37 pixels wide", bgraImage(37, 3, wideBytes)},
        {"8-bit uploaded, read in three bands", bgraImage(1000, 140, bandedBytes)},
        {"8-bit rectangle", rectangleImage(4, 2, bytes)},
        {"8-bit texture larger than its record",
         QelImage_makeClientOwned(larger, GL_RGBA, 4, 2, QelImage_deleteImage, nullptr)},
        {"8-bit rendered", QelImageRenderer_render(eightBit, 4, 2, QelImageColorDepth_8)},
        {"16-bit rendered", QelImageRenderer_render(floats, 6, 2, QelImageColorDepth_16)},
        {"32-bit rendered", QelImageRenderer_render(floats, 6, 2, QelImageColorDepth_32)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldImage image(c.image);
        ASSERT_NE(image.value, nullptr);
        // The expectation comes from the pass-through draw and not from the input bytes, so
        // publishing has to match it in clearing and rounding as well.
        HeldImage copy(QelImage_makeCopy(image, false));
        std::vector<uint8_t> expected = bgraOf(copy);
        ASSERT_EQ(expected.size(), 4 * image->pixelsWide * image->pixelsHigh);
        EXPECT_EQ(publishedBytes(image), expected);
        // Transparent pixels were there to be cleared, and visible ones kept their colour.
        EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
        // Byte 6 is the red of the second pixel, which is visible in every case here.
        EXPECT_NE(expected[4 + 2], 0);
    }
}

TEST(ImageJson, ASurfaceThatIsNotThereOrHasAnotherSizeIsNotRead)
{
    HeldImage image(bgraImage(4, 2, filled(4, 2, {1, 2, 3, 255})));
    Published published(image);
    ASSERT_NE(published.id, 0);
    QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)published.id);
    ASSERT_NE(surface, nullptr);
    // Noted after publishing, so that the comparison at the end covers only the refused reads.
    uint64_t signalled = QelIoSurface_getSignalSequence(surface);

    const int32_t unknown = 0x7ffffffe;
    qel::log::Capture quiet;
    // Probes that the id is free. If some surface had it, the first case would not fail as it
    // expects to. The capture above takes in whatever the probe logs.
    if (QelIoSurfaceRef taken = QelIoSurfaceLookup((uint32_t)unknown)) {
        QelIoSurface_release(taken);
        GTEST_SKIP() << "a surface has the id of this test";
    }
    // The two wrong sizes each differ in one dimension, one too large and one too small, so
    // neither dimension can go unchecked and a smaller claim is refused like a larger one.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {withSize(unknown, 4, 2), "Error: IOSurfaceLookup(" + std::to_string(unknown) + ") failed."},
        {withSize(published.id, 8, 2),
         "Error: Surface " + std::to_string(published.id) + " is 4x2 pixels, not 8x2 as its image says."},
        {withSize(published.id, 4, 1),
         "Error: Surface " + std::to_string(published.id) + " is 4x2 pixels, not 4x1 as its image says."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qel::log::Capture log;
        EXPECT_EQ(imageFromText(c.text), nullptr);
        EXPECT_EQ(log.count(c.error), 1u);
    }
    // Nothing was taken from the surface: it is not signalled.
    EXPECT_EQ(QelIoSurface_getSignalSequence(surface), signalled);
    QelIoSurface_release(surface);
}

TEST(ImageJson, TheTextureProviderReceiver)
{
    HeldImage image(bgraImage(kWide, kHigh, rowsImageBytes()));
    int provided = 0;
    // Counts its calls and checks the size it is asked for. The texture it returns has no storage
    // yet; the receiver supplies that from the surface.
    auto rectangleProvider = [&](uint32_t wide, uint32_t high) -> GLuint {
        ++provided;
        EXPECT_EQ(wide, (uint32_t)kWide);
        EXPECT_EQ(high, (uint32_t)kHigh);
        GLuint texture = 0;
        perform([&](QelGlContextObj) { glCreateTextures(GL_TEXTURE_RECTANGLE, 1, &texture); });
        return texture;
    };
    // A marker that is never dereferenced. It proves that the receiver writes the surface argument
    // in both outcomes: the surface on success, null on failure.
    QelIoSurfaceRecord *const stale = reinterpret_cast<QelIoSurfaceRecord *>(1);

    {  // Success: the provider's texture holds the pixels; the surface is the caller's.
        Published published(image);
        uint32_t wide = 0, high = 0;
        QelIoSurfaceRecord *surface = stale;
        GLuint texture =
            QelImage_resolveInterprocessJsonUsingTextureProvider(published.json, rectangleProvider, &wide, &high, &surface);
        ASSERT_NE(texture, 0u);
        EXPECT_EQ(wide, (uint32_t)kWide);
        EXPECT_EQ(high, (uint32_t)kHigh);
        ASSERT_NE(surface, nullptr);
        ASSERT_NE(surface, stale);
        perform([&](QelGlContextObj) {
            EXPECT_EQ(gltest::pixels(texture, kWide, kHigh), rowsImageBytes());
            glDeleteTextures(1, &texture);
        });
        // Done only after the pixels were checked, for on success the surface is the caller's to
        // signal and release.
        QelIoSurfacePool_signal(surface);
        QelIoSurface_release(surface);
    }

    GLuint texture2D = 0, immutable = 0;
    perform([&](QelGlContextObj) {
        glCreateTextures(GL_TEXTURE_2D, 1, &texture2D);
        glCreateTextures(GL_TEXTURE_RECTANGLE, 1, &immutable);
        // Storage made this way is fixed, and GL refuses to specify the image again. The target is
        // right, so this texture passes the binding and fails at the upload.
        glTextureStorage2D(immutable, 1, GL_RGBA8, kWide, kHigh);
    });
    // Only rectangleProvider raises the count, so it tells something in the first row alone:
    // without a surface, no texture is asked for. A null error means that the row makes no demand
    // on the log.
    const struct {
        const char *what;
        bool knownSurface;
        std::function<GLuint(uint32_t, uint32_t)> provider;
        int provided;
        const char *error;
    } failures[] = {
        {"no surface", false, rectangleProvider, 0, "failed."},
        {"no texture", true, [](uint32_t, uint32_t) -> GLuint { return 0; }, 0, nullptr},
        {"a 2D texture", true, [&](uint32_t, uint32_t) { return texture2D; }, 0,
         "can't be bound as a rectangle texture."},
        {"a texture the surface can't be uploaded into", true, [&](uint32_t, uint32_t) { return immutable; }, 0,
         "Error in CGLTexImageIOSurface2D(): "},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        Published published(image);
        // json_object_get adds a reference, so the json_object_put at the end of the turn is right
        // for both choices and Published can still drop its own.
        json_object *json = c.knownSurface ? json_object_get(published.json) : parse(withSize(0x7ffffffe, kWide, kHigh));
        provided = 0;
        uint32_t wide = 0, high = 0;
        QelIoSurfaceRecord *surface = stale;
        qel::log::Capture log;
        EXPECT_EQ(QelImage_resolveInterprocessJsonUsingTextureProvider(json, c.provider, &wide, &high, &surface), 0u);
        EXPECT_EQ(surface, nullptr);  // the caller has nothing to release
        EXPECT_EQ(provided, c.provided);
        if (c.error) {
            EXPECT_EQ(log.count(c.error), 1u);
        }
        json_object_put(json);
    }
    // A failed call leaves the provider's textures to the test, which deletes them here.
    perform([&](QelGlContextObj) {
        glDeleteTextures(1, &texture2D);
        glDeleteTextures(1, &immutable);
    });
}

TEST(ImageJson, TheFramebufferReceiverDrawsTheImageUpright)
{
    HeldImage image(bgraImage(kWide, kHigh, rowsImageBytes()));
    Published published(image);
    perform([&](QelGlContextObj context) {
        GLuint target = 0, framebuffer = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &target);
        glTextureStorage2D(target, 1, GL_RGBA8, kWide, kHigh);
        glCreateFramebuffers(1, &framebuffer);
        glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, kWide, kHigh);
        // Cleared to transparent black, so a pixel left undrawn differs from the image, which is
        // opaque throughout.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        // The four numbers span the whole of clip space, matching the viewport of the image's
        // size, so each image pixel lands on one target pixel.
        QelImage_resolveInterprocessJsonOntoFramebuffer(published.json, context, -1, 1, 1, -1);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The rows differ in green and the columns in blue, so a flipped or mirrored drawing would
        // not match.
        EXPECT_EQ(gltest::pixels(target, kWide, kHigh), rowsImageBytes());
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &target);
    });
}

TEST(ImageJson, SummaryTexts)
{
    // Filled in by hand: the summary is expected to use nothing but these fields, so no texture
    // named 7 has to exist.
    _QelImage record{};
    record.glTextureName = 7;
    record.glTextureTarget = GL_TEXTURE_2D;
    record.pixelsWide = 640;
    record.pixelsHigh = 480;
    record.scaleFactor = 1;
    // Formats with a description get the channels and storage spelled out; GL_BGRA and GL_RGBA8
    // show their bare names. Whole scale factors print without decimals, so 1 gives 1x while 1.5
    // gives 1.5x.
    const struct {
        uint32_t internalFormat;
        float scaleFactor;
        const char *expected;
    } cases[] = {
        {GL_RGBA, 1,
         "<div>GL Texture (ID 7)</div><div>Size: 640x480 pixels</div><div>Scale Factor: 1x</div><div>Type: RGBA, each "
         "channel stored as 8-bit unsigned integer (GL_RGBA)</div>"},
        {GL_RGBA16F_ARB, 2,
         "<div>GL Texture (ID 7)</div><div>Size: 640x480 pixels</div><div>Scale Factor: 2x</div><div>Type: RGBA, each "
         "channel stored as 16-bit signed float (GL_RGBA16F_ARB)</div>"},
        {GL_LUMINANCE_ALPHA32F_ARB, 1.5,
         "<div>GL Texture (ID 7)</div><div>Size: 640x480 pixels</div><div>Scale Factor: 1.5x</div><div>Type: "
         "intensity+alpha, each channel stored as 32-bit signed float (GL_LUMINANCE_ALPHA32F_ARB)</div>"},
        {GL_BGRA, 1,
         "<div>GL Texture (ID 7)</div><div>Size: 640x480 pixels</div><div>Scale Factor: 1x</div><div>Type: "
         "GL_BGRA</div>"},
        {GL_RGBA8, 1,
         "<div>GL Texture (ID 7)</div><div>Size: 640x480 pixels</div><div>Scale Factor: 1x</div><div>Type: "
         "GL_RGBA8</div>"},
    };
    for (const auto &c : cases) {
        record.glInternalFormat = c.internalFormat;
        record.scaleFactor = c.scaleFactor;
        EXPECT_EQ(textOf(QelImage_getSummary(&record)), c.expected);
    }
    // This text differs from the one textOf makes of a null pointer, so the function must have
    // returned a real string.
    EXPECT_EQ(textOf(QelImage_getSummary(nullptr)), "(no image)");
}

// Run by the two-process test in a child process it starts; skipped otherwise.
TEST(ImageJsonChild, PublishesAnImage)
{
    // The descriptors are named by an environment variable; without them this is an ordinary run
    // and the test skips itself.
    int toParent = -1, fromParent = -1;
    if (!gltest::childDescriptors("QEL_IMAGE_CHILD_FDS", toParent, fromParent))
        GTEST_SKIP() << "runs in the child of ImageJson.ATwoProcessRoundTripKeepsSizeScaleAndOrientation";
    HeldImage image(bgraImage(kWide, kHigh, rowsImageBytes()));
    image->scaleFactor = 2;
    std::string text = textOf(QelImage_getInterprocessString(image));
    uint32_t length = (uint32_t)text.size();
    // The length goes first as a 32-bit word, so the parent knows how many bytes of text follow.
    // Both processes run on one machine and agree on the byte order.
    ASSERT_EQ(write(toParent, &length, sizeof length), (ssize_t)sizeof length);
    ASSERT_EQ(write(toParent, text.data(), length), (ssize_t)length);
    // The text carries only a surface id. Returning now would release the image and end the
    // process, perhaps before the parent has looked that surface up.
    ASSERT_TRUE(gltest::awaitParent(fromParent));
}

TEST(ImageJson, ATwoProcessRoundTripKeepsSizeScaleAndOrientation)
{
    // The second argument has to match the suite and name of the test above, and the first the
    // variable it reads.
    gltest::Child child = gltest::startChild("QEL_IMAGE_CHILD_FDS", "ImageJsonChild.PublishesAnImage");
    ASSERT_GT(child.pid, 0);
    uint32_t length = 0;
    ASSERT_TRUE(gltest::readWord(child, length)) << "the child published nothing";
    std::string text(length, '\0');
    // Sized beforehand from the length word; the short text is expected to arrive in a single
    // read.
    ASSERT_EQ(read(child.fromChild, text.data(), length), (ssize_t)length);
    {
        // The child is still waiting during this block, so its surface is there to be read. The
        // image is released before the child is told to finish.
        HeldImage image(imageFromText(text));
        ASSERT_NE(image.value, nullptr) << text;
        EXPECT_EQ(image->pixelsWide, (uint64_t)kWide);
        EXPECT_EQ(image->pixelsHigh, (uint64_t)kHigh);
        EXPECT_EQ(image->scaleFactor, 2.0f);
        EXPECT_EQ(bgraOf(image), rowsImageBytes());  // bottom row first, as the child made it
    }
    // Checks that fail in the child are recorded in its own process; its exit status is what
    // brings them into this test.
    qel::runner::ProgramExit exit = gltest::finishChild(child);
    EXPECT_TRUE(exit.exited && exit.status == 0) << qel::runner::describe(exit);
}
