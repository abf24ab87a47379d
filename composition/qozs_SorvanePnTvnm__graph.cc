// The registration of qozs_SorvanePnTvnm's graph (the table of
// qozs_SorvanePnTvnm__graph.h) with the node registry, the node contexts, the default
// fragment shader and the composition's module description.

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

const std::string &defaultFragmentShaderJson()
{
    // Built on the first call and kept for the rest of the program, so the c_str() pointer given
    // to the registry does not dangle.
    static const std::string text = [] {
        json_object *json = json_object_new_string(defaultFragmentShader);
        // The returned text belongs to the json object, so it is copied into `result` before
        // json_object_put releases it. The text includes its surrounding quotes, and line breaks
        // become \n escapes.
        std::string result = json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN);
        json_object_put(json);
        return result;
    }();
    return text;
}

}  // namespace

QelCompositionState *makeState()
{
    // The caller owns the state and frees it with qelFreeCompositionState, as withState does for
    // the entry points.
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

PortContext *portContext(QelCompositionState *compositionState, PortRef port)
{
    // A PortRef can only come from the table, so its indexes name a port that exists there:
    // ChangeSpeed::time is node 5, port 1.
    return portContext(compositionState, port.node(), port.index());
}

}  // namespace qozs

using namespace qozs;

// A const at namespace scope has internal linkage by default in C++; the extern declaration in the
// header is what makes this one visible to the runtime.
const char *const qelTopLevelCompositionIdentifier = "Top";

const char *const qozs_SorvanePnTvnm__moduleDetails =
    "{\"title\":\"qoz's Sorvane\",\"description\":\"\",\"version\":\"1.0.1\",\"dependencies\":[\"QelImage\","
    "\"QelInteger\",\"QelReal\",\"qel.event.allowChanges2.QelInteger\",\"qel.event.spinOffEvent2\","
    "\"qel.image.make.shadertoy\",\"qel.in.3.height.time.width.QelInteger.QelReal.QelInteger\","
    "\"qel.out.1.outputImage.QelImage\",\"qel.time.changeSpeed\"],\"node\":{}}";

extern "C" {

void qozs_SorvanePnTvnm__compositionAddNodeMetadata(QelCompositionState *compositionState)
{
    // The order of registration gives a node its index, so it must stay that of `nodes`. All nodes
    // share the same five functions, which tell nodes and ports apart by their arguments.
    for (const NodeDescription &node : nodes) {
        qelAddNodeMetadata(compositionState, node.identifier, qozs_SorvanePnTvnm__compositionCreateContextForNode,
                           qozs_SorvanePnTvnm__compositionSetPortValue, qozs_SorvanePnTvnm__compositionGetPortValue,
                           qozs_SorvanePnTvnm__compositionFireTriggerPortEvent,
                           qozs_SorvanePnTvnm__compositionReleasePortData);
        for (size_t i = 0; i < node.portCount; ++i) {
            const PortDescription &port = node.ports[i];
            // This compares pointers, not text: kDefaultShaderJson is nullptr and marks the
            // fragment shader port, whose JSON is made at run time. An empty initial value passes
            // through unchanged.
            const char *initialValue =
                port.initialValue != kDefaultShaderJson ? port.initialValue : defaultFragmentShaderJson().c_str();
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
    // The array is filled in port order, because portContext() later looks a port up by that
    // index. It is handed to the node context below and not freed here.
    PortContext **portContexts = static_cast<PortContext **>(malloc(node.portCount * sizeof(PortContext *)));
    for (size_t i = 0; i < node.portCount; ++i) {
        const PortDescription &port = node.ports[i];
        // A cell starts zeroed, for example 8 bytes for an integer and 4 for a colour depth.
        // Event-only ports such as `refresh` have cell size 0 and get no cell.
        void *data = port.cellSize ? calloc(1, port.cellSize) : nullptr;
        bool isTrigger = port.direction == Direction::Trigger;
        // Only trigger ports have a queue label in the table, such as
        // "org.qel.composition.PublishedInputsTrigger__spunOff"; for others it is nullptr, so an
        // empty text is passed instead.
        portContexts[i] = qelCreatePortContext(data, isTrigger, isTrigger ? port.triggerQueueLabel : "");
    }
    qelSetNodeContextPortContexts(nodeContext, portContexts, node.portCount);
    return nodeContext;
}

}  // extern "C"
