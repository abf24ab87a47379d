#include "library/QelImageRenderer.hh"

#include "platform/QelApp.h"
#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/gl/QelGlProgram.hh"
#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.h"
#include "platform/gl/QelGl.hh"
#include "type/QelImage.hh"
#include "type/QelMesh.hh"
#include "type/QelShaderActivation.hh"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>

const char *const QelImageRenderer__moduleDetails =
    "{ \"title\" : \"QelImageRenderer\", \"dependencies\" : [ \"QelImage\", \"QelImageColorDepth\", \"QelShader\", "
    "\"QelGlContext\", \"QelGlPool\", \"OpenGL.framework\" ] }";

namespace {

const char *const kSource = "QelImageRenderer";

// The four corners as (x, y, z, w), then their texture coordinates as (s, t, 0, 0), in the
// order of a triangle strip over the viewport: (0, 0) at the bottom left.
const float quadData[32] = {
    -1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1,
    0,  0,  0, 0, 1, 0,  0, 0, 0,  1, 0, 0, 1, 1, 0, 0,
};
const GLsizeiptr kQuadBytes = sizeof quadData;
const GLintptr kTextureCoordinateOffset = 16 * sizeof(float);

const float unityMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// What every render shares. Read and written only while holding the GL context (inside
// perform), which makes its creation and deletion race-free; `made` is false before the first
// render and after the fini callback.
struct Shared {
    bool made = false;
    GLuint framebuffer = 0;
    GLuint vertexArray = 0;
    GLuint quadBuffer = 0;
    GLuint depthBuffer = 0;  // the renderbuffer of mesh renders, 0 until the first
    uint32_t depthWide = 0, depthHigh = 0;  // its storage's size (0 when it has none)
};
Shared shared;

// Makes the shared objects if they are not made; false (logged) when the quad buffer can't be
// had. Call inside perform.
bool ensureShared(QelGlContextObj context)
{
    if (shared.made)
        return true;
    GLuint quadBuffer = QelGlPool_use(context, QelGlPool_ArrayBuffer, (unsigned long)kQuadBytes);
    if (!quadBuffer) {
        QelLog(kSource, __LINE__, "QelImageRenderer_init", "Error: Couldn't get a buffer for the quad.");
        return false;
    }
    QelGlPool_retainF(quadBuffer, kSource, __LINE__, "QelImageRenderer_init");
    glNamedBufferSubData(quadBuffer, 0, kQuadBytes, quadData);
    glGenVertexArrays(1, &shared.vertexArray);
    glGenFramebuffers(1, &shared.framebuffer);
    shared.quadBuffer = quadBuffer;
    shared.made = true;
    glFlush();
    return true;
}

// The depth buffer of mesh renders with storage of the size; false (logged) when that can't be
// had. Call inside perform.
bool ensureDepthBuffer(QelGlContextObj context, uint32_t pixelsWide, uint32_t pixelsHigh, const char *function)
{
    if (!shared.depthBuffer)
        glGenRenderbuffers(1, &shared.depthBuffer);
    if (shared.depthWide == pixelsWide && shared.depthHigh == pixelsHigh)
        return true;
    _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this buffer's
    glBindRenderbuffer(GL_RENDERBUFFER, shared.depthBuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, (GLsizei)pixelsWide, (GLsizei)pixelsHigh);
    GLenum error = glGetError();
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (error != GL_NO_ERROR) {
        QelLog(kSource, __LINE__, function, "Error: Couldn't make a %ux%u depth buffer: %s.", pixelsWide, pixelsHigh,
               qel::gl::constantName(error).c_str());
        shared.depthWide = shared.depthHigh = 0;
        return false;
    }
    shared.depthWide = pixelsWide;
    shared.depthHigh = pixelsHigh;
    return true;
}

// The fixed GL state a render relies on, for the life of the object. A caller's own GL work in
// the context (its perform block, with the render inside it or before it) may leave any of it
// set: blending, a scissor box, culling, a stencil test, a colour mask, a polygon mode, a logic
// operation, rasterizer discard, the alpha test, clip distances, sRGB conversion, clamped
// fragment colours, primitive restart, depth clamping, polygon offset; for mesh renders also the
// depth function, mask and range and the front face. Each is set as the drawing needs it, and
// what was changed is put back as it was at the end. Quad renders draw without a depth test;
// mesh renders test depth with GL_LESS over the range 0..1, writing depth, with
// counterclockwise front faces.
class DrawState {
public:
    explicit DrawState(bool depthTest) : depthTest(depthTest)
    {
        static const GLint clipDistances = [] {
            GLint count = 0;
            glGetIntegerv(GL_MAX_CLIP_DISTANCES, &count);
            return std::clamp<GLint>(count, 0, kMostClipDistances);
        }();
        const Switch wanted[] = {
            {GL_BLEND, true, false},
            {GL_SCISSOR_TEST, true, false},
            {GL_CULL_FACE, false, false},
            {GL_STENCIL_TEST, false, false},
            {GL_COLOR_LOGIC_OP, false, false},
            {GL_RASTERIZER_DISCARD, false, false},
            {GL_ALPHA_TEST, false, false},
            {GL_FRAMEBUFFER_SRGB, false, false},
            {GL_PRIMITIVE_RESTART, false, false},
            {GL_PRIMITIVE_RESTART_FIXED_INDEX, false, false},
            {GL_DEPTH_TEST, false, depthTest},
            {GL_DEPTH_CLAMP, false, false},
            {GL_POLYGON_OFFSET_FILL, false, false},
        };
        static_assert(std::size(wanted) == kSwitches);
        for (const Switch &w : wanted)
            set(w);
        for (GLint i = 0; i < clipDistances; ++i)
            set({GLenum(GL_CLIP_DISTANCE0 + i), false, false});

        glGetBooleani_v(GL_COLOR_WRITEMASK, 0, colorMask);
        colorMaskChanged = !(colorMask[0] && colorMask[1] && colorMask[2] && colorMask[3]);
        if (colorMaskChanged)
            glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glGetIntegerv(GL_POLYGON_MODE, polygonMode);
        if (polygonMode[0] != GL_FILL || polygonMode[1] != GL_FILL)
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glGetIntegerv(GL_CLAMP_FRAGMENT_COLOR, &clampFragmentColor);
        if (clampFragmentColor != GL_FIXED_ONLY)
            glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_FIXED_ONLY);
        if (!depthTest)
            return;
        glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
        if (!depthMask)
            glDepthMask(GL_TRUE);
        glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
        if (depthFunction != GL_LESS)
            glDepthFunc(GL_LESS);
        glGetDoublev(GL_DEPTH_RANGE, depthRange);
        if (depthRange[0] != 0 || depthRange[1] != 1)
            glDepthRange(0, 1);
        glGetIntegerv(GL_FRONT_FACE, &frontFace);
        if (frontFace != GL_CCW)
            glFrontFace(GL_CCW);
        glGetIntegerv(GL_CULL_FACE_MODE, &cullFaceMode);  // the submeshes set their own
    }
    ~DrawState()
    {
        for (size_t i = 0; i < switchCount; ++i) {
            const Switch &s = switches[i];
            if (s.indexed)
                s.previous ? glEnablei(s.capability, 0) : glDisablei(s.capability, 0);
            else
                s.previous ? glEnable(s.capability) : glDisable(s.capability);
        }
        if (colorMaskChanged)
            glColorMaski(0, colorMask[0], colorMask[1], colorMask[2], colorMask[3]);
        if (polygonMode[0] != GL_FILL || polygonMode[1] != GL_FILL) {
            glPolygonMode(GL_FRONT, (GLenum)polygonMode[0]);
            glPolygonMode(GL_BACK, (GLenum)polygonMode[1]);
        }
        if (clampFragmentColor != GL_FIXED_ONLY)
            glClampColor(GL_CLAMP_FRAGMENT_COLOR, (GLenum)clampFragmentColor);
        if (!depthTest)
            return;
        if (!depthMask)
            glDepthMask(GL_FALSE);
        if (depthFunction != GL_LESS)
            glDepthFunc((GLenum)depthFunction);
        if (depthRange[0] != 0 || depthRange[1] != 1)
            glDepthRange(depthRange[0], depthRange[1]);
        if (frontFace != GL_CCW)
            glFrontFace((GLenum)frontFace);
        glCullFace((GLenum)cullFaceMode);
    }
    DrawState(const DrawState &) = delete;
    DrawState &operator=(const DrawState &) = delete;

private:
    // A capability: on or off, for the first draw buffer or viewport only (`indexed`) or as a
    // whole; `previous` is what it was.
    struct Switch {
        GLenum capability;
        bool indexed;
        bool wanted;
        bool previous = false;
    };
    static constexpr size_t kSwitches = 13;  // besides the clip distances
    static constexpr GLint kMostClipDistances = 8;

