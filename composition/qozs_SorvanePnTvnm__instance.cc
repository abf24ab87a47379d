// The instance lifecycle of qozs_SorvanePnTvnm: the instance records of its four stateful
// nodes, made and finished with the live-edit checks, and the claim passes with which
// triggers start and stop.

#include "composition/qozs_SorvanePnTvnm.h"

#include "node/QelNodeClasses.h"
#include "platform/QelHeap.h"
#include "platform/QelLog.h"
#include "type/QelText.h"

#include <json-c/json.h>

#include <stdlib.h>

using namespace qozs;

namespace {

// The stateful nodes, in the order every step here visits them.
const uint64_t statefulNodes[] = {kImageWithShadertoy, kChangeSpeed, kAllowChanges3, kAllowChanges2};

void *initInstance(QelCompositionState *compositionState, uint64_t nodeIndex)
{
    void *instance = nullptr;
    withStateCurrent(compositionState, [&] {
        switch (nodeIndex) {
            case kImageWithShadertoy: {
                QelText fragmentShader = *static_cast<QelText *>(
                    qelGetPortContextData(portContext(compositionState, ImageWithShadertoy::fragmentShader)));
                instance = qel_image_make_shadertoy__nodeInstanceInit(fragmentShader);
                break;
            }
            case kChangeSpeed:
                instance = qel_time_changeSpeed__nodeInstanceInit();
                break;
            default:
                instance = qel_event_allowChanges2_QelInteger__nodeInstanceInit();
                break;
        }
    });
    return instance;
}

void finiInstance(QelCompositionState *compositionState, uint64_t nodeIndex, void *instanceCell)
{
    withStateCurrent(compositionState, [&] {
        switch (nodeIndex) {
            case kImageWithShadertoy:
                qel_image_make_shadertoy__nodeInstanceFini(instanceCell);
                break;
            case kChangeSpeed:
                qel_time_changeSpeed__nodeInstanceFini(instanceCell);
                break;
            default:
                qel_event_allowChanges2_QelInteger__nodeInstanceFini(instanceCell);
                break;
        }
    });
}

// Claims every node, in ascending order, under a new event id, then lets them all go: it
// returns once every node has been free at least once since the call.
void claimAndReleaseAllNodes(QelCompositionState *compositionState)
{
    uint64_t eventId = qelGetNextEventId(compositionState);
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex)
        qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, nodeIndex, eventId, true);
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex)
        releaseNode(compositionState, nodeIndex);
}

}  // namespace

extern "C" {

int qozs_SorvanePnTvnm__nodeInstanceInit(QelCompositionState *compositionState)
{
    for (uint64_t nodeIndex : statefulNodes) {
        const char *identifier = nodes[nodeIndex].identifier;
        json_object *entry = nullptr;
        if (!qelIsNodeBeingAddedOrReplaced(compositionState, identifier, &entry))
            continue;
        NodeContext *node = nodeContext(compositionState, nodeIndex);
        if (QelIsDebugEnabled())
            QelLog("qozs_SorvanePnTvnm", __LINE__, __func__, "Instance init %s", identifier);
        void *instance = initInstance(compositionState, nodeIndex);

        void **instanceCell = static_cast<void **>(malloc(sizeof(void *)));
        *instanceCell = instance;
        qelSetNodeContextInstanceData(node, instanceCell);
        QelRetain(*instanceCell);
        json_object_put(entry);
    }
    return 0;
}

void qozs_SorvanePnTvnm__nodeInstanceFini(QelCompositionState *compositionState, void *)
{
    for (uint64_t nodeIndex : statefulNodes) {
        const char *identifier = nodes[nodeIndex].identifier;
        json_object *entry = nullptr;
        if (!qelIsNodeBeingRemovedOrReplaced(compositionState, identifier, &entry))
            continue;
        NodeContext *node = nodeContext(compositionState, nodeIndex);
        void **instanceCell = static_cast<void **>(qelGetNodeContextInstanceData(node));
        void *instance = *instanceCell;
        if (QelIsDebugEnabled())
            QelLog("qozs_SorvanePnTvnm", __LINE__, __func__, "Instance fini %s", identifier);
        finiInstance(compositionState, nodeIndex, instanceCell);

        // The node context gives up its reference, whether or not the fini replaced the
        // record in the cell.
        void *current = *instanceCell;
        QelRetain(current);
        QelRelease(instance);
        QelRelease(current);
        json_object_put(entry);
    }
}

void qozs_SorvanePnTvnm__nodeInstanceTriggerStart(QelCompositionState *compositionState, void *)
{
    claimAndReleaseAllNodes(compositionState);
}

void qozs_SorvanePnTvnm__nodeInstanceTriggerStop(QelCompositionState *compositionState, void *)
{
    claimAndReleaseAllNodes(compositionState);
    QelDispatchGroup_wait(qelGetTriggerWorkersScheduled(compositionState), qel::kDispatchTimeForever);
    // Chain workers of the events awaited above may still hold nodes.
    claimAndReleaseAllNodes(compositionState);
}

}  // extern "C"
