/*
 * Exercises image records against a live GL context: making them from client textures, pool
 * textures and caller buffers, handing these back at the last release, reading and caching pixels,
 * and answering queries about depth, wrapping, order and shape. Direct GL calls run inside
 * perform, which holds the context, and a log Capture in scope lets refusals be matched with their
 * messages. New images start with no reference, so tests usually wrap them in Held, whose end is
 * also the moment the texture or buffer goes back. Queries that need just the record use a texture
 * name that does not exist.
 */
#include "tests/gl/GlTestSupport.h"
#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/QelHeap.hh"
#include "type/QelImage.h"
#include "platform/QelLog.hh"
#include "type/QelPointerForm.hh"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using gltest::perform;

namespace {

// Holds one reference on an image for the life of the scope.
struct Held {
    // A maker returns an image with a reference count of 0, so this retain makes it 1, and the
    // release in the destructor is the one that ends the image unless something else has retained
    // it.
    explicit Held(QelImage image) : image(image) { QelImage_retain(image); }
    ~Held() { QelImage_release(image); }
    // A copy would release the image a second time without a retain of its own.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    QelImage image;
};

// The free callback for records of kUnusedName. The client-owned makers refuse a null callback,
// and there is no texture to delete, so it does nothing.
void keepTexture(QelImage)
{
}

// A name no texture has: records of it are never read or drawn.
const uint32_t kUnusedName = 0x7ffffff0;

// A new texture of the client's, filled from `data`.
GLuint clientTexture(GLenum internalFormat, int width, int height, GLenum format, GLenum type, const void *data)
{
    GLuint texture = 0;
    perform([&](QelGlContextObj) {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Takes `data` as tight rows. At GL's default alignment of 4, rows whose length is not a
        // multiple of 4 bytes would be read as if padded.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, (GLint)internalFormat, width, height, 0, format, type, data);
        // Back to GL's default, since this state belongs to the context and would change later
        // uploads; one test below checks that the value is 4.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
    });
    return texture;
}

// The texture's level 0 as GL gives it, in tight rows.
std::vector<uint8_t> readBack(GLuint texture, GLenum format, GLenum type, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    perform([&](QelGlContextObj) {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Reads by name, so no binding is disturbed. `bytes` is also the limit given to GL, which
        // reports an error instead of writing past the vector.
        glGetTextureImage(texture, 0, format, type, (GLsizei)bytes, out.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
    });
    return out;
}

// A malloc copy of the bytes, for a buffer maker to take over.
void *copyOf(const std::vector<uint8_t> &bytes)
{
    // The tests' free callbacks pass this pointer to free(), so it must come from malloc.
    void *pixels = malloc(bytes.size());
    memcpy(pixels, bytes.data(), bytes.size());
    return pixels;
}

}  // namespace

// Runs both makers over the same table: a zero name or size is refused silently, while a size over
// the limit is refused with one logged error.
TEST(Image, MakersRefuseMissingAndOversizedValues)
{
    int max = QelGlContext_getMaxTextureSize();
    ASSERT_GT(max, 0);
    // One past the smaller of the 16-bit limit and GL's own: a GL maximum of 16384 gives 16385,
    // and one of 65535 or more gives 65536.
    uint64_t tooLarge = std::min(65535, max) + 1;
    struct {
        uint32_t name;
        uint64_t wide, high;
        bool made;
        bool logged;
    } cases[] = {
        {kUnusedName, 4, 2, true, false},        {0, 4, 2, false, false},
        {kUnusedName, 0, 2, false, false},       {kUnusedName, 4, 0, false, false},
        {kUnusedName, tooLarge, 2, false, true}, {kUnusedName, 4, tooLarge, false, true},
        {kUnusedName, 65536 + 4, 2, false, true},  // would be 4 if cut to 16 bits
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.wide << "x" << c.high);
        for (bool client : {false, true}) {
            qel::log::Capture capture;
            QelImage image = client ? QelImage_makeClientOwned(c.name, GL_RGBA, c.wide, c.high, keepTexture, nullptr)
                                    : QelImage_make(c.name, 0, c.wide, c.high);  // any internal format will do
            EXPECT_EQ(image != nullptr, c.made);
            EXPECT_EQ(capture.count("Error: Can't make a"), c.logged ? 1u : 0u);
            if (image) {
                EXPECT_EQ(image->pixelsWide, c.wide);
                EXPECT_EQ(image->glTextureTarget, (uint64_t)GL_TEXTURE_2D);
                EXPECT_EQ(image->scaleFactor, 1.0f);
                // The maker leaves the first reference to its caller. The retain and release that
                // follow take the image through its normal end, which a count of 0 would not reach
                // by itself.
                EXPECT_EQ(qel::heap::referenceCount(image), 0);
                QelImage_retain(image);
                QelImage_release(image);
            }
        }
    }

