#pragma once

// Small drawing helpers for the GL tests: all of them run inside a perform block.

#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlPool.h"
#include "platform/gl/QelGlProgram.hh"
#include "platform/surface/QelIoSurface.hh"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace gltest {

// Runs the block inside perform, and fails the test when there is no GL context.
inline void perform(const std::function<void(QelGlContextObj)> &block)
{
    bool ran = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        ran = true;
        block(context);
    });
    ASSERT_TRUE(ran) << "no GL context";
}

// Compiles and links through the pool; fails the test with the issues when it can't.
inline GLuint program(QelGlContextObj context, const std::string &vertex, const std::string &fragment,
                      const std::string &geometry = "", int method = 0, unsigned outputPrimitives = 1)
{
    QelShaderIssues issues;
    GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, vertex, &issues);
    GLuint gs = geometry.empty() ? 0 : QelGlShader_use(context, GL_GEOMETRY_SHADER_EXT, geometry, &issues);
    GLuint fs = QelGlShader_use(context, GL_FRAGMENT_SHADER, fragment, &issues);
    QelGlProgram linked = QelGlProgram_use(context, "test", vs, gs, fs, method, outputPrimitives, &issues);
    EXPECT_NE(linked.programName, 0u) << issues.description();
    return linked.programName;
}

// Draws `count` vertices of `mode` from (x, y, 0, 1) positions with the program into the
// texture (GL_TEXTURE_2D or GL_TEXTURE_RECTANGLE), after clearing it to transparent black.
inline void draw(GLuint program, GLenum target, GLuint texture, int width, int height, GLenum mode,
                 const std::vector<float> &xy)
{
    GLuint framebuffer = 0, vertexArray = 0, buffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    std::vector<float> positions;
    for (size_t i = 0; i + 1 < xy.size(); i += 2)
        positions.insert(positions.end(), {xy[i], xy[i + 1], 0, 1});
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(positions.size() * sizeof(float)), positions.data(), GL_STATIC_DRAW);
    glUseProgram(program);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    glDrawArrays(mode, 0, (GLsizei)(positions.size() / 4));
    glDisableVertexAttribArray(0);
    glUseProgram(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glDeleteBuffers(1, &buffer);
    glDeleteVertexArrays(1, &vertexArray);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
}

// A full-screen quad as a triangle strip.
inline const std::vector<float> &quad()
{
    static const std::vector<float> xy = {-1, -1, 1, -1, -1, 1, 1, 1};
    return xy;
}

// The texture's pixels as bytes in BGRA order, bottom row first.
inline std::vector<uint8_t> pixels(GLuint texture, int width, int height)
{
    std::vector<uint8_t> bytes((size_t)width * height * 4);
    glGetTextureImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, (GLsizei)bytes.size(), bytes.data());
    return bytes;
}

// Number of pixels that differ from the BGRA colour.
inline size_t countOther(const std::vector<uint8_t> &bgra, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    size_t other = 0;
    for (size_t i = 0; i + 3 < bgra.size(); i += 4)
        if (bgra[i] != b || bgra[i + 1] != g || bgra[i + 2] != r || bgra[i + 3] != a)
            ++other;
    return other;
}

// A fragment text of its own for each level (0 to 255): opaque red at that level.
inline std::string redFragment(int level)
{
    return "#version 120\nvoid main() { gl_FragColor = vec4(" + std::to_string(level) + ".0 / 255.0, 0.0, 0.0, 1.0); }\n";
}

// Holds the stage and program caches to other limits of what they keep unused for the life of
// the object.
struct CacheLimits {
    CacheLimits(size_t stages, size_t programs) { qel::gl::setProgramCacheLimits(stages, programs); }
    ~CacheLimits() { qel::gl::setProgramCacheLimits(qel::gl::kMostUnusedStages, qel::gl::kMostUnusedPrograms); }
    CacheLimits(const CacheLimits &) = delete;
    CacheLimits &operator=(const CacheLimits &) = delete;
};

const char *const kPositionVertex = "#version 120\nattribute vec4 position;\nvoid main() { gl_Position = position; }\n";

// Gives a pool texture back: one retain and its release.
inline void giveBack(GLuint texture, GLenum internalFormat, unsigned short width, unsigned short height)
{
    QelGlTexture_retain(texture, nullptr, nullptr);
    QelGlTexture_release(internalFormat, width, height, texture, GL_TEXTURE_2D);
}

// Uploads width x height of the surface into a new rectangle texture (deleted again) inside a
// perform block of its own: the upload's result.
inline QelGlError uploadSurface(QelIoSurfaceRef surface, GLsizei width, GLsizei height)
{
    QelGlError result = kQelGlBadContext;
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        result = QelGlTexImageIoSurface2D(context, GL_TEXTURE_RECTANGLE, GL_RGBA, width, height, GL_BGRA,
                                          GL_UNSIGNED_INT_8_8_8_8_REV, surface, 0);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        glDeleteTextures(1, &texture);
    });
    return result;
}

}  // namespace gltest
