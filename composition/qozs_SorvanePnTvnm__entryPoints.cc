// The entry points of qozs_SorvanePnTvnm, which the runtime finds by name: the lifecycle
// (set-up, clean-up, instance init and fini, trigger start and stop) and the runner link's
// functions (published ports, their values, setting and firing them, setting any port).
// Each makes its own composition state for the top-level composition and frees it again.

#include "composition/qozs_SorvanePnTvnm.h"

#include "platform/QelExport.h"

#include <stdint.h>
#include <string.h>

using namespace qozs;

namespace {

const char *const publishedInputNames[] = {"height", "time", "width"};
const char *const publishedInputTypes[] = {"QelInteger", "QelReal", "QelInteger"};
const char *const publishedInputDetails[] = {"{}", "{}", "{}"};
const char *const publishedOutputNames[] = {"outputImage"};
const char *const publishedOutputTypes[] = {"QelImage"};
const char *const publishedOutputDetails[] = {"{}"};

// The runner reads these arrays and changes nothing in them.
char **published(const char *const *array)
{
    return const_cast<char **>(array);
}

// Calls `call` with a new state for the top-level composition, then frees the state.
template <typename Call>
auto withState(Call call)
{
    struct Freed {
        QelCompositionState *state;
        ~Freed() { qelFreeCompositionState(state); }
    } state{makeState()};
    return call(state.state);
}

}  // namespace

QEL_C_BEGIN

void qelSetup(void)
{
    withState([](QelCompositionState *compositionState) {
        qozs_SorvanePnTvnm__compositionAddNodeMetadata(compositionState);
        qelInitContextForTopLevelComposition(compositionState, true, 1);
        for (const char *name : publishedInputNames)
            qozs_SorvanePnTvnm__compositionSetPublishedInputPortValue(compositionState, name, "", false);
        qozs_SorvanePnTvnm__compositionPerformDataOnlyTransmissions(compositionState);
        qelSetPortContextTriggerFunction(
            portContext(compositionState, kPublishedInputsTrigger, port::spunOff),
            reinterpret_cast<void *>(Top__qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff));
        qelSetPortContextTriggerFunction(
            portContext(compositionState, kManuallyFirableTrigger, port::spunOff),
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
        qozs_SorvanePnTvnm__compositionSetPortValue(compositionState, portIdentifier, valueAsString, true, true, true,
                                                    true, true);
    });
}

int getPublishedInputPortCount(void)
{
    return 3;
}

int getPublishedOutputPortCount(void)
{
    return 1;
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
    unsigned long portIndex = publishedInputPortIndex(publishedInputName);
    if (!portIndex)
        return nullptr;
    const char *portIdentifier = nodes[kPublishedInputs].ports[portIndex].identifier;
    return withState([&](QelCompositionState *compositionState) {
        return qelGetInputPortString(compositionState, portIdentifier, isInterprocess);
    });
}

char *getPublishedOutputPortValue(const char *publishedOutputName, bool isInterprocess)
{
    if (!publishedOutputName || strcmp(publishedOutputName, "outputImage") != 0)
        return nullptr;
    return withState([&](QelCompositionState *compositionState) {
        return qelGetInputPortString(compositionState, "PublishedOutputs__outputImage", isInterprocess);
    });
}

void setPublishedInputPortValue(const char *publishedInputName, const char *valueAsString)
{
    withState([&](QelCompositionState *compositionState) {
        qozs_SorvanePnTvnm__compositionSetPublishedInputPortValue(compositionState, publishedInputName, valueAsString,
                                                                  true);
    });
}

void firePublishedInputPortEvent(const char *const *publishedInputNames, uint32_t count)
{
    withState([&](QelCompositionState *compositionState) {
        preparePublishedInputEvent(compositionState);
        NodeContext *publishedInputs = nodeContext(compositionState, kPublishedInputs);
        for (uint32_t i = 0; i < count; ++i)
            if (unsigned long portIndex = publishedInputPortIndex(publishedInputNames[i]))
                qelSetPortContextEvent(qelGetNodeContextPortContext(publishedInputs, portIndex), true);
        callTriggerFunction(compositionState, kPublishedInputsTrigger);
    });
}

QEL_C_END
