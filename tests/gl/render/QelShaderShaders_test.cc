/*
 * Checks the shaders that the built-in makers return, at three levels: what a shader stores (name,
 * scale, uniform names and values), whether its programs upload for the mesh kinds it supports,
 * and which pixels it draws. Most tests are tables whose rows hold a function that makes the
 * shader, so a shader is created only when its row runs and failures carry the row's label. Stored
 * values are read straight from the shader's uniform array through small lookup helpers. The
 * gradient setters also produce a strip image kept as a uniform, whose texels and reference counts
 * are checked at the end.
 */
#include "tests/gl/render/RenderTestSupport.h"

#include "platform/QelHeap.hh"
#include "platform/QelLog.h"

#include <gtest/gtest.h>

#include <functional>

using namespace rendertest;

namespace {

const QelColor kRed = color(1, 0, 0, 1);

// The stored uniform of the name, or NULL.
const QelShaderUniform *uniform(QelShader shader, const char *name)
{
    // A linear search that returns the first match. The result points into the shader's own array,
    // so it must not be used after the shader is gone.
    for (uint32_t i = 0; i < shader->uniformsCount; ++i)
        if (strcmp(shader->uniforms[i].name, name) == 0)
            return &shader->uniforms[i];
    return nullptr;
}

std::vector<std::string> uniformNames(QelShader shader)
{
    // The names keep the order in which the shader stores them, so comparing with a table row
    // checks order and count as well as spelling.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < shader->uniformsCount; ++i)
        names.push_back(shader->uniforms[i].name);
    return names;
}

}  // namespace

