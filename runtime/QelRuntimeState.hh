#pragma once

#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"

#include <stdint.h>

#include <atomic>
#include <memory>

class QelRuntimePersistentState;

// The runtime's top object for one composition run in this process: finds the
// composition's lifecycle entry points, starts, pauses, unpauses and stops it, and arms
// the forced quit. It outlives a stop: qelFini returns it and a later qelInitInProcess may
// initialise it again, keeping its persistent state.
//
// The library's own: a program drives it through the runtime's C names (qelInitInProcess,
// qelStopComposition, qelFini, ...).
class QelRuntimeState {
public:
    QelRuntimeState();
    ~QelRuntimeState();
    QelRuntimeState(const QelRuntimeState &) = delete;
    QelRuntimeState &operator=(const QelRuntimeState &) = delete;

    // Raises std::runtime_error for a start-up failure.
    void init(void *zmqContext, const char *controlUrl, const char *telemetryUrl, bool isPaused, int runnerPid,
              int runnerPipe, bool continueIfRunnerDies, const char *workingDirectory,
              void *compositionBinaryHandle);
    void updateCompositionSymbols(void *compositionBinaryHandle);
    void startComposition();
    void pauseComposition();
    void unpauseComposition();
    void stopCompositionAsOrderedByRunner(bool isBeingReplaced, int timeoutInSeconds, bool isLastInProcess);
    void stopComposition(bool isBeingReplaced, int timeoutInSeconds);
    void stopCompositionAsOrderedByComposition();
    void killProcessAfterTimeout(int timeoutInSeconds);
    void breakOutOfEventLoop();
    void fini();
    bool isPaused();
    bool isStopped();
    int getRunnerPid();
    bool mayBeTerminated();
    void disableTermination();
    void enableTermination();

    QelRuntimePersistentState *persistentState = nullptr;

private:
    // What a forced quit, armed on a global queue and never cancelled, may reach of its
    // state: the state itself while it exists, and the run that armed it.
    struct Lifeline;

    static void forceQuitAfterTimeout(const std::shared_ptr<Lifeline> &lifeline, uint64_t run,
                                      int timeoutInSeconds);
    // Waits until the work queued on the control queue so far has run (unless this thread
    // is the one running it).
    void waitForControlQueue();

    std::atomic<bool> paused{false};
    std::atomic<bool> instanceInitialized{false};
    std::atomic<bool> stopped{false};
    bool stopBegun = false;  // only on stopQueue
    bool continueIfRunnerDies = false;
    int runnerPid = 0;
    int terminationDisabledCount = 0;  // only on terminationDisabledQueue
    qel::DispatchQueue *terminationDisabledQueue = nullptr;
    std::atomic<qel::DispatchQueue *> stopQueue{nullptr};
    qel::DispatchSource *stopTimer = nullptr;  // only on the control queue, and in fini
    qel::DispatchSemaphore *stopTimerCanceled = nullptr;

    // From init until startComposition is done: a composition-ordered stop then only
    // records the request, which qelInitInProcess issues after the start.
    std::atomic<bool> starting{false};
    // Telemetry 8 and the fallback timer go out once per run (only on the control queue).
    bool compositionStopRequestHandled = false;
    // Set when fini begins: work queued for this run finds it and does nothing.
    std::atomic<bool> finishing{false};
    bool initialized = false;  // init has run (main thread)
    bool finished = true;      // fini has run since the last init (main thread)

    void (*qelSetup)(void) = nullptr;
    void (*qelCleanup)(void) = nullptr;
    void (*qelInstanceInit)(void) = nullptr;
    void (*qelInstanceFini)(void) = nullptr;
    void (*qelInstanceTriggerStart)(void) = nullptr;
    void (*qelInstanceTriggerStop)(void) = nullptr;

    std::shared_ptr<Lifeline> lifeline;
};
