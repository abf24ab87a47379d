// Port values of qozs_SorvanePnTvnm: the four callbacks every node registers (set from
// text, get as text, fire a trigger port, release a data cell's value), the published-input
// set with its hop onto the published-input trigger's queue, and the data-only
// transmission of the set-up.

#include "composition/qozs_SorvanePnTvnm.h"

#include "type/QelBoolean.h"
#include "type/QelImage.h"
#include "type/QelImageColorDepth.h"
#include "library/QelImageJson.h"
#include "type/QelInteger.h"
#include "type/QelPoint2d.h"
#include "type/QelReal.h"
#include "type/QelText.h"
#include "platform/QelValueOrigin.h"

#include <stdlib.h>
#include <string.h>

using namespace qozs;

namespace {

// Stores a heap value parsed from text, retaining it before the old one is released, so
// that a value set over itself stays alive.
template <typename Value>
void setHeapValue(void *cell, const char *text, bool dropOldValue, bool storeNewValue, bool reportTelemetry,
                  char *&summary, Value (*makeFromString)(const char *), void (*retain)(Value),
                  void (*release)(Value), char *(*getSummary)(Value))
{
    Value *slot = static_cast<Value *>(cell);
    Value old = dropOldValue ? *slot : Value{};
    if (storeNewValue) {
        Value value = makeFromString(text);
        *slot = value;
        retain(value);
        if (reportTelemetry)
            summary = getSummary(value);
    }
    if (dropOldValue)
        release(old);
}

template <typename Value>
void setPlainValue(void *cell, const char *text, bool storeNewValue, bool reportTelemetry, char *&summary,
                   Value (*makeFromString)(const char *), char *(*getSummary)(Value))
{
    if (!storeNewValue)
        return;
    Value value = makeFromString(text);
    *static_cast<Value *>(cell) = value;
    if (reportTelemetry)
        summary = getSummary(value);
}

// Form 0 is the summary, any other the text form.
template <typename Value>
char *getValue(const void *cell, int valueForm, char *(*getString)(Value), char *(*getSummary)(Value))
{
    Value value = *static_cast<const Value *>(cell);
    return valueForm == 0 ? getSummary(value) : getString(value);
}

// Gives every published input of the published-input node an event.
void markPublishedInputs(QelCompositionState *compositionState)
{
    for (const PublishedPort &input : publishedInputPorts)
        qelSetPortContextEvent(portContext(compositionState, input.port), true);
}

// The published-input node's propagation after a set: its outputs go downstream without
// events, while the nodes they reach are held under a fresh event id (claimed in ascending
// order, let go in descending order).
void propagatePublishedInputs(QelCompositionState *compositionState)
{
    const Indexes &downstream = chainLinks[chainOf(kPublishedInputs)].downstreamNodes;
    uint64_t eventId = qelGetNextEventId(compositionState);
    for (uint64_t nodeIndex : downstream)
        qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, nodeIndex, eventId, true);

    markPublishedInputs(compositionState);
    runPublishedInputsNode(compositionState, Telemetry::On);
    transmitPublishedInputsWithoutEvents(compositionState, Telemetry::On);

    for (size_t i = downstream.count; i > 0; --i)
        releaseNode(compositionState, downstream.at[i - 1]);
}

// A published-input set on its way to the trigger's queue, with the origin of its text: a
// value that a runner in another process sent may not name an address in this process.
struct HopToTriggerQueue {
    PublishedInputWorkerContext *context;
    bool valuesFromAnotherProcess;

    static void run(void *argument)
    {
        auto *hop = static_cast<HopToTriggerQueue *>(argument);
        QelValuesFromAnotherProcessScope origin(hop->valuesFromAnotherProcess);
        qel_in__setWorker(hop->context);
    }
};

}  // namespace

namespace qozs {

const PublishedPort *publishedPortNamed(Records<PublishedPort> publishedPorts, const char *name)
{
    if (!name)
        return nullptr;
    for (const PublishedPort &publishedPort : publishedPorts)
        if (strcmp(name, publishedPort.name()) == 0)
            return &publishedPort;
    return nullptr;
}

void preparePublishedInputEvent(QelCompositionState *compositionState)
{
    uint64_t eventId = qelGetNextEventId(compositionState);
    qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, kPublishedInputsTrigger, eventId, true);
    // Stored once the trigger node is held, so that another fire cannot replace it before
    // this one's trigger function has read it.
    qelSetNodeContextExecutingEventId(qelGetCompositionContext(compositionState), eventId);
    qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, kPublishedInputs, eventId, true);
}

