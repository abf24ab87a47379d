/*
 * Renders small images through the image renderer and checks both what comes out and what is left
 * behind. A test usually builds a shader whose colour encodes the value under test, draws it, then
 * reads the pixels back as floats or BGRA bytes. Around the draws it compares counters and names
 * from the texture pool, the surface pool, the compile cache and the renderer's shared GL objects,
 * which live on from one test to the next; so tests take a count first and compare with it
 * afterwards, or call the fini callback to start from nothing. Direct GL queries run inside
 * `perform` blocks, which supply the context.
 */
#include "tests/gl/render/RenderTestSupport.h"

#include "platform/gl/QelGlPool.hh"
#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.hh"
#include "type/QelImage.hh"
#include "library/QelImageRenderer.hh"
#include "platform/gl/QelGlProgram.hh"
#include "tests/support/QelResidentMemory.h"
#include "tests/support/QelSanitizers.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace rendertest;

namespace {

GLint framebufferBinding()
{
    // No framebuffer has the name -1, so a query that wrote nothing can't pass for the 0 that
    // means unbound.
    GLint binding = -1;
    perform([&](QelGlContextObj) { glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding); });
    return binding;
}

// Red and green carry the position, so a flipped, shifted or cropped image changes the values read
// back. Blue is a constant that 8 bits can't hold exactly: 0.25 * 255 = 63.75 is stored as 64,
// which reads as 0.25098, within the tolerance of 0.5 / 255.
const char *const kCoordinates = "vec4(fragmentTextureCoordinate.xy, 0.25, 1.0)";

}  // namespace

TEST(ImageRenderer, TextureCoordinatesRunFromTheBottomLeftAtEveryDepth)
{
    HeldShader shader(fragmentShader(fragmentWriting(kCoordinates)));
    const struct {
        QelImageColorDepth depth;
        GLenum internalFormat;
        float tolerance;  // 8 bits round to the nearest 1/255; half floats and floats hold these exactly
    } cases[] = {
        {QelImageColorDepth_8, GL_RGBA, 0.5f / 255},
        {QelImageColorDepth_16, GL_RGBA16F_ARB, 0},
        {QelImageColorDepth_32, GL_RGBA32F_ARB, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.depth);
        // The renderer argument of draw is ignored.
        HeldImage image(c.depth == QelImageColorDepth_16 ? QelImageRenderer_draw(QelImageRenderer_make(), shader, 4, 2, c.depth)
                                                         : QelImageRenderer_render(shader, 4, 2, c.depth));
        // Stops the test here, since the lines below read through the image pointer.
        ASSERT_NE(image.value, nullptr);
        EXPECT_EQ(image->glTextureTarget, (uint64_t)GL_TEXTURE_2D);
        EXPECT_EQ(image->glInternalFormat, c.internalFormat);
        EXPECT_EQ(image->pixelsWide, 4u);
        EXPECT_EQ(image->pixelsHigh, 2u);
        EXPECT_EQ(image->scaleFactor, 1.0f);
        std::vector<float> rgba = rgbaFloats(image);
        // Four columns, two rows and four channels make 32 floats; the indexing below relies on
        // that size.
        ASSERT_EQ(rgba.size(), 4u * 2 * 4);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                // Row 0 is the bottom row. Pixel (1, 1), for example, starts at float (1 * 4 + 1)
                // * 4 = 20.
                const float *p = &rgba[(size_t)(y * 4 + x) * 4];
                // Coordinates are sampled at pixel centres: x = 0 gives 0.5 / 4 = 0.125 and x = 3
                // gives 0.875. At 8 bits 0.125 is stored as 32 / 255 = 0.12549, still within the
                // tolerance.
                EXPECT_NEAR(p[0], (x + 0.5f) / 4, c.tolerance) << x << "," << y;
                EXPECT_NEAR(p[1], (y + 0.5f) / 2, c.tolerance) << x << "," << y;
                EXPECT_NEAR(p[2], 0.25f, c.tolerance);
                // Exact at every depth, since 1.0 is 255 / 255 even in 8 bits.
                EXPECT_EQ(p[3], 1.0f);
            }
    }
}

