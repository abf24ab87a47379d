// How qel-frames ends when things go wrong: a signal while the program starts, a program that
// does not end after SIGKILL, a program that fails to start, a temporary folder too long for
// the runner's sockets, standard output that can't be written, a frame that can't be written
// and one that can't be had.
// Programs that start slowly or never end are stand-ins (qel_test_stand_in) behind scripts.

#include "tools/runner/QelChildProcess.h"
#include "tools/runner/QelFrameFile.h"
#include "tools/runner/QelProgramLog.h"
#include "tools/runner/QelRunner.h"
#include "tests/support/QelResidentMemory.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelSmallShm.h"
#include "tests/tools/QelToolsTestSupport.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qel::runner::ChildProcess;
using qel::runner::ProgramExit;
using qeltest::CommandResult;
using qeltest::namesIn;
using qeltest::TemporaryFolder;

const std::string kBin = std::string(QEL_BUILD_DIR) + "/bin/";

// Whether the condition holds within the time (looked at every 10 ms).
bool within(double seconds, const std::function<bool()> &condition)
{
    double deadline = qel::runner::monotonicSeconds() + seconds * qel::runner::waitScale();
    while (!condition()) {
        if (qel::runner::monotonicSeconds() > deadline)
            return false;
        usleep(10000);
    }
    return true;
}

bool isGone(pid_t pid)
{
    errno = 0;
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// The signals a process ignores, from its status.
unsigned long long ignoredSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0)
            return strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

std::string exeOf(pid_t pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// qel-frames with `program`, its output and error in FOLDER/log, the frames in FOLDER/frames.
std::unique_ptr<ChildProcess> startFrames(const std::string &folder, const std::string &program)
{
    std::string log = folder + "/log";
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        {kBin + "qel-frames", "--output", folder + "/frames", "--frames", "3", "--width", "64", "--height", "36",
         "--program", program},
        {},
        log,
        log,
        {}});
}

// The program qel-frames started, once it runs the stand-in (0 when it does not come).
pid_t standInOf(ChildProcess &frames)
{
    pid_t program = 0;
    within(30, [&] {
        std::vector<pid_t> children = qeltest::childrenOf(frames.pid());
        program = children.size() == 1 && exeOf(children[0]) == kBin + "qel_test_stand_in" ? children[0] : 0;
        return program != 0 || !frames.isRunning();
    });
    return program;
}

}  // namespace

// A signal while the program starts (the stand-in takes a minute to): the command stops it
// at once, writes no frame and removes the runner's folder. A second signal while the first is
// being acted on (the stand-in is deaf to SIGTERM, so the command waits for it before it kills
// it) ends the command at once after the same clean-up.
TEST(FramesCommand, ASignalWhileTheProgramStartsStopsItAtOnce)
{
    const struct {
        std::vector<int> signals;
        bool deafToTerm;
    } cases[] = {{{SIGINT}, false}, {{SIGTERM}, false}, {{SIGTERM, SIGINT}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.signals.size()) + " signal(s), first " + strsignal(c.signals[0]));
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string program = qeltest::writeScript(
            folder.path + "/slow", "exec " + kBin + "qel_test_stand_in start-after 60 " +
                                       (c.deafToTerm ? "ignore-term " : "") + kBin + "SorvanePnTvnm \"$@\"");
        std::unique_ptr<ChildProcess> frames = startFrames(folder.path, program);
        pid_t standIn = standInOf(*frames);
        ASSERT_NE(standIn, 0) << qeltest::fileText(folder.path + "/log");
        if (c.deafToTerm) {
            ASSERT_TRUE(within(30, [&] { return (ignoredSignals(standIn) >> (SIGTERM - 1)) & 1; }));
        }
        std::string runnerFolder = qeltest::runnerFolderOf(standIn);
        ASSERT_TRUE(std::filesystem::is_directory(runnerFolder)) << runnerFolder;

        for (int signal : c.signals) {
            ASSERT_EQ(kill(frames->pid(), signal), 0);
            usleep(200000);
        }
        // At once: long before the stand-in would have started (it then draws frames).
        ASSERT_TRUE(frames->waitForEnd(30)) << "it waits for the program to start";
        ProgramExit exit = *frames->exit();
        std::string log = qeltest::fileText(folder.path + "/log");
        EXPECT_TRUE(exit.exited && exit.status == 128 + c.signals[0]) << qel::runner::describe(exit) << "\n" << log;
        EXPECT_NE(log.find("qel-frames: stopped by signal " + std::to_string(c.signals[0]) + " ("), std::string::npos)
            << log;
        EXPECT_EQ(log.find("frame 1/"), std::string::npos) << log;
        EXPECT_EQ(namesIn(folder.path + "/frames"), std::vector<std::string>());
        EXPECT_FALSE(std::filesystem::exists(runnerFolder)) << runnerFolder;
        EXPECT_TRUE(isGone(standIn)) << "the program still runs";
    }
}

