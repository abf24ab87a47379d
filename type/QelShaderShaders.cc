// Built-in shaders: the default (checkerboard) shader, the unlit image, colour and shape
// shaders, and the texts that built-in shaders share.

#include "type/QelShaderShaders.hh"

#include "type/QelShaderInternal.hh"

#include "platform/QelHeap.h"

#include <mutex>

namespace qel::shader {

// The first stage for point and line programs. It hands the corner to the geometry stage in world
// space: modelviewMatrix takes it to camera space and cameraMatrixInverse takes it back out, while
// gl_Position gets the ordinary projected position. cameraMatrixInverse isn't declared here, so it
// has to come from the QelGlslProjection include. The ForGeometry varyings are one half of a pair:
// the geometry texts must read them by these exact names, and the fragment texts then read
// fragmentTextureCoordinate instead.
const char *const defaultVertexShaderSourceForGeometryShader =
    "#version 120\n"
    "include(QelGlslProjection)\n"
    "uniform mat4 modelviewMatrix;\n"
    "attribute vec4 position;\n"
    "attribute vec4 textureCoordinate;\n"
    "varying vec4 positionForGeometry;\n"
    "varying vec4 textureCoordinateForGeometry;\n"
    "void main()\n"
    "{\n"
    "\tpositionForGeometry = cameraMatrixInverse * modelviewMatrix * position;\n"
    "\ttextureCoordinateForGeometry = textureCoordinate;\n"
    "\tgl_Position = QelGlsl_projectPosition(modelviewMatrix * position);\n"
    "}\n";

namespace {

// The geometry texts of point and line programs.
const char *const pointGeometryShaderSource = "#version 120\ninclude(trianglePoint)\n";
// The whole body comes from the include. A bare include(...) isn't GLSL, so the text has to be
// expanded before a GLSL compiler sees it.
const char *const lineGeometryShaderSource = "#version 120\ninclude(triangleLine)\n";

}  // namespace

// Adds a point and a line program of the vertex text and a fragment text.
void addPointAndLinePrograms(QelShader shader, const char *vertexSource, const char *fragmentSource)
{
    // The texts go in stage order: vertex, geometry, fragment. All three are plain const char
    // pointers, so the compiler won't notice if two are swapped.
    QelShader_addSource(shader, QelMesh_Points, vertexSource, pointGeometryShaderSource, fragmentSource);
    // The count is given per mesh kind, so it must name the same kind as the source call above it.
    // If an included geometry text changes how many primitives it emits, the matching count here
    // has to change with it.
    QelShader_setExpectedOutputPrimitiveCount(shader, QelMesh_Points, 2);
    QelShader_addSource(shader, QelMesh_IndividualLines, vertexSource, lineGeometryShaderSource, fragmentSource);
    QelShader_setExpectedOutputPrimitiveCount(shader, QelMesh_IndividualLines, 2);
}

// The value for the "blah" uniform. The checkerboard and unlit image texts write it to
// gl_FragColor first and overwrite that before they end, so it never shows in a finished pixel.
QelColor blahColor()
{
    QelColor color = {42, 42, 42, 42};
    return color;
}

}  // namespace qel::shader

