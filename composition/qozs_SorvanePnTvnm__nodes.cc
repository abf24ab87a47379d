// Node execution and transmission in qozs_SorvanePnTvnm: for each node an event reaches,
// an execute step (run the node-class function if an input has an event, then apply the
// node's event rule to its outputs) and a transmit step (carry each output that has an
// event along its cable, with port telemetry, then clear the node's events).

#include "composition/qozs_SorvanePnTvnm.h"

#include "node/QelNodeClasses.h"
#include "platform/QelHeap.h"
#include "type/QelImage.h"
#include "type/QelImageColorDepth.h"
#include "type/QelInteger.h"
#include "type/QelReal.h"

#include <stdlib.h>

#include <initializer_list>

using namespace qozs;

namespace {

struct Cable {
    uint64_t fromNode;
    unsigned long fromPort;
    const char *fromIdentifier;
    uint64_t toNode;
    unsigned long toPort;
    const char *toIdentifier;
    uint64_t typeIndex;
};

// In the order the published-input node's outputs are transmitted everywhere.
const Cable heightCable = {kPublishedInputs, port::heightOut, "PublishedInputs__heightOut",
                           kAllowChanges3,   port::value,     "AllowChanges3__value",
                           kTypeInteger};
const Cable timeCable = {kPublishedInputs, port::timeOut,         "PublishedInputs__timeOut",
                         kChangeSpeed,     port::changeSpeedTime, "ChangeSpeed__time",
                         kTypeReal};
const Cable widthCable = {kPublishedInputs, port::widthOut, "PublishedInputs__widthOut",
                          kAllowChanges2,   port::value,    "AllowChanges2__value",
                          kTypeInteger};
const Cable allowChanges2Cable = {kAllowChanges2,      port::changedValue, "AllowChanges2__changedValue",
                                  kImageWithShadertoy, port::imageWidth,   "ImageWithShadertoy__width",
                                  kTypeInteger};
const Cable allowChanges3Cable = {kAllowChanges3,      port::changedValue, "AllowChanges3__changedValue",
                                  kImageWithShadertoy, port::imageHeight,  "ImageWithShadertoy__height",
                                  kTypeInteger};
const Cable changeSpeedCable = {kChangeSpeed,        port::changedTime, "ChangeSpeed__changedTime",
                                kImageWithShadertoy, port::GlobalTime,  "ImageWithShadertoy__GlobalTime",
                                kTypeReal};
const Cable imageCable = {kImageWithShadertoy, port::shaderImage, "ImageWithShadertoy__shaderImage",
                          kPublishedOutputs,   port::outputImage, "PublishedOutputs__outputImage",
                          kTypeImage};

bool portEvent(NodeContext *node, unsigned long portIndex)
{
    return qelGetPortContextEvent(qelGetNodeContextPortContext(node, portIndex));
}

void setPortEvent(NodeContext *node, unsigned long portIndex, bool event)
{
    qelSetPortContextEvent(qelGetNodeContextPortContext(node, portIndex), event);
}

template <typename Value>
Value &cell(NodeContext *node, unsigned long portIndex)
{
    return *static_cast<Value *>(qelGetPortContextData(qelGetNodeContextPortContext(node, portIndex)));
}

bool anyEvent(NodeContext *node, std::initializer_list<unsigned long> portIndexes)
{
    bool hit = false;
    for (unsigned long portIndex : portIndexes)
        hit = portEvent(node, portIndex) || hit;
    return hit;
}

char *summaryOf(uint64_t typeIndex, void *data)
{
    switch (typeIndex) {
        case kTypeInteger:
            return QelInteger_getSummary(*static_cast<QelInteger *>(data));
        case kTypeReal:
            return QelReal_getSummary(*static_cast<QelReal *>(data));
        case kTypeImage:
            return QelImage_getSummary(*static_cast<QelImage *>(data));
        default:
            return nullptr;
    }
}

// Copies the output's value into the input's cell; an image is retained by the input
// before the one it replaces is released.
void copyValue(uint64_t typeIndex, void *from, void *to)
{
    switch (typeIndex) {
        case kTypeInteger:
            *static_cast<QelInteger *>(to) = *static_cast<QelInteger *>(from);
            break;
        case kTypeReal:
            *static_cast<QelReal *>(to) = *static_cast<QelReal *>(from);
            break;
        case kTypeImage: {
            QelImage old = *static_cast<QelImage *>(to);
            QelImage image = *static_cast<QelImage *>(from);
            *static_cast<QelImage *>(to) = image;
            QelImage_retain(image);
            QelImage_release(old);
            break;
        }
        default:
            break;
    }
}

// Carries one output along its cable, with output and input telemetry (the summary made
// only when a runner wants the data of either end, and made once for both). With
// `withEvent` false (a published-input set) the downstream input gets no event and the
// messages say so.
void transmit(QelCompositionState *compositionState, const Cable &cable, bool withEvent)
{
    NodeContext *from = nodeContext(compositionState, cable.fromNode);
    NodeContext *to = nodeContext(compositionState, cable.toNode);
    void *fromData = qelGetPortContextData(qelGetNodeContextPortContext(from, cable.fromPort));
    PortContext *toPort = qelGetNodeContextPortContext(to, cable.toPort);

    bool wantInput = qelShouldSendPortDataTelemetry(compositionState, cable.toIdentifier);
    bool wantOutput = qelShouldSendPortDataTelemetry(compositionState, cable.fromIdentifier);
    bool dataSent = wantInput || wantOutput;
    char *summary = dataSent ? summaryOf(cable.typeIndex, fromData) : nullptr;
    qelSendOutputPortsUpdated(compositionState, cable.fromIdentifier, withEvent, dataSent, summary);
    copyValue(cable.typeIndex, fromData, qelGetPortContextData(toPort));
    if (withEvent)
        qelSetPortContextEvent(toPort, true);
    qelSendInputPortsUpdated(compositionState, cable.toIdentifier, withEvent, wantInput, wantInput ? summary : nullptr);
    free(summary);
}

// The transmit step of a node whose outputs each have one cable.
void transmitOutputs(QelCompositionState *compositionState, bool isHit, uint64_t nodeIndex,
                     std::initializer_list<const Cable *> cables)
{
    if (!isHit)
        return;
    NodeContext *node = nodeContext(compositionState, nodeIndex);
    for (const Cable *cable : cables)
        if (portEvent(node, cable->fromPort))
            transmit(compositionState, *cable, true);
    qelResetNodeContextEvents(node);
}

// Runs a stateful node's function with its instance-data cell. The node context's one
// reference follows the record the cell holds afterwards, should the function replace it.
template <typename Call>
void withInstance(QelCompositionState *compositionState, NodeContext *node, Call call)
{
    void **instanceCell = static_cast<void **>(qelGetNodeContextInstanceData(node));
    void *instance = *instanceCell;
    withStateCurrent(compositionState, [&] { call(instanceCell); });
    QelRetain(*instanceCell);
    QelRelease(instance);
}

bool allowChangesExecute(QelCompositionState *compositionState, uint64_t nodeIndex)
{
    NodeContext *node = nodeContext(compositionState, nodeIndex);
    bool refreshEvent = portEvent(node, port::refresh);
    bool valueEvent = portEvent(node, port::value);
    if (!(refreshEvent || valueEvent))
        return false;
    const char *identifier = nodes[nodeIndex].identifier;
    qelSendNodeExecutionStarted(compositionState, identifier);

    QelInteger value = cell<QelInteger>(node, port::value);
    bool changedValueEvent = false;
    withInstance(compositionState, node, [&](void **instanceCell) {
        qel_event_allowChanges2_QelInteger__nodeInstanceEvent(instanceCell, value, valueEvent,
                                                              &cell<QelInteger>(node, port::changedValue),
                                                              &changedValueEvent);
    });
    setPortEvent(node, port::changedValue, changedValueEvent);
    if (refreshEvent || !valueEvent)
        setPortEvent(node, port::changedValue, refreshEvent);

    qelSendNodeExecutionFinished(compositionState, identifier);
    return true;
}

}  // namespace