TEST(BuiltInShaders, EveryProgramOfEveryMakerLinks)
{
    HeldImage image(bgraImage(2, 2, filled(2, 2, {1, 2, 3, 255})));
    HeldImage rectangle(rectangleImage(2, 2, filled(2, 2, {1, 2, 3, 255})));
    HeldList colors(colorList({kRed, color(0, 0, 1, 1)}));
    // Triangles marks shaders with no point or line program; AllThree marks those that must also
    // upload for points and individual lines.
    enum Programs { Triangles, AllThree };
    const struct {
        // The functions capture the images and colour list above by reference, so those have to
        // outlive the loop over the table.
        std::function<QelShader()> make;
        const char *name;
        Programs programs;
        float objectScale;
        std::vector<std::string> uniforms;
        // Defaults to false so that only the frosted glass row has to spell it out.
        bool isTransparent = false;
    } makers[] = {
        {[] { return QelShader_makeDefaultShader(); }, "Default Shader (Checkerboard)", AllThree, 1, {"blah"}},
        {[&] { return QelShader_makeUnlitImageShader(image, 0.5); }, "Image Shader (Unlit)", AllThree, 1,
         {"texture", "alpha", "blah"}},
        {[&] { return QelShader_makeUnlitAlphaPassthruImageShader(image, false); }, "Image Shader (Unlit, AlphaPassthru)",
         Triangles, 1, {"texture"}},
        {[&] { return QelShader_makeUnlitAlphaPassthruImageShader(image, true); }, "Image Shader (Unlit, AlphaPassthru)",
         Triangles, 1, {"texture"}},
        {[&] { return QelShader_makeGlTextureRectangleShader(rectangle, 1); }, "Image Shader (GL_TEXTURE_RECTANGLE)",
         Triangles, 1, {"texture", "alpha", "textureSize"}},
        {[&] { return QelShader_makeGlTextureRectangleAlphaPassthruShader(rectangle, false); },
         "Image Shader (GL_TEXTURE_RECTANGLE, AlphaPassthru)", Triangles, 1, {"texture", "textureSize"}},
        {[&] { return QelShader_makeGlTextureRectangleAlphaPassthruShader(rectangle, true); },
         "Image Shader (GL_TEXTURE_RECTANGLE, AlphaPassthru)", Triangles, 1, {"texture", "textureSize"}},
        {[&] { return QelShader_makeUnlitColorShader(kRed); }, "Color Shader (Unlit)", AllThree, 1, {"color"}},
        {[&] { return QelShader_makeUnlitCircleShader(kRed, 0.5); }, "Circle Shader", AllThree, 0.5f,
         {"color", "sharpness"}},
        {[&] { return QelShader_makeUnlitCheckmarkShader(kRed, kRed, 3); }, "Checkmark Shader", Triangles, 1, {"color"}},
        {[&] { return QelShader_makeUnlitRoundedRectangleShader(kRed, 0.5, 0.5, 2); }, "Rounded Rectangle Shader",
         Triangles, 0.5f, {"color", "sharpness", "roundness", "aspect"}},
        {[&] { return QelShader_makeUnlitRoundedRectangleTrackShader(kRed, kRed, 0.5, 0.5, 2, true, 0.5); },
         "Rounded Rectangle Track Shader", Triangles, 0.5f,
         {"backgroundColor", "activeColor", "sharpness", "roundness", "aspect", "isHorizontal", "progress"}},
        {[&] { return QelShader_make_QelColor(kRed); }, "Color Shader (Lit)", AllThree, 1,
         {"diffuseColor", "specularColor", "specularPower"}},
        {[&] { return QelShader_make_QelImage(image); }, "Image Shader (Lit)", AllThree, 1,
         {"texture", "alpha", "specularColor", "specularPower"}},
        {[&] { return QelShader_makeLitImageDetailsShader(image, 0.5, image, image); }, "Image Details Shader (Lit)",
         AllThree, 1, {"texture", "alpha", "specularImage", "normalImage", "blah"}},
        {[&] {
             // The gradient and glass makers take no arguments; their values arrive through a
             // separate setter. Each row therefore makes, sets and then returns the shader.
             QelShader shader = QelShader_makeLinearGradientShader();
             QelShader_setLinearGradientShaderValues(shader, colors, point(-1, 0), point(1, 0), 1, 1);
             return shader;
         },
         "Linear Gradient Shader", Triangles, 1,
         {"gradientStrip", "inputColorCount", "stripColorCount", "start", "end", "aspect", "noiseAmount"}},
        {[&] {
             QelShader shader = QelShader_makeRadialGradientShader();
             QelShader_setRadialGradientShaderValues(shader, colors, point(0, 0), 1, 640, 360, 1);
             return shader;
         },
         "Radial Gradient Shader", Triangles, 1,
         {"gradientStrip", "inputColorCount", "stripColorCount", "center", "radius", "scale", "noiseAmount"}},
        {[&] {
             QelShader shader = QelShader_makeFrostedGlassShader();
             QelShader_setFrostedGlassShaderValues(shader, kRed, 1, point(0, 0), 0, 1, 1, 1, 3, 0.5, 2, 2);
             return shader;
         },
         "Frosted Glass Shader", AllThree, 1,
         {"color", "noisePosition", "noiseTime", "noiseAmount", "noiseScale", "chromaticAberration", "iterations",
          "levels", "roughness", "spacing"},
         true},
    };
    for (const auto &maker : makers) {
        SCOPED_TRACE(maker.name);
        HeldShader shader(maker.make());
        // Stops here on a null shader, because the following checks read its fields directly.
        ASSERT_NE(shader.value, nullptr);
        EXPECT_STREQ(shader->name, maker.name);
        EXPECT_EQ(shader->objectScale, maker.objectScale);
        EXPECT_EQ(shader->isTransparent, maker.isTransparent);
        EXPECT_EQ(uniformNames(shader), maker.uniforms);
        perform([&](QelGlContextObj context) {
            QelShaderIssues issues;
            // Individual triangles are uploaded for every row, whichever programs it declares. The
            // issues object collects the description that is printed if the upload fails.
            EXPECT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, &issues)) << issues.description();
            for (QelMesh_ElementAssemblyMethod method : {QelMesh_Points, QelMesh_IndividualLines}) {
                if (maker.programs == Triangles) {
                    // A null vertex source is how a shader shows that it has no program for that
                    // kind of mesh. Nothing is uploaded for points or lines in that case.
                    EXPECT_EQ(shader->pointProgram.vertexSource, nullptr);
                    EXPECT_EQ(shader->lineProgram.vertexSource, nullptr);
                    continue;
                }
                // A fresh object for each method keeps the issues of one upload out of the message
                // for the next.
                QelShaderIssues geometryIssues;
                EXPECT_TRUE(QelShader_upload(shader, method, context, &geometryIssues))
                    << method << geometryIssues.description();
                // Points and lines are both expected to come out as two primitives for each one
                // that goes in.
                EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(shader, method), 2u);
            }
        });
    }
}

