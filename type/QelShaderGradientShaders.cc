// Built-in shaders: linear and radial gradients of a list of colours, drawn from a strip image
// of the colours that their setters build.

#include "type/QelShaderShaders.h"

#include "type/QelColorBytes.hh"
#include "type/QelImageColorDepth.h"
#include "type/QelShaderInternal.hh"

#include <stdint.h>
#include <stdlib.h>

namespace {

using qel::shader::noiseAmountOf;
using qel::shader::textureCoordinateOf;

// The gradient texts differ only in the position x along the gradient (0 at its start, 1 at its
// end). Both then ease between neighbouring colours, map x onto the centres of the strip's
// first and last texels and sample it there, and add the grain. x is clamped to 0..1 first,
// which changes no colour (beyond the end the last one stays) but keeps an infinite x (a
// vanishing radius) from becoming NaN; and a gradient of one colour (or none) has nothing to
// ease between.
#define QEL_GRADIENT_TEXT(declarations, position)                                                    \
    "#version 120\n"                                                                                 \
    "include(QelGlslAlpha)\n"                                                                        \
    "include(QelGlslRandom)\n"                                                                       \
    "uniform float inputColorCount;\n"                                                               \
    "uniform float stripColorCount;\n"                                                               \
    "uniform sampler2D gradientStrip;\n"                                                             \
    "uniform float noiseAmount;\n" declarations                                                      \
    "varying vec4 fragmentTextureCoordinate;\n"                                                      \
    "void main()\n"                                                                                  \
    "{\n"                                                                                            \
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n" position                                           \
    "\tx = clamp(x, 0.0, 1.0);\n"                                                                    \
    "\tif (inputColorCount > 1.0) {\n"                                                               \
    "\t\tx *= inputColorCount - 1.0;\n"                                                              \
    "\t\tx = floor(x) + smoothstep(0.0, 1.0, fract(x));\n"                                           \
    "\t\tx /= inputColorCount - 1.0;\n"                                                              \
    "\t}\n"                                                                                          \
    "\tfloat gradientWidth = (1.0 / stripColorCount) / 2.0;\n"                                       \
    "\tx = x * (1.0 - 2.0 * gradientWidth) + gradientWidth;\n"                                       \
    "\tvec4 color = QelGlsl_sample(gradientStrip, vec2(clamp(x, gradientWidth, 1.0 - gradientWidth), 0.5));\n" \
    "\tQelGlsl_discardInvisible(color.a);\n"                                                         \
    "\tcolor.rgb += (QelGlsl_random2D3D(uv) - 0.5) * noiseAmount;\n"                                 \
    "\tgl_FragColor = color;\n"                                                                      \
    "}\n"

// Along the line from start to end, the texture coordinate's height scaled by the aspect: the
// distance from the start of the coordinate's projection onto the line, over the line's length,
// and 0 before the start.
const char *const linearGradientFragmentShaderSource = QEL_GRADIENT_TEXT(
    "uniform vec2 start;\n"
    "uniform vec2 end;\n"
    "uniform float aspect;\n",
    "\tvec2 tc = vec2(uv.x, (uv.y - 0.5) * aspect + 0.5);\n"
    "\tvec2 along = end - start;\n"
    "\tfloat l2 = dot(along, along);\n"
    "\tvec2 projection = l2 == 0.0 ? tc : start + dot(tc - start, along) / l2 * along;\n"
    "\tfloat x = dot(projection - start, along) > 0.0 ? distance(start, projection) / distance(start, end) : 0.0;\n");

// Outwards from the centre, distances measured in the quad's own proportions; a radius of 0
// puts every fragment beyond it.
const char *const radialGradientFragmentShaderSource = QEL_GRADIENT_TEXT(
    "uniform vec2 center;\n"
    "uniform vec2 scale;\n"
    "uniform float radius;\n",
    "\tfloat x = radius > 0.0 ? distance(center * scale, uv * scale) / radius : 1.0;\n");

#undef QEL_GRADIENT_TEXT

// The texels of the strip: each neighbouring pair of colours gets 16, interpolated from the
// first of the pair, and the last colour one more. No colours give one transparent texel.
constexpr uint64_t kTexelsPerPair = 16;

QelShader makeGradientShader(const char *name, const char *fragmentSource)
{
    QelShader shader = QelShader_make(name);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, fragmentSource);
    return shader;
}

}  // namespace

void QelShader_setGradientStrip(QelShader shader, QelList_QelColor colors)
{
    uint64_t count = QelListGetCount_QelColor(colors);
    uint64_t texelCount = count == 0 ? 1 : (count - 1) * kTexelsPerPair + 1;
    uint8_t *texels = (uint8_t *)calloc(texelCount, 4);
    // Colour k with colour k + 1 (from 1); the last texel reads past the end of the list,
    // which gives the last colour again.
    for (uint64_t i = 0; texels && count > 0 && i < texelCount; ++i) {
        uint64_t k = i / kTexelsPerPair + 1;
        float s = (float)(i % kTexelsPerPair) / (float)kTexelsPerPair;
        QelColor c = QelColor_lerp(QelListGetValue_QelColor(colors, k), QelListGetValue_QelColor(colors, k + 1), s);
        qelPremultipliedBgra8Clamped(c, texels + i * 4);
    }
    // A strip wider than the largest texture is refused (and logged) by the image: no strip.
    uint32_t width = texelCount > UINT32_MAX ? UINT32_MAX : (uint32_t)texelCount;
    QelImage strip = QelImage_makeFromBuffer(texels, GL_BGRA, width, 1, QelImageColorDepth_8, free);
    QelShader_setUniform_QelImage(shader, "gradientStrip", strip);
    QelShader_setUniform_QelReal(shader, "inputColorCount", (QelReal)count);
    QelShader_setUniform_QelReal(shader, "stripColorCount", (QelReal)texelCount);
}

QelShader QelShader_makeLinearGradientShader(void)
{
    return makeGradientShader("Linear Gradient Shader", linearGradientFragmentShaderSource);
}

void QelShader_setLinearGradientShaderValues(QelShader shader, QelList_QelColor colors, QelPoint2d start,
                                             QelPoint2d end, QelReal aspect, QelReal noiseAmount)
{
    QelShader_setGradientStrip(shader, colors);
    QelShader_setUniform_QelPoint2d(shader, "start", textureCoordinateOf(start));
    QelShader_setUniform_QelPoint2d(shader, "end", textureCoordinateOf(end));
    QelShader_setUniform_QelReal(shader, "aspect", 1 / aspect);
    QelShader_setUniform_QelReal(shader, "noiseAmount", noiseAmountOf(noiseAmount));
}

QelShader QelShader_makeRadialGradientShader(void)
{
    return makeGradientShader("Radial Gradient Shader", radialGradientFragmentShaderSource);
}

void QelShader_setRadialGradientShaderValues(QelShader shader, QelList_QelColor colors, QelPoint2d center,
                                             QelReal radius, QelReal width, QelReal height, QelReal noiseAmount)
{
    QelPoint2d scale = {1, (float)(height / (float)width)};
    QelShader_setGradientStrip(shader, colors);
    QelShader_setUniform_QelPoint2d(shader, "center", textureCoordinateOf(center));
    QelShader_setUniform_QelReal(shader, "radius", radius > 0 ? radius / 2 : 0);
    QelShader_setUniform_QelPoint2d(shader, "scale", scale);
    QelShader_setUniform_QelReal(shader, "noiseAmount", noiseAmountOf(noiseAmount));
}