namespace qozs {

void runPublishedInputsNode(QelCompositionState *compositionState, Telemetry telemetry)
{
    if (telemetry == Telemetry::On)
        qelSendNodeExecutionStarted(compositionState, "PublishedInputs");

    NodeContext *node = nodeContext(compositionState, kPublishedInputs);
    bool refreshEvent = portEvent(node, port::refresh);
    bool heightEvent = portEvent(node, port::height);
    bool timeEvent = portEvent(node, port::time);
    bool widthEvent = portEvent(node, port::width);
    bool heightOutEvent = false, timeOutEvent = false, widthOutEvent = false;
    withStateCurrent(compositionState, [&] {
        qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__nodeEvent(
            cell<QelInteger>(node, port::height), heightEvent, cell<QelReal>(node, port::time), timeEvent,
            cell<QelInteger>(node, port::width), widthEvent, &cell<QelInteger>(node, port::heightOut),
            &heightOutEvent, &cell<QelReal>(node, port::timeOut), &timeOutEvent,
            &cell<QelInteger>(node, port::widthOut), &widthOutEvent);
    });
    setPortEvent(node, port::heightOut, heightOutEvent);
    setPortEvent(node, port::timeOut, timeOutEvent);
    setPortEvent(node, port::widthOut, widthOutEvent);
    // An event on `refresh`, or on none of the inputs, decides every output's event.
    if (refreshEvent || !(heightEvent || timeEvent || widthEvent))
        for (unsigned long output : {port::heightOut, port::timeOut, port::widthOut})
            setPortEvent(node, output, refreshEvent);

    if (telemetry == Telemetry::On)
        qelSendNodeExecutionFinished(compositionState, "PublishedInputs");
}

void transmitPublishedInputsWithoutEvents(QelCompositionState *compositionState, Telemetry telemetry)
{
    for (const Cable *cable : {&heightCable, &timeCable, &widthCable}) {
        if (telemetry == Telemetry::On) {
            transmit(compositionState, *cable, false);
        } else {
            NodeContext *from = nodeContext(compositionState, cable->fromNode);
            NodeContext *to = nodeContext(compositionState, cable->toNode);
            copyValue(cable->typeIndex, qelGetPortContextData(qelGetNodeContextPortContext(from, cable->fromPort)),
                      qelGetPortContextData(qelGetNodeContextPortContext(to, cable->toPort)));
        }
    }
}

}  // namespace qozs

