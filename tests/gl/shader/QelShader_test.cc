/*
 * Follows a shader from creation through adding source texts and uploading them to drawing and
 * release. Texts go into one of three programs, for points, lines or triangles, chosen by the
 * mesh's assembly method. Upload then compiles and links that program in a GL context and keeps
 * its GL names in the shader. Pool statistics and cache sizes show what was compiled, reused or
 * let go, and rendered BGRA pixels show that the right program ran. The remaining tests cover the
 * text and JSON forms, the coordinate helpers and the shared default shader.
 */
#include "tests/gl/shader/ShaderTestSupport.h"

#include "platform/QelHeap.hh"
#include "type/QelShaderInternal.hh"
#include "platform/gl/QelGlPool.hh"

#include <json-c/json.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using shadertest::perform;

namespace {

const char *const kRed = "#version 120\nvoid main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
// Reads the varying so that the linked program keeps its texture coordinate attribute. With a
// fragment text that ignores it, such as kRed, the linker may drop the attribute and its location
// would be -1.
const char *const kCoordinates =
    "#version 120\nvarying vec4 fragmentTextureCoordinate;\n"
    "void main() { gl_FragColor = vec4(fragmentTextureCoordinate.xy, 0.0, 1.0); }\n";

// Takes ownership of the C string and frees it after copying. Null becomes "(null)", because a
// std::string cannot be built from a null pointer, and so shows up in a failed comparison.
std::string take(char *text)
{
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

}  // namespace

TEST(Shader, NewShaderHasItsDefaults)
{
    QelShader shader = QelShader_make(nullptr);
    QelShader_retain(shader);
    EXPECT_EQ(qel::heap::referenceCount(shader), 1);
    EXPECT_STREQ(shader->name, "");
    EXPECT_EQ(take(QelShader_getSummary(shader)), "");
    EXPECT_EQ(shader->objectScale, 1.0f);
    EXPECT_FALSE(shader->isTransparent);
    EXPECT_EQ(shader->uniformsCount, 0u);
    // True while the shader has no source texts. The upload test sees false for a shader that has
    // a fragment text.
    EXPECT_TRUE(QelShader_isTransformFeedback(shader));
    for (int method = 0; method <= 7; ++method) {
        auto m = (QelMesh_ElementAssemblyMethod)method;
        EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(shader, m), 1u) << method;
        EXPECT_FALSE(QelShader_getMayChangeOutputPrimitiveCount(shader, m)) << method;
    }
    // The settings belong to the primitive's program and not to the single method: what is set
    // through LineStrip is read back through IndividualLines and the other way round, while Points
    // keeps its default of 1.
    QelShader_setExpectedOutputPrimitiveCount(shader, QelMesh_LineStrip, 2);
    QelShader_setMayChangeOutputPrimitiveCount(shader, QelMesh_IndividualLines, true);
    EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(shader, QelMesh_IndividualLines), 2u);
    EXPECT_TRUE(QelShader_getMayChangeOutputPrimitiveCount(shader, QelMesh_LineStrip));
    EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(shader, QelMesh_Points), 1u);
    QelShader_release(shader);

    EXPECT_EQ(take(QelShader_getSummary(nullptr)), "(no shader)");
    EXPECT_FALSE(QelShader_isTransformFeedback(nullptr));
    EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(nullptr, QelMesh_Points), 0u);
}

TEST(Shader, AddSourceFillsTheProgramOfTheMethodsPrimitive)
{
    // Pairs a method number with the member of the shader that its texts should land in: 0 to 2
    // are triangles, 3 and 4 lines, 5 and 7 points. The unknown value -1 falls back to points.
    struct Case {
        int method;
        QelShaderProgram _QelShader::*program;
    } cases[] = {
        {0, &_QelShader::triangleProgram}, {1, &_QelShader::triangleProgram}, {2, &_QelShader::triangleProgram},
        {3, &_QelShader::lineProgram},     {4, &_QelShader::lineProgram},     {5, &_QelShader::pointProgram},
        {7, &_QelShader::pointProgram},    {-1, &_QelShader::pointProgram},
    };
    for (const Case &c : cases) {
        QelShader shader = QelShader_make("routing");
        QelShader_retain(shader);
        QelShader_addSource(shader, (QelMesh_ElementAssemblyMethod)c.method, nullptr, nullptr, kRed);
        // Looks at all three programs, so a text that also reached a wrong one would be noticed.
        for (auto program : {&_QelShader::pointProgram, &_QelShader::lineProgram, &_QelShader::triangleProgram}) {
            const QelShaderProgram &p = shader->*program;
            if (program == c.program) {
                // No vertex text was given, so the default one is filled in.
                EXPECT_STREQ(p.vertexSource, QelShader_defaultVertexShaderSource) << c.method;
                EXPECT_STREQ(p.fragmentSource, kRed) << c.method;
            } else {
                EXPECT_EQ(p.vertexSource, nullptr) << c.method;
            }
        }
        QelShader_release(shader);
    }
}

