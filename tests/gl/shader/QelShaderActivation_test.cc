/*
 * Activates shaders in a live GL context and reads the GL state back to check what activation did:
 * which program is current, which texture sits on which unit and what each uniform holds. A
 * typical test stores values on a shader, binds a small framebuffer, activates, queries through
 * the helpers below and deactivates. Activation takes the shader's lock and deactivation gives it
 * back, so a successful activation must be paired before the shader is set or activated again. The
 * context map, the replaceable clocks and the GL object pool outlast a single shader, so tests
 * that depend on them reset them or compare them before and after.
 */
#include "tests/gl/shader/ShaderTestSupport.h"

#include "platform/QelHeap.hh"
#include "platform/QelLog.hh"
#include "type/QelShaderInternal.hh"
#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/gl/QelGlProgram.hh"

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using shadertest::perform;

namespace {

// Asks GL itself rather than the context map, so a test can tell when the two disagree.
GLint currentProgram()
{
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    return program;
}

// Reads the texture name bound to one unit for the target that `binding` stands for; 0 means
// nothing is bound there.
GLint boundTexture(GLint unit, GLenum binding)
{
    GLint saved = 0, name = 0;
    // The binding query answers for the active unit only, so the unit is switched for the read and
    // then put back. Without that, looking at a binding would change the state under test.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &saved);
    glActiveTexture(GL_TEXTURE0 + unit);
    glGetIntegerv(binding, &name);
    glActiveTexture((GLenum)saved);
    return name;
}

GLint intUniform(QelGlProgram program, const char *name)
{
    // A failed query writes nothing, so -99 comes back and can't be mistaken for a real 0.
    GLint value = -99;
    glGetUniformiv(program.programName, QelGlProgram_getUniformLocation(program, name), &value);
    return value;
}

// Returns the first `count` floats of a uniform as the linked program holds them.
std::vector<float> floatUniform(QelGlProgram program, const char *name, size_t count)
{
    // GL writes as many floats as the uniform has, whatever the caller wants, so the buffer has
    // room for a mat4's 16 and is cut afterwards. Asking for 1 float of a mat4 therefore doesn't
    // overrun.
    std::vector<float> values(16, -99);
    glGetUniformfv(program.programName, QelGlProgram_getUniformLocation(program, name), values.data());
    values.resize(count);
    return values;
}

// The time the fake clock reports; a test moves it by hand, so the differences between activations
// are exact.
double elapsedNow = 0;
double testElapsedTime()
{
    return elapsedNow;
}

// A fixed date and time whose seconds since midnight come to 13 * 3600 + 45 * 60 + 30.5 = 49530.5,
// the value expected in DATE.w.
QelTime testCurrentTime()
{
    return QelTime_make(2016, 7, 1, 13, 45, 30.5);
}

// A framebuffer with a colour texture and, as asked, a depth renderbuffer, both multisampled
// when `samples` is not 0.
struct Framebuffer {
    // Names start at 0, which GL never hands out, so a depth of 0 tells the destructor that no
    // depth buffer was made. The object owns these names: keep it uncopied and let it end while
    // the context is still current.
    GLuint framebuffer = 0, color = 0, depth = 0;
    // Leaves the new framebuffer bound for drawing and reading, with the viewport on all of it, so
    // that an activation that follows finds it as the current target.
    Framebuffer(int width, int height, bool withDepth, int samples)
    {
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glGenRenderbuffers(1, &color);
        glBindRenderbuffer(GL_RENDERBUFFER, color);
        // A sample count of 0 gives ordinary single-sampled storage, so one call serves both
        // kinds. Colour and depth must use the same count, or the framebuffer is incomplete.
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
        if (withDepth) {
            glGenRenderbuffers(1, &depth);
            glBindRenderbuffer(GL_RENDERBUFFER, depth);
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT16, width, height);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
        }
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glViewport(0, 0, width, height);
        // Opaque red is the known background that the colour copy test later expects to sample.
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    ~Framebuffer()
    {
        // Binds the default framebuffer for both drawing and reading, so after an inner
        // Framebuffer ends, an outer one is no longer bound either.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteRenderbuffers(1, &color);
        if (depth)
            glDeleteRenderbuffers(1, &depth);
    }
};

}  // namespace