    // The missing callback is said first, whatever the size.
    qel::log::Capture capture;
    EXPECT_EQ(QelImage_makeClientOwned(kUnusedName, GL_RGBA, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(QelImage_makeClientOwnedGlTextureRectangle(kUnusedName, GL_RGBA, 4, 4, nullptr, nullptr), nullptr);
    EXPECT_EQ(capture.count("Error: freeCallback may not be NULL."), 2u);
}

namespace {
int freeCalls = 0;
// The record as it was when the callback ran, kept so that its fields can be checked after the
// image is gone.
QelGlTextureRecord freed;
void countFree(QelImage image)
{
    ++freeCalls;
    // Has to come before QelImage_deleteImage, after which the record must not be read.
    freed = *reinterpret_cast<QelGlTextureRecord *>(image);
    QelImage_deleteImage(image);
}
}  // namespace

// Two records share one client texture, and the callback belongs to the texture: it runs when the
// last of them is released, not once for each. A pool texture has no callback and becomes
// available for reuse instead.
TEST(Image, ClientTexturesGoToTheirCallbackAndPoolTexturesBackToThePool)
{
    GLuint texture = clientTexture(GL_RGBA, 8, 4, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    // Only its address matters: it must arrive unchanged in the record given to the callback.
    int context = 0;
    // The counter is shared by the whole process, so it is reset here in case the test is
    // repeated.
    freeCalls = 0;
    QelImage first = QelImage_makeClientOwnedGlTextureRectangle(texture, GL_RGBA, 8, 4, countFree, &context);
    QelImage second = QelImage_makeClientOwned(texture, GL_RGBA, 8, 4, countFree, &context);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->glTextureTarget, (uint64_t)GL_TEXTURE_RECTANGLE);
    EXPECT_TRUE(qel::type::isLiveRecord(qel::type::PointerKind::Image, first));
    QelImage_retain(first);
    QelImage_retain(second);
    QelImage_release(first);
    // The first record is already dead here although its texture lives on, because the second
    // record still holds the texture.
    EXPECT_FALSE(qel::type::isLiveRecord(qel::type::PointerKind::Image, first));
    EXPECT_EQ(freeCalls, 0);
    QelImage_release(second);
    EXPECT_EQ(freeCalls, 1);
    EXPECT_EQ(freed.glTextureName, texture);
    EXPECT_EQ(freed.pixelsWide, 8u);
    EXPECT_EQ(freed.freeCallbackContext, &context);
    // The texture is gone because countFree calls QelImage_deleteImage; a callback that did not
    // would leave it to the client.
    perform([&](QelGlContextObj) { EXPECT_FALSE(glIsTexture(texture)); });

    GLuint pooled = 0;
    perform([&](QelGlContextObj context) { pooled = QelGlTexturePool_use(context, GL_RGBA, 6, 3, GL_BGRA); });
    {
        // The format and size must be those the texture was taken with, since the pool is asked
        // for it again by them. The scope ends here so that the release comes before that second
        // request.
        Held image(QelImage_make(pooled, GL_RGBA, 6, 3));
    }
    perform([&](QelGlContextObj context) {
        EXPECT_TRUE(glIsTexture(pooled));
        GLuint again = QelGlTexturePool_use(context, GL_RGBA, 6, 3, GL_BGRA);
        // Getting the same name back shows that the release put the texture in the pool and did
        // not delete it.
        EXPECT_EQ(again, pooled);
        // No image owns the texture this time, so it is retained and released by name to give back
        // what the pool just handed out.
        QelGlTexture_retain(again, nullptr, nullptr);
        QelGlTexture_release(GL_RGBA, 6, 3, again, GL_TEXTURE_2D);
    });
}

// Each row of the buffer holds `wide` 8-bit BGRA pixels, then `padding` bytes of 0xEE.
TEST(Image, BufferStrides)
{
    // Two rows are the least that show a stride, as the start of the first row does not depend on
    // it.
    const uint32_t wide = 3, high = 2;
    struct {
        const char *what;
        // 0 stands for tight rows, here 12 bytes. The other rows of the table use 12, 16, 14 and
        // 8; 14 is refused because it is 3 whole pixels and 2 bytes over.
        uint32_t bytesPerRow;
        bool made;
        // Looked up only when the maker refuses, so it may be null for the strides that are
        // accepted.
        const char *message;
    } cases[] = {
        {"0", 0, true, nullptr},
        {"exact", wide * 4, true, nullptr},
        {"one pixel wider", wide * 4 + 4, true, nullptr},
        {"not a multiple", wide * 4 + 2, false, "\tleftoverBytes = 2"},
        {"smaller than a row", wide * 4 - 4, false, "Error: bytesPerRow 8 is less than a row of 3 pixels (12 bytes)."},
    };
    // A refused buffer must leave this count as it found it.
    size_t retainedBefore = qel::gl::poolStatistics().retainedTextures;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t rowBytes = c.bytesPerRow ? c.bytesPerRow : wide * 4;
        // Sized for at least a full row of pixels per line, so that the fill below stays inside
        // even for the stride of 8: its last byte goes to 8 + 11 = 19, within 24.
        std::vector<uint8_t> bytes((size_t)std::max(rowBytes, wide * 4) * high, 0xEE), expected;
        for (uint32_t y = 0; y < high; ++y)
            for (uint32_t x = 0; x < wide; ++x)
                for (uint32_t channel = 0; channel < 4; ++channel) {
                    // Each byte gets a value of its own, up to 16 + 8 + 3 = 27, so a swapped
                    // channel or row shows, and so does 0xEE padding taken for a pixel.
                    uint8_t value = (uint8_t)(16 * y + 4 * x + channel);
                    bytes[y * rowBytes + 4 * x + channel] = value;
                    expected.push_back(value);
                }
        void *pixels = copyOf(bytes);
        int freedTimes = 0;
        qel::log::Capture capture;
        QelImage image = QelImage_makeFromBufferWithStride(pixels, GL_BGRA, wide, high, c.bytesPerRow,
                                                           QelImageColorDepth_8, [&](void *p) {
                                                               EXPECT_EQ(p, pixels);
                                                               ++freedTimes;
                                                               free(p);
                                                           });
        ASSERT_EQ(image != nullptr, c.made);
        if (!image) {
            EXPECT_EQ(freedTimes, 1);  // the maker took the buffer over, and gave it back
            EXPECT_EQ(capture.count(c.message), 1u);
            EXPECT_EQ(qel::gl::poolStatistics().retainedTextures, retainedBefore);
            continue;
        }
        EXPECT_TRUE(capture.messages().empty());
        {
            Held held(image);
            EXPECT_EQ(image->glInternalFormat, (uint32_t)GL_RGBA);
            // The read is in tight rows whatever the stride was, so padding that reached the
            // texture would show up as a difference.
            EXPECT_EQ(readBack(image->glTextureName, GL_BGRA, GL_UNSIGNED_BYTE, expected.size()), expected);
            // Only tight rows are the layout a read gives: then the buffer is the image's BGRA
            // buffer, otherwise it is kept apart and a read makes the tight one.
            const unsigned char *bgra = QelImage_getBuffer(image, GL_BGRA);
            EXPECT_EQ(bgra == pixels, rowBytes == wide * 4);
            EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + expected.size()), expected);
            // The buffer stays with the image even when reads do not use it, and is freed once,
            // when Held lets go.
            EXPECT_EQ(freedTimes, 0);
        }
        EXPECT_EQ(freedTimes, 1);
    }
}

