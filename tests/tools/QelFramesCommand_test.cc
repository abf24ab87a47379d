// qel-frames, the program's main job, run as a command: the PNG files it writes hold the
// shader's picture, its progress lines, and its answers to options it can't use.

#include "tools/runner/QelChildProcess.h"
#include "tools/runner/QelFrameSession.h"
#include "tools/runner/QelPngEncoder.h"
#include "tests/support/QelResidentMemory.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelSmallShm.h"
#include "tests/support/QelSurfaceObject.h"
#include "tests/tools/QelToolsTestSupport.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <math.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qeltest::CommandResult;
using qeltest::runFrames;
using qeltest::TemporaryFolder;

struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // top row first
};

Png readPng(const std::string &path)
{
    Png png;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return png;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return png;
    png.width = image.width;
    png.height = image.height;
    png.rgba = std::move(pixels);
    return png;
}

}  // namespace

TEST(FramesCommand, WritesTheShadersPictureFrameByFrame)
{
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string output = folder.path + "/frames";
    CommandResult result = runFrames({"--output", output, "--frames", "3", "--width", "64", "--height", "36"});
    ASSERT_EQ(result.status, 0) << result.output;

    // A progress line per frame, then the summary.
    std::stringstream lines(result.output);
    std::vector<std::string> progress;
    for (std::string line; std::getline(lines, line);)
        progress.push_back(line);
    ASSERT_EQ(progress.size(), 4u) << result.output;
    EXPECT_EQ(progress[0].rfind("frame 1/3  64x36  time 0  " + output + "/frame-0001.png  (", 0), 0u) << progress[0];
    EXPECT_EQ(progress[3].rfind("3 frames in " + output + ": ", 0), 0u) << progress[3];
    EXPECT_NE(progress[3].find(" frames per second ("), std::string::npos) << progress[3];

    std::vector<Png> frames;
    for (const char *name : {"frame-0001.png", "frame-0002.png", "frame-0003.png"}) {
        frames.push_back(readPng(output + "/" + name));
        ASSERT_EQ(frames.back().width, 64u) << name;
        ASSERT_EQ(frames.back().height, 36u) << name;
    }
    // The default shader: red grows to the right, green to the top (the file's first row),
    // blue changes with time; alpha is opaque.
    auto at = [](const Png &png, uint32_t x, uint32_t yFromTop) { return &png.rgba[4 * (yFromTop * png.width + x)]; };
    const Png &first = frames[0];
    EXPECT_LT(at(first, 0, 18)[0], at(first, 63, 18)[0]);
    EXPECT_GT(at(first, 32, 0)[1], at(first, 32, 35)[1]);
    EXPECT_EQ(at(first, 10, 10)[3], 255);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_NE(at(frames[i - 1], 5, 5)[2], at(frames[i], 5, 5)[2]) << "frames " << i << " and " << i + 1;

    // One frame: the summary's noun agrees.
    result = runFrames({"--output", output, "--frames", "1", "--width", "8", "--height", "8"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("\n1 frame in " + output + ": "), std::string::npos) << result.output;
}

// A thousand frames; forty under the sanitizers, which check no memory bound: the order and
// the pictures are what they check.
TEST(FramesCommand, FullHdFramesComeInOrderWithFlatMemory)
{
    const int kFrames = qeltest::rounds(1000, 40);
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string output = folder.path + "/frames", log = folder.path + "/log";
    std::string command = std::string(QEL_BUILD_DIR) + "/bin/qel-frames";
    qel::runner::ChildProcess frames({{command, "--output", output, "--frames", std::to_string(kFrames), "--width",
                                       "1920", "--height", "1080"},
                                      {},
                                      log,
                                      log,
                                      {}});

    // Once 30 frames are written every buffer the export reuses exists, and every surface the
    // program's pool needs for frames in flight: from there on the memory of the command and
    // of the program stays where it is (a frame is 8 MB; keeping each would add 8 GB).
    long settled = -1, most = -1;
    [[maybe_unused]] long programSettled = -1, programMost = -1;  // checked outside the sanitizers, as below
    pid_t program = 0;
    while (frames.isRunning()) {
        long resident = qeltest::residentKilobytes(frames.pid());
        if (!program) {
            std::vector<pid_t> children = qeltest::childrenOf(frames.pid());
            program = children.size() == 1 ? children[0] : 0;
        }
        long programResident = program ? qeltest::residentKilobytes(program) : -1;
        if (settled < 0 && qeltest::linesIn(log) >= 30) {
            settled = resident;
            programSettled = programResident;
        }
        if (settled >= 0) {
            most = std::max(most, resident);
            programMost = std::max(programMost, programResident);
        }
        usleep(20000);
    }
    std::string text = qeltest::fileText(log);
    qel::runner::ProgramExit exit = *frames.exit();
    ASSERT_TRUE(exit.exited && exit.status == 0) << qel::runner::describe(exit) << "\n" << text;
    ASSERT_GT(settled, 0) << text;
// Not under the sanitizers: the address sanitizer keeps freed memory in quarantine, and under
// the thread sanitizer the resident size was seen to grow by some 130 MB over 300 frames.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(most - settled, 24 * 1024) << "settled at " << settled << " kB, then up to " << most << " kB";
    EXPECT_GT(programSettled, 0);
    EXPECT_LT(programMost - programSettled, 24 * 1024)
        << "the program settled at " << programSettled << " kB, then went up to " << programMost << " kB";
#endif

    // A line per frame in frame order; the files in that order, each a full-HD picture of its
    // own time (the blue of the default shader follows the shader's time, 0.05 x 10 a frame).
    std::vector<std::string> lines;
    std::istringstream logLines(text);
    for (std::string line; std::getline(logLines, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), (size_t)kFrames + 1);
    auto previous = std::filesystem::file_time_type::min();
    for (int frame = 0; frame < kFrames; ++frame) {
        char name[32], start[32];
        snprintf(name, sizeof name, "frame-%04d.png", frame + 1);
        snprintf(start, sizeof start, "frame %*d/%d  1920x1080  ", (int)std::to_string(kFrames).size(), frame + 1,
                 kFrames);
        std::string path = output + "/" + name;
        EXPECT_EQ(lines[frame].rfind(start, 0), 0u) << lines[frame];
        std::filesystem::file_time_type written = std::filesystem::last_write_time(path);
        EXPECT_GE(written, previous) << name;
        previous = written;
        Png png = readPng(path);
        ASSERT_EQ(png.width, 1920u) << name;
        ASSERT_EQ(png.height, 1080u) << name;
        int blue = (int)lround(255 * (0.5 + 0.5 * sin(0.5 * frame)));
        EXPECT_NEAR(png.rgba[4 * (540 * 1920 + 960) + 2], blue, 1) << name;
    }
}

// The command renders its frames back to back, each encoded straight from its surface while
// the program draws the next: every file is byte for byte the file of the same frame
// rendered one at a time (set, fire, output, read) and encoded from a copy of its pixels.
TEST(FramesCommand, FramesRenderedBackToBackAreTheFramesRenderedOneAtATime)
{
    const struct {
        int width, height, frames;
    } cases[] = {{61, 37, qeltest::rounds(40, 12)}, {1920, 1080, qeltest::rounds(12, 4)}};
    for (const auto &c : cases) {
        std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string output = folder.path + "/frames";
        CommandResult result = runFrames({"--output", output, "--frames", std::to_string(c.frames), "--width",
                                           std::to_string(c.width), "--height", std::to_string(c.height)});
        ASSERT_EQ(result.status, 0) << result.output;

        qel::runner::Runner::Options options;
        options.program = std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
        qel::runner::FrameSession session(options);
        qel::runner::Frame frame;
        for (int i = 0; i < c.frames; ++i) {
            char name[32];
            snprintf(name, sizeof name, "frame-%04d.png", i + 1);
            std::string error;
            ASSERT_TRUE(session.render({c.width, c.height, 10.0 * i}, frame, error)) << error;
            std::vector<uint8_t> alone;
            ASSERT_TRUE(qel::runner::encodePng(frame, alone, error)) << error;
            std::string written = qeltest::fileText(output + "/" + std::string(name));
            EXPECT_TRUE(written.size() == alone.size() && memcmp(written.data(), alone.data(), alone.size()) == 0)
                << name << ": " << written.size() << " bytes written, " << alone.size() << " one at a time";
        }
        EXPECT_EQ(session.stop().status, 0);
    }
}

TEST(FramesCommand, AnOutputFolderThatCantBeWrittenStopsItBeforeAnyFrame)
{
    TemporaryFolder folder;
    std::string file = folder.path + "/a file";
    fclose(fopen(file.c_str(), "w"));
    for (const std::string &output : {file, file + "/frames"}) {
        CommandResult result = runFrames({"--output", output, "--frames", "2"});
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(result.output.rfind("qel-frames: can't write into the folder " + output + ": ", 0), 0u)
            << result.output;
        EXPECT_EQ(result.output.find("frame 1/"), std::string::npos) << result.output;
    }
}

TEST(FramesCommand, AnswersOptionsItCantUse)
{
    TemporaryFolder folder;
    char waits[96];
    snprintf(waits, sizeof waits, "waited for at most %g s and %g s\nmore for every 4 million pixels",
             10 * qel::runner::waitScale(), qel::runner::waitScale());
    // Every message begins with the command's name, the C library's own about options too.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } cases[] = {
        {{"--help"}, 0, "Usage: qel-frames"},
        {{"--help"}, 0, waits},  // how long a frame may take before it gives up
        {{"--help"}, 0, "Exit status:\n  0        every frame was written\n  1        "},  // every exit status
        {{"--help"}, 0, "\n  2        invalid options\n  128 + N  signal N (SIGINT, SIGTERM or SIGHUP)"},
        {{"--width", "0"}, 2, "invalid value '0' for --width"},
        {{"--frames", "many"}, 2, "invalid value 'many' for --frames"},
        {{"--time", "1x"}, 2, "invalid value '1x' for --time"},
        {{"--colour"}, 2, "\nqel-frames: unrecognized option '--colour'\nUsage: qel-frames"},
        {{"--frames"}, 2, "\nqel-frames: option '--frames' requires an argument\nUsage: qel-frames"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
        {{"--output", folder.path, "--program", folder.path + "/none"}, 1, "can't run"},
    };
    for (const auto &c : cases) {
        CommandResult result = runFrames(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << "\n" << result.output;
        EXPECT_NE(("\n" + result.output).find(c.says), std::string::npos) << c.arguments[0] << "\n" << result.output;
    }
}

// One rule for every number: decimal, finite and within a double's range, nothing around it;
// counts and sizes whole, in digits alone and in their range, sides at most the largest image
// side.
TEST(FramesCommand, EveryNumberFollowsOneStrictRule)
{
    const struct {
        const char *option, *value, *rule;
    } refused[] = {
        {"--time", "nan", "a finite decimal number"},
        {"--time", "inf", "a finite decimal number"},
        {"--time", "-Infinity", "a finite decimal number"},
        {"--time", "0x10", "a finite decimal number"},
        {"--time", "1e999", "a finite decimal number"},
        {"--time", " 5", "a finite decimal number"},
        {"--time", "5 ", "a finite decimal number"},
        {"--time", "", "a finite decimal number"},
        {"--time", ".", "a finite decimal number"},
        {"--time", "1e", "a finite decimal number"},
        {"--time", "1,5", "a finite decimal number"},
        {"--time-step", "NaN", "a finite decimal number"},
        {"--time-step", "-1e400", "a finite decimal number"},
        {"--time-step", "0x1p3", "a finite decimal number"},
        // Too small for a double, as 1e999 is too large: 0 or a subnormal number in its place.
        {"--time-step", "1e-400", "a finite decimal number within a double's range"},
        {"--time", "-1e-400", "a finite decimal number within a double's range"},
        {"--time", "1e-310", "a finite decimal number within a double's range"},
        {"--time-step", "2.2e-308", "a finite decimal number within a double's range"},
        {"--frames", "5.0", "a whole number in digits from 1 to 1000000"},
        {"--frames", "1e3", "a whole number in digits from 1 to 1000000"},
        {"--frames", " 5", "a whole number in digits from 1 to 1000000"},
        {"--frames", "0", "a whole number in digits from 1 to 1000000"},
        {"--frames", "1000001", "a whole number in digits from 1 to 1000000"},
        {"--frames", "99999999999999999999", "a whole number in digits from 1 to 1000000"},
        {"--width", "16385", "a whole number in digits from 1 to 16384 (the largest image side)"},
        {"--height", "16385", "a whole number in digits from 1 to 16384 (the largest image side)"},
        {"--width", "-1", "a whole number in digits from 1 to 16384"},
        {"--width", "1e3", "a whole number in digits from 1 to 16384"},
        {"--height", "0x10", "a whole number in digits from 1 to 16384"},
    };
    for (const auto &c : refused) {
        CommandResult result = runFrames({c.option, c.value});
        std::string says = std::string("qel-frames: invalid value '") + c.value + "' for " + c.option + ": " + c.rule;
        EXPECT_EQ(result.status, 2) << c.option << " '" << c.value << "'\n" << result.output;
        EXPECT_EQ(result.output.rfind(says, 0), 0u) << c.option << " '" << c.value << "'\n" << result.output;
    }

    // Signs, fractions without an integer part, exponents and the largest side are numbers.
    TemporaryFolder folder;
    std::string output = folder.path + "/frames";
    CommandResult result = runFrames({"--output", output, "--frames", "+2", "--time", "1e1", "--time-step", "-.5",
                                       "--width", "16384", "--height", "1"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("frame 1/2  16384x1  time 10  "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("frame 2/2  16384x1  time 9.5  "), std::string::npos) << result.output;
    // 0 however written, and the smallest normal double, are numbers.
    result = runFrames({"--output", output, "--frames", "3", "--time", "-0", "--time-step", "0e-400", "--time",
                        "0.0e-999", "--time-step", "2.2250738585072014e-308", "--width", "8", "--height", "8"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("frame 2/3  8x8  time 2.22507e-308  "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("frame 3/3  8x8  time 4.45015e-308  "), std::string::npos) << result.output;
}

// The largest frame the command takes, 16384x16384 (1 GiB of pixels): the program takes tens
// of seconds to draw it here, within the wait that grows with the frame's pixels.
TEST(FramesCommand, TheLargestFrameIsWritten)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "takes two minutes under the thread sanitizer, and its threads are those of every "
                    "smaller frame (the plain and the address-sanitizer builds run it)";
#endif
    // The program holds the frame three times (its GL target, a copy, the surface in /dev/shm)
    // and this test once more: on a machine whose other users leave less, it can't be had.
    const size_t kGiB = 1ull << 30;
    size_t memory = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind("MemAvailable:", 0) == 0)
            memory = (size_t)strtoull(line.c_str() + 13, nullptr, 10) * 1024;
    if (qeltest::shmRoomLeft() < 2 * kGiB || memory < 6 * kGiB)
        GTEST_SKIP() << "too little room here now for a frame of 1 GiB: " << qeltest::shmRoomLeft() / kGiB
                     << " GiB in /dev/shm, " << memory / kGiB << " GiB of memory available";
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string output = folder.path + "/frames";
    CommandResult result = runFrames(
        {"--output", output, "--frames", "1", "--width", "16384", "--height", "16384"}, {}, 300);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("frame 1/1  16384x16384  time 0  " + output + "/frame-0001.png  ("),
              std::string::npos)
        << result.output;
    Png png = readPng(output + "/frame-0001.png");
    ASSERT_EQ(png.width, 16384u);
    ASSERT_EQ(png.height, 16384u);
    // The default shader's gradient: red grows to the right, green to the top; opaque.
    auto at = [&](uint32_t x, uint32_t yFromTop) { return &png.rgba[4 * ((size_t)yFromTop * png.width + x)]; };
    EXPECT_LT(at(0, 8192)[0], at(16383, 8192)[0]);
    EXPECT_GT(at(8192, 0)[1], at(8192, 16383)[1]);
    EXPECT_EQ(at(16383, 16383)[3], 255);
}

TEST(FramesCommand, AProgramKilledWhileFramesStreamEndsItAtOnceWithTheReason)
{
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string log = folder.path + "/log";
    std::unique_ptr<qel::runner::ChildProcess> streaming = qeltest::streamFrames(folder.path, 3);
    qel::runner::ChildProcess &frames = *streaming;
    ASSERT_GE(qeltest::linesIn(log), 3u) << "no frames came";
    std::vector<pid_t> program = qeltest::childrenOf(frames.pid());
    ASSERT_EQ(program.size(), 1u);
    EXPECT_FALSE(qeltest::surfacesOwnedBy(program[0]).empty()) << "the program publishes no surface";
    // An object of a process that lives: not the dead program's to take along.
    qeltest::SurfaceHeader otherHeader;
    otherHeader.ownerPid = getpid();
    uint32_t other = qeltest::makeSurfaceObject(otherHeader);
    ASSERT_NE(other, 0u);

    ASSERT_EQ(kill(program[0], SIGKILL), 0);
    double killed = qel::runner::monotonicSeconds();
    qel::runner::ProgramExit exit = frames.wait(30);
    double seconds = qel::runner::monotonicSeconds() - killed;
    std::string text = qeltest::fileText(log);
    EXPECT_FALSE(exit.timedOut);
    EXPECT_TRUE(exit.exited && exit.status == 1) << qel::runner::describe(exit);
    // At once: within 2 s, against the 30 s a reply may take. The sanitizers run every process
    // several times slower, and a loaded machine running their builds was seen to take 2.1 s.
    EXPECT_LT(seconds, qeltest::kSanitized ? 10.0 : 2.0) << text;
    EXPECT_NE(text.find(": the program exited (signal 9)\n"), std::string::npos) << text;
    // The killed program unlinked none of its surfaces: the runner client removed them.
    EXPECT_EQ(qeltest::surfacesOwnedBy(program[0]), std::vector<std::string>());
    EXPECT_TRUE(qeltest::removeSurfaceObject(other)) << "another process's surface was removed";
}

namespace {

// Each file in the folder is a whole frame: frame-NNNN.png, read back in full (libpng checks
// every chunk's CRC and the stream's end). Temporary files, empty or cut ones are listed.
std::vector<std::string> filesThatAreNoWholeFrame(const std::string &folder, size_t &frames)
{
    std::vector<std::string> others;
    frames = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename();
        bool frameName = name.size() > 10 && name.rfind("frame-", 0) == 0 &&
                         name.compare(name.size() - 4, 4, ".png") == 0;
        if (frameName && readPng(entry.path()).width > 0)
            ++frames;
        else
            others.push_back(name + " (" + std::to_string(std::filesystem::file_size(entry.path(), error)) +
                             " bytes)");
    }
    return others;
}

}  // namespace

// SIGTERM and SIGINT of the command: it stops the program, which takes its surfaces along,
// removes the runner's folder and exits with 128 + the signal; the frames written are whole.
TEST(FramesCommand, ASignalStopsTheProgramAndLeavesNothingBehind)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string log = folder.path + "/log", output = folder.path + "/frames";
        std::unique_ptr<qel::runner::ChildProcess> streaming = qeltest::streamFrames(folder.path, 3);
        qel::runner::ChildProcess &frames = *streaming;
        ASSERT_GE(qeltest::linesIn(log), 3u) << "no frames came";
        std::vector<pid_t> program = qeltest::childrenOf(frames.pid());
        ASSERT_EQ(program.size(), 1u);
        std::string runnerFolder = qeltest::runnerFolderOf(program[0]);
        ASSERT_TRUE(std::filesystem::is_directory(runnerFolder)) << runnerFolder;

        ASSERT_EQ(kill(frames.pid(), signal), 0);
        qel::runner::ProgramExit exit = frames.wait(30);
        std::string text = qeltest::fileText(log);
        EXPECT_TRUE(exit.exited && exit.status == 128 + signal) << qel::runner::describe(exit) << "\n" << text;
        EXPECT_NE(text.find("qel-frames: stopped by signal " + std::to_string(signal) + " ("), std::string::npos)
            << text;
        EXPECT_FALSE(std::filesystem::exists(runnerFolder)) << runnerFolder;
        errno = 0;
        EXPECT_TRUE(kill(program[0], 0) != 0 && errno == ESRCH) << "the program still runs";
        EXPECT_EQ(qeltest::surfacesOwnedBy(program[0]), std::vector<std::string>());
        size_t written = 0;
        EXPECT_EQ(filesThatAreNoWholeFrame(output, written), std::vector<std::string>());
        EXPECT_GE(written, 3u);
    }
}