    // Sets the capability as wanted; one that was otherwise is kept, to be put back.
    void set(Switch s)
    {
        s.previous = s.indexed ? glIsEnabledi(s.capability, 0) : glIsEnabled(s.capability);
        if (s.previous == s.wanted)
            return;
        if (s.indexed)
            s.wanted ? glEnablei(s.capability, 0) : glDisablei(s.capability, 0);
        else
            s.wanted ? glEnable(s.capability) : glDisable(s.capability);
        switches[switchCount++] = s;
    }

    bool depthTest;
    Switch switches[kSwitches + kMostClipDistances];
    size_t switchCount = 0;
    GLboolean colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    bool colorMaskChanged = false;
    GLint polygonMode[2] = {GL_FILL, GL_FILL};
    GLint clampFragmentColor = GL_FIXED_ONLY;
    GLboolean depthMask = GL_TRUE;
    GLint depthFunction = GL_LESS;
    GLdouble depthRange[2] = {0, 1};
    GLint frontFace = GL_CCW;
    GLint cullFaceMode = GL_BACK;
};

// Which output a render draws into (the rule that chose it), and the output.
enum class OutputKind { Surface, Given, Rectangle, Pool };

struct Output {
    OutputKind kind = OutputKind::Pool;
    GLenum target = GL_TEXTURE_2D;
    GLenum internalFormat = GL_RGBA;
    GLuint texture = 0;
    QelIoSurfaceRef surface = nullptr;
};

