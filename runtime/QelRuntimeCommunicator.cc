#include "QelRuntimeCommunicator.h"

#include "QelCompositionSymbol.h"
#include "QelLog.h"
#include "QelRuntimePersistentState.h"
#include "QelRuntimeState.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <zmq.h>

namespace {

// Waits until the runner has gone (true) or the wake-up descriptor becomes readable (false).
// The runner pipe's mode is left as the runner set it; a read that would block means the
// runner is still there.
bool waitForRunnerExit(int runnerPipe, int wake)
{
    for (;;) {
        pollfd descriptors[2] = {{runnerPipe, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = poll(descriptors, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && descriptors[1].revents)
            return false;
        // The pipe has something to report (a byte, the end of file, an error), or the poll
        // failed: the read decides.
        char byte;
        ssize_t count = read(runnerPipe, &byte, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wakeOnly = {wake, POLLIN, 0};
            if (poll(&wakeOnly, 1, 10) > 0)
                return false;
            continue;
        }
        return true;
    }
}

}  // namespace

QelRuntimeCommunicator::QelRuntimeCommunicator(QelRuntimePersistentState *persistentState)
    : persistentState(persistentState)
{
    controlQueue = qel::dispatchQueueCreate("org.qel.runtime.control");
    telemetryQueue = qel::dispatchQueueCreate("org.qel.runtime.telemetry");
    controlCanceledSemaphore = qel::dispatchSemaphoreCreate(0);
    telemetryCanceledSemaphore = qel::dispatchSemaphoreCreate(0);
}

QelRuntimeCommunicator::~QelRuntimeCommunicator()
{
    stopListeningForRunnerExit();
    qel::dispatchRelease(controlQueue);
    qel::dispatchRelease(telemetryQueue);
    qel::dispatchRelease(controlCanceledSemaphore);
    qel::dispatchRelease(telemetryCanceledSemaphore);
}

void QelRuntimeCommunicator::updateCompositionSymbols(void *handle)
{
    qelLookUpCompositionFunction(handle, "qelInstanceInit", qelInstanceInit);
    qelLookUpCompositionFunction(handle, "qelInstanceTriggerStart", qelInstanceTriggerStart);
    qelLookUpCompositionFunction(handle, "qelInstanceTriggerStop", qelInstanceTriggerStop);
    qelLookUpCompositionFunction(handle, "qelSetInputPortValue", qelSetInputPortValue);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortCount", getPublishedInputPortCount);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortCount", getPublishedOutputPortCount);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortNames", getPublishedInputPortNames);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortNames", getPublishedOutputPortNames);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortTypes", getPublishedInputPortTypes);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortTypes", getPublishedOutputPortTypes);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortDetails", getPublishedInputPortDetails);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortDetails", getPublishedOutputPortDetails);
    qelLookUpCompositionFunction(handle, "firePublishedInputPortEvent", firePublishedInputPortEvent);
    qelLookUpCompositionFunction(handle, "setPublishedInputPortValue", setPublishedInputPortValue);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortValue", getPublishedInputPortValue);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortValue", getPublishedOutputPortValue);
}

void QelRuntimeCommunicator::openConnection(void *givenZmqContext, const char *controlUrl,
                                            const char *telemetryUrl, int givenRunnerPipe)
{
    runnerPipe = givenRunnerPipe;
    if (!controlUrl || !telemetryUrl)
        return;
    (void)givenZmqContext;
    QelLog("QelRuntimeCommunicator", __LINE__, __func__,
           "Warning: This build has no control and telemetry channels yet; the composition runs without its "
           "runner link (control %s, telemetry %s).",
           controlUrl, telemetryUrl);
}

void QelRuntimeCommunicator::closeConnection()
{
    if (!hasConnection)
        return;
    if (zmqContext)
        zmq_ctx_term(zmqContext);
    zmqContext = nullptr;
    hasConnection = false;
}

bool QelRuntimeCommunicator::hasZmqConnection()
{
    return hasConnection;
}

qel::DispatchQueue *QelRuntimeCommunicator::getControlQueue()
{
    return controlQueue;
}

void QelRuntimeCommunicator::sendCompositionStoppingAndCloseControl()
{
    if (!zmqControl)
        return;
}

void QelRuntimeCommunicator::startListeningForControl()
{
    if (!zmqControl)
        return;
}

void QelRuntimeCommunicator::stopListeningForControl()
{
    if (!zmqControl || !controlTimer)
        return;
    qel::dispatchSourceCancel(controlTimer);
}

void QelRuntimeCommunicator::interruptListeningForControl()
{
    if (!zmqSelfSend)
        return;
}

void QelRuntimeCommunicator::cleanUpControl()
{
    if (!zmqControl)
        return;
}

void QelRuntimeCommunicator::startListeningForRunnerExit()
{
    if (runnerPipe < 0 || runnerExitWatchEnded)
        return;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        QelLog("QelRuntimeCommunicator", __LINE__, __func__, "Couldn't watch for the runner's exit: %s",
               strerror(errno));
        return;
    }
    runnerExitWakeRead = wake[0];
    runnerExitWakeWrite = wake[1];
    runnerExitWatchEnded = qel::dispatchSemaphoreCreate(0);

    int pipe = runnerPipe;
    qel::DispatchSemaphore *ended = runnerExitWatchEnded;
    qel::dispatchAsync(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), [this, pipe, wake, ended] {
        if (waitForRunnerExit(pipe, wake[0])) {
            hasConnection = false;
            persistentState->runtimeState->stopCompositionAsOrderedByComposition();
        }
        qel::dispatchSemaphoreSignal(ended);
    });
}

void QelRuntimeCommunicator::stopListeningForRunnerExit()
{
    if (!runnerExitWatchEnded)
        return;
    char byte = 0;
    while (write(runnerExitWakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    qel::dispatchSemaphoreWait(runnerExitWatchEnded, qel::kDispatchTimeForever);
    qel::dispatchRelease(runnerExitWatchEnded);
    runnerExitWatchEnded = nullptr;
    close(runnerExitWakeRead);
    close(runnerExitWakeWrite);
    runnerExitWakeRead = runnerExitWakeWrite = -1;
}

void QelRuntimeCommunicator::startSendingHeartbeat()
{
    if (!zmqTelemetry)
        return;
}

void QelRuntimeCommunicator::stopSendingAndCleanUpHeartbeat()
{
    if (!zmqTelemetry)
        return;
}

void QelRuntimeCommunicator::sendStopRequested()
{
    if (!zmqTelemetry)
        return;
}
