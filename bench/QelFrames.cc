// Frames through the whole system against a bare EGL draw of the same shader. Ours: the
// program under the runner client, each frame a set of `width`, `height` and `time` (request
// 16), a fire (request 15), the published output's telemetry, a read of `outputImage` in its
// interprocess form (request 18) and the copy of the surface's pixels into this process.
// Bare: this process's own EGL context drawing the program's default shader (its text read
// from the program) into a texture, and reading the pixels back once.

#include "QelFrames.h"
#include "QelTelemetry.h"

#include "BareEgl.h"

#include <json-c/json.h>

#include <math.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

qel::runner::FrameSession &session()
{
    static std::unique_ptr<qel::runner::FrameSession> made = [] {
        qel::runner::Runner::Options options;
        options.program = std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
        return std::make_unique<qel::runner::FrameSession>(options);
    }();
    return *made;
}

// The program's default fragment text (request 4 of the shader's port, a JSON string).
std::string defaultFragmentText()
{
    std::optional<qel::runner::Message> reply = session().runner().request(
        QelControlRequestGetInputPortValue, {qel::runner::Part::boolean(false), qel::runner::Part::text(""),
                                             qel::runner::Part::text("ImageWithShadertoy__fragmentShader")});
    if (!reply || reply->parts.size() != 1)
        return "";
    json_object *json = json_tokener_parse(reply->parts[0].asText().value_or("").c_str());
    std::string text = json_object_is_type(json, json_type_string) ? json_object_get_string(json) : "";
    json_object_put(json);
    return text;
}

double frameTime = 0;

bool renderOurs(int width, int height)
{
    frameTime += 1;
    std::string error;
    static qel::runner::Frame frame;
    return session().render({width, height, frameTime}, frame, error) && frame.width == (uint32_t)width;
}

double bareTime = 0;

// The draw, then one readback of its pixels (which waits for the draw).
void renderBare(int width, int height)
{
    static bare::ShadertoyScene scene(std::string(bare::kShadertoyHeader) + defaultFragmentText());
    bareTime += 0.05;
    scene.draw(width, height, (float)bareTime);
    scene.readBack(width, height);
    scene.finish();
}

void framesPerSecond(benchmark::State &state)
{
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Frame(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    for (auto _ : state)
        if (!renderOurs(width, height)) {
            state.SkipWithError("no frame");
            break;
        }
    framesPerSecond(state);
}

void BM_FrameBareEgl(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    session();
    bare::run(state, [&] { renderBare(width, height); });
    framesPerSecond(state);
}

void BM_FramePaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    if (!renderOurs(width, height)) {
        state.SkipWithError("no frame");
        return;
    }
    bare::paired(state, [&] { renderOurs(width, height); }, [&] { renderBare(width, height); });
}

#define QEL_FRAME_BENCHMARK(function)                                                                \
    BENCHMARK(function)                                                                              \
        ->Args({640, 360})                                                                           \
        ->Args({16, 16})                                                                             \
        ->Unit(benchmark::kMicrosecond)                                                              \
        ->UseRealTime()                                                                              \
        ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })

}  // namespace

QEL_FRAME_BENCHMARK(BM_Frame);
QEL_FRAME_BENCHMARK(BM_FrameBareEgl);
QEL_FRAME_BENCHMARK(BM_FramePaired);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    session().stop();
    return 0;
}
