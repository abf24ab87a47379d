// qel-frames: the program's main job. Starts SorvanePnTvnm under a runner, renders a number
// of frames of its image (width, height and a time that grows from frame to frame), and
// writes each as a PNG file, with a progress line per frame.

#include "tools/runner/QelFrameFile.h"
#include "tools/runner/QelFrameSession.h"
#include "tools/runner/QelInterruption.h"
#include "tools/runner/QelPngExport.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr long long kMostFrames = 1000000;

std::string usage()
{
    using qel::runner::FrameSession;
    const double scale = qel::runner::waitScale();
    char text[4096];
    snprintf(text, sizeof text,
             "Usage: qel-frames [options]\n"
             "Starts SorvanePnTvnm under a runner, renders frames of its image and writes each as a PNG file.\n"
             "\n"
             "  --output DIR      folder for the frames, made if missing (default: frames)\n"
             "  --frames N        number of frames, 1 to %lld (default: 5)\n"
             "  --width W         width in pixels, 1 to %lld (default: 640)\n"
             "  --height H        height in pixels, 1 to %lld (default: 360)\n"
             "  --time T          the published input `time` of the first frame (default: 0)\n"
             "  --time-step S     what `time` grows by from frame to frame (default: 10; the composition\n"
             "                    turns it into the shader's time at 0.05 times its rate)\n"
             "  --program PATH    the program to run (default: SorvanePnTvnm next to this command)\n"
             "  --help            this text\n"
             "\n"
             "Numbers are decimal, as in 12, -0.5 or 2.5e3 (no spaces, hexadecimal, nan or inf), and\n"
             "within a double's range (not 1e999, nor 1e-400 or 1e-310; 0 is a number); counts and\n"
             "sizes are whole numbers written in digits alone (1000, not 1e3 or 1000.0).\n"
             "\n"
             "Each frame's image, and each reply of the program, is waited for at most %g s and %g s\n"
             "more for every %g million pixels of the frame, in tenths of a second (%g s at 640x360,\n"
             "%g s at %lldx%lld): a wait that runs out ends the run, and says how long it was; the\n"
             "program is then sent SIGTERM, and SIGKILL %g s later. Once the frames are written it is\n"
             "asked to stop: its answer is waited for at most %g s, then its end %g s (without either,\n"
             "SIGTERM and SIGKILL as above). A program killed is waited for at most %g s more.\n"
             "\n"
             "Exit status:\n"
             "  0        every frame was written\n"
             "  1        the program can't be run, TMPDIR is too long for the runner's sockets or fewer\n"
             "           than %zu descriptors are free below the limit on open files (found before\n"
             "           anything is made); the output folder can't be written; the program does not\n"
             "           start (its log is shown; a folder the command made is removed again); a\n"
             "           frame can't be had or written (with the program's log; a full disk leaves no\n"
             "           partial file; the frames before it are written, none after it); standard\n"
             "           output can't be written; the program does not end cleanly, or not within %g s\n"
             "           after SIGKILL\n"
             "  2        invalid options\n"
             "  128 + N  signal N (SIGINT, SIGTERM or SIGHUP) stopped it, after it stopped the program\n"
             "           and removed what it made; a second signal ends it at once, after the same\n"
             "           clean-up\n",
             kMostFrames, (long long)qel::runner::kLargestImageSide, (long long)qel::runner::kLargestImageSide,
             FrameSession::kBaseSeconds * scale, scale, FrameSession::kPixelsPerSecond / 1e6,
             FrameSession::secondsFor(640 * 360) * scale,
             FrameSession::secondsFor((uint64_t)qel::runner::kLargestImageSide * qel::runner::kLargestImageSide) *
                 scale,
             (long long)qel::runner::kLargestImageSide, (long long)qel::runner::kLargestImageSide,
             FrameSession::kGraceSeconds * scale, FrameSession::kStopReplySeconds * scale,
             FrameSession::kEndSeconds * scale, qel::runner::ChildProcess::kKillSeconds,
             qel::runner::Runner::kLeastFreeDescriptors, qel::runner::ChildProcess::kKillSeconds);
    return text;
}

