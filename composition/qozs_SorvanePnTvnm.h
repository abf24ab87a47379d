#pragma once

// The compiled composition qozs_SorvanePnTvnm: the names its parts share.
//
// The graph is fixed, and written once as a table (qozs_SorvanePnTvnm__graph.h): a node is
// named by its index (its place in registration order), a port by its index within its
// node or by the table's reference to it (`ChangeSpeed::time`); every node's port 0 is the
// event-only input `refresh`. Port values are reached through the node registry by port
// identifier ("node identifier" "__" "port name"), port data types by their type index.
//
// Only the entry points, `qelTopLevelCompositionIdentifier` and the module description
// are exported; the rest is the program's own.

#include "composition/qozs_SorvanePnTvnm__graph.h"
#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"
#include "platform/QelExport.h"
#include "runtime/QelRuntime.h"
#include "runtime/QelRuntimeContext.h"
#include "runtime/QelRuntimeEntryPoints.h"

#include <stddef.h>
#include <stdint.h>

namespace qozs {

// The text of the default fragment shader (the initial value of
// `ImageWithShadertoy__fragmentShader` is its JSON string).
extern const char *const defaultFragmentShader;

// The composition's own identifier, with which every entry point makes its state.
constexpr const char *topLevelIdentifier = "Top";

QelCompositionState *makeState();

// The node context of a node, and the port context of one of its ports.
NodeContext *nodeContext(QelCompositionState *compositionState, uint64_t nodeIndex);
PortContext *portContext(QelCompositionState *compositionState, uint64_t nodeIndex, unsigned long portIndex);
PortContext *portContext(QelCompositionState *compositionState, PortRef port);

// Lets a node go: its claiming event id is cleared, then its claim semaphore signalled.
void releaseNode(QelCompositionState *compositionState, uint64_t nodeIndex);
// Signals the claim semaphore of a node (taken by an event, or by a port-value set or get
// without one) and wakes the claimers waiting for the node.
void signalNode(uint64_t nodeIndex, QelDispatchSemaphore *semaphore);
// How often a blocked claimer looks at the claim again when nothing wakes it (1 ms; tests
// lengthen it to show that waiters are woken).
void setClaimRecheckInterval(int64_t nanoseconds);

// Calls a node-class function with the state current on this thread.
template <typename Call>
inline void withStateCurrent(QelCompositionState *compositionState, Call call)
{
    qelAddCompositionStateToThreadLocalStorage(compositionState);
    call();
    qelRemoveCompositionStateFromThreadLocalStorage();
}

// The published port of that name (matched exactly) among published inputs or outputs, or
// nullptr for a name that is none.
const PublishedPort *publishedPortNamed(Records<PublishedPort> publishedPorts, const char *name);

// What a fire of the published-input trigger does before calling its trigger function:
// takes a new event id, makes it the composition's executing event and holds the trigger
// node and the published-input node for it (the trigger worker lets them go).
void preparePublishedInputEvent(QelCompositionState *compositionState);
// Calls the trigger function installed on a trigger port.
void callTriggerFunction(QelCompositionState *compositionState, PortRef triggerPort);

// How a published-input set and the data-only transmission run the published-input node:
// with or without execution and port telemetry.
enum class Telemetry { Off, On };
void runPublishedInputsNode(QelCompositionState *compositionState, Telemetry telemetry);
// Copies the published-input node's three outputs downstream without events.
void transmitPublishedInputsWithoutEvents(QelCompositionState *compositionState, Telemetry telemetry);

}  // namespace qozs

// The entry points, which the runtime looks up by name.
QEL_C_BEGIN
void qelSetup(void);
void qelCleanup(void);
void qelInstanceInit(void);
void qelInstanceFini(void);
void qelInstanceTriggerStart(void);
void qelInstanceTriggerStop(void);
void qelSetInputPortValue(const char *portIdentifier, const char *valueAsString);
int getPublishedInputPortCount(void);
int getPublishedOutputPortCount(void);
char **getPublishedInputPortNames(void);
char **getPublishedOutputPortNames(void);
char **getPublishedInputPortTypes(void);
char **getPublishedOutputPortTypes(void);
char **getPublishedInputPortDetails(void);
char **getPublishedOutputPortDetails(void);
char *getPublishedInputPortValue(const char *publishedInputName, bool isInterprocess);
char *getPublishedOutputPortValue(const char *publishedOutputName, bool isInterprocess);
void setPublishedInputPortValue(const char *publishedInputName, const char *valueAsString);
void firePublishedInputPortEvent(const char *const *publishedInputNames, uint32_t count);
extern const char *const qelTopLevelCompositionIdentifier;
extern const char *const qozs_SorvanePnTvnm__moduleDetails;
QEL_C_END