TEST(Shader, EmptyTextsKeepTheEarlierStagesAndTheVertexTextDefaults)
{
    QelShader shader = QelShader_make("texts");
    QelShader_retain(shader);
    QelShader_addSource(shader, QelMesh_Points, "vertex one", "geometry one", "fragment one");
    // The stages treat an empty text differently. An empty vertex text replaces "vertex one" with
    // the default, while an empty or null geometry or fragment text leaves the earlier one in
    // place.
    QelShader_addSource(shader, QelMesh_Points, "", nullptr, "");
    // A reference into the shader, so the checks after the next addSource see the new texts. It is
    // valid only until the shader is released.
    const QelShaderProgram &points = shader->pointProgram;
    EXPECT_STREQ(points.vertexSource, QelShader_defaultVertexShaderSource);
    EXPECT_STREQ(points.geometrySource, "geometry one");
    EXPECT_STREQ(points.fragmentSource, "fragment one");
    QelShader_addSource(shader, QelMesh_Points, "vertex two", "", "fragment two");
    EXPECT_STREQ(points.vertexSource, "vertex two");
    EXPECT_STREQ(points.geometrySource, "geometry one");
    EXPECT_STREQ(points.fragmentSource, "fragment two");
    // Replaced texts are let go: only the shader holds the ones it has.
    EXPECT_EQ(qel::heap::referenceCount(points.fragmentSource), 1);
    // A null shader is accepted and ignored.
    QelShader_addSource(nullptr, QelMesh_Points, "x", "y", "z");
    QelShader_release(shader);
}

TEST(Shader, UploadBuildsOnlyProgramsWithSourcesAndTheGlPoolIsAskedOnce)
{
    perform([](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(kCoordinates);
        // The statistics carry over from earlier work, so the test compares two readings and
        // expects no fixed totals.
        qel::gl::PoolStatistics before = qel::gl::poolStatistics();
        QelShaderIssues issues;
        // Only the triangle program has texts. The other two report failure without adding an
        // issue or compiling anything, so false alone does not mean a compile error.
        EXPECT_FALSE(QelShader_upload(shader, QelMesh_Points, context, &issues));
        EXPECT_FALSE(QelShader_upload(shader, QelMesh_LineStrip, context, &issues));
        EXPECT_TRUE(issues.isEmpty());
        qel::gl::PoolStatistics after = qel::gl::poolStatistics();
        EXPECT_EQ(after.compiledShaders, before.compiledShaders);
        EXPECT_EQ(after.linkedPrograms, before.linkedPrograms);
        // 77 is a marker that no lookup here should return. Finding it unchanged proves that a
        // failed call leaves the outputs alone.
        GLint position = 77, textureCoordinate = 77;
        EXPECT_FALSE(QelShader_getAttributeLocations(shader, QelMesh_Points, context, &position, nullptr, nullptr,
                                                     nullptr, &textureCoordinate));
        EXPECT_EQ(position, 77);
        EXPECT_EQ(textureCoordinate, 77);

        // TriangleFan and IndividualTriangles share the triangle program, so this upload also
        // serves the later call with the other method.
        EXPECT_TRUE(QelShader_upload(shader, QelMesh_TriangleFan, context, &issues)) << issues.description();
        EXPECT_FALSE(QelShader_isTransformFeedback(shader));
        GLuint linked = shader->triangleProgram.glProgram.programName;
        EXPECT_NE(linked, 0u);
        // Linked once: later uploads reuse the program without rewriting or compiling.
        qel::gl::PoolStatistics linkedOnce = qel::gl::poolStatistics();
        // The issue collector is optional.
        EXPECT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, nullptr));
        EXPECT_EQ(shader->triangleProgram.glProgram.programName, linked);
        EXPECT_EQ(qel::gl::poolStatistics().compiledShaders, linkedOnce.compiledShaders);

        GLint normal = 77;
        EXPECT_TRUE(QelShader_getAttributeLocations(shader, QelMesh_IndividualTriangles, context, &position, &normal,
                                                    nullptr, nullptr, &textureCoordinate));
        EXPECT_EQ(position, 0);
        EXPECT_NE(textureCoordinate, -1);
        // A successful lookup does write -1 for an attribute the linked program does not use,
        // unlike the failed one above, which left 77.
        EXPECT_EQ(normal, -1);
        QelShader_release(shader);
    });
}