// Activation trusts the map's record of the current program instead of asking GL. The test makes
// GL and the map disagree and shows that the map wins until the context is reset.
TEST(ShaderActivation, UseProgramOnlyWhenTheContextMapSaysAnotherIsCurrent)
{
    const char *const fragment = "#version 120\nvoid main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n";
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        // Same text under another name, to show that the program depends on the sources and not on
        // the shader object.
        QelShader twin = shadertest::fragmentShader(fragment, "twin");
        QelGlProgram program{};
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        EXPECT_EQ(currentProgram(), (GLint)program.programName);
        EXPECT_EQ(QelShaderContextMap()[context], program.programName);
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);

        // Changed behind the map's back: the next activations don't look.
        glUseProgram(0);
        // The map still names this program, so activation succeeds without calling glUseProgram
        // and GL stays at 0.
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        EXPECT_EQ(currentProgram(), 0);
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
        // The same texts link to the same program, which the map says is current.
        QelGlProgram twinProgram{};
        ASSERT_TRUE(QelShader_activate(twin, QelMesh_IndividualTriangles, context, &twinProgram));
        EXPECT_EQ(twinProgram.programName, program.programName);
        EXPECT_EQ(currentProgram(), 0);
        QelShader_deactivate(twin, QelMesh_IndividualTriangles, context);

        // Clears the map's entry to 0, which matches no program, so the next activation has to
        // make its program current for real. Code that calls glUseProgram itself needs this reset
        // afterwards.
        QelShader_resetContext(context);
        EXPECT_EQ(QelShaderContextMap()[context], 0u);
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        EXPECT_EQ(currentProgram(), (GLint)program.programName);
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
        QelShader_release(shader);
        QelShader_release(twin);
    });
}

// Three ways to fail: a primitive mode without a program, a mode outside the enumeration and a
// null shader. None may touch the caller's program, count as an activation or keep the lock.
TEST(ShaderActivation, FailedActivationIsLoggedAndLeavesTheLockFree)
{
    perform([](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader("#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n",
                                                      "no points");
        qel::log::Capture capture;
        // 77 is a marker: finding it again after the calls shows that a failed activation leaves
        // the output argument as it was.
        QelGlProgram program{77, nullptr};
        EXPECT_FALSE(QelShader_activate(shader, QelMesh_Points, context, &program));
        EXPECT_FALSE(QelShader_activate(shader, (QelMesh_ElementAssemblyMethod)9, context, &program));
        EXPECT_FALSE(QelShader_activate(nullptr, QelMesh_Points, context, &program));
        EXPECT_EQ(program.programName, 77u);
        // Two messages for three failures: the null shader is refused silently. A mode with no
        // name is printed as its number.
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{"Error: 'no points' doesn't have a program for inputPrimitiveMode 'points'.",
                                            "Error: 'no points' doesn't have a program for inputPrimitiveMode '9'."}));
        EXPECT_TRUE(shadertest::isFree(shader->lock));
        // Only successful activations count, so a failure doesn't shift the frame index of later
        // ones.
        EXPECT_EQ(shader->activationCount, 0u);
        // The lock is free: a setter on this very thread goes through.
        QelShader_setUniform_QelReal(shader, "after", 1);
        EXPECT_EQ(shader->uniformsCount, 1u);
        QelShader_release(shader);
    });
}

// Units are handed out one after another to the stored images the program uses, in the order they
// were set, and then to the noise textures. Here first gets 0, second is skipped, third gets 1 and
// perlinTexture gets 2.
TEST(ShaderActivation, ImagesTakeUnitsInTableOrderThenTheNoiseTextures)
{
    const char *const fragment =
        "#version 120\n"
        "uniform sampler2D first;\n"
        "uniform sampler2D third;\n"
        "uniform sampler2D perlinTexture;\n"
        "void main() { gl_FragColor = texture2D(first, vec2(0.5)) + texture2D(third, vec2(0.5))"
        " + texture2D(perlinTexture, vec2(0.5)); }\n";
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        QelImage first = shadertest::solidImage(context, 2, 2, 1, 2, 3, 255);
        QelImage second = shadertest::solidImage(context, 2, 2, 1, 2, 3, 255);
        QelShader_setUniform_QelImage(shader, "first", first);
        QelShader_setUniform_QelImage(shader, "second", second);  // not in the program: no unit
        QelShader_setUniform_QelImage(shader, "third", nullptr);  // NULL still takes a unit
        QelGlProgram program{};
        Framebuffer target(4, 4, false, 0);
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        EXPECT_EQ(intUniform(program, "first"), 0);
        EXPECT_EQ(intUniform(program, "third"), 1);
        EXPECT_EQ(intUniform(program, "perlinTexture"), 2);
        EXPECT_EQ(boundTexture(0, GL_TEXTURE_BINDING_2D), (GLint)first->glTextureName);
        // The null image's unit is empty for both 2D and rectangle textures, so the sampler can't
        // pick up something left there earlier.
        EXPECT_EQ(boundTexture(1, GL_TEXTURE_BINDING_2D), 0);
        EXPECT_EQ(boundTexture(1, GL_TEXTURE_BINDING_RECTANGLE), 0);
        EXPECT_EQ(boundTexture(2, GL_TEXTURE_BINDING_2D), (GLint)qel::shader::perlinTexture());
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
        // Deactivation unbinds the textures of the shader, the shared noise texture included.
        EXPECT_EQ(boundTexture(0, GL_TEXTURE_BINDING_2D), 0);
        EXPECT_EQ(boundTexture(2, GL_TEXTURE_BINDING_2D), 0);
        EXPECT_TRUE(shadertest::isFree(shader->lock));
        QelShader_release(shader);
        QelImage_release(first);
        QelImage_release(second);
    });
}

