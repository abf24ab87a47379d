/*
 * Turns blocked signals into ordinary control flow. A detached thread loops in sigwait, and
 * `caught` decides whether a signal is the first or a later one. The first wakes the waits through
 * the eventfd and reaches the runner and the export through pointers guarded by `lock`; a later
 * one cleans up here and exits without unwinding. start() must precede startRunner(), which hands
 * on the eventfd.
 */
#include "tools/runner/QelInterruption.h"

#include "tools/runner/QelFrameFile.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace qel::runner {

namespace {

sigset_t handledSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, signal);
    return signals;
}

}  // namespace

void Interruption::start()
{
    // The runner's cancel descriptor: without it a signal would end no wait.
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        throw std::system_error(errno, std::generic_category(), "can't make the descriptor a signal ends the waits with");
    sigset_t signals = handledSignals();
    // The new thread inherits this mask, and sigwait needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([this] { take(); }).detach();
}

std::unique_ptr<Runner> Interruption::startRunner(Runner::Options options)
{
    std::lock_guard<std::mutex> guard(lock);
    options.cancelDescriptor = wake;
    auto runner = std::make_unique<Runner>(std::move(options));
    watched = runner.get();
    folder = runner->folder();
    return runner;
}

void Interruption::release(std::unique_ptr<Runner> &runner)
{
    {
        // Cleared before the runner is destroyed, so take() can't call into a dying one.
        // Destruction runs unlocked, with `folder` still set.
        std::lock_guard<std::mutex> guard(lock);
        watched = nullptr;
    }
    runner.reset();
    std::lock_guard<std::mutex> guard(lock);
    folder.clear();
}

void Interruption::watch(PngExport *exporter)
{
    std::lock_guard<std::mutex> guard(lock);
    exporting = exporter;
}

void Interruption::take()
{
    sigset_t signals = handledSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        int first = 0;
        // SIGINT (2) then SIGTERM (15): the second exchange fails and loads 2 into `first`, so the
        // status is 130.
        if (caught.compare_exchange_strong(first, signal)) {
            uint64_t one = 1;
            (void)!write(wake, &one, sizeof one);
            std::lock_guard<std::mutex> guard(lock);
            if (watched)
                watched->signalProgram(SIGTERM);
            if (exporting)
                exporting->abandon();
            continue;
        }
        // Never released, as _exit doesn't return: release() can't change the state during the
        // cleanup.
        std::lock_guard<std::mutex> guard(lock);  // held elsewhere for a moment at most
        if (watched) {
            ProgramExit exit = watched->wait(0);  // killed now; its surfaces go as it is reaped
            if (exit.survivedKill)
                fprintf(stderr, "qel-frames: %s\n", describe(exit).c_str());
        }
        if (!folder.empty()) {
            // With an error code, a failed removal doesn't throw out of the thread.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        removeFilesBeingWritten();
        fprintf(stderr, "qel-frames: stopped by signal %d (%s)\n", first, strsignal(first));
        _exit(128 + first);
    }
}

}  // namespace qel::runner