// Without unpack alignment 1 the second row of 3 luminance bytes would be read from byte 4,
// past the end of this 6-byte buffer; without pack alignment 1 a read of 6-byte rows would not
// fit its buffer.
TEST(Image, TightLuminanceRowsAreReadAsGiven)
{
    // One row passes at any alignment; the second is what depends on it.
    for (uint32_t high : {1u, 2u}) {
        SCOPED_TRACE(high);
        std::vector<uint8_t> bytes = {10, 20, 30, 40, 50, 60};
        bytes.resize(3 * high);
        Held image(QelImage_makeFromBuffer(copyOf(bytes), GL_LUMINANCE, 3, high, QelImageColorDepth_8, free));
        ASSERT_NE(image.image, nullptr);
        EXPECT_EQ(image.image->glInternalFormat, (uint32_t)GL_LUMINANCE8);
        EXPECT_EQ(readBack(image.image->glTextureName, GL_LUMINANCE, GL_UNSIGNED_BYTE, bytes.size()), bytes);
        // Reading 3 pixels of 2 bytes, rows of 6 bytes, is packed tightly too.
        const unsigned char *pairs = QelImage_getBuffer(image.image, GL_LUMINANCE_ALPHA);
        // Two rows of 6 bytes take 12 bytes when tight. At alignment 4 the second would start at
        // byte 8 and end at 14.
        ASSERT_NE(pairs, nullptr);
        for (size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(pairs[2 * i], bytes[i]) << i;
            // A luminance texture has no alpha, which GL reads as 1, or 255 in a byte.
            EXPECT_EQ(pairs[2 * i + 1], 255) << i;
        }
        GLint unpack = 0, pack = 0;
        perform([&](QelGlContextObj) {
            glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
            glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
        });
        // Both the upload and the reads above change these, and other code on the context counts
        // on the default.
        EXPECT_EQ(unpack, 4);  // put back
        EXPECT_EQ(pack, 4);
    }
}