// A new rectangle texture outside every pool; 0 (logged) when its storage can't be had.
GLuint makeRectangleTexture(QelGlContextObj context, GLenum internalFormat, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    const char *function = "QelImageRenderer_draw_internal";
    _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this texture's
    GLenum error = GL_NO_ERROR;
    GLuint texture = qel::gl::makeRectangleTexture(internalFormat, pixelsWide, pixelsHigh, &error);
    if (!texture)
        QelLog(kSource, __LINE__, function, "Error: Couldn't make a %ux%u rectangle texture: %s.", pixelsWide,
               pixelsHigh, qel::gl::constantName(error).c_str());
    return texture;
}

Output takeOutput(QelGlContextObj context, uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth,
                  bool useIoSurface, bool useRectangleTarget, uint32_t targetTexture)
{
    Output output;
    output.target = useRectangleTarget && !useIoSurface ? GL_TEXTURE_RECTANGLE : GL_TEXTURE_2D;
    output.internalFormat = QelImageColorDepth_getGlInternalFormat(GL_BGRA, colorDepth);
    if (useIoSurface) {
        // Drawn into a pool texture of its own and read from it into the surface, which so
        // needs no texture of its own.
        output.kind = OutputKind::Surface;
        output.internalFormat = GL_RGBA;
        output.surface =
            QelIoSurfacePool_use(context, (unsigned short)pixelsWide, (unsigned short)pixelsHigh, nullptr);
        if (output.surface) {
            output.texture = QelGlTexturePool_use(context, output.internalFormat, (unsigned short)pixelsWide,
                                                  (unsigned short)pixelsHigh, GL_BGRA);
            if (!output.texture) {
                QelIoSurfacePool_giveBack(output.surface);
                output.surface = nullptr;
            }
        }
    } else if (targetTexture) {
        output.kind = OutputKind::Given;
        output.texture = targetTexture;
    } else if (useRectangleTarget) {
        output.kind = OutputKind::Rectangle;
        output.texture = makeRectangleTexture(context, output.internalFormat, pixelsWide, pixelsHigh);
    } else {
        output.kind = OutputKind::Pool;
        output.texture = QelGlTexturePool_use(context, output.internalFormat, (unsigned short)pixelsWide,
                                              (unsigned short)pixelsHigh, GL_BGRA);
    }
    return output;
}

