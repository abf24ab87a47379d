#pragma once

// What the tests of the runner client and qel-frames share: a temporary folder, the names in
// a folder, the lines of a log, logs written awkwardly by a program, a log of hundreds of MiB,
// a test run alone in a process of its own, qel-frames run to its end, scripts to run
// as its program, a process's children and the runner folder its program was given, the
// surface objects that name a process as their owner, and the namespaces a forked child
// enters before it runs the command.

#include "platform/surface/QelIoSurfaceReceiver.h"
#include "tools/runner/QelChildProcess.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qeltest {

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-frames-XXXXXX").string();
        path = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    std::string path;
};

// The argument vector of `command` for exec: pointers into it, then the closing null.
inline std::vector<char *> argumentVector(std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (std::string &argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// New namespaces for a forked child: made before the fork, entered by the child, which makes
// system calls only between the fork and its exec. Without the privilege to make them, they
// come in a user namespace of their own too, where this user is root.
class NamespaceEntry {
public:
    NamespaceEntry()
        : uidMap("0 " + std::to_string(geteuid()) + " 1"), gidMap("0 " + std::to_string(getegid()) + " 1")
    {
    }
    // Enters the namespaces `flags` (CLONE_NEWNS, CLONE_NEWPID, ...); false when it can't.
    bool enter(int flags) const
    {
        return unshare(flags) == 0 ||
               (unshare(CLONE_NEWUSER | flags) == 0 && writeFile("/proc/self/setgroups", "deny") &&
                writeFile("/proc/self/uid_map", uidMap) && writeFile("/proc/self/gid_map", gidMap));
    }

private:
    static bool writeFile(const char *path, const std::string &text)
    {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
        if (fd >= 0)
            close(fd);
        return written;
    }
    std::string uidMap, gidMap;
};

inline std::string fileText(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The names in the folder, sorted; none when it can't be listed.
inline std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A program's log written so that a reader that is not careful gets less of it than was
// written: the lines a stand-in program's script writes, and the whole log.
struct AwkwardLog {
    const char *name;
    const char *lines;  // the script's, which then exits with status 3
    const char *log;
};
inline constexpr AwkwardLog kAwkwardLogs[] = {
    // A process the program started and left behind writes the last line after the program
    // has ended (0.3 s after, well within the runner's wait of 2 s for it).
    {"leaving", "echo 'stand-in: early' >&2\n(sleep 0.3; echo 'stand-in: late' >&2) &\nexit 3",
     "stand-in: early\nstand-in: late\n"},
    // The program truncates its standard error between two lines, as a library that opens
    // /dev/stderr anew for writing does: a file would keep NULs where the first line was, and
    // the log printed as a text would show nothing of it.
    {"truncating", "echo 'stand-in: first' >&2\n: >/proc/$$/fd/2\necho 'stand-in: second' >&2\nexit 3",
     "stand-in: first\nstand-in: second\n"},
};

// A program's log of hundreds of MiB as a script writes it: kFloodBytes bytes of 'x', then the
// numbered lines of floodEnd() ("line 1" to "line 2000").
inline constexpr uint64_t kFloodBytes = 256ull << 20;
inline const std::string kFloodLines = "head -c " + std::to_string(kFloodBytes) + " /dev/zero | tr '\\0' x >&2\n" +
                                       "seq 1 2000 | sed 's/^/line /' >&2";
inline std::string floodEnd()
{
    std::string lines;
    for (int line = 1; line <= 2000; ++line)
        lines += "line " + std::to_string(line) + "\n";
    return lines;
}

inline size_t linesIn(const std::string &path)
{
    std::ifstream file(path);
    size_t lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    return lines;
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs qel-frames with the arguments and waits for its end (killed after `seconds`, stretched
// by waitScale(), which reads as status -1). Its standard error is the output, with its
// standard output merged in unless `standardOutput` names a file of its own. `environment`:
// NAME=value in place of this process's.
inline CommandResult runFrames(const std::vector<std::string> &arguments,
                               const std::vector<std::string> &environment = {}, double seconds = 60,
                               const std::string &standardOutput = "")
{
    CommandResult result;
    TemporaryFolder folder;
    if (folder.path.empty())
        return result;
    std::string output = folder.path + "/output";
    std::vector<std::string> command = {std::string(QEL_BUILD_DIR) + "/bin/qel-frames"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    qel::runner::ProgramExit exit;
    try {
        exit = qel::runner::ChildProcess(
                   {command, environment, standardOutput.empty() ? output : standardOutput, output, {}})
                   .wait(seconds);
    } catch (const std::exception &error) {
        result.output = error.what();
        return result;
    }
    result.output = fileText(output);
    result.status = exit.exited ? exit.status : -1;
    return result;
}

// Whether this process runs one test alone for runAlone().
inline bool runsAlone()
{
    return getenv("QEL_TEST_ALONE") != nullptr;
}

struct AloneRun {
    bool passed = false;
    std::string output;
};

// Runs the test `test` (a full name) of this program alone, in a process of its own, for a
// test that spends what the whole process shares (its descriptors): whether it passed, with
// its output. It tells by runsAlone() that it is that process.
inline AloneRun runAlone(const std::string &test, double seconds = 240)
{
    AloneRun run;
    TemporaryFolder folder;
    std::error_code error;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (folder.path.empty() || error) {
        run.output = "no folder for its output, or no path of this program";
        return run;
    }
    std::string output = folder.path + "/output";
    qel::runner::ProgramExit exit;
    try {
        exit = qel::runner::ChildProcess({{self, "--gtest_filter=" + test}, {"QEL_TEST_ALONE=1"}, output, output, {}})
                   .wait(seconds);
    } catch (const std::exception &failure) {
        run.output = failure.what();
        return run;
    }
    run.output = fileText(output);
    run.passed = exit.exited && exit.status == 0 && run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (!exit.exited)
        run.output += "\n(" + qel::runner::describe(exit) + ")";
    return run;
}

// An executable shell script at `path` with the lines given; its path.
inline std::string writeScript(const std::string &path, const std::string &lines)
{
    std::ofstream(path) << "#!/bin/sh\n" << lines << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// qel-frames rendering 64x36 frames without end into FOLDER/frames, its output in FOLDER/log,
// once `lines` progress lines are out (or it ended, or 30 s went by). `environment`: NAME=value
// in place of this process's.
inline std::unique_ptr<qel::runner::ChildProcess> streamFrames(const std::string &folder, size_t lines,
                                                               const std::vector<std::string> &environment = {})
{
    std::string log = folder + "/log";
    auto frames = std::make_unique<qel::runner::ChildProcess>(qel::runner::ChildProcess::Options{
        {std::string(QEL_BUILD_DIR) + "/bin/qel-frames", "--output", folder + "/frames", "--frames", "1000000",
         "--width", "64", "--height", "36"},
        environment,
        log,
        log,
        {}});
    for (int wait = 0; wait < 3000 && linesIn(log) < lines && frames->isRunning(); ++wait)
        usleep(10000);
    return frames;
}

// The children of a process, from the parent field of each process's stat line.
inline std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        size_t end = line.rfind(')');  // the command in parentheses may hold spaces
        int ppid = 0;
        if (end != std::string::npos && sscanf(line.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            children.push_back((pid_t)std::stoi(name));
    }
    return children;
}

// The runner's folder that a program under a runner was given: that of its control endpoint
// ("--qel-control ipc://FOLDER/control"); empty when there is none.
inline std::string runnerFolderOf(pid_t program)
{
    std::string commandLine = fileText("/proc/" + std::to_string(program) + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t at = 0; at < commandLine.size();) {
        size_t end = commandLine.find('\0', at);
        arguments.push_back(commandLine.substr(at, end - at));
        at = end == std::string::npos ? commandLine.size() : end + 1;
    }
    const std::string prefix = "ipc://", suffix = "/control";
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string &endpoint = arguments[i + 1];
        if (arguments[i] == "--qel-control" && endpoint.rfind(prefix, 0) == 0 && endpoint.size() > suffix.size() &&
            endpoint.compare(endpoint.size() - suffix.size(), suffix.size(), suffix) == 0)
            return endpoint.substr(prefix.size(), endpoint.size() - prefix.size() - suffix.size());
    }
    return "";
}

// The names of the surface objects in /dev/shm whose header names `pid` as their owner.
inline std::vector<std::string> surfacesOwnedBy(pid_t pid)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        std::string name = entry.path().filename();
        if (name.rfind("qel-iosurface-", 0) != 0)
            continue;
        int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        int32_t owner = 0;
        bool read = fd >= 0 && pread(fd, &owner, sizeof owner, qel::surface::kOwnerPidOffset) == sizeof owner;
        if (fd >= 0)
            close(fd);
        if (read && owner == pid)
            names.push_back(name);
    }
    return names;
}

}  // namespace qeltest
