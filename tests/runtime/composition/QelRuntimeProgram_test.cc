// The program's front door, from outside: the usage and licence texts of the real program,
// and the test composition started by the program's own main (options, missing entry
// points, the forced quit, the runner pipe).

#include "tests/runtime/composition/QelTestProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The tests compare the program's output with these texts as whole strings, so each blank line and
// trailing newline counts.
const std::string introduction = "This composition may include software licensed under the following terms:\n\n";
const std::string noLicense = "(No license information found.)\n";
// The build supplies this path, and it is relative to the folder that holds the program: both
// licence tests append it to that folder. Its ".." parts decide how deep LicenceFolderVariants has
// to place its copy of the program.
const std::string licenseFolder = QEL_LICENSE_FOLDER;

// The program argument must be the exact string the process was started with, full path included,
// because the usage line is expected to echo it unchanged.
std::string usage(const std::string &program)
{
    return "Usage: " + program +
           " [options]\n"
           "Options:\n"
           "  --help                                   Display this information.\n"
           "  --qel-licenses                           Display license information.\n";
}

// Empty content still gives a complete section: the heading line is then followed by nothing but
// newlines. LicenceFolderVariants relies on this for a folder that lies among the licence files.
std::string section(const std::string &name, const std::string &content)
{
    return "=== " + name + " =====================================================\n\n" + content + "\n\n\n";
}

// The folder's entries in the order the directory yields them, dot entries left out.
std::vector<std::string> entriesInDirectoryOrder(const fs::path &folder)
{
    std::vector<std::string> names;
    // A folder that can't be opened gives a null directory. The loop condition then yields null at
    // once, closedir is skipped, and the caller gets an empty list.
    DIR *directory = opendir(folder.c_str());
    while (dirent *entry = directory ? readdir(directory) : nullptr)
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    if (directory)
        closedir(directory);
    // The names are deliberately left unsorted. The expected text is built in this order and
    // compared whole with the program's output, so sorting here would fail wherever the directory
    // yields another order.
    return names;
}