// A program that does not end after SIGKILL (a stand-in whose end is told to a tracer that
// never collects it, as a program the kernel takes long to tear down): stopped by a signal,
// the command kills it, waits for it no longer than its bound, says so and ends, and nothing
// of the runner's is left.
TEST(FramesCommand, AProgramThatOutlivesSigkillEndsItWithinItsBound)
{
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string tracerFile = folder.path + "/tracer";
    std::string program = qeltest::writeScript(folder.path + "/unending",
                                               "exec " + kBin + "qel_test_stand_in unending " + tracerFile + " \"$@\"");
    std::unique_ptr<ChildProcess> frames = startFrames(folder.path, program);
    pid_t standIn = standInOf(*frames);
    ASSERT_NE(standIn, 0) << qeltest::fileText(folder.path + "/log");
    std::string runnerFolder = qeltest::runnerFolderOf(standIn);
    bool traced = within(30, [&] { return !qeltest::fileText(tracerFile).empty() || !frames->isRunning(); }) &&
                  frames->isRunning();
    std::string log = qeltest::fileText(folder.path + "/log");
    if (!traced && log.find("can't be traced") != std::string::npos)
        GTEST_SKIP() << "no process may trace another here:\n" << log;
    ASSERT_TRUE(traced) << log;
    pid_t tracer = (pid_t)atoi(qeltest::fileText(tracerFile).c_str());
    ASSERT_GT(tracer, 0);

    ASSERT_EQ(kill(frames->pid(), SIGTERM), 0);
    // Its bound: the grace after SIGTERM, then ChildProcess::kKillSeconds after SIGKILL.
    bool ended = frames->waitForEnd(60);
    log = qeltest::fileText(folder.path + "/log");
    kill(tracer, SIGKILL);  // the stand-in's end is told, and it is reaped
    ASSERT_TRUE(ended) << "it waits for the program for ever\n" << log;
    ProgramExit exit = *frames->exit();
    EXPECT_TRUE(exit.exited && exit.status == 128 + SIGTERM) << qel::runner::describe(exit) << "\n" << log;
    EXPECT_NE(log.find("qel-frames: the program did not end within 5 s after SIGKILL\n"), std::string::npos) << log;
    EXPECT_NE(log.find("qel-frames: stopped by signal 15 ("), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(runnerFolder)) << runnerFolder;
}

// A program that fails to start: the command says how it ended, and shows its log whole, also
// when a process it left behind writes the log's end after it has ended, and when it truncates
// its standard error between two lines (a file would keep NULs where the first was, and the
// log was shown as nothing). The output folder it made goes again.
TEST(FramesCommand, AStartFailureShowsTheProgramsLog)
{
    struct Case {
        std::string name, lines, ended, log;
    };
    std::vector<Case> cases = {
        {"status", "echo 'stand-in: no display to draw on' >&2\nexit 3", "the program exited (status 3)",
         "stand-in: no display to draw on\n"},
        {"signal", "echo 'stand-in: out of descriptors' >&2\nkill -ABRT $$", "the program exited (signal 6)",
         "stand-in: out of descriptors\n"},
    };
    for (const qeltest::AwkwardLog &awkward : qeltest::kAwkwardLogs)
        cases.push_back({awkward.name, awkward.lines, "the program exited (status 3)", awkward.log});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string program = qeltest::writeScript(folder.path + "/failing", c.lines);
        CommandResult result = qeltest::runFrames({"--output", folder.path + "/frames", "--program", program});
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("qel-frames: " + c.ended + "\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("The program's log:\n" + c.log), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(folder.path + "/frames")) << "the output folder made is left";
    }
}