// Compares a few texels of both noise textures with known values, byte by byte.
TEST(ShaderActivation, NoiseTexturesHoldTheGradientTables)
{
    const char *const fragment =
        "#version 120\nuniform sampler2D perlinTexture;\nuniform sampler2D gradTexture;\n"
        "void main() { gl_FragColor = texture2D(perlinTexture, vec2(0.5)) + texture2D(gradTexture, vec2(0.5)); }\n";
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        Framebuffer target(4, 4, false, 0);
        // The output program is optional. Sampling both textures in the fragment text keeps them
        // active in the program, so activation has to provide them.
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, nullptr));
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
        QelShader_release(shader);
        // Read after the shader has been released: the noise textures don't belong to the shader
        // that first used them.
        ASSERT_NE(qel::shader::perlinTexture(), 0u);
        ASSERT_NE(qel::shader::gradTexture(), 0u);

        std::vector<uint8_t> perlin = gltest::pixels(qel::shader::perlinTexture(), 256, 256);
        std::vector<uint8_t> grad = gltest::pixels(qel::shader::gradTexture(), 256, 256);
        // Texels (0, 0), (1, 0), (2, 0) and (0, 1) as blue, green, red, alpha: the values
        // of the permutation there are 17, 182, 189 and 119.
        struct Texel {
            int x, y;
            uint8_t perlin[4], grad[4];
        } texels[] = {
            {0, 0, {0, 128, 64, 17}, {64, 128, 128, 0}},
            {1, 0, {128, 64, 0, 182}, {64, 0, 0, 128}},
            {2, 0, {0, 64, 0, 189}, {0, 128, 0, 64}},
            {0, 1, {0, 64, 0, 119}, {64, 0, 0, 0}},
        };
        for (const Texel &t : texels)
            for (int c = 0; c < 4; ++c) {
                // Rows are 256 texels of 4 bytes, so texel (0, 1) starts at byte 256 * 4 = 1024,
                // and `c` picks the channel in blue, green, red, alpha order.
                size_t at = (size_t)(t.y * 256 + t.x) * 4 + c;
                EXPECT_EQ(perlin[at], t.perlin[c]) << t.x << "," << t.y << " channel " << c;
                EXPECT_EQ(grad[at], t.grad[c]) << t.x << "," << t.y << " channel " << c;
            }
        GLint filter = 0;
        glGetTextureParameteriv(qel::shader::perlinTexture(), GL_TEXTURE_MAG_FILTER, &filter);
        // The texels are table entries, not a picture: filtering between neighbours would yield
        // values that aren't in the table.
        EXPECT_EQ(filter, GL_NEAREST);
    });
}