namespace {

using qel::shader::addPointAndLinePrograms;
using qel::shader::blahColor;
using qel::shader::defaultVertexShaderSourceForGeometryShader;

// The checkerboard: eight squares across, in two blends of the texture coordinate, with
// edges filtered over a pixel. The point and line text (A) names the geometry stage's other
// varyings and nudges the second edge; the triangle text (B) doesn't.
#define QEL_CHECKERBOARD_BODY(nudge)                                                                      \
    "\tgl_FragColor = blah;\n"                                                                            \
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"                                                         \
    "\tvec3 color0 = vec3(1.0 - uv.x, uv.y, 1.0);\n"                                                      \
    "\tvec3 color1 = vec3(0.75 - uv.x, uv.y - 0.25, 0.75);\n"                                             \
    "\tfloat frequency = 8.0;\n"                                                                          \
    "\tvec2 filterWidth = fwidth(uv) * frequency;\n"                                                      \
    "\tvec2 checkPos = fract(uv * frequency);\n"                                                          \
    "\tvec2 p = smoothstep(vec2(0.5), filterWidth + 0.5, checkPos) + (1.0 - smoothstep(vec2(0.0), "       \
    "filterWidth, checkPos" nudge "));\n"                                                                 \
    "\tgl_FragColor = vec4(mix(color0, color1, p.x * p.y + (1.0 - p.x) * (1.0 - p.y)), 1.0);\n"

// In each 1/8 step of the texture coordinate, p is 0 in the lower half and 1 in the upper half,
// per axis. The mix weight p.x * p.y + (1 - p.x) * (1 - p.y) is 1 where both agree and 0 where
// they differ, which makes the checks. With a tiny filter width, uv (0.1, 0.1) gives checkPos
// (0.8, 0.8), p (1, 1), weight 1 and so color1; uv (0.1, 0.01) gives checkPos (0.8, 0.08), p (1,
// 0), weight 0 and so color0.
const char *const checkerboardFragmentShaderSourceForGeometry =
    "#version 120\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "varying vec4 vertexPosition;\n"
    "varying mat3 vertexPlaneToWorld;\n"
    "uniform vec4 blah;\n"
    "void main()\n"
    "{\n"
    "\tvertexPosition;\n"
    "\tvertexPlaneToWorld;\n" QEL_CHECKERBOARD_BODY(" + 0.00001") "}\n";

// The triangle program has no geometry stage, so nothing would write vertexPosition or
// vertexPlaneToWorld; this text must not declare them.
const char *const checkerboardFragmentShaderSource =
    "#version 120\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "uniform vec4 blah;\n"
    "void main()\n"
    "{\n" QEL_CHECKERBOARD_BODY("") "}\n";

#undef QEL_CHECKERBOARD_BODY

}  // namespace

// Builds the shader on the first call and returns the same object from then on. Threads that
// arrive during the first call wait in call_once until it's complete. Since the object is shared,
// a uniform changed through one caller's reference changes for all of them. Nothing called inside
// the lambda may call this function again, because re-entering call_once on the same flag doesn't
// return.
QelShader QelShader_makeDefaultShader(void)
{
    static std::once_flag once;
    static QelShader defaultShader = nullptr;
    std::call_once(once, [] {
        QelShader shader = QelShader_make("Default Shader (Checkerboard)");
        addPointAndLinePrograms(shader, defaultVertexShaderSourceForGeometryShader,
                                checkerboardFragmentShaderSourceForGeometry);
        QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, checkerboardFragmentShaderSource);
        QelShader_setUniform_QelColor(shader, "blah", blahColor());
        // Other threads can't see this early: call_once lets them on to the return statement only
        // after the whole lambda, registrations included, has finished.
        defaultShader = shader;

        const char *const file = "type/QelShaderShaders";
        const char *const function = "QelShader_makeDefaultShader";
        // The static keeps the shader for the life of the process, so the object and the strings
        // it holds are each registered as singletons, with a label naming the expression. This
        // comes after the sources and the uniform are set, because the pointers are read out of
        // the finished shader. A further source or uniform on this shader needs its own
        // registration below.
        QelRegisterSingletonF(shader, file, __LINE__, function, "defaultShader");
        QelRegisterSingletonF(shader->name, file, __LINE__, function, "defaultShader->name");
        // Each row pairs a program, held by reference so that its own pointers are registered,
        // with the labels for its texts. The triangle row has a null geometry label because its
        // program was added without a geometry text.
        const struct {
            const QelShaderProgram &program;
            const char *vertex, *geometry, *fragment;
        } programs[] = {
            {shader->pointProgram, "defaultShader->pointProgram.vertexSource",
             "defaultShader->pointProgram.geometrySource", "defaultShader->pointProgram.fragmentSource"},
            {shader->lineProgram, "defaultShader->lineProgram.vertexSource",
             "defaultShader->lineProgram.geometrySource", "defaultShader->lineProgram.fragmentSource"},
            {shader->triangleProgram, "defaultShader->triangleProgram.vertexSource", nullptr,
             "defaultShader->triangleProgram.fragmentSource"},
        };
        for (const auto &entry : programs) {
            QelRegisterSingletonF(entry.program.vertexSource, file, __LINE__, function, entry.vertex);
            // A null label marks a stage that the program lacks, so there is no string to register
            // for it.
            if (entry.geometry)
                QelRegisterSingletonF(entry.program.geometrySource, file, __LINE__, function, entry.geometry);
            QelRegisterSingletonF(entry.program.fragmentSource, file, __LINE__, function, entry.fragment);
        }
        // "blah" is the only uniform set above, so index 0 covers it. Its name and its type are
        // separate strings and are registered one by one.
        QelRegisterSingletonF(shader->uniforms[0].name, file, __LINE__, function, "defaultShader->uniforms[0].name");
        QelRegisterSingletonF(shader->uniforms[0].type, file, __LINE__, function, "defaultShader->uniforms[0].type");
    });
    return defaultShader;
}

