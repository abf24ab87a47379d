// The Gaussian blur against bare EGL: QelImage_blur of a 1920x1080 image (its blur object, the
// weights computed and uploaded, two renders into new pool images, the first released again),
// against a bare EGL context running a two-pass separable blur with the same weights (a uniform
// array, normalised once per radius) into two textures it made once. The bare blur comes in two
// kinds: its program compiled for the radius (the weight count a constant, which lets the
// compiler unroll the loop; so does an array of exactly that many weights), and one program for
// every radius of up to 512 weights (the count a uniform), as the library's blur has. The bare
// blur takes each weight with a fetch of its own; the library's takes two neighbouring weights
// with one linearly filtered fetch between their pixels. Each iteration waits for the drawing
// (glFinish).

#include "platform/gl/QelGlContext.h"
#include "type/QelImage.h"
#include "library/QelImageBlur.h"

#include "bench/BareEgl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

const int kWide = 1920, kHigh = 1080;

// Stripes, rings and a ramp, opaque: something for a blur to smooth.
const std::vector<uint8_t> &pattern()
{
    static const std::vector<uint8_t> bgra = [] {
        std::vector<uint8_t> bytes((size_t)kWide * kHigh * 4);
        for (int y = 0; y < kHigh; ++y)
            for (int x = 0; x < kWide; ++x) {
                uint8_t *p = &bytes[4 * ((size_t)y * kWide + x)];
                p[0] = (uint8_t)((x / 16 + y / 16) % 2 ? 230 : 20);
                p[1] = (uint8_t)(128 + 127 * sin(hypot(x - 960, y - 540) / 9.0));
                p[2] = (uint8_t)(x * 255 / kWide);
                p[3] = 255;
            }
        return bytes;
    }();
    return bgra;
}

// --- The library ---------------------------------------------------------------------------

QelImage ourImage()
{
    static QelImage image = [] {
        void *pixels = malloc(pattern().size());
        memcpy(pixels, pattern().data(), pattern().size());
        QelImage made = QelImage_makeFromBuffer(pixels, GL_BGRA, kWide, kHigh, QelImageColorDepth_8, free);
        QelImage_retain(made);
        return made;
    }();
    return image;
}

bool blurOurs(double radius)
{
    QelImage blurred = QelImage_blur(ourImage(), radius);
    QelImage_retain(blurred);
    QelGlContext_perform([](QelGlContextObj) { glFinish(); });
    QelImage_release(blurred);
    return blurred != nullptr && blurred != ourImage();
}

// --- Bare EGL ------------------------------------------------------------------------------

// The Gaussian weights of the radius, as the library computes them, normalised for both sides.
std::vector<float> normalisedWeights(double radius)
{
    std::vector<double> weights;
    double k = 1 / (radius * 0.6 * 1.4142135623730951);
    for (double i = 0, last = 1; last > 0.1 / 255; ++i)
        weights.push_back(last = (erf(k * (i + 0.5)) - erf(k * (i - 0.5))) * 0.5);
    double sum = weights[0];
    for (size_t i = 1; i < weights.size(); ++i)
        sum += 2 * weights[i];
    std::vector<float> normalised;
    for (double w : weights)
        normalised.push_back((float)(w / sum));
    return normalised;
}

GLuint bareTexture(const void *pixels)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWide, kHigh, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// The blur of one radius on the bare context (current): its program, made at the first blur.
class BareBlur {
public:
    BareBlur(double radius, bool countInUniform) : weights(normalisedWeights(radius)), countInUniform(countInUniform)
    {
    }