extern "C" {

bool PublishedInputs__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    NodeContext *node = nodeContext(compositionState, kPublishedInputs);
    if (!anyEvent(node, {port::refresh, port::height, port::time, port::width}))
        return false;
    runPublishedInputsNode(compositionState, Telemetry::On);
    return true;
}

bool AllowChanges2__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    return allowChangesExecute(compositionState, kAllowChanges2);
}

bool AllowChanges3__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    return allowChangesExecute(compositionState, kAllowChanges3);
}

bool ChangeSpeed__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    NodeContext *node = nodeContext(compositionState, kChangeSpeed);
    bool refreshEvent = portEvent(node, port::refresh);
    bool timeEvent = portEvent(node, port::changeSpeedTime);
    bool speedEvent = portEvent(node, port::speed);
    bool resetEvent = portEvent(node, port::reset);
    if (!(refreshEvent || timeEvent || speedEvent || resetEvent))
        return false;
    qelSendNodeExecutionStarted(compositionState, "ChangeSpeed");

    QelReal time = cell<QelReal>(node, port::changeSpeedTime);
    QelReal speed = cell<QelReal>(node, port::speed);
    bool changedTimeEvent = false;
    withInstance(compositionState, node, [&](void **instanceCell) {
        qel_time_changeSpeed__nodeInstanceEvent(instanceCell, time, timeEvent, speed, speedEvent, resetEvent,
                                                &cell<QelReal>(node, port::changedTime), &changedTimeEvent);
    });
    setPortEvent(node, port::changedTime, changedTimeEvent);
    setPortEvent(node, port::changedTime, refreshEvent || timeEvent);

    qelSendNodeExecutionFinished(compositionState, "ChangeSpeed");
    return true;
}