// A shader that is given comes back untouched; null becomes the shared checkerboard, which makes a
// missing shader visible instead of leaving the caller with null.
QelShader QelShader_make_QelShader(QelShader shader)
{
    return shader ? shader : QelShader_makeDefaultShader();
}

namespace {

// --- Image texts ---------------------------------------------------------------------------------

// The unlit image times `alpha`: the point and line text (P) names the geometry stage's other
// varyings, the triangle text (T) doesn't.
#define QEL_UNLIT_IMAGE_BODY                                                                         \
    "\tgl_FragColor = blah;\n"                                                                       \
    "\tvec4 color = QelGlsl_sample(texture, fragmentTextureCoordinate.xy) * alpha;\n"                \
    "\tQelGlsl_discardInvisible(color.a);\n"                                                         \
    "\tgl_FragColor = color;\n"
// This has to stay the first piece of each text, since GLSL wants #version before anything else.
// The QelGlslAlpha include supplies the sampling and discard functions that the body calls. The
// body scales all four channels by alpha, so with alpha 0.5 a sample of (0.8, 0.4, 0, 1) becomes
// (0.4, 0.2, 0, 0.5), as premultiplied colour needs. The discard test sees the alpha after that
// scaling, so fading counts towards it.
#define QEL_UNLIT_IMAGE_DECLARATIONS                                                                 \
    "#version 120\n"                                                                                 \
    "include(QelGlslAlpha)\n"                                                                        \
    "uniform sampler2D texture;\n"                                                                   \
    "uniform float alpha;\n"                                                                         \
    "uniform vec4 blah;\n"                                                                           \
    "varying vec4 fragmentTextureCoordinate;\n"

// Used with the point and line programs, whose geometry stage writes the two extra varyings. The
// bare statements in main mention them without using their values.
const char *const unlitImageFragmentShaderSourceForGeometry =
    QEL_UNLIT_IMAGE_DECLARATIONS
    "varying vec4 vertexPosition;\n"
    "varying mat3 vertexPlaneToWorld;\n"
    "void main()\n"
    "{\n"
    "\tvertexPosition;\n"
    "\tvertexPlaneToWorld;\n" QEL_UNLIT_IMAGE_BODY "}\n";

// The triangle version: the same declarations and body without the geometry stage's varyings, so
// both versions give the same colour for the same coordinate.
const char *const unlitImageFragmentShaderSource = QEL_UNLIT_IMAGE_DECLARATIONS "void main()\n"
                                                                                "{\n" QEL_UNLIT_IMAGE_BODY "}\n";

#undef QEL_UNLIT_IMAGE_BODY
#undef QEL_UNLIT_IMAGE_DECLARATIONS

// The image as it is, upright or upside down.
#define QEL_PASSTHRU_TEXT(coordinate)                                                                \
    "#version 120\n"                                                                                 \
    "include(QelGlslAlpha)\n"                                                                        \
    "uniform sampler2D texture;\n"                                                                   \
    "varying vec4 fragmentTextureCoordinate;\n"                                                      \
    "void main()\n"                                                                                  \
    "{\n"                                                                                            \
    "\tvec4 color = QelGlsl_sample(texture, " coordinate ");\n"                                      \
    "\tQelGlsl_discardInvisible(color.a);\n"                                                         \
    "\tgl_FragColor = color;\n"                                                                      \
    "}\n"
// There is no alpha uniform in these two texts, so their maker sets only "texture" and the sample
// is written out unscaled.
const char *const alphaPassthruFragmentShaderSource = QEL_PASSTHRU_TEXT("fragmentTextureCoordinate.xy");
// The flip mirrors y within 0..1, so 0.2 samples at 0.8; x is left alone.
const char *const alphaPassthruFlippedFragmentShaderSource =
    QEL_PASSTHRU_TEXT("vec2(fragmentTextureCoordinate.x, 1.0 - fragmentTextureCoordinate.y)");
#undef QEL_PASSTHRU_TEXT

// The same for rectangle textures, sampled in pixels.
const char *const rectangleFragmentShaderSource =
    "#version 120\n"
    "include(QelGlslAlpha)\n"
    "uniform sampler2DRect texture;\n"
    "uniform vec2 textureSize;\n"
    "uniform float alpha;\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "void main()\n"
    "{\n"
    "\tvec4 color = QelGlsl_sampleRect(texture, fragmentTextureCoordinate.xy * textureSize) * alpha;\n"
    "\tQelGlsl_discardInvisible(color.a);\n"
    "\tgl_FragColor = color;\n"
    "}\n";

// Rectangle textures are addressed in pixels, so the 0..1 coordinate is multiplied by textureSize:
// (0.5, 0.25) in a 640 by 480 image samples at (320, 120). The argument is pasted in front of "*
// textureSize" without parentheses, so it must be a single name or a constructor call; a bare sum
// would have only its last term scaled.
#define QEL_RECTANGLE_PASSTHRU_TEXT(coordinate)                                                      \
    "#version 120\n"                                                                                 \
    "include(QelGlslAlpha)\n"                                                                        \
    "uniform sampler2DRect texture;\n"                                                               \
    "uniform vec2 textureSize;\n"                                                                    \
    "varying vec4 fragmentTextureCoordinate;\n"                                                      \
    "void main()\n"                                                                                  \
    "{\n"                                                                                            \
    "\tvec4 color = QelGlsl_sampleRect(texture, " coordinate " * textureSize);\n"                    \
    "\tQelGlsl_discardInvisible(color.a);\n"                                                         \
    "\tgl_FragColor = color;\n"                                                                      \
    "}\n"
const char *const rectangleAlphaPassthruFragmentShaderSource =
    QEL_RECTANGLE_PASSTHRU_TEXT("fragmentTextureCoordinate.xy");
// The flip happens before the scaling, while y still runs from 0 to 1. In an image 480 high, y
// 0.25 becomes 0.75 and then pixel 360.
const char *const rectangleAlphaPassthruFlippedFragmentShaderSource =
    QEL_RECTANGLE_PASSTHRU_TEXT("vec2(fragmentTextureCoordinate.x, 1.0 - fragmentTextureCoordinate.y)");
#undef QEL_RECTANGLE_PASSTHRU_TEXT

// --- Colour texts --------------------------------------------------------------------------------

const char *const colorFragmentShaderSourceForGeometry =
    "#version 120\n"
    "uniform vec4 color;\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "varying vec4 vertexPosition;\n"
    "varying mat3 vertexPlaneToWorld;\n"
    "void main()\n"
    "{\n"
    "\tfragmentTextureCoordinate;\n"
    "\tvertexPosition;\n"
    "\tvertexPlaneToWorld;\n"
    "\tgl_FragColor = color;\n"
    "}\n";

// Reads no varyings at all, so it can be paired with the flat vertex text, which writes none.
const char *const colorFragmentShaderSource =
    "#version 120\n"
    "uniform vec4 color;\n"
    "void main()\n"
    "{\n"
    "\tgl_FragColor = color;\n"
    "}\n";

// The flat colour's triangles need no texture coordinate.
const char *const flatVertexShaderSource =
    "#version 120\n"
    "include(QelGlslProjection)\n"
    "uniform mat4 modelviewMatrix;\n"
    "attribute vec4 position;\n"
    "void main()\n"
    "{\n"
    "\tgl_Position = QelGlsl_projectPosition(modelviewMatrix * position);\n"
    "}\n";

// --- Shape texts ---------------------------------------------------------------------------------

const char *const circleFragmentShaderSource =
    "#version 120\n"
    "uniform vec4 color;\n"
    "uniform float sharpness;\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "void main()\n"
    "{\n"
    "\tfloat dist = distance(fragmentTextureCoordinate.xy, vec2(0.5, 0.5));\n"
    "\tfloat delta = fwidth(dist);\n"
    "\tgl_FragColor = mix(color, vec4(0.0), smoothstep(sharpness / 2.0 - delta, 1.0 - sharpness / 2.0 + delta, "
    "dist * 2.0));\n"
    "}\n";

// The checkmark: a closed polygon of six vertices, filled where a segment from (0, 0.5) to
// the fragment crosses its edges an odd number of times, with a thin outline.
const char *const checkmarkFragmentShaderSource =
    "#version 120 \n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "uniform vec4 color;\n"
    "const float lineThickness = 0.005;\n"
    "const vec4 lineColor = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "bool segmentsIntersect(vec2 p0, vec2 p1, vec2 p2, vec2 p3)\n"
    "{\n"
    "\tvec2 s1 = p1 - p0;\n"
    "\tvec2 s2 = p3 - p2;\n"
    "\tfloat den = -s2.x * s1.y + s1.x * s2.y;\n"
    "\tfloat s = (-s1.y * (p0.x - p2.x) + s1.x * (p0.y - p2.y)) / den;\n"
    "\tfloat t = (s2.x * (p0.y - p2.y) - s2.y * (p0.x - p2.x)) / den;\n"
    "\treturn s >= 0.0 && s <= 1.0 && t >= 0.0 && t <= 1.0;\n"
    "}\n"
    "float lineWeight(vec2 p1, vec2 p2, vec2 uv)\n"
    "{\n"
    "\tfloat a = length(p1 - uv);\n"
    "\tfloat b = length(p2 - uv);\n"
    "\tfloat c = length(p1 - p2);\n"
    "\tif (a >= c || b >= c)\n"
    "\t\treturn 0.0;\n"
    "\tfloat p = (a + b + c) / 2.0;\n"
    "\tfloat h = 2.0 / c * sqrt(max(p * (p - a) * (p - b) * (p - c), 0.0));\n"
    "\treturn mix(1.0, 0.0, smoothstep(0.5 * lineThickness, 1.5 * lineThickness, h));\n"
    "}\n"
    "void main()\n"
    "{\n"
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"
    "\tvec2 vertices[6];\n"
    "\tvertices[0] = vec2(0.0, 0.47);\n"
    "\tvertices[1] = vec2(0.175, 0.66);\n"
    "\tvertices[2] = vec2(0.37, 0.46);\n"
    "\tvertices[3] = vec2(0.82, 0.9);\n"
    "\tvertices[4] = vec2(1.0, 0.72);\n"
    "\tvertices[5] = vec2(0.37, 0.1);\n"
    "\tbool inside = false;\n"
    "\tfloat line = 0.0;\n"
    "\tfor (int i = 0; i < 6; ++i) {\n"
    "\t\tvec2 a = vertices[i];\n"
    "\t\tvec2 b = vertices[i == 5 ? 0 : i + 1];\n"
    "\t\tif (segmentsIntersect(vec2(0.0, 0.5), uv, a, b))\n"
    "\t\t\tinside = !inside;\n"
    "\t\tline = max(line, lineWeight(a, b, uv));\n"
    "\t}\n"
    "\tgl_FragColor = mix(inside ? color : vec4(0.0), lineColor, line);\n"
    "}\n";

// The distance field of the rounded rectangle over 0.25..0.75 (1 at its edge, in units of the
// corner's diameter), shared by the rectangle and the track.
#define QEL_ROUNDED_RECTANGLE_DISTANCE                                                               \
    "float roundedRectangleDistance(vec2 uv, out float diameter)\n"                                  \
    "{\n"                                                                                            \
    "\tfloat roundness2 = min(aspect, max(1.0 - sharpness, roundness));\n"                           \
    "\tdiameter = max(roundness2 / 2.0, 0.001);\n"                                                   \
    "\tfloat radius = diameter / 2.0;\n"                                                             \
    "\tvec2 r = vec2(radius / aspect, radius);\n"                                                    \
    "\tvec2 c = vec2(0.0);\n"                                                                        \
    "\tif (uv.x > 0.75 - r.x) {\n"                                                                   \
    "\t\tif (uv.y > 0.75 - r.y)\n"                                                                   \
    "\t\t\tc = vec2(0.75 - r.x, 0.75 - r.y);\n"                                                      \
    "\t\telse if (uv.y < 0.25 + r.y)\n"                                                              \
    "\t\t\tc = vec2(0.75 - r.x, 0.25 + r.y);\n"                                                      \
    "\t} else if (uv.x < 0.25 + r.x) {\n"                                                            \
    "\t\tif (uv.y > 0.75 - r.y)\n"                                                                   \
    "\t\t\tc = vec2(0.25 + r.x, 0.75 - r.y);\n"                                                      \
    "\t\telse if (uv.y < 0.25 + radius)\n"                                                           \
    "\t\t\tc = vec2(0.25 + r.x, 0.25 + r.y);\n"                                                      \
    "\t}\n"                                                                                          \
    "\tfloat dist;\n"                                                                                \
    "\tif (c.x > 0.0) {\n"                                                                           \
    "\t\tdist = distance((uv - c) * vec2(aspect, 1.0) + c, c) / diameter;\n"                         \
    "\t} else {\n"                                                                                   \
    "\t\tfloat f = 1.0 - (1.0 - sharpness) * (1.0 - sharpness);\n"                                   \
    "\t\tif (aspect < 1.0)\n"                                                                        \
    "\t\t\tf = 1.0 / f;\n"                                                                           \
    "\t\tfloat n = (uv.x - 0.5) * f;\n"                                                              \
    "\t\tif (uv.y < 0.5 + n)\n"                                                                      \
    "\t\t\tdist = uv.y > 0.5 - n ? (uv.x - (0.75 - r.x)) * aspect : (0.25 + r.y) - uv.y;\n"          \
    "\t\telse\n"                                                                                     \
    "\t\t\tdist = uv.y > 0.5 - n ? uv.y - (0.75 - r.y) : ((0.25 + r.x) - uv.x) * aspect;\n"          \
    "\t\tdist /= diameter;\n"                                                                        \
    "\t}\n"                                                                                          \
    "\treturn dist;\n"                                                                               \
    "}\n"

// The distance text uses sharpness, roundness and aspect as globals, so it has to come after their
// declarations. With aspect 2, sharpness 1 and roundness 0.5, the diameter is 0.25 and r is
// (0.0625, 0.125). At uv (0.75, 0.5) the distance is (0.75 - 0.6875) * 2 / 0.25 = 0.5, the
// midpoint of the smoothstep, so the colour is half faded there; at the centre it is negative, so
// the colour is full. Dividing delta by the diameter turns a pixel's width into the same units as
// the distance.
const char *const roundedRectangleFragmentShaderSource =
    "#version 120\n"
    "uniform vec4 color;\n"
    "uniform float sharpness;\n"
    "uniform float roundness;\n"
    "uniform float aspect;\n"
    "varying vec4 fragmentTextureCoordinate;\n" QEL_ROUNDED_RECTANGLE_DISTANCE
    "void main()\n"
    "{\n"
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"
    "\tfloat diameter;\n"
    "\tfloat dist = roundedRectangleDistance(uv, diameter);\n"
    "\tfloat delta = min(fwidth(uv.x), fwidth(uv.y)) / diameter / 2.0;\n"
    "\tgl_FragColor = mix(color, vec4(0.0), smoothstep(sharpness / 2.0 - delta, 1.0 - sharpness / 2.0 + delta, "
    "dist));\n"
    "}\n";

const char *const trackFragmentShaderSource =
    "#version 120\n"
    "uniform vec4 backgroundColor;\n"
    "uniform vec4 activeColor;\n"
    "uniform float sharpness;\n"
    "uniform float roundness;\n"
    "uniform float aspect;\n"
    "uniform bool isHorizontal;\n"
    "uniform float progress;\n"
    "varying vec4 fragmentTextureCoordinate;\n" QEL_ROUNDED_RECTANGLE_DISTANCE
    "void main()\n"
    "{\n"
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"
    "\tfloat diameter;\n"
    "\tfloat dist = roundedRectangleDistance(uv, diameter);\n"
    "\tfloat delta = fwidth(dist) / 2.0;\n"
    "\tif (delta > 0.1)\n"
    "\t\tdelta = 0.0;\n"
    "\tfloat val = isHorizontal ? uv.x : uv.y;\n"
    "\tval = (clamp(val, 0.25, 0.75) - 0.25) / 0.5;\n"
    "\tvec4 base = val < progress ? activeColor : backgroundColor;\n"
    "\tgl_FragColor = mix(base, vec4(0.0), smoothstep(sharpness / 2.0 - delta, 1.0 - sharpness / 2.0 + delta, "
    "dist));\n"
    "}\n";

#undef QEL_ROUNDED_RECTANGLE_DISTANCE

// Makes a shader with a program for individual triangles only; points and lines get none from
// here. The vertex and geometry texts are passed as null, so the fragment text must not rely on
// varyings that only the geometry stage writes. No uniforms are set: each caller sets them
// afterwards, under the names its text declares.
QelShader makeTriangleShader(const char *name, const char *fragmentSource)
{
    QelShader shader = QelShader_make(name);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, fragmentSource);
    return shader;
}