namespace {

// How a run of qel-frames with `program` (64x36 frames into FOLDER/frames) went, watched as it
// ran: its end and output, the largest the runner's file of the program's log was seen to be,
// and the command's peak resident memory.
struct Watched {
    ProgramExit exit;
    std::string output;
    uintmax_t mostFileBytes = 0;
    long peakKilobytes = 0;
};

// `fileLimit`: no file of the command's may grow past it (0 for none).
Watched watchFrames(const std::string &folder, const std::string &program, int frames, size_t fileLimit)
{
    Watched watched;
    std::string log = program + ".log", err;
    std::vector<std::string> arguments = {kBin + "qel-frames", "--output", folder + "/frames", "--frames",
                                          std::to_string(frames), "--width", "64", "--height", "36", "--program",
                                          program};
    if (fileLimit)
        arguments.insert(arguments.begin(), {kBin + "qel_test_stand_in", "with-file-limit", std::to_string(fileLimit)});
    ChildProcess command({arguments, {}, log, log, {}});
    double deadline = qel::runner::monotonicSeconds() + 120 * qel::runner::waitScale();
    while (command.isRunning() && qel::runner::monotonicSeconds() < deadline) {
        watched.peakKilobytes = std::max(watched.peakKilobytes, qeltest::peakResidentKilobytes(command.pid()));
        std::vector<pid_t> children = err.empty() ? qeltest::childrenOf(command.pid()) : std::vector<pid_t>();
        if (children.size() == 1 && !qeltest::runnerFolderOf(children[0]).empty())
            err = qeltest::runnerFolderOf(children[0]) + "/err";
        struct stat status;
        if (!err.empty() && stat(err.c_str(), &status) == 0)
            watched.mostFileBytes = std::max(watched.mostFileBytes, (uintmax_t)status.st_size);
        usleep(1000);
    }
    watched.exit = command.wait(0);
    watched.output = qeltest::fileText(log);
    return watched;
}

}  // namespace

// A program's log of hundreds of MiB (at its start, then it exits with status 3), and one that
// a helper it started floods without end during a run of frames, also when the runner's file
// can't grow past 64 KiB (RLIMIT_FSIZE, as in a full TMPDIR): the file of the log, watched as
// the command runs, stays within its bound, and so does the command's memory (its peak beside
// that of the same run with a short log: the whole log was kept, in memory when the file took
// no more, and read in full to show its end); what is shown is the log's last 4000 bytes,
// whole and in order.
TEST(FramesCommand, AProgramsLongLogIsKeptWithinItsBound)
{
    const int kFrames = qeltest::rounds(300, 60);
    const std::string program = "exec " + kBin + "SorvanePnTvnm \"$@\"";
    const std::string helper = "tr '\\0' x </dev/zero >&2 &\n";
    const struct {
        const char *name;
        std::string quiet, loud;  // the script's lines, with a short log and with the long one
        int status;
        size_t fileLimit;
    } cases[] = {
        {"at the start", "seq 1 2000 | sed 's/^/line /' >&2\nexit 3", qeltest::kFloodLines + "\nexit 3", 1, 0},
        {"by a helper during a run", program, helper + program, 0, 0},
        {"by a helper, its file full", program, helper + program, 0, 64 << 10},
    };
    const std::string end = qeltest::floodEnd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        Watched quiet =
            watchFrames(folder.path, qeltest::writeScript(folder.path + "/quiet", c.quiet), kFrames, c.fileLimit);
        Watched loud =
            watchFrames(folder.path, qeltest::writeScript(folder.path + "/loud", c.loud), kFrames, c.fileLimit);
        for (const Watched *run : {&quiet, &loud})
            ASSERT_TRUE(run->exit.exited && run->exit.status == c.status)
                << qel::runner::describe(run->exit) << "\n" << run->output.substr(0, 2000);
        if (c.fileLimit) {
            EXPECT_EQ(loud.mostFileBytes, c.fileLimit) << "the log's file was not seen full";
        } else {
            EXPECT_GT(loud.mostFileBytes, qel::runner::ProgramLog::kHeadBytes) << "the log's file was not seen";
            EXPECT_LE(loud.mostFileBytes, qel::runner::ProgramLog::kMostFileBytes);
        }
        EXPECT_LT(loud.peakKilobytes - quiet.peakKilobytes, 16 * 1024)
            << quiet.peakKilobytes << " kB with a short log, " << loud.peakKilobytes << " kB with the long one";
        if (c.status == 1) {
            std::string shown = "The program's log:\n...\n" + end.substr(end.size() - 4000);
            EXPECT_TRUE(loud.output.size() >= shown.size() &&
                        loud.output.compare(loud.output.size() - shown.size(), shown.size(), shown) == 0)
                << loud.output.substr(0, 200);
        }
    }
}