    void blur()
    {
        make();
        glUseProgram(linked);
        glBindVertexArray(vertexArray);
        glViewport(0, 0, kWide, kHigh);
        pass(source, middle, 1.0f / kWide, 0);
        pass(middle, output, 0, 1.0f / kHigh);
        glBindVertexArray(0);
        glUseProgram(0);
        glFinish();
    }

private:
    void pass(GLuint from, GLuint into, float dx, float dy)
    {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, into, 0);
        glBindTexture(GL_TEXTURE_2D, from);
        glUniform2f(direction, dx, dy);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    void make()
    {
        if (linked)
            return;
        std::string count = std::to_string(weights.size());
        std::string fragment = "#version 120\n"
                               "#define COUNT " + count + "\n"
                               "uniform sampler2D image;\n"
                               "uniform vec2 size;\n"
                               "uniform vec2 direction;\n"
                               "uniform float weights[" + std::string(countInUniform ? "512" : "COUNT") + "];\n"
                               "uniform int count;\n"
                               "void main()\n"
                               "{\n"
                               "    vec2 uv = gl_FragCoord.xy / size;\n"
                               "    vec4 sum = texture2D(image, uv) * weights[0];\n"
                               "    for (int i = 1; i < " + std::string(countInUniform ? "count" : "COUNT") + "; ++i) {\n"
                               "        vec2 offset = direction * float(i);\n"
                               "        sum += (texture2D(image, uv + offset) + texture2D(image, uv - offset)) * weights[i];\n"
                               "    }\n"
                               "    gl_FragColor = sum;\n"
                               "}\n";
        linked = bare::program("#version 120\nattribute vec4 position;\nvoid main() { gl_Position = position; }\n",
                               fragment.c_str());
        glUseProgram(linked);
        glUniform1i(glGetUniformLocation(linked, "image"), 0);
        glUniform2f(glGetUniformLocation(linked, "size"), (float)kWide, (float)kHigh);
        glUniform1fv(glGetUniformLocation(linked, "weights"), (GLsizei)weights.size(), weights.data());
        glUniform1i(glGetUniformLocation(linked, "count"), (GLint)weights.size());
        glUseProgram(0);
        direction = glGetUniformLocation(linked, "direction");
        vertexArray = bare::quadVertexArray();
        glGenFramebuffers(1, &framebuffer);
        source = bareTexture(pattern().data());
        middle = bareTexture(nullptr);
        output = bareTexture(nullptr);
    }

    std::vector<float> weights;
    bool countInUniform;
    GLuint linked = 0, vertexArray = 0, framebuffer = 0, source = 0, middle = 0, output = 0;
    GLint direction = -1;
};

void blurBare(double radius, bool countInUniform)
{
    static std::map<std::pair<double, bool>, BareBlur> blurs;
    blurs.try_emplace({radius, countInUniform}, radius, countInUniform).first->second.blur();
}

// --- Benchmarks ----------------------------------------------------------------------------

void BM_Blur(benchmark::State &state)
{
    double radius = (double)state.range(0);
    blurOurs(radius);
    for (auto _ : state)
        if (!blurOurs(radius)) {
            state.SkipWithError("no image");
            break;
        }
}

// The bare blur: its program compiled for the radius (argument 1 0) or for every radius (1).
void BM_BlurBareEgl(benchmark::State &state)
{
    double radius = (double)state.range(0);
    bool countInUniform = state.range(1) != 0;
    if (!bare::makeCurrent(state))
        return;
    blurBare(radius, countInUniform);  // compiled outside the timed part
    bare::release();
    bare::run(state, [&] { blurBare(radius, countInUniform); });
}

void BM_BlurPaired(benchmark::State &state)
{
    double radius = (double)state.range(0);
    bool countInUniform = state.range(1) != 0;
    // Both programs are compiled before the timed part.
    if (!blurOurs(radius)) {
        state.SkipWithError("no image");
        return;
    }
    if (!bare::makeCurrent(state))
        return;
    blurBare(radius, countInUniform);
    bare::release();
    bare::paired(state, [&] { blurOurs(radius); }, [&] { blurBare(radius, countInUniform); });
}

}  // namespace

// Radii of 10 and 50 pixels (21 and 81 weights) over 1920x1080 pixels; for the bare blur, its
// program for the radius (0) or for every radius (1).
#define QEL_BLUR_BENCHMARK(function)                                                                 \
    BENCHMARK(function)                                                                              \
        ->ArgsProduct({{10, 50}, {0, 1}})                                                            \
        ->Unit(benchmark::kMillisecond)                                                              \
        ->UseRealTime()                                                                              \
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })

BENCHMARK(BM_Blur)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
QEL_BLUR_BENCHMARK(BM_BlurBareEgl);
QEL_BLUR_BENCHMARK(BM_BlurPaired);

BENCHMARK_MAIN();