void callTriggerFunction(QelCompositionState *compositionState, PortRef triggerPort)
{
    PortContext *trigger = portContext(compositionState, triggerPort);
    if (auto function = reinterpret_cast<void (*)(void)>(qelGetPortContextTriggerFunction(trigger)))
        function();
}

}  // namespace qozs

extern "C" {

void qozs_SorvanePnTvnm__compositionSetPortValue(QelCompositionState *compositionState, const char *portIdentifier,
                                                 const char *valueAsString, bool lockNode, bool propagate,
                                                 bool reportTelemetry, bool dropOldValue, bool storeNewValue)
{
    void *data = qelGetDataForPort(compositionState, portIdentifier);
    if (!data)
        return;
    QelDispatchSemaphore *nodeSemaphore = qelGetNodeSemaphoreForPort(compositionState, portIdentifier);
    uint64_t typeIndex = qelGetTypeIndexForPort(compositionState, portIdentifier);
    uint64_t nodeIndex = qelGetNodeIndexForPort(compositionState, portIdentifier);

    if (lockNode)
        QelDispatchSemaphore_wait(nodeSemaphore, qel::kDispatchTimeForever);

    char *summary = nullptr;
    switch (typeIndex) {
        case kTypeImage:
            setHeapValue<QelImage>(data, valueAsString, dropOldValue, storeNewValue, reportTelemetry, summary,
                                   QelImage_makeFromString, QelImage_retain, QelImage_release, QelImage_getSummary);
            break;
        case kTypeText:
            setHeapValue<QelText>(data, valueAsString, dropOldValue, storeNewValue, reportTelemetry, summary,
                                  QelText_makeFromString, QelText_retain, QelText_release, QelText_getSummary);
            break;
        case kTypePoint2d:
            setHeapValue<QelPoint2d>(data, valueAsString, dropOldValue, storeNewValue, reportTelemetry, summary,
                                     QelPoint2d_makeFromString, QelPoint2d_retain, QelPoint2d_release,
                                     QelPoint2d_getSummary);
            break;
        case kTypeInteger:
            setPlainValue<QelInteger>(data, valueAsString, storeNewValue, reportTelemetry, summary,
                                      QelInteger_makeFromString, QelInteger_getSummary);
            break;
        case kTypeReal:
            setPlainValue<QelReal>(data, valueAsString, storeNewValue, reportTelemetry, summary,
                                   QelReal_makeFromString, QelReal_getSummary);
            break;
        case kTypeImageColorDepth:
            setPlainValue<QelImageColorDepth>(data, valueAsString, storeNewValue, reportTelemetry, summary,
                                              QelImageColorDepth_makeFromString, QelImageColorDepth_getSummary);
            break;
        case kTypeBoolean:
            setPlainValue<QelBoolean>(data, valueAsString, storeNewValue, reportTelemetry, summary,
                                      QelBoolean_makeFromString, QelBoolean_getSummary);
            break;
        default:
            break;
    }

    if (propagate && nodeIndex == kPublishedInputs)
        propagatePublishedInputs(compositionState);

    if (lockNode)
        signalNode(nodeIndex, nodeSemaphore);

    if (reportTelemetry) {
        qelSendInputPortsUpdated(compositionState, portIdentifier, false, true, summary);
        free(summary);
    }
}

char *qozs_SorvanePnTvnm__compositionGetPortValue(QelCompositionState *compositionState, const char *portIdentifier,
                                                  int valueForm, bool lockNode)
{
    void *data = qelGetDataForPort(compositionState, portIdentifier);
    if (!data)
        return nullptr;
    QelDispatchSemaphore *nodeSemaphore = qelGetNodeSemaphoreForPort(compositionState, portIdentifier);
    uint64_t typeIndex = qelGetTypeIndexForPort(compositionState, portIdentifier);
    uint64_t nodeIndex = lockNode ? qelGetNodeIndexForPort(compositionState, portIdentifier) : kNodeCount;

    if (lockNode)
        QelDispatchSemaphore_wait(nodeSemaphore, qel::kDispatchTimeForever);

    char *text = nullptr;
    switch (typeIndex) {
        case kTypeImage: {
            QelImage image = *static_cast<QelImage *>(data);
            text = valueForm == 0   ? QelImage_getSummary(image)
                   : valueForm == 1 ? QelImage_getString(image)
                                    : QelImage_getInterprocessString(image);
            break;
        }
        case kTypeInteger:
            text = getValue<QelInteger>(data, valueForm, QelInteger_getString, QelInteger_getSummary);
            break;
        case kTypeReal:
            text = getValue<QelReal>(data, valueForm, QelReal_getString, QelReal_getSummary);
            break;
        case kTypeText:
            text = getValue<QelText>(data, valueForm, QelText_getString, QelText_getSummary);
            break;
        case kTypeImageColorDepth:
            text = getValue<QelImageColorDepth>(data, valueForm, QelImageColorDepth_getString,
                                                QelImageColorDepth_getSummary);
            break;
        case kTypePoint2d:
            text = getValue<QelPoint2d>(data, valueForm, QelPoint2d_getString, QelPoint2d_getSummary);
            break;
        case kTypeBoolean:
            text = getValue<QelBoolean>(data, valueForm, QelBoolean_getString, QelBoolean_getSummary);
            break;
        default:
            break;
    }

    if (lockNode)
        signalNode(nodeIndex, nodeSemaphore);
    return text;
}

void qozs_SorvanePnTvnm__compositionFireTriggerPortEvent(QelCompositionState *compositionState,
                                                         const char *portIdentifier)
{
    if (!portIdentifier)
        return;
    if (strcmp(portIdentifier, ManuallyFirableTrigger::spunOff.identifier()) == 0) {
        callTriggerFunction(compositionState, ManuallyFirableTrigger::spunOff);
    } else if (strcmp(portIdentifier, PublishedInputsTrigger::spunOff.identifier()) == 0) {
        preparePublishedInputEvent(compositionState);
        callTriggerFunction(compositionState, PublishedInputsTrigger::spunOff);
    }
}

void qozs_SorvanePnTvnm__compositionReleasePortData(void *dataCell, uint64_t typeIndex)
{
    switch (typeIndex) {
        case kTypeImage:
            QelImage_release(*static_cast<QelImage *>(dataCell));
            break;
        case kTypeText:
            QelText_release(*static_cast<QelText *>(dataCell));
            break;
        case kTypePoint2d:
            QelPoint2d_release(*static_cast<QelPoint2d *>(dataCell));
            break;
        default:
            break;
    }
}

void qozs_SorvanePnTvnm__compositionSetPublishedInputPortValue(QelCompositionState *compositionState,
                                                               const char *publishedInputName,
                                                               const char *valueAsString, bool isCompositionRunning)
{
    const PublishedPort *input = publishedPortNamed(publishedInputPorts, publishedInputName);
    if (!input)
        return;
    PublishedInputWorkerContext *context = qelCreatePublishedInputWorkerContext(
        compositionState, input->port.identifier(), valueAsString, isCompositionRunning);
    QelDispatchQueue *queue =
        qelGetPortContextTriggerQueue(portContext(compositionState, PublishedInputsTrigger::spunOff));

    // While the composition runs, the set holds the published-input node. It takes the
    // node before it enters the trigger's queue: a fired event holds the node from the fire
    // until its trigger worker has run on that queue, so a set that waited for the node on
    // the queue could hold the queue from the worker it waits for.
    QelDispatchSemaphore *nodeSemaphore =
        isCompositionRunning ? qelGetNodeContextSemaphore(nodeContext(compositionState, kPublishedInputs)) : nullptr;
    if (nodeSemaphore)
        QelDispatchSemaphore_wait(nodeSemaphore, qel::kDispatchTimeForever);
    // Where the text came from goes with it onto the queue, whichever thread runs the work.
    HopToTriggerQueue hop = {context, qelAreValuesFromAnotherProcess()};
    QelDispatch_syncF(queue, &hop, HopToTriggerQueue::run);
    if (nodeSemaphore)
        signalNode(kPublishedInputs, nodeSemaphore);
}

void qel_in__setWorker(void *workerContext)
{
    auto *context = static_cast<PublishedInputWorkerContext *>(workerContext);
    QelCompositionState *compositionState = context->compositionState;
    const char *portIdentifier = context->portIdentifier;
    const char *valueAsString = context->valueAsString;
    bool isCompositionRunning = context->isCompositionRunning;
    free(context);

    // The node is already held by the hop when the composition runs.
    qozs_SorvanePnTvnm__compositionSetPortValue(compositionState, portIdentifier, valueAsString, false,
                                                isCompositionRunning, isCompositionRunning, true, true);
}

void qozs_SorvanePnTvnm__compositionPerformDataOnlyTransmissions(QelCompositionState *compositionState)
{
    markPublishedInputs(compositionState);
    runPublishedInputsNode(compositionState, Telemetry::Off);
    transmitPublishedInputsWithoutEvents(compositionState, Telemetry::Off);
}

}  // extern "C"
