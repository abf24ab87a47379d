// qel-frames: the program's main job. Starts SorvanePnTvnm under a runner, renders a number
// of frames of its image (width, height and a time that grows from frame to frame), and
// writes each as a PNG file, with a progress line per frame.

#include "tools/runner/QelFrames.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

const char *const kUsage =
    "Usage: qel-frames [options]\n"
    "Starts SorvanePnTvnm under a runner, renders frames of its image and writes each as a PNG file.\n"
    "\n"
    "  --output DIR      folder for the frames, made if missing (default: frames)\n"
    "  --frames N        number of frames (default: 5)\n"
    "  --width W         width in pixels (default: 640)\n"
    "  --height H        height in pixels (default: 360)\n"
    "  --time T          the published input `time` of the first frame (default: 0)\n"
    "  --time-step S     what `time` grows by from frame to frame (default: 10; the composition\n"
    "                    turns it into the shader's time at 0.05 times its rate)\n"
    "  --program PATH    the program to run (default: SorvanePnTvnm next to this command)\n"
    "  --help            this text\n";

struct Settings {
    std::string output = "frames";
    long long frames = 5;
    long long width = 640;
    long long height = 360;
    double time = 0;
    double timeStep = 10;
    std::string program;
};

bool parseInteger(const char *text, long long min, long long max, long long &value)
{
    char *end = nullptr;
    errno = 0;
    long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

bool parseReal(const char *text, double &value)
{
    char *end = nullptr;
    errno = 0;
    double parsed = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    value = parsed;
    return true;
}

// SorvanePnTvnm in the folder of this command.
std::string programNextToThisCommand()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "SorvanePnTvnm";
    return (self.parent_path() / "SorvanePnTvnm").string();
}

