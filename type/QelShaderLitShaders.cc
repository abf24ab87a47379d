// Built-in shaders: a colour or an image lit by the lighting include, and an image lit with
// the highlight and the surface normal of two more images.

#include "type/QelShaderShaders.h"

#include "type/QelShaderInternal.hh"

namespace {

using qel::shader::addPointAndLinePrograms;
using qel::shader::blahColor;

// --- Vertex texts ----------------------------------------------------------------------------------

// The vertex text of the lit image shaders' point and line programs: like the geometry-feeding
// text of the unlit shaders, but the position handed on is in world space (no camera matrix).
const char *const lightingVertexShaderSourceForGeometry = QEL_WORLD_POSITION_FOR_GEOMETRY_VERTEX_TEXT(
    "attribute vec4 normal;\n"
    "attribute vec4 tangent;\n"
    "attribute vec4 bitangent;\n");

// The vertex texts of the lit triangle programs: the surface's position and its plane (tangent,
// minus bitangent, normal; each direction through the modelview matrix and normalized, a zero
// direction staying zero) for the lighting include. The lit colour's text has no texture
// coordinate: it names the varying once without writing it.
#define QEL_LIT_VERTEX_TEXT(textureAttribute, textureStatement)                                      \
    "#version 120\n"                                                                                 \
    "include(QelGlslProjection)\n"                                                                   \
    "uniform mat4 modelviewMatrix;\n"                                                                \
    "attribute vec4 position;\n"                                                                     \
    "attribute vec4 normal;\n"                                                                       \
    "attribute vec4 tangent;\n"                                                                      \
    "attribute vec4 bitangent;\n" textureAttribute                                                   \
    "varying vec4 vertexPosition;\n"                                                                 \
    "varying vec4 fragmentTextureCoordinate;\n"                                                      \
    "varying mat3 vertexPlaneToWorld;\n"                                                             \
    "vec3 QelGlsl_worldDirection(vec3 direction)\n"                                                  \
    "{\n"                                                                                            \
    "\tvec3 world = (modelviewMatrix * vec4(direction, 0.0)).xyz;\n"                                 \
    "\tfloat len = length(world);\n"                                                                 \
    "\treturn len > 0.0 ? world / len : vec3(0.0);\n"                                                \
    "}\n"                                                                                            \
    "void main()\n"                                                                                  \
    "{\n"                                                                                            \
    "\tvertexPosition = modelviewMatrix * position;\n"                                               \
    textureStatement                                                                                 \
    "\tvertexPlaneToWorld = mat3(QelGlsl_worldDirection(tangent.xyz), QelGlsl_worldDirection(-bitangent.xyz), "  \
    "QelGlsl_worldDirection(normal.xyz));\n"                                                         \
    "\tgl_Position = QelGlsl_projectPosition(vertexPosition);\n"                                     \
    "}\n"

const char *const lightingVertexShaderSource =
    QEL_LIT_VERTEX_TEXT("attribute vec4 textureCoordinate;\n", "\tfragmentTextureCoordinate = textureCoordinate;\n");
const char *const litColorVertexShaderSource = QEL_LIT_VERTEX_TEXT("", "\tfragmentTextureCoordinate;\n");

#undef QEL_LIT_VERTEX_TEXT

// --- Fragment texts --------------------------------------------------------------------------------

// Lights a surface of `base` (premultiplied) facing `normal` (in its tangent plane) with a
// highlight of `highlight` and `power`: ambient and diffuse light take the base's colour, the
// highlight the highlight's colour times its alpha.
#define QEL_LIT_COLOR_FUNCTION                                                                       \
    "vec4 QelGlsl_litColor(vec4 base, vec4 highlight, float power, vec3 normal)\n"                   \
    "{\n"                                                                                            \
    "\tvec3 ambient = vec3(0.0);\n"                                                                  \
    "\tvec3 diffuse = vec3(0.0);\n"                                                                  \
    "\tvec3 specular = vec3(0.0);\n"                                                                 \
    "\tcalculateLighting(power, normal, ambient, diffuse, specular);\n"                              \
    "\tambient *= base.rgb;\n"                                                                       \
    "\tdiffuse *= base.rgb;\n"                                                                       \
    "\tspecular *= highlight.rgb * highlight.a;\n"                                                   \
    "\treturn vec4(ambient + diffuse + specular, base.a);\n"                                         \
    "}\n"

const char *const litColorFragmentShaderSource =
    "#version 120\n"
    "include(lighting)\n"
    "uniform vec4 diffuseColor;\n"
    "uniform vec4 specularColor;\n"
    "uniform float specularPower;\n"
    "varying vec4 fragmentTextureCoordinate;\n" QEL_LIT_COLOR_FUNCTION
    "void main()\n"
    "{\n"
    "\tfragmentTextureCoordinate;\n"
    "\tgl_FragColor = diffuseColor;\n"
    "\tgl_FragColor = QelGlsl_litColor(diffuseColor, specularColor, specularPower, vec3(0.0, 0.0, 1.0));\n"
    "}\n";

#define QEL_LIT_IMAGE_DECLARATIONS                                                                   \
    "#version 120\n"                                                                                 \
    "include(QelGlslAlpha)\n"                                                                        \
    "include(lighting)\n"                                                                            \
    "varying vec4 fragmentTextureCoordinate;\n"                                                      \
    "uniform sampler2D texture;\n"                                                                   \
    "uniform float alpha;\n"
#define QEL_LIT_IMAGE_SAMPLE                                                                         \
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"                                                    \
    "\tvec4 color = QelGlsl_sample(texture, uv) * alpha;\n"                                          \
    "\tQelGlsl_discardInvisible(color.a);\n"

const char *const litImageFragmentShaderSource =
    QEL_LIT_IMAGE_DECLARATIONS
    "uniform vec4 specularColor;\n"
    "uniform float specularPower;\n" QEL_LIT_COLOR_FUNCTION
    "void main()\n"
    "{\n"
    "\tgl_FragColor = specularColor;\n" QEL_LIT_IMAGE_SAMPLE
    "\tgl_FragColor = QelGlsl_litColor(color, specularColor, specularPower, vec3(0.0, 0.0, 1.0));\n"
    "}\n";

// The highlight's colour and shininess (in alpha) and the surface normal come from images.
const char *const litImageDetailsFragmentShaderSource =
    QEL_LIT_IMAGE_DECLARATIONS
    "uniform sampler2D specularImage;\n"
    "uniform sampler2D normalImage;\n"
    "uniform vec4 blah;\n" QEL_LIT_COLOR_FUNCTION
    "void main()\n"
    "{\n"
    "\tgl_FragColor = blah;\n" QEL_LIT_IMAGE_SAMPLE
    "\tvec4 specularColor = texture2D(specularImage, uv);\n"
    "\tfloat specularPower = 1.0 / (1.0001 - specularColor.a);\n"
    "\tvec4 normalColor = texture2D(normalImage, uv);\n"
    "\tvec3 normal = normalize(vec3(normalColor.r * 2.0 - 1.0, normalColor.g * 2.0 - 1.0, normalColor.b));\n"
    "\tgl_FragColor = QelGlsl_litColor(color, specularColor, specularPower, normal);\n"
    "}\n";

#undef QEL_LIT_IMAGE_SAMPLE
#undef QEL_LIT_IMAGE_DECLARATIONS
#undef QEL_LIT_COLOR_FUNCTION

// The highlight's power of a shininess, in double precision.
QelReal specularPowerOf(QelReal shininess)
{
    return 1.0 / (1.0001 - shininess);
}

// A shader of the lit text for points, lines (through `geometryVertex`) and triangles
// (through `triangleVertex`).
QelShader makeLitShader(const char *name, const char *geometryVertex, const char *triangleVertex,
                        const char *fragment)
{
    QelShader shader = QelShader_make(name);
    addPointAndLinePrograms(shader, geometryVertex, fragment);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, triangleVertex, nullptr, fragment);
    return shader;
}

