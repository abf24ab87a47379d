/*
 * Forwards calls made with a composition state to the runtime object in charge: the node registry,
 * the live-edit diff, the runner link, the thread manager or the runtime's state objects. Nearly
 * every function resolves the state through QelResolvedRuntime, asks it for one of these objects
 * and, where the callee needs to know the composition, passes on the resolved identifier or state.
 * If the object is null, the call does nothing or returns a fixed fallback, so callers have to
 * know what each fallback means. One static initializer also hooks the fini-callback function into
 * the host layer at load time.
 */
#include "runtime/QelRuntimeEntryPoints.h"

#include "runtime/QelCompositionDiff.hh"
#include "runtime/QelNodeRegistry.hh"
#include "runtime/QelRuntimeCommunicator.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeResolver.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"
#include "platform/QelApp.hh"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------------------
// Node registry

void qelAddNodeMetadata(QelCompositionState *compositionState, const char *nodeIdentifier,
                        NodeContext *(*compositionCreateContextForNode)(uint64_t),
                        void (*compositionSetPortValue)(QelCompositionState *, const char *, const char *, bool, bool,
                                                        bool, bool, bool),
                        char *(*compositionGetPortValue)(QelCompositionState *, const char *, int, bool),
                        void (*compositionFireTriggerPortEvent)(QelCompositionState *, const char *),
                        void (*compositionReleasePortData)(void *, uint64_t))
{
    // As a named local the resolver is still alive while the registry works with the identifier
    // taken from it. The functions that pass on an identifier or state below keep to this form.
    QelResolvedRuntime runtime(compositionState);
    // Without a registry the metadata is dropped and the caller is not told.
    if (QelNodeRegistry *registry = runtime.nodeRegistry())
        registry->addNodeMetadata(runtime.compositionIdentifier(), nodeIdentifier, compositionCreateContextForNode,
                                  compositionSetPortValue, compositionGetPortValue, compositionFireTriggerPortEvent,
                                  compositionReleasePortData);
}

void qelAddPortMetadata(QelCompositionState *compositionState, const char *portIdentifier, const char *portName,
                        uint64_t typeIndex, const char *initialValue)
{
    QelResolvedRuntime runtime(compositionState);
    if (QelNodeRegistry *registry = runtime.nodeRegistry())
        registry->addPortMetadata(runtime.compositionIdentifier(), portIdentifier, portName, typeIndex, initialValue);
}

NodeContext *qelGetNodeContext(QelCompositionState *compositionState, uint64_t nodeIndex)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    // The accessors in QelRuntimeContext.cc dereference their argument unchecked, so a caller that
    // may run without a registry has to test this result before using them.
    return registry ? registry->getNodeContext(runtime.compositionIdentifier(), nodeIndex) : nullptr;
}

NodeContext *qelGetCompositionContext(QelCompositionState *compositionState)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    return registry ? registry->getCompositionContext(runtime.compositionIdentifier()) : nullptr;
}

void *qelGetDataForPort(QelCompositionState *compositionState, const char *portIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    return registry ? registry->getDataForPort(runtime.compositionIdentifier(), portIdentifier) : nullptr;
}

qel::DispatchSemaphore *qelGetNodeSemaphoreForPort(QelCompositionState *compositionState, const char *portIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    // Null stands for a missing registry here, so test the semaphore before waiting on it or
    // signalling it.
    return registry ? registry->getNodeSemaphoreForPort(runtime.compositionIdentifier(), portIdentifier) : nullptr;
}

uint64_t qelGetNodeIndexForPort(QelCompositionState *compositionState, const char *portIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    // The result has no separate error value: without a registry it is 0, the same number that an
    // index of 0 would give.
    return registry ? registry->getNodeIndexForPort(runtime.compositionIdentifier(), portIdentifier) : 0;
}

uint64_t qelGetTypeIndexForPort(QelCompositionState *compositionState, const char *portIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    return registry ? registry->getTypeIndexForPort(runtime.compositionIdentifier(), portIdentifier) : 0;
}

void qelInitContextForTopLevelComposition(QelCompositionState *compositionState, bool hasInstanceData,
                                          uint64_t publishedOutputPortCount)
{
    QelResolvedRuntime runtime(compositionState);
    // The registry is given the state as the resolver returns it, not the raw argument, so the
    // registry and the state come from one and the same resolution.
    if (QelNodeRegistry *registry = runtime.nodeRegistry())
        registry->initContextForTopLevelComposition(runtime.compositionState(), hasInstanceData,
                                                    publishedOutputPortCount);
}

