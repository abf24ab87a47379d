// Built-in shaders: frosted glass, which distorts and tints what is already drawn behind it.

#include "type/QelShaderShaders.h"

#include "type/QelShaderInternal.hh"

namespace {

// Each of `iterations` samples moves the noise by one along x and reads the colour behind the
// fragment (colorBuffer, over the viewport) at the noise's offset: red a little less far and
// blue a little farther than green, by the chromatic aberration. The mean is tinted by `color`
// in straight colour (a transparent mean has nothing to tint) and premultiplied again. The point
// and line text (P) names the geometry stage's other varyings and writes `color` first.
#define QEL_FROSTED_GLASS_TEXT(declarations, start)                                                  \
    "#version 120\n"                                                                                 \
    "include(QelGlslAlpha)\n"                                                                        \
    "include(noise3D)\n"                                                                             \
    "uniform sampler2D colorBuffer;\n"                                                               \
    "uniform vec2 viewportSize;\n"                                                                   \
    "uniform vec4 color;\n"                                                                          \
    "uniform float aspectRatio;\n"                                                                   \
    "uniform vec2 noisePosition;\n"                                                                  \
    "uniform float noiseTime;\n"                                                                     \
    "uniform float noiseAmount;\n"                                                                   \
    "uniform float noiseScale;\n"                                                                    \
    "uniform float chromaticAberration;\n"                                                           \
    "uniform int iterations;\n"                                                                      \
    "uniform int levels;\n"                                                                          \
    "uniform float roughness;\n"                                                                     \
    "uniform float spacing;\n"                                                                       \
    "varying vec4 fragmentTextureCoordinate;\n" declarations                                         \
    "void main()\n"                                                                                  \
    "{\n" start                                                                                      \
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"                                                    \
    "\tvec2 vtc = gl_FragCoord.xy / viewportSize;\n"                                                 \
    "\tvec4 acc = vec4(0.0);\n"                                                                      \
    "\tint samples = iterations < 1 ? 1 : iterations;\n"                                                          \
    "\tfor (int i = 0; i < samples; ++i) {\n"                                                        \
    "\t\tvec3 nc = vec3(uv.x - 0.5 + noisePosition.x + float(i), (uv.y - 0.5 + noisePosition.y) / aspectRatio, "  \
    "noiseTime);\n"                                                                                  \
    "\t\tnc.xy *= noiseScale;\n"                                                                     \
    "\t\tvec2 off = snoise3D2DFractal(nc, levels, roughness, spacing) * noiseAmount;\n"              \
    "\t\tacc += QelGlsl_sample(colorBuffer, vtc + off * (1.0 - chromaticAberration / 3.0)) * vec4(1.0, 0.0, 0.0, 1.0 / 3.0);\n" \
    "\t\tacc += QelGlsl_sample(colorBuffer, vtc + off) * vec4(0.0, 1.0, 0.0, 1.0 / 3.0);\n"          \
    "\t\tacc += QelGlsl_sample(colorBuffer, vtc + off * (1.0 + chromaticAberration / 3.0)) * vec4(0.0, 0.0, 1.0, 1.0 / 3.0);\n" \
    "\t}\n"                                                                                          \
    "\tvec4 c = acc / float(samples);\n"                                                             \
    "\tif (c.a > 0.0)\n"                                                                             \
    "\t\tc.rgb /= c.a;\n"                                                                            \
    "\tc *= color;\n"                                                                                \
    "\tc.rgb = clamp(c.rgb, 0.0, 1.0);\n"                                                            \
    "\tc.rgb *= c.a;\n"                                                                              \
    "\tgl_FragColor = c;\n"                                                                          \
    "}\n"

// The two arguments land inside the shared text: the varyings among the declarations, the
// statements at the top of main. The early write of color never reaches the screen, since main
// ends by assigning gl_FragColor again from the tinted mean.
const char *const frostedGlassFragmentShaderSourceForGeometry =
    QEL_FROSTED_GLASS_TEXT("varying vec4 vertexPosition;\n"
                           "varying mat3 vertexPlaneToWorld;\n",
                           "\tvertexPosition;\n"
                           "\tvertexPlaneToWorld;\n"
                           "\tgl_FragColor = color;\n");
