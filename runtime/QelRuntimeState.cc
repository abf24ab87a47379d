#include "runtime/QelRuntimeState.hh"

#include "runtime/QelCompositionDiff.hh"
#include "runtime/QelCompositionSymbol.hh"
#include "platform/QelHeap.h"
#include "runtime/QelNodeRegistry.hh"
#include "runtime/QelRuntimeCommunicator.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelThreadManager.hh"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

struct QelRuntimeState::Lifeline {
    std::mutex mutex;
    QelRuntimeState *state;  // NULL once the state is destroyed
    uint64_t run = 0;        // counts the state's inits
};

namespace {

void call(void (*function)(void))
{
    if (function)
        function();
}

}  // namespace

QelRuntimeState::QelRuntimeState() : lifeline(std::make_shared<Lifeline>())
{
    lifeline->state = this;
}

QelRuntimeState::~QelRuntimeState()
{
    if (initialized && !finished)
        fini();
    {
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        lifeline->state = nullptr;
    }
    // Work queued for this state on the control queue (a late composition-ordered stop)
    // runs before the state goes.
    if (persistentState)
        waitForControlQueue();
    qel::dispatchRelease(terminationDisabledQueue);
    delete persistentState;
}

void QelRuntimeState::init(void *zmqContext, const char *controlUrl, const char *telemetryUrl, bool isPaused,
                           int runnerPid, int runnerPipe, bool continueIfRunnerDies, const char *workingDirectory,
                           void *compositionBinaryHandle)
{
    if (!persistentState) {
        persistentState = new QelRuntimePersistentState(workingDirectory);
        persistentState->runtimeState = this;
    }

    {
        // From here on, a forced quit armed by an earlier run no longer applies.
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        ++lifeline->run;
    }
    initialized = true;
    finished = false;
    finishing = false;
    starting = true;
    compositionStopRequestHandled = false;

    paused = isPaused;
    instanceInitialized = false;
    stopped = false;
    stopBegun = false;
    this->continueIfRunnerDies = continueIfRunnerDies;
    this->runnerPid = runnerPid;
    terminationDisabledCount = 0;

    qel::dispatchRelease(terminationDisabledQueue);
    terminationDisabledQueue = qel::dispatchQueueCreate("org.qel.runtime.terminationDisabled");
    qel::dispatchRelease(stopQueue.exchange(qel::dispatchQueueCreate("org.qel.runtime.stop")));

    stopTimer = nullptr;
    stopTimerCanceled = nullptr;
    qelSetup = qelCleanup = qelInstanceInit = qelInstanceFini = qelInstanceTriggerStart = qelInstanceTriggerStop =
        nullptr;

    updateCompositionSymbols(compositionBinaryHandle);
    persistentState->communicator->openConnection(zmqContext, controlUrl, telemetryUrl, runnerPipe);
}

void QelRuntimeState::updateCompositionSymbols(void *handle)
{
    qelLookUpCompositionFunction(handle, "qelSetup", qelSetup);
    qelLookUpCompositionFunction(handle, "qelCleanup", qelCleanup);
    qelLookUpCompositionFunction(handle, "qelInstanceInit", qelInstanceInit);
    qelLookUpCompositionFunction(handle, "qelInstanceFini", qelInstanceFini);
    qelLookUpCompositionFunction(handle, "qelInstanceTriggerStart", qelInstanceTriggerStart);
    qelLookUpCompositionFunction(handle, "qelInstanceTriggerStop", qelInstanceTriggerStop);

    persistentState->communicator->updateCompositionSymbols(handle);
    persistentState->nodeRegistry->updateCompositionSymbols(handle);
}

void QelRuntimeState::startComposition()
{
    persistentState->threadManager->enableSchedulingWorkers();
    qelSetup();

    if (!paused) {
        instanceInitialized = true;
        // The main thread keeps serving its event loop while the instance starts, so that
        // instance code that waits for the main queue goes on.
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto instanceInit = qelInstanceInit;
        auto instanceTriggerStart = qelInstanceTriggerStart;
        qel::dispatchAsync(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default),
                           [started, instanceInit, instanceTriggerStart] {
                               instanceInit();
                               instanceTriggerStart();
                               *started = true;
                               QelEventLoop_break();
                           });
        while (!*started)
            QelEventLoop_processEvent(0);
    }

    QelRuntimeCommunicator *communicator = persistentState->communicator;
    communicator->startSendingHeartbeat();
    communicator->startListeningForControl();
    if (!continueIfRunnerDies)
        communicator->startListeningForRunnerExit();

    starting = false;
}

