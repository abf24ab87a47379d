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

// The ports of the node context `node`, named by the table's references to them.
bool portEvent(NodeContext *node, PortRef port)
{
    // The port is found by its index alone, so `port` must belong to the node that `node` stands
    // for. A reference to another node's port would address whatever lies at that index here.
    return qelGetPortContextEvent(qelGetNodeContextPortContext(node, port.index()));
}

void setPortEvent(NodeContext *node, PortRef port, bool event)
{
    qelSetPortContextEvent(qelGetNodeContextPortContext(node, port.index()), event);
}

template <typename Value>
Value &cell(NodeContext *node, PortRef port)
{
    // The cast is unchecked, so `Value` must be the type the port really stores. The result refers
    // to the port's own storage, which is how node-class functions given its address write
    // straight into an output.
    return *static_cast<Value *>(qelGetPortContextData(qelGetNodeContextPortContext(node, port.index())));
}

bool anyEvent(NodeContext *node, std::initializer_list<PortRef> ports)
{
    bool hit = false;
    // The port is read before `hit` is consulted, so each listed port is looked at even after one
    // has been found with an event.
    for (PortRef port : ports)
        hit = portEvent(node, port) || hit;
    return hit;
}

char *summaryOf(uint64_t typeIndex, void *data)
{
    // The caller owns the returned string and frees it. A type without a case gives nullptr, which
    // `transmit` can still pass on and free.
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
            // When both cells already hold the same image, the retain and the release cancel out
            // and its count stays as it was.
            QelImage_retain(image);
            QelImage_release(old);
            break;
        }
        default:
            // A type without a case leaves the input's old value in place, so a cable of a further
            // type needs a case here as well as in `summaryOf`.
            break;
    }
}

// Carries one output along its cable, with output and input telemetry (the summary made
// only when a runner wants the data of either end, and made once for both). With
// `withEvent` false (a published-input set) the downstream input gets no event and the
// messages say so.
void transmit(QelCompositionState *compositionState, const Cable &cable, bool withEvent)
{
    void *fromData = qelGetPortContextData(portContext(compositionState, cable.from));
    PortContext *toPort = portContext(compositionState, cable.to);

    // Each end is asked separately, but the output message carries the summary if either end wants
    // it, while the input message carries it only for its own end. With only the output wanted,
    // the input message gets false and nullptr; with only the input wanted, both messages get the
    // summary.
    bool wantInput = qelShouldSendPortDataTelemetry(compositionState, cable.to.identifier());
    bool wantOutput = qelShouldSendPortDataTelemetry(compositionState, cable.from.identifier());
    bool dataSent = wantInput || wantOutput;
    char *summary = dataSent ? summaryOf(cable.typeIndex(), fromData) : nullptr;
    qelSendOutputPortsUpdated(compositionState, cable.from.identifier(), withEvent, dataSent, summary);
    // The value is stored before the event is set, so an input marked with an event already holds
    // the data belonging to it. Without `withEvent`, an event the input already has is left alone,
    // not cleared.
    copyValue(cable.typeIndex(), fromData, qelGetPortContextData(toPort));
    if (withEvent)
        qelSetPortContextEvent(toPort, true);
    qelSendInputPortsUpdated(compositionState, cable.to.identifier(), withEvent, wantInput,
                             wantInput ? summary : nullptr);
    // When neither end wanted data, `summary` is nullptr and this does nothing.
    free(summary);
}

// The transmit step of a node: each output that has an event goes along its cable.
void transmitOutputs(QelCompositionState *compositionState, bool isHit, uint64_t nodeIndex)
{
    // A node that was not hit keeps its event flags untouched, because the return comes before the
    // reset below.
    if (!isHit)
        return;
    NodeContext *node = nodeContext(compositionState, nodeIndex);
    for (const Cable &cable : cablesFrom(nodeIndex))
        if (portEvent(node, cable.from))
            transmit(compositionState, cable, true);
    // The reset waits until the loop is done, since cables that share an output all test the same
    // event flag. Clearing it earlier would hide the event from the later ones.
    qelResetNodeContextEvents(node);
}

