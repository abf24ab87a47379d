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
// rendered back to back as qel-frames renders them (the next frame's set and fire right
// behind the read of the last one's image), each encoded straight from its surface and
// written as a PNG file into a tmpfs folder by qel-frames' export (PngExport), against the
// same batch rendered back to back and copied out of the surfaces alone, and against the
// batch rendered and copied one frame at a time (as frames went before they went back to
// back).
//
// Steady cost of a frame (BM_StreamPaired, at 16x16, 640x360, 1920x1080 and 3840x2160):
// milliseconds per frame of such an export batch against the bare draw of the same shader plus
// one BGRA readback (this process's own EGL context), batch by batch in turn, with a batch of
// the program alone between them (its images signalled unread: what the export adds is the
// difference), split into its two halves (from the read's reply to the next output, and from
// the output to the read's reply); and of the command itself (BM_CommandPaired): qel-frames run for a short and a
// long batch, whose difference over the frames between them is its steady cost, in turn with
// bare batches.
//
// The first frame (BM_FirstFramePaired, at 3840x2160): qel-frames run for one frame, against
// the program's own start-up and first frame under a runner (set, fire, the published output
// and request 18, without export: the pixels stay in the surface) and its stop; and the
// command's peak memory (its own or its program's, whichever is larger).
//
// The program's memory (BM_ProgramMemory): its peak resident size, the surfaces' pages it
// maps included, over frames rendered back to back with each image copied out once the next
// has come, at 3840x2160 (two surfaces, one drawn while the other waits to be read) and with the size changing every frame
// through a fixed cycle of 8 sizes near it (200 frames), beside the memory of the surfaces it
// holds at the end. QEL_BENCH_PROGRAM names another build's program to measure in its place
// (for a before and after).
//
// Run them pinned as a user compares them: `LP_NUM_THREADS=4 taskset -c 0-4
// build/bin/bench_QelFrames --benchmark_filter=Paired` (Mesa's llvmpipe on 4 threads; the
// program and the commands inherit both).

#include "tools/runner/QelChildProcess.h"
#include "tools/runner/QelFrameSession.h"
#include "tools/runner/QelPngExport.h"
#include "base/QelTelemetry.h"

#include "bench/BareEgl.h"
#include "tests/support/QelResidentMemory.h"

#include <json-c/json.h>
#include <zmq.h>

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

// The program's default shader on the bare context (compiled at its first draw).
bare::ShadertoyScene &bareScene()
{
    static bare::ShadertoyScene scene(std::string(bare::kShadertoyHeader) + defaultFragmentText());
    return scene;
}

