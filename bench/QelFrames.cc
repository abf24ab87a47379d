// Frames through the whole system against bare EGL and bare libzmq doing the same work.
//
// Round trip of a frame (BM_Frame*, at 640x360 and 16x16). Ours: the program under the runner
// client, each frame a set of `width`, `height` and `time` (request 16) and a fire (request
// 15) sent back to back, the published output's telemetry, a read of `outputImage` in its
// interprocess form (request 18) and the copy of the surface's pixels into this process.
// Bare: this process's own EGL context drawing the program's default shader (its text read
// from the program) into a texture and reading the pixels back once, plus two round trips of
// a plain request socket to a plain reply socket in another process on the same ipc
// transport (the two a frame needs: one before the event runs, one for the image).
//
// Export (BM_Export*, at 1920x1080 and 640x360): frames per second of a batch of frames
// rendered, copied, encoded and written as PNG files into a tmpfs folder by qel-frames' export
// (PngExport), against the same batch rendered and copied alone.

#include "tools/runner/QelFrames.h"
#include "base/QelTelemetry.h"

#include "bench/BareEgl.h"

#include <json-c/json.h>
#include <zmq.h>

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

std::string temporaryFolder(const std::filesystem::path &in)
{
    std::string pattern = (in / "qel-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : "";
}

// --- The bare round trips -------------------------------------------------------------------

// A plain reply socket in a process of its own (forked before any thread exists), answering
// each request with its type frame and, for the second of a frame, an interprocess form's
// length of text; and this process's plain request socket to it.
struct BareLink {
    std::string folder;
    std::string endpoint;
    pid_t server = -1;
    void *context = nullptr;
    void *request = nullptr;

    void start()
    {
        folder = temporaryFolder(std::filesystem::temp_directory_path());
        endpoint = "ipc://" + folder + "/control";
        server = fork();
        if (server == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            void *own = zmq_ctx_new();
            void *reply = zmq_socket(own, ZMQ_REP);
            zmq_bind(reply, endpoint.c_str());
            const std::string form = R"({"ioSurface":1234567890,"pixelsWide":640,"pixelsHigh":360,"scaleFactor":1})";
            for (char buffer[64];;) {
                int32_t type = 0;
                if (zmq_recv(reply, &type, sizeof type, 0) < 0)
                    continue;
                int more = 0;
                size_t size = sizeof more;
                while (zmq_getsockopt(reply, ZMQ_RCVMORE, &more, &size) == 0 && more)
                    zmq_recv(reply, buffer, sizeof buffer, 0);
                bool withForm = type == QelControlRequestGetPublishedOutputPortValue;
                zmq_send(reply, &type, sizeof type, withForm ? ZMQ_SNDMORE : 0);
                if (withForm)
                    zmq_send(reply, form.c_str(), form.size() + 1, 0);
            }
        }
        context = zmq_ctx_new();
        request = zmq_socket(context, ZMQ_REQ);
        zmq_connect(request, endpoint.c_str());
    }

    void roundTrip(int32_t type)
    {
        char buffer[256];
        zmq_send(request, &type, sizeof type, 0);
        int more = 1;
        size_t size = sizeof more;
        while (more && zmq_recv(request, buffer, sizeof buffer, 0) >= 0)
            zmq_getsockopt(request, ZMQ_RCVMORE, &more, &size);
    }

    void stop()
    {
        if (server <= 0)
            return;
        int linger = 0;
        zmq_setsockopt(request, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(request);
        zmq_ctx_term(context);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        std::filesystem::remove_all(folder);
    }
};

BareLink bareLink;

// --- One frame ---------------------------------------------------------------------------------

double frameTime = 0;

bool renderOurs(int width, int height, qel::runner::Frame &frame)
{
    frameTime += 1;
    std::string error;
    return session().render({width, height, frameTime}, frame, error) && frame.width == (uint32_t)width;
}

bool renderOurs(int width, int height)
{
    static qel::runner::Frame frame;
    return renderOurs(width, height, frame);
}

double bareTime = 0;

// The round trip before the event, the draw, the round trip for the image, then one readback of
// the pixels (which waits for the draw).
void renderBare(int width, int height)
{
    static bare::ShadertoyScene scene(std::string(bare::kShadertoyHeader) + defaultFragmentText());
    bareTime += 0.05;
    bareLink.roundTrip(QelControlRequestFirePublishedInputPortEvent);
    scene.draw(width, height, (float)bareTime);
    bareLink.roundTrip(QelControlRequestGetPublishedOutputPortValue);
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

void BM_FrameBare(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    session();
    bare::run(state, [&] { renderBare(width, height); });
    framesPerSecond(state);
}

void BM_FramePaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    // One frame of each first: the bare side compiles its shader in its first frame, which
    // would otherwise be the one timed frame of a run that then looks long enough.
    if (!renderOurs(width, height) || !bare::makeCurrent(state)) {
        state.SkipWithError("no frame");
        return;
    }
    renderBare(width, height);
    bare::release();
    bare::paired(state, [&] { renderOurs(width, height); }, [&] { renderBare(width, height); });
}

// --- Export -----------------------------------------------------------------------------------

// Frames of a batch: about half a second of rendering at each size.
int batchFrames(int width, int height)
{
    return std::clamp((int)(60.0 * 1920 * 1080 / ((double)width * height)), 60, 300);
}

const std::string &exportFolder()
{
    static const std::string folder = temporaryFolder("/dev/shm");  // tmpfs
    return folder;
}

std::string exportPath(int index)
{
    char name[32];
    snprintf(name, sizeof name, "/frame-%04d.png", index + 1);
    return exportFolder() + name;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Frames per second of a batch rendered, copied, encoded and written; 0 on a failure.
double exportBatch(qel::runner::PngExport &exporter, int width, int height, int frames)
{
    auto start = std::chrono::steady_clock::now();
    bool failed = false;
    for (int i = 0; i < frames && !failed; ++i) {
        qel::runner::Frame frame = exporter.frame();
        failed = !renderOurs(width, height, frame);
        exporter.write(std::move(frame), exportPath(i));
    }
    for (const auto &written : exporter.finish())
        failed = failed || !written.error.empty();
    return failed ? 0 : frames / secondsSince(start);
}

// Frames per second of a batch rendered and copied alone; 0 on a failure.
double renderBatch(int width, int height, int frames)
{
    static qel::runner::Frame frame;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
        if (!renderOurs(width, height, frame))
            return 0;
    return frames / secondsSince(start);
}

void BM_Export(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1), frames = batchFrames(width, height);
    qel::runner::PngExport exporter;
    for (auto _ : state)
        if (exportBatch(exporter, width, height, frames) == 0) {
            state.SkipWithError("no frame");
            break;
        }
    state.counters["fps"] = benchmark::Counter((double)state.iterations() * frames, benchmark::Counter::kIsRate);
}

void BM_RenderCopy(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1), frames = batchFrames(width, height);
    for (auto _ : state)
        if (renderBatch(width, height, frames) == 0) {
            state.SkipWithError("no frame");
            break;
        }
    state.counters["fps"] = benchmark::Counter((double)state.iterations() * frames, benchmark::Counter::kIsRate);
}

// A batch exported and a batch rendered and copied in turn: the median frames per second of
// each and the ratio of the medians.
void BM_ExportPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1), frames = batchFrames(width, height);
    qel::runner::PngExport exporter;
    std::vector<double> exported, rendered;
    for (auto _ : state) {
        double ours = exportBatch(exporter, width, height, frames);
        double bare = renderBatch(width, height, frames);
        if (ours == 0 || bare == 0) {
            state.SkipWithError("no frame");
            return;
        }
        exported.push_back(ours);
        rendered.push_back(bare);
    }
    state.counters["export_fps"] = bare::median(exported);
    state.counters["render_copy_fps"] = bare::median(rendered);
    state.counters["ratio"] = bare::median(exported) / bare::median(rendered);
}