// The runner's sockets live in its folder in TMPDIR, and a socket's path holds 107 bytes at
// most: a TMPDIR that leaves them no room is refused before the program starts, with a message
// that names it; one byte shorter, the frames come.
TEST(FramesCommand, ATemporaryFolderTooLongForTheSocketsIsRefusedBeforeTheStart)
{
    // "/qel-runner-XXXXXX/telemetry" follows TMPDIR.
    const size_t kFits = qel::runner::Runner::kLongestSocketPath - strlen("/qel-runner-XXXXXX/telemetry");
    for (size_t length : {kFits, kFits + 1}) {
        SCOPED_TRACE("TMPDIR of " + std::to_string(length) + " bytes");
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        ASSERT_LT(folder.path.size() + 1, length);
        std::string temporary = folder.path + "/" + std::string(length - folder.path.size() - 1, 't');
        ASSERT_TRUE(std::filesystem::create_directory(temporary));
        CommandResult result = qeltest::runFrames(
            {"--output", folder.path + "/frames", "--frames", "1", "--width", "8", "--height", "8"},
            {"TMPDIR=" + temporary});
        if (length == kFits) {
            EXPECT_EQ(result.status, 0) << result.output;
        } else {
            EXPECT_EQ(result.status, 1) << result.output;
            EXPECT_NE(result.output.find("qel-frames: the temporary folder " + temporary + " (TMPDIR) is too long"),
                      std::string::npos)
                << result.output;
            EXPECT_NE(result.output.find("set TMPDIR to a shorter folder"), std::string::npos) << result.output;
            EXPECT_FALSE(std::filesystem::exists(folder.path + "/frames")) << "the output folder was made";
        }
        EXPECT_EQ(namesIn(temporary), std::vector<std::string>()) << "the runner left something";
    }
}