TEST(Shader, CompileProblemsGoToTheCollector)
{
    perform([](QelGlContextObj context) {
        // The missing semicolon after vec4(1.0) makes the fragment stage fail to compile.
        QelShader shader = shadertest::fragmentShader("#version 120\nvoid main() { gl_FragColor = vec4(1.0) }\n");
        QelShaderIssues issues;
        EXPECT_FALSE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, &issues));
        // An assertion, because the next line reads the first issue.
        ASSERT_FALSE(issues.isEmpty());
        EXPECT_EQ(issues.issues()[0].stage, QelShaderFile::Fragment);
        // A failed build leaves the program name at 0, the value that stands for no program.
        EXPECT_EQ(shader->triangleProgram.glProgram.programName, 0u);
        QelShader_release(shader);
    });
}

TEST(Shader, TheStagesAndProgramOfALiveShaderOutlastOtherTextsAndGoAfterIt)
{
    perform([](QelGlContextObj context) {
        // Room for one unused shader and one unused program, so each further text puts pressure on
        // the caches.
        gltest::CacheLimits limits(1, 1);
        QelShader live = shadertest::fragmentShader(kRed);
        // Colours are given as blue, green, red, alpha, so this is opaque red. A count of 0 means
        // that no pixel differs from it.
        ASSERT_EQ(gltest::countOther(shadertest::render(context, live, 2, 2), 0, 0, 255, 255), 0u);
        const QelShaderProgram &triangles = live->triangleProgram;
        // Plain copies of the GL names, still usable for the glIs checks after the shader itself
        // is gone.
        GLuint program = triangles.glProgram.programName, fragment = triangles.fragmentShaderName;

        // Each level gives a different fragment text, so nothing is shared and every round links a
        // program that falls unused at the release. Six rounds are well past the limit of one.
        for (int level = 1; level <= 6; ++level) {
            QelShader other = shadertest::fragmentShader(gltest::redFragment(level));
            EXPECT_EQ(gltest::countOther(shadertest::render(context, other, 2, 2), 0, 0, (uint8_t)level, 255), 0u);
            QelShader_release(other);
        }
        EXPECT_TRUE(glIsProgram(program));
        EXPECT_TRUE(glIsShader(fragment));
        EXPECT_TRUE(glIsShader(triangles.vertexShaderName));
        EXPECT_EQ(gltest::countOther(shadertest::render(context, live, 2, 2), 0, 0, 255, 255), 0u);
        EXPECT_EQ(triangles.glProgram.programName, program);
        qel::gl::ProgramCacheSizes sizes = qel::gl::programCacheSizes();
        // The unused one is left over from the six rounds. With the live shader's program, which
        // does not count as unused, that makes two linked.
        EXPECT_EQ(sizes.unusedPrograms, 1u);
        EXPECT_EQ(sizes.linkedPrograms, 2u);

        // Its last release lets them go like any other unused ones.
        QelShader_release(live);
        // The live shader's program is now unused too, and with room for one, two newer programs
        // are enough to push it out.
        for (int level = 7; level <= 8; ++level) {
            QelShader other = shadertest::fragmentShader(gltest::redFragment(level));
            EXPECT_FALSE(shadertest::render(context, other, 2, 2).empty());
            QelShader_release(other);
        }
        EXPECT_FALSE(glIsProgram(program));
        EXPECT_FALSE(glIsShader(fragment));
    });
}

