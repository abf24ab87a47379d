#pragma once

// The C entry points through which the compiled composition's generated code (and other
// images hosting a composition) reach the runtime: the node registry, the live-edit diff,
// the runner link, the thread manager and the runtime state.
//
// Each takes the composition state the call concerns. A NULL state stands for the
// process's runtime state and its top-level composition, and so does a state with an
// empty identifier for its own runtime state. Without any runtime state (or one not yet
// initialised) an entry point does nothing, or answers NULL, 0 or false unless it says
// otherwise.

#include "platform/QelApp.h"
#include "platform/QelExport.h"
#include "platform/QelHandles.h"
#include "runtime/QelRuntimeContext.h"

#include <stdbool.h>
#include <stdint.h>

struct json_object;

QEL_C_BEGIN

// ---------------------------------------------------------------------------------------
// Node registry

void qelAddNodeMetadata(QelCompositionState *compositionState, const char *nodeIdentifier,
                        NodeContext *(*compositionCreateContextForNode)(uint64_t),
                        void (*compositionSetPortValue)(QelCompositionState *, const char *, const char *, bool, bool,
                                                        bool, bool, bool),
                        char *(*compositionGetPortValue)(QelCompositionState *, const char *, int, bool),
                        void (*compositionFireTriggerPortEvent)(QelCompositionState *, const char *),
                        void (*compositionReleasePortData)(void *, uint64_t));
void qelAddPortMetadata(QelCompositionState *compositionState, const char *portIdentifier, const char *portName,
                        uint64_t typeIndex, const char *initialValue);
NodeContext *qelGetNodeContext(QelCompositionState *compositionState, uint64_t nodeIndex);
NodeContext *qelGetCompositionContext(QelCompositionState *compositionState);
void *qelGetDataForPort(QelCompositionState *compositionState, const char *portIdentifier);
// The claim lock of the node that owns the port.
QelDispatchSemaphore *qelGetNodeSemaphoreForPort(QelCompositionState *compositionState, const char *portIdentifier);
uint64_t qelGetNodeIndexForPort(QelCompositionState *compositionState, const char *portIdentifier);
uint64_t qelGetTypeIndexForPort(QelCompositionState *compositionState, const char *portIdentifier);
// Makes (or, during a live edit, carries over) the composition context and every node's
// context, port caches and initial values.
void qelInitContextForTopLevelComposition(QelCompositionState *compositionState, bool hasInstanceData,
                                          uint64_t publishedOutputPortCount);
// Releases every port value and frees every context (during a live edit, sets aside what
// the next composition takes over), then forgets all metadata.
void qelFiniContextForTopLevelComposition(QelCompositionState *compositionState);
// The port's value as JSON text (the interprocess form when asked), new text the caller frees.
char *qelGetInputPortString(QelCompositionState *compositionState, const char *portIdentifier, bool isInterprocess);
char *qelGetOutputPortString(QelCompositionState *compositionState, const char *portIdentifier, bool isInterprocess);

// ---------------------------------------------------------------------------------------
// Live-edit diff

// Takes ownership of `diff` (from the C allocator); NULL clears it. Without a runtime state
// the diff is freed.
void qelSetCompositionDiff(QelCompositionState *compositionState, char *diff);
// The composition asks these before finalising or making a stateful node's instance
// data. It sets `*entry` to NULL first and gives up what it receives when the answer is
// true; on false nothing is handed back. Without a runtime state there is no diff: every
// node starts and stops with the whole, and the answer is true.
bool qelIsNodeBeingRemovedOrReplaced(QelCompositionState *compositionState, const char *nodeIdentifier,
                                     json_object **entry);
bool qelIsNodeBeingAddedOrReplaced(QelCompositionState *compositionState, const char *nodeIdentifier,
                                   json_object **entry);

// ---------------------------------------------------------------------------------------
// Runner link: node and port telemetry, dropped events, errors, whether a port's data is
// wanted

void qelSendNodeExecutionStarted(QelCompositionState *compositionState, const char *nodeIdentifier);
void qelSendNodeExecutionFinished(QelCompositionState *compositionState, const char *nodeIdentifier);
void qelSendInputPortsUpdated(QelCompositionState *compositionState, const char *portIdentifier, bool sentEvent,
                              bool sentData, const char *summary);
void qelSendOutputPortsUpdated(QelCompositionState *compositionState, const char *portIdentifier, bool sentEvent,
                               bool sentData, const char *summary);
void qelSendPublishedOutputPortsUpdated(QelCompositionState *compositionState, const char *portName, bool sentData,
                                        const char *summary);
void qelSendEventDropped(QelCompositionState *compositionState, const char *portIdentifier);
void qelSendError(QelCompositionState *compositionState, const char *message);
bool qelShouldSendPortDataTelemetry(QelCompositionState *compositionState, const char *portIdentifier);

// ---------------------------------------------------------------------------------------
// Thread manager

void qelScheduleTriggerWorker(QelCompositionState *compositionState, QelDispatchQueue *queue, void *context,
                              void (*function)(void *), int minThreadsNeeded, int maxThreadsNeeded,
                              uint64_t eventId, int chainCount);
// Takes over `upstreamChainIndices` (malloc'd), also when nothing schedules the worker.
void qelScheduleChainWorker(QelCompositionState *compositionState, QelDispatchQueue *queue, void *context,
                            void (*function)(void *), int minThreadsNeeded, int maxThreadsNeeded,
                            uint64_t eventId, uint64_t chainIndex, uint64_t *upstreamChainIndices,
                            int upstreamChainIndicesCount);
void qelGrantThreadsToChain(QelCompositionState *compositionState, int minThreadsNeeded, int maxThreadsNeeded,
                            uint64_t eventId, uint64_t chainIndex);
void qelGrantThreadsToSubcomposition(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex,
                                     const char *subcompositionIdentifier);
void qelReturnThreadsForTriggerWorker(QelCompositionState *compositionState, uint64_t eventId);
void qelReturnThreadsForChainWorker(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);

// ---------------------------------------------------------------------------------------
// Runtime state

// An event id for each event the composition fires (from 1 on; 0 without a runtime state).
uint64_t qelGetNextEventId(QelCompositionState *compositionState);
// The group the composition's trigger functions enter and its trigger workers leave.
QelDispatchGroup *qelGetTriggerWorkersScheduled(QelCompositionState *compositionState);
bool qelIsPaused(QelCompositionState *compositionState);
// The runtime's working directory, new text the caller frees; without a runtime state, the
// process's current directory.
char *qelGetWorkingDirectory(QelCompositionState *compositionState);
// The runner's process id; -1 without a runtime state.
int qelGetRunnerPid(QelCompositionState *compositionState);
void qelStopComposition(QelCompositionState *compositionState);
void qelAddCompositionFiniCallback(QelCompositionState *compositionState, void (*function)(void));
void qelDisableTermination(QelCompositionState *compositionState);
void qelEnableTermination(QelCompositionState *compositionState);

QEL_C_END