// Takes the output (and a depth buffer) off the shared framebuffer and unbinds it.
void detach(const Output &output)
{
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, output.target, 0, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Hands an output's pool texture back to the texture pool.
void releasePoolTexture(const Output &output, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    qel::gl::giveBackToPool(output.texture, output.internalFormat, pixelsWide, pixelsHigh);
}

// Gives an output up after a failed render: nothing of it is handed out.
void giveUp(Output &output, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    detach(output);
    switch (output.kind) {
    case OutputKind::Surface:
        QelIoSurfacePool_giveBack(output.surface);  // never published undrawn
        releasePoolTexture(output, pixelsWide, pixelsHigh);
        break;
    case OutputKind::Given:
        break;
    case OutputKind::Rectangle:
        glDeleteTextures(1, &output.texture);
        break;
    case OutputKind::Pool:
        releasePoolTexture(output, pixelsWide, pixelsHigh);
        break;
    }
    output.texture = 0;
    output.surface = nullptr;
}

// Sets the drawing's own uniforms of an activated program.
void setSceneUniforms(QelGlProgram program, const float *modelviewMatrix, const float *projectionMatrix,
                      uint32_t pixelsWide, uint32_t pixelsHigh)
{
    glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "projectionMatrix"), 1, GL_FALSE, projectionMatrix);
    glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "cameraMatrixInverse"), 1, GL_FALSE, unityMatrix);
    glUniform1i(QelGlProgram_getUniformLocation(program, "useFisheyeProjection"), 0);
    glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "modelviewMatrix"), 1, GL_FALSE, modelviewMatrix);
    GLint location = QelGlProgram_getUniformLocation(program, "aspectRatio");
    if (location != -1)
        glUniform1f(location, (float)pixelsWide / (float)pixelsHigh);
    location = QelGlProgram_getUniformLocation(program, "viewportSize");
    if (location != -1)
        glUniform2f(location, (float)pixelsWide, (float)pixelsHigh);
}

// The locations of the shader's "position" and "textureCoordinate" attributes in its triangle
// program (linking it if need be); false (logged) when it has no usable program or position.
bool attributeLocations(QelGlContextObj context, QelShader shader, GLint &position, GLint &textureCoordinate)
{
    position = -1;
    textureCoordinate = -1;
    if (QelShader_getAttributeLocations(shader, QelMesh_IndividualTriangles, context, &position, nullptr, nullptr,
                                        nullptr, &textureCoordinate) &&
        position >= 0)
        return true;
    QelLog(kSource, __LINE__, "QelImageRenderer_draw_internal", "Error: Failed to get attribute locations.");
    return false;
}

// Draws the shader into the output bound to the shared framebuffer; false (logged) when the
// shader can't be activated. Call inside perform, with the framebuffer bound and complete.
bool drawQuad(QelGlContextObj context, QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh, GLint position,
              GLint textureCoordinate)
{
    const char *function = "QelImageRenderer_draw_internal";
    QelGlProgram program{};
    if (!QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program)) {
        QelLog(kSource, __LINE__, function, "Shader activation failed.");
        return false;
    }
    glBindVertexArray(shared.vertexArray);
    setSceneUniforms(program, unityMatrix, unityMatrix, pixelsWide, pixelsHigh);

    glBindBuffer(GL_ARRAY_BUFFER, shared.quadBuffer);
    glEnableVertexAttribArray((GLuint)position);
    glVertexAttribPointer((GLuint)position, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    if (textureCoordinate != -1) {
        glEnableVertexAttribArray((GLuint)textureCoordinate);
        glVertexAttribPointer((GLuint)textureCoordinate, 4, GL_FLOAT, GL_FALSE, 16,
                              (const void *)kTextureCoordinateOffset);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (textureCoordinate != -1)
        glDisableVertexAttribArray((GLuint)textureCoordinate);
    glDisableVertexAttribArray((GLuint)position);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);

    QelShader_deactivate(shader, QelMesh_IndividualTriangles, context);
    return true;
}