// The command writing into a file system that fills up: a 26 KiB tmpfs (7 pages) on the output
// folder, in a mount namespace of a child of its own, which holds it until this test has
// looked. A full-HD frame of the default shader takes 4 pages: the first fits, the second
// runs out part-way and the rest find no room.
TEST(FramesCommand, AFullOutputFileSystemLeavesNoPartialFile)
{
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string output = folder.path + "/frames", log = folder.path + "/log";
    ASSERT_TRUE(std::filesystem::create_directory(output));
    std::vector<std::string> command = {std::string(QEL_BUILD_DIR) + "/bin/qel-frames", "--output", output,
                                        "--frames", "6", "--width", "1920", "--height", "1080"};
    std::vector<char *> argv = qeltest::argumentVector(command);
    qeltest::NamespaceEntry namespaces;
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int done[2], looked[2];
    ASSERT_GE(logFd, 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(looked, O_CLOEXEC), 0);

    // The child makes only system calls: this process has other threads.
    enum { kNoNamespace = 3, kNoMount = 4 };
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(done[0]);
        close(looked[1]);  // so that the read below ends when this test closes its end
        if (!namespaces.enter(CLONE_NEWNS))
            _exit(kNoNamespace);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qel-full", output.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=26k,mode=0700") != 0)
            _exit(kNoMount);
        pid_t frames = fork();
        if (frames == 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = -1;
        while (frames > 0 && waitpid(frames, &status, 0) < 0 && errno == EINTR) {
        }
        char byte = 0;
        if (write(done[1], &status, sizeof status) == sizeof status)
            while (read(looked[0], &byte, 1) < 0 && errno == EINTR) {
            }
        _exit(0);
    }
    close(done[1]);
    close(looked[0]);
    close(logFd);
    int status = -1;
    ssize_t got;
    do
        got = read(done[0], &status, sizeof status);
    while (got < 0 && errno == EINTR);
    // What the command left, seen through the holder's root (in its mount namespace).
    std::string seen = "/proc/" + std::to_string(holder) + "/root" + output;
    size_t written = 0;
    std::vector<std::string> others;
    if (got == sizeof status)
        others = filesThatAreNoWholeFrame(seen, written);
    close(looked[1]);
    close(done[0]);
    int holderStatus = 0;
    waitpid(holder, &holderStatus, 0);
    if (got != sizeof status && WIFEXITED(holderStatus) && WEXITSTATUS(holderStatus) == kNoNamespace)
        GTEST_SKIP() << "no mount namespace can be made here (neither the privilege nor a user namespace)";
    ASSERT_EQ(got, (ssize_t)sizeof status) << "the tmpfs was not mounted (" << WEXITSTATUS(holderStatus) << ")";

    std::string text = qeltest::fileText(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
    EXPECT_NE(text.find("qel-frames: frame 2: can't write " + output + "/frame-0002.png: No space left on device\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(others, std::vector<std::string>()) << text;
    EXPECT_EQ(written, 1u) << text;
    EXPECT_EQ(std::filesystem::directory_iterator(output), std::filesystem::directory_iterator())
        << "written outside the tmpfs";
}

TEST(FramesReader, SurvivesASurfaceThatShrinksUnderIt)
{
    // Another process's object, truncated to its header, written back whole and left whole a
    // while, in a loop: each read (a copy, or an encoding straight from the surface) ends, with
    // the image or with the reason, and this process stays up, also when the object shrinks in
    // the middle of the read (torn).
    qeltest::SurfaceHeader header;
    header.width = header.height = 256;
    header.bytesPerRow = 1024;
    qeltest::ShrinkingSurface surface(header);
    ASSERT_NE(surface.id, 0u);
    std::string form = "{\"ioSurface\":" + std::to_string(surface.id) + ",\"pixelsWide\":256,\"pixelsHigh\":256}";
    std::vector<uint8_t> expected = qeltest::surfaceBytes(header);
    expected.erase(expected.begin(), expected.begin() + qel::surface::kHeaderSize);
    // A refused read ends at once: 300 reads may all fall while one regrow is under way, so
    // the reads go on until they have seen 100 regrows as well (each followed by a stretch
    // that a read finds whole).
    // Every other read is an encoding straight from the surface, band by band.
    int read = 0, torn = 0, refused = 0;
    long firstRound = surface.rounds.load();
    qel::runner::PngEncoder encoder;
    for (int i = 0; i < 300 || (surface.rounds.load() < firstRound + 100 && i < 100000); ++i) {
        qel::runner::Frame frame;
        std::string error;
        bool whole = false;
        if (i % 2) {
            whole = qel::runner::readInterprocessImage(form, frame, error);
        } else if (std::optional<qel::runner::SurfaceImage> image = qel::runner::SurfaceImage::open(form, error)) {
            whole = !encoder.encode(*image, error).empty();
        }
        if (whole)
            ++read;
        else if (error.find("changed while it was read") != std::string::npos)
            ++torn;
        else
            ++refused;
    }
    // How many of each the race gives depends on the machine (the first read after a regrow
    // faults the object's pages in again, which may take longer than the stretch it stays
    // whole): told, not checked. Nor are the pixels of a read that ended whole: the object may
    // have shrunk and grown back while it copied (what the first page holds past the header
    // reads as zeros then, with no fault), and an owner may write what it likes anyway.
    printf("%d whole, %d torn, %d refused at the lookup\n", read, torn, refused);
    EXPECT_GT(surface.rounds.load(), 0);
    // Left whole, it reads as it is.
    surface.stop();
    qel::runner::Frame frame;
    std::string error;
    ASSERT_TRUE(qel::runner::readInterprocessImage(form, frame, error)) << error;
    EXPECT_EQ(frame.bgra, expected);
}