void QelRuntimeState::pauseComposition()
{
    paused = true;
    qelInstanceTriggerStop();
}

void QelRuntimeState::unpauseComposition()
{
    // Events fired while paused are dropped: their trigger workers, which look at the flag
    // when they run, have all run before it is cleared.
    qel::dispatchGroupWait(persistentState->getTriggerWorkersScheduled(), qel::kDispatchTimeForever);
    paused = false;
    if (!instanceInitialized) {
        instanceInitialized = true;
        qelInstanceInit();
    }
    qelInstanceTriggerStart();
}

void QelRuntimeState::stopCompositionAsOrderedByRunner(bool isBeingReplaced, int timeoutInSeconds,
                                                       bool isLastInProcess)
{
    if (!isBeingReplaced)
        persistentState->compositionDiff->setDiff(nullptr);

    stopComposition(isBeingReplaced, timeoutInSeconds);

    if (timeoutInSeconds < 0)
        return;

    qel::dispatchSync(qel::dispatchGetMainQueue(), [] { QelEventLoop_processEvent(1); });

    QelCompositionState *compositionState = qelCreateCompositionState(this, "");
    qelAddCompositionStateToThreadLocalStorage(compositionState);
    if (isLastInProcess) {
        typedef void (*TextCacheFini)(void);
        if (TextCacheFini textCacheFini = reinterpret_cast<TextCacheFini>(dlsym(RTLD_DEFAULT, "QelImageTextCache_fini")))
            textCacheFini();
    }
    QelHeap_report();
    qelRemoveCompositionStateFromThreadLocalStorage();
    qelFreeCompositionState(compositionState);
}

void QelRuntimeState::stopComposition(bool isBeingReplaced, int timeoutInSeconds)
{
    qel::DispatchQueue *queue = stopQueue;
    if (!queue)
        return;  // not initialised, or finished
    qel::dispatchRetain(queue);
    qel::dispatchSync(queue, [&] {
        if (stopBegun)
            return;
        stopBegun = true;

        killProcessAfterTimeout(timeoutInSeconds);

        // Triggers are stopped whatever the flags say: events fired while paused (or before
        // the first unpause) still run trigger workers, which must be done before contexts
        // and instance data go. The drain then waits for every worker's threads to return.
        qel::dispatchSync(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), [&] {
            paused = true;
            call(qelInstanceTriggerStop);
            persistentState->threadManager->waitUntilIdle(qel::kDispatchTimeForever);
            if (instanceInitialized)
                call(qelInstanceFini);
        });

        if (!isBeingReplaced)
            persistentState->callFiniCallbacks();

        call(qelCleanup);

        persistentState->threadManager->disableSchedulingWorkers();

        QelRuntimeCommunicator *communicator = persistentState->communicator;
        communicator->stopListeningForControl();
        if (!communicator->hasZmqConnection()) {
            stopped = true;
            QelEventLoop_break();
        }
    });
    qel::dispatchRelease(queue);
}

void QelRuntimeState::stopCompositionAsOrderedByComposition()
{
    persistentState->setStopRequested(true);
    if (starting)
        return;  // qelInitInProcess issues it once the start is done

    QelRuntimeCommunicator *communicator = persistentState->communicator;
    communicator->performOnControlQueue([this, communicator] {
        if (finishing || compositionStopRequestHandled)
            return;
        compositionStopRequestHandled = true;

        if (!communicator->hasZmqConnection()) {
            stopComposition(false, 5);
            return;
        }

        // The runner is expected to answer with its own stop; if it has not within 2 seconds,
        // the composition stops itself, on the control queue (the timer wakes the listener for
        // it, which waits for requests meanwhile).
        communicator->sendStopRequested();
        stopTimer = qel::dispatchSourceCreateTimer(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default));
        stopTimerCanceled = qel::dispatchSemaphoreCreate(0);
        qel::DispatchSource *timer = stopTimer;
        qel::DispatchSemaphore *canceled = stopTimerCanceled;
        qel::dispatchSourceSetTimer(timer, qel::dispatchWalltime(2 * (int64_t)qel::kNsecPerSec),
                                    2 * qel::kNsecPerSec, 100 * qel::kNsecPerMsec);
        qel::dispatchSourceSetEventHandler(timer, [this, communicator, timer] {
            qel::dispatchSourceCancel(timer);
            communicator->performOnControlQueue([this] { stopComposition(false, 5); });
        });
        qel::dispatchSourceSetCancelHandler(timer, [canceled] { qel::dispatchSemaphoreSignal(canceled); });
        qel::dispatchResume(timer);
    });
}