// Runs a stateful node's function with its instance-data cell. The node context's one
// reference follows the record the cell holds afterwards, should the function replace it.
template <typename Call>
void withInstance(QelCompositionState *compositionState, NodeContext *node, Call call)
{
    void **instanceCell = static_cast<void **>(qelGetNodeContextInstanceData(node));
    // The record is remembered before the call because the function may overwrite the cell, and
    // the old pointer is needed for the release.
    void *instance = *instanceCell;
    withStateCurrent(compositionState, [&] { call(instanceCell); });
    // The retain must come first. If the record is unchanged and this is its one reference, the
    // count goes 1, 2, 1; the other order would reach 0 and destroy a record still in the cell. If
    // A was replaced by B, B gains the reference and A loses it.
    QelRetain(*instanceCell);
    QelRelease(instance);
}

// The execute step of an Allow Changes node (AllowChanges2 or AllowChanges3).
template <typename Node>
bool allowChangesExecute(QelCompositionState *compositionState)
{
    NodeContext *node = nodeContext(compositionState, Node::node.index());
    bool refreshEvent = portEvent(node, Node::refresh);
    bool valueEvent = portEvent(node, Node::value);
    // With no event on either input the function is not run, no telemetry is sent and the output
    // keeps its value.
    if (!(refreshEvent || valueEvent))
        return false;
    qelSendNodeExecutionStarted(compositionState, Node::identifier);

    QelInteger value = cell<QelInteger>(node, Node::value);
    // It starts as false, so the output gets no event from a call that does not report one.
    bool changedValueEvent = false;
    withInstance(compositionState, node, [&](void **instanceCell) {
        qel_event_allowChanges2_QelInteger__nodeInstanceEvent(instanceCell, value, valueEvent,
                                                              &cell<QelInteger>(node, Node::changedValue),
                                                              &changedValueEvent);
    });
    setPortEvent(node, Node::changedValue, changedValueEvent);
    // After the early return, a missing value event means there was a refresh event, so this
    // branch always sets true. A value event alone leaves the function's decision standing;
    // refresh alone, or both together, fires the output even if the value did not change.
    if (refreshEvent || !valueEvent)
        setPortEvent(node, Node::changedValue, refreshEvent);

    qelSendNodeExecutionFinished(compositionState, Node::identifier);
    return true;
}

}  // namespace

namespace qozs {

// This does not test for a hit itself, so it can also run when no input has an event. `telemetry`
// controls only the started and finished messages; the values and events are worked out the same
// way either way.
void runPublishedInputsNode(QelCompositionState *compositionState, Telemetry telemetry)
{
    if (telemetry == Telemetry::On)
        qelSendNodeExecutionStarted(compositionState, PublishedInputs::identifier);

    using P = PublishedInputs;
    NodeContext *node = nodeContext(compositionState, kPublishedInputs);
    bool refreshEvent = portEvent(node, P::refresh);
    bool heightEvent = portEvent(node, P::height);
    bool timeEvent = portEvent(node, P::time);
    bool widthEvent = portEvent(node, P::width);
    bool heightOutEvent = false, timeOutEvent = false, widthOutEvent = false;
    withStateCurrent(compositionState, [&] {
        qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__nodeEvent(
            cell<QelInteger>(node, P::height), heightEvent, cell<QelReal>(node, P::time), timeEvent,
            cell<QelInteger>(node, P::width), widthEvent, &cell<QelInteger>(node, P::heightOut), &heightOutEvent,
            &cell<QelReal>(node, P::timeOut), &timeOutEvent, &cell<QelInteger>(node, P::widthOut), &widthOutEvent);
    });
    // These are the function's own decisions, and they stand when, say, only `height` has an
    // event. With `refresh` all three outputs are then forced to true, and with no input event at
    // all they are forced to false.
    setPortEvent(node, P::heightOut, heightOutEvent);
    setPortEvent(node, P::timeOut, timeOutEvent);
    setPortEvent(node, P::widthOut, widthOutEvent);
    // An event on `refresh`, or on none of the inputs, decides every output's event.
    if (refreshEvent || !(heightEvent || timeEvent || widthEvent))
        for (PortRef output : {P::heightOut, P::timeOut, P::widthOut})
            setPortEvent(node, output, refreshEvent);

    if (telemetry == Telemetry::On)
        qelSendNodeExecutionFinished(compositionState, PublishedInputs::identifier);
}

// Follows each cable whatever the outputs' events are, so the downstream inputs receive the
// current values without being triggered. The node's own events are not cleared here. With
// telemetry off, only the values are copied and no message is sent.
void transmitPublishedInputsWithoutEvents(QelCompositionState *compositionState, Telemetry telemetry)
{
    for (const Cable &cable : cablesFrom(kPublishedInputs)) {
        if (telemetry == Telemetry::On)
            transmit(compositionState, cable, false);
        else
            copyValue(cable.typeIndex(), qelGetPortContextData(portContext(compositionState, cable.from)),
                      qelGetPortContextData(portContext(compositionState, cable.to)));
    }
}

}  // namespace qozs