TEST(BuiltInShaders, UniformValuesOfTheMakers)
{
    // Width and height differ so that swapping them would be noticed.
    HeldImage rectangle(rectangleImage(256, 128, filled(256, 128, {0, 0, 0, 255})));
    // The rectangle makers hold the image's size in pixels; they make nothing for no image.
    for (QelShader made : {QelShader_makeGlTextureRectangleShader(rectangle, 1),
                           QelShader_makeGlTextureRectangleAlphaPassthruShader(rectangle, true)}) {
        HeldShader shader(made);
        ASSERT_NE(uniform(shader, "textureSize"), nullptr);
        EXPECT_EQ(uniform(shader, "textureSize")->value.point2d.x, 256.0f);
        EXPECT_EQ(uniform(shader, "textureSize")->value.point2d.y, 128.0f);
        // Compares handles, not contents: the uniform must refer to the very image passed in, not
        // to a copy.
        EXPECT_EQ(uniform(shader, "texture")->value.image, rectangle.value);
    }
    EXPECT_EQ(QelShader_makeGlTextureRectangleShader(nullptr, 1), nullptr);
    EXPECT_EQ(QelShader_makeGlTextureRectangleAlphaPassthruShader(nullptr, false), nullptr);
    // The 2D makers store no image as it is.
    HeldShader unlit(QelShader_makeUnlitImageShader(nullptr, 0.25));
    // Unlike the rectangle makers, this one still returns a shader, with a null image in its
    // texture uniform.
    EXPECT_EQ(uniform(unlit, "texture")->value.image, nullptr);
    EXPECT_EQ(uniform(unlit, "alpha")->value.real, 0.25);
    EXPECT_EQ(uniform(unlit, "blah")->value.color.a, 42.0f);

    // Sharpness and roundness are clamped to 0..1, the aspect is not; colours are premultiplied.
    HeldShader circle(QelShader_makeUnlitCircleShader(color(1, 1, 1, 0.5), 2));
    // A sharpness of 2 is above the range and is stored as 1.
    EXPECT_EQ(uniform(circle, "sharpness")->value.real, 1.0);
    // Premultiplying turns the red of 1 into 1 * 0.5 = 0.5.
    EXPECT_EQ(uniform(circle, "color")->value.color.r, 0.5f);
    HeldShader rounded(QelShader_makeUnlitRoundedRectangleShader(kRed, -1, 7, 3.5));
    EXPECT_EQ(uniform(rounded, "sharpness")->value.real, 0.0);
    EXPECT_EQ(uniform(rounded, "roundness")->value.real, 1.0);
    EXPECT_EQ(uniform(rounded, "aspect")->value.real, 3.5);
    HeldShader track(QelShader_makeUnlitRoundedRectangleTrackShader(kRed, kRed, 1.5, -0.5, 0.25, true, 2));
    EXPECT_EQ(uniform(track, "sharpness")->value.real, 1.0);
    EXPECT_EQ(uniform(track, "roundness")->value.real, 0.0);
    EXPECT_EQ(uniform(track, "aspect")->value.real, 0.25);
    EXPECT_EQ(uniform(track, "isHorizontal")->value.boolean, 1u);
    // The progress is not clamped either: 2 is stored as given, although it lies past the end of
    // the track.
    EXPECT_EQ(uniform(track, "progress")->value.real, 2.0);

    // The checkmark ignores its second colour and its number.
    HeldShader a(QelShader_makeUnlitCheckmarkShader(kRed, color(0, 1, 0, 1), 1));
    HeldShader b(QelShader_makeUnlitCheckmarkShader(kRed, color(0, 0, 1, 0), 99));
    // The two calls differ in both ignored arguments, so equal uniform counts and an equal colour
    // show that neither reaches the stored values.
    ASSERT_EQ(a->uniformsCount, b->uniformsCount);
    // Compares all the bytes of the value, not just the four colour components, so bytes the
    // colour doesn't use must match too.
    EXPECT_EQ(memcmp(&uniform(a, "color")->value, &uniform(b, "color")->value, sizeof(QelShaderUniformValue)), 0);

    // The default shader stands in for no shader.
    EXPECT_EQ(QelShader_make_QelShader(nullptr), QelShader_makeDefaultShader());
    // Given a shader, the function passes back the same handle. For null it must return the same
    // object as the default maker, which means that maker has to return one shared shader on
    // repeated calls.
    EXPECT_EQ(QelShader_make_QelShader(a), a.value);
}

