#pragma once

// QelShader: the port type of a GPU shader. A shader is a named, reference-counted record
// with up to three GLSL programs, one per input primitive (points, lines, triangles), and a
// table of named, typed uniform values that every activation uploads.
//
// Making and drawing with a shader:
//
//     QelShader shader = QelShader_make("Tint");
//     QelShader_retain(shader);
//     QelShader_addSource(shader, QelMesh_IndividualTriangles, NULL, NULL, fragmentText);
//     QelShader_setUniform_QelColor(shader, "tint", color);
//     QelGlContext_perform([&](QelGlContextObj context) {
//         GLint position, textureCoordinate;
//         QelGlProgram program;
//         if (QelShader_getAttributeLocations(shader, QelMesh_IndividualTriangles, context, &position,
//                                             NULL, NULL, NULL, &textureCoordinate)
//             && QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program)) {
//             ... set the drawing's own uniforms through `program`, draw ...
//             QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
//         }
//     });
//     QelShader_release(shader);
//
// Stage texts are GLSL 1.20 ("#version 120"). They may hold include lines (QelShaderFile.h)
// and the image macros: IMG_PIXEL(name, pixelCoordinate), IMG_NORM_PIXEL(name, normCoordinate),
// IMG_THIS_PIXEL(name), IMG_THIS_NORM_PIXEL(name) and IMG_SIZE(name), with the image declared
// by the comment "//uniform QelImage name;". Before a program is compiled its texts are
// rewritten for the texture target of the image bound to each name (2D or rectangle): the
// comment becomes "uniform sampler2D name;" or "uniform sampler2DRect name;" and the macros
// become calls of VVSAMPLER_2DBYPIXEL, VVSAMPLER_2DRECTBYPIXEL, VVSAMPLER_2DBYNORM,
// VVSAMPLER_2DRECTBYNORM (sampler, _name_imgRect, _name_imgSize, _name_flip, coordinate),
// texture2D (name, isf_FragNormCoord) or, for a rectangle texture, which is sampled in pixels,
// texture2DRect (name, isf_FragNormCoord * _name_imgNormScale), and _name_imgSize. The four
// functions come with the include line "include(QelGlslImageMacros)"; the text declares what it
// uses of the uniforms `uniform vec4 _name_imgRect; uniform vec2 _name_imgSize; uniform bool
// _name_flip;` (activation sets them) and, for the THIS_PIXEL forms, the varying
// `vec2 isf_FragNormCoord`, written by its vertex stage. `_name_imgNormScale` (the image's size
// for a rectangle texture, (1, 1) for a 2D one) is declared by the rewritten declaration of an
// image that a THIS_PIXEL form samples as a rectangle texture.
//
// The include texts the shaders name ("QelGlslProjection", "QelGlslAlpha", "QelGlslRandom",
// "hsl", "lighting", "noise3D", "trianglePoint", "triangleLine", "QelGlslImageMacros") are
// registered with the GL pool when the first shader is made.
//
// Uniforms that activation feeds when a program declares them: "perlinTexture" and
// "gradTexture" (sampler2D: 256 x 256 noise lookup textures), "colorBuffer" and "depthBuffer"
// (sampler2D: copies of the framebuffer being drawn into, taken at activation; the depth copy
// only when it has a single-sampled depth attachment), "TIMEDELTA" (float: seconds since the
// shader's previous activation), "DATE" (vec4: local year, month, day and seconds since
// midnight) and "FRAMEINDEX" (int: 0 at the first activation).
//
// Locking: every operation on a shader, except making, freeing, retain and release, the value
// forms and the coordinate functions, holds the shader's lock while it works. The lock is not
// recursive, and a successful QelShader_activate keeps it until QelShader_deactivate: between
// the two, the activating thread must not call another operation of that shader, and other
// threads that do wait.

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlPool.h"
#include "platform/gl/QelGlProgram.h"
#include "platform/gl/QelShaderFile.h"

#include "type/QelBoolean.h"
#include "type/QelColor.h"
#include "platform/QelHandles.h"
#include "type/QelInteger.h"
#include "type/QelMesh.h"
#include "type/QelPoint2d.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"
#include "type/QelReal.h"
#include "type/QelText.h"

#include "type/list/QelList_QelBoolean.h"
#include "type/list/QelList_QelColor.h"
#include "type/list/QelList_QelInteger.h"
#include "type/list/QelList_QelPoint2d.h"
#include "type/list/QelList_QelPoint3d.h"
#include "type/list/QelList_QelPoint4d.h"
#include "type/list/QelList_QelReal.h"

#include <stdbool.h>
#include <stdint.h>

#include <string>

struct json_object;

// What a program's linked texts were rewritten for (QelShader.cc; private).
struct QelShaderDerivation;