// Reads the image without a null check, so callers must have ruled out null first, as both
// rectangle makers do. The size is converted to float because it feeds a vec2 uniform.
QelPoint2d sizeOf(QelImage image)
{
    QelPoint2d size = {(float)image->pixelsWide, (float)image->pixelsHigh};
    return size;
}

}  // namespace

// Covers points, lines and triangles. The image is only handed on as a uniform, never read here,
// so neither null nor its texture target is checked. The text samples through sampler2D, so the
// image should be a GL_TEXTURE_2D one; makeImageShaderForTarget makes that choice from the image
// itself.
QelShader QelShader_makeUnlitImageShader(QelImage image, QelReal alpha)
{
    QelShader shader = QelShader_make("Image Shader (Unlit)");
    addPointAndLinePrograms(shader, defaultVertexShaderSourceForGeometryShader,
                            unlitImageFragmentShaderSourceForGeometry);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, unlitImageFragmentShaderSource);
    QelShader_setUniform_QelImage(shader, "texture", image);
    QelShader_setUniform_QelReal(shader, "alpha", alpha);
    QelShader_setUniform_QelColor(shader, "blah", blahColor());
    return shader;
}

// Flipping is settled here by choosing one of two texts, not by a uniform, so it can't be switched
// on the finished shader. Triangles only, and as above the image isn't checked.
QelShader QelShader_makeUnlitAlphaPassthruImageShader(QelImage image, bool flipped)
{
    QelShader shader =
        makeTriangleShader("Image Shader (Unlit, AlphaPassthru)",
                           flipped ? alphaPassthruFlippedFragmentShaderSource : alphaPassthruFragmentShaderSource);
    QelShader_setUniform_QelImage(shader, "texture", image);
    return shader;
}

