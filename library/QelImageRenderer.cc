#include "QelImageRenderer.h"

#include "QelApp.h"
#include "QelGlContext.h"
#include "QelGlPool.h"
#include "QelIoSurface.h"
#include "QelLog.h"

#include <stdlib.h>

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
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, (GLint)internalFormat, (GLsizei)pixelsWide, (GLsizei)pixelsHigh, 0, GL_BGRA,
                 GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    GLenum error = glGetError();
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    if (error != GL_NO_ERROR) {
        char *name = QelGl_stringForConstant(error);
        QelLog(kSource, __LINE__, function, "Error: Couldn't make a %ux%u rectangle texture: %s.", pixelsWide,
               pixelsHigh, name);
        free(name);
        glDeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

Output takeOutput(QelGlContextObj context, uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth,
                  bool useIoSurface, bool useRectangleTarget, uint32_t targetTexture)
{
    Output output;
    output.target = useIoSurface || useRectangleTarget ? GL_TEXTURE_RECTANGLE : GL_TEXTURE_2D;
    output.internalFormat = QelImageColorDepth_getGlInternalFormat(GL_BGRA, colorDepth);
    if (useIoSurface) {
        output.kind = OutputKind::Surface;
        output.internalFormat = GL_RGBA;
        output.surface = QelIoSurfacePool_use(context, (unsigned short)pixelsWide, (unsigned short)pixelsHigh,
                                              &output.texture);
        if (!output.surface)
            output.texture = 0;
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

// Gives an output up after a failed render: nothing of it is handed out.
void giveUp(Output &output, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, output.target, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    switch (output.kind) {
    case OutputKind::Surface:
        QelIoSurfacePool_disuse(output.surface);
        break;
    case OutputKind::Given:
        break;
    case OutputKind::Rectangle:
        glDeleteTextures(1, &output.texture);
        break;
    case OutputKind::Pool:
        QelGlTexture_retain(output.texture, nullptr, nullptr);
        QelGlTexture_release(output.internalFormat, (unsigned short)pixelsWide, (unsigned short)pixelsHigh,
                             output.texture, GL_TEXTURE_2D);
        break;
    }
    output.texture = 0;
    output.surface = nullptr;
}

// Draws the shader into the output bound to the shared framebuffer; false (logged) when the
// shader can't be drawn. Call inside perform, with the framebuffer bound and complete.
bool drawQuad(QelGlContextObj context, QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    const char *function = "QelImageRenderer_draw_internal";
    GLint position = -1, textureCoordinate = -1;
    if (!QelShader_getAttributeLocations(shader, QelMesh_IndividualTriangles, context, &position, nullptr, nullptr,
                                         nullptr, &textureCoordinate) ||
        position < 0) {
        QelLog(kSource, __LINE__, function, "Error: Failed to get attribute locations.");
        return false;
    }
    QelGlProgram program{};
    if (!QelShader_activate(shader, QelMesh_IndividualTriangles, context, &program)) {
        QelLog(kSource, __LINE__, function, "Shader activation failed.");
        return false;
    }
    glBindVertexArray(shared.vertexArray);

    glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "projectionMatrix"), 1, GL_FALSE, unityMatrix);
    glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "cameraMatrixInverse"), 1, GL_FALSE, unityMatrix);
    glUniform1i(QelGlProgram_getUniformLocation(program, "useFisheyeProjection"), 0);
    glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, "modelviewMatrix"), 1, GL_FALSE, unityMatrix);
    GLint location = QelGlProgram_getUniformLocation(program, "aspectRatio");
    if (location != -1)
        glUniform1f(location, (float)pixelsWide / (float)pixelsHigh);
    location = QelGlProgram_getUniformLocation(program, "viewportSize");
    if (location != -1)
        glUniform2f(location, (float)pixelsWide, (float)pixelsHigh);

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
    if (!texture)
        return nullptr;
    GLenum internalFormat = QelImageColorDepth_getGlInternalFormat(GL_BGRA, colorDepth);
    QelImage image = QelImage_make(texture, internalFormat, pixelsWide, pixelsHigh);
    if (!image) {
        QelGlTexture_retain(texture, nullptr, nullptr);
        QelGlTexture_release(internalFormat, (unsigned short)pixelsWide, (unsigned short)pixelsHigh, texture,
                             GL_TEXTURE_2D);
    }
    return image;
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
    const char *function = "QelImageRenderer_draw_internal";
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
        glViewport(0, 0, (GLsizei)pixelsWide, (GLsizei)pixelsHigh);
        Output output =
            takeOutput(context, pixelsWide, pixelsHigh, colorDepth, useIoSurface, useRectangleTarget, targetTexture);
        if (!output.texture)
            return;

        _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this render's
        glBindFramebuffer(GL_FRAMEBUFFER, shared.framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, output.target, output.texture, 0);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            char *statusName = QelGl_stringForConstant(status);
            QelLog(kSource, __LINE__, function, "Error: Can't render into texture %u: the framebuffer is incomplete (%s).",
                   output.texture, statusName);
            free(statusName);
            _QGL(context, kSource, __LINE__, function);  // a texture of another target, for one
            giveUp(output, pixelsWide, pixelsHigh);
            return;
        }
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

        if (!drawQuad(context, shader, pixelsWide, pixelsHigh)) {
            giveUp(output, pixelsWide, pixelsHigh);
            return;
        }

        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, output.target, 0, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        _QGL(context, kSource, __LINE__, function);
        if (output.kind == OutputKind::Surface) {
            result = QelIoSurfacePool_getId(output.surface);
            QelIoSurfacePool_disuse(output.surface);
        } else {
            result = output.texture;
        }
        glFlush();
    });
    return result;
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
