#pragma once

#include "QelDispatch.h"

#include <stdint.h>

#include <atomic>

class QelRuntimePersistentState;

// The runner link of a composition process: the control and telemetry channels to a runner
// given by its endpoints, and the watch on the runner's pipe that stops the composition when
// the runner goes away.
//
// The control and telemetry channels are not built yet: no socket is ever opened, so the
// hooks that work on a socket, a listener or the heartbeat find none and do nothing. The
// runner-exit watch works without them.
class QelRuntimeCommunicator {
public:
    explicit QelRuntimeCommunicator(QelRuntimePersistentState *persistentState);
    // Stops the runner-exit watch if it still runs; closes no socket.
    ~QelRuntimeCommunicator();
    QelRuntimeCommunicator(const QelRuntimeCommunicator &) = delete;
    QelRuntimeCommunicator &operator=(const QelRuntimeCommunicator &) = delete;

    // Finds the composition functions the control requests call; raises std::runtime_error
    // naming the first one that is missing.
    void updateCompositionSymbols(void *compositionBinaryHandle);

    // Stores the runner pipe (below 0: none). With both endpoints given, opens the channels.
    void openConnection(void *zmqContext, const char *controlUrl, const char *telemetryUrl, int runnerPipe);
    void closeConnection();
    bool hasZmqConnection();
    qel::DispatchQueue *getControlQueue();

    void sendCompositionStoppingAndCloseControl();
    void startListeningForControl();
    void stopListeningForControl();
    void interruptListeningForControl();
    void cleanUpControl();

    // With a runner pipe, watches it on a global queue: when the runner has gone (end of
    // file, a byte, an error other than would-block), the connection counts as gone and the
    // composition is stopped as if it had asked to be.
    void startListeningForRunnerExit();
    // Ends the watch (if it runs) and returns once it has, so that it never reaches a
    // runtime state that has been finished or destroyed.
    void stopListeningForRunnerExit();

    void startSendingHeartbeat();
    void stopSendingAndCleanUpHeartbeat();
    void sendStopRequested();

private:
    std::atomic<bool> hasConnection{false};
    void *zmqContext = nullptr;
    void *zmqControl = nullptr;
    void *zmqSelfReceive = nullptr;
    void *zmqSelfSend = nullptr;
    void *zmqTelemetry = nullptr;
    qel::DispatchQueue *controlQueue;
    qel::DispatchQueue *telemetryQueue;
    qel::DispatchSource *controlTimer = nullptr;
    qel::DispatchSource *telemetryTimer = nullptr;
    qel::DispatchSemaphore *controlCanceledSemaphore;
    qel::DispatchSemaphore *telemetryCanceledSemaphore;
    int runnerPipe = -1;
    QelRuntimePersistentState *persistentState;

    void (*qelInstanceInit)(void) = nullptr;
    void (*qelInstanceTriggerStart)(void) = nullptr;
    void (*qelInstanceTriggerStop)(void) = nullptr;
    void (*qelSetInputPortValue)(const char *portIdentifier, const char *valueAsJson) = nullptr;
    int (*getPublishedInputPortCount)(void) = nullptr;
    int (*getPublishedOutputPortCount)(void) = nullptr;
    char **(*getPublishedInputPortNames)(void) = nullptr;
    char **(*getPublishedOutputPortNames)(void) = nullptr;
    char **(*getPublishedInputPortTypes)(void) = nullptr;
    char **(*getPublishedOutputPortTypes)(void) = nullptr;
    char **(*getPublishedInputPortDetails)(void) = nullptr;
    char **(*getPublishedOutputPortDetails)(void) = nullptr;
    void (*firePublishedInputPortEvent)(const char *const *names, uint32_t count) = nullptr;
    void (*setPublishedInputPortValue)(const char *name, const char *valueAsJson) = nullptr;
    char *(*getPublishedInputPortValue)(const char *name, bool interprocess) = nullptr;
    char *(*getPublishedOutputPortValue)(const char *name, bool interprocess) = nullptr;

    // The runner-exit watch: the pipe whose byte wakes it, and the semaphore it signals when
    // it has ended. Touched by the thread that starts and stops the watch.
    int runnerExitWakeRead = -1;
    int runnerExitWakeWrite = -1;
    qel::DispatchSemaphore *runnerExitWatchEnded = nullptr;
};