// Returns null for a null image, because the size has to be read from it. Only triangles get a
// program.
QelShader QelShader_makeGlTextureRectangleShader(QelImage image, QelReal alpha)
{
    if (!image)
        return nullptr;
    QelShader shader = makeTriangleShader("Image Shader (GL_TEXTURE_RECTANGLE)", rectangleFragmentShaderSource);
    QelShader_setUniform_QelImage(shader, "texture", image);
    QelShader_setUniform_QelReal(shader, "alpha", alpha);
    // The size is taken once, at creation. If "texture" is later set to an image of another size,
    // "textureSize" must be set along with it, or the sampling covers the wrong area.
    QelShader_setUniform_QelPoint2d(shader, "textureSize", sizeOf(image));
    return shader;
}

// Returns null for a null image, like the maker with alpha. It needs textureSize as well, since
// the passthru texts also sample in pixels, but it sets no "alpha" because those texts declare
// none.
QelShader QelShader_makeGlTextureRectangleAlphaPassthruShader(QelImage image, bool flipped)
{
    if (!image)
        return nullptr;
    QelShader shader = makeTriangleShader("Image Shader (GL_TEXTURE_RECTANGLE, AlphaPassthru)",
                                          flipped ? rectangleAlphaPassthruFlippedFragmentShaderSource
                                                  : rectangleAlphaPassthruFragmentShaderSource);
    QelShader_setUniform_QelImage(shader, "texture", image);
    QelShader_setUniform_QelPoint2d(shader, "textureSize", sizeOf(image));
    return shader;
}