// A lit image shader of the fragment text with its `texture` and `alpha`.
QelShader makeLitImageShader(const char *name, const char *fragment, QelImage image, QelReal alpha)
{
    QelShader shader =
        makeLitShader(name, lightingVertexShaderSourceForGeometry, lightingVertexShaderSource, fragment);
    QelShader_setUniform_QelImage(shader, "texture", image);
    QelShader_setUniform_QelReal(shader, "alpha", alpha);
    return shader;
}

QelColor white()
{
    QelColor color = {1, 1, 1, 1};
    return color;
}

}  // namespace

QelShader QelShader_make_QelColor(QelColor color)
{
    return QelShader_makeLitColorShader(color, white(), 0.9);
}

QelShader QelShader_make_QelImage(QelImage image)
{
    return QelShader_makeLitImageShader(image, 1, white(), 0.9);
}

QelShader QelShader_makeLitColorShader(QelColor diffuseColor, QelColor highlightColor, QelReal shininess)
{
    QelShader shader = makeLitShader("Color Shader (Lit)", qel::shader::defaultVertexShaderSourceForGeometryShader,
                                     litColorVertexShaderSource, litColorFragmentShaderSource);
    QelShader_setUniform_QelColor(shader, "diffuseColor", diffuseColor);
    QelShader_setUniform_QelColor(shader, "specularColor", highlightColor);
    QelShader_setUniform_QelReal(shader, "specularPower", specularPowerOf(shininess));
    return shader;
}

QelShader QelShader_makeLitImageShader(QelImage image, QelReal alpha, QelColor highlightColor, QelReal shininess)
{
    if (!image)
        return nullptr;
    QelShader shader = makeLitImageShader("Image Shader (Lit)", litImageFragmentShaderSource, image, alpha);
    QelShader_setUniform_QelColor(shader, "specularColor", highlightColor);
    QelShader_setUniform_QelReal(shader, "specularPower", specularPowerOf(shininess));
    return shader;
}

QelShader QelShader_makeLitImageDetailsShader(QelImage image, QelReal alpha, QelImage specularImage,
                                              QelImage normalImage)
{
    if (!image || !specularImage || !normalImage)
        return nullptr;
    QelShader shader =
        makeLitImageShader("Image Details Shader (Lit)", litImageDetailsFragmentShaderSource, image, alpha);
    QelShader_setUniform_QelImage(shader, "specularImage", specularImage);
    QelShader_setUniform_QelImage(shader, "normalImage", normalImage);
    QelShader_setUniform_QelColor(shader, "blah", blahColor());
    return shader;
}