// Starts with no shared objects, so that any name that isn't 0 at the end must come from one of
// the zero-sized calls. Width and height are tried separately, because a check of one side alone
// would let the other through.
TEST(ImageRenderer, AZeroSizeGivesNoImageAndMakesNoSharedState)
{
    QelImageRenderer_fini();  // whatever earlier tests made
    ASSERT_EQ(qel::renderer::sharedNames().framebuffer, 0u);
    HeldShader shader(fragmentShader(fragmentWriting(kCoordinates)));
    EXPECT_EQ(QelImageRenderer_render(shader, 4, 0, QelImageColorDepth_8), nullptr);
    EXPECT_EQ(QelImageRenderer_render(shader, 0, 4, QelImageColorDepth_8), nullptr);
    // With the surface flag set the result is an id and not an image, so "nothing" is 0 here
    // instead of null.
    EXPECT_EQ(QelImageRenderer_draw_internal(shader, 0, 4, QelImageColorDepth_8, true, false, 0), 0u);
    qel::renderer::SharedNames names = qel::renderer::sharedNames();
    EXPECT_EQ(names.framebuffer, 0u);
    EXPECT_EQ(names.vertexArray, 0u);
    EXPECT_EQ(names.quadBuffer, 0u);
}

// Deletes the shared framebuffer, vertex array and quad buffer between two equal renders. The
// second render has to build them anew and give the same bytes; a stale name kept after the fini
// would draw with objects that no longer exist.
TEST(ImageRenderer, TheSharedObjectsAreMadeAgainAfterTheFiniCallback)
{
    HeldShader shader(fragmentShader(fragmentWriting(kCoordinates)));
    std::vector<uint8_t> first;
    {
        HeldImage image(QelImageRenderer_render(shader, 4, 2, QelImageColorDepth_8));
        first = bgraOf(image);
    }
    // Copied before the fini, which sets the shared names back to 0; the old names are needed
    // afterwards to ask GL about them.
    qel::renderer::SharedNames before = qel::renderer::sharedNames();
    ASSERT_NE(before.framebuffer, 0u);
    QelImageRenderer_fini();
    perform([&](QelGlContextObj) {
        EXPECT_FALSE(glIsFramebuffer(before.framebuffer));
        EXPECT_FALSE(glIsVertexArray(before.vertexArray));
    });
    EXPECT_EQ(qel::renderer::sharedNames().framebuffer, 0u);
    QelImageRenderer_fini();  // a second fini finds nothing to delete

    HeldImage image(QelImageRenderer_render(shader, 4, 2, QelImageColorDepth_8));
    ASSERT_NE(image.value, nullptr);
    EXPECT_EQ(bgraOf(image), first);
    // The new names are not compared with the old ones, because GL may hand out a deleted name
    // again.
    qel::renderer::SharedNames after = qel::renderer::sharedNames();
    perform([&](QelGlContextObj) {
        // GL answers true here only for a name that has been bound and so has become an object; a
        // name merely generated would give false.
        EXPECT_TRUE(glIsFramebuffer(after.framebuffer));
        EXPECT_TRUE(glIsVertexArray(after.vertexArray));
        EXPECT_TRUE(glIsBuffer(after.quadBuffer));
    });
}

TEST(ImageRenderer, AspectRatioAndViewportSizeOfAFullHdRender)
{
    // `viewportSize` fills two components, so red is the ratio, green the width and blue the
    // height. These values lie far above 1, which is why the image has to be a 32-bit one.
    HeldShader shader(fragmentShader(fragmentWriting("vec4(aspectRatio, viewportSize, 1.0)")));
    HeldImage image(QelImageRenderer_render(shader, 1920, 1080, QelImageColorDepth_32));
    ASSERT_NE(image.value, nullptr);
    // One pixel is enough, as the shader writes the same colour everywhere.
    auto p = (const float *)QelImage_getBuffer(image, GL_RGBA32F_ARB);
    ASSERT_NE(p, nullptr);
    // Blue, green, red, alpha.
    EXPECT_FLOAT_EQ(p[2], 1920.0f / 1080.0f);
    // The literal pins the ratio itself, apart from the division in the line above: width over
    // height, not height over width.
    EXPECT_FLOAT_EQ(p[2], 1.7777778f);
    EXPECT_EQ(p[1], 1920.0f);
    EXPECT_EQ(p[0], 1080.0f);
}