// Picks the maker whose sampler type matches the image's texture target. The result is null for a
// null image and for a target other than these two, so callers must be ready for that.
QelShader qel::shader::makeImageShaderForTarget(QelImage image, bool alphaPassthru, bool flipped)
{
    if (!image)
        return nullptr;
    // Without alphaPassthru the image is drawn at alpha 1 and flipped has no effect, because the
    // makers with an alpha take no such argument. The rectangle branch below works the same way.
    if (image->glTextureTarget == GL_TEXTURE_2D)
        return alphaPassthru ? QelShader_makeUnlitAlphaPassthruImageShader(image, flipped)
                             : QelShader_makeUnlitImageShader(image, 1);
    if (image->glTextureTarget == GL_TEXTURE_RECTANGLE)
        return alphaPassthru ? QelShader_makeGlTextureRectangleAlphaPassthruShader(image, flipped)
                             : QelShader_makeGlTextureRectangleShader(image, 1);
    return nullptr;
}

// The triangle program gets its own vertex text, which writes no texture coordinate, because its
// fragment text reads none. The point and line programs keep the shared vertex text, since their
// geometry stage needs the world position and the coordinate. One "color" uniform serves all three
// programs.
QelShader QelShader_makeUnlitColorShader(QelColor color)
{
    QelShader shader = QelShader_make("Color Shader (Unlit)");
    addPointAndLinePrograms(shader, defaultVertexShaderSourceForGeometryShader, colorFragmentShaderSourceForGeometry);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, flatVertexShaderSource, nullptr,
                        colorFragmentShaderSource);
    QelShader_setUniform_QelColor(shader, "color", color);
    return shader;
}

