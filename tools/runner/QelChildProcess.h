#pragma once

// A program started as a child process, for the runner client and the tests: its arguments,
// its environment (this process's, with given variables in place of their namesakes),
// standard input from /dev/null, standard output and error into files or this process's own,
// and descriptors of this process handed to it under numbers of its own. The child is watched
// through a process descriptor, which becomes readable when it ends, so waits end at once.
// Every wait is bounded: a child killed with SIGKILL is waited for at most kKillSeconds more
// (the kernel may take its time to tear a process down, and a traced one is reported to its
// tracer first); one that has not ended by then is left, and its exit says so.
//
//     qel::runner::ChildProcess child({.arguments = {path, "--flag"}, .standardOutput = file});
//     ... poll(child.descriptor()) beside other descriptors, or child.waitForEnd(seconds) ...
//     qel::runner::ProgramExit exit = child.wait(5);   // killed with SIGKILL after 5 s
//
// Descriptors of this process that are not close-on-exec stay open in the child, and the child
// starts with no signal blocked (whatever this thread blocks) and SIGPIPE at its default. The
// calls may come from any thread.

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::runner {

struct ProgramExit {
    bool exited = false;  // ended by exit, with `status`
    int status = -1;
    int signal = 0;       // the signal that ended it
    bool timedOut = false;
    bool survivedKill = false;  // it had not ended ChildProcess::kKillSeconds after SIGKILL
};

// "the program exited (status 3)", "the program exited (signal 9)", "the program did not end
// within 5 s after SIGKILL".
std::string describe(const ProgramExit &exit);

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;    // the program's path first
        std::vector<std::string> environment;  // NAME=value, in place of this process's
        std::string standardOutput;            // a file made for it (0600); empty: this process's
        std::string standardError;             // the same path: into the same file
        // (descriptor of this process, its number in the child), for example {fd, 3}.
        std::vector<std::pair<int, int>> descriptors;
    };

    // How long a wait goes on after SIGKILL before it gives the child up.
    static constexpr double kKillSeconds = 5;

    // Starts the program; throws std::runtime_error, with the errno of the step that failed,
    // when it can't (a descriptor that can't be handed over included: nothing is started
    // then); "can't run PATH: Exec format error" when the program itself can't be run. `beforeReap`, if given, is called once the child has ended and before it is
    // reaped, while its pid can't be another process's yet (on the thread that finds the end
    // first); or once it is given up, not ended kKillSeconds after SIGKILL (then it never runs
    // again, and its pid stays its own while this process lives).
    explicit ChildProcess(const Options &options, std::function<void(pid_t)> beforeReap = {});
    // Kills the child (SIGKILL) if it still runs, and reaps it once it ends, within
    // kKillSeconds (none when a wait has given it up already).
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return child; }
    // Readable once the child has ended; -1 where the kernel has no process descriptors.
    int descriptor() const { return pidfd; }
    // The seconds from the start to the end (or to now).
    double seconds() const;
    // Once it has ended and been reaped: the largest resident size, in kilobytes, of the child
    // or of any child of its that it reaped (0 before).
    long peakKilobytes() const;

    bool isRunning();
    // How it ended, once it has (nothing while it runs).
    std::optional<ProgramExit> exit();
    // Whether it ends within the time; it is not killed.
    bool waitForEnd(double seconds);
    // Waits for the end, killing the child (SIGKILL) after `seconds` (at once for 0) and
    // waiting at most kKillSeconds more: then it is given up (survivedKill).
    ProgramExit wait(double seconds);
    void kill(int signal);

private:
    // Reaps the child if it has ended (without waiting); whether it has been reaped.
    bool reap();
    // Whether it is reaped within the time, which waitScale() does not stretch.
    bool awaitEnd(double seconds);
    // Sends SIGKILL and waits kKillSeconds at most; whether it ended. A child that does not is
    // given up: its hook runs, and no wait waits for it again.
    bool killAndAwaitEnd();

    pid_t child = -1;
    int pidfd = -1;
    std::function<void(pid_t)> beforeReap;
    double startTime = 0;
    mutable std::mutex lock;  // the calls may come from several threads
    int waitStatus = 0;       // these four guarded by `lock`
    struct rusage usage = {};
    bool ended = false;
    bool givenUp = false;
    bool hookCalled = false;
    double endTime = 0;
};

// Seconds on a clock that never goes back.
double monotonicSeconds();

// How many times as long as it is asked to the client waits for a reply, for telemetry or
// for a program's end: 1, and 5 in a build under the address or thread sanitizer, in which
// the program and the client run several times slower.
double waitScale();

}  // namespace qel::runner