// The round trip before the event, the draw, the round trip for the image, then one readback of
// the pixels (which waits for the draw).
void renderBare(int width, int height)
{
    bare::ShadertoyScene &scene = bareScene();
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

using Clock = std::chrono::steady_clock;
using qel::runner::FrameSession;

// A batch rendered back to back, as qel-frames renders it, each frame's image handed to
// `onImage` while the program draws the next; false on a failure.
bool pipelinedBatch(int width, int height, int frames,
                    const std::function<bool(const FrameSession::Taken &, std::string &)> &onImage,
                    const std::function<void()> &beforeRead = {})
{
    std::string error;
    bool rendered = session().renderFrames(
        (uint64_t)frames,
        [&](uint64_t) {
            frameTime += 1;
            return FrameSession::Inputs{width, height, frameTime};
        },
        onImage, error, 10, beforeRead);
    if (!rendered)
        fprintf(stderr, "%s\n", error.c_str());
    return rendered;
}

// Seconds of a batch rendered, encoded and written as qel-frames does it; 0 on a failure.
double exportBatch(qel::runner::PngExport &exporter, int width, int height, int frames)
{
    auto start = Clock::now();
    bool failed = !pipelinedBatch(
        width, height, frames,
        [&](const FrameSession::Taken &taken, std::string &) {
            exporter.write(std::move(taken.image), exportPath((int)taken.index));
            return true;
        },
        [&] { exporter.waitBeforeNextImage(); });
    for (const auto &written : exporter.finish())
        failed = failed || !written.error.empty();
    return failed ? 0 : secondsSince(start);
}

// Seconds of a batch rendered back to back and copied out of the surfaces alone; 0 on a
// failure.
double renderBatch(int width, int height, int frames)
{
    static qel::runner::Frame frame;
    auto start = Clock::now();
    bool rendered = pipelinedBatch(width, height, frames, [&](const FrameSession::Taken &taken, std::string &error) {
        return taken.image.read(frame, error);
    });
    return rendered ? secondsSince(start) : 0;
}

// Seconds of a batch of bare draws, each read back, on the bare context (made current here).
double bareBatch(int width, int height, int frames)
{
    bare::ShadertoyScene &scene = bareScene();
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(bare::context().display, EGL_NO_SURFACE, EGL_NO_SURFACE, bare::context().context);
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        bareTime += 0.05;
        scene.draw(width, height, (float)bareTime);
        scene.readBack(width, height);
        scene.finish();
    }
    double seconds = secondsSince(start);
    bare::release();
    return seconds;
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

// The median of `ours`, of `theirs`, the ratio of the medians, and the smallest and largest
// ratio of one pair, as counters named after the two.
void pairCounters(benchmark::State &state, const std::vector<double> &ours, const std::vector<double> &theirs,
                  const std::string &oursName, const std::string &theirsName)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ratios.push_back(ours[i] / theirs[i]);
    if (ratios.empty())
        return;
    state.counters[oursName] = bare::median(ours);
    state.counters[theirsName] = bare::median(theirs);
    state.counters["ratio"] = bare::median(ours) / bare::median(theirs);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// Seconds of a batch rendered and copied one frame at a time (set, fire, output, read, copy,
// then the next frame): how frames were rendered before they went back to back; 0 on a failure.
double renderOneAtATimeBatch(int width, int height, int frames)
{
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i)
        if (!renderOurs(width, height))
            return 0;
    return secondsSince(start);
}

// A batch exported, a batch rendered back to back and copied, and a batch rendered and copied
// one frame at a time, in turn: the median frames per second of each, and the ratios of the
// export's median to the other two.
void BM_ExportPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1), frames = batchFrames(width, height);
    qel::runner::PngExport exporter;
    std::vector<double> exported, rendered, oneAtATime;
    for (auto _ : state) {
        double ours = exportBatch(exporter, width, height, frames);
        double bare = renderBatch(width, height, frames);
        double serial = renderOneAtATimeBatch(width, height, frames);
        if (ours == 0 || bare == 0 || serial == 0) {
            state.SkipWithError("no frame");
            return;
        }
        exported.push_back(frames / ours);
        rendered.push_back(frames / bare);
        oneAtATime.push_back(frames / serial);
    }
    pairCounters(state, exported, rendered, "export_fps", "render_copy_fps");
    state.counters["one_at_a_time_fps"] = bare::median(oneAtATime);
    state.counters["ratio_to_one_at_a_time"] = bare::median(exported) / bare::median(oneAtATime);
    state.counters["threads"] = (double)exporter.threadCount();
}

// Where a frame of the program alone goes, per frame: from the read's reply to the next
// published output (the set and fire, the event, the draw handed to GL), and from the output
// to the read's reply (the request's round trip, the wait for the draw, the readback).
struct ProgramSplit {
    std::vector<double> event, read;
};

// Seconds of a batch rendered back to back with each image signalled unread: what the
// program and the runner link cost without the export; 0 on a failure.
double programBatch(int width, int height, int frames, ProgramSplit &split)
{
    auto start = Clock::now();
    Clock::time_point replied = start, output = start;
    std::vector<double> event, read;
    bool rendered = pipelinedBatch(
        width, height, frames,
        [&](const FrameSession::Taken &taken, std::string &) {
            taken.image.signal();
            auto now = Clock::now();
            read.push_back(std::chrono::duration<double, std::milli>(now - output).count());
            replied = now;
            return true;
        },
        [&] {
            output = Clock::now();
            event.push_back(std::chrono::duration<double, std::milli>(output - replied).count());
        });
    if (rendered) {
        // The first frame's event starts with the batch, not with a reply.
        split.event.push_back(bare::median(std::vector<double>(event.begin() + 1, event.end())));
        split.read.push_back(bare::median(read));
    }
    return rendered ? secondsSince(start) : 0;
}