// The fade runs over twice the distance from the centre (0.5, 0.5), between sharpness / 2 and 1 -
// sharpness / 2, widened by about a pixel at both ends. With sharpness 1 both limits meet at 0.5,
// a crisp circle of radius 0.25; with sharpness 0 the colour fades all the way from the centre to
// radius 0.5, the edge of the square. The same fragment text serves all three programs.
QelShader QelShader_makeUnlitCircleShader(QelColor color, QelReal sharpness)
{
    QelShader shader = QelShader_make("Circle Shader");
    addPointAndLinePrograms(shader, defaultVertexShaderSourceForGeometryShader, circleFragmentShaderSource);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, circleFragmentShaderSource);
    QelShader_setUniform_QelColor(shader, "color", color);
    // The clamp keeps the fade's limits in order. At sharpness 2 they would be 1 and 0, and
    // smoothstep is undefined when its lower limit isn't below the upper one.
    QelShader_setUniform_QelReal(shader, "sharpness", QelReal_clamp(sharpness, 0, 1));
    // At full sharpness the circle's diameter is 0.5, so it fills only the middle half of the
    // square; the rest is room for the soft edge.
    shader->objectScale = 0.5f;
    return shader;
}

QelShader QelShader_makeUnlitCheckmarkShader(QelColor color, QelColor, float)
{
    // For the outline, the text takes the triangle formed by an edge and the fragment, gets its
    // area from the three side lengths by Heron's formula, and uses its height over the edge as
    // the distance. A fragment at least an edge's length away from either end gets no line from
    // that edge.
    QelShader shader = makeTriangleShader("Checkmark Shader", checkmarkFragmentShaderSource);
    QelShader_setUniform_QelColor(shader, "color", color);
    // The polygon spans x from 0 to 1 and y from 0.1 to 0.9, so the mark uses the full square and
    // has no soft margin around it as the other shapes do.
    shader->objectScale = 1.0f;
    return shader;
}

