// The GL platform against bare EGL:
// - a full-screen fragment shader drawn into a texture through QelGlContext_perform, a pool
//   texture and a framebuffer, against a bare EGL context drawing the same shader into a
//   texture it made once (each iteration waits for the drawing: glFinish);
// - a surface publication (the readback into the shared-memory object and the publish),
//   against a bare glReadPixels of the same size into memory, and the other readback paths
//   the publication could take.

#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlPool.h"
#include "platform/gl/QelGlProgram.hh"
#include "platform/surface/QelIoSurface.hh"

#include "bench/BareEgl.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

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

// The GL objects a drawing needs besides its target.
struct Scene {
    GLuint program = 0, vertexArray = 0, framebuffer = 0;
    GLint sizeLocation = -1;
};

void makeScene(Scene &scene, GLuint program, GLint sizeLocation)
{
    scene.program = program;
    scene.sizeLocation = sizeLocation;
    scene.vertexArray = bare::quadVertexArray();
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
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFinish();
}

// The scene of the library's path, made once through the pool; program 0 without a context.
Scene &ourScene()
{
    static Scene scene;
    if (!scene.program)
        QelGlContext_perform([&](QelGlContextObj context) {
            GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, kVertex, nullptr);
            GLuint fs = QelGlShader_use(context, GL_FRAGMENT_SHADER, kFragment, nullptr);
            QelGlProgram program = QelGlProgram_use(context, "bench", vs, 0, fs, 0, 1, nullptr);
            QelGlProgram_retain(program.programName);  // the scene keeps it
            makeScene(scene, program.programName, QelGlProgram_getUniformLocation(program, "size"));
        });
    return scene;
}

void drawOurs(int width, int height)
{
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = QelGlTexturePool_use(context, GL_RGBA, (unsigned short)width, (unsigned short)height, GL_BGRA);
        QelGlTexture_retain(texture, nullptr, nullptr);
        drawInto(ourScene(), texture, width, height);
        QelGlTexture_release(GL_RGBA, (unsigned short)width, (unsigned short)height, texture, GL_TEXTURE_2D);
    });
}

// The bare scene and its target of each size, made on the bare context (current).
Scene &bareScene()
{
    static Scene scene;
    if (!scene.program) {
        GLuint program = bare::program(kVertex, kFragment);
        makeScene(scene, program, glGetUniformLocation(program, "size"));
    }
    return scene;
}

void drawBare(int width, int height)
{
    drawInto(bareScene(), bare::target(width, height), width, height);
}

void BM_DrawThroughPerformAndPool(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    if (!ourScene().program) {
        state.SkipWithError("no GL context");
        return;
    }
    for (auto _ : state)
        drawOurs(width, height);
}

void BM_DrawBareEgl(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    bare::run(state, [&] { drawBare(width, height); });
}

// --- Surface publication -----------------------------------------------------------------

bool publishOurs(int width, int height)
{
    bool published = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, (unsigned short)width, (unsigned short)height, &texture);
        if (!surface)
            return;
        benchmark::DoNotOptimize(QelIoSurfacePool_getId(surface));
        QelIoSurfacePool_disuse(surface);
        QelIoSurfacePool_signal(surface);  // as the receiver would, so the surface is reused
        published = true;
    });
    return published;
}

void BM_PublishSurface(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    for (auto _ : state)
        if (!publishOurs(width, height)) {
            state.SkipWithError("no surface");
            break;
        }
}

// A texture stored in the order its first upload gave, with a framebuffer reading from it.
struct ReadSource {
    GLuint texture = 0, framebuffer = 0;
    ReadSource(int width, int height, GLenum format)
    {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, width, height, 0, format, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, texture, 0);
        glClearColor(0.2f, 0.4f, 0.6f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    ~ReadSource()
    {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &texture);
    }
};

// glReadPixels into memory, with the texture stored as `storage` and read as `format`; with
// `swizzle`, an RGBA read is turned into BGRA on the CPU afterwards.
void bareReadPixels(benchmark::State &state, GLenum storage, GLenum format, bool swizzle)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    if (!bare::makeCurrent(state))
        return;
    {
        ReadSource source(width, height, storage);
        std::vector<uint8_t> pixels((size_t)width * height * 4), bgra(swizzle ? pixels.size() : 0);
        for (auto _ : state) {
            glReadPixels(0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels.data());
            if (swizzle)
                for (size_t i = 0; i < pixels.size(); i += 4) {
                    bgra[i] = pixels[i + 2];
                    bgra[i + 1] = pixels[i + 1];
                    bgra[i + 2] = pixels[i];
                    bgra[i + 3] = pixels[i + 3];
                }
            benchmark::DoNotOptimize(pixels.data());
            benchmark::ClobberMemory();
        }
    }
    bare::release();
}

// The bare counterpart of a publication: a BGRA glReadPixels of a BGRA-stored texture into
// memory, on the bare context (current).
void readBare(int width, int height)
{
    static std::map<std::pair<int, int>, std::pair<ReadSource *, std::vector<uint8_t>>> sources;
    auto &source = sources[{width, height}];
    if (!source.first) {
        source.first = new ReadSource(width, height, GL_BGRA);
        source.second.resize((size_t)width * height * 4);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, source.first->framebuffer);
    glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, source.second.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    benchmark::DoNotOptimize(source.second.data());
    benchmark::ClobberMemory();
}

// --- Paired runs -------------------------------------------------------------------------

void BM_DrawPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    if (!ourScene().program) {
        state.SkipWithError("no GL context");
        return;
    }
    bare::paired(state, [&] { drawOurs(width, height); }, [&] { drawBare(width, height); });
}

void BM_PublishPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    bare::paired(state, [&] { publishOurs(width, height); }, [&] { readBare(width, height); });
}

void BM_BareReadPixelsBgra(benchmark::State &state)
{
    bareReadPixels(state, GL_BGRA, GL_BGRA, false);
}

void BM_BareReadPixelsBgraOfRgbaStorage(benchmark::State &state)
{
    bareReadPixels(state, GL_RGBA, GL_BGRA, false);
}

void BM_BareReadPixelsRgbaAndSwizzle(benchmark::State &state)
{
    bareReadPixels(state, GL_RGBA, GL_RGBA, true);
}

// What a publication would cost with a new shared-memory object for every image.
void BM_BareReadPixelsIntoANewObject(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    if (!bare::makeCurrent(state))
        return;
    {
        ReadSource source(width, height, GL_BGRA);
        size_t size = 64 + (size_t)width * height * 4;
        std::string name = "/qel-bench-" + std::to_string(getpid());
        for (auto _ : state) {
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
                state.SkipWithError("no shared memory");
                break;
            }
            void *mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, (uint8_t *)mapping + 64);
            munmap(mapping, size);
            shm_unlink(name.c_str());
        }
    }
    bare::release();
}

}  // namespace

QEL_GL_BENCHMARK(BM_DrawThroughPerformAndPool);
QEL_GL_BENCHMARK(BM_DrawBareEgl);
QEL_GL_BENCHMARK(BM_PublishSurface);
QEL_GL_BENCHMARK(BM_BareReadPixelsBgra);
QEL_GL_BENCHMARK(BM_BareReadPixelsBgraOfRgbaStorage);
QEL_GL_BENCHMARK(BM_BareReadPixelsRgbaAndSwizzle);
QEL_GL_BENCHMARK(BM_BareReadPixelsIntoANewObject);
QEL_GL_BENCHMARK(BM_DrawPaired);
QEL_GL_BENCHMARK(BM_PublishPaired);

BENCHMARK_MAIN();