void qelFiniContextForTopLevelComposition(QelCompositionState *compositionState)
{
    QelResolvedRuntime runtime(compositionState);
    // Takes the resolved state just as the init call does, so that both ends of the context's life
    // go by the same resolution.
    if (QelNodeRegistry *registry = runtime.nodeRegistry())
        registry->finiContextForTopLevelComposition(runtime.compositionState());
}

char *qelGetInputPortString(QelCompositionState *compositionState, const char *portIdentifier, bool isInterprocess)
{
    QelResolvedRuntime runtime(compositionState);
    QelNodeRegistry *registry = runtime.nodeRegistry();
    // The flag isInterprocess goes through unchanged. A null result can mean that there is no
    // registry, so it must not be used as a string untested.
    return registry ? registry->getPortValue(runtime.compositionState(), portIdentifier, isInterprocess) : nullptr;
}

char *qelGetOutputPortString(QelCompositionState *compositionState, const char *portIdentifier, bool isInterprocess)
{
    // Output ports take the same path as input ports: the identifier alone picks the port and no
    // direction is passed to the registry. A change to the input function therefore changes this
    // one too.
    return qelGetInputPortString(compositionState, portIdentifier, isInterprocess);
}

// ---------------------------------------------------------------------------------------
// Live-edit diff

void qelSetCompositionDiff(QelCompositionState *compositionState, char *diff)
{
    QelResolvedRuntime runtime(compositionState);
    // The caller gives up the text on both paths. With no diff object to take it, it is freed
    // here, so it must come from the C allocator and must not be used after the call.
    if (QelCompositionDiff *compositionDiff = runtime.compositionDiff())
        compositionDiff->setDiff(diff);
    else
        free(diff);
}

namespace {

using Question = bool (QelCompositionDiff::*)(const char *, const char *, json_object **);

// Shared path of the two questions below. The member pointer selects which method of the diff
// object runs, so resolving the state and the answer for a missing diff object are written once
// and stay the same for both.
bool ask(Question question, QelCompositionState *compositionState, const char *nodeIdentifier, json_object **entry)
{
    QelResolvedRuntime runtime(compositionState);
    QelCompositionDiff *compositionDiff = runtime.compositionDiff();
    // With no diff object the answer is yes for any node, so a caller treats the node as really
    // being added or removed instead of carried over. On this path entry is not written, so the
    // caller should set its json_object pointer beforehand if it reads it afterwards.
    if (!compositionDiff)
        return true;
    return (compositionDiff->*question)(runtime.compositionIdentifier(), nodeIdentifier, entry);
}

}  // namespace

bool qelIsNodeBeingRemovedOrReplaced(QelCompositionState *compositionState, const char *nodeIdentifier,
                                     json_object **entry)
{
    return ask(&QelCompositionDiff::isNodeBeingRemovedOrReplaced, compositionState, nodeIdentifier, entry);
}

bool qelIsNodeBeingAddedOrReplaced(QelCompositionState *compositionState, const char *nodeIdentifier,
                                   json_object **entry)
{
    return ask(&QelCompositionDiff::isNodeBeingAddedOrReplaced, compositionState, nodeIdentifier, entry);
}

// ---------------------------------------------------------------------------------------
// Runner link

void qelSendNodeExecutionStarted(QelCompositionState *compositionState, const char *nodeIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    // Without a link the message is dropped and the composition simply goes on. The other send
    // functions behave the same way, so none of them can be relied on for delivery.
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendNodeExecutionStarted(runtime.compositionIdentifier(), nodeIdentifier);
}

void qelSendNodeExecutionFinished(QelCompositionState *compositionState, const char *nodeIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendNodeExecutionFinished(runtime.compositionIdentifier(), nodeIdentifier);
}

void qelSendInputPortsUpdated(QelCompositionState *compositionState, const char *portIdentifier, bool sentEvent,
                              bool sentData, const char *summary)
{
    QelResolvedRuntime runtime(compositionState);
    // The summary is only passed along here and is not freed, whether or not there is a link.
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendInputPortsUpdated(runtime.compositionIdentifier(), portIdentifier, sentEvent, sentData, summary);
}

void qelSendOutputPortsUpdated(QelCompositionState *compositionState, const char *portIdentifier, bool sentEvent,
                               bool sentData, const char *summary)
{
    QelResolvedRuntime runtime(compositionState);
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendOutputPortsUpdated(runtime.compositionIdentifier(), portIdentifier, sentEvent, sentData, summary);
}