// Each iteration reads the background three times and keeps one channel of each read, so each read
// carries a third of its alpha: over an opaque background the three add up to 1, and dividing the
// sum by the sample count gives a mean whose alpha is still 1.
const char *const frostedGlassFragmentShaderSource = QEL_FROSTED_GLASS_TEXT("", "");

#undef QEL_FROSTED_GLASS_TEXT

// The vertex text of the point and line programs: the world-space position (no camera
// matrix) for the geometry stage; `normal` is declared and not used.
const char *const frostedGlassVertexShaderSourceForGeometry =
    QEL_WORLD_POSITION_FOR_GEOMETRY_VERTEX_TEXT("attribute vec4 normal;\n");

}  // namespace

// The setter below leaves colorBuffer, viewportSize and aspectRatio alone. They need values from
// elsewhere before a draw, because the fragment text samples the first and divides by the other
// two.
QelShader QelShader_makeFrostedGlassShader(void)
{
    QelShader shader = QelShader_make("Frosted Glass Shader");
    qel::shader::addPointAndLinePrograms(shader, frostedGlassVertexShaderSourceForGeometry,
                                         frostedGlassFragmentShaderSourceForGeometry);
    // Triangles take the text without the geometry varyings: in GLSL 1.20 a varying that a
    // fragment shader reads must be written by the stage before it.
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, frostedGlassFragmentShaderSource);
    // The output alpha is the background mean's alpha times the tint's, so it can be below 1 even
    // where the geometry itself is solid.
    shader->isTransparent = true;
    return shader;
}

void QelShader_setFrostedGlassShaderValues(QelShader shader, QelColor color, QelReal brightness,
                                           QelPoint2d noisePosition, QelReal noiseTime, QelReal noiseAmount,
                                           QelReal noiseScale, QelReal chromaticAberration, QelInteger levels,
                                           QelReal roughness, QelReal spacing, QelInteger iterations)
{
    // Brightness scales the colour but not the opacity, and the product may exceed 1 because the
    // fragment text clamps only after tinting. With grey 0.5 and brightness 3 the tint is 1.5: a
    // background of 0.4 becomes 0.6, and one of 0.8 gives 1.2, which is clamped to 1.
    QelPoint4d tint = {(float)(color.r * brightness), (float)(color.g * brightness), (float)(color.b * brightness),
                       color.a};
    QelShader_setUniform_QelPoint4d(shader, "color", tint);
    // Added to the coordinate before the multiplication by noiseScale, so a given position shifts
    // the pattern equally far across the surface at any scale.
    QelShader_setUniform_QelPoint2d(shader, "noisePosition", qel::shader::textureCoordinateOf(noisePosition));
    // The noise's third coordinate, which noiseScale does not touch: changing it alters the
    // pattern in place instead of sliding it.
    QelShader_setUniform_QelReal(shader, "noiseTime", noiseTime);
    // The offset is added to a coordinate that runs from 0 to 1 over the viewport, so the same
    // amount displaces by more pixels in a larger viewport.
    QelShader_setUniform_QelReal(shader, "noiseAmount", qel::shader::noiseAmountOf(noiseAmount));
    // The reciprocal makes a larger scale give larger features, and a divisor of 0 would make the
    // uniform infinite. The step between iterations is scaled too: a scale of 4 sends 0.25, so
    // successive samples lie 0.25 apart in the noise.
    QelShader_setUniform_QelReal(shader, "noiseScale", 1 / QelReal_makeNonzero(noiseScale));
    // At 0 the three channels coincide. At the upper limit of 2 red moves by 1/3 of the offset and
    // blue by 5/3; from 3 on, red would stop or move the opposite way, and a negative value would
    // swap the roles of red and blue.
    QelShader_setUniform_QelReal(shader, "chromaticAberration", QelReal_clamp(chromaticAberration, 0, 2));
    // The count has no upper limit here, and the cost grows with it: 10 iterations mean 10 fractal
    // noise evaluations and 30 texture reads for each fragment.
    QelShader_setUniform_QelInteger(shader, "iterations", iterations < 1 ? 1 : iterations);
    // Main hands levels straight to the fractal noise without a lower bound of its own, unlike
    // iterations, so the minimum of 1 is applied here.
    QelShader_setUniform_QelInteger(shader, "levels", levels < 1 ? 1 : levels);
    QelShader_setUniform_QelReal(shader, "roughness", roughness);
    QelShader_setUniform_QelReal(shader, "spacing", spacing);
}