TEST(BuiltInShaders, UnlitRedIsRedEverywhere)
{
    HeldImage image(QelImage_makeColorImage(kRed, 64, 64));
    ASSERT_NE(image.value, nullptr);
    EXPECT_EQ(image->glInternalFormat, (uint32_t)GL_RGBA);
    // Counts the pixels that differ from opaque red in BGRA order; zero means all 64 * 64 match.
    EXPECT_EQ(gltest::countOther(bgraOf(image), 0, 0, 255, 255), 0u);
    // Premultiplied: half-transparent red is stored as half red.
    HeldImage half(QelImage_makeColorImage(color(1, 0, 0, 0.5), 2, 2));
    // Half of 255 is 127.5, which becomes 128 here. Gradient strips truncate the same value to
    // 127, so the two expectations must not be unified.
    EXPECT_EQ(bgraOf(half), filled(2, 2, {0, 0, 128, 128}));
}

TEST(BuiltInShaders, PassthroughCopiesKeepOrFlipTheRows)
{
    // Every byte differs between the two rows, so a swapped row or channel shows up. The top row's
    // alpha of 128 also checks that alpha is copied and that the colour bytes are not multiplied
    // by it.
    const std::vector<uint8_t> bottom = {10, 20, 30, 255}, top = {40, 50, 60, 128};
    // One pixel wide and two high, with the bottom row first: upright is bottom then top, flipped
    // is top then bottom.
    std::vector<uint8_t> upright = bottom, flipped = top;
    upright.insert(upright.end(), top.begin(), top.end());
    flipped.insert(flipped.end(), bottom.begin(), bottom.end());
    HeldImage image2D(bgraImage(1, 2, upright));
    HeldImage imageRectangle(rectangleImage(1, 2, upright));
    for (QelImage source : {image2D.value, imageRectangle.value})
        for (bool flip : {false, true}) {
            SCOPED_TRACE(testing::Message() << (source == image2D.value ? "2D" : "rectangle") << " flip " << flip);
            HeldImage copy(QelImage_makeCopy(source, flip));
            ASSERT_NE(copy.value, nullptr);
            // The copy is a 2D texture even when the source is a rectangle texture.
            EXPECT_EQ(copy->glTextureTarget, (uint64_t)GL_TEXTURE_2D);
            EXPECT_EQ(bgraOf(copy), flip ? flipped : upright);
        }
}