// aspect is width over height: the text multiplies horizontal distances by it so that corners stay
// round on a stretched square. It is passed on unclamped and the text divides by it, so it must be
// above zero. Low sharpness also enlarges the corners, because the larger of roundness and 1 -
// sharpness is used; at aspect 1 and sharpness 0 all four corner centres meet at (0.5, 0.5) and
// the shape becomes a soft round spot.
QelShader QelShader_makeUnlitRoundedRectangleShader(QelColor color, QelReal sharpness, QelReal roundness,
                                                    QelReal aspect)
{
    QelShader shader = makeTriangleShader("Rounded Rectangle Shader", roundedRectangleFragmentShaderSource);
    QelShader_setUniform_QelColor(shader, "color", color);
    QelShader_setUniform_QelReal(shader, "sharpness", QelReal_clamp(sharpness, 0, 1));
    // The text further limits the rounding to aspect, so on a narrow shape the corner radius stops
    // at half the width. With aspect 0.5 and roundness 1, the diameter is 0.25 and r.x is 0.125 /
    // 0.5 = 0.25, exactly half of the 0.25..0.75 span.
    QelShader_setUniform_QelReal(shader, "roundness", QelReal_clamp(roundness, 0, 1));
    QelShader_setUniform_QelReal(shader, "aspect", aspect);
    // The rectangle lies between 0.25 and 0.75 on both axes, half the square each way; the margin
    // leaves space for the fade.
    shader->objectScale = 0.5f;
    return shader;
}

// Sharpness, roundness and aspect mean the same as for the plain rounded rectangle, because both
// texts share the distance function. The other uniforms choose between the two colours along one
// axis: x when isHorizontal is true, otherwise y.
QelShader QelShader_makeUnlitRoundedRectangleTrackShader(QelColor backgroundColor, QelColor activeColor,
                                                         QelReal sharpness, QelReal roundness, QelReal aspect,
                                                         QelBoolean isHorizontal, QelReal progress)
{
    QelShader shader = makeTriangleShader("Rounded Rectangle Track Shader", trackFragmentShaderSource);
    QelShader_setUniform_QelColor(shader, "backgroundColor", backgroundColor);
    QelShader_setUniform_QelColor(shader, "activeColor", activeColor);
    QelShader_setUniform_QelReal(shader, "sharpness", QelReal_clamp(sharpness, 0, 1));
    QelShader_setUniform_QelReal(shader, "roundness", QelReal_clamp(roundness, 0, 1));
    QelShader_setUniform_QelReal(shader, "aspect", aspect);
    QelShader_setUniform_QelBoolean(shader, "isHorizontal", isHorizontal);
    // Not clamped, and it needn't be: the text compares it with a position in 0..1, so a value
    // above 1 makes the whole track active and a negative one makes none of it active.
    QelShader_setUniform_QelReal(shader, "progress", progress);
    shader->objectScale = 0.5f;
    return shader;
}