void QelRuntimeState::killProcessAfterTimeout(int timeoutInSeconds)
{
    if (timeoutInSeconds < 0 || runnerPid == getpid())
        return;
    std::shared_ptr<Lifeline> armedFor = lifeline;
    uint64_t run;
    {
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        run = lifeline->run;
    }
    qel::dispatchAfter(qel::dispatchTime(qel::kDispatchTimeNow, (int64_t)timeoutInSeconds * (int64_t)qel::kNsecPerSec),
                       qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default),
                       [armedFor, run, timeoutInSeconds] { forceQuitAfterTimeout(armedFor, run, timeoutInSeconds); });
}

void QelRuntimeState::forceQuitAfterTimeout(const std::shared_ptr<Lifeline> &lifeline, uint64_t run,
                                            int timeoutInSeconds)
{
    // Held until the process is gone: the state cannot be destroyed meanwhile.
    std::lock_guard<std::mutex> lock(lifeline->mutex);
    QelRuntimeState *state = lifeline->state;
    if (!state || lifeline->run != run)
        return;  // the state is gone, or has been started again since this stop
    if (!state->mayBeTerminated() || !QelEventLoop_mayBeTerminated())
        return;
    state->persistentState->communicator->sendCompositionStoppingAndCloseControl();
    QelLog("QelRuntimeState", __LINE__, __func__,
           "Warning: Waited %d seconds for the composition to cleanly shut down, but it's still running. Now I'm "
           "force-quitting it.",
           timeoutInSeconds);
    kill(getpid(), SIGKILL);
}

void QelRuntimeState::breakOutOfEventLoop()
{
    stopped = true;
    QelEventLoop_break();
}

void QelRuntimeState::waitForControlQueue()
{
    qel::DispatchQueue *controlQueue = persistentState->communicator->getControlQueue();
    if (!qel::dispatchIsCurrentQueue(controlQueue))
        qel::dispatchSync(controlQueue, [] {});
}

void QelRuntimeState::fini()
{
    if (!initialized || finished)
        return;
    finishing = true;

    QelRuntimeCommunicator *communicator = persistentState->communicator;
    communicator->stopSendingAndCleanUpHeartbeat();
    communicator->cleanUpControl();

    // Nothing may reach this run any more: the runner-exit watch ends, and the stops it or
    // the composition queued on the control queue run now (they find the stop done).
    communicator->stopListeningForRunnerExit();
    // The control queue's work first (a stop queued there may arm the stop timer), then the
    // timer, then what the timer queued before its cancellation was done.
    waitForControlQueue();
    if (stopTimer) {
        qel::dispatchSourceCancel(stopTimer);
        qel::dispatchSemaphoreWait(stopTimerCanceled, qel::kDispatchTimeForever);
        qel::dispatchRelease(stopTimer);
        qel::dispatchRelease(stopTimerCanceled);
        stopTimer = nullptr;
        stopTimerCanceled = nullptr;
    }
    waitForControlQueue();

    communicator->closeConnection();

    qel::dispatchRelease(stopQueue.exchange(nullptr));
    finished = true;
}

bool QelRuntimeState::isPaused()
{
    return paused;
}

bool QelRuntimeState::isStopped()
{
    return stopped;
}

int QelRuntimeState::getRunnerPid()
{
    return runnerPid;
}

bool QelRuntimeState::mayBeTerminated()
{
    if (!terminationDisabledQueue)
        return true;
    bool mayBe = true;
    qel::dispatchSync(terminationDisabledQueue, [&] { mayBe = terminationDisabledCount == 0; });
    return mayBe;
}

void QelRuntimeState::disableTermination()
{
    if (!terminationDisabledQueue)
        return;
    qel::dispatchSync(terminationDisabledQueue, [&] { ++terminationDisabledCount; });
}

void QelRuntimeState::enableTermination()
{
    if (!terminationDisabledQueue)
        return;
    qel::dispatchSync(terminationDisabledQueue, [&] {
        terminationDisabledCount = terminationDisabledCount > 0 ? terminationDisabledCount - 1 : 0;
    });
}