// Shaders made and drawn on several threads at once, their last references given up outside
// perform while other threads compile: every drawing is right, and the caches end within their
// limits with nothing held.
TEST(Shader, ShadersFreedOnOtherThreadsKeepTheCachesWithinTheirLimits)
{
    gltest::CacheLimits limits(2, 1);
    constexpr int kThreads = 4, kShadersEach = 8;
    std::atomic<int> drawn{0};
    std::vector<std::thread> threads;
    // The index is copied into each thread because the loop goes on changing it. The other
    // variables are shared by reference, which holds because every thread is joined before they go
    // out of scope.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kShadersEach; ++i) {
                // Gives every shader its own red level: thread 0 uses 1 to 8 and thread 3 uses 25
                // to 32. No two share a text, and all levels fit in a byte.
                int level = 1 + t * kShadersEach + i;
                QelShader shader = shadertest::fragmentShader(gltest::redFragment(level));
                QelGlContext_perform([&](QelGlContextObj context) {
                    std::vector<uint8_t> bgra = shadertest::render(context, shader, 2, 2);
                    // Adds 1 for a correct drawing and 0 otherwise. 2 x 2 pixels of 4 bytes make
                    // 16, so an empty result from a failed render is not counted as correct.
                    drawn += bgra.size() == 16 && gltest::countOther(bgra, 0, 0, (uint8_t)level, 255) == 0;
                });
                // Outside the perform call on purpose: the last reference goes while this thread
                // is not inside it.
                QelShader_release(shader);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(drawn, kThreads * kShadersEach);
    qel::gl::ProgramCacheSizes sizes = qel::gl::programCacheSizes();
    // All 32 shaders are released by now, so the one linked program that remains is also the one
    // unused program the limit allows.
    EXPECT_EQ(sizes.unusedPrograms, 1u);
    EXPECT_EQ(sizes.linkedPrograms, 1u);
    EXPECT_LE(sizes.unusedShaders, 2u);
    EXPECT_LE(sizes.compiledShaders, sizes.unusedShaders + 2);  // and the stages of the kept program
}

TEST(Shader, MadeFromAFileTheTrianglesGetTheExpandedTexts)
{
    // The empty second and third texts are the vertex and geometry stages. The first becomes the
    // default vertex text and the second stays null.
    QelShaderFile file("from a file", "", "",
                       "#version 120\ninclude(QelGlslAlpha)\nuniform sampler2D t;\n"
                       "void main() { gl_FragColor = QelGlsl_sample(t, vec2(0.5)); }\n");
    QelShader shader = QelShader_makeFromFile(file);
    QelShader_retain(shader);
    EXPECT_STREQ(shader->name, "from a file");
    ASSERT_NE(shader->triangleProgram.fragmentSource, nullptr);
    // The include line must be replaced by the included functions before the text is stored, since
    // GLSL has no such directive. The upload below shows that the expanded text compiles.
    EXPECT_EQ(strstr(shader->triangleProgram.fragmentSource, "include("), nullptr);
    EXPECT_NE(strstr(shader->triangleProgram.fragmentSource, "vec4 QelGlsl_sample(sampler2D"), nullptr);
    EXPECT_STREQ(shader->triangleProgram.vertexSource, QelShader_defaultVertexShaderSource);
    EXPECT_EQ(shader->triangleProgram.geometrySource, nullptr);
    EXPECT_EQ(shader->pointProgram.vertexSource, nullptr);
    perform([&](QelGlContextObj context) {
        QelShaderIssues issues;
        EXPECT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, &issues)) << issues.description();
    });
    QelShader_release(shader);
}

TEST(Shader, ValueForms)
{
    QelShader shader = QelShader_make("forms");
    QelShader_retain(shader);
    std::string text = take(QelShader_getString(shader));
    // The text holds the shader's address as a decimal number, and reading it back gives the same
    // object. It keeps nothing alive, so it is good only while someone else holds a reference.
    EXPECT_EQ(text, "{\"pointer\":" + std::to_string((uintptr_t)shader) + "}");
    EXPECT_EQ(QelShader_makeFromString(text.c_str()), shader);
    EXPECT_EQ(take(QelShader_getInterprocessString(shader)), text);
    EXPECT_EQ(qel::heap::referenceCount(shader), 1);  // the forms add no reference
    QelShader_release(shader);

    QelShader defaultShader = QelShader_makeDefaultShader();
    ASSERT_NE(defaultShader, nullptr);
    EXPECT_STREQ(defaultShader->name, "Default Shader (Checkerboard)");
    // Valid JSON without a pointer member, be it an object, a string or an array, gives the
    // default shader. A pointer of 0, JSON null and text that does not parse give nullptr.
    struct Case {
        const char *text;
        QelShader expected;
    } cases[] = {
        {"{\"pointer\":0}", nullptr}, {"{}", defaultShader},     {"\"a shader\"", defaultShader},
        {"not json", nullptr},        {"null", nullptr},         {"[1, 2]", defaultShader},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QelShader_makeFromString(c.text), c.expected) << c.text;
    EXPECT_EQ(QelShader_makeFromJson(nullptr), nullptr);
    EXPECT_EQ(QelShader_getJson(nullptr), nullptr);
    EXPECT_EQ(take(QelShader_getString(nullptr)), "null");
    // Asking again returns the same object, not a new one.
    EXPECT_EQ(QelShader_makeDefaultShader(), defaultShader);
}

