// The graph of qozs_SorvanePnTvnm as data, its registration with the node registry, the
// node contexts, and the composition's module description.

#include "composition/qozs_SorvanePnTvnm.h"

#include "platform/QelExport.h"
#include "platform/QelLog.h"

#include <json-c/json.h>

#include <stdlib.h>

#include <string>

namespace qozs {

// The default fragment shader: an animated colour field. For the pixel whose centre is
// gl_FragCoord.xy, with uv = gl_FragCoord.xy / iResolution.xy, the colour is
//     red   = uv.x
//     green = uv.y
//     blue  = 0.5 + 0.5 * sin(iGlobalTime)
//     alpha = 1
// so red grows from left to right, green from bottom to top, and blue pulses with time.
const char *const defaultFragmentShader =
    "// An animated colour field: red across, green up, blue pulsing with time.\n"
    "void main()\n"
    "{\n"
    "    vec2 uv = gl_FragCoord.xy / iResolution.xy;\n"
    "    gl_FragColor = vec4(uv.x, uv.y, 0.5 + 0.5 * sin(iGlobalTime), 1.0);\n"
    "}\n";

namespace {

constexpr size_t kCell = 8;  // every data cell but the colour depth's

const PortDescription publishedInputsTriggerPorts[] = {
    {"refresh", "PublishedInputsTrigger__refresh", kTypeEventOnly, "", 0, nullptr},
    {"fire", "PublishedInputsTrigger__fire", kTypeEventOnly, "", 0, nullptr},
    {"spunOff", "PublishedInputsTrigger__spunOff", kTypeEventOnly, "", 0,
     "org.qel.composition.PublishedInputsTrigger__spunOff"},
};

const PortDescription publishedInputsPorts[] = {
    {"refresh", "PublishedInputs__refresh", kTypeEventOnly, "", 0, nullptr},
    {"height", "PublishedInputs__height", kTypeInteger, "", kCell, nullptr},
    {"time", "PublishedInputs__time", kTypeReal, "", kCell, nullptr},
    {"width", "PublishedInputs__width", kTypeInteger, "", kCell, nullptr},
    {"heightOut", "PublishedInputs__heightOut", kTypeInteger, "", kCell, nullptr},
    {"timeOut", "PublishedInputs__timeOut", kTypeReal, "", kCell, nullptr},
    {"widthOut", "PublishedInputs__widthOut", kTypeInteger, "", kCell, nullptr},
};

const PortDescription manuallyFirableTriggerPorts[] = {
    {"refresh", "ManuallyFirableTrigger__refresh", kTypeEventOnly, "", 0, nullptr},
    {"fire", "ManuallyFirableTrigger__fire", kTypeEventOnly, "", 0, nullptr},
    {"spunOff", "ManuallyFirableTrigger__spunOff", kTypeEventOnly, "", 0,
     "org.qel.composition.ManuallyFirableTrigger__spunOff"},
};

const PortDescription allowChanges2Ports[] = {
    {"refresh", "AllowChanges2__refresh", kTypeEventOnly, "", 0, nullptr},
    {"value", "AllowChanges2__value", kTypeInteger, "", kCell, nullptr},
    {"changedValue", "AllowChanges2__changedValue", kTypeInteger, "", kCell, nullptr},
};

const PortDescription allowChanges3Ports[] = {
    {"refresh", "AllowChanges3__refresh", kTypeEventOnly, "", 0, nullptr},
    {"value", "AllowChanges3__value", kTypeInteger, "", kCell, nullptr},
    {"changedValue", "AllowChanges3__changedValue", kTypeInteger, "", kCell, nullptr},
};

const PortDescription changeSpeedPorts[] = {
    {"refresh", "ChangeSpeed__refresh", kTypeEventOnly, "", 0, nullptr},
    {"time", "ChangeSpeed__time", kTypeReal, "", kCell, nullptr},
    {"speed", "ChangeSpeed__speed", kTypeReal, "0.050000000000000003", kCell, nullptr},
    {"reset", "ChangeSpeed__reset", kTypeEventOnly, "", 0, nullptr},
    {"changedTime", "ChangeSpeed__changedTime", kTypeReal, "", kCell, nullptr},
};

// The fragment shader's initial value is the JSON string of the default shader, made at
// registration (nullptr here).
const PortDescription imageWithShadertoyPorts[] = {
    {"refresh", "ImageWithShadertoy__refresh", kTypeEventOnly, "", 0, nullptr},
    {"fragmentShader", "ImageWithShadertoy__fragmentShader", kTypeText, nullptr, kCell, nullptr},
    {"GlobalTime", "ImageWithShadertoy__GlobalTime", kTypeReal, "", kCell, nullptr},
    {"Channel0", "ImageWithShadertoy__Channel0", kTypeImage, "", kCell, nullptr},
    {"Channel1", "ImageWithShadertoy__Channel1", kTypeImage, "", kCell, nullptr},
    {"Channel2", "ImageWithShadertoy__Channel2", kTypeImage, "", kCell, nullptr},
    {"Channel3", "ImageWithShadertoy__Channel3", kTypeImage, "", kCell, nullptr},
    {"width", "ImageWithShadertoy__width", kTypeInteger, "640", kCell, nullptr},
    {"height", "ImageWithShadertoy__height", kTypeInteger, "480", kCell, nullptr},
    {"colorDepth", "ImageWithShadertoy__colorDepth", kTypeImageColorDepth, "\"8bpc\"", 4, nullptr},
    {"mousePosition", "ImageWithShadertoy__mousePosition", kTypePoint2d, "{\"x\":0,\"y\":0}", kCell, nullptr},
    {"mouseIsPressed", "ImageWithShadertoy__mouseIsPressed", kTypeBoolean, "false", kCell, nullptr},
    {"shaderImage", "ImageWithShadertoy__shaderImage", kTypeImage, "", kCell, nullptr},
};

const PortDescription publishedOutputsPorts[] = {
    {"refresh", "PublishedOutputs__refresh", kTypeEventOnly, "", 0, nullptr},
    {"outputImage", "PublishedOutputs__outputImage", kTypeImage, "", kCell, nullptr},
    {"gather", "PublishedOutputs__gather", kTypeEventOnly, "", 0, nullptr},
};

template <size_t N>
constexpr NodeDescription node(const char *identifier, bool hasInstanceData, const PortDescription (&ports)[N])
{
    return {identifier, hasInstanceData, ports, N};
}

const std::string &defaultFragmentShaderJson()
{
    static const std::string text = [] {
        json_object *json = json_object_new_string(defaultFragmentShader);
        std::string result = json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN);
        json_object_put(json);
        return result;
    }();
    return text;
}

}  // namespace