// One of the three programs of a shader. The stage and program names belong to the GL pool;
// the shader holds a reference to each it stores, so the pool keeps them while it lives.
struct QelShaderProgram {
    QelText vertexSource;                 // one reference held; NULL until sources are added
    GLuint vertexShaderName;              // 0 before the first upload
    QelText geometrySource;               // NULL or empty: no geometry stage
    GLuint geometryShaderName;
    uint32_t expectedOutputPrimitiveCount;  // primitives the geometry stage emits per input one; 1
    bool mayChangeOutputPrimitiveCount;     // stored and read back only
    QelText fragmentSource;               // NULL or empty: no fragment stage
    GLuint fragmentShaderName;
    QelGlProgram glProgram;               // programName 0 while not linked
    QelShaderDerivation *derivation;      // private
};

// A stored uniform value, laid out as its type (see the setters).
union QelShaderUniformValue {
    QelImage image;
    QelBoolean boolean;
    QelInteger integer;
    QelReal real;
    QelPoint2d point2d;
    QelPoint3d point3d;
    QelPoint4d point4d;
    QelColor color;     // premultiplied
    void *list;         // a QelList_... handle
    float *matrix;      // a heap-registered array of 4, 9 or 16 floats, column by column
    unsigned char bytes[16];
};
static_assert(sizeof(QelShaderUniformValue) == 16, "a uniform value is 16 bytes");

struct QelShaderUniform {
    QelText name;  // the GLSL identifier; one reference held
    QelText type;  // "QelReal", "QelImage", "QelList_QelColor", "mat4", ...; one reference held
    QelShaderUniformValue value;  // images, lists and matrices hold one reference
};

// The shader record. Read its fields; change them only through the functions below (the
// built-in shaders set objectScale and isTransparent right after making).
struct _QelShader {
    QelText name;  // used in messages, as the summary and as the programs' label
    QelShaderProgram pointProgram;     // points, and every method outside the enumeration
    QelShaderProgram lineProgram;      // individual lines and line strips
    QelShaderProgram triangleProgram;  // individual triangles, strips and fans
    QelShaderUniform *uniforms;        // in order of first setting; NULL while empty
    uint32_t uniformsCount;
    float objectScale;   // 1; a hint for the drawing code
    bool isTransparent;  // false
    QelImage colorBuffer;  // the colour copy of an activation; NULL outside one
    QelImage depthBuffer;  // the depth copy likewise
    uint64_t activationCount;   // successful activations: the source of FRAMEINDEX
    double lastActivationTime;  // elapsed time of the last successful activation, or 0
    qel::DispatchSemaphore *lock;  // a counting semaphore of 1 guarding the record
};
typedef struct _QelShader *QelShader;

QEL_C_BEGIN

// --- Making -----------------------------------------------------------------------------------

// A new shader without sources or uniforms, named by a copy of the text (NULL: ""), with no
// reference held: whoever keeps it retains it.
QelShader QelShader_make(const char *name);
// The heap's destroy function; not called directly.
void QelShader_free(void *shader);
void QelShader_retain(QelShader shader);
void QelShader_release(QelShader shader);

// The one default shader (a checkerboard), made on the first call and never freed.
QelShader QelShader_makeDefaultShader(void);

// --- Sources and program settings (NULL shaders do nothing and give 0 or false) ------------------

// Sets the sources of the method's program (QelMesh_getExpandedPrimitiveMode picks it). An
// empty (or NULL) vertex text stores the default vertex text; an empty geometry or fragment
// text keeps the stage the program had. A program that was linked already is rebuilt with
// new sources only while image uniforms are bound: give a shader all its sources before its
// first use.
void QelShader_addSource(QelShader shader, QelMesh_ElementAssemblyMethod method, const char *vertexSource,
                         const char *geometrySource, const char *fragmentSource);
void QelShader_setExpectedOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method, uint32_t count);
void QelShader_setMayChangeOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method, bool flag);
uint32_t QelShader_getExpectedOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method);
bool QelShader_getMayChangeOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method);
// Whether no program has a compiled fragment stage (true for a shader never uploaded).
bool QelShader_isTransformFeedback(QelShader shader);

// --- Value forms --------------------------------------------------------------------------------

// {"pointer": address} gives the shader at that address, with no reference added, only when it
// is a live shader record (a dead or foreign address is logged and gives NULL; 0 gives NULL),
// and never for values a runner in another process sent (logged, NULL); NULL gives NULL; any
// other JSON the default shader. The form is valid only in the process that wrote it.
QelShader QelShader_makeFromJson(struct json_object *json);
// {"pointer": address}; NULL for NULL.
struct json_object *QelShader_getJson(QelShader shader);
struct json_object *QelShader_getInterprocessJson(QelShader shader);
// NULL for text that is no JSON.
QelShader QelShader_makeFromString(const char *text);
char *QelShader_getString(QelShader shader);
char *QelShader_getInterprocessString(QelShader shader);
// A copy of the name; "(no shader)" for NULL.
char *QelShader_getSummary(QelShader shader);

// --- Coordinates (pure) -------------------------------------------------------------------------