void qelSendPublishedOutputPortsUpdated(QelCompositionState *compositionState, const char *portName, bool sentData,
                                        const char *summary)
{
    QelResolvedRuntime runtime(compositionState);
    // Unlike the messages about ordinary ports, this one carries no composition identifier: a
    // published port is reported by its name alone.
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendPublishedOutputPortsUpdated(portName, sentData, summary);
}

void qelSendEventDropped(QelCompositionState *compositionState, const char *portIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendEventDropped(runtime.compositionIdentifier(), portIdentifier);
}

void qelSendError(QelCompositionState *compositionState, const char *message)
{
    QelResolvedRuntime runtime(compositionState);
    // Only the text is sent; the resolved state serves to find the link, and the message does not
    // say which composition it came from.
    if (QelRuntimeCommunicator *link = runtime.runnerLink())
        link->sendError(message);
}

bool qelShouldSendPortDataTelemetry(QelCompositionState *compositionState, const char *portIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    QelRuntimeCommunicator *link = runtime.runnerLink();
    // The test of link comes first, so a missing link gives false and is never dereferenced. With
    // nobody to send to, there is no port data to report.
    return link && link->shouldSendPortDataTelemetry(runtime.compositionIdentifier(), portIdentifier);
}

// ---------------------------------------------------------------------------------------
// Thread manager

void qelScheduleTriggerWorker(QelCompositionState *compositionState, qel::DispatchQueue *queue, void *context,
                              qel::DispatchFunction function, int minThreadsNeeded, int maxThreadsNeeded,
                              uint64_t eventId, int chainCount)
{
    QelResolvedRuntime runtime(compositionState);
    // Without a manager nothing is queued: function does not run, and context is neither used nor
    // freed here. The composition identifier is added from the resolver, since the caller passes
    // only the state.
    if (QelThreadManager *manager = runtime.threadManager())
        manager->scheduleTriggerWorker(queue, context, function, minThreadsNeeded, maxThreadsNeeded, eventId,
                                       runtime.compositionIdentifier(), chainCount);
}

void qelScheduleChainWorker(QelCompositionState *compositionState, qel::DispatchQueue *queue, void *context,
                            qel::DispatchFunction function, int minThreadsNeeded, int maxThreadsNeeded,
                            uint64_t eventId, uint64_t chainIndex, uint64_t *upstreamChainIndices,
                            int upstreamChainIndicesCount)
{
    QelResolvedRuntime runtime(compositionState);
    QelThreadManager *manager = runtime.threadManager();
    // Ownership of upstreamChainIndices passes over with the call, so the array has to be freed on
    // this path, where no manager can take it. It must therefore come from the C allocator, and
    // the caller must not touch it after either path.
    if (!manager) {
        free(upstreamChainIndices);
        return;
    }
    manager->scheduleChainWorker(queue, context, function, minThreadsNeeded, maxThreadsNeeded, eventId,
                                 runtime.compositionIdentifier(), chainIndex, upstreamChainIndices,
                                 upstreamChainIndicesCount);
}

void qelGrantThreadsToChain(QelCompositionState *compositionState, int minThreadsNeeded, int maxThreadsNeeded,
                            uint64_t eventId, uint64_t chainIndex)
{
    QelResolvedRuntime runtime(compositionState);
    // The event id, the composition identifier and the chain index together name the chain. The
    // same three values go to returnThreadsForChainWorker, so a chain's grant and its return must
    // use matching ids.
    if (QelThreadManager *manager = runtime.threadManager())
        manager->grantThreadsToChain(minThreadsNeeded, maxThreadsNeeded, eventId, runtime.compositionIdentifier(),
                                     chainIndex);
}

void qelGrantThreadsToSubcomposition(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex,
                                     const char *subcompositionIdentifier)
{
    QelResolvedRuntime runtime(compositionState);
    // Two compositions are named here: the resolved identifier goes with chainIndex and is that of
    // the calling composition, while the argument names the subcomposition that is to get the
    // threads.
    if (QelThreadManager *manager = runtime.threadManager())
        manager->grantThreadsToSubcomposition(eventId, runtime.compositionIdentifier(), chainIndex,
                                              subcompositionIdentifier);
}

void qelReturnThreadsForTriggerWorker(QelCompositionState *compositionState, uint64_t eventId)
{
    QelResolvedRuntime runtime(compositionState);
    // A trigger worker is named by event and composition alone; there is no chain index, unlike in
    // the chain version below.
    if (QelThreadManager *manager = runtime.threadManager())
        manager->returnThreadsForTriggerWorker(eventId, runtime.compositionIdentifier());
}