namespace {
// Half floats of a few exact values.
const uint16_t kHalfQuarter = 0x3400, kHalfHalf = 0x3800, kHalfThreeQuarters = 0x3A00, kHalfOne = 0x3C00;
}  // namespace

// A 16-bit BGRA buffer becomes a GL_RGBA16F_ARB texture. Reading it back under that format gives
// the halves in the B, G, R, A order they came in, while a GL_RGBA read gives bytes with red
// first.
TEST(Image, SixteenBitBgraBufferIsHalfFloatAndReadsBackInBgraOrder)
{
    // 2x1 pixels of half floats in B, G, R, A order: (0.25, 0.5, 0.75, 1) and (1, 0.75, 0.5, 0.25).
    std::vector<uint16_t> halves = {kHalfQuarter, kHalfHalf, kHalfThreeQuarters, kHalfOne,
                                    kHalfOne,     kHalfThreeQuarters, kHalfHalf,  kHalfQuarter};
    void *pixels = malloc(halves.size() * 2);
    memcpy(pixels, halves.data(), halves.size() * 2);
    bool freed = false;
    {
        Held image(QelImage_makeFromBuffer(pixels, GL_BGRA, 2, 1, QelImageColorDepth_16, [&](void *p) {
            freed = true;
            free(p);
        }));
        ASSERT_NE(image.image, nullptr);
        EXPECT_EQ(QelImage_getColorDepth(image.image), QelImageColorDepth_16);
        EXPECT_EQ(image.image->glInternalFormat, (uint32_t)GL_RGBA16F_ARB);

        const unsigned char *half = QelImage_getBuffer(image.image, GL_RGBA16F_ARB);
        ASSERT_NE(half, nullptr);
        EXPECT_NE(half, pixels);  // half floats are not an 8-bit layout: the caller's buffer is apart
        std::vector<uint16_t> read(8);
        // 2 pixels of 4 halves are 16 bytes, copied out so that no byte pointer is read as 16-bit
        // values.
        memcpy(read.data(), half, 16);
        EXPECT_EQ(read, halves);

        const unsigned char *rgba = QelImage_getBuffer(image.image, GL_RGBA);
        ASSERT_NE(rgba, nullptr);
        // The first pixel is blue 0.25, green 0.5, red 0.75, alpha 1. Red comes first here: 0.75 *
        // 255 = 191.25 gives 191, 127.5 gives 128 and 63.75 gives 64.
        EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), (std::vector<uint8_t>{191, 128, 64, 255}));
        // The image keeps the caller's buffer until its release, even though neither read returned
        // it.
        EXPECT_FALSE(freed);
    }
    EXPECT_TRUE(freed);
}