// Milliseconds per frame of an export batch and of a bare batch (draw + readback), in turn;
// between them a batch of the program alone (images signalled unread), whose cost beyond the
// bare batch is the program's and the link's, and beyond which the export's begins.
void BM_StreamPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1), frames = batchFrames(width, height);
    qel::runner::PngExport exporter;
    if (!bare::makeCurrent(state))
        return;
    bare::release();
    // A batch of each first: the bare side compiles its shader, and the export starts its
    // threads and makes its buffers.
    if (exportBatch(exporter, width, height, frames) == 0) {
        state.SkipWithError("no frame");
        return;
    }
    bareBatch(width, height, 2);
    std::vector<double> ours, alone, theirs;
    ProgramSplit split;
    for (auto _ : state) {
        double exported = exportBatch(exporter, width, height, frames);
        double program = programBatch(width, height, frames, split);
        double drawn = bareBatch(width, height, frames);
        if (exported == 0 || program == 0) {
            state.SkipWithError("no frame");
            return;
        }
        ours.push_back(1000 * exported / frames);
        alone.push_back(1000 * program / frames);
        theirs.push_back(1000 * drawn / frames);
    }
    pairCounters(state, ours, theirs, "ours_ms", "bare_ms");
    state.counters["program_ms"] = bare::median(alone);
    state.counters["program_ratio"] = bare::median(alone) / bare::median(theirs);
    state.counters["program_event_ms"] = bare::median(split.event);
    state.counters["program_read_ms"] = bare::median(split.read);
    state.counters["threads"] = (double)exporter.threadCount();
}

struct CommandRun {
    double seconds = 0;  // 0 when it failed
    long peakKilobytes = 0;
};

// qel-frames run for `frames` frames of the size into the export folder: its wall time and
// peak memory.
CommandRun runCommand(int width, int height, int frames)
{
    std::string log = exportFolder() + "/log";
    std::vector<std::string> arguments = {std::string(QEL_BUILD_DIR) + "/bin/qel-frames",
                                          "--output",
                                          exportFolder(),
                                          "--frames",
                                          std::to_string(frames),
                                          "--width",
                                          std::to_string(width),
                                          "--height",
                                          std::to_string(height)};
    CommandRun run;
    auto start = Clock::now();
    qel::runner::ChildProcess command({arguments, {}, log, log, {}});
    qel::runner::ProgramExit exit = command.wait(120);
    double seconds = secondsSince(start);
    if (!exit.exited || exit.status != 0) {
        fprintf(stderr, "qel-frames: %s\n", qel::runner::describe(exit).c_str());
        return run;
    }
    run.seconds = seconds;
    run.peakKilobytes = command.peakKilobytes();
    return run;
}

// The command's steady cost of a frame, from a short and a long run (what they share, the
// start-up and the end, drops out of the difference), against bare batches between them.
void BM_CommandPaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1), frames = batchFrames(width, height);
    const int kShort = 5;
    if (!bare::makeCurrent(state))
        return;
    bare::release();
    bareBatch(width, height, 2);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        double shortRun = runCommand(width, height, kShort).seconds;
        double drawn = bareBatch(width, height, frames);
        double longRun = runCommand(width, height, kShort + frames).seconds;
        drawn += bareBatch(width, height, frames);
        if (shortRun == 0 || longRun == 0) {
            state.SkipWithError("the command failed");
            return;
        }
        ours.push_back(1000 * (longRun - shortRun) / frames);
        theirs.push_back(1000 * drawn / (2 * frames));
    }
    pairCounters(state, ours, theirs, "ours_ms", "bare_ms");
}