auto minimum = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };

#define QEL_FRAME_BENCHMARK(function)                                                                \
    BENCHMARK(function)                                                                              \
        ->Args({640, 360})                                                                           \
        ->Args({16, 16})                                                                             \
        ->Unit(benchmark::kMicrosecond)                                                              \
        ->UseRealTime()                                                                              \
        ->ComputeStatistics("min", minimum)

#define QEL_EXPORT_BENCHMARK(function)                                                               \
    BENCHMARK(function)                                                                              \
        ->Args({1920, 1080})                                                                         \
        ->Args({640, 360})                                                                           \
        ->Unit(benchmark::kMillisecond)                                                              \
        ->UseRealTime()                                                                              \
        ->Iterations(5)                                                                              \
        ->ComputeStatistics("min", minimum)

}  // namespace

QEL_FRAME_BENCHMARK(BM_Frame);
QEL_FRAME_BENCHMARK(BM_FrameBare);
QEL_FRAME_BENCHMARK(BM_FramePaired);
QEL_EXPORT_BENCHMARK(BM_Export);
QEL_EXPORT_BENCHMARK(BM_RenderCopy);
QEL_EXPORT_BENCHMARK(BM_ExportPaired);

int main(int argc, char **argv)
{
    bareLink.start();  // forks: before any thread
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    session().stop();
    bareLink.stop();
    std::filesystem::remove_all(exportFolder());
    return 0;
}