const char *const kMeshFunction = "QelImageRenderer_renderMesh";

// Whether every submesh with vertices is on the GPU with buffers that fit its counts (logged when
// not).
bool meshIsDrawable(QelMesh mesh)
{
    for (uint32_t i = 0; i < mesh->submeshCount; ++i) {
        const QelSubmesh &submesh = mesh->submeshes[i];
        if (!submesh.vertexCount)
            continue;
        if (!submesh.combinedBuffer || (submesh.elementCount && !submesh.elementBuffer)) {
            QelLog(kSource, __LINE__, kMeshFunction, "Error: Submesh %u of the mesh isn't uploaded (QelMesh_upload).", i);
            return false;
        }
        if (!qel::mesh::buffersFit(submesh, kSource, __LINE__, kMeshFunction))
            return false;
    }
    return true;
}

// Draws one submesh with the shader's program for its method into the bound output; false
// (logged) when the shader can't draw it. Call inside perform.
bool drawSubmesh(QelGlContextObj context, QelShader shader, const QelSubmesh &submesh, const float *modelviewMatrix,
                 const float *projectionMatrix, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    QelMesh_ElementAssemblyMethod method = submesh.elementAssemblyMethod;
    GLint locations[5] = {-1, -1, -1, -1, -1};
    if (!QelShader_getAttributeLocations(shader, method, context, &locations[0], &locations[1], &locations[2],
                                         &locations[3], &locations[4]) ||
        locations[0] < 0) {
        const char *methodName = QelMesh_cStringForElementAssemblyMethod(method);
        QelLog(kSource, __LINE__, kMeshFunction,
               "Error: Failed to get attribute locations of '%s' for inputPrimitiveMode '%s'.",
               shader ? shader->name : "(no shader)", methodName ? methodName : "(unknown)");
        return false;
    }
    QelGlProgram program{};
    if (!QelShader_activate(shader, method, context, &program)) {
        QelLog(kSource, __LINE__, kMeshFunction, "Shader activation failed.");
        return false;
    }
    setSceneUniforms(program, modelviewMatrix, projectionMatrix, pixelsWide, pixelsHigh);
    GLint location = QelGlProgram_getUniformLocation(program, "primitiveHalfSize");
    if (location != -1)
        glUniform1f(location, (float)(submesh.primitiveSize / 2));

    glBindVertexArray(shared.vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, submesh.combinedBuffer);
    const uint64_t offsets[5] = {0, submesh.normalOffset, submesh.tangentOffset, submesh.bitangentOffset,
                                 submesh.textureCoordinateOffset};
    auto stride = (GLsizei)QelSubmesh_getStride(submesh);
    bool enabled[5] = {};
    for (int a = 0; a < 5; ++a)
        if (locations[a] >= 0 && (a == 0 || offsets[a])) {
            glEnableVertexAttribArray((GLuint)locations[a]);
            glVertexAttribPointer((GLuint)locations[a], 4, GL_FLOAT, GL_FALSE, stride, (const void *)offsets[a]);
            enabled[a] = true;
        }
    bool culled = QelMesh_getExpandedPrimitiveMode(method) == QelMesh_IndividualTriangles && submesh.faceCullingMode;
    if (culled) {
        glEnable(GL_CULL_FACE);
        glCullFace(submesh.faceCullingMode);
    }
    auto count = (GLsizei)QelSubmesh_getCompleteElementCount(submesh);
    if (count && submesh.elementCount) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, submesh.elementBuffer);
        glDrawElements(QelSubmesh_getGlMode(submesh), count, GL_UNSIGNED_INT, nullptr);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    } else if (count) {
        glDrawArrays(QelSubmesh_getGlMode(submesh), 0, count);
    }
    if (culled)
        glDisable(GL_CULL_FACE);
    for (int a = 0; a < 5; ++a)
        if (enabled[a])
            glDisableVertexAttribArray((GLuint)locations[a]);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    QelShader_deactivate(shader, method, context);
    return true;
}

