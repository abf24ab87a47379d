/*
 * Checks that the GL pool hands out usable textures and buffers, finds them again by format or
 * kind and size, and refuses bad requests with a log message. A test takes a name with a use call,
 * inspects or draws with it, gives it back with the same key, then asks again with equal and
 * differing keys. GL calls need the context, so they run inside perform, while retain and release
 * may also run on other threads. The tests share one pool whose limits outlast a single test, so
 * the one that lowers them raises them again at its end.
 */
#include "tests/gl/GlTestSupport.h"
#include "platform/gl/QelGlPool.hh"
#include "platform/QelLog.hh"
#include "platform/gl/QelGlContext.hh"

#include <gtest/gtest.h>

#include <thread>

using gltest::countOther;
using gltest::giveBack;
using gltest::kPositionVertex;
using gltest::perform;
using gltest::pixels;

// GL's default minification filter samples mipmaps a pool texture does not have: without the
// pool's filters this draws black.
TEST(GlPool, PoolTextureFilledRedSamplesRedInAGlsl120Shader)
{
    perform([](QelGlContextObj context) {
        GLuint red = QelGlTexturePool_use(context, GL_RGBA, 8, 8, GL_BGRA);
        GLuint out = QelGlTexturePool_use(context, GL_RGBA, 8, 8, GL_BGRA);
        ASSERT_NE(red, 0u);
        ASSERT_NE(out, 0u);
        // Both textures are in use at once, so the pool must give two names. Sampling a texture
        // while drawing into it would have an undefined result.
        ASSERT_NE(red, out);
        std::vector<uint8_t> bgra(8 * 8 * 4);
        // The vector starts zeroed and the bytes run blue, green, red, alpha, so setting offsets 2
        // and 3 makes each pixel 0, 0, 255, 255. The check after the draw expects the same byte
        // order.
        for (size_t i = 0; i < bgra.size(); i += 4)
            bgra[i + 2] = bgra[i + 3] = 255;
        glTextureSubImage2D(red, 0, 0, 0, 8, 8, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
        // Dividing gl_FragCoord by 8 maps pixel centres to texel centres: 0.5 becomes 0.0625 and
        // 7.5 becomes 0.9375. Every fragment therefore samples inside the texture.
        GLuint program = gltest::program(
            context, kPositionVertex,
            "#version 120\nuniform sampler2D image;\nvoid main() { gl_FragColor = texture2D(image, gl_FragCoord.xy / 8.0); }\n");
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, red);
        gltest::draw(program, GL_TEXTURE_2D, out, 8, 8, GL_TRIANGLE_STRIP, gltest::quad());
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(countOther(pixels(out, 8, 8), 0, 0, 255, 255), 0u);
        giveBack(red, GL_RGBA, 8, 8);
        giveBack(out, GL_RGBA, 8, 8);
    });
}

TEST(GlPool, TexturesComeBackByInternalFormatSizeAndTarget)
{
    perform([](QelGlContextObj context) {
        GLuint first = QelGlTexturePool_use(context, GL_RGBA, 16, 16, GL_BGRA);
        ASSERT_NE(first, 0u);
        // A user changes the sampling state; the next user still gets the pool's.
        glTextureParameteri(first, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_LINEAR);
        glTextureParameteri(first, GL_TEXTURE_WRAP_S, GL_REPEAT);
        giveBack(first, GL_RGBA, 16, 16);

        // These two requests differ from the released texture in one part of the key each, the
        // height and then the internal format. They come before the matching request because the
        // texture must still be idle for a mismatch to prove anything.
        EXPECT_NE(QelGlTexturePool_use(context, GL_RGBA, 16, 8, GL_BGRA), first);
        EXPECT_NE(QelGlTexturePool_use(context, GL_RGBA16F_ARB, 16, 16, GL_BGRA), first);
        GLuint again = QelGlTexturePool_use(context, GL_RGBA, 16, 16, GL_BGRA);
        EXPECT_EQ(again, first);
        GLint minFilter = 0, wrapS = 0;
        glGetTextureParameteriv(again, GL_TEXTURE_MIN_FILTER, &minFilter);
        glGetTextureParameteriv(again, GL_TEXTURE_WRAP_S, &wrapS);
        EXPECT_EQ(minFilter, GL_LINEAR);
        EXPECT_EQ(wrapS, GL_CLAMP_TO_EDGE);
        giveBack(again, GL_RGBA, 16, 16);

        // A rectangle texture released without a callback is not handed out as a 2D one: it
        // is deleted (now, since this thread holds the context).
        GLuint rectangle = 0;
        glGenTextures(1, &rectangle);
        glBindTexture(GL_TEXTURE_RECTANGLE, rectangle);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, 32, 32, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        // The retain gives this foreign name a count of one, so the release below is its last and
        // has to settle what becomes of it.
        QelGlTexture_retain(rectangle, nullptr, nullptr);
        QelGlTexture_release(GL_RGBA, 32, 32, rectangle, GL_TEXTURE_RECTANGLE);
        EXPECT_FALSE(glIsTexture(rectangle));
        EXPECT_NE(QelGlTexturePool_use(context, GL_RGBA, 32, 32, GL_BGRA), rectangle);
    });
}