TEST(Image, BufferIsReadOnceAndKept)
{
    std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6, 7, 8}, second = {9, 9, 9, 9, 9, 9, 9, 9};
    GLuint texture = clientTexture(GL_RGBA, 2, 1, GL_BGRA, GL_UNSIGNED_BYTE, first.data());
    Held image(QelImage_makeClientOwned(texture, GL_RGBA, 2, 1, QelImage_deleteImage, nullptr));
    const unsigned char *bgra = QelImage_getBuffer(image.image, GL_BGRA);
    ASSERT_NE(bgra, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 8), first);
    // The texture changes; the cached buffer does not, since there is no second read.
    perform([&](QelGlContextObj) {
        // Writes to the texture behind the image's back, which the image has no way to notice.
        glTextureSubImage2D(texture, 0, 0, 0, 2, 1, GL_BGRA, GL_UNSIGNED_BYTE, second.data());
    });
    EXPECT_EQ(QelImage_getBuffer(image.image, GL_BGRA), bgra);
    EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 8), first);
    // Another format is a read of its own.
    const unsigned char *rgba = QelImage_getBuffer(image.image, GL_RGBA);
    ASSERT_NE(rgba, nullptr);
    EXPECT_NE(rgba, bgra);
    // The GL_RGBA read happens after the change, so it sees the new pixels. From here the image's
    // two cached buffers disagree, which is the price of never reading a format twice.
    EXPECT_EQ(rgba[0], 9);
}

TEST(Image, ReadFailures)
{
    qel::log::Capture capture;
    EXPECT_EQ(QelImage_getBuffer(nullptr, GL_BGRA), nullptr);
    EXPECT_TRUE(capture.messages().empty());

    // A texture that does not exist yet: the failed read is not cached, and once the texture
    // exists a read gets its pixels.
    GLuint name = 0;
    // This only reserves a name. The texture object comes into being when the name is first bound,
    // so the read below meets a GL error.
    perform([&](QelGlContextObj) { glGenTextures(1, &name); });
    {
        Held image(QelImage_makeClientOwned(name, GL_RGBA, 1, 1, QelImage_deleteImage, nullptr));
        EXPECT_EQ(QelImage_getBuffer(image.image, GL_BGRA), nullptr);
        EXPECT_EQ(capture.count("OpenGL Error: "), 1u);
        uint8_t pixel[4] = {1, 2, 3, 4};
        perform([&](QelGlContextObj) {
            glBindTexture(GL_TEXTURE_2D, name);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixel);
            glBindTexture(GL_TEXTURE_2D, 0);
        });
        const unsigned char *bgra = QelImage_getBuffer(image.image, GL_BGRA);
        ASSERT_NE(bgra, nullptr);
        EXPECT_EQ(memcmp(bgra, pixel, 4), 0);
    }

    // A record that claims another size than its texture's is refused before anything is read.
    GLuint big = clientTexture(GL_RGBA, 8, 8, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    {
        Held image(QelImage_makeClientOwned(big, GL_RGBA, 4, 4, QelImage_deleteImage, nullptr));
        capture.clear();
        // Level 0 of the real texture is 8 * 8 * 4 = 256 bytes, while a buffer for the claimed 4x4
        // needs 64, so the sizes have to be compared before GL writes.
        EXPECT_EQ(QelImage_getBuffer(image.image, GL_BGRA), nullptr);
        EXPECT_EQ(capture.count("Error: Texture"), 1u);
        // A format without a read layout.
        EXPECT_EQ(QelImage_getBuffer(image.image, GL_RGB), nullptr);
        EXPECT_EQ(capture.count("Error: Unknown format GL_RGB."), 1u);
    }
}

