#include "tests/gl/GlTestSupport.h"
#include "platform/gl/QelGlPool.h"
#include "platform/QelLog.h"

#include <gtest/gtest.h>

#include <thread>

using gltest::countOther;
using gltest::kPositionVertex;
using gltest::perform;
using gltest::pixels;

namespace {

void giveBack(GLuint texture, GLenum internalFormat, unsigned short width, unsigned short height)
{
    QelGlTexture_retain(texture, nullptr, nullptr);
    QelGlTexture_release(internalFormat, width, height, texture, GL_TEXTURE_2D);
}

}  // namespace

// GL's default minification filter samples mipmaps a pool texture does not have: without the
// pool's filters this draws black.
TEST(GlPool, PoolTextureFilledRedSamplesRedInAGlsl120Shader)
{
    perform([](QelGlContextObj context) {
        GLuint red = QelGlTexturePool_use(context, GL_RGBA, 8, 8, GL_BGRA);
        GLuint out = QelGlTexturePool_use(context, GL_RGBA, 8, 8, GL_BGRA);
        ASSERT_NE(red, 0u);
        ASSERT_NE(out, 0u);
        ASSERT_NE(red, out);
        std::vector<uint8_t> bgra(8 * 8 * 4);
        for (size_t i = 0; i < bgra.size(); i += 4)
            bgra[i + 2] = bgra[i + 3] = 255;
        glTextureSubImage2D(red, 0, 0, 0, 8, 8, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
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
        QelGlTexture_retain(rectangle, nullptr, nullptr);
        QelGlTexture_release(GL_RGBA, 32, 32, rectangle, GL_TEXTURE_RECTANGLE);
        EXPECT_FALSE(glIsTexture(rectangle));
        EXPECT_NE(QelGlTexturePool_use(context, GL_RGBA, 32, 32, GL_BGRA), rectangle);
    });
}

namespace {
int freeCalls = 0;
QelGlTextureRecord freedRecord;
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
    QelGlTexture_release(GL_RGBA, 4, 2, texture, GL_TEXTURE_2D);
    EXPECT_EQ(freeCalls, 1);
    EXPECT_EQ(capture.count("released without a reference"), 1u);
    perform([&](QelGlContextObj context) {
        EXPECT_NE(QelGlTexturePool_use(context, GL_RGBA, 4, 2, GL_BGRA), texture);
        glDeleteTextures(1, &texture);
    });
}

TEST(GlPool, RefusesSizesOutsideTheLimitsAndFailedStorage)
{
    perform([](QelGlContextObj context) {
        int max = QelGlContext_getMaxTextureSize();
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
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

        // An error left by earlier code is reported, not taken for the pool's failure.
        qel::log::Capture capture;
        glEnable(0xFFFF);
        GLuint texture = QelGlTexturePool_use(context, GL_DEPTH_COMPONENT16, 4, 4, GL_DEPTH_COMPONENT);
        EXPECT_NE(texture, 0u);
        EXPECT_EQ(capture.count("OpenGL error GL_INVALID_ENUM"), 1u);
        giveBack(texture, GL_DEPTH_COMPONENT16, 4, 4);
    });
}

TEST(GlPool, IdleTexturesStayWithinTheByteCap)
{
    constexpr size_t kTextureBytes = 64 * 64 * 4;
    qel::gl::setPoolLimits(3 * kTextureBytes, 32u << 20);
    perform([](QelGlContextObj context) {
        std::vector<GLuint> textures;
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
        EXPECT_GE(size, 100);
        QelGlPool_retain(buffer);
        QelGlPool_release(QelGlPool_ArrayBuffer, 100, buffer);

        EXPECT_NE(QelGlPool_use(context, QelGlPool_ElementArrayBuffer, 100), buffer);
        EXPECT_NE(QelGlPool_use(context, QelGlPool_ArrayBuffer, 1000), buffer);
        EXPECT_EQ(QelGlPool_use(context, QelGlPool_ArrayBuffer, 80), buffer);

        qel::log::Capture capture;
        EXPECT_EQ(QelGlPool_use(context, 2, 16), 0u);
        EXPECT_EQ(capture.count("Unknown buffer kind 2"), 1u);
        QelGlPool_releaseF(QelGlPool_ArrayBuffer, 100, buffer, "QelMesh", 393, "QelMesh_upload");
        // The name 0 is no buffer (a mesh never uploaded): accepted without a message.
        QelGlPool_retainF(0, "QelMesh", 959, "QelMesh_copy");
        QelGlPool_releaseF(QelGlPool_ElementArrayBuffer, 0, 0, "QelMesh", 288, "QelMesh_free");
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].file, "QelMesh");
        EXPECT_EQ(lines[1].line, 393);
        EXPECT_NE(lines[1].message.find("released without a reference"), std::string::npos);
    });
}

namespace {
QelGlInclude colourPiece("GlPoolTestColour",
                         "// a piece of five lines\n"
                         "vec4 pieceColour()\n"
                         "{\n"
                         "    return vec4(0.0, 1.0, 0.0, 1.0);\n"
                         "}\n");
QelGlInclude brokenPiece("GlPoolTestBroken",
                         "vec4 brokenColour()\n"
                         "{ return notDeclaredAnywhere; }\n");
}  // namespace

