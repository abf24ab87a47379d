#include "runtime/QelRuntimePersistentState.hh"

#include "platform/QelApp.h"
#include "runtime/QelCompositionDiff.hh"
#include "runtime/QelNodeRegistry.hh"
#include "runtime/QelRuntimeCommunicator.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

QelRuntimePersistentState::QelRuntimePersistentState(const char *workingDirectory)
    : workingDirectory(workingDirectory && workingDirectory[0] ? workingDirectory : getCurrentWorkingDirectory())
{
    finiCallbackQueue = qel::dispatchQueueCreate("org.qel.runtime.finiCallback");
    triggerWorkersScheduled = qel::dispatchGroupCreate();
    compositionDiff = new QelCompositionDiff();
    nodeRegistry = new QelNodeRegistry(compositionDiff);
    communicator = new QelRuntimeCommunicator(this);
    threadManager = new QelThreadManager();
}

QelRuntimePersistentState::~QelRuntimePersistentState()
{
    qel::dispatchRelease(finiCallbackQueue);
    qel::dispatchRelease(triggerWorkersScheduled);
    delete compositionDiff;
    delete nodeRegistry;
    delete communicator;
    delete threadManager;
}

std::string QelRuntimePersistentState::getCurrentWorkingDirectory()
{
    char buffer[1025];
    if (getcwd(buffer, sizeof buffer))
        return std::string(buffer);
    if (errno != ERANGE)
        return std::string();  // unreadable (removed, or no permission)
    // Longer than the buffer: let the C library size it.
    char *longPath = getcwd(nullptr, 0);
    std::string path = longPath ? longPath : "";
    free(longPath);
    return path;
}

char *QelRuntimePersistentState::getWorkingDirectory()
{
    return strdup(workingDirectory.c_str());
}

uint64_t QelRuntimePersistentState::getNextEventId()
{
    return lastEventId.fetch_add(1, std::memory_order_seq_cst) + 1;
}

bool QelRuntimePersistentState::isStopRequested()
{
    return stopRequested.load();
}

void QelRuntimePersistentState::setStopRequested(bool value)
{
    stopRequested.store(value);
}

void QelRuntimePersistentState::addFiniCallback(void (*function)(void))
{
    // A callback may register another one while the callbacks run on the queue: it is
    // then appended directly (the queue is already held by this thread).
    if (qel::dispatchIsCurrentQueue(finiCallbackQueue)) {
        finiCallbacks.push_back(function);
        return;
    }
    qel::dispatchSync(finiCallbackQueue, [&] { finiCallbacks.push_back(function); });
}

void QelRuntimePersistentState::callFiniCallbacks()
{
    qel::dispatchSync(finiCallbackQueue, [&] {
        QelCompositionState *state = qelCreateCompositionState(runtimeState, "");
        qelAddCompositionStateToThreadLocalStorage(state);
        // By index: a callback may append to the list while it runs; what it appends runs
        // from the next pass on.
        size_t count = finiCallbacks.size();
        for (size_t i = 0; i < count; ++i)
            finiCallbacks[i]();
        qelRemoveCompositionStateFromThreadLocalStorage();
        qelFreeCompositionState(state);
    });
}

qel::DispatchGroup *QelRuntimePersistentState::getTriggerWorkersScheduled()
{
    return triggerWorkersScheduled;
}
