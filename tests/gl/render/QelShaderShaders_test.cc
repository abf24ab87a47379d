#include "RenderTestSupport.h"

#include "QelLog.h"

#include <gtest/gtest.h>

#include <functional>

using namespace rendertest;

namespace {

const QelColor kRed = color(1, 0, 0, 1);

// The stored uniform of the name, or NULL.
const QelShaderUniform *uniform(QelShader shader, const char *name)
{
    for (uint32_t i = 0; i < shader->uniformsCount; ++i)
        if (strcmp(shader->uniforms[i].name, name) == 0)
            return &shader->uniforms[i];
    return nullptr;
}

std::vector<std::string> uniformNames(QelShader shader)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < shader->uniformsCount; ++i)
        names.push_back(shader->uniforms[i].name);
    return names;
}

// The BGRA bytes of pixel (x, y) of a rendered image.
std::vector<uint8_t> pixelAt(const std::vector<uint8_t> &bgra, int width, int x, int y)
{
    auto p = bgra.begin() + (ptrdiff_t)(y * width + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
}

}  // namespace

TEST(BuiltInShaders, EveryProgramOfEveryMakerLinks)
{
    HeldImage image(bgraImage(2, 2, filled(2, 2, {1, 2, 3, 255})));
    HeldImage rectangle(rectangleImage(2, 2, filled(2, 2, {1, 2, 3, 255})));
    enum Programs { Triangles, AllThree };
    const struct {
        std::function<QelShader()> make;
        const char *name;
        Programs programs;
        float objectScale;
        std::vector<std::string> uniforms;
    } makers[] = {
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
    };
    for (const auto &maker : makers) {
        SCOPED_TRACE(maker.name);
        HeldShader shader(maker.make());
        ASSERT_NE(shader.value, nullptr);
        EXPECT_STREQ(shader->name, maker.name);
        EXPECT_EQ(shader->objectScale, maker.objectScale);
        EXPECT_EQ(uniformNames(shader), maker.uniforms);
        perform([&](QelGlContextObj context) {
            QelShaderIssues issues;
            EXPECT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, &issues)) << issues.description();
            for (QelMesh_ElementAssemblyMethod method : {QelMesh_Points, QelMesh_IndividualLines}) {
                if (maker.programs == Triangles) {
                    EXPECT_EQ(shader->pointProgram.vertexSource, nullptr);
                    EXPECT_EQ(shader->lineProgram.vertexSource, nullptr);
                    continue;
                }
                QelShaderIssues geometryIssues;
                EXPECT_TRUE(QelShader_upload(shader, method, context, &geometryIssues))
                    << method << geometryIssues.description();
                EXPECT_EQ(QelShader_getExpectedOutputPrimitiveCount(shader, method), 2u);
            }
        });
    }
}

TEST(BuiltInShaders, UniformValuesOfTheMakers)
{
    HeldImage rectangle(rectangleImage(256, 128, filled(256, 128, {0, 0, 0, 255})));
    // The rectangle makers hold the image's size in pixels; they make nothing for no image.
    for (QelShader made : {QelShader_makeGlTextureRectangleShader(rectangle, 1),
                           QelShader_makeGlTextureRectangleAlphaPassthruShader(rectangle, true)}) {
        HeldShader shader(made);
        ASSERT_NE(uniform(shader, "textureSize"), nullptr);
        EXPECT_EQ(uniform(shader, "textureSize")->value.point2d.x, 256.0f);
        EXPECT_EQ(uniform(shader, "textureSize")->value.point2d.y, 128.0f);
        EXPECT_EQ(uniform(shader, "texture")->value.image, rectangle.value);
    }
    EXPECT_EQ(QelShader_makeGlTextureRectangleShader(nullptr, 1), nullptr);
    EXPECT_EQ(QelShader_makeGlTextureRectangleAlphaPassthruShader(nullptr, false), nullptr);
    // The 2D makers store no image as it is.
    HeldShader unlit(QelShader_makeUnlitImageShader(nullptr, 0.25));
    EXPECT_EQ(uniform(unlit, "texture")->value.image, nullptr);
    EXPECT_EQ(uniform(unlit, "alpha")->value.real, 0.25);
    EXPECT_EQ(uniform(unlit, "blah")->value.color.a, 42.0f);

    // Sharpness and roundness are clamped to 0..1, the aspect is not; colours are premultiplied.
    HeldShader circle(QelShader_makeUnlitCircleShader(color(1, 1, 1, 0.5), 2));
    EXPECT_EQ(uniform(circle, "sharpness")->value.real, 1.0);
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
    EXPECT_EQ(uniform(track, "progress")->value.real, 2.0);

    // The checkmark ignores its second colour and its number.
    HeldShader a(QelShader_makeUnlitCheckmarkShader(kRed, color(0, 1, 0, 1), 1));
    HeldShader b(QelShader_makeUnlitCheckmarkShader(kRed, color(0, 0, 1, 0), 99));
    ASSERT_EQ(a->uniformsCount, b->uniformsCount);
    EXPECT_EQ(memcmp(&uniform(a, "color")->value, &uniform(b, "color")->value, sizeof(QelShaderUniformValue)), 0);

    // The default shader stands in for no shader.
    EXPECT_EQ(QelShader_make_QelShader(nullptr), QelShader_makeDefaultShader());
    EXPECT_EQ(QelShader_make_QelShader(a), a.value);
}

TEST(BuiltInShaders, UnlitRedIsRedEverywhere)
{
    HeldImage image(QelImage_makeColorImage(kRed, 64, 64));
    ASSERT_NE(image.value, nullptr);
    EXPECT_EQ(image->glInternalFormat, (uint32_t)GL_RGBA);
    EXPECT_EQ(gltest::countOther(bgraOf(image), 0, 0, 255, 255), 0u);
    // Premultiplied: half-transparent red is stored as half red.
    HeldImage half(QelImage_makeColorImage(color(1, 0, 0, 0.5), 2, 2));
    EXPECT_EQ(bgraOf(half), filled(2, 2, {0, 0, 128, 128}));
}

TEST(BuiltInShaders, PassthroughCopiesKeepOrFlipTheRows)
{
    const std::vector<uint8_t> bottom = {10, 20, 30, 255}, top = {40, 50, 60, 128};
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
        EXPECT_EQ(pixelAt(bgraOf(image), size, c.x, c.y), c.expected);
    }
}