// A start refused before the program runs says why at once, with status 1, and makes nothing,
// not even the output folder (nor the folders above it): a limit on open files (ulimit -n) that
// leaves too few descriptors free for the runner and the program (16 and 18 were seen to end the
// start after a 10 s wait, or in libzmq's abort in the program), a program that can't be run,
// with the reason: not there, not to be run, a folder, no program. One that looks like a program
// but that the system can't run (an ELF header and nothing more) fails at its start: the
// folders made for the output go again.
TEST(FramesCommand, AStartRefusedBeforeTheProgramRunsSaysWhyAndMakesNothing)
{
    const std::string tooFew = "qel-frames: too few descriptors are free below the limit on open files (ulimit -n, ";
    const std::string need = ", and the runner and the program it starts need 48\n";
    const struct {
        const char *name;
        const char *openFiles;  // the limit, or none
        std::string program;    // in the test's folder ("" for the program), made by `make`
        void (*make)(const std::string &path);
        std::string reason;     // why it can't run ("" for the limit's message)
    } cases[] = {
        {"16 open files", "16", "", nullptr, ""},
        {"18 open files", "18", "", nullptr, ""},
        {"no such file", nullptr, "none", nullptr, strerror(ENOENT)},
        {"no run bit", nullptr, "unrunnable",
         [](const std::string &path) { chmod(qeltest::writeScript(path, "exit 0").c_str(), 0644); }, strerror(EACCES)},
        {"a folder", nullptr, "folder", [](const std::string &path) { std::filesystem::create_directory(path); },
         strerror(EISDIR)},
        {"no program", nullptr, "text",
         [](const std::string &path) {
             std::ofstream(path) << "some text\n";
             chmod(path.c_str(), 0755);
         },
         strerror(ENOEXEC)},
        {"an ELF header alone", nullptr, "header",
         [](const std::string &path) {
             std::ofstream(path) << "\x7f" "ELF";
             chmod(path.c_str(), 0755);
         },
         strerror(ENOEXEC)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string output = folder.path + "/out/frames", temporary = folder.path + "/tmp", log = folder.path + "/log";
        std::string program = c.program.empty() ? kBin + "SorvanePnTvnm" : folder.path + "/" + c.program;
        if (c.make)
            c.make(program);
        ASSERT_TRUE(std::filesystem::create_directory(temporary));
        std::vector<std::string> command = {kBin + "qel-frames", "--output", output, "--frames", "1", "--program",
                                            program};
        if (c.openFiles)
            command.insert(command.begin(),
                           {"/bin/sh", "-c", std::string("ulimit -n ") + c.openFiles + " && exec \"$0\" \"$@\""});
        double start = qel::runner::monotonicSeconds();
        ProgramExit exit = ChildProcess({command, {"TMPDIR=" + temporary}, log, log, {}}).wait(30);
        double seconds = qel::runner::monotonicSeconds() - start;
        std::string said = qeltest::fileText(log);
        EXPECT_TRUE(exit.exited && exit.status == 1) << qel::runner::describe(exit) << "\n" << said;
        if (c.openFiles) {  // how many are free depends on what the test was given
            EXPECT_EQ(said.rfind(tooFew + c.openFiles + "): ", 0), 0u) << said;
            EXPECT_TRUE(said.size() > need.size() && said.compare(said.size() - need.size(), need.size(), need) == 0)
                << said;
        } else {
            EXPECT_EQ(said, "qel-frames: can't run " + program + ": " + c.reason + "\n");
        }
        EXPECT_LT(seconds, 5.0 * qel::runner::waitScale()) << "not at once";
        EXPECT_FALSE(std::filesystem::exists(folder.path + "/out")) << "the output folder was made";
        EXPECT_EQ(namesIn(temporary), std::vector<std::string>()) << "the runner made its folder";
    }
}

// Free descriptors at the start, from 1 (the least the dynamic loader needs) to a few more than
// the command and the program need, taken by descriptors the command inherits (as a shell may
// leave them) under a limit of 64: below what is needed the start is refused at once with the
// reason and status 1, whatever step would have run out first (libzmq ended the command with
// SIGABRT when its own ran out); from there on the frames come. Either way nothing is left: no
// runner's folder, and no output folder but that of the frames.
TEST(FramesCommand, AStartWithTooFewFreeDescriptorsIsRefusedAndLeavesNothing)
{
    const size_t kNeeded = qel::runner::Runner::kLeastFreeDescriptors;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string temporary = folder.path + "/tmp", log = folder.path + "/log", output = folder.path + "/frames";
    ASSERT_TRUE(std::filesystem::create_directory(temporary));
    // The command's own descriptor, made before it looks (the one a signal ends the waits with),
    // is one of those free at the start. Under the sanitizers, which start each process far more
    // slowly, every fifth count up to the last few refused, and one start that runs; and from 3
    // on: the undefined-behaviour sanitizer checks the type of an object it meets for the first
    // time (the command's first thread's) with a pipe of its own, and takes the object for a
    // broken one without it.
    const size_t last = kNeeded + (qeltest::kSanitized ? 1 : 4);
    for (size_t free = qeltest::kSanitized ? 3 : 1; free <= last;
         free += qeltest::kSanitized && free + 5 < kNeeded ? 5 : 1) {
        SCOPED_TRACE(std::to_string(free) + " free at the start");
        ProgramExit exit = ChildProcess({{kBin + "qel_test_stand_in", "with-descriptors", "64", std::to_string(free),
                                          kBin + "qel-frames", "--output", output, "--frames", "2", "--width", "8",
                                          "--height", "8"},
                                         {"TMPDIR=" + temporary},
                                         log,
                                         log,
                                         {}})
                               .wait(60);
        std::string said = qeltest::fileText(log);
        bool enough = free > kNeeded;
        ASSERT_TRUE(exit.exited && exit.status == (enough ? 0 : 1)) << qel::runner::describe(exit) << "\n" << said;
        if (!enough) {
            EXPECT_EQ(said, "qel-frames: too few descriptors are free below the limit on open files (ulimit -n, 64): " +
                                std::to_string(free - 1) + ", and the runner and the program it starts need " +
                                std::to_string(kNeeded) + "\n");
            EXPECT_FALSE(std::filesystem::exists(output)) << "the output folder was made";
        } else {
            EXPECT_EQ(namesIn(output), (std::vector<std::string>{"frame-0001.png", "frame-0002.png"})) << said;
        }
        EXPECT_EQ(namesIn(temporary), std::vector<std::string>()) << "the runner left something";
        std::filesystem::remove_all(output);
    }
}

// Standard output that takes nothing (/dev/full) or is closed: the lines are lost, so the
// command fails, and says why on its standard error.
TEST(FramesCommand, StandardOutputThatCantBeWrittenIsAnError)
{
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::vector<std::string> runs[] = {
        {"--output", folder.path + "/frames", "--frames", "3", "--width", "8", "--height", "8"},
        {"--help"},
    };
    for (const auto &arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        CommandResult result = qeltest::runFrames(arguments, {}, 60, "/dev/full");
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(result.output, "qel-frames: can't write to standard output: No space left on device\n");

        std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", kBin + "qel-frames"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string log = folder.path + "/log";
        ProgramExit exit = ChildProcess({command, {}, "", log, {}}).wait(60);
        EXPECT_TRUE(exit.exited && exit.status == 1) << qel::runner::describe(exit);
        EXPECT_EQ(qeltest::fileText(log), "qel-frames: can't write to standard output: Bad file descriptor\n");
    }
}

// A frame whose file can't be written (its name is a folder's) ends the run, and no frame after
// it is written, though the ones behind it were already drawn and being encoded.
TEST(FramesCommand, NoFrameIsWrittenAfterOneThatFails)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string output = folder.path + "/frames";
        ASSERT_TRUE(std::filesystem::create_directories(output + "/frame-0002.png/in the way"));
        CommandResult result =
            qeltest::runFrames({"--output", output, "--frames", "8", "--width", "64", "--height", "36"});
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("qel-frames: frame 2: can't write " + output + "/frame-0002.png: Is a directory\n"),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(namesIn(output), (std::vector<std::string>{"frame-0001.png", "frame-0002.png"})) << result.output;
    }
}

