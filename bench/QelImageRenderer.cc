// The image renderer against bare EGL: a Shadertoy-form fragment shader rendered into a new
// image with QelImageRenderer_render (its uniforms set through the shader as the Shadertoy node
// sets them, the image released again), against a bare EGL context drawing the same shader
// into a texture it made once. Each iteration waits for the drawing (glFinish).

#include "platform/gl/QelGlContext.h"
#include "library/QelImageRenderer.h"
#include "type/QelShader.h"

#include "bench/BareEgl.h"


namespace {

const char *const kVertex = "#version 120\nattribute vec4 position;\nvoid main() { gl_Position = position; }\n";

// The Shadertoy uniforms and a warped plasma: seven octaves of trigonometric warping per pixel.
const std::string kFragment = std::string(bare::kShadertoyHeader) +
    "void main()\n"
    "{\n"
    "    vec2 uv = (2.0 * gl_FragCoord.xy - iResolution.xy) / iResolution.y;\n"
    "    float t = iGlobalTime * 0.5 + iMouse.x * 0.001;\n"
    "    vec2 p = uv;\n"
    "    for (int i = 1; i < 8; ++i) {\n"
    "        float fi = float(i);\n"
    "        p += vec2(0.6 / fi * sin(fi * p.y + t + 0.3 * fi) + 1.0, 0.4 / fi * sin(fi * p.x + t + 0.3 * fi) - 1.0);\n"
    "    }\n"
    "    vec3 color = vec3(0.5 * sin(p.x) + 0.5, 0.5 * sin(p.y) + 0.5, sin(p.x + p.y));\n"
    "    float vignette = 1.0 - 0.3 * dot(uv, uv);\n"
    "    gl_FragColor = vec4(color * vignette, 1.0);\n"
    "}\n";

QelShader ourShader()
{
    static QelShader shader = [] {
        QelShader made = QelShader_make("Shadertoy Fragment Shader");
        QelShader_retain(made);
        QelShader_addSource(made, QelMesh_IndividualTriangles, kVertex, nullptr, kFragment.c_str());
        return made;
    }();
    return shader;
}

double frameTime = 0;

bool renderOurs(int width, int height)
{
    QelShader shader = ourShader();
    frameTime += 1.0 / 60;
    QelShader_setUniform_QelReal(shader, "iGlobalTime", frameTime);
    QelShader_setUniform_QelPoint3d(shader, "iResolution", QelPoint3d{(float)width, (float)height, 1});
    QelShader_setUniform_QelPoint4d(shader, "iMouse", QelPoint4d{0, 0, -420, -285});
    QelImage image = QelImageRenderer_render(shader, (uint32_t)width, (uint32_t)height, QelImageColorDepth_8);
    QelImage_retain(image);
    QelGlContext_perform([](QelGlContextObj) { glFinish(); });
    QelImage_release(image);
    return image != nullptr;
}

double bareTime = 0;

void renderBare(int width, int height)
{
    static bare::ShadertoyScene scene(kFragment);
    bareTime += 1.0 / 60;
    scene.draw(width, height, (float)bareTime);
    scene.finish();
}

void BM_Render(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    for (auto _ : state)
        if (!renderOurs(width, height)) {
            state.SkipWithError("no image");
            break;
        }
}

void BM_RenderBareEgl(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    bare::run(state, [&] { renderBare(width, height); });
}

void BM_RenderPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    if (!renderOurs(width, height)) {
        state.SkipWithError("no image");
        return;
    }
    bare::paired(state, [&] { renderOurs(width, height); }, [&] { renderBare(width, height); });
}

}  // namespace

QEL_GL_BENCHMARK(BM_Render);
QEL_GL_BENCHMARK(BM_RenderBareEgl);
QEL_GL_BENCHMARK(BM_RenderPaired);

BENCHMARK_MAIN();