// A scene size to a sampler size: size / 2.
double QelShader_samplerSizeFromQelSize(double size);
// A point in scene coordinates (x from -1 to 1 across the image's width) to 0..1 sampler
// coordinates of the image: (x / 2 + 0.5, y / 2 / (high / wide) + 0.5). A NULL image counts
// as square.
QelPoint2d QelShader_samplerCoordinatesFromQelCoordinates(QelPoint2d coordinates, QelImage image);
// A 0..1 point to pixels: (x * width, y * height).
QelPoint2d QelShader_samplerRectCoordinatesFromNormalizedCoordinates(QelPoint2d coordinates, int32_t width,
                                                                     int32_t height);

// --- Uniform values -----------------------------------------------------------------------------
//
// Each setter stores the value under the name (compared byte for byte), replacing a value the
// name had, of whatever type: images, lists and matrices are retained, and the value they
// replace is released once the shader's lock is given up. Colours are stored premultiplied by
// their alpha, and a colour list as a premultiplied copy. Lists are held, not copied: changes
// to them reach the next activation. Matrices are heap-registered arrays of floats, column
// by column (QelRegister). A NULL shader or name stores nothing.

void QelShader_setUniform_QelImage(QelShader shader, const char *name, QelImage value);
void QelShader_setUniform_QelBoolean(QelShader shader, const char *name, QelBoolean value);
void QelShader_setUniform_QelInteger(QelShader shader, const char *name, QelInteger value);
void QelShader_setUniform_QelReal(QelShader shader, const char *name, QelReal value);
void QelShader_setUniform_QelPoint2d(QelShader shader, const char *name, QelPoint2d value);
void QelShader_setUniform_QelPoint3d(QelShader shader, const char *name, QelPoint3d value);
void QelShader_setUniform_QelPoint4d(QelShader shader, const char *name, QelPoint4d value);
void QelShader_setUniform_QelColor(QelShader shader, const char *name, QelColor value);
void QelShader_setUniform_QelList_QelBoolean(QelShader shader, const char *name, QelList_QelBoolean value);
void QelShader_setUniform_QelList_QelInteger(QelShader shader, const char *name, QelList_QelInteger value);
void QelShader_setUniform_QelList_QelReal(QelShader shader, const char *name, QelList_QelReal value);
void QelShader_setUniform_QelList_QelPoint2d(QelShader shader, const char *name, QelList_QelPoint2d value);
void QelShader_setUniform_QelList_QelPoint3d(QelShader shader, const char *name, QelList_QelPoint3d value);
void QelShader_setUniform_QelList_QelPoint4d(QelShader shader, const char *name, QelList_QelPoint4d value);
void QelShader_setUniform_QelList_QelColor(QelShader shader, const char *name, QelList_QelColor value);
void QelShader_setUniform_mat2(QelShader shader, const char *name, float *value);
void QelShader_setUniform_mat3(QelShader shader, const char *name, float *value);
void QelShader_setUniform_mat4(QelShader shader, const char *name, float *value);

// The image stored under the name; NULL when there is none or the name holds another type.
// No reference is added.
QelImage QelShader_getUniform_QelImage(QelShader shader, const char *name);

// --- Upload and drawing (inside a QelGlContext_perform block of glContext) -----------------------

// Compiles and links the method's program if it is not linked yet (or, while image uniforms
// are bound, if it was linked for other texture targets), through the GL pool. Problems go to
// `issues` (or are logged). False when the program has no sources or does not build.
bool QelShader_upload(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                      QelShaderIssues *issues);

// Uploads the method's program as QelShader_upload (problems are logged) and writes the
// locations of its attributes "position", "normal", "tangent", "bitangent" and
// "textureCoordinate" (-1 for one it has not) through the pointers that are not NULL. False,
// with nothing written, when the program can't be had.
bool QelShader_getAttributeLocations(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                                     GLint *positionLocation, GLint *normalLocation, GLint *tangentLocation,
                                     GLint *bitangentLocation, GLint *textureCoordinateLocation);

// Makes the method's program current (unless this code made it current in the context last)
// and uploads every stored uniform and the built-in ones the program declares, images on
// texture units 0, 1, ... in the order of the uniform table, then the noise textures and the
// buffer copies. True with the linked program in *outProgram, keeping the shader's lock until
// QelShader_deactivate; false (logged, lock given back, nothing bound) when the method has no
// program.
bool QelShader_activate(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                        QelGlProgram *outProgram);

// After a successful activation with the same method and context: unbinds the texture units
// that activation bound, lets the buffer copies go and gives the shader's lock back.
void QelShader_deactivate(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext);

// --- The per-context current program --------------------------------------------------------------

// Makes the semaphore that guards QelShaderContextMap (and the map itself) if they do not
// exist yet. Everything that needs them calls it; calling it again does nothing.
void QelShaderContext_init(void);

// Forgets which program is current in the context and makes none current, so that the next
// activation binds its program again. Code that calls glUseProgram behind the shaders' back
// calls this. Runs GL calls: call it inside a perform block of that context.
void QelShader_resetContext(QelGlContextObj glContext);

QEL_C_END

#pragma GCC visibility push(default)

// A new shader named as the file, with the file's stage texts (their include lines expanded)
// as the sources of its triangle program; no reference held.
QelShader QelShader_makeFromFile(const QelShaderFile &shaderFile);

#pragma GCC visibility pop