// The settings, or nothing with the exit status (0 after --help).
std::optional<Settings> parse(int argc, char **argv, int &status)
{
    enum { kOutput = 1, kFrames, kWidth, kHeight, kTime, kTimeStep, kProgram, kHelp };
    static const option options[] = {
        {"output", required_argument, nullptr, kOutput}, {"frames", required_argument, nullptr, kFrames},
        {"width", required_argument, nullptr, kWidth},   {"height", required_argument, nullptr, kHeight},
        {"time", required_argument, nullptr, kTime},     {"time-step", required_argument, nullptr, kTimeStep},
        {"program", required_argument, nullptr, kProgram}, {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Settings settings;
    status = 2;
    for (int option; (option = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        bool valid = true;
        switch (option) {
            case kOutput:
                settings.output = optarg;
                valid = !settings.output.empty();
                break;
            case kFrames:
                valid = parseInteger(optarg, 1, 1000000, settings.frames);
                break;
            case kWidth:
                valid = parseInteger(optarg, 1, 65535, settings.width);
                break;
            case kHeight:
                valid = parseInteger(optarg, 1, 65535, settings.height);
                break;
            case kTime:
                valid = parseReal(optarg, settings.time);
                break;
            case kTimeStep:
                valid = parseReal(optarg, settings.timeStep);
                break;
            case kProgram:
                settings.program = optarg;
                break;
            case kHelp:
                fputs(kUsage, stdout);
                status = 0;
                return std::nullopt;
            default:
                fputs(kUsage, stderr);
                return std::nullopt;
        }
        if (!valid) {
            fprintf(stderr, "qel-frames: invalid value '%s' for --%s\n", optarg, options[option - 1].name);
            return std::nullopt;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "qel-frames: unexpected argument '%s'\n", argv[optind]);
        fputs(kUsage, stderr);
        return std::nullopt;
    }
    if (settings.program.empty())
        settings.program = programNextToThisCommand();
    return settings;
}

// The end of the program's standard error, for a failure report.
void reportProgramOutput(qel::runner::Runner &runner)
{
    std::string log = runner.standardError();
    if (log.empty())
        return;
    const size_t kTail = 4000;
    if (log.size() > kTail)
        log = "...\n" + log.substr(log.size() - kTail);
    fprintf(stderr, "The program's log:\n%s", log.c_str());
}

// Whether files can be made in the folder: one is made and removed again. (Permission bits
// alone don't tell: they don't bind root, and a read-only file system ignores them.)
bool canWriteInto(const std::string &folder, std::string &reason)
{
    std::string probe = (std::filesystem::path(folder) / ".qel-frames-XXXXXX").string();
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        reason = strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

std::string framePath(const Settings &settings, long long frame)
{
    int digits = (int)std::to_string(settings.frames).size();
    std::string number = std::to_string(frame + 1);
    number.insert(0, (size_t)std::max(digits, 4) - number.size(), '0');
    return (std::filesystem::path(settings.output) / ("frame-" + number + ".png")).string();
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the progress line of a frame tells, kept from its render until its file is written.
struct Rendered {
    double time;
    uint32_t width, height;
    Clock::time_point start;
};

int run(const Settings &settings)
{
    std::error_code error;
    std::filesystem::create_directories(settings.output, error);
    std::string reason;
    if (error || !canWriteInto(settings.output, reason)) {
        fprintf(stderr, "qel-frames: can't write into the folder %s: %s\n", settings.output.c_str(),
                error ? error.message().c_str() : reason.c_str());
        return 1;
    }
    if (access(settings.program.c_str(), X_OK) != 0) {
        fprintf(stderr, "qel-frames: can't run %s\n", settings.program.c_str());
        return 1;
    }

    qel::runner::Runner::Options options;
    options.program = settings.program;
    std::optional<qel::runner::FrameSession> session;
    try {
        session.emplace(options);
    } catch (const std::exception &failure) {
        fprintf(stderr, "qel-frames: %s\n", failure.what());
        return 1;
    }

    // Frames render here while the files of the ones before are encoded and written on the
    // export's threads; a progress line goes out as each file is written.
    int width = (int)std::to_string(settings.frames).size();
    std::deque<Rendered> rendered;
    std::string failure;
    auto report = [&](const std::vector<qel::runner::PngExport::Written> &written) {
        for (const auto &file : written) {
            Rendered frame = rendered.front();
            rendered.pop_front();
            if (!file.error.empty()) {
                if (failure.empty())
                    failure = "frame " + std::to_string(file.index + 1) + ": " + file.error;
                continue;
            }
            printf("frame %*llu/%lld  %ux%u  time %g  %s  (%.1f ms)\n", width, (unsigned long long)file.index + 1,
                   settings.frames, frame.width, frame.height, frame.time, file.path.c_str(),
                   millisecondsSince(frame.start));
        }
        fflush(stdout);
    };
    auto start = Clock::now();
    long long frames = 0;
    {
        qel::runner::PngExport exporter;
        for (long long frame = 0; frame < settings.frames && failure.empty(); ++frame) {
            double time = settings.time + (double)frame * settings.timeStep;
            qel::runner::Frame image = exporter.frame();
            auto frameStart = Clock::now();
            if (!session->render({settings.width, settings.height, time}, image, reason)) {
                failure = "frame " + std::to_string(frame + 1) + ": " + reason;
                break;
            }
            rendered.push_back({time, image.width, image.height, frameStart});
            exporter.write(std::move(image), framePath(settings, frame));
            ++frames;
            report(exporter.written());
        }
        report(exporter.finish());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    if (!failure.empty()) {
        fprintf(stderr, "qel-frames: %s\n", failure.c_str());
        session->stop();
        reportProgramOutput(session->runner());
        return 1;
    }
    qel::runner::ProgramExit exit = session->stop();
    if (!exit.exited || exit.status != 0) {
        fprintf(stderr, "qel-frames: the program did not end cleanly (%s %d)\n", exit.exited ? "status" : "signal",
                exit.exited ? exit.status : exit.signal);
        reportProgramOutput(session->runner());
        return 1;
    }
    printf("%lld frames in %s: %.1f frames per second (%.2f s)\n", frames, settings.output.c_str(),
           seconds > 0 ? (double)frames / seconds : 0.0, seconds);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = 0;
    std::optional<Settings> settings = parse(argc, argv, status);
    if (!settings)
        return status;
    return run(*settings);
}
