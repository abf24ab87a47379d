// A full-screen fragment shader drawn into a texture through QelGlContext_perform, a pool
// texture and a framebuffer, against a bare EGL context drawing the same shader into a texture
// it made once. Each iteration waits for the drawing to finish (glFinish).

#include "QelGlContext.h"
#include "QelGlPool.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

// Times one shader drawing by two routes, so that the difference between them is the cost of the
// library's context handling and texture pool. Both routes build a Scene once with makeScene and
// then call drawInto for every iteration, so the GL calls of the drawing itself are identical. The
// library route enters its context and takes a pool texture inside the timed loop, while the bare
// route does its context and texture work before the loop. Each benchmark keeps its own static
// Scene, because the GL names in it are made in that benchmark's context.
const char *const kVertex = "#version 120\nattribute vec4 position;\nvoid main() { gl_Position = position; }\n";
// A small Shadertoy-style plasma: a few transcendental calls per pixel.
const char *const kFragment =
    "#version 120\n"
    "uniform vec2 size;\n"
    "void main() {\n"
    "    vec2 p = gl_FragCoord.xy / size * 6.0;\n"
    "    float v = sin(p.x + 1.3) + sin(p.y * 1.7) + sin(p.x + p.y) + sin(length(p - 3.0) * 2.0);\n"
    "    gl_FragColor = vec4(0.5 + 0.5 * sin(v), 0.5 + 0.5 * cos(v * 1.3), 0.5 + 0.5 * sin(v * 0.7 + 2.0), 1.0);\n"
    "}\n";
// Four vertices of x, y, z, w. As a triangle strip they span -1 to 1 on both axes, which is the
// whole viewport at any size.
const float kQuad[] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};

GLuint compile(GLenum stage, const char *text)
{
    GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    return shader;
}

// The GL objects a drawing needs besides its target.
struct Scene {
    // Zero in program also means the scene has not been made yet; both benchmarks test it before
    // building.
    GLuint program = 0, vertexArray = 0, buffer = 0, framebuffer = 0;
    GLint sizeLocation = -1;
};

// Needs the context that will do the drawing to be current.
void makeScene(Scene &scene, GLuint program, GLint sizeLocation)
{
    scene.program = program;
    scene.sizeLocation = sizeLocation;
    glGenVertexArrays(1, &scene.vertexArray);
    glBindVertexArray(scene.vertexArray);
    glGenBuffers(1, &scene.buffer);
    glBindBuffer(GL_ARRAY_BUFFER, scene.buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    // The stride of 16 bytes is four floats, and the null pointer is offset 0 in the bound buffer.
    // The vertex array records that buffer here, so unbinding it below loses nothing.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glGenFramebuffers(1, &scene.framebuffer);
}

void drawInto(const Scene &scene, GLuint texture, int width, int height)
{
    glBindFramebuffer(GL_FRAMEBUFFER, scene.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glViewport(0, 0, width, height);
    glUseProgram(scene.program);
    glUniform2f(scene.sizeLocation, (float)width, (float)height);
    glBindVertexArray(scene.vertexArray);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    // Detaches the target so that the framebuffer holds no reference to a texture that goes back
    // to the pool or is deleted.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFinish();
}

void BM_DrawThroughPerformAndPool(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    static Scene scene;
    // Runs outside the timed loop. If no context can be entered, program stays 0 and the check
    // below skips the benchmark.
    QelGlContext_perform([&](QelGlContextObj context) {
        if (scene.program)
            return;
        GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, kVertex, nullptr);
        GLuint fs = QelGlShader_use(context, GL_FRAGMENT_SHADER, kFragment, nullptr);
        QelGlProgram program = QelGlProgram_use(context, "bench", vs, 0, fs, 0, 1, nullptr);
        makeScene(scene, program.programName, QelGlProgram_getUniformLocation(program, "size"));
    });
    if (!scene.program) {
        state.SkipWithError("no GL context");
        return;
    }
    for (auto _ : state) {
        // Entered anew for each iteration, so the cost of perform and of the pool is part of the
        // measured time.
        QelGlContext_perform([&](QelGlContextObj context) {
            GLuint texture = QelGlTexturePool_use(context, GL_RGBA, (unsigned short)width, (unsigned short)height, GL_BGRA);
            // Held across the drawing and given back with the same format and size it was
            // requested with.
            QelGlTexture_retain(texture, nullptr, nullptr);
            drawInto(scene, texture, width, height);
            QelGlTexture_release(GL_RGBA, (unsigned short)width, (unsigned short)height, texture, GL_TEXTURE_2D);
        });
    }
}

// A context of its own, made current once, as a program without this library would.
struct BareContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    BareContext()
    {
        display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
            return;
        // EGL's default API is OpenGL ES, so desktop OpenGL has to be bound before the context is
        // created.
        eglBindAPI(EGL_OPENGL_API);
        EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
        context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    }
};

void BM_DrawBareEgl(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    static BareContext bare;
    if (bare.context == EGL_NO_CONTEXT) {
        state.SkipWithError("no EGL context");
        return;
    }
    eglBindAPI(EGL_OPENGL_API);
    // No surfaces are needed, since drawing goes only to a framebuffer object.
    eglMakeCurrent(bare.display, EGL_NO_SURFACE, EGL_NO_SURFACE, bare.context);
    static Scene scene;
    if (!scene.program) {
        GLuint program = glCreateProgram();
        glAttachShader(program, compile(GL_VERTEX_SHADER, kVertex));
        glAttachShader(program, compile(GL_FRAGMENT_SHADER, kFragment));
        // Takes effect only at linking, so it must come before glLinkProgram. Location 0 is the
        // attribute makeScene enables.
        glBindAttribLocation(program, 0, "position");
        glLinkProgram(program);
        makeScene(scene, program, glGetUniformLocation(program, "size"));
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Null pixels allocate storage without uploading anything.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    for (auto _ : state)
        drawInto(scene, texture, width, height);
    glDeleteTextures(1, &texture);
    eglMakeCurrent(bare.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace

// Rendering runs on llvmpipe's threads: wall time is what counts. The minimum of repetitions
// is the figure least disturbed by other work on the machine.
#define QEL_GL_BENCHMARK(function)                                                                   \
    BENCHMARK(function)                                                                              \
        ->Args({640, 360})                                                                           \
        ->Args({1920, 1080})                                                                         \
        ->Unit(benchmark::kMicrosecond)                                                              \
        ->UseRealTime()                                                                              \
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })

// The larger size has nine times the pixels of the smaller (2,073,600 against 230,400), so time
// that does not grow with it is per-call overhead.
QEL_GL_BENCHMARK(BM_DrawThroughPerformAndPool);
QEL_GL_BENCHMARK(BM_DrawBareEgl);

BENCHMARK_MAIN();
