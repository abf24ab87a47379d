#pragma once

// SIGINT, SIGTERM and SIGHUP end qel-frames as one expects of a command, at once in every
// phase: the program is stopped, what the runner made is removed (its folder, the program's
// surfaces) and the command exits with 128 + the signal. The signals are blocked in every
// thread and taken by a thread of their own, which stops the program (SIGTERM), makes the
// runner's waits end (its cancel descriptor turns readable) and keeps the export from writing
// more files: the run then ends as it does when the program dies, and everything unwinds as
// usual. A second signal ends the command at once, from that thread: the program is killed,
// the runner's folder and the file being written are removed, and it exits.

#include "tools/runner/QelPngExport.h"
#include "tools/runner/QelRunner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qel::runner {

class Interruption {
public:
    // Before any other thread starts, so that every thread blocks the signals. Throws
    // std::system_error when its descriptor (an eventfd) can't be had, or its thread can't
    // start.
    void start();
    // The signal that came first, or 0.
    int signal() const { return caught.load(); }

    // Starts the program under a runner whose waits a signal ends. No signal is acted on while
    // the runner is made (a moment): from then on one stops its program, and a second one
    // removes its folder too.
    std::unique_ptr<Runner> startRunner(Runner::Options options);
    // The runner goes (with its folder); a second signal meanwhile still removes the folder.
    void release(std::unique_ptr<Runner> &runner);
    // The export whose files a signal stops (nullptr once it is about to go).
    void watch(PngExport *exporter);

private:
    void take();

    std::atomic<int> caught{0};
    int wake = -1;
    std::mutex lock;
    Runner *watched = nullptr;        // guarded by `lock`
    std::string folder;               // guarded by `lock`: the runner's, until it has gone
    PngExport *exporting = nullptr;   // guarded by `lock`
};

}  // namespace qel::runner
