// Make Image with Shadertoy, called as the composition calls it: the uniforms it sets, its
// mouse state and date, when it makes a new shader, and the images it renders.

#include "node/QelNodeClasses.h"

#include "platform/gl/QelGl.h"
#include "platform/QelHeap.hh"
#include "type/QelImage.h"
#include "library/QelImageComparisons.h"
#include "platform/QelLog.hh"
#include "type/QelText.h"

#include <gtest/gtest.h>

#include <float.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Inputs {
    const char *fragmentShader = nullptr;
    bool fragmentShaderEvent = false;
    QelReal globalTime = 0;
    QelImage channels[4] = {};
    QelInteger width = 640;
    QelInteger height = 480;
    QelImageColorDepth colorDepth = QelImageColorDepth_8;
    QelPoint2d mousePosition = {0, 0};
    bool mouseIsPressed = false;
};

// One node: its instance-data cell and its output cell, each holding its reference as the
// composition's cells do.
class Shadertoy {
public:
    explicit Shadertoy(const char *fragmentShader)
    {
        QelText text = QelText_make(fragmentShader);
        QelText_retain(text);
        cell = qel_image_make_shadertoy__nodeInstanceInit(text);
        QelRetain(cell);
        QelText_release(text);
    }
    ~Shadertoy()
    {
        qel_image_make_shadertoy__nodeInstanceFini(&cell);
        QelRelease(cell);
        QelImage_release(image);
    }
    Shadertoy(const Shadertoy &) = delete;
    Shadertoy &operator=(const Shadertoy &) = delete;

    QelImage run(const Inputs &in)
    {
        QelText text = in.fragmentShader ? QelText_make(in.fragmentShader) : nullptr;
        QelText_retain(text);
        QelImage old = image;
        qel_image_make_shadertoy__nodeInstanceEvent(&cell, text, in.fragmentShaderEvent, in.globalTime, in.channels[0],
                                                    in.channels[1], in.channels[2], in.channels[3], in.width,
                                                    in.height, in.colorDepth, in.mousePosition, in.mouseIsPressed,
                                                    false, false, &image);
        QelImage_retain(image);
        QelImage_release(old);
        QelText_release(text);
        return image;
    }

    QelShadertoyInstance *record() const { return static_cast<QelShadertoyInstance *>(cell); }
    QelShader shader() const { return record()->shader; }

    // A stored uniform's value, or nothing when the shader has none of that name.
    std::optional<QelShaderUniformValue> uniform(const char *name) const
    {
        QelShader s = shader();
        for (uint32_t i = 0; i < s->uniformsCount; ++i)
            if (strcmp(s->uniforms[i].name, name) == 0)
                return s->uniforms[i].value;
        return std::nullopt;
    }
    std::vector<float> vec4(const char *name) const
    {
        auto value = uniform(name);
        if (!value)
            return {};
        return {value->point4d.x, value->point4d.y, value->point4d.z, value->point4d.w};
    }
    std::vector<float> vec3(const char *name) const
    {
        auto value = uniform(name);
        if (!value)
            return {};
        return {value->point3d.x, value->point3d.y, value->point3d.z};
    }

private:
    void *cell = nullptr;
    QelImage image = nullptr;
};

// Writes the colour the expression gives, in Shadertoy form.
std::string writing(const std::string &expression)
{
    return "void main() { gl_FragColor = " + expression + "; }\n";
}

// The BGRA bytes of a pixel (x from the left, y from the bottom).
std::vector<int> pixel(QelImage image, uint64_t x, uint64_t y)
{
    const unsigned char *bytes = QelImage_getBuffer(image, GL_BGRA);
    if (!bytes)
        return {};
    const unsigned char *p = bytes + 4 * (y * image->pixelsWide + x);
    return {p[0], p[1], p[2], p[3]};
}

void expectNear(const std::vector<int> &actual, const std::vector<int> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1) << "channel " << i;
}

}  // namespace

TEST(Shadertoy, TheFixedTextsKeepTheirShape)
{
    EXPECT_EQ(strlen(ShaderHeader), 484u);
    EXPECT_EQ(std::count(ShaderHeader, ShaderHeader + strlen(ShaderHeader), '\n'), 13);
    EXPECT_EQ(std::string(ShaderHeader).substr(0, 16), "\t\t\t\t#version 120");
    EXPECT_EQ(std::string(ShaderHeader).substr(474), "  #line 0\n");
    EXPECT_EQ(strlen(shadertoyVertexShader), 122u);
}