struct Settings {
    std::string output = "frames";
    long long frames = 5;
    long long width = 640;
    long long height = 360;
    double time = 0;
    double timeStep = 10;
    std::string program;
};

// One rule for every number an option takes: a decimal number written as such and nothing
// else: an optional sign, digits with an optional fraction (or a fraction alone), an optional
// exponent. No spaces around it, no hexadecimal, no nan or inf. Whole numbers are digits only.
bool isDecimal(const char *text, bool whole)
{
    const char *at = text;
    auto digits = [&at] {
        const char *from = at;
        while (*at >= '0' && *at <= '9')
            ++at;
        return at > from;
    };
    if (*at == '+' || *at == '-')
        ++at;
    bool integral = digits();
    if (whole)
        return integral && *at == '\0';
    bool fraction = false;
    if (*at == '.') {
        ++at;
        fraction = digits();
    }
    if (!integral && !fraction)
        return false;
    if (*at == 'e' || *at == 'E') {
        ++at;
        if (*at == '+' || *at == '-')
            ++at;
        if (!digits())
            return false;
    }
    return *at == '\0';
}

// A whole number in [min, max].
bool parseInteger(const char *text, long long min, long long max, long long &value)
{
    if (!isDecimal(text, true))
        return false;
    errno = 0;
    long long parsed = strtoll(text, nullptr, 10);
    if (errno != 0 || parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

// A finite number that a double holds: one too large for it (1e999) is refused, and so is one
// too small (1e-400, or 1e-310, which only a subnormal double holds, and imprecisely), as the
// C library reports both (ERANGE); 0 itself, however written, is a number.
bool parseReal(const char *text, double &value)
{
    if (!isDecimal(text, false))
        return false;
    errno = 0;
    double parsed = strtod(text, nullptr);  // this command keeps the C locale: '.' is the point
    if (errno == ERANGE || !std::isfinite(parsed))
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
    static const char kRealRule[] =
        "a finite decimal number within a double's range (0, or a size from about 2.2e-308 to 1.8e308)";
    const long long kSide = qel::runner::kLargestImageSide;
    const std::string sides =
        "a whole number in digits from 1 to " + std::to_string(kSide) + " (the largest image side)";
    // getopt_long's own messages ("unrecognized option '--x'") begin with the name in the
    // argument vector's first place: the command's name, as every other message does.
    static char name[] = "qel-frames";
    std::vector<char *> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    arguments[0] = name;
    for (int option; (option = getopt_long(argc, arguments.data(), "", options, nullptr)) != -1;) {
        bool valid = true;
        std::string rule;
        switch (option) {
            case kOutput:
                settings.output = optarg;
                valid = !settings.output.empty();
                rule = "a folder";
                break;
            case kFrames:
                valid = parseInteger(optarg, 1, kMostFrames, settings.frames);
                rule = "a whole number in digits from 1 to " + std::to_string(kMostFrames);
                break;
            case kWidth:
                valid = parseInteger(optarg, 1, kSide, settings.width);
                rule = sides;
                break;
            case kHeight:
                valid = parseInteger(optarg, 1, kSide, settings.height);
                rule = sides;
                break;
            case kTime:
                valid = parseReal(optarg, settings.time);
                rule = kRealRule;
                break;
            case kTimeStep:
                valid = parseReal(optarg, settings.timeStep);
                rule = kRealRule;
                break;
            case kProgram:
                settings.program = optarg;
                break;
            case kHelp:
                fputs(usage().c_str(), stdout);
                status = 0;
                return std::nullopt;
            default:
                fputs(usage().c_str(), stderr);
                return std::nullopt;
        }
        if (!valid) {
            fprintf(stderr, "qel-frames: invalid value '%s' for --%s: %s expected\n", optarg,
                    options[option - 1].name, rule.c_str());
            return std::nullopt;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "qel-frames: unexpected argument '%s'\n", arguments[optind]);
        fputs(usage().c_str(), stderr);
        return std::nullopt;
    }
    if (settings.program.empty())
        settings.program = programNextToThisCommand();
    return settings;
}

// The end of the program's standard error, for a failure report.
void reportProgramOutput(qel::runner::Runner &runner)
{
    const size_t kTail = 4000;
    bool more = false;
    std::string log = runner.standardErrorEnd(kTail, more);
    if (log.empty())
        return;
    if (more)
        log.insert(0, "...\n");
    // Written as bytes: a NUL among them would end it as a text.
    fputs("The program's log:\n", stderr);
    fwrite(log.data(), 1, log.size(), stderr);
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

// Why the program can't be run, as far as can be told before anything is made (empty when
// nothing is against it): the errno's text of what an exec would meet. It is not there, is a
// folder, may not be run, or is no program (neither a script nor an ELF file; looked at when it
// may be read).
std::string whyItCantRun(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return strerror(errno);
    if (S_ISDIR(status.st_mode))
        return strerror(EISDIR);
    if (!S_ISREG(status.st_mode))
        return strerror(EACCES);
    if (access(path.c_str(), X_OK) != 0)
        return strerror(errno);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";  // one that may be run but not read: the exec tells
    char start[4] = {};
    ssize_t got;
    do
        got = read(fd, start, sizeof start);
    while (got < 0 && errno == EINTR);
    close(fd);
    bool script = got >= 2 && start[0] == '#' && start[1] == '!';
    bool elf = got == 4 && memcmp(start, "\x7f" "ELF", 4) == 0;
    return script || elf ? "" : strerror(ENOEXEC);
}

// The folders of `path` that are not there yet, the deepest first.
std::vector<std::filesystem::path> missingFolders(const std::string &path)
{
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at(path);
    if (!at.has_filename())  // "frames/": the folder is "frames"
        at = at.parent_path();
    for (std::error_code error; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::exists(std::filesystem::symlink_status(at, error)))
            break;
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    return missing;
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

// Runs `atExit` when it goes out of scope, however the scope is left.
template <typename Function>
struct AtExit {
    Function atExit;
    ~AtExit() { atExit(); }
};

int stopped(int signal)
{
    fprintf(stderr, "qel-frames: stopped by signal %d (%s)\n", signal, strsignal(signal));
    return 128 + signal;
}

// Standard output is flushed; false, with the reason, when a line could not be written (a full
// disk, a closed pipe).
bool flushOutput(std::string &error)
{
    bool failed = fflush(stdout) != 0 || ferror(stdout);
    if (failed)
        error = std::string("can't write to standard output: ") + strerror(errno ? errno : EIO);
    return !failed;
}

// How a run of frames ended, for the end of the program and the runner that follows it.
struct Ending {
    int status = 0;
    bool showLog = false;  // the program's log goes with the failure
};

// The frames of a program that has started; failures are told as they end the run.
Ending renderFrames(const Settings &settings, qel::runner::Runner &runner, qel::runner::Interruption &interruption)
{
    std::optional<qel::runner::FrameSession> session;
    try {
        session.emplace(runner);
    } catch (const std::exception &failure) {
        if (interruption.signal())
            return {};
        fprintf(stderr, "qel-frames: %s\n", failure.what());
        return {1, true};
    }

    // Frames render back to back: the program draws each next frame while the export's threads
    // encode the ones before straight from their surfaces and write their files; a progress
    // line goes out as each file is written. Once a frame fails, none after it is written.
    const double frameSeconds = qel::runner::FrameSession::secondsFor((uint64_t)(settings.width * settings.height));
    int width = (int)std::to_string(settings.frames).size();
    std::deque<Rendered> rendered;
    std::string failure;
    bool programFailed = false;
    bool outputFailed = false;
    auto report = [&](const std::vector<qel::runner::PngExport::Written> &written) {
        for (const auto &file : written) {
            Rendered frame = rendered.front();
            rendered.pop_front();
            if (!file.error.empty()) {
                if (failure.empty()) {
                    failure = "frame " + std::to_string(file.index + 1) + ": " + file.error;
                    programFailed = true;
                }
                continue;
            }
            printf("frame %*llu/%lld  %ux%u  time %g  %s  (%.1f ms)\n", width, (unsigned long long)file.index + 1,
                   settings.frames, frame.width, frame.height, frame.time, file.path.c_str(),
                   millisecondsSince(frame.start));
        }
        std::string reason;
        if (!flushOutput(reason) && failure.empty()) {
            failure = reason;
            outputFailed = true;
        }
    };
    auto start = Clock::now();
    long long frames = 0;
    {
        qel::runner::PngExport exporter;
        interruption.watch(&exporter);
        AtExit unwatched{[&] { interruption.watch(nullptr); }};  // before the export goes
        auto inputsOf = [&](uint64_t frame) {
            return qel::runner::FrameSession::Inputs{settings.width, settings.height,
                                                     settings.time + (double)frame * settings.timeStep};
        };
        auto onImage = [&](const qel::runner::FrameSession::Taken &taken, std::string &) {
            rendered.push_back({taken.inputs.time, taken.image.width(), taken.image.height(), taken.started});
            exporter.write(std::move(taken.image),
                           qel::runner::framePath(settings.output, (uint64_t)settings.frames, taken.index));
            ++frames;
            report(exporter.written());
            return failure.empty() && !interruption.signal();
        };
        // The program publishes each image on a surface of its pool while the export may still
        // read the ones before: never more than the pool leaves alone.
        auto beforeRead = [&] { exporter.waitBeforeNextImage(); };
        std::string reason;
        if (!session->renderFrames((uint64_t)settings.frames, inputsOf, onImage, reason, frameSeconds, beforeRead) &&
            failure.empty() && !interruption.signal()) {
            failure = reason;
            programFailed = true;
        }
        // The frames before one that can't be had are drawn: they are written all the same. A
        // signal, or standard output that can't be written, ends the run without them.
        if (interruption.signal() || outputFailed)
            exporter.abandon();
        report(exporter.finish());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Stopped by a signal: the program was sent SIGTERM, and ends with the run.
    if (interruption.signal())
        return {};
    // The program ends, each wait bounded (FrameSession::stop): one that let a wait run out is
    // not asked to stop, and is killed after the grace.
    if (!failure.empty()) {
        fprintf(stderr, "qel-frames: %s\n", failure.c_str());
        session->stop();
        return {1, programFailed};
    }
    qel::runner::ProgramExit exit = session->stop();
    if (interruption.signal() || exit.survivedKill)  // told with the end of the program
        return {1, false};
    if (!exit.exited || exit.status != 0) {
        fprintf(stderr, "qel-frames: the program did not end cleanly (%s %d)\n", exit.exited ? "status" : "signal",
                exit.exited ? exit.status : exit.signal);
        return {1, true};
    }
    printf("%lld frame%s in %s: %.1f frames per second (%.2f s)\n", frames, frames == 1 ? "" : "s",
           settings.output.c_str(), seconds > 0 ? (double)frames / seconds : 0.0, seconds);
    std::string reason;
    if (!flushOutput(reason)) {
        fprintf(stderr, "qel-frames: %s\n", reason.c_str());
        return {1, false};
    }
    return {};
}

// The program and its runner once the output folder is there: the frames, and the end.
int startAndRender(const Settings &settings, qel::runner::Runner::Options options,
                   qel::runner::Interruption &interruption)
{
    if (interruption.signal())
        return stopped(interruption.signal());

    std::unique_ptr<qel::runner::Runner> runner;
    try {
        runner = interruption.startRunner(options);
    } catch (const std::exception &failure) {
        if (interruption.signal())
            return stopped(interruption.signal());
        fprintf(stderr, "qel-frames: %s\n", failure.what());
        return 1;
    }
    AtExit released{[&] {
        if (runner)
            interruption.release(runner);
    }};
    Ending ending;
    try {
        ending = renderFrames(settings, *runner, interruption);
    } catch (const std::exception &failure) {  // out of memory, say: the run ends as a failed one
        fprintf(stderr, "qel-frames: the run of frames failed: %s\n", failure.what());
        ending = {1, true};
    }

    // However the run ended, the program ends (SIGTERM, then SIGKILL, each wait bounded), its
    // log is told when the failure calls for it, and the runner goes with its folder.
    qel::runner::ProgramExit exit;
    if (runner->isRunning()) {
        runner->signalProgram(SIGTERM);
        exit = runner->wait(qel::runner::FrameSession::kGraceSeconds);
    }
    if (ending.showLog && !interruption.signal())
        reportProgramOutput(*runner);
    interruption.release(runner);
    if (exit.survivedKill) {
        fprintf(stderr, "qel-frames: %s\n", qel::runner::describe(exit).c_str());
        ending.status = 1;
    }
    if (interruption.signal())
        return stopped(interruption.signal());
    return ending.status;
}

int run(const Settings &settings, qel::runner::Interruption &interruption)
{
    // A start refused before the program runs makes nothing, not even the output folder.
    qel::runner::Runner::Options options;
    options.program = settings.program;
    std::string problem = qel::runner::Runner::startProblem(options);
    if (problem.empty() && !(problem = whyItCantRun(settings.program)).empty())
        problem = "can't run " + settings.program + ": " + problem;
    if (!problem.empty()) {
        fprintf(stderr, "qel-frames: %s\n", problem.c_str());
        return 1;
    }
    std::vector<std::filesystem::path> made = missingFolders(settings.output);
    std::error_code error;
    std::filesystem::create_directories(settings.output, error);
    std::string reason;
    int status = 1;
    if (error || !canWriteInto(settings.output, reason))
        fprintf(stderr, "qel-frames: can't write into the folder %s: %s\n", settings.output.c_str(),
                error ? error.message().c_str() : reason.c_str());
    else
        status = startAndRender(settings, options, interruption);
    // A run that ends without its frames leaves none of the folders it made that are empty: a
    // start that fails, or a run that ends before its first file, leaves nothing.
    if (status != 0)
        for (const std::filesystem::path &folder : made)
            rmdir(folder.c_str());
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // Descriptors 0 to 2 that came closed are taken by /dev/null (opened the wrong way round, so
    // that they can't be used either), lest a descriptor of the command's own get one of their
    // numbers: a line to a closed standard output then fails as a write to a closed descriptor
    // does (EBADF), and the message says so.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)!open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // A write to a closed pipe fails (EPIPE) rather than end the command before its clean-up.
    signal(SIGPIPE, SIG_IGN);
    int status = 0;
    std::optional<Settings> settings = parse(argc, argv, status);
    std::string reason;
    if (!settings && status == 0 && !flushOutput(reason)) {
        fprintf(stderr, "qel-frames: %s\n", reason.c_str());
        return 1;
    }
    if (!settings)
        return status;
    static auto *interruption = new qel::runner::Interruption;  // its thread outlives main
    // Whatever fails that is not told on the way (a thread that can't start, memory that can't
    // be had) ends the command with the reason, after everything it made has gone as it unwinds.
    try {
        interruption->start();
        return run(*settings, *interruption);
    } catch (const std::exception &failure) {
        fprintf(stderr, "qel-frames: %s\n", failure.what());
        return 1;
    }
}
