#pragma once

// Helpers of the shader tests: images to bind and a small renderer that draws a shader's
// triangle program over a target the way the image renderer does.

#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlPool.h"
#include "type/QelImage.h"
#include "type/QelShader.h"
#include "tests/gl/GlTestSupport.h"
#include "platform/gl/QelGlProgram.hh"
#include "platform/QelDispatch.hh"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace shadertest {

using gltest::perform;

// w x h pixels of one BGRA colour.
inline std::vector<uint8_t> filled(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    std::vector<uint8_t> bgra((size_t)width * height * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = b;
        bgra[i + 1] = g;
        bgra[i + 2] = r;
        bgra[i + 3] = a;
    }
    return bgra;
}

// A retained 2D pool image of one BGRA colour.
inline QelImage solidImage(QelGlContextObj context, int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    GLuint texture = QelGlTexturePool_use(context, GL_RGBA, (unsigned short)width, (unsigned short)height, GL_BGRA);
    EXPECT_NE(texture, 0u);
    glTextureSubImage2D(texture, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, filled(width, height, b, g, r, a).data());
    QelImage image = QelImage_make(texture, GL_RGBA, (uint64_t)width, (uint64_t)height);
    QelImage_retain(image);
    return image;
}

// A retained image of a new rectangle texture of one BGRA colour (deleted with the image).
inline QelImage rectangleImage(int width, int height, const std::vector<uint8_t> &bgra)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture);
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    QelImage image = QelImage_makeClientOwnedGlTextureRectangle(texture, GL_RGBA, (uint64_t)width, (uint64_t)height,
                                                                QelImage_deleteImage, nullptr);
    QelImage_retain(image);
    return image;
}

inline QelImage rectangleImage(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    return rectangleImage(width, height, filled(width, height, b, g, r, a));
}

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The drawing target of a render: a pool texture bound to a framebuffer of its own.
struct Target {
    GLuint texture = 0, framebuffer = 0;
    int width = 0, height = 0;

    Target(QelGlContextObj context, int w, int h) : width(w), height(h)
    {
        texture = QelGlTexturePool_use(context, GL_RGBA, (unsigned short)w, (unsigned short)h, GL_BGRA);
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    ~Target()
    {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        QelGlTexture_retain(texture, nullptr, nullptr);
        QelGlTexture_release(GL_RGBA, (unsigned short)width, (unsigned short)height, texture, GL_TEXTURE_2D);
    }
    std::vector<uint8_t> pixels() const { return gltest::pixels(texture, width, height); }
};

// Draws vertices through the shader's program of the method, with the identity for the
// projection matrices: (x, y, 0, 1) positions and, when given, (s, t, 0, 0) texture
// coordinates. `whileActive` runs between activation and deactivation. False when the shader
// could not be activated.
inline bool drawArrays(QelGlContextObj context, QelShader shader, QelMesh_ElementAssemblyMethod method, GLenum mode,
                       const std::vector<float> &xy, const std::vector<float> &st = {},
                       const std::function<void(QelGlProgram)> &whileActive = {})
{
    GLint position = -1, textureCoordinate = -1;
    if (!QelShader_getAttributeLocations(shader, method, context, &position, nullptr, nullptr, nullptr,
                                         &textureCoordinate))
        return false;
    QelGlProgram program{};
    if (!QelShader_activate(shader, method, context, &program))
        return false;
    for (const char *matrix : {"projectionMatrix", "cameraMatrixInverse", "modelviewMatrix"})
        glUniformMatrix4fv(QelGlProgram_getUniformLocation(program, matrix), 1, GL_FALSE, kIdentity);
    if (whileActive)
        whileActive(program);
    size_t count = xy.size() / 2;
    std::vector<float> data;
    for (size_t i = 0; i < count; ++i)
        data.insert(data.end(), {xy[2 * i], xy[2 * i + 1], 0, 1});
    for (size_t i = 0; i < count && st.size() == xy.size(); ++i)
        data.insert(data.end(), {st[2 * i], st[2 * i + 1], 0, 0});
    GLuint vertexArray = 0, buffer = 0;
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray((GLuint)position);
    glVertexAttribPointer((GLuint)position, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    bool withCoordinates = textureCoordinate != -1 && st.size() == xy.size();
    if (withCoordinates) {
        glEnableVertexAttribArray((GLuint)textureCoordinate);
        glVertexAttribPointer((GLuint)textureCoordinate, 4, GL_FLOAT, GL_FALSE, 16, (const void *)(count * 16));
    }
    glDrawArrays(mode, 0, (GLsizei)count);
    if (withCoordinates)
        glDisableVertexAttribArray((GLuint)textureCoordinate);
    glDisableVertexAttribArray((GLuint)position);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glDeleteBuffers(1, &buffer);
    glDeleteVertexArrays(1, &vertexArray);
    QelShader_deactivate(shader, method, context);
    return true;
}

// The triangle program over the bound framebuffer's viewport as one quad, texture
// coordinate (0, 0) at the bottom left.
inline bool drawQuad(QelGlContextObj context, QelShader shader,
                     const std::function<void(QelGlProgram)> &whileActive = {})
{
    return drawArrays(context, shader, QelMesh_IndividualTriangles, GL_TRIANGLE_STRIP, gltest::quad(),
                      {0, 0, 1, 0, 0, 1, 1, 1}, whileActive);
}

// The shader drawn over a new w x h target, as BGRA bytes bottom row first; empty when it
// could not be drawn.
inline std::vector<uint8_t> render(QelGlContextObj context, QelShader shader, int width, int height,
                                   const std::function<void(QelGlProgram)> &whileActive = {})
{
    Target target(context, width, height);
    if (!drawQuad(context, shader, whileActive))
        return {};
    return target.pixels();
}

// A retained shader with a triangle program of the default vertex text and this fragment text.
inline QelShader fragmentShader(const std::string &fragment, const char *name = "test")
{
    QelShader shader = QelShader_make(name);
    QelShader_retain(shader);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, fragment.c_str());
    return shader;
}

// Whether the counting semaphore is free now (taking it and giving it back).
inline bool isFree(qel::DispatchSemaphore *semaphore)
{
    if (qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeNow) != 0)
        return false;
    qel::dispatchSemaphoreSignal(semaphore);
    return true;
}

}  // namespace shadertest