TEST(Shader, SamplerCoordinates)
{
    perform([](QelGlContextObj context) {
        QelImage image = shadertest::solidImage(context, 200, 100, 0, 0, 0, 255);
        // Scene x runs from -1 to 1 across the image and sampler x from 0 to 1, so 0 maps to (0 +
        // 1) / 2 = 0.5. For this 200 x 100 image, y runs from -0.5 to 0.5.
        QelPoint2d center = QelShader_samplerCoordinatesFromQelCoordinates({0, 0}, image);
        EXPECT_FLOAT_EQ(center.x, 0.5f);
        EXPECT_FLOAT_EQ(center.y, 0.5f);
        // y spans the image's height, which is half its width in scene units.
        QelPoint2d corner = QelShader_samplerCoordinatesFromQelCoordinates({1, 0.5f}, image);
        EXPECT_FLOAT_EQ(corner.x, 1.0f);
        EXPECT_FLOAT_EQ(corner.y, 1.0f);
        // Rectangle textures are addressed in pixels: 0.5 * 200 = 100 and 0.25 * 100 = 25.
        QelPoint2d pixels = QelShader_samplerRectCoordinatesFromNormalizedCoordinates({0.5f, 0.25f}, 200, 100);
        EXPECT_FLOAT_EQ(pixels.x, 100.0f);
        EXPECT_FLOAT_EQ(pixels.y, 25.0f);
        // A size is only scaled, without the shift a position gets: the scene is 2 units wide
        // where the sampler is 1, so 3 becomes 1.5.
        EXPECT_DOUBLE_EQ(QelShader_samplerSizeFromQelSize(3), 1.5);
        QelImage_release(image);
    });
}

TEST(ShaderDefault, EveryProgramLinksAndTheTrianglesDrawTheCheckerboard)
{
    perform([](QelGlContextObj context) {
        QelShader shader = QelShader_makeDefaultShader();
        // One method for each of the three programs.
        for (QelMesh_ElementAssemblyMethod method : {QelMesh_Points, QelMesh_IndividualLines, QelMesh_IndividualTriangles}) {
            QelShaderIssues issues;
            EXPECT_TRUE(QelShader_upload(shader, method, context, &issues)) << method << issues.description();
        }
        EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(shader, QelMesh_Points), 2u);
        // Retains and releases never free the singleton or its texts.
        QelShader_retain(shader);
        // Two releases for one retain: an ordinary shader would lose a reference it still needed.
        QelShader_release(shader);
        QelShader_release(shader);
        EXPECT_STREQ(shader->name, "Default Shader (Checkerboard)");

        // Eight squares across 64 pixels; (2, 2) lies inside a square of colour 1,
        // (0.75 - u, v - 0.25, 0.75), and (6, 2) inside one of colour 0, (1 - u, v, 1).
        std::vector<uint8_t> bgra = shadertest::render(context, shader, 64, 64);
        // An assertion, because the lambda below indexes the bytes unchecked.
        ASSERT_EQ(bgra.size(), 64u * 64 * 4);
        // Rows start at the bottom, and each pixel is 4 bytes in the order blue, green, red,
        // alpha.
        auto pixel = [&](int x, int y) { return &bgra[(size_t)(y * 64 + x) * 4]; };
        // Sampled at the pixel's centre, u = v = 2.5 / 64 = 0.039. Blue is 0.75 * 255 = 191, green
        // is 0.039 - 0.25, which is negative and clamps to 0, and red is (0.75 - 0.039) * 255 =
        // 181.
        EXPECT_NEAR(pixel(2, 2)[0], 191, 2);
        EXPECT_NEAR(pixel(2, 2)[1], 0, 1);
        EXPECT_NEAR(pixel(2, 2)[2], 181, 2);
        EXPECT_NEAR(pixel(6, 2)[0], 255, 1);
        // Here u = 6.5 / 64 = 0.102, so red is (1 - 0.102) * 255 = 229.
        EXPECT_NEAR(pixel(6, 2)[2], 229, 2);
        EXPECT_EQ(pixel(6, 2)[3], 255);
    });
}