// The generated functions, under the names their roles give them.
extern "C" {

// Graph.
void qozs_SorvanePnTvnm__compositionAddNodeMetadata(QelCompositionState *compositionState);
NodeContext *qozs_SorvanePnTvnm__compositionCreateContextForNode(uint64_t nodeIndex);

// Port values.
void qozs_SorvanePnTvnm__compositionSetPortValue(QelCompositionState *compositionState, const char *portIdentifier,
                                                 const char *valueAsString, bool lockNode, bool propagate,
                                                 bool reportTelemetry, bool dropOldValue, bool storeNewValue);
char *qozs_SorvanePnTvnm__compositionGetPortValue(QelCompositionState *compositionState, const char *portIdentifier,
                                                  int valueForm, bool lockNode);
void qozs_SorvanePnTvnm__compositionFireTriggerPortEvent(QelCompositionState *compositionState,
                                                         const char *portIdentifier);
void qozs_SorvanePnTvnm__compositionReleasePortData(void *dataCell, uint64_t typeIndex);
void qozs_SorvanePnTvnm__compositionSetPublishedInputPortValue(QelCompositionState *compositionState,
                                                               const char *publishedInputName,
                                                               const char *valueAsString, bool isCompositionRunning);
void qel_in__setWorker(void *context);
void qozs_SorvanePnTvnm__compositionPerformDataOnlyTransmissions(QelCompositionState *compositionState);

// Instance lifecycle.
int qozs_SorvanePnTvnm__nodeInstanceInit(QelCompositionState *compositionState);
void qozs_SorvanePnTvnm__nodeInstanceFini(QelCompositionState *compositionState, void *unused);
void qozs_SorvanePnTvnm__nodeInstanceTriggerStart(QelCompositionState *compositionState, void *unused);
void qozs_SorvanePnTvnm__nodeInstanceTriggerStop(QelCompositionState *compositionState, void *unused);

// Triggers, workers and node claiming.
void Top__qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff(void);
void Top__qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff(void);
void qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff(void *context);
void qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff(void *context);
void PublishedInputsTrigger__spunOff__AllowChanges2__worker(void *context);
void PublishedInputsTrigger__spunOff__AllowChanges3__worker(void *context);
void PublishedInputsTrigger__spunOff__ChangeSpeed__worker(void *context);
void PublishedInputsTrigger__spunOff__ImageWithShadertoy__worker(void *context);
void PublishedInputsTrigger__spunOff__PublishedOutputs__worker(void *context);
void qelFreeChainWorkerContext(void *context);
bool qozs_SorvanePnTvnm__compositionWaitForNode(QelCompositionState *compositionState, uint64_t nodeIndex,
                                                uint64_t eventId, bool shouldBlock);

// Node execution and transmission.
bool PublishedInputs__execute(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);
bool AllowChanges2__execute(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);
bool AllowChanges3__execute(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);
bool ChangeSpeed__execute(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);
bool ImageWithShadertoy__execute(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);
bool PublishedOutputs__execute(QelCompositionState *compositionState, uint64_t eventId, uint64_t chainIndex);
void PublishedInputs__transmit(QelCompositionState *compositionState, bool isHit);
void AllowChanges2__transmit(QelCompositionState *compositionState, bool isHit);
void AllowChanges3__transmit(QelCompositionState *compositionState, bool isHit);
void ChangeSpeed__transmit(QelCompositionState *compositionState, bool isHit);
void ImageWithShadertoy__transmit(QelCompositionState *compositionState, bool isHit);
void PublishedOutputs__transmit(QelCompositionState *compositionState, bool isHit);

}  // extern "C"