// Draws every submesh of the mesh (depth is tested: DrawState); false (logged) at the first that
// can't be.
bool drawMesh(QelGlContextObj context, QelShader shader, QelMesh mesh, const float *modelviewMatrix,
              uint32_t pixelsWide, uint32_t pixelsHigh)
{
    // The scene: x from -1 to 1 across the width, y at the same scale, z towards the viewer.
    const float projectionMatrix[16] = {1, 0, 0, 0, 0, (float)pixelsWide / (float)pixelsHigh, 0, 0,
                                        0, 0, -1, 0, 0, 0, 0, 1};
    bool drawn = true;
    for (uint32_t i = 0; i < mesh->submeshCount && drawn; ++i)
        if (mesh->submeshes[i].vertexCount)
            drawn = drawSubmesh(context, shader, mesh->submeshes[i], modelviewMatrix ? modelviewMatrix : unityMatrix,
                                projectionMatrix, pixelsWide, pixelsHigh);
    return drawn;
}

// What a render draws once its output is bound and cleared; false (logged) when it can't draw.
// A render first asks whether it can draw at all (linking the shader, say) before it takes an
// output; false (logged) when it can't.
using Drawing = std::function<bool(QelGlContextObj)>;

// The render into an output (QelImageRenderer_draw_internal's rules), with a depth buffer when
// asked: the output's name or surface id, 0 on failure.
uint32_t renderInto(uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth, bool useIoSurface,
                    bool useRectangleTarget, uint32_t targetTexture, bool withDepth, const char *function,
                    const Drawing &canDraw, const Drawing &drawing)
{
    if (pixelsWide == 0 || pixelsHigh == 0)
        return 0;
    uint32_t largest = qel::image::largestSide();
    if (pixelsWide > largest || pixelsHigh > largest) {
        QelLog(kSource, __LINE__, function, "Error: Can't render a %ux%u image: each side must be 1 to %u pixels.",
               pixelsWide, pixelsHigh, largest);
        return 0;
    }
    // Registered once per process, outside any perform block of this function: registration
    // waits for the fini queue, whose callbacks (this one too) wait for the GL context.
    static std::once_flag finiRegistered;
    if (!QelGlContext_isCurrentThreadInside())
        std::call_once(finiRegistered, [] { QelAddCompositionFiniCallback(QelImageRenderer_fini); });

    uint32_t result = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        if (!ensureShared(context))
            return;
        if (withDepth && !ensureDepthBuffer(context, pixelsWide, pixelsHigh, function))
            return;
        // A drawing that can't be made takes no output: no pool texture, and no surface that
        // would have to be made for nothing.
        if (!canDraw(context))
            return;
        glViewport(0, 0, (GLsizei)pixelsWide, (GLsizei)pixelsHigh);
        Output output =
            takeOutput(context, pixelsWide, pixelsHigh, colorDepth, useIoSurface, useRectangleTarget, targetTexture);
        if (!output.texture)
            return;

        _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this render's
        glBindFramebuffer(GL_FRAMEBUFFER, shared.framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, output.target, output.texture, 0);
        if (withDepth)
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, shared.depthBuffer);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            QelLog(kSource, __LINE__, function, "Error: Can't render into texture %u: the framebuffer is incomplete (%s).",
                   output.texture, qel::gl::constantName(status).c_str());
            _QGL(context, kSource, __LINE__, function);  // a texture of another target, for one
            giveUp(output, pixelsWide, pixelsHigh);
            return;
        }
        DrawState state(withDepth);
        qel::shader::adoptCurrentProgram(context);  // a caller's glUseProgram: activation binds its own
        glClearColor(0, 0, 0, 0);
        glClearDepth(1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

        if (!drawing(context)) {
            giveUp(output, pixelsWide, pixelsHigh);
            return;
        }

        detach(output);
        _QGL(context, kSource, __LINE__, function);
        if (output.kind == OutputKind::Surface) {
            // The drawn bytes as they are, whatever the shader left in pixels of alpha 0.
            if (qel::surface::disuseReadingTexture(output.surface, output.target, output.texture, false))
                result = QelIoSurfacePool_getId(output.surface);
            else
                QelIoSurfacePool_giveBack(output.surface);
            releasePoolTexture(output, pixelsWide, pixelsHigh);
        } else {
            result = output.texture;
        }
        glFlush();
    });
    return result;
}