const NodeDescription nodes[kNodeCount] = {
    node("PublishedInputsTrigger", false, publishedInputsTriggerPorts),
    node("PublishedInputs", false, publishedInputsPorts),
    node("ManuallyFirableTrigger", false, manuallyFirableTriggerPorts),
    node("AllowChanges2", true, allowChanges2Ports),
    node("AllowChanges3", true, allowChanges3Ports),
    node("ChangeSpeed", true, changeSpeedPorts),
    node("ImageWithShadertoy", true, imageWithShadertoyPorts),
    node("PublishedOutputs", false, publishedOutputsPorts),
};

QelCompositionState *makeState()
{
    return qelCreateCompositionState(qelRuntimeState, topLevelIdentifier);
}

NodeContext *nodeContext(QelCompositionState *compositionState, uint64_t nodeIndex)
{
    return qelGetNodeContext(compositionState, nodeIndex);
}

PortContext *portContext(QelCompositionState *compositionState, uint64_t nodeIndex, unsigned long portIndex)
{
    return qelGetNodeContextPortContext(qelGetNodeContext(compositionState, nodeIndex), portIndex);
}

}  // namespace qozs

using namespace qozs;

const char *const qelTopLevelCompositionIdentifier = "Top";

const char *const qozs_SorvanePnTvnm__moduleDetails =
    "{\"title\":\"qoz's Sorvane\",\"description\":\"\",\"version\":\"1.0.1\",\"dependencies\":[\"QelImage\","
    "\"QelInteger\",\"QelReal\",\"qel.event.allowChanges2.QelInteger\",\"qel.event.spinOffEvent2\","
    "\"qel.image.make.shadertoy\",\"qel.in.3.height.time.width.QelInteger.QelReal.QelInteger\","
    "\"qel.out.1.outputImage.QelImage\",\"qel.time.changeSpeed\"],\"node\":{}}";

extern "C" {

void qozs_SorvanePnTvnm__compositionAddNodeMetadata(QelCompositionState *compositionState)
{
    for (const NodeDescription &node : nodes) {
        qelAddNodeMetadata(compositionState, node.identifier, qozs_SorvanePnTvnm__compositionCreateContextForNode,
                           qozs_SorvanePnTvnm__compositionSetPortValue, qozs_SorvanePnTvnm__compositionGetPortValue,
                           qozs_SorvanePnTvnm__compositionFireTriggerPortEvent,
                           qozs_SorvanePnTvnm__compositionReleasePortData);
        for (size_t i = 0; i < node.portCount; ++i) {
            const PortDescription &port = node.ports[i];
            const char *initialValue = port.initialValue ? port.initialValue : defaultFragmentShaderJson().c_str();
            qelAddPortMetadata(compositionState, port.identifier, port.name, port.typeIndex, initialValue);
        }
    }
}

NodeContext *qozs_SorvanePnTvnm__compositionCreateContextForNode(uint64_t nodeIndex)
{
    if (nodeIndex >= kNodeCount)
        return nullptr;
    const NodeDescription &node = nodes[nodeIndex];
    NodeContext *nodeContext = qelCreateNodeContext(node.hasInstanceData, false, 0);
    PortContext **portContexts = static_cast<PortContext **>(malloc(node.portCount * sizeof(PortContext *)));
    for (size_t i = 0; i < node.portCount; ++i) {
        const PortDescription &port = node.ports[i];
        void *data = port.cellSize ? calloc(1, port.cellSize) : nullptr;
        bool isTrigger = port.triggerQueueLabel != nullptr;
        portContexts[i] = qelCreatePortContext(data, isTrigger, isTrigger ? port.triggerQueueLabel : "");
    }
    qelSetNodeContextPortContexts(nodeContext, portContexts, node.portCount);
    return nodeContext;
}

}  // extern "C"