TEST(BuiltInShaders, ShapesCoverWhatTheirTextsSay)
{
    const int size = 64;
    const std::vector<uint8_t> red = {0, 0, 255, 255}, green = {0, 255, 0, 255}, clear = {0, 0, 0, 0};
    const struct {
        const char *what;
        std::function<QelShader()> make;
        // The pixel to read in the 64 by 64 image. With a progress of 0.5 the track changes colour
        // at 32: x = 24 gets the second colour and x = 40 the first. The vertical case reads (24,
        // 40), which would still be red if the track ran horizontally, so it tells the two
        // directions apart.
        int x, y;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"circle centre", [] { return QelShader_makeUnlitCircleShader(kRed, 1); }, 32, 32, red},
        {"circle corner", [] { return QelShader_makeUnlitCircleShader(kRed, 1); }, 2, 2, clear},
        {"rounded rectangle centre", [] { return QelShader_makeUnlitRoundedRectangleShader(kRed, 1, 0.5, 1); }, 32, 32,
         red},
        {"rounded rectangle outside", [] { return QelShader_makeUnlitRoundedRectangleShader(kRed, 1, 0.5, 1); }, 4, 32,
         clear},
        {"checkmark inside", [] { return QelShader_makeUnlitCheckmarkShader(kRed, kRed, 0); }, 24, 16, red},
        {"checkmark outside", [] { return QelShader_makeUnlitCheckmarkShader(kRed, kRed, 0); }, 60, 4, clear},
        {"track before the progress",
         [] { return QelShader_makeUnlitRoundedRectangleTrackShader(color(0, 1, 0, 1), kRed, 1, 0.5, 1, true, 0.5); },
         24, 32, red},
        {"track after the progress",
         [] { return QelShader_makeUnlitRoundedRectangleTrackShader(color(0, 1, 0, 1), kRed, 1, 0.5, 1, true, 0.5); },
         40, 32, green},
        {"vertical track after the progress",
         [] { return QelShader_makeUnlitRoundedRectangleTrackShader(color(0, 1, 0, 1), kRed, 1, 0.5, 1, false, 0.5); },
         24, 40, green},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldShader shader(c.make());
        HeldImage image(QelImageRenderer_render(shader, size, size, QelImageColorDepth_8));
        ASSERT_NE(image.value, nullptr);
        // The match is exact, with no tolerance, so a new case should pick a pixel well away from
        // the shape's soft edge.
        EXPECT_EQ(pixelAt(bgraOf(image), size, c.x, c.y), c.expected);
    }
}

namespace {

// A stored uniform's value as numbers: one for reals and integers, the components of points
// and colours.
std::vector<double> valuesOf(QelShader shader, const char *name)
{
    const QelShaderUniform *u = uniform(shader, name);
    // An unknown name gives an empty list, which the callers' comparisons report as a wrong size
    // or value instead of a null dereference.
    if (!u)
        return {};
    const QelShaderUniformValue &v = u->value;
    // The value itself doesn't say which member is in use; the type name stored beside it does,
    // and it picks the member to read.
    std::string type = u->type;
    if (type == "QelReal")
        return {v.real};
    if (type == "QelInteger")
        return {(double)v.integer};
    if (type == "QelPoint2d")
        return {v.point2d.x, v.point2d.y};
    if (type == "QelPoint4d")
        return {v.point4d.x, v.point4d.y, v.point4d.z, v.point4d.w};
    if (type == "QelColor")
        return {v.color.r, v.color.g, v.color.b, v.color.a};
    // A type without a branch fails the test at once, so a uniform of a new type needs a branch
    // here before it can appear in a table.
    ADD_FAILURE() << name << " has the type " << type;
    return {};
}

QelShader linearGradient(QelList_QelColor colors, QelReal aspect, QelReal noiseAmount)
{
    QelShader shader = QelShader_makeLinearGradientShader();
    // Points run from -1 to 1 and are stored as texture coordinates, (v + 1) / 2: the start (-1,
    // 0.5) becomes (0, 0.75) and the end (1, -1) becomes (1, 0).
    QelShader_setLinearGradientShaderValues(shader, colors, point(-1, 0.5f), point(1, -1), aspect, noiseAmount);
    return shader;
}

QelShader radialGradient(QelList_QelColor colors, QelReal radius, QelReal width, QelReal height)
{
    QelShader shader = QelShader_makeRadialGradientShader();
    // The centre (0.5, -0.5) is stored as (0.75, 0.25), and the noise amount 5 as 0.5. The table
    // below depends on these fixed arguments.
    QelShader_setRadialGradientShaderValues(shader, colors, point(0.5f, -0.5f), radius, width, height, 5);
    return shader;
}

QelShader frostedGlass(QelReal noiseScale, QelReal chromaticAberration, QelInteger levels, QelInteger iterations)
{
    QelShader shader = QelShader_makeFrostedGlassShader();
    // Fixed arguments that the glass rows rely on: brightness 1.5 turns the colour (0.5, 0.25, 1)
    // into (0.75, 0.375, 1.5) and leaves alpha at 0.5, and the noise amount of -3 is stored as 0.
    // The setter takes levels before iterations, with roughness and spacing between them.
    QelShader_setFrostedGlassShaderValues(shader, color(0.5f, 0.25f, 1, 0.5f), 1.5, point(-1, 1), 2.5, -3,
                                          noiseScale, chromaticAberration, levels, 0.5, 2, iterations);
    return shader;
}

}  // namespace