extern "C" {

bool PublishedInputs__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    using P = PublishedInputs;
    // The hit test is made here because `runPublishedInputsNode` would otherwise run, and send its
    // messages, without any event.
    if (!anyEvent(nodeContext(compositionState, kPublishedInputs), {P::refresh, P::height, P::time, P::width}))
        return false;
    runPublishedInputsNode(compositionState, Telemetry::On);
    return true;
}

bool AllowChanges2__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    // Both Allow Changes nodes share this template and the same node-class function; the type
    // argument selects the ports, the identifier and the node context, and so the instance record.
    return allowChangesExecute<AllowChanges2>(compositionState);
}

bool AllowChanges3__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    return allowChangesExecute<AllowChanges3>(compositionState);
}

bool ChangeSpeed__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    NodeContext *node = nodeContext(compositionState, kChangeSpeed);
    bool refreshEvent = portEvent(node, ChangeSpeed::refresh);
    bool timeEvent = portEvent(node, ChangeSpeed::time);
    bool speedEvent = portEvent(node, ChangeSpeed::speed);
    bool resetEvent = portEvent(node, ChangeSpeed::reset);
    if (!(refreshEvent || timeEvent || speedEvent || resetEvent))
        return false;
    qelSendNodeExecutionStarted(compositionState, ChangeSpeed::identifier);

    QelReal time = cell<QelReal>(node, ChangeSpeed::time);
    QelReal speed = cell<QelReal>(node, ChangeSpeed::speed);
    bool changedTimeEvent = false;
    withInstance(compositionState, node, [&](void **instanceCell) {
        qel_time_changeSpeed__nodeInstanceEvent(instanceCell, time, timeEvent, speed, speedEvent, resetEvent,
                                                &cell<QelReal>(node, ChangeSpeed::changedTime), &changedTimeEvent);
    });
    setPortEvent(node, ChangeSpeed::changedTime, changedTimeEvent);
    // Only `refresh` and `time` decide the final event, whatever the function reported. An event
    // on `speed` or `reset` alone still runs the function and can update the record and the
    // output's value, but nothing is carried downstream for it.
    setPortEvent(node, ChangeSpeed::changedTime, refreshEvent || timeEvent);

    qelSendNodeExecutionFinished(compositionState, ChangeSpeed::identifier);
    return true;
}