bool ImageWithShadertoy__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    NodeContext *node = nodeContext(compositionState, kImageWithShadertoy);
    bool events[port::shaderImage];
    bool isHit = false;
    for (unsigned long portIndex = 0; portIndex < port::shaderImage; ++portIndex)
        isHit = (events[portIndex] = portEvent(node, portIndex)) || isHit;
    if (!isHit)
        return false;
    qelSendNodeExecutionStarted(compositionState, "ImageWithShadertoy");

    QelImage &shaderImage = cell<QelImage>(node, port::shaderImage);
    QelImage oldImage = shaderImage;
    withInstance(compositionState, node, [&](void **instanceCell) {
        qel_image_make_shadertoy__nodeInstanceEvent(
            instanceCell, cell<QelText>(node, port::fragmentShader), events[port::fragmentShader],
            cell<QelReal>(node, port::GlobalTime), cell<QelImage>(node, port::Channel0),
            cell<QelImage>(node, port::Channel1), cell<QelImage>(node, port::Channel2),
            cell<QelImage>(node, port::Channel3), cell<QelInteger>(node, port::imageWidth),
            cell<QelInteger>(node, port::imageHeight), cell<QelImageColorDepth>(node, port::colorDepth),
            cell<QelPoint2d>(node, port::mousePosition), cell<QelBoolean>(node, port::mouseIsPressed),
            events[port::mousePosition], events[port::mouseIsPressed], &shaderImage);
    });
    QelImage_retain(shaderImage);
    QelImage_release(oldImage);

    // The mouse's events never make a new image an event.
    bool imageEvent = false;
    for (unsigned long portIndex = port::refresh; portIndex <= port::colorDepth; ++portIndex)
        imageEvent = imageEvent || events[portIndex];
    setPortEvent(node, port::shaderImage, imageEvent);

    qelSendNodeExecutionFinished(compositionState, "ImageWithShadertoy");
    return true;
}

bool PublishedOutputs__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    return anyEvent(nodeContext(compositionState, kPublishedOutputs), {port::refresh, port::outputImage, port::gather});
}

void PublishedInputs__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kPublishedInputs, {&heightCable, &timeCable, &widthCable});
}

void AllowChanges2__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kAllowChanges2, {&allowChanges2Cable});
}

void AllowChanges3__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kAllowChanges3, {&allowChanges3Cable});
}

void ChangeSpeed__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kChangeSpeed, {&changeSpeedCable});
}

void ImageWithShadertoy__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kImageWithShadertoy, {&imageCable});
}

void PublishedOutputs__transmit(QelCompositionState *compositionState, bool isHit)
{
    if (!isHit)
        return;
    NodeContext *node = nodeContext(compositionState, kPublishedOutputs);
    if (portEvent(node, port::refresh))
        qelSendPublishedOutputPortsUpdated(compositionState, "refresh", false, nullptr);
    if (portEvent(node, port::outputImage)) {
        char *summary = QelImage_getSummary(cell<QelImage>(node, port::outputImage));
        qelSendPublishedOutputPortsUpdated(compositionState, "outputImage", true, summary);
        free(summary);
    }
    if (portEvent(node, port::gather))
        qelSendPublishedOutputPortsUpdated(compositionState, "gather", false, nullptr);
    qelResetNodeContextEvents(node);
}

}  // extern "C"