// A shader that discards writes no pixel, so the result shows what the target held before the
// draw. Rendering red first makes leftovers visible: without a clear, the recycled texture would
// come back red.
TEST(ImageRenderer, AShaderThatDiscardsEverythingGivesATransparentImage)
{
    // The red render's texture goes back to the pool, and the next render of the size gets it.
    {
        HeldShader red(fragmentShader(fragmentWriting("vec4(1.0, 0.0, 0.0, 1.0)")));
        HeldImage image(QelImageRenderer_render(red, 8, 8, QelImageColorDepth_8));
        // Confirms that the first render did put something into the texture; otherwise the empty
        // result at the end would prove nothing.
        EXPECT_FALSE(QelImage_isEmpty(image));
    }
    HeldShader discarding(fragmentShader("#version 120\nvoid main() { discard; }\n"));
    HeldImage image(QelImageRenderer_render(discarding, 8, 8, QelImageColorDepth_8));
    ASSERT_NE(image.value, nullptr);
    EXPECT_TRUE(QelImage_isEmpty(image));
}

// Runs four shaders that can't draw a triangle quad, each for its own reason, and checks that
// every one ends the same way: one logged error, no result, framebuffer 0 bound and the texture
// back in the pool. A good render between the failures shows that the renderer still works.
TEST(ImageRenderer, FailuresGiveNoImageUnbindTheFramebufferAndGiveTheTextureBack)
{
    HeldShader good(fragmentShader(fragmentWriting(kCoordinates)));
    uint32_t name = 0;
    {
        HeldImage image(QelImageRenderer_render(good, 6, 3, QelImageColorDepth_8));
        ASSERT_NE(image.value, nullptr);
        // Noted while the image is held. Once the block ends the texture returns to the pool, and
        // this name identifies it when a later render of 6 x 3 gets it again.
        name = image->glTextureName;
    }
    // `nothing` is declared nowhere, so the fragment text fails to compile.
    HeldShader broken(fragmentShader("#version 120\nvoid main() { gl_FragColor = nothing; }\n"));
    HeldShader pointsOnly(QelShader_make("points only"));
    // Has a program for points only, so looking up the one for triangles finds none.
    QelShader_addSource(pointsOnly, QelMesh_Points, nullptr, nullptr, "#version 120\nvoid main() {}\n");
    HeldShader noPosition(QelShader_make("no position"));
    // Compiles and links, but its vertex text reads no attribute, so there is no position location
    // to feed the quad into.
    QelShader_addSource(noPosition, QelMesh_IndividualTriangles, "#version 120\nvoid main() { gl_Position = vec4(0.0); }\n",
                        nullptr, "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    const struct {
        const char *what;
        QelShader shader;
    } cases[] = {{"no shader", nullptr}, {"a text that does not compile", broken}, {"no triangle program", pointsOnly},
                 {"no position attribute", noPosition}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, because the renders of the case before may have changed the
        // count.
        size_t retained = qel::gl::poolStatistics().retainedTextures;
        qel::log::Capture log;
        EXPECT_EQ(QelImageRenderer_render(c.shader, 6, 3, QelImageColorDepth_8), nullptr);
        // Counted before the surface render further down, which fails on the same shader while
        // this capture is still open and may log again.
        EXPECT_EQ(log.count("Error: Failed to get attribute locations."), 1u);
        // A framebuffer left bound would silently take whatever the caller draws next.
        EXPECT_EQ(framebufferBinding(), 0);
        EXPECT_EQ(qel::gl::poolStatistics().retainedTextures, retained);
        // The texture the render took is back in the pool: the next render of the size gets it.
        HeldImage image(QelImageRenderer_render(good, 6, 3, QelImageColorDepth_8));
        EXPECT_EQ(image->glTextureName, name);
        // Into a surface: no id, and no surface made or published for it.
        std::vector<uint32_t> owned = qel::surface::ownedIds();
        EXPECT_EQ(QelImageRenderer_draw_internal(c.shader, 6, 3, QelImageColorDepth_8, true, false, 0), 0u);
        EXPECT_EQ(qel::surface::ownedIds(), owned);
        EXPECT_EQ(qel::surface::poolStatistics().inUse, 0u);
    }
}

// Each image is let go at the end of its turn, so the pool can serve the next render with the same
// texture. A renderer that kept its textures would add a new name every turn, up to 100.
TEST(ImageRenderer, AHundredRendersAndReleasesUseAtMostTwoTextures)
{
    HeldShader shader(fragmentShader(fragmentWriting(kCoordinates)));
    std::set<uint32_t> names;
    for (int i = 0; i < 100; ++i) {
        HeldImage image(QelImageRenderer_render(shader, 16, 16, QelImageColorDepth_8));
        ASSERT_NE(image.value, nullptr);
        names.insert(image->glTextureName);
    }
    EXPECT_LE(names.size(), 2u);
}