namespace {
int freeCalls = 0;
QelGlTextureRecord freedRecord;
// The image argument is really a pointer to the texture record, hence the cast. The record is
// copied so that its fields can be checked after the callback returns. The texture is not deleted
// here, which leaves that to the test.
void recordFree(QelImage image)
{
    ++freeCalls;
    freedRecord = *reinterpret_cast<QelGlTextureRecord *>(image);
}
}  // namespace

TEST(GlPool, FreeCallbackRunsOnceAtTheLastReleaseWithTheRecord)
{
    GLuint texture = 0;
    perform([&](QelGlContextObj context) { texture = QelGlTexturePool_use(context, GL_RGBA, 4, 2, GL_BGRA); });
    ASSERT_NE(texture, 0u);
    int clientContext = 0;
    freeCalls = 0;
    // Retain and release run outside perform, from any thread.
    QelGlTexture_retain(texture, recordFree, &clientContext);
    // The count is now two. This retain passes no callback, and the checks below show that the
    // callback and context of the first retain still apply. Joining at once fixes the order of the
    // calls and makes the plain counters readable here.
    std::thread([&] { QelGlTexture_retain(texture, nullptr, nullptr); }).join();
    QelGlTexture_release(GL_RGBA, 4, 2, texture, GL_TEXTURE_2D);
    EXPECT_EQ(freeCalls, 0);
    std::thread([&] { QelGlTexture_release(GL_RGBA, 4, 2, texture, GL_TEXTURE_2D); }).join();
    EXPECT_EQ(freeCalls, 1);
    EXPECT_EQ(freedRecord.glTextureName, texture);
    EXPECT_EQ(freedRecord.glInternalFormat, (uint32_t)GL_RGBA);
    EXPECT_EQ(freedRecord.glTextureTarget, (uint64_t)GL_TEXTURE_2D);
    EXPECT_EQ(freedRecord.pixelsWide, 4u);
    EXPECT_EQ(freedRecord.pixelsHigh, 2u);
    EXPECT_EQ(freedRecord.freeCallbackContext, &clientContext);

    // The callback owns the texture now: the pool neither keeps nor frees it again.
    qel::log::Capture capture;
    // The count is already zero, so this release must be refused with a message and must not run
    // the callback a second time.
    QelGlTexture_release(GL_RGBA, 4, 2, texture, GL_TEXTURE_2D);
    EXPECT_EQ(freeCalls, 1);
    EXPECT_EQ(capture.count("released without a reference"), 1u);
    perform([&](QelGlContextObj context) {
        // The request comes before the deletion: while the old name still exists GL cannot
        // generate it again, so getting it here would mean that the pool had kept it.
        EXPECT_NE(QelGlTexturePool_use(context, GL_RGBA, 4, 2, GL_BGRA), texture);
        glDeleteTextures(1, &texture);
    });
}

