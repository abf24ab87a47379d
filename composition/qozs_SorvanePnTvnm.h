#pragma once

// The compiled composition qozs_SorvanePnTvnm: the names its parts share.
//
// The graph is fixed: eight nodes, forty ports, seven cables. A node is named by its index
// (its place in registration order), a port by its index within its node; every node's
// port 0 is the event-only input `refresh`. Port values are reached through the node
// registry by port identifier ("node identifier" "__" "port name"), port data types by
// their type index.
//
// Only the entry points, `qelTopLevelCompositionIdentifier` and the module description
// are exported; the rest is the program's own.

#include "platform/QelApp.h"
#include "platform/QelDispatch.h"
#include "platform/QelExport.h"
#include "runtime/QelRuntime.h"
#include "runtime/QelRuntimeContext.h"
#include "runtime/QelRuntimeEntryPoints.h"

#include <stddef.h>
#include <stdint.h>

namespace qozs {

// Node indexes.
enum : uint64_t {
    kPublishedInputsTrigger = 0,
    kPublishedInputs = 1,
    kManuallyFirableTrigger = 2,
    kAllowChanges2 = 3,
    kAllowChanges3 = 4,
    kChangeSpeed = 5,
    kImageWithShadertoy = 6,
    kPublishedOutputs = 7,
    kNodeCount = 8,
};

// Type indexes: the port data types of this composition.
enum : uint64_t {
    kTypeImage = 0,
    kTypeInteger = 1,
    kTypeReal = 2,
    kTypeText = 3,
    kTypeImageColorDepth = 4,
    kTypePoint2d = 5,
    kTypeBoolean = 6,
    kTypeEventOnly = 7,
};

// Port indexes, per node.
namespace port {
constexpr unsigned long refresh = 0;
// PublishedInputsTrigger, ManuallyFirableTrigger
constexpr unsigned long fire = 1, spunOff = 2;
// PublishedInputs
constexpr unsigned long height = 1, time = 2, width = 3, heightOut = 4, timeOut = 5, widthOut = 6;
// AllowChanges2, AllowChanges3
constexpr unsigned long value = 1, changedValue = 2;
// ChangeSpeed
constexpr unsigned long changeSpeedTime = 1, speed = 2, reset = 3, changedTime = 4;
// ImageWithShadertoy
constexpr unsigned long fragmentShader = 1, GlobalTime = 2, Channel0 = 3, Channel1 = 4, Channel2 = 5, Channel3 = 6,
                        imageWidth = 7, imageHeight = 8, colorDepth = 9, mousePosition = 10, mouseIsPressed = 11,
                        shaderImage = 12;
// PublishedOutputs
constexpr unsigned long outputImage = 1, gather = 2;
}  // namespace port

struct PortDescription {
    const char *name;
    const char *identifier;
    uint64_t typeIndex;
    const char *initialValue;  // JSON text; "" for the type's default
    size_t cellSize;           // 0: no data cell
    const char *triggerQueueLabel;  // trigger ports only
};

struct NodeDescription {
    const char *identifier;
    bool hasInstanceData;
    const PortDescription *ports;
    size_t portCount;
};

extern const NodeDescription nodes[kNodeCount];

// The text of the default fragment shader (the initial value of
// `ImageWithShadertoy__fragmentShader` is its JSON string).
extern const char *const defaultFragmentShader;

// The composition's own identifier, with which every entry point makes its state.
constexpr const char *topLevelIdentifier = "Top";

QelCompositionState *makeState();

// The node context of a node, and the port context of one of its ports.
NodeContext *nodeContext(QelCompositionState *compositionState, uint64_t nodeIndex);
PortContext *portContext(QelCompositionState *compositionState, uint64_t nodeIndex, unsigned long portIndex);

// Lets a node go: its claiming event id is cleared, then its claim semaphore signalled.
void releaseNode(QelCompositionState *compositionState, uint64_t nodeIndex);
// Signals the claim semaphore of a node (taken by an event, or by a port-value set or get
// without one) and wakes the claimers waiting for the node.
void signalNode(uint64_t nodeIndex, qel::DispatchSemaphore *semaphore);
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

// The index in PublishedInputs of the port of a published input's name (matched exactly),
// or 0 for a name that is none.
unsigned long publishedInputPortIndex(const char *publishedInputName);

// What a fire of the published-input trigger does before calling its trigger function:
// takes a new event id, makes it the composition's executing event and holds the trigger
// node and the published-input node for it (the trigger worker lets them go).
void preparePublishedInputEvent(QelCompositionState *compositionState);
// Calls the trigger function installed on the `spunOff` port of a trigger node.
void callTriggerFunction(QelCompositionState *compositionState, uint64_t triggerNodeIndex);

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