void qelReturnThreadsForChainWorker(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex)
{
    QelResolvedRuntime runtime(compositionState);
    if (QelThreadManager *manager = runtime.threadManager())
        manager->returnThreadsForChainWorker(eventId, runtime.compositionIdentifier(), chainIndex);
}

// ---------------------------------------------------------------------------------------
// Runtime state

uint64_t qelGetNextEventId(QelCompositionState *compositionState)
{
    // The temporary resolver is gone once this statement ends, while the pointer is used in the
    // next one. This works only as long as the object does not belong to the resolver; the
    // functions below depend on the same thing.
    QelRuntimePersistentState *persistentState = QelResolvedRuntime(compositionState).persistentState();
    // An id of 0 means that no persistent state was found. A node context uses 0 for a node that
    // no event holds, so 0 must not be used to claim a node.
    return persistentState ? persistentState->getNextEventId() : 0;
}

qel::DispatchGroup *qelGetTriggerWorkersScheduled(QelCompositionState *compositionState)
{
    QelRuntimePersistentState *persistentState = QelResolvedRuntime(compositionState).persistentState();
    // The group can be null, so check it before entering, leaving or waiting on it.
    return persistentState ? persistentState->getTriggerWorkersScheduled() : nullptr;
}

bool qelIsPaused(QelCompositionState *compositionState)
{
    QelRuntimeState *runtimeState = QelResolvedRuntime(compositionState).runtimeState();
    // A missing runtime state counts as not paused, so a caller that waits for the pause to end is
    // not held up by it.
    return runtimeState && runtimeState->isPaused();
}

char *qelGetWorkingDirectory(QelCompositionState *compositionState)
{
    if (QelRuntimePersistentState *persistentState = QelResolvedRuntime(compositionState).persistentState())
        return persistentState->getWorkingDirectory();
    // The text from c_str belongs to the string object, so it is copied into a heap block that the
    // caller can own and release with free. The fallback is the process's current directory as the
    // persistent-state class reports it, and strdup gives null if memory runs out.
    return strdup(QelRuntimePersistentState::getCurrentWorkingDirectory().c_str());
}

int qelGetRunnerPid(QelCompositionState *compositionState)
{
    QelRuntimeState *runtimeState = QelResolvedRuntime(compositionState).runtimeState();
    // The fallback is -1 because it cannot be the id of a real process. Test for it before passing
    // the result to a system call: kill, for one, gives -1 a meaning of its own.
    return runtimeState ? runtimeState->getRunnerPid() : -1;
}

void qelStopComposition(QelCompositionState *compositionState)
{
    // With no runtime state there is nothing to stop, and the request is not kept for later.
    if (QelRuntimeState *runtimeState = QelResolvedRuntime(compositionState).runtimeState())
        runtimeState->stopCompositionAsOrderedByComposition();
}

void qelAddCompositionFiniCallback(QelCompositionState *compositionState, void (*function)(void))
{
    // A callback that arrives while there is no persistent state is not stored, so it will not run
    // at fini.
    if (QelRuntimePersistentState *persistentState = QelResolvedRuntime(compositionState).persistentState())
        persistentState->addFiniCallback(function);
}

namespace {

// The host layer's QelAddCompositionFiniCallback hands its callbacks to the runtime from the
// moment the runtime is loaded, before any composition starts.
[[maybe_unused]] const bool finiCallbackRegistrarInstalled = [] {
    // The lambda runs while static objects are being initialized, and the constant exists only to
    // make that happen. The order across source files is not fixed, so this step must not need
    // another file's static objects; it hands over a function address and resolves no composition
    // state.
    QelApp_setCompositionFiniCallbackRegistrar(qelAddCompositionFiniCallback);
    return true;
}();

}  // namespace

void qelDisableTermination(QelCompositionState *compositionState)
{
    // Disabling and enabling each resolve the state anew and keep nothing between the calls, so
    // both must be given a state that leads to the same runtime.
    if (QelRuntimeState *runtimeState = QelResolvedRuntime(compositionState).runtimeState())
        runtimeState->disableTermination();
}

void qelEnableTermination(QelCompositionState *compositionState)
{
    if (QelRuntimeState *runtimeState = QelResolvedRuntime(compositionState).runtimeState())
        runtimeState->enableTermination();
}