TEST(GlPool, RefusesSizesOutsideTheLimitsAndFailedStorage)
{
    perform([](QelGlContextObj context) {
        int max = QelGlContext_getMaxTextureSize();
        // The sizes are passed as unsigned short. With a maximum of 16384 the cases below pass
        // 16385, but with 65535 the sum would wrap to 0 and test the zero size instead.
        ASSERT_LT(max, 65535);
        const struct {
            GLenum internalFormat;
            int width, height;
            GLenum format;
            const char *message;
        } cases[] = {
            {GL_RGBA, 0, 4, GL_BGRA, "must be 1 to GL_MAX_TEXTURE_SIZE"},
            {GL_RGBA, max + 1, 4, GL_BGRA, "must be 1 to GL_MAX_TEXTURE_SIZE"},
            {GL_RGBA, 4, max + 1, GL_BGRA, "must be 1 to GL_MAX_TEXTURE_SIZE"},
            // A depth internal format cannot take colour data: glTexImage2D fails.
            {GL_DEPTH_COMPONENT16, 4, 4, GL_BGRA, "Couldn't allocate a 4x4 texture"},
        };
        for (const auto &c : cases) {
            qel::log::Capture capture;
            EXPECT_EQ(QelGlTexturePool_use(context, c.internalFormat, (unsigned short)c.width,
                                           (unsigned short)c.height, c.format),
                      0u)
                << c.width << "x" << c.height;
            EXPECT_EQ(capture.count(c.message), 1u) << c.message;
        }
        // The failed allocation raised a GL error inside the pool, which must have consumed it, or
        // the next caller would take it for its own.
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

        // An error left by earlier code is reported, not taken for the pool's failure.
        qel::log::Capture capture;
        // An invalid capability leaves GL_INVALID_ENUM pending until somebody asks for it. The
        // depth texture requested next has a matching data format, so its own storage succeeds and
        // the pending error is the one reported.
        glEnable(0xFFFF);
        GLuint texture = QelGlTexturePool_use(context, GL_DEPTH_COMPONENT16, 4, 4, GL_DEPTH_COMPONENT);
        EXPECT_NE(texture, 0u);
        EXPECT_EQ(capture.count("OpenGL error GL_INVALID_ENUM"), 1u);
        giveBack(texture, GL_DEPTH_COMPONENT16, 4, 4);
    });
}

// Renders and surfaces draw into rectangle textures made outside the pool: with storage of the
// size from BGRA pixels even while a pixel buffer is bound for unpacking (which would make the
// NULL data an offset into it), the pool's filters and wrapping, and the bindings left alone.
TEST(GlPool, RectangleTexturesHaveTheirStorageAndLeaveTheBindingsAlone)
{
    perform([](QelGlContextObj) {
        GLuint bound = 0, unpack = 0;
        glGenTextures(1, &bound);
        glBindTexture(GL_TEXTURE_RECTANGLE, bound);
        glCreateBuffers(1, &unpack);
        glNamedBufferData(unpack, 16, nullptr, GL_STREAM_DRAW);  // far too small for the texture
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, unpack);

        // Starts as an error so that the check for GL_NO_ERROR fails unless the call writes its
        // result on success too.
        GLenum error = GL_INVALID_ENUM;
        GLuint texture = qel::gl::makeRectangleTexture(GL_RGBA8, 48, 20, &error);
        ASSERT_NE(texture, 0u);
        EXPECT_EQ(error, (GLenum)GL_NO_ERROR);
        GLint binding = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_RECTANGLE, &binding);
        EXPECT_EQ((GLuint)binding, bound);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &binding);
        EXPECT_EQ((GLuint)binding, unpack);

        GLint value = 0;
        const struct {
            GLenum parameter;
            GLint expected;
        } parameters[] = {{GL_TEXTURE_MIN_FILTER, GL_LINEAR}, {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
                          {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE}, {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}};
        for (const auto &p : parameters) {
            glGetTextureParameteriv(texture, p.parameter, &value);
            EXPECT_EQ(value, p.expected) << p.parameter;
        }
        glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &value);
        EXPECT_EQ(value, 48);
        glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_HEIGHT, &value);
        EXPECT_EQ(value, 20);
        glDeleteTextures(1, &texture);

        // Storage that can't be had: no texture, and the error for the caller to report.
        int max = QelGlContext_getMaxTextureSize();
        // One past the maximum width must fail. The error arrives through the out parameter and
        // none stays pending in GL.
        EXPECT_EQ(qel::gl::makeRectangleTexture(GL_RGBA, (uint32_t)max + 1, 4, &error), 0u);
        EXPECT_EQ(error, (GLenum)GL_INVALID_VALUE);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

        // The bindings go back to 0 before the objects are deleted, so that later uploads in this
        // context read client memory again.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glDeleteBuffers(1, &unpack);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        glDeleteTextures(1, &bound);
    });
}