TEST(GlPool, ShaderIncludesExpandAndIssuesPointAtTheGivenLines)
{
    perform([](QelGlContextObj context) {
        QelShaderIssues issues;
        EXPECT_NE(QelGlShader_use(context, GL_FRAGMENT_SHADER,
                                  "#version 120\ninclude(GlPoolTestColour)\nvoid main() { gl_FragColor = pieceColour(); }\n",
                                  &issues),
                  0u)
            << issues.description();

        const struct {
            const char *source;
            int line;
            const char *message;
        } cases[] = {
            {"#version 120\ninclude(GlPoolTestColour)\nvoid main()\n{\n    gl_FragColor = missingColour;\n}\n", 5,
             "missingColour"},
            {"#version 120\n\ninclude(GlPoolTestBroken)\nvoid main() { gl_FragColor = brokenColour(); }\n", 3,
             "in include(GlPoolTestBroken), line 2: "},
            {"#version 120\ninclude(GlPoolTestNoSuchPiece)\nvoid main() {}\n", 2,
             "Unknown include \"GlPoolTestNoSuchPiece\"."},
        };
        for (const auto &c : cases) {
            issues.clear();
            EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, c.source, &issues), 0u) << c.source;
            ASSERT_FALSE(issues.isEmpty()) << c.source;
            EXPECT_EQ(issues.issues()[0].stage, QelShaderFile::Fragment);
            EXPECT_EQ(issues.issues()[0].lineNumber, c.line) << issues.description();
            EXPECT_NE(issues.issues()[0].message.find(c.message), std::string::npos) << issues.description();
        }
    });
}

TEST(GlPool, CompiledStagesAreCachedFailuresToo)
{
    perform([](QelGlContextObj context) {
        const char *good = "#version 120\nvoid main() { gl_FragColor = vec4(0.25); }\n";
        GLuint fragment = QelGlShader_use(context, GL_FRAGMENT_SHADER, good, nullptr);
        EXPECT_NE(fragment, 0u);
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, std::string(good), nullptr), fragment);
        const char *vertexText = "#version 120\nvoid main() { gl_Position = vec4(0.0); }\n";
        EXPECT_NE(QelGlShader_use(context, GL_VERTEX_SHADER, vertexText, nullptr),
                  QelGlShader_use(context, GL_FRAGMENT_SHADER, "#version 120\nvoid main() { }\n", nullptr));

        // Without a collector a failure is logged once; a collector gets its issues every time.
        const char *bad = "#version 120\nvoid main() { gl_FragColor = oops; }\n";
        size_t compiledBefore = qel::gl::poolStatistics().compiledShaders;
        qel::log::Capture capture;
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, nullptr), 0u);
        size_t logged = capture.lines().size();
        EXPECT_GE(logged, 2u);
        EXPECT_GE(capture.count("line 2: "), 1u);
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, nullptr), 0u);
        EXPECT_EQ(capture.lines().size(), logged);
        QelShaderIssues issues;
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, &issues), 0u);
        ASSERT_FALSE(issues.isEmpty());
        EXPECT_EQ(issues.issues()[0].lineNumber, 2);
        EXPECT_EQ(qel::gl::poolStatistics().compiledShaders, compiledBefore + 1);

        EXPECT_EQ(QelGlShader_use(context, GL_COMPUTE_SHADER, good, nullptr), 0u);
        EXPECT_EQ(capture.count("Unknown shader stage"), 1u);
    });
}

namespace {
// A geometry piece without layout qualifiers: the program's primitive decides them.
QelGlInclude pointToQuad("GlPoolTestPointToQuad",
                         "in vec4 colourForGeometry[];\n"
                         "out vec4 fragmentColour;\n"
                         "void main()\n"
                         "{\n"
                         "    const vec2 corners[4] = vec2[4](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, 1));\n"
                         "    for (int i = 0; i < 4; ++i) {\n"
                         "        fragmentColour = colourForGeometry[0];\n"
                         "        gl_Position = vec4(corners[i], 0.0, 1.0);\n"
                         "        EmitVertex();\n"
                         "    }\n"
                         "    EndPrimitive();\n"
                         "}\n");
const char *const kColourVertex =
    "#version 120\nattribute vec4 position;\nvarying vec4 colourForGeometry;\n"
    "void main() { colourForGeometry = vec4(0.0, 1.0, 0.0, 1.0); gl_Position = position; }\n";
const char *const kColourFragment =
    "#version 120\nvarying vec4 fragmentColour;\nvoid main() { gl_FragColor = fragmentColour; }\n";
}  // namespace

