// A fragment text of 4 MB of nested image sizes ("IMG_SIZE(IMG_SIZE(...t...))"), set on the
// shader's fragment input of the program before its first unpause (BM_HugeMacroTextFire):
// the seconds from a fire to the published output arriving at the runner. The goal is half a
// second. Paired in each iteration with the same for the text that the image-macro rewrite
// turns it into ("____t_imgSize_imgSize..."), so that what the GL's compile costs (most of
// it, and the same for both) is told apart from what the rewrite adds. Neither text compiles:
// the output is "(no image)". Besides the seconds on the clock, which a loaded machine
// stretches, the counters give the program's CPU time over the same span; the rewrite's share
// is the difference of the two texts'.
//
// Each measurement has a program of its own, started paused, with its GL set up by a first
// render (a solid image for a channel, taken back) so that loading the driver is not timed;
// then the text, the unpause, width and height 64, and the timed fire. Each text is new (a
// blank more every time) and the GL's disk cache is off, so that no compile is found cached.

#include "tools/runner/QelFrameSession.h"
#include "base/QelTelemetry.h"
#include "tests/support/QelResidentMemory.h"

#include "bench/BareEgl.h"

#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using qel::runner::FrameSession;
using qel::runner::Part;

const size_t kNesting = 4 * 1024 * 1024 / 10;  // "IMG_SIZE(" and ")" for each: 4 MB

const std::string &nestedText()
{
    static const std::string text = [] {
        std::string nested;
        nested.reserve(10 * kNesting + 1);
        for (size_t i = 0; i < kNesting; ++i)
            nested += "IMG_SIZE(";
        nested += 't';
        nested.append(kNesting, ')');
        return nested;
    }();
    return text;
}

// What the rewrite makes of nestedText(), with a line break more (a text of its own).
const std::string &rewrittenText()
{
    static const std::string text = [] {
        std::string rewritten(kNesting, '_');
        rewritten.reserve(9 * kNesting + 2);
        rewritten += 't';
        for (size_t i = 0; i < kNesting; ++i)
            rewritten += "_imgSize";
        rewritten += '\n';
        return rewritten;
    }();
    return text;
}

bool setPortValue(FrameSession &session, const char *port, const std::string &value)
{
    return session.runner()
        .request(QelControlRequestSetInputPortValue, {Part::text(""), Part::text(port), Part::text(value)}, 30)
        .has_value();
}

struct FireTimes {
    double seconds;     // on the clock, from the fire to the output at the runner
    double cpuSeconds;  // of the program meanwhile: what the machine's load does not stretch
};

// The times of a fire with `text` set before the first unpause of a program of its own;
// nullopt, with the reason, when a step fails.
std::optional<FireTimes> fireWithText(const std::string &text, std::string &error)
{
    qel::runner::Runner::Options options;
    options.program = std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
    options.arguments = {"--qel-pause"};
    options.environment = {"MESA_SHADER_CACHE_DISABLE=true"};
    std::optional<FrameSession> started;
    try {
        started.emplace(options);
    } catch (const std::exception &failure) {
        error = failure.what();
        return std::nullopt;
    }
    FrameSession &session = *started;
    for (const char *channel : {R"({"color":{"r":0,"g":1,"b":0,"a":1},"pixelsWide":2,"pixelsHigh":2})", "null"})
        if (!setPortValue(session, "ImageWithShadertoy__Channel3", channel)) {
            error = "the channel was not set";
            return std::nullopt;
        }
    json_object *value = json_object_new_string_len(text.data(), (int)text.size());
    bool set = setPortValue(session, "ImageWithShadertoy__fragmentShader",
                            json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN));
    json_object_put(value);
    if (!set || !session.runner().request(QelControlRequestUnpauseComposition) || !session.set({64, 64, 0})) {
        error = "the text, the unpause or the size was not answered";
        return std::nullopt;
    }
    double cpuBefore = qeltest::cpuSeconds(session.runner().pid());
    auto start = std::chrono::steady_clock::now();
    bool fired = session.fire(30);
    std::optional<std::string> output = fired ? session.waitForOutput(30) : std::nullopt;
    FireTimes times{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    qeltest::cpuSeconds(session.runner().pid()) - cpuBefore};
    session.stop();
    if (!output) {
        error = fired ? "no output came within 30 s" : "the fire was not answered";
        return std::nullopt;
    }
    return times;
}

// The iteration's time is the nested sizes' seconds on the clock; the counters are the
// medians of each text's times, and the rewrite's share of the program's CPU time (the nested
// sizes' less the rewritten text's).
void BM_HugeMacroTextFire(benchmark::State &state)
{
    static size_t blanks = 0;
    std::vector<double> nestedSeconds, rewrittenSeconds, nestedCpu, rewrittenCpu;
    for (auto _ : state) {
        std::string error;
        ++blanks;
        std::optional<FireTimes> nested = fireWithText(nestedText() + std::string(blanks, ' '), error);
        std::optional<FireTimes> rewritten =
            nested ? fireWithText(rewrittenText() + std::string(blanks, ' '), error) : std::nullopt;
        if (!rewritten) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(nested->seconds);
        nestedSeconds.push_back(nested->seconds);
        rewrittenSeconds.push_back(rewritten->seconds);
        nestedCpu.push_back(nested->cpuSeconds);
        rewrittenCpu.push_back(rewritten->cpuSeconds);
    }
    if (state.error_occurred())
        return;
    state.counters["nested_s"] = bare::median(nestedSeconds);
    state.counters["rewritten_s"] = bare::median(rewrittenSeconds);
    state.counters["nested_cpu_s"] = bare::median(nestedCpu);
    state.counters["rewritten_cpu_s"] = bare::median(rewrittenCpu);
    state.counters["rewrite_cpu_s"] = bare::median(nestedCpu) - bare::median(rewrittenCpu);
}

}  // namespace

BENCHMARK(BM_HugeMacroTextFire)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
