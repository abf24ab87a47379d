#include "tests/gl/render/RenderTestSupport.h"
#include "tests/gl/shader/ShaderTestSupport.h"
#include "platform/gl/QelGlProgram.hh"

#include <gtest/gtest.h>

using namespace rendertest;

namespace {

const int kSize = 32;

// Draws the glass over the bound framebuffer's kSize x kSize viewport.
bool drawGlass(QelGlContextObj context, QelShader shader)
{
    return shadertest::drawQuad(context, shader, [](QelGlProgram program) {
        glUniform2f(QelGlProgram_getUniformLocation(program, "viewportSize"), kSize, kSize);
        glUniform1f(QelGlProgram_getUniformLocation(program, "aspectRatio"), 1);
    });
}

// Frosted glass drawn over what `background` draws into a kSize x kSize target, as BGRA bytes.
std::vector<uint8_t> drawOver(QelShader shader, const std::function<void()> &background)
{
    std::vector<uint8_t> bgra;
    perform([&](QelGlContextObj context) {
        shadertest::Target target(context, kSize, kSize);
        background();
        ASSERT_TRUE(drawGlass(context, shader));
        bgra = target.pixels();
    });
    return bgra;
}

void clearTo(float r, float g, float b, float a)
{
    glClearColor(r, g, b, a);
    glClear(GL_COLOR_BUFFER_BIT);
}

// White on the left half, opaque black on the right.
void halfWhite()
{
    clearTo(0, 0, 0, 1);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, kSize / 2, kSize);
    clearTo(1, 1, 1, 1);
    glDisable(GL_SCISSOR_TEST);
}

QelShader glass(QelColor tint, QelReal brightness, QelReal noiseAmount)
{
    QelShader shader = QelShader_makeFrostedGlassShader();
    QelShader_setFrostedGlassShaderValues(shader, tint, brightness, point(0, 0), 0, noiseAmount, 0.5, 1, 3, 0.5, 2,
                                          2);
    return shader;
}

}  // namespace

TEST(FrostedGlassShader, TintsWhatIsBehindIt)
{
    HeldShader red(glass(color(1, 0, 0, 1), 1, 5));
    EXPECT_EQ(gltest::countOther(drawOver(red, [] { clearTo(0.5f, 0.5f, 0.5f, 1); }), 0, 0, 128, 255), 0u);
    // Brightness scales the tint; the tint's alpha fades the result.
    HeldShader dim(glass(color(1, 1, 1, 0.5f), 0.5, 5));
    EXPECT_EQ(gltest::countOther(drawOver(dim, [] { clearTo(1, 1, 1, 1); }), 64, 64, 64, 128), 0u);
    // Over nothing it stays transparent.
    EXPECT_EQ(gltest::countOther(drawOver(red, [] {}), 0, 0, 0, 0), 0u);
}

TEST(FrostedGlassShader, NoiseDistortsWhatIsBehindIt)
{
    HeldShader clear(glass(color(1, 1, 1, 1), 1, 0));
    std::vector<uint8_t> background = drawOver(clear, halfWhite);
    ASSERT_EQ(background.size(), (size_t)kSize * kSize * 4);
    EXPECT_EQ(gltest::countOther(background, 255, 255, 255, 255), (size_t)kSize * kSize / 2);
    EXPECT_EQ(gltest::countOther(background, 0, 0, 0, 255), (size_t)kSize * kSize / 2);

    HeldShader frosted(glass(color(1, 1, 1, 1), 1, 5));
    std::vector<uint8_t> distorted = drawOver(frosted, halfWhite);
    ASSERT_EQ(distorted.size(), background.size());
    size_t moved = 0, fringed = 0;
    for (size_t i = 0; i < distorted.size(); i += 4) {
        moved += distorted[i + 1] != background[i + 1];
        fringed += distorted[i] != distorted[i + 2];  // red and blue sampled apart
        EXPECT_EQ(distorted[i + 3], 255);
    }
    EXPECT_GT(moved, (size_t)kSize);
    EXPECT_GT(fringed, 0u);
}
