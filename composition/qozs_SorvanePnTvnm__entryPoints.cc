// The entry points of qozs_SorvanePnTvnm, which the runtime finds by name: the lifecycle
// (set-up, clean-up, instance init and fini, trigger start and stop) and the runner link's
// functions (published ports, their values, setting and firing them, setting any port).
// Each makes its own composition state for the top-level composition and frees it again.

#include "composition/qozs_SorvanePnTvnm.h"

#include "platform/QelExport.h"

#include <stdint.h>

#include <array>

using namespace qozs;

namespace {

// One column of the published ports' table: their names, type names or details.
template <size_t N, typename Field>
constexpr std::array<const char *, N> column(const PublishedPort (&publishedPorts)[N], Field field)
{
    // Runs at compile time for the constexpr tables below. Entry i of the result describes record
    // i of the port table, so names, types and details read at the same index belong to the same
    // port.
    std::array<const char *, N> texts{};
    for (size_t i = 0; i < N; ++i)
        texts[i] = field(publishedPorts[i]);
    return texts;
}

constexpr auto nameOf = [](const PublishedPort &port) { return port.name(); };
constexpr auto typeNameOf = [](const PublishedPort &port) { return port.typeName(); };
constexpr auto detailsOf = [](const PublishedPort &port) { return port.details; };

// These arrays have static storage, so the pointers the getters return stay valid while the
// program is loaded and need no freeing. For the inputs, the names are height, time, width and the
// types QelInteger, QelReal, QelInteger, in that order.
constexpr auto publishedInputNames = column(publishedInputPorts, nameOf);
constexpr auto publishedInputTypes = column(publishedInputPorts, typeNameOf);
constexpr auto publishedInputDetails = column(publishedInputPorts, detailsOf);
constexpr auto publishedOutputNames = column(publishedOutputPorts, nameOf);
constexpr auto publishedOutputTypes = column(publishedOutputPorts, typeNameOf);
constexpr auto publishedOutputDetails = column(publishedOutputPorts, detailsOf);

// The runner reads these arrays and changes nothing in them.
template <size_t N>
char **published(const std::array<const char *, N> &array)
{
    // The arrays are const objects, so the cast only fits the runner's signature; writing through
    // the result would be undefined behaviour. No nullptr ends an array, so a reader takes its
    // length from the matching count function.
    return const_cast<char **>(array.data());
}

// Calls `call` with a new state for the top-level composition, then frees the state.
template <typename Call>
auto withState(Call call)
{
    // The destructor runs after the return expression has been evaluated, so one path serves calls
    // that return a value and calls that return nothing. `call` must not keep the state's pointer,
    // which is dead once withState returns.
    struct Freed {
        QelCompositionState *state;
        ~Freed() { qelFreeCompositionState(state); }
    } state{makeState()};
    return call(state.state);
}

// The value of the port a published port stands for; nullptr for a name that is none.
char *publishedPortValue(Records<PublishedPort> publishedPorts, const char *name, bool isInterprocess)
{
    // The name is looked up before any state is made, so an unknown name costs only the search.
    // Matching is exact: "height" is found, "Height" gives nullptr.
    const PublishedPort *publishedPort = publishedPortNamed(publishedPorts, name);
    if (!publishedPort)
        return nullptr;
    return withState([&](QelCompositionState *compositionState) {
        // The published name is turned into the full port identifier, for example "height" into
        // "PublishedInputs__height" and "outputImage" into "PublishedOutputs__outputImage". A
        // published output is therefore read from an input port of the node that gathers it.
        return qelGetInputPortString(compositionState, publishedPort->port.identifier(), isInterprocess);
    });
}

}  // namespace

QEL_C_BEGIN

void qelSetup(void)
{
    withState([](QelCompositionState *compositionState) {
        // The nodes and ports have to be registered first, because the steps below reach port
        // values through the registry by identifier.
        qozs_SorvanePnTvnm__compositionAddNodeMetadata(compositionState);
        qelInitContextForTopLevelComposition(compositionState, true, 1);
        // Each input is set to the empty text with isCompositionRunning false. The data-only
        // transmission that follows then carries the three values downstream without events.
        for (const PublishedPort &input : publishedInputPorts)
            qozs_SorvanePnTvnm__compositionSetPublishedInputPortValue(compositionState, input.name(), "", false);
        qozs_SorvanePnTvnm__compositionPerformDataOnlyTransmissions(compositionState);
        // Firing a trigger port calls whatever function its port context holds, so both trigger
        // ports get theirs here, before set-up ends.
        qelSetPortContextTriggerFunction(
            portContext(compositionState, PublishedInputsTrigger::spunOff),
            reinterpret_cast<void *>(Top__qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff));
        qelSetPortContextTriggerFunction(
            portContext(compositionState, ManuallyFirableTrigger::spunOff),
            reinterpret_cast<void *>(Top__qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff));
    });
}