// Replaces both clocks so that the built-in time uniforms have exact expected values over two
// activations.
TEST(ShaderActivation, TimeDeltaDateAndFrameIndex)
{
    const char *const fragment =
        "#version 120\nuniform float TIMEDELTA;\nuniform vec4 DATE;\nuniform int FRAMEINDEX;\n"
        "void main() { gl_FragColor = vec4(TIMEDELTA, DATE.w, float(FRAMEINDEX), DATE.x); }\n";
    qel::shader::setElapsedTimeClock(testElapsedTime);
    qel::shader::setCurrentTimeClock(testCurrentTime);
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        Framebuffer target(4, 4, false, 0);
        QelGlProgram program{};
        elapsedNow = 10;
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        // The index is the number of activations before this one, so it starts at 0 while the
        // count becomes 1.
        EXPECT_EQ(intUniform(program, "FRAMEINDEX"), 0);
        EXPECT_EQ(floatUniform(program, "TIMEDELTA", 1)[0], 10.0f);  // from 0 at the first
        EXPECT_EQ(floatUniform(program, "DATE", 4), (std::vector<float>{2016, 7, 1, 49530.5f}));
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);

        elapsedNow = 10.25;
        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        // The second activation sees index 1 and a delta of 10.25 - 10 = 0.25, which a float holds
        // exactly, so the plain comparison is sound.
        EXPECT_EQ(intUniform(program, "FRAMEINDEX"), 1);
        EXPECT_EQ(floatUniform(program, "TIMEDELTA", 1)[0], 0.25f);
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
        EXPECT_EQ(shader->activationCount, 2u);
        // The time of the last activation is kept, as the start of the next delta.
        EXPECT_EQ(shader->lastActivationTime, 10.25);
        QelShader_release(shader);
    });
    // The clocks are global, so the fakes are taken out again. A failed ASSERT inside the lambda
    // leaves only the lambda, so these lines still run.
    qel::shader::setElapsedTimeClock(nullptr);
    qel::shader::setCurrentTimeClock(nullptr);
}