TEST(GlPool, IdleTexturesStayWithinTheByteCap)
{
    constexpr size_t kTextureBytes = 64 * 64 * 4;
    // One texture takes 64 * 64 * 4 = 16384 bytes, so the cap is 49152 bytes, or three textures.
    // The second limit is the same in both calls of this test.
    qel::gl::setPoolLimits(3 * kTextureBytes, 32u << 20);
    perform([](QelGlContextObj context) {
        std::vector<GLuint> textures;
        // All ten are taken before one is given back, which makes them ten different textures.
        // Giving them back in index order makes index 0 the oldest, so 0 to 6 must go and 7 to 9
        // stay.
        for (int i = 0; i < 10; ++i)
            textures.push_back(QelGlTexturePool_use(context, GL_RGBA, 64, 64, GL_BGRA));
        for (GLuint texture : textures)
            giveBack(texture, GL_RGBA, 64, 64);
        qel::gl::PoolStatistics statistics = qel::gl::poolStatistics();
        EXPECT_LE(statistics.idleTextureBytes, 3 * kTextureBytes);
        // The least recently released went first, and are deleted.
        for (int i = 0; i < 7; ++i)
            EXPECT_FALSE(glIsTexture(textures[i])) << i;
        for (int i = 7; i < 10; ++i)
            EXPECT_TRUE(glIsTexture(textures[i])) << i;
    });
    qel::gl::setPoolLimits(256u << 20, 32u << 20);
}

TEST(GlPool, BuffersHaveStorageAndComeBackByKindAndSize)
{
    perform([](QelGlContextObj context) {
        GLuint buffer = QelGlPool_use(context, QelGlPool_ArrayBuffer, 100);
        ASSERT_NE(buffer, 0u);
        GLint64 size = 0;
        glGetNamedBufferParameteri64v(buffer, GL_BUFFER_SIZE, &size);
        // The pool may allocate more than was asked for, so the size is a lower bound.
        EXPECT_GE(size, 100);
        QelGlPool_retain(buffer);
        QelGlPool_release(QelGlPool_ArrayBuffer, 100, buffer);

        EXPECT_NE(QelGlPool_use(context, QelGlPool_ElementArrayBuffer, 100), buffer);
        EXPECT_NE(QelGlPool_use(context, QelGlPool_ArrayBuffer, 1000), buffer);
        // A request for 80 bytes is served by the buffer released as 100, so the size need not
        // match exactly. The other kind and the 1000 bytes were tried first, while this buffer was
        // still idle.
        EXPECT_EQ(QelGlPool_use(context, QelGlPool_ArrayBuffer, 80), buffer);

        qel::log::Capture capture;
        EXPECT_EQ(QelGlPool_use(context, 2, 16), 0u);
        EXPECT_EQ(capture.count("Unknown buffer kind 2"), 1u);
        // The buffer was handed out again above but not retained, and a use call alone counts no
        // reference, so this release is refused. The file and line given here must show up in the
        // log entry.
        QelGlPool_releaseF(QelGlPool_ArrayBuffer, 100, buffer, "QelMesh", 393, "QelMesh_upload");
        // The name 0 is no buffer (a mesh never uploaded): accepted without a message.
        QelGlPool_retainF(0, "QelMesh", 959, "QelMesh_copy");
        QelGlPool_releaseF(QelGlPool_ElementArrayBuffer, 0, 0, "QelMesh", 288, "QelMesh_free");
        auto lines = capture.lines();
        // One entry comes from the unknown kind and one from the refused release. The two calls
        // with name 0 add none.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].file, "QelMesh");
        EXPECT_EQ(lines[1].line, 393);
        EXPECT_NE(lines[1].message.find("released without a reference"), std::string::npos);
    });
}