TEST(BuiltInShaders, ValuesTheLitGradientAndGlassShadersStore)
{
    HeldImage image(bgraImage(1, 1, {0, 0, 0, 255}));
    HeldList two(colorList({kRed, color(0, 0, 1, 1)}));
    const struct {
        const char *what;
        std::function<QelShader()> make;
        const char *uniform;
        // The expected numbers in stored form. For the lit shaders the two shininess cases both
        // fit 1 / (1 - shininess + 0.0001): 0.9 gives 1 / 0.1001, about 9.99, and 0.5 gives 1 /
        // 0.5001, about 2.
        std::vector<double> expected;
    } cases[] = {
        {"lit colour: a shininess of 0.9 is a power of 1 / 0.1001", [] { return QelShader_make_QelColor(kRed); },
         "specularPower", {1 / 0.1001}},
        {"lit colour: white highlight", [] { return QelShader_make_QelColor(kRed); }, "specularColor", {1, 1, 1, 1}},
        {"lit colour: premultiplied colour", [] { return QelShader_make_QelColor(color(1, 0.5f, 0, 0.5f)); },
         "diffuseColor", {0.5, 0.25, 0, 0.5}},
        {"lit image: power", [&] { return QelShader_make_QelImage(image); }, "specularPower", {1 / 0.1001}},
        {"lit image: alpha 1", [&] { return QelShader_make_QelImage(image); }, "alpha", {1}},
        {"lit image: shininess 0.5",
         [&] { return QelShader_makeLitImageShader(image, 0.25, color(1, 0, 0, 0.5f), 0.5); }, "specularPower",
         {1 / 0.5001}},
        {"two colours: counts", [&] { return linearGradient(two, 1, 0); }, "inputColorCount", {2}},
        {"two colours: 17 texels", [&] { return linearGradient(two, 1, 0); }, "stripColorCount", {17}},
        {"linear start to texture coordinates", [&] { return linearGradient(two, 1, 0); }, "start", {0, 0.75}},
        {"linear end to texture coordinates", [&] { return linearGradient(two, 1, 0); }, "end", {1, 0}},
        {"linear aspect 2 is stored inverted", [&] { return linearGradient(two, 2, 0); }, "aspect", {0.5}},
        {"noise amount -3 is none", [&] { return linearGradient(two, 1, -3); }, "noiseAmount", {0}},
        {"noise amount 5 is a tenth", [&] { return linearGradient(two, 1, 5); }, "noiseAmount", {0.5}},
        {"radial noise amount", [&] { return radialGradient(two, 1, 640, 360); }, "noiseAmount", {0.5}},
        {"radial radius is halved", [&] { return radialGradient(two, 3, 640, 360); }, "radius", {1.5}},
        {"radial radius 0", [&] { return radialGradient(two, 0, 640, 360); }, "radius", {0}},
        {"radial radius below 0", [&] { return radialGradient(two, -2, 640, 360); }, "radius", {0}},
        {"radial centre", [&] { return radialGradient(two, 1, 640, 360); }, "center", {0.75, 0.25}},
        {"radial scale keeps it round", [&] { return radialGradient(two, 1, 640, 360); }, "scale",
         {1, (float)(360 / 640.0)}},
        {"glass colour times brightness, not premultiplied", [] { return frostedGlass(1, 1, 1, 1); }, "color",
         {0.75, 0.375, 1.5, 0.5}},
        {"glass noise position", [] { return frostedGlass(1, 1, 1, 1); }, "noisePosition", {0, 1}},
        {"glass noise time", [] { return frostedGlass(1, 1, 1, 1); }, "noiseTime", {2.5}},
        {"glass noise amount -3 is none", [] { return frostedGlass(1, 1, 1, 1); }, "noiseAmount", {0}},
        {"glass noise scale is inverted", [] { return frostedGlass(4, 1, 1, 1); }, "noiseScale", {0.25}},
        {"glass noise scale 0 is 1 / 0.000001", [] { return frostedGlass(0, 1, 1, 1); }, "noiseScale", {1000000}},
        {"glass aberration 3 is 2", [] { return frostedGlass(1, 3, 1, 1); }, "chromaticAberration", {2}},
        {"glass aberration -1 is 0", [] { return frostedGlass(1, -1, 1, 1); }, "chromaticAberration", {0}},
        {"glass levels 0 is 1", [] { return frostedGlass(1, 1, 0, 1); }, "levels", {1}},
        {"glass levels below 0 is 1", [] { return frostedGlass(1, 1, -4, 1); }, "levels", {1}},
        {"glass levels 5", [] { return frostedGlass(1, 1, 5, 1); }, "levels", {5}},
        {"glass iterations 0 is 1", [] { return frostedGlass(1, 1, 1, 0); }, "iterations", {1}},
        {"glass iterations below 0 is 1", [] { return frostedGlass(1, 1, 1, -7); }, "iterations", {1}},
        {"glass iterations 3", [] { return frostedGlass(1, 1, 1, 3); }, "iterations", {3}},
        {"glass roughness", [] { return frostedGlass(1, 1, 1, 1); }, "roughness", {0.5}},
        {"glass spacing", [] { return frostedGlass(1, 1, 1, 1); }, "spacing", {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldShader shader(c.make());
        std::vector<double> got = valuesOf(shader, c.uniform);
        // Also catches a missing uniform, which yields no values at all, before the loop indexes
        // the expected list.
        ASSERT_EQ(got.size(), c.expected.size());
        // The tolerance has a relative part for large values and a small absolute part for zeros:
        // 1000000 may be off by about 0.001, while 0 may be off by 0.0000001. This absorbs the
        // difference between float and double.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-9 * fabs(c.expected[i]) + 1e-7) << i;
    }

    // The makers of images make nothing without their images.
    EXPECT_EQ(QelShader_make_QelImage(nullptr), nullptr);
    EXPECT_EQ(QelShader_makeLitImageShader(nullptr, 1, kRed, 0.5), nullptr);
    // Leaves out one of the three images in each round; a single missing image is enough for the
    // maker to return null.
    for (int missing = 0; missing < 3; ++missing)
        EXPECT_EQ(QelShader_makeLitImageDetailsShader(missing == 0 ? nullptr : image.value, 1,
                                                      missing == 1 ? nullptr : image.value,
                                                      missing == 2 ? nullptr : image.value),
                  nullptr)
            << missing;
}

TEST(BuiltInShaders, GradientStripsOfColourLists)
{
    using Texels = std::vector<std::pair<int, std::vector<uint8_t>>>;  // pixel index, BGRA
    const struct {
        const char *what;
        std::vector<QelColor> colors;
        // Separates a null list from an empty one. Both must give a strip of one transparent texel
        // and an input count of 0.
        bool nullList;
        // The strip has 16 texels for each step between neighbouring colours plus one for the last
        // colour: two colours give 17, three give 33. One colour, or none, gives a single texel.
        int width;
        double inputColorCount;
        // Only chosen texels are listed. Channels are truncated: one sixteenth of the way from red
        // to blue, blue is 255 / 16 = 15.9, stored as 15, and red is 239.06, stored as 239.
        Texels texels;
    } cases[] = {
        {"two colours: 16 texels from the first, then the second",
         {kRed, color(0, 0, 1, 1)},
         false,
         17,
         2,
         {{0, {0, 0, 255, 255}},
          {1, {15, 0, 239, 255}},
          {8, {127, 0, 127, 255}},
          {15, {239, 0, 15, 255}},
          {16, {255, 0, 0, 255}}}},
        {"one colour: one texel", {color(0, 1, 0, 1)}, false, 1, 1, {{0, {0, 255, 0, 255}}}},
        {"half-transparent red is 127, truncated", {color(1, 0, 0, 0.5f)}, false, 1, 1, {{0, {0, 0, 127, 127}}}},
        {"fading out interpolates premultiplied: no blue creeps in",
         {kRed, color(0, 0, 1, 0)},
         false,
         17,
         2,
         {{8, {0, 0, 127, 127}}, {16, {0, 0, 0, 0}}}},
        {"three colours: 33 texels", {kRed, color(0, 1, 0, 1), color(0, 0, 1, 1)}, false, 33, 3,
         {{16, {0, 255, 0, 255}}, {24, {127, 127, 0, 255}}, {32, {255, 0, 0, 255}}}},
        {"no colours: one transparent texel", {}, false, 1, 0, {{0, {0, 0, 0, 0}}}},
        {"no list: as no colours", {}, true, 1, 0, {{0, {0, 0, 0, 0}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldList colors(c.nullList ? nullptr : colorList(c.colors));
        HeldShader shader(QelShader_makeLinearGradientShader());
        QelShader_setLinearGradientShaderValues(shader, colors, point(-1, 0), point(1, 0), 1, 0);
        EXPECT_EQ(valuesOf(shader, "inputColorCount"), std::vector<double>{c.inputColorCount});
        EXPECT_EQ(valuesOf(shader, "stripColorCount"), std::vector<double>{(double)c.width});
        // A plain handle is enough here because the shader keeps the strip alive for the rest of
        // the loop body.
        QelImage strip = QelShader_getUniform_QelImage(shader, "gradientStrip");
        ASSERT_NE(strip, nullptr);
        EXPECT_EQ(strip->pixelsWide, (uint64_t)c.width);
        EXPECT_EQ(strip->pixelsHigh, 1u);
        std::vector<uint8_t> bgra = bgraOf(strip);
        ASSERT_EQ(bgra.size(), (size_t)c.width * 4);
        for (const auto &[index, expected] : c.texels)
            EXPECT_EQ(pixelAt(bgra, c.width, index, 0), expected) << "pixel " << index;
    }

    // Setting the values again builds a new strip and lets go of the one it replaces.
    HeldList two(colorList({kRed, color(0, 0, 1, 1)}));
    HeldShader shader(QelShader_makeRadialGradientShader());
    QelShader_setRadialGradientShaderValues(shader, two, point(0, 0), 1, 1, 1, 0);
    // Holding the first strip adds a reference, hence the count of 2 with the shader's own. It
    // also keeps the strip's memory in use, so the new strip can't land at the same address and
    // the comparison of handles below means something.
    HeldImage first(QelShader_getUniform_QelImage(shader, "gradientStrip"));
    ASSERT_NE(first.value, nullptr);
    EXPECT_EQ(qel::heap::referenceCount(first), 2);
    // The arguments are the same as before, so this shows that the strip is rebuilt on each call
    // and not reused when nothing has changed.
    QelShader_setRadialGradientShaderValues(shader, two, point(0, 0), 1, 1, 1, 0);
    QelImage second = QelShader_getUniform_QelImage(shader, "gradientStrip");
    EXPECT_NE(second, first.value);
    // Only the shader holds the new strip, since it was fetched into a plain handle that adds no
    // reference.
    EXPECT_EQ(qel::heap::referenceCount(second), 1);
    EXPECT_EQ(qel::heap::referenceCount(first), 1);  // only this test's
}