// The program started under a runner, its first frame's image named (request 18) and
// signalled unread, and the program stopped: seconds, 0 on a failure.
double firstRoundTrip(int width, int height)
{
    auto start = Clock::now();
    qel::runner::Runner::Options options;
    options.program = std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
    FrameSession program(options);
    std::string error;
    std::optional<qel::runner::SurfaceImage> image;
    if (program.start({width, height, 0}, error))
        image = program.take(nullptr, error);
    if (image)
        image->signal();
    image.reset();
    qel::runner::ProgramExit exit = program.stop();
    if (!error.empty() || !exit.exited || exit.status != 0) {
        fprintf(stderr, "first frame: %s %s\n", error.c_str(), qel::runner::describe(exit).c_str());
        return 0;
    }
    return secondsSince(start);
}

// A one-frame run of the command against the program's own start-up and first frame, in
// turn; and the command's peak memory (the largest of its runs).
void BM_FirstFramePaired(benchmark::State &state)
{
    int width = (int)state.range(0), height = (int)state.range(1);
    std::vector<double> ours, theirs;
    long peak = 0;
    for (auto _ : state) {
        CommandRun command = runCommand(width, height, 1);
        double program = firstRoundTrip(width, height);
        if (command.seconds == 0 || program == 0) {
            state.SkipWithError("no frame");
            return;
        }
        ours.push_back(command.seconds);
        theirs.push_back(program);
        peak = std::max(peak, command.peakKilobytes);
    }
    pairCounters(state, ours, theirs, "command_s", "program_s");
    state.counters["peak_MiB"] = (double)peak / 1024;
}

// The program's peak resident size (VmHWM) over a run of frames back to back, each image
// copied out once the next has come, and its resident shared memory at the end (RssShmem: the surfaces' pages): at
// 3840x2160 (range 0), or through the cycle of 8 sizes near it (range 1).
void BM_ProgramMemory(benchmark::State &state)
{
    bool cycle = state.range(0) != 0;
    const int frames = cycle ? 200 : 30;
    qel::runner::Runner::Options options;
    const char *other = getenv("QEL_BENCH_PROGRAM");
    options.program = other && *other ? other : std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
    std::vector<double> peaks, surfaces;
    for (auto _ : state) {
        FrameSession program(options);
        qel::runner::Frame frame;
        std::string error;
        // Each image is read once the next one has come, as an encoder slower than the
        // drawing reads them: the program draws into a second surface meanwhile.
        std::optional<qel::runner::SurfaceImage> held;
        bool rendered = program.renderFrames(
            (uint64_t)frames,
            [&](uint64_t i) {
                int step = cycle ? (int)(i % 8) : 0;
                return FrameSession::Inputs{3840 - 8 * step, 2160 - 4 * step, (double)i};
            },
            [&](const FrameSession::Taken &taken, std::string &readError) {
                bool read = !held || held->read(frame, readError);
                held = std::move(taken.image);
                return read;
            },
            error);
        if (held)
            held->signal();
        held.reset();
        peaks.push_back((double)qeltest::peakResidentKilobytes(program.runner().pid()) / 1024);
        surfaces.push_back((double)qeltest::statusKilobytes(program.runner().pid(), "RssShmem:") / 1024);
        qel::runner::ProgramExit exit = program.stop();
        if (!rendered || !exit.exited || exit.status != 0) {
            state.SkipWithError((error + " " + qel::runner::describe(exit)).c_str());
            return;
        }
    }
    state.counters["peak_MiB"] = bare::median(peaks);
    state.counters["peak_max_MiB"] = *std::max_element(peaks.begin(), peaks.end());
    state.counters["surfaces_MiB"] = bare::median(surfaces);
    state.counters["peak_over_surfaces_MiB"] = bare::median(peaks) - bare::median(surfaces);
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
BENCHMARK(BM_StreamPaired)
    ->Args({16, 16})
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);
BENCHMARK(BM_CommandPaired)
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_FirstFramePaired)->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_ProgramMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