std::string contents(const fs::path &path)
{
    // Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an
    // empty string, not as an error.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write(const fs::path &path, const std::string &text)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Its content is therefore complete before a program is started to read it.
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary folder removed at the end of the test.
struct TemporaryFolder {
    fs::path path;
    TemporaryFolder()
    {
        // mkdtemp needs the six X characters at the end and overwrites them in place with the name
        // it chose, hence a modifiable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "qel-program-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    // This also runs when a failed ASSERT returns early from the test body, so the folder doesn't
    // outlive the test.
    ~TemporaryFolder() { fs::remove_all(path); }
};

// The lines expected from the stop of a composition that was fully started, in order.
// finiCallbackA belongs here twice, before and after finiCallbackB; the lists are compared for
// equality, so dropping the repeat would fail the tests.
const std::vector<std::string> stopSequence = {"qelInstanceTriggerStop", "qelInstanceFini", "finiCallbackA",
                                               "finiCallbackB", "finiCallbackA", "qelCleanup"};

// The first list is taken by value and extended as a copy, so shared constants such as
// stopSequence and started can be reused in case after case.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ProgramTexts, HelpPrintsTheUsageWhateverElseIsAsked)
{
    std::string program = qelTestProgram("SorvanePnTvnm");
    for (std::vector<std::string> options : std::vector<std::vector<std::string>>{
             {"--help"}, {"--help", "--qel-licenses"}, {"--qel-licenses", "--help"}, {"-psn_0_42", "--help"}}) {
        SCOPED_TRACE(options[0] + " " + (options.size() > 1 ? options[1] : ""));
        // The program goes in front only after the trace text was built, so options[0] in the
        // trace is still the first option and not the path.
        options.insert(options.begin(), program);
        QelTestProcessResult result = qelTestRun(options);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
        // Equality over the whole output also shows that no licence text is printed when
        // --qel-licenses is given too, in either order.
        EXPECT_EQ(result.out, usage(program));
    }
}

TEST(ProgramTexts, LicencesOfTheBuildAreListedOneSectionPerFile)
{
    std::string program = qelTestProgram("SorvanePnTvnm");
    fs::path folder = fs::path(program).parent_path() / licenseFolder;
    std::vector<std::string> names = entriesInDirectoryOrder(folder);
    // Without entries the loop below would add no section, and the comparison would no longer test
    // the listing. The case of no licences has its own place in LicenceFolderVariants.
    ASSERT_FALSE(names.empty());
    std::string expected = introduction;
    for (const std::string &name : names)
        expected += section(name, contents(folder / name));

    QelTestProcessResult result = qelTestRun({program, "--qel-licenses"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
}

// The program copied into the bin/ folder of a prefix of its own finds the licence folder of
// that prefix.
TEST(ProgramTexts, LicenceFolderVariants)
{
    struct Case {
        const char *name;
        bool makeFolder;
        std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" for a folder)
    };
    std::string large(3000, 'x');  // read in several pieces
    const Case cases[] = {
        {"no licence folder", false, {}},
        {"only a dot file", true, {{".hidden", "secret"}}},
        {"dot file, two files and a folder",
         true,
         {{".hidden", "secret"}, {"alpha", "Alpha terms"}, {"beta", large}, {"gamma", "/"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temporary;
        // Goes one "bin" deeper for each ".." in the licence path, so that climbing back up ends
        // inside the temporary folder. With "../../terms", for example, the program would sit in
        // T/bin/bin and its licences in T/terms.
        fs::path bin = temporary.path;
        for (const fs::path &part : fs::path(licenseFolder))
            if (part == "..")
                bin /= "bin";
        fs::create_directories(bin);
        fs::path program = bin / "SorvanePnTvnm";
        fs::copy_file(qelTestProgram("SorvanePnTvnm"), program);
        fs::permissions(program, fs::perms::owner_all);
        // Folds the ".." parts by text alone, which works although the folder may not exist yet:
        // T/bin/../terms becomes T/terms.
        fs::path folder = (bin / licenseFolder).lexically_normal();
        // A find from the right limited to position 0 is a "starts with" test. The added slash
        // keeps a sibling whose name merely begins with the temporary folder's name from passing.
        // The check comes before anything is created in the folder.
        ASSERT_EQ(folder.string().rfind(temporary.path.string() + "/", 0), 0u) << folder;
        if (c.makeFolder)
            fs::create_directories(folder);
        for (const auto &[name, content] : c.files) {
            if (content == "/")
                fs::create_directory(folder / name);
            else
                write(folder / name, content);
        }

        std::string expected = introduction;
        // The order is read back from the disk after the files were written, since the directory
        // and not the order of the case table decides it.
        std::vector<std::string> names = c.makeFolder ? entriesInDirectoryOrder(folder) : std::vector<std::string>{};
        // Looks up the content of each listed name in the case table. Dot files never get into
        // names, so their "secret" text isn't expected in the output, while the folder "gamma" is
        // expected as a section with no content.
        for (const std::string &name : names)
            for (const auto &[fileName, content] : c.files)
                if (fileName == name)
                    expected += section(name, content == "/" ? "" : content);
        // Covers both a missing folder and one that holds only a dot file: in either case the
        // introduction is followed by the notice alone.
        if (names.empty())
            expected += noLicense;

        QelTestProcessResult result = qelTestRun({program.string(), "--qel-licenses"});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected);
    }
}

// The test composition under the program's main, stopping itself during its start: the
// stop waits for the start to finish, whatever the options.
TEST(ProgramOptions, StartAndStopFollowTheCommandLine)
{
    // The runnerPid line goes with the "report" setting passed below; the runner pipe tests run
    // without that setting and expect no such line. The value is 0 when no runner pid is given.
    const std::vector<std::string> started = {"qelSetup@main", "runnerPid 0", "qelInstanceInit",
                                              "qelInstanceTriggerStart"};
    const std::vector<std::string> startedPaused = {"qelSetup@main", "runnerPid 0"};
    // A paused start never reaches qelInstanceInit, so its stop has no qelInstanceFini. The
    // trigger, the callbacks and the cleanup are still expected.
    const std::vector<std::string> pausedStop = {"qelInstanceTriggerStop", "finiCallbackA", "finiCallbackB",
                                                 "finiCallbackA", "qelCleanup"};
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> expected;
        // Looked for as a substring of standard error, so the message around the word may vary.
        std::string diagnostic;  // on standard error
    };
    // Three cases pin down the parsing. "--qel-loader" takes "--qel-pause" as its value, so the
    // composition starts unpaused. After an unknown option the parsing goes on, so the
    // "--qel-pause" behind it still counts. An option at the end without its value is reported,
    // but the "--qel-pause" before it stays in force. In the last two the program still runs and
    // ends with status 0.
    const Case cases[] = {
        {"no options", {}, concat(started, stopSequence), ""},
        {"paused", {"--qel-pause"}, concat(startedPaused, pausedStop), ""},
        {"launcher argument", {"-psn_0_4242"}, concat(concat({"QelApp_init@main"}, started), stopSequence), ""},
        {"runner pid",
         {"--qel-runner-pid", "4242"},
         concat({"qelSetup@main", "runnerPid 4242", "qelInstanceInit", "qelInstanceTriggerStart"}, stopSequence),
         ""},
        {"runner pid not a number", {"--qel-runner-pid", "x"}, concat(started, stopSequence), ""},
        {"loader swallows the next word", {"--qel-loader", "--qel-pause"}, concat(started, stopSequence), ""},
        {"an endpoint given twice (the first copy is freed)",
         {"--qel-control", "ipc://first", "--qel-control", "ipc://second"},
         concat(started, stopSequence),
         ""},
        {"unknown option", {"--no-such-option", "--qel-pause"}, concat(startedPaused, pausedStop), "unrecognized"},
        {"missing argument", {"--qel-pause", "--qel-runner-pid"}, concat(startedPaused, pausedStop), "requires"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = concat({qelTestProgram("qel_test_composition")}, c.options);
        QelTestProcessResult result = qelTestRun(arguments, {"QEL_TEST_COMPOSITION=stop-while-starting,report"});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.lines(), c.expected);
        EXPECT_NE(result.err.find(c.diagnostic), std::string::npos) << result.err;
    }
}

// An endpoint that other users could reach fails the start as the other start failures do:
// logged, nothing started, status 1.
TEST(ProgramOptions, AnEndpointOtherUsersCouldReachEndsTheProgram)
{
    // Both endpoints are unacceptable in the same run, and both messages are expected: the refusal
    // of the control endpoint must not hide that of the telemetry endpoint.
    QelTestProcessResult result =
        qelTestRun({qelTestProgram("qel_test_composition"), "--qel-control", "tcp://127.0.0.1:0", "--qel-telemetry",
                    "ipc://@qel-program-telemetry"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("The composition couldn't start because its control endpoint 'tcp://127.0.0.1:0' is "
                              "refused: it is a transport other than ipc:// and inproc://"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("The composition couldn't start because its telemetry endpoint "
                              "'ipc://@qel-program-telemetry' is refused: it is an abstract ipc://@ name"),
              std::string::npos)
        << result.err;
}

TEST(ProgramOptions, AMissingEntryPointIsLoggedAndTheProgramEnds)
{
    // Each name selects a test program of its own, "qel_test_composition_without_" plus the name,
    // so a name added here needs such a program in the build. The loop variable is a std::string
    // so that the literals can be joined with +.
    for (const std::string name : {"qelSetup", "qelInstanceTriggerStop", "getPublishedOutputPortValue"}) {
        SCOPED_TRACE(name);
        QelTestProcessResult result = qelTestRun({qelTestProgram("qel_test_composition_without_" + name)},
                                                 {"QEL_TEST_COMPOSITION=stop-while-starting"});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("The composition couldn't be started because its " + name +
                                  "() function couldn't be found : "),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("undefined symbol: " + name), std::string::npos) << result.err;
    }
}

TEST(ForcedQuit, AHangingStopIsKilledAfterFiveSeconds)
{
    QelTestProcessResult result = qelTestRun({qelTestProgram("qel_test_composition")},
                                             {"QEL_TEST_COMPOSITION=stop-while-starting,hang-instance-fini"});
    // A process ended by a signal has no exit status, so the signal is checked instead.
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGKILL);
    // Only a lower bound: the kill must not come before the grace period is over.
    EXPECT_GE(result.seconds, 5.0);
    EXPECT_NE(result.err.find("Warning: Waited 5 seconds for the composition to cleanly shut down, but it's still "
                              "running. Now I'm force-quitting it."),
              std::string::npos)
        << result.err;
    std::vector<std::string> lines = result.lines();
    ASSERT_FALSE(lines.empty());
    // The output breaks off at the function that hangs. The callbacks and qelCleanup, which follow
    // it in stopSequence, were not reached.
    EXPECT_EQ(lines.back(), "qelInstanceFini");
}

TEST(ForcedQuit, DisabledTerminationLetsTheStopFinish)
{
    // The stop hangs for 7000 milliseconds, longer than the five seconds after which the previous
    // test expects the kill. A program that still enforced the limit would end early and fail the
    // checks below.
    QelTestProcessResult result = qelTestRun(
        {qelTestProgram("qel_test_composition")},
        {"QEL_TEST_COMPOSITION=stop-while-starting,disable-termination,hang-instance-fini:7000"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(result.seconds, 7.0);
    EXPECT_EQ(result.err.find("force-quitting"), std::string::npos) << result.err;
    std::vector<std::string> lines = result.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "qelCleanup");
}

namespace {

// Starts the test composition with the read end of a pipe as its runner pipe; the write end
// stays here.
struct RunnerPipe {
    // -1 means already closed. It keeps the destructor from closing the number a second time, when
    // it could belong to another descriptor.
    int writeEnd = -1;
    std::unique_ptr<QelTestProcess> process;

    explicit RunnerPipe(std::vector<std::string> options)
    {
        int ends[2];
        // Close-on-exec matters most for the write end. If the program inherited a copy of it,
        // closing the one here would not bring the pipe to its end, and the runner's exit would go
        // unnoticed.
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        int readEnd = dup(ends[0]);  // not close-on-exec: the program keeps it
        close(ends[0]);
        writeEnd = ends[1];
        std::vector<std::string> arguments = {qelTestProgram("qel_test_composition"), "--qel-runner-pipe",
                                              std::to_string(readEnd)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        process = std::make_unique<QelTestProcess>(arguments);
        // This process gives up its copy of the read end only after the program was started,
        // because the program has to inherit it under the number passed on the command line.
        close(readEnd);
    }
    // This body runs before the members are destroyed, so the write end is closed before the
    // process object goes.
    ~RunnerPipe()
    {
        if (writeEnd >= 0)
            close(writeEnd);
    }
    // Stands in for the runner's death: with its only write end closed, the pipe reports end of
    // file to the program that reads it.
    void runnerExits()
    {
        close(writeEnd);
        writeEnd = -1;
    }
};

}  // namespace

TEST(RunnerPipe, TheRunnersExitStopsTheProgram)
{
    RunnerPipe runner({});
    // Waits until the start has got this far before the pipe is closed, so that the test covers a
    // stop of a running composition and not one during its start.
    ASSERT_TRUE(runner.process->waitForLine("qelInstanceTriggerStart"));
    EXPECT_TRUE(runner.process->isRunning());
    runner.runnerExits();
    QelTestProcessResult result = runner.process->wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.lines(),
              concat({"qelSetup@main", "qelInstanceInit", "qelInstanceTriggerStart"}, stopSequence));
}

TEST(RunnerPipe, ContinuingIfTheRunnerDies)
{
    RunnerPipe runner({"--qel-continue-if-runner-dies"});
    ASSERT_TRUE(runner.process->waitForLine("qelInstanceTriggerStart"));
    runner.runnerExits();
    // Leaves time for a stop to show itself. Checked right after the pipe was closed, the program
    // could still be running merely because it had not reacted yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(runner.process->isRunning());
    QelTestProcessResult result = runner.process->wait(0);  // ends it
    // None of the stop lines is expected: the runner's exit triggered nothing, and ending the
    // process from here skips the orderly stop.
    EXPECT_EQ(result.lines(), (std::vector<std::string>{"qelSetup@main", "qelInstanceInit", "qelInstanceTriggerStart"}));
}

// A runner pipe whose number is closed in the program fails the start, before the program's
// first descriptor of its own (at 3 the watch's pipe or the messaging context's, at 9 a socket
// of the runner link) could take the number and be watched in its place. Unwatched, it is not
// looked at.
TEST(RunnerPipe, ARunnerPipeThatIsNotOpenRefusesTheStart)
{
    struct Case {
        const char *name;
        // Keep this to one digit: it is written in front of a shell redirection, and POSIX shells
        // need only accept descriptor numbers 0 to 9 there.
        int descriptor;
        bool runnerLink;
        bool continueIfRunnerDies;
    };
    const Case cases[] = {
        {"stand-alone", 3, false, false},
        {"with a runner link", 9, true, false},
        {"with a runner link, at the number of its first descriptor", 3, true, false},
        {"not watched", 3, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        std::string number = std::to_string(c.descriptor);
        // The shell closes the number, whatever this process holds there, and starts the program.
        std::vector<std::string> arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + number + "<&-",
                                              qelTestProgram("qel_test_composition"), "--qel-runner-pipe", number};
        if (c.runnerLink)
            arguments = concat(arguments, {"--qel-control", "ipc://" + (folder.path / "control").string(),
                                           "--qel-telemetry", "ipc://" + (folder.path / "telemetry").string()});
        if (c.continueIfRunnerDies)
            arguments.push_back("--qel-continue-if-runner-dies");
        // Were the start to go on, the composition would stop itself.
        QelTestProcessResult result = qelTestRun(arguments, {"QEL_TEST_COMPOSITION=stop-while-starting"});
        EXPECT_TRUE(result.exited);
        // With --qel-continue-if-runner-dies the closed number must do no harm: the composition
        // starts and stops in full.
        if (c.continueIfRunnerDies) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.lines(),
                      concat({"qelSetup@main", "qelInstanceInit", "qelInstanceTriggerStart"}, stopSequence));
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("The composition couldn't start because its runner pipe (--qel-runner-pipe " +
                                  number + ") is not an open descriptor: Bad file descriptor."),
                  std::string::npos)
            << result.err;
        // In the cases with a runner link the sockets would lie in this folder. Finding it empty
        // shows that the refused start left no endpoint behind.
        EXPECT_TRUE(fs::is_empty(folder.path));
    }
}

TEST(RunnerPipe, ADescriptorThatIsNoNumberIsStandardInput)
{
    // Standard input is /dev/null: the runner counts as gone at once.
    QelTestProcessResult result = qelTestRun({qelTestProgram("qel_test_composition"), "--qel-runner-pipe", "abc"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.err;
    // Although the runner is gone from the beginning, the whole start sequence is expected ahead
    // of the stop.
    EXPECT_EQ(result.lines(),
              concat({"qelSetup@main", "qelInstanceInit", "qelInstanceTriggerStart"}, stopSequence));
}