// A caller that renders one distinct text after another, each through a new shader let go
// after its render (as a live-coding tool does), finds the compile cache within its limits, and
// its memory flat once the cache is full: without the bound every text kept its compiled
// program, some 300 KiB to 800 KiB each on llvmpipe.
TEST(ImageRenderer, ManyDistinctTextsKeepTheCompileCacheAndMemoryBounded)
{
    using qel::gl::kMostUnusedPrograms;
    using qel::gl::kMostUnusedStages;
    const int warmUp = (int)(kMostUnusedStages + kMostUnusedPrograms);  // both kept lists full
    const int measured = qeltest::rounds(100, 10);
    long residentAfterWarmUp = 0;
    for (int i = 0; i < warmUp + measured; ++i) {
        // The number makes each text different: turn 7 writes `vec4(7.0 / 1000.0, 0.5, 0.25,
        // 1.0)`. Equal texts could share one cached program and would never fill the lists.
        HeldShader shader(fragmentShader(fragmentWriting("vec4(" + std::to_string(i) + ".0 / 1000.0, 0.5, 0.25, 1.0)")));
        HeldImage image(QelImageRenderer_render(shader, 8, 8, QelImageColorDepth_8));
        ASSERT_NE(image.value, nullptr) << i;
        // Read while this turn's shader is still held, hence the extra program allowed for in the
        // limits below.
        qel::gl::ProgramCacheSizes sizes = qel::gl::programCacheSizes();
        ASSERT_LE(sizes.unusedPrograms, kMostUnusedPrograms) << i;
        ASSERT_LE(sizes.unusedShaders, kMostUnusedStages) << i;
        // Held: this shader's program, and the two stages of it and of each kept program.
        ASSERT_LE(sizes.linkedPrograms, kMostUnusedPrograms + 1) << i;
        // A linked program holds two stages. If 4 unused programs were kept, for instance, the one
        // in use would make 5, so 10 stages on top of the unused ones.
        ASSERT_LE(sizes.compiledShaders, kMostUnusedStages + 2 * (kMostUnusedPrograms + 1)) << i;
        // True once, at the end of the last warm-up turn; growth is measured from there, when
        // filling the cache no longer adds to it.
        if (i + 1 == warmUp)
            residentAfterWarmUp = qeltest::residentKilobytes(getpid());
    }
    if (!qeltest::kSanitized) {  // the address sanitizer holds freed memory back
        long growth = qeltest::residentKilobytes(getpid()) - residentAfterWarmUp;
        // The limit is 12 MiB. If 100 texts kept even 300 KiB each, the growth would be about 29
        // MiB.
        EXPECT_LT(growth, 12 * 1024) << "kB over " << measured << " texts";
    }
}

// Tries a side just past the limit and one that would wrap to a small valid number, as the width
// of an image and as the height of a surface. Both have to be refused with a message and without
// losing a pooled texture.
TEST(ImageRenderer, SidesLargerThanTheLargestTextureAreRefusedNotCut)
{
    HeldShader shader(fragmentShader(fragmentWriting(kCoordinates)));
    uint32_t largest = qel::image::largestSide();
    for (uint32_t side : {largest + 1, 65536u + 4})  // cut to 16 bits the second would be 4
    {
        SCOPED_TRACE(side);
        size_t retained = qel::gl::poolStatistics().retainedTextures;
        qel::log::Capture log;
        EXPECT_EQ(QelImageRenderer_render(shader, side, 4, QelImageColorDepth_8), nullptr);
        EXPECT_EQ(QelImageRenderer_draw_internal(shader, 4, side, QelImageColorDepth_8, true, false, 0), 0u);
        // The text stops before the sizes, so it matches the message of the image call and that of
        // the surface call: two in all.
        EXPECT_EQ(log.count("Error: Can't render a "), 2u);
        EXPECT_EQ(qel::gl::poolStatistics().retainedTextures, retained);
    }
}

