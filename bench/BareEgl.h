#pragma once

// What the GL benchmarks compare against: a bare EGL context of their own, made current once,
// as a program without this library would have it; and the paired run, which times the
// library's path and the bare one in turn.

#include "platform/gl/QelGl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bare {

// The uniforms the Shadertoy node declares before every fragment text.
inline const char *const kShadertoyHeader =
    "#version 120\n"
    "uniform vec3 iResolution;\n"
    "uniform float iGlobalTime;\n"
    "uniform vec4 iMouse;\n"
    "uniform float iChannelTime[4];\n"
    "uniform vec3 iChannelResolution[4];\n"
    "uniform sampler2D iChannel0;\n"
    "uniform sampler2D iChannel1;\n"
    "uniform sampler2D iChannel2;\n"
    "uniform sampler2D iChannel3;\n"
    "uniform vec4 iDate;\n"
    "const float iSampleRate = 44100.0;\n"
    "#line 0\n";

struct Context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    Context()
    {
        display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
            return;
        eglBindAPI(EGL_OPENGL_API);
        EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
        context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    }
};

inline Context &context()
{
    static Context bare;
    return bare;
}

inline bool makeCurrent(benchmark::State &state)
{
    Context &bare = context();
    if (bare.context == EGL_NO_CONTEXT) {
        state.SkipWithError("no EGL context");
        return false;
    }
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(bare.display, EGL_NO_SURFACE, EGL_NO_SURFACE, bare.context);
    return true;
}

inline void release()
{
    eglMakeCurrent(context().display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

inline GLuint compile(GLenum stage, const char *text)
{
    GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    return shader;
}

// A program of the two stages with "position" at attribute 0, as the GL pool links them.
inline GLuint program(const char *vertex, const char *fragment)
{
    GLuint linked = glCreateProgram();
    glAttachShader(linked, compile(GL_VERTEX_SHADER, vertex));
    glAttachShader(linked, compile(GL_FRAGMENT_SHADER, fragment));
    glBindAttribLocation(linked, 0, "position");
    glLinkProgram(linked);
    return linked;
}

// A vertex array of the quad over the viewport as a triangle strip, (x, y, 0, 1) positions at
// attribute 0, on the current context.
inline GLuint quadVertexArray()
{
    static const float quad[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
    GLuint vertexArray = 0, buffer = 0;
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return vertexArray;
}

// A texture of the size on the bare context (current), made once per size: the target of the
// bare drawings, allocated in BGRA order as the texture pool does.
inline GLuint target(int width, int height)
{
    static std::map<std::pair<int, int>, GLuint> targets;
    GLuint &texture = targets[{width, height}];
    if (!texture) {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    return texture;
}

// A Shadertoy-form fragment shader drawn over a quad into the target of each size: the bare
// program, its uniforms and vertex array, made on the bare context (current) at the first draw.
class ShadertoyScene {
public:
    explicit ShadertoyScene(std::string fragment) : fragmentText(std::move(fragment)) {}

    // Draws one frame (without waiting for it).
    void draw(int width, int height, float time)
    {
        make();
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target(width, height), 0);
        glViewport(0, 0, width, height);
        glUseProgram(linked);
        glUniform3f(resolution, (float)width, (float)height, 1);
        glUniform1f(timeUniform, time);
        glUniform4f(mouse, 0, 0, -420, -285);
        glBindVertexArray(vertexArray);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindVertexArray(0);
        glUseProgram(0);
    }

    // Reads the last frame's pixels back into memory (which waits for the drawing), in the
    // BGRA order surfaces hold.
    void readBack(int width, int height)
    {
        pixels.resize((size_t)width * height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
    }

    // Detaches the target and waits for the GL.
    void finish()
    {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glFinish();
    }

private:
    void make()
    {
        if (linked)
            return;
        linked = program("#version 120\nattribute vec4 position;\nvoid main() { gl_Position = position; }\n",
                         fragmentText.c_str());
        resolution = glGetUniformLocation(linked, "iResolution");
        timeUniform = glGetUniformLocation(linked, "iGlobalTime");
        mouse = glGetUniformLocation(linked, "iMouse");
        vertexArray = quadVertexArray();
        glGenFramebuffers(1, &framebuffer);
    }

    std::string fragmentText;
    GLuint linked = 0, vertexArray = 0, framebuffer = 0;
    GLint resolution = -1, timeUniform = -1, mouse = -1;
    std::vector<unsigned char> pixels;
};

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Times `draw` on the bare context.
template <typename Draw>
void run(benchmark::State &state, Draw draw)
{
    if (!makeCurrent(state))
        return;
    for (auto _ : state)
        draw();
    release();
}

// The library's path and the bare one in turn, so that both see the same machine: the median
// microseconds of each and the ratio of the medians. On a shared machine these are the
// figures to read. The bare context is made current outside the timed part.
template <typename Ours, typename Bare>
void paired(benchmark::State &state, Ours ours, Bare bare)
{
    if (!makeCurrent(state))
        return;
    release();
    std::vector<double> oursTimes, bareTimes;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ours();
        oursTimes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        makeCurrent(state);
        start = std::chrono::steady_clock::now();
        bare();
        bareTimes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        release();
    }
    state.counters["ours_us"] = median(oursTimes);
    state.counters["bare_us"] = median(bareTimes);
    state.counters["ratio"] = median(oursTimes) / median(bareTimes);
}

}  // namespace bare

// Rendering runs on llvmpipe's threads: wall time is what counts. The minimum of repetitions
// is the figure least disturbed by other work on the machine.
#define QEL_GL_BENCHMARK(function)                                                                   \
    BENCHMARK(function)                                                                              \
        ->Args({640, 360})                                                                           \
        ->Args({1920, 1080})                                                                         \
        ->Unit(benchmark::kMicrosecond)                                                              \
        ->UseRealTime()                                                                              \
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