void qelCleanup(void)
{
    withState([](QelCompositionState *compositionState) { qelFiniContextForTopLevelComposition(compositionState); });
}

void qelInstanceInit(void)
{
    withState([](QelCompositionState *compositionState) { qozs_SorvanePnTvnm__nodeInstanceInit(compositionState); });
}

void qelInstanceFini(void)
{
    withState([](QelCompositionState *compositionState) {
        qozs_SorvanePnTvnm__nodeInstanceFini(compositionState, nullptr);
    });
}

void qelInstanceTriggerStart(void)
{
    withState([](QelCompositionState *compositionState) {
        qozs_SorvanePnTvnm__nodeInstanceTriggerStart(compositionState, nullptr);
    });
}

void qelInstanceTriggerStop(void)
{
    withState([](QelCompositionState *compositionState) {
        qozs_SorvanePnTvnm__nodeInstanceTriggerStop(compositionState, nullptr);
    });
}

void qelSetInputPortValue(const char *portIdentifier, const char *valueAsString)
{
    withState([&](QelCompositionState *compositionState) {
        // This takes a full port identifier such as "ChangeSpeed__speed", not a published name.
        // The five flags are, in order, lockNode, propagate, reportTelemetry, dropOldValue and
        // storeNewValue.
        qozs_SorvanePnTvnm__compositionSetPortValue(compositionState, portIdentifier, valueAsString, true, true, true,
                                                    true, true);
    });
}

int getPublishedInputPortCount(void)
{
    // This is 3, the length of the name, type and details arrays for inputs.
    return (int)countOf(publishedInputPorts);
}

int getPublishedOutputPortCount(void)
{
    return (int)countOf(publishedOutputPorts);
}

char **getPublishedInputPortNames(void)
{
    return published(publishedInputNames);
}

char **getPublishedOutputPortNames(void)
{
    return published(publishedOutputNames);
}

char **getPublishedInputPortTypes(void)
{
    return published(publishedInputTypes);
}

char **getPublishedOutputPortTypes(void)
{
    return published(publishedOutputTypes);
}

char **getPublishedInputPortDetails(void)
{
    return published(publishedInputDetails);
}

char **getPublishedOutputPortDetails(void)
{
    return published(publishedOutputDetails);
}

char *getPublishedInputPortValue(const char *publishedInputName, bool isInterprocess)
{
    return publishedPortValue(publishedInputPorts, publishedInputName, isInterprocess);
}

char *getPublishedOutputPortValue(const char *publishedOutputName, bool isInterprocess)
{
    return publishedPortValue(publishedOutputPorts, publishedOutputName, isInterprocess);
}

void setPublishedInputPortValue(const char *publishedInputName, const char *valueAsString)
{
    withState([&](QelCompositionState *compositionState) {
        // The last argument says that the composition is running, unlike the same call in
        // qelSetup, which passes false.
        qozs_SorvanePnTvnm__compositionSetPublishedInputPortValue(compositionState, publishedInputName, valueAsString,
                                                                  true);
    });
}

void firePublishedInputPortEvent(const char *const *publishedInputNames, uint32_t count)
{
    withState([&](QelCompositionState *compositionState) {
        // This comes first because it takes the event id and holds the trigger node and the
        // published-input node, so the port flags below are set while this event owns them.
        preparePublishedInputEvent(compositionState);
        // Names that match no input are skipped, and a repeated name only sets the same flag
        // again. With {"width", "depth"}, width alone is marked.
        for (uint32_t i = 0; i < count; ++i)
            if (const PublishedPort *input = publishedPortNamed(publishedInputPorts, publishedInputNames[i]))
                qelSetPortContextEvent(portContext(compositionState, input->port), true);
        // The trigger is called once whatever the count, so three names make one event with three
        // marked ports. It is called even when count is 0, since the trigger worker is what lets
        // the held nodes go.
        callTriggerFunction(compositionState, PublishedInputsTrigger::spunOff);
    });
}

QEL_C_END