// Stores one value of each kind, activates once and reads every value back from the program. It
// also covers values that must not be uploaded: a null matrix and a list given to a uniform that
// isn't an array.
TEST(ShaderActivation, StoredValuesReachTheProgram)
{
    // Every uniform feeds the sum `s` because the linker may drop those that don't affect the
    // output, and a dropped one can't be read back.
    const char *const fragment =
        "#version 120\n"
        "uniform bool b;\nuniform int i;\nuniform float r;\nuniform vec2 p2;\nuniform vec3 p3;\nuniform vec4 p4;\n"
        "uniform vec4 c;\nuniform mat2 m2;\nuniform mat4 m4;\nuniform mat4 none;\n"
        "uniform float reals[3];\nuniform int ints[2];\nuniform bool bools[2];\nuniform vec2 pairs[2];\n"
        "uniform vec3 triples[2];\nuniform vec4 quads[2];\nuniform vec4 colors[2];\nuniform float bare;\n"
        "uniform sampler2DRect rect;\nuniform vec4 _rect_imgRect;\nuniform vec2 _rect_imgSize;\nuniform int _rect_flip;\n"
        "uniform sampler2D flat;\nuniform vec4 _flat_imgRect;\nuniform vec2 _flat_imgSize;\n"
        "uniform vec2 _flat_imgNormScale;\n"
        "void main()\n{\n"
        "\tfloat s = float(b) + float(i) + r + p2.x + p3.x + p4.x + c.x + m2[0][0] + m4[0][0] + none[0][0];\n"
        "\ts += reals[0] + reals[2] + float(ints[1]) + float(bools[1]) + pairs[1].x + triples[1].x + quads[1].x;\n"
        "\ts += colors[1].x + bare + _rect_imgRect.x + _rect_imgSize.x + float(_rect_flip) + _flat_imgRect.x;\n"
        "\ts += _flat_imgSize.x + _flat_imgNormScale.x + texture2DRect(rect, vec2(0.5)).x + texture2D(flat, vec2(0.5)).x;\n"
        "\tgl_FragColor = vec4(s);\n}\n";
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        // Makes a zeroed matrix with only its first element set. Registering the block with free
        // lets reference counting dispose of it once it is no longer held.
        auto matrix = [](int count, float first) {
            auto *values = (float *)calloc((size_t)count, sizeof(float));
            values[0] = first;
            QelRegister(values, free);
            return values;
        };
        QelShader_setUniform_QelBoolean(shader, "b", 1);
        QelShader_setUniform_QelInteger(shader, "i", (QelInteger)0x100000003);  // the low 32 bits
        QelShader_setUniform_QelReal(shader, "r", 0.5);
        QelShader_setUniform_QelPoint2d(shader, "p2", {1, 2});
        QelShader_setUniform_QelPoint3d(shader, "p3", {1, 2, 3});
        QelShader_setUniform_QelPoint4d(shader, "p4", {1, 2, 3, 4});
        // Stored with straight alpha but uploaded premultiplied: each of red, green and blue
        // becomes 1 * 0.5 = 0.5, and alpha stays 0.5.
        QelShader_setUniform_QelColor(shader, "c", {1, 1, 1, 0.5f});
        QelShader_setUniform_mat2(shader, "m2", matrix(4, 2));
        QelShader_setUniform_mat4(shader, "m4", matrix(16, 3));
        QelShader_setUniform_mat4(shader, "none", nullptr);

        // Two values for an array of three: a list shorter than its array is accepted, and the
        // values fill it from element 0.
        QelList_QelReal reals = QelListCreate_QelReal();
        QelListAppendValue_QelReal(reals, 0.25);
        QelListAppendValue_QelReal(reals, 0.5);
        QelShader_setUniform_QelList_QelReal(shader, "reals", reals);
        QelList_QelInteger ints = QelListCreate_QelInteger();
        QelListAppendValue_QelInteger(ints, 5);
        QelListAppendValue_QelInteger(ints, -6);
        QelShader_setUniform_QelList_QelInteger(shader, "ints", ints);
        QelList_QelBoolean bools = QelListCreate_QelBoolean();
        QelListAppendValue_QelBoolean(bools, 0);
        QelListAppendValue_QelBoolean(bools, 1);
        QelShader_setUniform_QelList_QelBoolean(shader, "bools", bools);
        QelList_QelPoint2d pairs = QelListCreate_QelPoint2d();
        QelListAppendValue_QelPoint2d(pairs, {1, 2});
        QelListAppendValue_QelPoint2d(pairs, {3, 4});
        QelShader_setUniform_QelList_QelPoint2d(shader, "pairs", pairs);
        QelList_QelPoint3d triples = QelListCreate_QelPoint3d();
        QelListAppendValue_QelPoint3d(triples, {1, 2, 3});
        QelListAppendValue_QelPoint3d(triples, {4, 5, 6});
        QelShader_setUniform_QelList_QelPoint3d(shader, "triples", triples);
        QelList_QelPoint4d quads = QelListCreate_QelPoint4d();
        QelListAppendValue_QelPoint4d(quads, {1, 2, 3, 4});
        QelListAppendValue_QelPoint4d(quads, {5, 6, 7, 8});
        QelShader_setUniform_QelList_QelPoint4d(shader, "quads", quads);
        QelList_QelColor colors = QelListCreate_QelColor();
        QelListAppendValue_QelColor(colors, {1, 1, 1, 1});
        QelListAppendValue_QelColor(colors, {1, 0.5f, 0, 0.5f});
        QelShader_setUniform_QelList_QelColor(shader, "colors", colors);
        QelList_QelReal bare = QelListCreate_QelReal();
        QelListAppendValue_QelReal(bare, 9);
        QelShader_setUniform_QelList_QelReal(shader, "bare", bare);  // not an array: not uploaded

        // A rectangle and a 2D texture of the same size, to compare the companion uniforms each
        // target gets. The sides differ, so swapped width and height would show.
        QelImage rect = shadertest::rectangleImage(256, 128, 0, 0, 0, 255);
        QelImage flat = shadertest::solidImage(context, 256, 128, 0, 0, 0, 255);
        QelShader_setUniform_QelImage(shader, "rect", rect);
        QelShader_setUniform_QelImage(shader, "flat", flat);

        Framebuffer target(4, 4, false, 0);
        QelGlProgram program{};
        // Uploading first gives a linked program before any activation, so that marker values can
        // be written into it.
        ASSERT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, nullptr));
        program = shader->triangleProgram.glProgram;
        // glUniform calls write to the current program, so it has to be made current by hand here.
        glUseProgram(program.programName);
        // 42 and the identity matrix are markers: if activation skips `bare` and `none`, they're
        // still there afterwards.
        glUniform1f(QelGlProgram_getUniformLocation(program, "bare"), 42);
        glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "none"), 1, GL_FALSE, shadertest::kIdentity);
        // The program was changed without the map knowing; the reset makes the activation below
        // set it by itself.
        QelShader_resetContext(context);

        ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program));
        EXPECT_EQ(intUniform(program, "b"), 1);
        EXPECT_EQ(intUniform(program, "i"), 3);
        EXPECT_EQ(floatUniform(program, "r", 1), (std::vector<float>{0.5f}));
        EXPECT_EQ(floatUniform(program, "p2", 2), (std::vector<float>{1, 2}));
        EXPECT_EQ(floatUniform(program, "p3", 3), (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(floatUniform(program, "p4", 4), (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(floatUniform(program, "c", 4), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
        EXPECT_EQ(floatUniform(program, "m2", 4), (std::vector<float>{2, 0, 0, 0}));
        EXPECT_EQ(floatUniform(program, "m4", 1), (std::vector<float>{3}));
        // The null matrix was skipped, not uploaded as zeros, so the identity written before is
        // intact.
        EXPECT_EQ(floatUniform(program, "none", 16), std::vector<float>(shadertest::kIdentity, shadertest::kIdentity + 16));
        EXPECT_EQ(floatUniform(program, "reals[0]", 1), (std::vector<float>{0.25f}));
        EXPECT_EQ(floatUniform(program, "reals[1]", 1), (std::vector<float>{0.5f}));
        EXPECT_EQ(intUniform(program, "ints[1]"), -6);
        EXPECT_EQ(intUniform(program, "bools[1]"), 1);
        EXPECT_EQ(floatUniform(program, "pairs[1]", 2), (std::vector<float>{3, 4}));
        EXPECT_EQ(floatUniform(program, "triples[1]", 3), (std::vector<float>{4, 5, 6}));
        EXPECT_EQ(floatUniform(program, "quads[1]", 4), (std::vector<float>{5, 6, 7, 8}));
        // List colours are premultiplied one by one as well: {1, 0.5, 0, 0.5} arrives as {0.5,
        // 0.25, 0, 0.5}.
        EXPECT_EQ(floatUniform(program, "colors[1]", 4), (std::vector<float>{0.5f, 0.25f, 0, 0.5f}));
        EXPECT_EQ(floatUniform(program, "bare", 1), (std::vector<float>{42}));
        // A rectangle texture is addressed in pixels, so its rectangle is 256 by 128; the 2D
        // texture's below is 0 to 1. The size uniform is in pixels for both.
        EXPECT_EQ(floatUniform(program, "_rect_imgRect", 4), (std::vector<float>{0, 0, 256, 128}));
        EXPECT_EQ(floatUniform(program, "_rect_imgSize", 2), (std::vector<float>{256, 128}));
        EXPECT_EQ(intUniform(program, "_rect_flip"), 0);
        EXPECT_EQ(floatUniform(program, "_flat_imgRect", 4), (std::vector<float>{0, 0, 1, 1}));
        EXPECT_EQ(floatUniform(program, "_flat_imgSize", 2), (std::vector<float>{256, 128}));
        EXPECT_EQ(floatUniform(program, "_flat_imgNormScale", 2), (std::vector<float>{1, 1}));
        EXPECT_EQ(_QGL(context, __FILE__, __LINE__, __func__), (GLenum)GL_NO_ERROR);
        QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);

        QelShader_release(shader);
        QelImage_release(rect);
        QelImage_release(flat);
    });
}

// A program that samples `colorBuffer` gets a copy of the current target made at activation. It
// lets the shader read what was drawn before without sampling the attachment it writes to.
TEST(ShaderActivation, ColourCopyHoldsWhatWasDrawnUnlessAnImageTakesItsPlace)
{
    const char *const fragment =
        "#version 120\nuniform sampler2D colorBuffer;\n"
        "void main() { gl_FragColor = texture2D(colorBuffer, gl_FragCoord.xy / 4.0) + vec4(0.0, 0.4, 0.0, 0.0); }\n";
    perform([&](QelGlContextObj context) {
        // Runs with a single-sampled and a 4-sample target, as both have to end in a copy that a
        // plain sampler2D can read.
        for (int samples : {0, 4}) {
            QelShader shader = shadertest::fragmentShader(fragment);
            Framebuffer target(4, 4, false, samples);  // cleared to red
            // The callback runs while the shader is active, the only time the copy exists; after
            // the draw the field is null again.
            ASSERT_TRUE(shadertest::drawQuad(context, shader, [&](QelGlProgram) {
                ASSERT_NE(shader->colorBuffer, nullptr) << samples;
                EXPECT_EQ(shader->colorBuffer->pixelsWide, 4u);
                EXPECT_EQ(shader->colorBuffer->glInternalFormat, (uint32_t)GL_RGBA);
            }));
            EXPECT_EQ(shader->colorBuffer, nullptr);
            std::vector<uint8_t> bgra(4 * 4 * 4);
            if (samples) {  // resolve to read
                // glReadPixels can't read a multisampled framebuffer, so the result is first
                // blitted into a single-sampled one. The constructor binds `resolved` for drawing
                // and reading; only the read side is then moved back to the target.
                Framebuffer resolved(4, 4, false, 0);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, target.framebuffer);
                glBlitFramebuffer(0, 0, 4, 4, 0, 0, 4, 4, GL_COLOR_BUFFER_BIT, GL_NEAREST);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved.framebuffer);
                glReadPixels(0, 0, 4, 4, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
            } else {
                glReadPixels(0, 0, 4, 4, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
            }
            // The red background plus 0.4 green, with 0.4 * 255 = 102, gives blue 0, green 102,
            // red 255 in every pixel. A copy that missed the background would lack the red.
            EXPECT_EQ(gltest::countOther(bgra, 0, 102, 255, 255), 0u) << samples;
            EXPECT_EQ(_QGL(context, __FILE__, __LINE__, __func__), (GLenum)GL_NO_ERROR);
            QelShader_release(shader);
        }

        // A stored image named "colorBuffer" is sampled instead of a copy.
        QelShader shader = shadertest::fragmentShader(fragment);
        QelImage blue = shadertest::solidImage(context, 4, 4, 255, 0, 0, 255);
        QelShader_setUniform_QelImage(shader, "colorBuffer", blue);
        Framebuffer target(4, 4, false, 0);
        // With an image stored under that name no copy is made, even during the draw.
        ASSERT_TRUE(shadertest::drawQuad(context, shader, [&](QelGlProgram) { EXPECT_EQ(shader->colorBuffer, nullptr); }));
        std::vector<uint8_t> bgra(4 * 4 * 4);
        glReadPixels(0, 0, 4, 4, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
        // The blue image plus the same green gives 255, 102, 0: the red of the target isn't
        // sampled at all.
        EXPECT_EQ(gltest::countOther(bgra, 255, 102, 0, 255), 0u);
        QelShader_release(shader);
        QelImage_release(blue);
    });
}

// The depth copy is made only when there is a single-sampled depth attachment. In the other cases
// activation still succeeds, with no copy and no GL error.
TEST(ShaderActivation, DepthCopyOnlyFromASingleSampledDepthAttachment)
{
    const char *const fragment =
        "#version 120\nuniform sampler2D depthBuffer;\n"
        "void main() { gl_FragColor = texture2D(depthBuffer, vec2(0.5)); }\n";
    struct Case {
        const char *what;
        bool depth;
        int samples;
        bool copied;
    } cases[] = {
        {"no depth attachment", false, 0, false},
        {"depth attachment", true, 0, true},
        {"multisampled", true, 4, false},
    };
    perform([&](QelGlContextObj context) {
        for (const Case &c : cases) {
            QelShader shader = shadertest::fragmentShader(fragment);
            // Width and height differ so that the size checks below would notice them being
            // swapped.
            Framebuffer target(8, 4, c.depth, c.samples);
            QelGlProgram program{};
            ASSERT_TRUE(QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program)) << c.what;
            EXPECT_EQ(shader->depthBuffer != nullptr, c.copied) << c.what;
            if (shader->depthBuffer) {
                // The copy takes the format of the attachment, here 16-bit depth.
                EXPECT_EQ(shader->depthBuffer->glInternalFormat, (uint32_t)GL_DEPTH_COMPONENT16);
                EXPECT_EQ(shader->depthBuffer->pixelsWide, 8u);
                EXPECT_EQ(shader->depthBuffer->pixelsHigh, 4u);
            }
            EXPECT_EQ(intUniform(program, "depthBuffer"), 0) << c.what;  // a unit of its own either way
            EXPECT_EQ(_QGL(context, __FILE__, __LINE__, __func__), (GLenum)GL_NO_ERROR) << c.what;
            QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
            // The copy lives for one activation only, so the next one has to take a fresh one of
            // whatever is bound then.
            EXPECT_EQ(shader->depthBuffer, nullptr);
            QelShader_release(shader);
        }
    });
}

// A program of a shader with bound images is rebuilt only for texture targets it was not
// built for; the pool hands back the stages and programs of targets seen before.
TEST(ShaderActivation, RepeatedRendersWithImagesMakeNoNewGlObjects)
{
    // The text leaves open which sampler `tex` is, so the program depends on the texture target of
    // the stored image: one for 2D and another for rectangle textures.
    const char *const fragment =
        "#version 120\ninclude(QelGlslImageMacros)\n//uniform QelImage tex;\n"
        "uniform vec4 _tex_imgRect;\nuniform vec2 _tex_imgSize;\nuniform bool _tex_flip;\n"
        "varying vec4 fragmentTextureCoordinate;\n"
        "void main() { gl_FragColor = IMG_NORM_PIXEL(tex, fragmentTextureCoordinate.xy); }\n";
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        QelImage flat = shadertest::solidImage(context, 4, 4, 0, 0, 255, 255);
        QelImage rectangle = shadertest::rectangleImage(4, 4, 0, 255, 0, 255);
        QelShader_setUniform_QelImage(shader, "tex", flat);
        // One render with each target builds both programs before the counting starts.
        ASSERT_FALSE(shadertest::render(context, shader, 4, 4).empty());
        GLuint flatProgram = shader->triangleProgram.glProgram.programName;
        QelShader_setUniform_QelImage(shader, "tex", rectangle);
        ASSERT_FALSE(shadertest::render(context, shader, 4, 4).empty());
        GLuint rectangleProgram = shader->triangleProgram.glProgram.programName;
        EXPECT_NE(rectangleProgram, flatProgram);

        // Taken once both programs exist, so any growth from here on means that something was
        // compiled or linked again.
        qel::gl::PoolStatistics before = qel::gl::poolStatistics();
        for (int i = 0; i < 6; ++i) {
            // The order is rectangle, flat, flat, rectangle, flat, flat, which covers switching
            // the target as well as rendering twice with the same one.
            QelShader_setUniform_QelImage(shader, "tex", i % 3 ? flat : rectangle);
            std::vector<uint8_t> bgra = shadertest::render(context, shader, 4, 4);
            // The flat image is red and the rectangle one green, so a program or texture left over
            // from the other target would show in the pixels.
            EXPECT_EQ(gltest::countOther(bgra, 0, i % 3 ? 0 : 255, i % 3 ? 255 : 0, 255), 0u) << i;
            EXPECT_EQ(shader->triangleProgram.glProgram.programName, i % 3 ? flatProgram : rectangleProgram);
        }
        qel::gl::PoolStatistics after = qel::gl::poolStatistics();
        EXPECT_EQ(after.compiledShaders, before.compiledShaders);
        EXPECT_EQ(after.linkedPrograms, before.linkedPrograms);
        QelShader_release(shader);
        QelImage_release(flat);
        QelImage_release(rectangle);
    });
}