TEST(Image, DepthImagesAreReadOnlyAsSixteenBitDepth)
{
    // The two ends of the depth range, which must come out as 0 and 65535 whatever the precision
    // of the texture.
    const float depths[2] = {0, 1};
    for (GLenum internalFormat : {GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT24}) {
        SCOPED_TRACE(internalFormat);
        GLuint texture = clientTexture(internalFormat, 2, 1, GL_DEPTH_COMPONENT, GL_FLOAT, depths);
        Held image(QelImage_makeClientOwned(texture, internalFormat, 2, 1, QelImage_deleteImage, nullptr));
        qel::log::Capture capture;
        // A depth image asked for as color gives null and exactly one message, which names the
        // image's own format and the format to ask for.
        EXPECT_EQ(QelImage_getBuffer(image.image, GL_BGRA), nullptr);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0], internalFormat == GL_DEPTH_COMPONENT
                                             ? "Error: Image has format GL_DEPTH_COMPONENT, which must be fetched "
                                               "as GL_DEPTH_COMPONENT16."
                                             : "Error: Image has format GL_DEPTH_COMPONENT24, which must be fetched "
                                               "as GL_DEPTH_COMPONENT16.");
        // Works for the 24-bit texture too: the read converts to 16 bits, so 2 pixels are 4 bytes.
        const unsigned char *depth = QelImage_getBuffer(image.image, GL_DEPTH_COMPONENT16);
        ASSERT_NE(depth, nullptr);
        uint16_t values[2];
        memcpy(values, depth, 4);
        EXPECT_EQ(values[0], 0);
        EXPECT_EQ(values[1], 65535);
    }
}

