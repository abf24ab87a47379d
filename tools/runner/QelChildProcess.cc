#include "tools/runner/QelChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace qel::runner {

double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double waitScale()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 5;
#else
    return 1;
#endif
}

std::string describe(const ProgramExit &exit)
{
    if (exit.survivedKill) {
        char text[96];
        snprintf(text, sizeof text, "the program did not end within %g s after SIGKILL", ChildProcess::kKillSeconds);
        return text;
    }
    if (exit.exited)
        return "the program exited (status " + std::to_string(exit.status) + ")";
    if (exit.signal)
        return "the program exited (signal " + std::to_string(exit.signal) + ")";
    return "the program is still running";
}

namespace {

// This process's environment with the given variables in place of their namesakes.
std::vector<std::string> mergedEnvironment(const std::vector<std::string> &given)
{
    auto nameOf = [](const std::string &variable) { return variable.substr(0, variable.find('=')); };
    std::vector<std::string> variables;
    for (char **variable = environ; *variable; ++variable) {
        std::string text = *variable;
        std::string name = nameOf(text);
        if (std::none_of(given.begin(), given.end(), [&](const std::string &g) { return nameOf(g) == name; }))
            variables.push_back(text);
    }
    variables.insert(variables.end(), given.begin(), given.end());
    return variables;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (std::string &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const Options &options, std::function<void(pid_t)> beforeReap)
    : beforeReap(std::move(beforeReap))
{
    if (options.arguments.empty())
        throw std::runtime_error("no program to start");
    std::vector<std::string> arguments = options.arguments;
    std::vector<std::string> variables = mergedEnvironment(options.environment);
    std::vector<char *> argv = pointers(arguments);
    std::vector<char *> envp = pointers(variables);
    // Every step of the start is checked: one that fails leaves nothing (no child, no copy of a
    // descriptor), and the start fails with its errno.
    auto failure = [&](const std::string &step, int error) {
        return std::runtime_error("Couldn't start " + options.arguments[0] + ": " + step + strerror(error));
    };

    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions))
        throw failure("", error);
    posix_spawnattr_t attributes;
    if (int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        throw failure("", error);
    }
    std::vector<int> copies;
    auto release = [&] {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        for (int copy : copies)
            close(copy);
    };
    // Each handed descriptor is first duplicated above every number the child is to get, so
    // that no duplication into the child's numbers overwrites one still to be handed over.
    int highest = 2;
    for (const auto &[from, to] : options.descriptors)
        highest = std::max(highest, to);
    for (const auto &[from, to] : options.descriptors) {
        int copy = fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
        int error = copy < 0 ? errno : posix_spawn_file_actions_adddup2(&actions, copy, to);
        if (copy >= 0)
            copies.push_back(copy);
        if (error) {
            release();
            throw failure("its descriptor " + std::to_string(to) + " can't be handed over: ", error);
        }
    }
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!error && !options.standardOutput.empty())
        error = posix_spawn_file_actions_addopen(&actions, 1, options.standardOutput.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!error && !options.standardError.empty() && options.standardError == options.standardOutput)
        error = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (!error && !options.standardError.empty())
        error = posix_spawn_file_actions_addopen(&actions, 2, options.standardError.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Signals this thread blocks (a command that takes its signals on a thread of its own)
    // are not the child's to block, nor is a signal this process ignores (SIGPIPE, by a
    // command that sees its failed writes) the child's to ignore.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (!error)
        error = posix_spawnattr_setsigmask(&attributes, &none);
    if (!error)
        error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (!error)
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    startTime = monotonicSeconds();
    if (!error)
        error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    release();
    if (error != 0)  // the program can't be run (exec's errno) or can't be started
        throw std::runtime_error("can't run " + options.arguments[0] + ": " + strerror(error));
    pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    if (pidfd >= 0)
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
}

ChildProcess::~ChildProcess()
{
    if (!reap())
        killAndAwaitEnd();
    if (pidfd >= 0)
        close(pidfd);
}

bool ChildProcess::reap()
{
    std::lock_guard<std::mutex> guard(lock);
    if (ended)
        return true;
    // Whether it has ended, leaving it unreaped (so its pid stays its own) for beforeReap. No
    // wait here blocks: a child that the kernel is still tearing down, or one whose tracer
    // has not collected it, is not reported yet.
    siginfo_t info;
    int result;
    do {
        info.si_pid = 0;
        result = waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != 0 || info.si_pid != child)
        return false;
    if (beforeReap && !hookCalled)
        beforeReap(child);
    hookCalled = true;
    pid_t reaped;
    do
        reaped = wait4(child, &waitStatus, WNOHANG, &usage);
    while (reaped < 0 && errno == EINTR);
    if (reaped != child)
        return false;
    ended = true;
    endTime = monotonicSeconds();
    return true;
}

bool ChildProcess::awaitEnd(double seconds)
{
    // The process descriptor turns readable when the child has ended; one that is readable
    // while the child can't be reaped yet (its tracer is told first) is looked at again in
    // short slices.
    const double kSliceSeconds = 0.01;
    double deadline = monotonicSeconds() + seconds;
    bool readable = false;
    while (!reap()) {
        double left = deadline - monotonicSeconds();
        if (left <= 0)
            return false;
        if (pidfd >= 0 && !readable) {
            pollfd watch = {pidfd, POLLIN, 0};
            readable = poll(&watch, 1, (int)std::ceil(std::min(left, 3600.0) * 1000)) == 1;
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kSliceSeconds)));
        }
    }
    return true;
}

bool ChildProcess::killAndAwaitEnd()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (givenUp)
            return false;
    }
    kill(SIGKILL);
    if (awaitEnd(kKillSeconds))
        return true;
    std::lock_guard<std::mutex> guard(lock);
    if (!givenUp && !hookCalled && beforeReap)
        beforeReap(child);
    givenUp = hookCalled = true;
    return false;
}

long ChildProcess::peakKilobytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return ended ? usage.ru_maxrss : 0;
}

double ChildProcess::seconds() const
{
    std::lock_guard<std::mutex> guard(lock);
    return (ended ? endTime : monotonicSeconds()) - startTime;
}

bool ChildProcess::isRunning()
{
    return !reap();
}

std::optional<ProgramExit> ChildProcess::exit()
{
    if (!reap())
        return std::nullopt;
    std::lock_guard<std::mutex> guard(lock);
    ProgramExit result;
    result.exited = WIFEXITED(waitStatus);
    result.status = result.exited ? WEXITSTATUS(waitStatus) : -1;
    result.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    return result;
}

bool ChildProcess::waitForEnd(double seconds)
{
    return awaitEnd(seconds * waitScale());
}

ProgramExit ChildProcess::wait(double seconds)
{
    bool givenUpAlready;
    {
        std::lock_guard<std::mutex> guard(lock);
        givenUpAlready = givenUp;
    }
    bool timedOut = !reap() && !(seconds > 0 && !givenUpAlready && waitForEnd(seconds));
    if (timedOut && !killAndAwaitEnd() && !reap()) {
        ProgramExit given;
        given.timedOut = given.survivedKill = true;
        return given;
    }
    ProgramExit result = *exit();
    result.timedOut = timedOut;
    return result;
}

void ChildProcess::kill(int signal)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!ended)  // a reaped child's pid may be another process's by now
        ::kill(child, signal);
}

}  // namespace qel::runner
