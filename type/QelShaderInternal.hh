#pragma once

// What the shader's source files share, and the hooks of its tests. Not for other modules.

#include "type/QelShader.h"
#include "type/QelTime.h"
#include "platform/QelDispatch.hh"

#include <map>
#include <string>

namespace qel::shader {

// Registers the include texts the shaders name (QelShaderIncludes.cc), once; every shader's
// making calls it.
void registerIncludes();

// The program of a method: triangles for the triangle methods, lines for the line methods,
// points for everything else.
QelShaderProgram &programOf(QelShader shader, QelMesh_ElementAssemblyMethod method);

// The method's name for messages: its constant name, or its number for a value outside the
// enumeration.
std::string methodName(QelMesh_ElementAssemblyMethod method);

// Uploads the method's program (the caller holds the shader's lock); true when it is linked.
// Without image uniforms a linked program is reused as it is. With images bound, its texts
// are rewritten and built again when the texture targets of the bound images (or the sources)
// differ from those it was built for; the pool hands back the stages and programs it built
// before, so this makes no new GL objects for targets seen before (while the pool keeps them:
// those that nobody holds are kept up to a limit, platform/gl/QelGlProgram.hh).
bool ensureUploaded(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                    QelShaderIssues *issues);

// The uniform types, as the type texts name them.
enum class UniformKind {
    Image,
    Boolean,
    Integer,
    Real,
    Point2d,
    Point3d,
    Point4d,
    Color,
    ListBoolean,
    ListInteger,
    ListReal,
    ListPoint2d,
    ListPoint3d,
    ListPoint4d,
    ListColor,
    Mat2,
    Mat3,
    Mat4,
    Unknown,  // a type text of none of the above
};
UniformKind uniformKind(QelText type);
// Whether values of the type hold a reference: images, lists (every type beginning with
// "QelList_") and matrices.
bool isRetainedType(QelText type);

// The used-image table of the macro rewrite, by image name: the texture target the image was
// rewritten for, and whether a one-argument form (IMG_THIS_PIXEL, IMG_THIS_NORM_PIXEL) sampled
// it as a rectangle texture, whose declaration then brings `uniform vec2 _name_imgNormScale`
// with it (the image's size, which turns the fragment's 0..1 coordinate into its pixel).
struct UsedImage {
    GLenum target;
    bool scalesNormCoordinate;
};
using UsedImages = std::map<std::string, UsedImage>;

// Rewrites the image macros and declarations of a stage text in place (QelShader.h). Problems
// go to `issues` without a line (or are logged); the rewriting goes on after each.
void replaceImageMacros(QelShader shader, std::string &source, QelShaderFile::Stage stage, QelShaderIssues *issues);

// The rewrite's bounds: it stops, with a reported problem, after this many rewrites in one
// text, when the text would grow by more than this many bytes, or when its searches and moves
// would read or move more than this many bytes in all, so that nested macros (whose names
// reappear in what each rewrite inserts, and each of whose rewrites moves the rest of the text)
// can neither grow a text without end nor take time that grows with its square. The image
// sizes (IMG_SIZE) are rewritten in one sweep, which neither grows the text nor counts here.
constexpr size_t kMaxImageMacroRewrites = 4096;
constexpr size_t kMaxImageMacroGrowth = 256 * 1024;
constexpr size_t kMaxImageMacroWork = 256 * 1024 * 1024;

// What one call of replaceImageMacros may still rewrite.
struct RewriteBudget {
    size_t rewrites = 0;
    size_t maxSize = 0;
    size_t work = 0;  // bytes read or moved so far
    bool stopped = false;
};

// The texture target the image bound to `name` has (the first image uniform of that name that
// holds an image), GL_TEXTURE_2D when none is bound.
GLenum boundImageTarget(QelShader shader, const std::string &name);

// --- What the built-in shaders share (QelShaderShaders.cc) ---------------------------------------

// The vertex text of point and line programs: hands the camera-space position and the
// texture coordinate on to a geometry stage (`positionForGeometry`, `textureCoordinateForGeometry`).
extern const char *const defaultVertexShaderSourceForGeometryShader;

// The vertex text of point and line programs that hand the geometry stage the world-space
// position (through `modelviewMatrix` only, no camera matrix) and the texture coordinate, with
// these attribute declarations besides `position` and `textureCoordinate`.
#define QEL_WORLD_POSITION_FOR_GEOMETRY_VERTEX_TEXT(attributes)                                      \
    "#version 120\n"                                                                                 \
    "include(QelGlslProjection)\n"                                                                   \
    "uniform mat4 modelviewMatrix;\n"                                                                \
    "attribute vec4 position;\n" attributes                                                          \
    "attribute vec4 textureCoordinate;\n"                                                            \
    "varying vec4 positionForGeometry;\n"                                                            \
    "varying vec4 textureCoordinateForGeometry;\n"                                                   \
    "void main()\n"                                                                                  \
    "{\n"                                                                                            \
    "\tpositionForGeometry = modelviewMatrix * position;\n"                                          \
    "\ttextureCoordinateForGeometry = textureCoordinate;\n"                                          \
    "\tgl_Position = QelGlsl_projectPosition(positionForGeometry);\n"                                \
    "}\n"

// Adds a point and a line program of the vertex text, the point or line geometry text and the
// fragment text, each expecting 2 output primitives per input one.
void addPointAndLinePrograms(QelShader shader, const char *vertexSource, const char *fragmentSource);

// The colour (42, 42, 42, 42) of the `blah` uniform that some texts write first.
QelColor blahColor();

// Scene coordinates (-1..1 across a quad) as texture coordinates (0..1), in single precision.
inline QelPoint2d textureCoordinateOf(QelPoint2d point)
{
    QelPoint2d p = {(point.x + 1) / 2, (point.y + 1) / 2};
    return p;
}

// The `noiseAmount` uniform of a user's noise amount: a tenth of it, none for a negative one.
inline QelReal noiseAmountOf(QelReal noiseAmount)
{
    return noiseAmount < 0 ? 0 : noiseAmount / 10;
}

}  // namespace qel::shader

// The gradient setters' first step: the strip image of the colours (uniform gradientStrip) and
// the counts inputColorCount (colours) and stripColorCount (texels), both set as reals.
void QelShader_setGradientStrip(QelShader shader, QelList_QelColor colors);

namespace qel::shader {

// The noise textures, made by the first activation that needs each (0 before).
GLuint perlinTexture();
GLuint gradTexture();

// Test hooks: the clocks that activation reads (NULL restores the real one): the elapsed
// time behind TIMEDELTA and the current time behind DATE.
void setElapsedTimeClock(double (*clock)(void));
void setCurrentTimeClock(QelTime (*clock)(void));

}  // namespace qel::shader

// The semaphore that guards QelShaderContextMap (made on first use).
qel::DispatchSemaphore *QelShaderContext_semaphore();

// The vertex text that QelShader_addSource stores when it is given none: it projects
// `position` through `modelviewMatrix` and the projection include, and hands the attribute
// `textureCoordinate` on as the varying `fragmentTextureCoordinate` (vec4) and its x and y as
// the varying `isf_FragNormCoord` (vec2) that IMG_THIS_PIXEL and IMG_THIS_NORM_PIXEL read.
extern const char *const QelShader_defaultVertexShaderSource;