// A reader outside perform that waits for the GL context must not make a reader inside a
// perform block (which holds the context) wait for it.
TEST(Image, ReadersInsideAndOutsidePerformDoNotWaitForEachOther)
{
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    GLuint texture = clientTexture(GL_RGBA, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, bytes.data());
    Held image(QelImage_makeClientOwned(texture, GL_RGBA, 1, 1, QelImage_deleteImage, nullptr));
    const unsigned char *outside = nullptr, *inside = nullptr;
    // The whole race runs on another thread so that this one can give up after a time limit
    // instead of hanging with it.
    auto done = std::async(std::launch::async, [&] {
        std::thread reader;
        QelGlContext_perform([&](QelGlContextObj) {
            // Started while this thread holds the context, so the reader has to wait for it. If it
            // kept a lock on the image's buffers meanwhile, the read below would wait for that
            // lock and neither would go on.
            reader = std::thread([&] { outside = QelImage_getBuffer(image.image, GL_BGRA); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets it start waiting
            inside = QelImage_getBuffer(image.image, GL_BGRA);
        });
        // Joined only after perform has given up the context; inside the block the join would wait
        // for a reader that is itself waiting for the context.
        reader.join();
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the readers deadlocked";
        // Returning is no way out, because the destructor of a future from std::async waits for
        // its task.
        std::abort();
    }
    ASSERT_NE(inside, nullptr);
    // Whichever reader came first, the other gets its buffer and not a second copy.
    EXPECT_EQ(outside, inside);

    // Many first readers at once share one buffer.
    GLuint other = clientTexture(GL_RGBA, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, bytes.data());
    Held shared(QelImage_makeClientOwned(other, GL_RGBA, 1, 1, QelImage_deleteImage, nullptr));
    // Sized before the threads start, so each writes an element of its own and the storage never
    // moves.
    std::vector<const unsigned char *> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = QelImage_getBuffer(shared.image, GL_RGBA); });
    for (auto &t : threads)
        t.join();
    // Without this, eight failed reads would pass as eight equal pointers.
    ASSERT_NE(got[0], nullptr);
    for (auto *buffer : got)
        EXPECT_EQ(buffer, got[0]);
}

// The message appears once in a process, so this test relies on no earlier code having called
// either maker with pixels, a nonzero size and no callback; otherwise the first count would be 0.
TEST(Image, MissingFreeBlockIsSaidOncePerProcess)
{
    uint8_t pixel[4] = {};
    qel::log::Capture capture;
    EXPECT_EQ(QelImage_makeFromBuffer(pixel, GL_BGRA, 1, 1, QelImageColorDepth_8, nullptr), nullptr);
    // The second maker shares the message with the first, so two refusals add up to a count of 1.
    EXPECT_EQ(QelImage_makeFromBufferWithStride(pixel, GL_BGRA, 1, 1, 4, QelImageColorDepth_8, nullptr), nullptr);
    EXPECT_EQ(capture.count("QelImage_makeFromBuffer() and QelImage_makeFromBufferWithStride() now take ownership of "
                            "`pixels`, and therefore `freeCallback` is required.  Since there's no `freeCallback`, "
                            "I'm giving up and outputting an empty image.  Please update the plugin listed in the "
                            "backtrace below."),
              1u);
    EXPECT_GT(capture.messages().size(), 1u);  // the backtrace
    // NULL pixels and empty sizes say nothing; an empty size still hands the buffer back.
    capture.clear();
    int freedTimes = 0;
    // Only counts, since `pixel` is on the stack and must not reach free().
    auto count = [&](void *) { ++freedTimes; };
    EXPECT_EQ(QelImage_makeFromBuffer(nullptr, GL_BGRA, 1, 1, QelImageColorDepth_8, count), nullptr);
    EXPECT_EQ(QelImage_makeFromBuffer(pixel, GL_BGRA, 0, 1, QelImageColorDepth_8, count), nullptr);
    EXPECT_EQ(QelImage_makeFromBuffer(pixel, GL_BGRA, 1, 0, QelImageColorDepth_8, nullptr), nullptr);
    EXPECT_TRUE(capture.messages().empty());
    // The one call is for the width of 0. Null pixels leave nothing to hand back, and the height
    // of 0 came without a callback.
    EXPECT_EQ(freedTimes, 1);
}

namespace {
// A record with no texture behind it, for queries that look at the record alone. The default size
// is 1x1 because a zero size would be refused.
QelImage recordOf(uint32_t internalFormat, uint64_t wide = 1, uint64_t high = 1)
{
    return QelImage_makeClientOwned(kUnusedName, internalFormat, wide, high, keepTexture, nullptr);
}
}  // namespace

TEST(Image, ColorDepthOfEachInternalFormat)
{
    // The depths do not simply follow the names: GL_DEPTH_COMPONENT without a size counts as 16
    // bits, and GL_DEPTH_COMPONENT24 is rounded up to 32.
    struct {
        GLenum internalFormat;
        QelImageColorDepth depth;
    } cases[] = {
        {GL_LUMINANCE8, QelImageColorDepth_8},          {GL_LUMINANCE8_ALPHA8, QelImageColorDepth_8},
        {GL_RGB, QelImageColorDepth_8},                 {GL_RGBA, QelImageColorDepth_8},
        {GL_RGBA8, QelImageColorDepth_8},               {GL_BGRA, QelImageColorDepth_8},
        {GL_LUMINANCE16F_ARB, QelImageColorDepth_16},   {GL_LUMINANCE_ALPHA16F_ARB, QelImageColorDepth_16},
        {GL_DEPTH_COMPONENT, QelImageColorDepth_16},    {GL_DEPTH_COMPONENT16, QelImageColorDepth_16},
        {GL_RGB16, QelImageColorDepth_16},              {GL_RGBA16, QelImageColorDepth_16},
        {GL_RGB16F_ARB, QelImageColorDepth_16},         {GL_RGBA16F_ARB, QelImageColorDepth_16},
        {GL_LUMINANCE32F_ARB, QelImageColorDepth_32},   {GL_LUMINANCE_ALPHA32F_ARB, QelImageColorDepth_32},
        {GL_RGB32F_ARB, QelImageColorDepth_32},         {GL_RGBA32F_ARB, QelImageColorDepth_32},
        {GL_DEPTH_COMPONENT24, QelImageColorDepth_32},  {GL_DEPTH_COMPONENT32F, QelImageColorDepth_32},
    };
    qel::log::Capture capture;
    for (auto &c : cases) {
        Held image(recordOf(c.internalFormat));
        EXPECT_EQ(QelImage_getColorDepth(image.image), c.depth) << c.internalFormat;
    }
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(QelImage_getColorDepth(nullptr), QelImageColorDepth_8);
    Held unknown(recordOf(GL_R8));
    EXPECT_EQ(QelImage_getColorDepth(unknown.image), QelImageColorDepth_8);
    // Comparing the full list also shows that the null image before it logged nothing. The number
    // in the message is hexadecimal: GL_R8 is 0x8229.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Error: Unknown glInternalFormat 8229 (GL_R8)"});
}

TEST(Image, WrapModesRoundTrip)
{
    GLuint texture = clientTexture(GL_RGBA, 2, 2, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    Held image(QelImage_makeClientOwned(texture, GL_RGBA, 2, 2, QelImage_deleteImage, nullptr));
    EXPECT_EQ(QelImage_getWrapMode(image.image), QelImageWrapMode_Repeat);  // GL's default
    struct {
        // An int, so that the table can hold 7, which is none of the modes; setting it acts like
        // None.
        int mode;
        GLint glWrap;
        QelImageWrapMode readBack;
    } cases[] = {
        {QelImageWrapMode_None, GL_CLAMP_TO_BORDER, QelImageWrapMode_None},
        {QelImageWrapMode_ClampEdge, GL_CLAMP_TO_EDGE, QelImageWrapMode_ClampEdge},
        {QelImageWrapMode_Repeat, GL_REPEAT, QelImageWrapMode_Repeat},
        {QelImageWrapMode_MirroredRepeat, GL_MIRRORED_REPEAT, QelImageWrapMode_MirroredRepeat},
        {7, GL_CLAMP_TO_BORDER, QelImageWrapMode_None},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        QelImage_setWrapMode(image.image, (QelImageWrapMode)c.mode);
        EXPECT_EQ(QelImage_getWrapMode(image.image), c.readBack);
        GLint s = 0, t = 0;
        perform([&](QelGlContextObj) {
            // Asks GL itself as well, since a setter and a getter with the same mistake would
            // still agree with each other. Both axes must have the mode.
            glGetTextureParameteriv(texture, GL_TEXTURE_WRAP_S, &s);
            glGetTextureParameteriv(texture, GL_TEXTURE_WRAP_T, &t);
        });
        EXPECT_EQ(s, c.glWrap);
        EXPECT_EQ(t, c.glWrap);
    }
    // A null image is accepted and ignored here, and reads as None below.
    QelImage_setWrapMode(nullptr, QelImageWrapMode_Repeat);
    EXPECT_EQ(QelImage_getWrapMode(nullptr), QelImageWrapMode_None);
}

// The order goes by width, then height, and not by area: the 2x9 image comes before the 4x1 one
// although it has 18 pixels to 4. Null comes after any image, and nothing is less than itself, as
// sorting requires.
TEST(Image, OrderAndPopulation)
{
    Held wide(recordOf(GL_RGBA, 4, 1)), tall(recordOf(GL_RGBA, 2, 9)), small(recordOf(GL_RGBA, 2, 1));
    struct {
        QelImage a, b;
        bool less;
    } cases[] = {
        {small.image, tall.image, true},  {tall.image, small.image, false}, {tall.image, wide.image, true},
        {wide.image, tall.image, false},  {small.image, small.image, false}, {small.image, nullptr, true},
        {nullptr, small.image, false},    {nullptr, nullptr, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelImage_isLessThan(c.a, c.b), c.less);
    EXPECT_TRUE(QelImage_isPopulated(small.image));
    EXPECT_FALSE(QelImage_isPopulated(nullptr));
}

TEST(Image, RectangleIsTwoWideWithTheAspectRatio)
{
    struct {
        uint64_t wide, high;
        // The width is fixed at 2, so the height is 2 * high / wide: 200x100 gives 1, 100x200
        // gives 4 and 3x1 gives 2/3.
        float height;
    } cases[] = {{200, 100, 1}, {100, 200, 4}, {3, 1, 2.0f / 3}};
    for (auto &c : cases) {
        Held image(recordOf(GL_RGBA, c.wide, c.high));
        QelRectangle rectangle = QelImage_getRectangle(image.image);
        EXPECT_EQ(rectangle.center.x, 0);
        EXPECT_EQ(rectangle.center.y, 0);
        EXPECT_EQ(rectangle.size.x, 2);
        // Compared with a tolerance because 2/3 has no exact float.
        EXPECT_FLOAT_EQ(rectangle.size.y, c.height) << c.wide << "x" << c.high;
    }
    QelRectangle none = QelImage_getRectangle(nullptr);
    // A null image gives an empty width instead of the usual 2.
    EXPECT_EQ(none.size.x, 0);
}