TEST(Shadertoy, TheFirstExecutionRendersTheInputsIntoANewImage)
{
    Shadertoy node(writing("vec4(iResolution.x / 1000.0, iResolution.y / 1000.0, iGlobalTime, 1.0)").c_str());
    Inputs in;
    in.globalTime = 0.25;
    QelImage image = node.run(in);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixelsWide, 640u);
    EXPECT_EQ(image->pixelsHigh, 480u);
    EXPECT_EQ(image->glInternalFormat, (uint32_t)GL_RGBA);
    EXPECT_EQ(node.vec4("iMouse"), (std::vector<float>{0, 0, -420, -285}));
    EXPECT_EQ(node.vec3("iResolution"), (std::vector<float>{640, 480, 1}));
    EXPECT_EQ(node.uniform("iGlobalTime")->real, 0.25);
    EXPECT_GE(node.vec4("iDate").at(0), 2024);
    // The header's uniforms reach the program: blue, green, red, alpha.
    expectNear(pixel(image, 0, 0), {64, 122, 163, 255});
    expectNear(pixel(image, 639, 479), {64, 122, 163, 255});
}

TEST(Shadertoy, ATextThatBeginsWithExtensionDirectivesRenders)
{
    // As shaders written for other platforms begin: the directive comes after the header's
    // declarations, and the text uses what the extension brings (integer bit operations).
    Shadertoy node("#extension GL_EXT_gpu_shader4 : enable\n"
                   "void main() { int bits = int(gl_FragCoord.x) & 1; gl_FragColor = vec4(float(bits), 0.5, 1.0, 1.0); }\n");
    Inputs in;
    in.width = 4;
    in.height = 2;
    QelImage image = node.run(in);
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(QelImage_isEmpty(image));
    expectNear(pixel(image, 0, 0), {255, 128, 0, 255});
    expectNear(pixel(image, 1, 0), {255, 128, 255, 255});
}

