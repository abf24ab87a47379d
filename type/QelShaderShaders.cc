// Built-in shaders: the default (checkerboard) shader and the texts that built-in shaders share.

#include "QelShader.h"

#include "QelHeap.h"

#include <mutex>

namespace {

// The vertex text of point and line programs: hands the camera-space position and the
// texture coordinate on to a geometry stage.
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

// The geometry texts of point and line programs.
const char *const pointGeometryShaderSource = "#version 120\ninclude(trianglePoint)\n";
const char *const lineGeometryShaderSource = "#version 120\ninclude(triangleLine)\n";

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

const char *const checkerboardFragmentShaderSource =
    "#version 120\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "uniform vec4 blah;\n"
    "void main()\n"
    "{\n" QEL_CHECKERBOARD_BODY("") "}\n";

#undef QEL_CHECKERBOARD_BODY

QelColor blahColor()
{
    QelColor color = {42, 42, 42, 42};
    return color;
}

}  // namespace

QelShader QelShader_makeDefaultShader(void)
{
    static std::once_flag once;
    static QelShader defaultShader = nullptr;
    std::call_once(once, [] {
        QelShader shader = QelShader_make("Default Shader (Checkerboard)");
        QelShader_addSource(shader, QelMesh_Points, defaultVertexShaderSourceForGeometryShader,
                            pointGeometryShaderSource, checkerboardFragmentShaderSourceForGeometry);
        QelShader_setExpectedOutputPrimitiveCount(shader, QelMesh_Points, 2);
        QelShader_addSource(shader, QelMesh_IndividualLines, defaultVertexShaderSourceForGeometryShader,
                            lineGeometryShaderSource, checkerboardFragmentShaderSourceForGeometry);
        QelShader_setExpectedOutputPrimitiveCount(shader, QelMesh_IndividualLines, 2);
        QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, checkerboardFragmentShaderSource);
        QelShader_setUniform_QelColor(shader, "blah", blahColor());
        defaultShader = shader;

        const char *const file = "type/QelShaderShaders";
        const char *const function = "QelShader_makeDefaultShader";
        QelRegisterSingletonF(shader, file, __LINE__, function, "defaultShader");
        QelRegisterSingletonF(shader->name, file, __LINE__, function, "defaultShader->name");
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
            if (entry.geometry)
                QelRegisterSingletonF(entry.program.geometrySource, file, __LINE__, function, entry.geometry);
            QelRegisterSingletonF(entry.program.fragmentSource, file, __LINE__, function, entry.fragment);
        }
        QelRegisterSingletonF(shader->uniforms[0].name, file, __LINE__, function, "defaultShader->uniforms[0].name");
        QelRegisterSingletonF(shader->uniforms[0].type, file, __LINE__, function, "defaultShader->uniforms[0].type");
    });
    return defaultShader;
}