// Run by the test below in a mount namespace of its own whose /dev/shm holds one 640x360
// surface (1 MiB), as a small container's may. The program publishes each image on a surface
// while the command may still read the one before: once that takes a second surface, there is
// no room for it, and that frame fails. Every frame before it is written (they were drawn and
// are being read), none after it, and the program's log, which says why, is shown.
TEST(FramesSmallShmChild, AFrameWithoutRoomEndsTheRunAfterTheFramesBeforeIt)
{
    if (!qeltest::inSmallShm())
        GTEST_SKIP() << "runs in the child of FramesCommand.AFullShmEndsTheRunAfterTheFramesBeforeTheFailedOne";
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::string output = folder.path + "/frames";
    // Enough frames that one finds the surface before it still being read.
    CommandResult result = qeltest::runFrames({"--output", output, "--frames", "1000"});
    ASSERT_EQ(result.status, 1) << result.output;
    const std::string failed = "qel-frames: frame ";
    size_t at = result.output.find(failed);
    ASSERT_NE(at, std::string::npos) << result.output;
    unsigned long frame = strtoul(result.output.c_str() + at + failed.size(), nullptr, 10);
    EXPECT_EQ(result.output.find(failed + std::to_string(frame) + ": there is no image\nThe program's log:\n"), at)
        << result.output;
    EXPECT_NE(result.output.find("Error: Couldn't reserve the memory of a 640x360 surface", at), std::string::npos)
        << result.output;
    std::vector<std::string> written;
    for (unsigned long k = 1; k < frame; ++k)
        written.push_back(qel::runner::framePath("", 1000, k - 1));
    EXPECT_EQ(namesIn(output), written) << result.output;
}

TEST(FramesCommand, AFullShmEndsTheRunAfterTheFramesBeforeTheFailedOne)
{
    qeltest::expectPassesWithSmallShm("FramesSmallShmChild.AFrameWithoutRoomEndsTheRunAfterTheFramesBeforeIt", 1 << 20);
}