// The header ends with `#line 0`, so a compiler message names the fragment text's own line,
// with an include before it or not, and an include's line only where the error is inside it.
TEST(Shadertoy, ACompilerErrorNamesTheTextsOwnLine)
{
    const struct {
        const char *name;
        const char *text;
        const char *logged;
    } cases[] = {
        {"after an include", "include(hsl)\nvoid main()\n{\n    gl_FragColor = vec4(1.0;\n}\n",
         "fragment shader, line 4: error: syntax error"},
        {"without an include", "void main()\n{\n    gl_FragColor = vec4(1.0;\n}\n",
         "fragment shader, line 3: error: syntax error"},
        {"inside an include: the include's line, then the line inside it",
         "// a macro that breaks the piece's function head (its line 2), found at its body (line 3)\n"
         "#define rgbToHsl(c) broken\ninclude(hsl)\nvoid main() { gl_FragColor = vec4(1.0); }\n",
         "fragment shader, line 3: in include(hsl), line 3: error: syntax error"},
        {"an unknown include", "void main() {}\ninclude(NoSuchInclude)\n",
         "fragment shader, line 2: Unknown include \"NoSuchInclude\"."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::log::Capture log;
        Shadertoy node(c.text);
        Inputs in;
        in.width = 4;
        in.height = 2;
        EXPECT_EQ(node.run(in), nullptr);
        EXPECT_EQ(log.count(c.logged), 1u) << ::testing::PrintToString(log.messages());
    }
    // An include inside a comment is no include.
    Shadertoy commented("/*\ninclude(NoSuchInclude)\n*/\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    Inputs in;
    in.width = 4;
    in.height = 2;
    EXPECT_NE(commented.run(in), nullptr);
}

TEST(Shadertoy, TheMouseIsRememberedFromPressToRelease)
{
    Shadertoy node(writing("vec4(1.0)").c_str());
    const struct {
        QelPoint2d position;
        bool pressed;
        std::vector<float> mouse;
    } steps[] = {
        {{0, 0}, true, {320, 240, 320, 240}},       // pressed in the middle
        {{1, 0}, true, {640, 240, 320, 240}},       // dragged to the right edge
        {{-1, 0.25}, false, {640, 240, -420, -285}},  // released: the position is not read
        {{-1, 0.375}, true, {0, 360, 0, 360}},      // y is scaled by the width
    };
    for (const auto &step : steps) {
        Inputs in;
        in.mousePosition = step.position;
        in.mouseIsPressed = step.pressed;
        in.width = 640;
        in.height = 480;
        ASSERT_NE(node.run(in), nullptr);
        EXPECT_EQ(node.vec4("iMouse"), step.mouse) << step.position.x << ", " << step.position.y;
    }
    EXPECT_EQ(convertToPixelCoordinate({-1, 0}, {640, 480}).x, 0);
    EXPECT_EQ(convertToPixelCoordinate({1, 0}, {640, 480}).x, 640);
}

TEST(Shadertoy, TheDateIsLocal)
{
    // 2024-03-05 10:30:15 UTC.
    const time_t moment = 1709634615;
    const struct {
        const char *zone;
        std::vector<float> date;
    } cases[] = {
        {"UTC0", {2024, 3, 5, 37815}},
        {"XYZ-2", {2024, 3, 5, 45015}},  // two hours east
        {"XYZ+11", {2024, 3, 4, 84615}},  // eleven hours west: the evening before
    };
    const char *previous = getenv("TZ");
    std::string saved = previous ? previous : "";
    for (const auto &c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        QelPoint4d date = QelShadertoy_dateUniform(moment);
        EXPECT_EQ((std::vector<float>{date.x, date.y, date.z, date.w}), c.date) << c.zone;
    }
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Shadertoy, OnlyANewTextWithAnEventMakesANewShader)
{
    Shadertoy node(writing("vec4(1.0, 0.0, 0.0, 1.0)").c_str());
    Inputs in;
    in.width = in.height = 4;
    in.globalTime = 2;
    node.run(in);
    // Held here, so that a new shader can't be made at the address of the one it replaces.
    QelShader first = node.shader();
    QelRetain(first);

    // A text without an event, and an event without a text, keep the shader and its uniforms.
    in.fragmentShader = "void main() { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); }\n";
    expectNear(pixel(node.run(in), 0, 0), {0, 0, 255, 255});
    in.fragmentShader = nullptr;
    in.fragmentShaderEvent = true;
    node.run(in);
    EXPECT_EQ(node.shader(), first);

    // Text and event: a new shader, which draws the new text.
    in.fragmentShader = "void main() { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); }\n";
    QelImage image = node.run(in);
    EXPECT_NE(node.shader(), first);
    EXPECT_EQ(qel::heap::referenceCount(node.shader()), 1);
    EXPECT_EQ(qel::heap::referenceCount(first), 1);  // the node let it go
    QelRelease(first);
    expectNear(pixel(image, 3, 3), {255, 0, 0, 255});
}

TEST(Shadertoy, AChannelImageStaysBoundUntilAnotherIsGiven)
{
    Shadertoy node(writing("texture2D(iChannel0, gl_FragCoord.xy / iResolution.xy)").c_str());
    QelImage green = QelImage_makeColorImage({0, 1, 0, 1}, 256, 128);
    QelImage_retain(green);
    Inputs in;
    in.width = in.height = 8;
    in.channels[0] = green;
    expectNear(pixel(node.run(in), 4, 4), {0, 255, 0, 255});
    EXPECT_EQ(node.vec3("iChannelResolution[0]"), (std::vector<float>{256, 128, 1}));
    EXPECT_EQ(node.uniform("iChannel0")->image, green);
    EXPECT_FALSE(node.uniform("iChannel1"));

    in.channels[0] = nullptr;
    expectNear(pixel(node.run(in), 4, 4), {0, 255, 0, 255});
    EXPECT_EQ(node.uniform("iChannel0")->image, green);
    QelImage_release(green);
}

TEST(Shadertoy, SizesDepthsAndTimesOutsideTheirRanges)
{
    Shadertoy node(writing("vec4(0.5)").c_str());
    const struct {
        QelInteger width, height;
        QelImageColorDepth colorDepth;
        uint32_t format;  // 0: no image
    } cases[] = {
        {0, 480, QelImageColorDepth_8, 0},
        {640, 0, QelImageColorDepth_8, 0},
        {-1, 16, QelImageColorDepth_8, 0},
        {(1ll << 32) + 16, 16, QelImageColorDepth_8, 0},  // not its low 32 bits, 16
        {16, 16, QelImageColorDepth_16, GL_RGBA16F_ARB},
        {3, 5, QelImageColorDepth_32, GL_RGBA32F_ARB},
    };
    qel::log::Capture capture;  // the renderer's refusals of impossible sizes
    for (const auto &c : cases) {
        Inputs in;
        in.width = c.width;
        in.height = c.height;
        in.colorDepth = c.colorDepth;
        QelImage image = node.run(in);
        if (!c.format) {
            EXPECT_EQ(image, nullptr) << c.width << "x" << c.height;
            continue;
        }
        ASSERT_NE(image, nullptr) << c.width << "x" << c.height;
        EXPECT_EQ(image->pixelsWide, (uint64_t)c.width);
        EXPECT_EQ(image->pixelsHigh, (uint64_t)c.height);
        EXPECT_EQ(image->glInternalFormat, c.format);
    }

    // A time beyond the float range is the largest float.
    Inputs in;
    in.width = in.height = 1;
    in.globalTime = 1e300;
    node.run(in);
    EXPECT_EQ(node.uniform("iGlobalTime")->real, (double)FLT_MAX);
}