bool ImageWithShadertoy__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    using S = ImageWithShadertoy;
    NodeContext *node = nodeContext(compositionState, kImageWithShadertoy);
    // The inputs are the ports before the image.
    bool events[S::shaderImage.index()];
    bool isHit = false;
    // The assignment stands before the `||`, so each entry is filled even after a hit. With the
    // operands swapped, the first event would stop the reads and leave later entries
    // uninitialised, though they are used below.
    for (unsigned long portIndex = 0; portIndex < S::shaderImage.index(); ++portIndex)
        isHit = (events[portIndex] = qelGetPortContextEvent(qelGetNodeContextPortContext(node, portIndex))) || isHit;
    if (!isHit)
        return false;
    qelSendNodeExecutionStarted(compositionState, S::identifier);

    auto event = [&](PortRef port) { return events[port.index()]; };
    // This refers to the output port's own cell, which the function overwrites, so the previous
    // image is kept in `oldImage` to be released afterwards.
    QelImage &shaderImage = cell<QelImage>(node, S::shaderImage);
    QelImage oldImage = shaderImage;
    withInstance(compositionState, node, [&](void **instanceCell) {
        qel_image_make_shadertoy__nodeInstanceEvent(
            instanceCell, cell<QelText>(node, S::fragmentShader), event(S::fragmentShader),
            cell<QelReal>(node, S::GlobalTime), cell<QelImage>(node, S::Channel0), cell<QelImage>(node, S::Channel1),
            cell<QelImage>(node, S::Channel2), cell<QelImage>(node, S::Channel3), cell<QelInteger>(node, S::width),
            cell<QelInteger>(node, S::height), cell<QelImageColorDepth>(node, S::colorDepth),
            cell<QelPoint2d>(node, S::mousePosition), cell<QelBoolean>(node, S::mouseIsPressed),
            event(S::mousePosition), event(S::mouseIsPressed), &shaderImage);
    });
    // The port takes its reference to the new image before giving up the old one. If the function
    // left the same image in place, the two calls cancel out.
    QelImage_retain(shaderImage);
    QelImage_release(oldImage);

    // The mouse's events never make a new image an event.
    bool imageEvent = false;
    // The range goes by port index and includes `colorDepth`, so it depends on the mouse ports
    // lying outside it. A hit by the mouse alone still runs the function and stores its image, but
    // the output has no event and `transmitOutputs` sends nothing.
    for (unsigned long portIndex = S::refresh.index(); portIndex <= S::colorDepth.index(); ++portIndex)
        imageEvent = imageEvent || events[portIndex];
    setPortEvent(node, S::shaderImage, imageEvent);

    qelSendNodeExecutionFinished(compositionState, S::identifier);
    return true;
}

bool PublishedOutputs__execute(QelCompositionState *compositionState, uint64_t, uint64_t)
{
    using P = PublishedOutputs;
    // This node has no function to run, so the step only reports whether it was hit and sends no
    // started or finished messages.
    return anyEvent(nodeContext(compositionState, kPublishedOutputs), {P::refresh, P::outputImage, P::gather});
}

void PublishedInputs__transmit(QelCompositionState *compositionState, bool isHit)
{
    // The output events read here are those set by `runPublishedInputsNode`, so the execute step
    // has to come first.
    transmitOutputs(compositionState, isHit, kPublishedInputs);
}

void AllowChanges2__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kAllowChanges2);
}

void AllowChanges3__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kAllowChanges3);
}

void ChangeSpeed__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kChangeSpeed);
}

void ImageWithShadertoy__transmit(QelCompositionState *compositionState, bool isHit)
{
    transmitOutputs(compositionState, isHit, kImageWithShadertoy);
}

void PublishedOutputs__transmit(QelCompositionState *compositionState, bool isHit)
{
    // Being the end of the graph, this node sends published-output messages instead of following
    // cables. Only `outputImage` carries data; `refresh` and `gather` are announced without a
    // summary.
    if (!isHit)
        return;
    using P = PublishedOutputs;
    NodeContext *node = nodeContext(compositionState, kPublishedOutputs);
    if (portEvent(node, P::refresh))
        qelSendPublishedOutputPortsUpdated(compositionState, P::refresh.name(), false, nullptr);
    if (portEvent(node, P::outputImage)) {
        // The summary is made for each image event, without first asking whether a runner wants
        // the data as `transmit` does.
        char *summary = QelImage_getSummary(cell<QelImage>(node, P::outputImage));
        qelSendPublishedOutputPortsUpdated(compositionState, P::outputImage.name(), true, summary);
        free(summary);
    }
    if (portEvent(node, P::gather))
        qelSendPublishedOutputPortsUpdated(compositionState, P::gather.name(), false, nullptr);
    // The events are cleared only after all three ports have been tested, so one pass can announce
    // several of them.
    qelResetNodeContextEvents(node);
}

}  // extern "C"