// Renders hold the shader's lock from activation to deactivation while other threads set its
// uniforms, replacing (and so releasing) images: neither side waits for ever.
TEST(ShaderActivation, RendersAndSettersOnOtherThreadsTakeTurns)
{
    const char *const fragment =
        "#version 120\nuniform sampler2D tex;\nuniform float level;\n"
        "void main() { gl_FragColor = texture2D(tex, vec2(0.5)) * level; }\n";
    QelShader shader = shadertest::fragmentShader(fragment);
    std::vector<QelImage> images;
    perform([&](QelGlContextObj context) {
        // The red values are 0, 60, 120 and 180, so any completed render must show a multiple of
        // 60, whichever image was set at the time.
        for (int i = 0; i < 4; ++i)
            images.push_back(shadertest::solidImage(context, 2, 2, 0, 0, (uint8_t)(60 * i), 255));
    });
    // Both uniforms are set before the threads start, so even the first render has an image and a
    // level.
    QelShader_setUniform_QelImage(shader, "tex", images[0]);
    QelShader_setUniform_QelReal(shader, "level", 1);
    // Atomic because the setter threads read it while this thread writes it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 2; ++t)
        setters.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // The offset `t` starts the two threads on different images, so they replace each
                // other's image as well as their own.
                QelShader_setUniform_QelImage(shader, "tex", images[(size_t)(i + t) % images.size()]);
                QelShader_setUniform_QelReal(shader, "level", 1);
            }
        });
    int rendered = 0;
    for (int i = 0; i < 100; ++i)
        QelGlContext_perform([&](QelGlContextObj context) {
            std::vector<uint8_t> bgra = shadertest::render(context, shader, 2, 2);
            // Counts a render only if it gave 2 * 2 * 4 = 16 bytes, a red from one of the images
            // and full alpha. The size is tested first so that an empty result is never indexed.
            rendered += bgra.size() == 16 && bgra[2] % 60 == 0 && bgra[3] == 255;
        });
    // Has to come before the joins: the setters loop until they see it.
    stop = true;
    for (std::thread &setter : setters)
        setter.join();
    EXPECT_EQ(rendered, 100);
    // Drops the shader's reference on whichever image was stored last; until then that image would
    // count one more.
    QelShader_release(shader);
    // Only the test's own reference may be left. A higher count would mean that a replaced image
    // was kept, a lower one that it was released too often.
    for (QelImage image : images)
        EXPECT_EQ(qel::heap::referenceCount(image), 1);
    for (QelImage image : images)
        QelImage_release(image);
}