// The pool image of a rendered pool texture; NULL for 0 (and, the texture going back to its
// pool, when no image can be made of it).
QelImage imageOf(uint32_t texture, uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth)
{
    if (!texture)
        return nullptr;
    GLenum internalFormat = QelImageColorDepth_getGlInternalFormat(GL_BGRA, colorDepth);
    QelImage image = QelImage_make(texture, internalFormat, pixelsWide, pixelsHigh);
    if (!image)
        qel::gl::giveBackToPool(texture, internalFormat, pixelsWide, pixelsHigh);
    return image;
}

}  // namespace

QelImageRenderer QelImageRenderer_make(void)
{
    return nullptr;
}

QelImage QelImageRenderer_render(QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh,
                                 QelImageColorDepth colorDepth)
{
    if (pixelsWide == 0 || pixelsHigh == 0)
        return nullptr;
    uint32_t texture = QelImageRenderer_draw_internal(shader, pixelsWide, pixelsHigh, colorDepth, false, false, 0);
    return imageOf(texture, pixelsWide, pixelsHigh, colorDepth);
}

QelImage QelImageRenderer_draw(QelImageRenderer, QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh,
                               QelImageColorDepth colorDepth)
{
    return QelImageRenderer_render(shader, pixelsWide, pixelsHigh, colorDepth);
}

uint32_t QelImageRenderer_draw_internal(QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh,
                                        QelImageColorDepth colorDepth, bool useIoSurface, bool useRectangleTarget,
                                        uint32_t targetTexture)
{
    GLint position = -1, textureCoordinate = -1;
    return renderInto(
        pixelsWide, pixelsHigh, colorDepth, useIoSurface, useRectangleTarget, targetTexture, false,
        "QelImageRenderer_draw_internal",
        [&](QelGlContextObj context) { return attributeLocations(context, shader, position, textureCoordinate); },
        [&](QelGlContextObj context) {
            return drawQuad(context, shader, pixelsWide, pixelsHigh, position, textureCoordinate);
        });
}

QelImage QelImageRenderer_renderMesh(QelShader shader, QelMesh mesh, const float *modelviewMatrix,
                                     uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth)
{
    if (pixelsWide == 0 || pixelsHigh == 0)
        return nullptr;
    if (!mesh) {
        QelLog(kSource, __LINE__, kMeshFunction, "Error: There is no mesh to draw.");
        return nullptr;
    }
    if (!meshIsDrawable(mesh))
        return nullptr;
    uint32_t texture = renderInto(pixelsWide, pixelsHigh, colorDepth, false, false, 0, true, kMeshFunction,
                                  [](QelGlContextObj) { return true; },  // each submesh is checked as it is drawn
                                  [&](QelGlContextObj context) {
                                      return drawMesh(context, shader, mesh, modelviewMatrix, pixelsWide, pixelsHigh);
                                  });
    return imageOf(texture, pixelsWide, pixelsHigh, colorDepth);
}

void QelImageRenderer_fini(void)
{
    QelGlContext_perform([](QelGlContextObj) {
        if (!shared.made)
            return;
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        QelGlPool_releaseF(QelGlPool_ArrayBuffer, (unsigned long)kQuadBytes, shared.quadBuffer, kSource, __LINE__,
                           "QelImageRenderer_fini");
        glDeleteVertexArrays(1, &shared.vertexArray);
        glDeleteFramebuffers(1, &shared.framebuffer);
        if (shared.depthBuffer)
            glDeleteRenderbuffers(1, &shared.depthBuffer);
        shared = Shared{};
    });
}

namespace qel::renderer {

SharedNames sharedNames()
{
    SharedNames names{0, 0, 0};
    QelGlContext_perform([&](QelGlContextObj) {
        names = {shared.framebuffer, shared.vertexArray, shared.quadBuffer};
    });
    return names;
}

}  // namespace qel::renderer