TEST(ImageRenderer, RendersIntoASurfaceARectangleTextureOrAGivenTexture)
{
    HeldShader shader(fragmentShader(fragmentWriting("vec4(1.0, 0.5, 0.0, 1.0)")));
    // In BGRA order: blue 0, green 0.5 * 255 = 127.5 stored as 128, red 255, alpha 255.
    const std::vector<uint8_t> orange = filled(3, 2, {0, 128, 255, 255});

    // A surface, whatever the colour depth and the rectangle flag: the result is its id. The
    // surface holds the bytes as drawn, a colour under alpha 0 too; it gets no texture of its
    // own, and the texture drawn into goes back to the texture pool.
    HeldShader seeThroughColumn(
        fragmentShader(fragmentWriting("vec4(1.0, 0.5, 0.0, gl_FragCoord.x < 1.0 ? 0.0 : 1.0)")));
    std::vector<uint8_t> orangeUnderClear = orange;
    // Clears the alpha of the left column: byte 3 in the bottom row and byte 4 * 3 + 3 = 15 in the
    // top one. The shader does the same, since the centre of the first column lies at x = 0.5,
    // below 1. The colour bytes stay orange.
    orangeUnderClear[3] = orangeUnderClear[4 * 3 + 3] = 0;
    for (bool rectangle : {false, true}) {
        SCOPED_TRACE(rectangle);
        size_t textures = qel::surface::poolStatistics().textures;
        size_t retained = qel::gl::poolStatistics().retainedTextures;
        uint32_t id =
            QelImageRenderer_draw_internal(seeThroughColumn, 3, 2, QelImageColorDepth_16, true, rectangle, 0);
        // The lookup gives a reference of its own, which the release at the end of the loop body
        // lets go.
        QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(QelIoSurface_getWidth(surface), 3u);
        // Two rows of three pixels of 4 bytes, read as one run of 24 bytes without padding between
        // the rows.
        EXPECT_EQ(std::vector<uint8_t>(QelIoSurface_getBaseAddress(surface), QelIoSurface_getBaseAddress(surface) + 24),
                  orangeUnderClear);
        EXPECT_LE(qel::surface::poolStatistics().textures, textures);
        EXPECT_EQ(qel::gl::poolStatistics().retainedTextures, retained);
        // Comes before the release, as it still needs the surface reference.
        QelIoSurfacePool_signal(surface);
        QelIoSurface_release(surface);
    }

    // A new rectangle texture of the depth's internal format, the caller's to delete.
    GLuint rectangle = QelImageRenderer_draw_internal(shader, 3, 2, QelImageColorDepth_32, false, true, 0);
    ASSERT_NE(rectangle, 0u);
    perform([&](QelGlContextObj) {
        GLint format = 0;
        // Asks by texture name, so the rectangle texture doesn't have to be bound for the query.
        glGetTextureLevelParameteriv(rectangle, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        EXPECT_EQ(format, GL_RGBA32F_ARB);
        EXPECT_EQ(gltest::pixels(rectangle, 3, 2), orange);
        glDeleteTextures(1, &rectangle);
    });

    // The caller's texture, of the output's target: drawn and handed back as it is.
    perform([&](QelGlContextObj context) {
        GLuint given = QelGlTexturePool_use(context, GL_RGBA, 3, 2, GL_BGRA);
        // Held by the test during the draw and the read-back; the release below balances it, with
        // the same format, size and target it was taken with.
        QelGlTexture_retain(given, nullptr, nullptr);
        EXPECT_EQ(QelImageRenderer_draw_internal(shader, 3, 2, QelImageColorDepth_8, false, false, given), given);
        EXPECT_EQ(gltest::pixels(given, 3, 2), orange);
        QelGlTexture_release(GL_RGBA, 3, 2, given, GL_TEXTURE_2D);
    });
}

// Hands the renderer textures that exist but can't serve as the requested colour target. The draw
// has to give 0, report the incomplete framebuffer once, unbind it and leave the caller's texture
// alive.
TEST(ImageRenderer, AnOutputTheFramebufferCannotDrawIntoGivesNothing)
{
    HeldShader shader(fragmentShader(fragmentWriting("vec4(1.0)")));
    perform([&](QelGlContextObj context) {
        GLuint texture2D = QelGlTexturePool_use(context, GL_RGBA, 4, 4, GL_BGRA);
        GLuint depth = QelGlTexturePool_use(context, GL_DEPTH_COMPONENT16, 4, 4, GL_DEPTH_COMPONENT);
        QelGlTexture_retain(texture2D, nullptr, nullptr);
        QelGlTexture_retain(depth, nullptr, nullptr);
        const struct {
            const char *what;
            GLuint texture;
            bool rectangle;
        } cases[] = {{"a 2D texture as a rectangle target", texture2D, true},
                     {"a depth texture as the colour attachment", depth, false}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            qel::log::Capture log;
            EXPECT_EQ(QelImageRenderer_draw_internal(shader, 4, 4, QelImageColorDepth_8, false, c.rectangle, c.texture), 0u);
            EXPECT_EQ(log.count("the framebuffer is incomplete"), 1u);
            GLint binding = -1;
            glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
            EXPECT_EQ(binding, 0);
            EXPECT_TRUE(glIsTexture(c.texture));  // the caller's texture is left alone
            // Attaching a 2D texture under the rectangle target raises a GL error of its own, so
            // this checks that none is left over for the caller to find.
            EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        }
        QelGlTexture_release(GL_RGBA, 4, 4, texture2D, GL_TEXTURE_2D);
        QelGlTexture_release(GL_DEPTH_COMPONENT16, 4, 4, depth, GL_TEXTURE_2D);
    });
}

namespace {

// A render of each kind, as the bytes it gives (8-bit BGRA, or the floats of a 32-bit image).
struct RenderKind {
    const char *name;
    // Can be called again and again, and gives an empty vector when there is no image or surface,
    // which then differs from the expected bytes.
    std::function<std::vector<uint8_t>()> render;
};

// The GL state a caller may set, as the queries read it back: the state after a render must be
// the state before it.
std::vector<double> callersState()
{
    // The entries come in a fixed order, so two snapshots can be compared element by element.
    std::vector<double> state;
    for (GLenum capability :
         {GL_BLEND, GL_SCISSOR_TEST, GL_CULL_FACE, GL_COLOR_LOGIC_OP, GL_RASTERIZER_DISCARD, GL_ALPHA_TEST,
          GL_CLIP_DISTANCE0, GL_FRAMEBUFFER_SRGB, GL_DEPTH_TEST, GL_DEPTH_CLAMP, GL_POLYGON_OFFSET_FILL,
          GL_PRIMITIVE_RESTART, GL_STENCIL_TEST})
        state.push_back(glIsEnabled(capability));
    for (GLenum name : {GL_BLEND_SRC_RGB, GL_BLEND_DST_RGB, GL_SCISSOR_BOX, GL_CULL_FACE_MODE, GL_FRONT_FACE,
                        GL_COLOR_WRITEMASK, GL_POLYGON_MODE, GL_LOGIC_OP_MODE, GL_ALPHA_TEST_FUNC,
                        GL_CLAMP_FRAGMENT_COLOR, GL_CLAMP_READ_COLOR, GL_DEPTH_FUNC, GL_DEPTH_WRITEMASK,
                        GL_DEPTH_RANGE, GL_PRIMITIVE_RESTART_INDEX, GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH,
                        GL_PACK_SKIP_ROWS, GL_PIXEL_PACK_BUFFER_BINDING}) {
        // GL writes one to four values depending on the name: four for the scissor box, two for
        // the depth range, one for the depth function. The -1 entries fill the rest, so each name
        // always adds four comparable numbers.
        GLdouble values[4] = {-1, -1, -1, -1};
        glGetDoublev(name, values);
        state.insert(state.end(), values, values + 4);
    }
    return state;
}

}  // namespace

// A caller's own GL work in the context may leave any fixed state set (its perform block, with
// the render inside it): every render still draws what its shader draws, into an image (8 and 32
// bits, a quad or a mesh) and into a published surface alike, and the caller's state is as it
// left it afterwards.
TEST(ImageRenderer, ACallersLeftoverGlStateChangesNoRender)
{
    const int width = 16, height = 8;
    HeldShader colour(fragmentShader(fragmentWriting("vec4(1.0, 0.5, 0.25, 1.0)")));
    HeldShader bright(fragmentShader(fragmentWriting("vec4(2.0, 0.5, 0.25, 1.0)")));  // not clamped at 32 bits
    HeldShader normals(normalShader());
    // Kept in a variable because the mesh render below captures it by reference and reads its data
    // on every call.
    const std::vector<float> turned = turnedAboutY(30);
    const RenderKind kinds[] = {
        {"a colour image",
         [&] {
             HeldImage image(QelImage_makeColorImage(color(1, 0.5, 0.25, 1), width, height));
             return image.value ? bgraOf(image) : std::vector<uint8_t>{};
         }},
        {"a published surface",
         [&] {
             uint32_t id = QelImageRenderer_draw_internal(colour, width, height, QelImageColorDepth_8, true, false, 0);
             QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
             if (!surface)
                 return std::vector<uint8_t>{};
             const uint8_t *pixels = QelIoSurface_getBaseAddress(surface);
             // Copied out before the surface is released, as the pointer reaches into the
             // surface's own memory.
             std::vector<uint8_t> bytes(pixels, pixels + 4 * width * height);
             QelIoSurfacePool_signal(surface);
             QelIoSurface_release(surface);
             return bytes;
         }},
        {"a 32-bit image",
         [&] {
             HeldImage image(QelImageRenderer_render(bright, width, height, QelImageColorDepth_32));
             std::vector<float> rgba = image.value ? rgbaFloats(image) : std::vector<float>{};
             // The floats are carried as raw bytes so that all kinds share one result type, and
             // comparing them demands bit-for-bit equality.
             std::vector<uint8_t> bytes(rgba.size() * sizeof(float));
             memcpy(bytes.data(), rgba.data(), bytes.size());
             return bytes;
         }},
        {"a mesh",  // turned, so that culling, the front face and depth all decide what shows
         [&] {
             HeldImage image(QelImageRenderer_renderMesh(normals, QelMesh_makeCube(), turned.data(), 32, 32,
                                                         QelImageColorDepth_8));
             return image.value ? bgraOf(image) : std::vector<uint8_t>{};
         }},
    };
    // What each draws in a context as GL starts it.
    std::vector<std::vector<uint8_t>> drawn;
    // These renders run before any state is disturbed and become the expected results for every
    // case below, at the same index as in `kinds`.
    perform([&](QelGlContextObj) {
        for (const RenderKind &kind : kinds)
            drawn.push_back(kind.render());
    });
    // 0.25 * 255 = 63.75 is stored as 64 and 127.5 as 128, in BGRA order. Checking the references
    // against fixed values keeps the later comparisons from passing on results that are equally
    // wrong.
    EXPECT_EQ(drawn[0], filled(width, height, {64, 128, 255, 255}));
    EXPECT_EQ(drawn[1], drawn[0]);
    std::vector<float> brightPixels(drawn[2].size() / sizeof(float));
    memcpy(brightPixels.data(), drawn[2].data(), drawn[2].size());
    ASSERT_EQ(brightPixels.size(), 4u * width * height);
    // Red is still 2, so nothing clamped it to 1; this is what lets the clamping cases below show
    // a difference.
    EXPECT_EQ(std::vector<float>(brightPixels.begin(), brightPixels.begin() + 4), (std::vector<float>{2, 0.5, 0.25, 1}));
    // The face's colour is (0.6, 0.6, 1), and 0.6 * 255 = 153. Column 20 of 32 lies at about x =
    // 0.28 in the scene, well inside that face.
    EXPECT_EQ(pixelAt(drawn[3], 32, 20, 16), (std::vector<uint8_t>{255, 153, 153, 255}));  // the +z face

    GLuint otherProgram = 0;
    perform([&](QelGlContextObj context) {
        // Draws green, which none of the expected images is, so a render that went through this
        // program by mistake would stand out.
        otherProgram = gltest::program(context, gltest::kPositionVertex,
                                       "#version 120\nvoid main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n");
    });
    // Lives outside the table because `leave` creates the buffer and `undo` deletes it, both
    // through this one variable.
    GLuint packBuffer = 0;
    const struct {
        const char *name;
        // `undo` puts back the values GL starts with, so that a case doesn't carry its state into
        // the next.
        std::function<void()> leave, undo;
        bool afterARender = false;  // the program case: the shader code has just made the render's program current
    } cases[] = {
        {"blending (GL_ZERO, GL_ZERO)", [] { glEnable(GL_BLEND); glBlendFunc(GL_ZERO, GL_ZERO); },
         [] { glDisable(GL_BLEND); glBlendFunc(GL_ONE, GL_ZERO); }},
        {"a 1x1 scissor box", [] { glEnable(GL_SCISSOR_TEST); glScissor(0, 0, 1, 1); },
         [] { glDisable(GL_SCISSOR_TEST); }},
        {"front-and-back culling", [] { glEnable(GL_CULL_FACE); glCullFace(GL_FRONT_AND_BACK); },
         [] { glDisable(GL_CULL_FACE); glCullFace(GL_BACK); }},
        {"a colour mask (0, 1, 1, 1)", [] { glColorMask(GL_FALSE, GL_TRUE, GL_TRUE, GL_TRUE); },
         [] { glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE); }},
        {"no program, made current behind the shader code's back", [] { glUseProgram(0); }, [] {}, true},
        {"another program, made current behind its back", [&] { glUseProgram(otherProgram); },
         [] { glUseProgram(0); }, true},
        {"lines for polygons", [] { glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); },
         [] { glPolygonMode(GL_FRONT_AND_BACK, GL_FILL); }},
        {"a logic operation that clears", [] { glEnable(GL_COLOR_LOGIC_OP); glLogicOp(GL_CLEAR); },
         [] { glDisable(GL_COLOR_LOGIC_OP); glLogicOp(GL_COPY); }},
        {"rasterizer discard", [] { glEnable(GL_RASTERIZER_DISCARD); }, [] { glDisable(GL_RASTERIZER_DISCARD); }},
        {"an alpha test that passes nothing", [] { glEnable(GL_ALPHA_TEST); glAlphaFunc(GL_NEVER, 0); },
         [] { glDisable(GL_ALPHA_TEST); glAlphaFunc(GL_ALWAYS, 0); }},
        {"a user clip plane that clips everything",
         [] {
             // The plane's distance is 0x + 0y + 0z - w, which is -1 for any point with w = 1. A
             // negative distance is clipped, so nothing would be drawn.
             const GLdouble everything[4] = {0, 0, 0, -1};
             glClipPlane(GL_CLIP_PLANE0, everything);
             glEnable(GL_CLIP_DISTANCE0);
         },
         [] { glDisable(GL_CLIP_DISTANCE0); }},
        {"clamped fragment colours", [] { glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE); },
         [] { glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_FIXED_ONLY); }},
        {"clockwise front faces", [] { glFrontFace(GL_CW); }, [] { glFrontFace(GL_CCW); }},
        {"a depth test that passes nothing, without depth writes, over the range 1..1",
         [] { glEnable(GL_DEPTH_TEST); glDepthFunc(GL_NEVER); glDepthMask(GL_FALSE); glDepthRange(1, 1); },
         [] { glDisable(GL_DEPTH_TEST); glDepthFunc(GL_LESS); glDepthMask(GL_TRUE); glDepthRange(0, 1); }},
        {"primitive restart at index 0", [] { glEnable(GL_PRIMITIVE_RESTART); glPrimitiveRestartIndex(0); },
         [] { glDisable(GL_PRIMITIVE_RESTART); glPrimitiveRestartIndex(0); }},
        {"sRGB conversion", [] { glEnable(GL_FRAMEBUFFER_SRGB); }, [] { glDisable(GL_FRAMEBUFFER_SRGB); }},
        {"clamped reads", [] { glClampColor(GL_CLAMP_READ_COLOR, GL_TRUE); },
         [] { glClampColor(GL_CLAMP_READ_COLOR, GL_FIXED_ONLY); }},
        {"pack state: alignment 8, rows of 3, skipped rows, a pack buffer",
         [&] {
             // Each setting would spoil a read-back: alignment 8 pads a 12-byte row of three
             // pixels to 16 bytes, the row length spaces rows as if they were three pixels wide,
             // and skipped rows move the start.
             glPixelStorei(GL_PACK_ALIGNMENT, 8);
             glPixelStorei(GL_PACK_ROW_LENGTH, 3);
             glPixelStorei(GL_PACK_SKIP_ROWS, 2);
             glGenBuffers(1, &packBuffer);
             // While a pack buffer is bound, GL takes the pointer given to a read as an offset
             // into that buffer, so pixels would not reach the caller's memory.
             glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
         },
         [&] {
             glPixelStorei(GL_PACK_ALIGNMENT, 4);
             glPixelStorei(GL_PACK_ROW_LENGTH, 0);
             glPixelStorei(GL_PACK_SKIP_ROWS, 0);
             glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
             glDeleteBuffers(1, &packBuffer);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k < std::size(kinds); ++k) {
            SCOPED_TRACE(kinds[k].name);
            // One block holds the whole sequence, so the render runs nested inside the caller's
            // own GL work, with the state still set.
            perform([&](QelGlContextObj) {
                if (c.afterARender)
                    kinds[k].render();
                c.leave();
                // Taken after `leave`, so the comparison below is with the caller's altered state
                // and not with GL's defaults: a render that merely reset everything would fail it.
                std::vector<double> left = callersState();
                // Expectations are used here and not assertions, because a failed assertion would
                // return from the block before `undo` and upset every later case.
                EXPECT_EQ(kinds[k].render(), drawn[k]);
                EXPECT_EQ(callersState(), left);
                c.undo();
                EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
            });
        }
    }
}