TEST(GlPool, GeometryStageLinksWithGlsl120Stages)
{
    perform([](QelGlContextObj context) {
        // One point becomes a quad over the whole target.
        std::string geometry = "#version 120\ninclude(GlPoolTestPointToQuad)\n";
        GLuint points = gltest::program(context, kColourVertex, kColourFragment, geometry, /*points*/ 5, 2);
        ASSERT_NE(points, 0u);
        GLint input = 0, vertices = 0;
        glGetProgramiv(points, GL_GEOMETRY_INPUT_TYPE, &input);
        glGetProgramiv(points, GL_GEOMETRY_VERTICES_OUT, &vertices);
        EXPECT_EQ(input, GL_POINTS);
        EXPECT_EQ(vertices, 6);
        GLuint target = QelGlTexturePool_use(context, GL_RGBA, 16, 16, GL_BGRA);
        gltest::draw(points, GL_TEXTURE_2D, target, 16, 16, GL_POINTS, {0.5f, 0.5f});
        EXPECT_EQ(countOther(pixels(target, 16, 16), 0, 255, 0, 255), 0u);
        giveBack(target, GL_RGBA, 16, 16);

        // The same stages for lines give another program with line input.
        GLuint lines = gltest::program(context, kColourVertex, kColourFragment, geometry, /*line strip*/ 4, 2);
        EXPECT_NE(lines, points);
        glGetProgramiv(lines, GL_GEOMETRY_INPUT_TYPE, &input);
        EXPECT_EQ(input, GL_LINES);

        // A geometry text that declares its own layouts keeps them.
        std::string declared = "#version 120\nlayout(lines) in;\nlayout(triangle_strip, max_vertices = 4) out;\n"
                               "include(GlPoolTestPointToQuad)\n";
        GLuint own = gltest::program(context, kColourVertex, kColourFragment, declared, /*points*/ 5, 2);
        glGetProgramiv(own, GL_GEOMETRY_INPUT_TYPE, &input);
        glGetProgramiv(own, GL_GEOMETRY_VERTICES_OUT, &vertices);
        EXPECT_EQ(input, GL_LINES);
        EXPECT_EQ(vertices, 4);
    });
}

TEST(GlPool, ProgramsAreCachedByTheirStagesAndAnswerUniformLocations)
{
    perform([](QelGlContextObj context) {
        const char *fragment = "#version 120\n"
                               "uniform float x;\n"
                               "uniform vec4 a[3];\n"
                               "struct Light { vec4 colour; float strength; };\n"
                               "uniform Light light;\n"
                               "uniform float unused;\n"
                               "void main() { gl_FragColor = x * a[0] + a[2] + light.colour * light.strength; }\n";
        GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, kPositionVertex, nullptr);
        GLuint fs = QelGlShader_use(context, GL_FRAGMENT_SHADER, fragment, nullptr);
        QelGlProgram program = QelGlProgram_use(context, "Uniforms", vs, 0, fs, 0, 1, nullptr);
        ASSERT_NE(program.programName, 0u);
        EXPECT_EQ(QelGlProgram_use(context, "Another label", vs, 0, fs, 1, 7, nullptr).programName,
                  program.programName);

        const struct {
            const char *name;
            bool present;
        } cases[] = {
            {"x", true},        {"x[0]", false},       {"a", true},          {"a[0]", true},
            {"a[2]", true},     {"a[3]", false},       {"light.colour", true}, {"light.strength", true},
            {"light", false},   {"unused", false},     {"missing", false},   {"gl_ModelViewMatrix", false},
        };
        for (const auto &c : cases) {
            GLint expected = c.present ? glGetUniformLocation(program.programName, c.name) : -1;
            EXPECT_EQ(QelGlProgram_getUniformLocation(program, c.name), expected) << c.name;
            if (c.present) {
                EXPECT_GE(expected, 0) << c.name;
            }
        }
        EXPECT_EQ(QelGlProgram_getUniformLocation(program, "a"), QelGlProgram_getUniformLocation(program, "a[0]"));
        EXPECT_EQ(QelGlProgram_getUniformLocation(QelGlProgram{0, nullptr}, "x"), -1);
        EXPECT_EQ(glGetAttribLocation(program.programName, "position"), 0);
    });
}

TEST(GlPool, LinkFailuresGiveNoProgramAndAnIssue)
{
    perform([](QelGlContextObj context) {
        GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, kPositionVertex, nullptr);
        GLuint noMain = QelGlShader_use(context, GL_FRAGMENT_SHADER, "#version 120\nvoid helper() { }\n", nullptr);
        ASSERT_NE(noMain, 0u);
        QelShaderIssues issues;
        EXPECT_EQ(QelGlProgram_use(context, "Broken", vs, 0, noMain, 0, 1, &issues).programName, 0u);
        ASSERT_FALSE(issues.isEmpty());
        EXPECT_EQ(issues.issues()[0].stage, QelShaderFile::Fragment) << issues.description();
        EXPECT_EQ(issues.issues()[0].lineNumber, QelShaderIssues::NoLine);

        qel::log::Capture capture;
        EXPECT_EQ(QelGlProgram_use(context, "No vertex", 0, 0, noMain, 0, 1, nullptr).programName, 0u);
        EXPECT_EQ(capture.count("Program 'No vertex' has no vertex stage."), 1u);
    });
}
