/*
 * Builds, updates and frees the plain records that hold run-time state for ports and nodes. Both
 * create functions construct the record in zeroed memory and attach the dispatch objects its kind
 * needs; the free functions undo this, and freeing a node also frees the ports installed in it. In
 * between, small accessors read and write the fields without checking pointers or indices. Only
 * the two event ids are atomic, so for the other fields the callers must keep threads apart.
 */
#include "runtime/QelRuntimeContext.hh"

#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// The records are plain memory; an allocation failure cannot be reported to the
// composition, so it ends the process instead of handing out NULL.
void *allocate(size_t size)
{
    // A zero size is raised to one byte because calloc may return NULL for an empty request, which
    // the next test would take for a failure.
    void *block = calloc(1, size ? size : 1);
    if (!block)
        abort();
    return block;
}

}  // namespace

PortContext *qelCreatePortContext(void *data, bool isTrigger, const char *triggerQueueLabel)
{
    // Placement new starts the object's life inside a calloc block, so the record must end with an
    // explicit destructor call and free; delete would not match.
    PortContext *portContext = new (allocate(sizeof(PortContext))) PortContext();
    portContext->event = false;
    portContext->data = data;
    portContext->isDataRetained = false;
    portContext->triggerFunction = nullptr;
    if (isTrigger) {
        portContext->triggerQueue = qel::dispatchQueueCreate(triggerQueueLabel ? triggerQueueLabel : "",
                                                             QelEventLoop_getDispatchInteractiveAttribute());
        // With a value of 1 the first wait passes and a second one blocks until a signal, so the
        // semaphore works as a lock that starts out open.
        portContext->triggerSemaphore = qel::dispatchSemaphoreCreate(1);
    } else {
        portContext->triggerQueue = nullptr;
        portContext->triggerSemaphore = nullptr;
    }
    return portContext;
}

NodeContext *qelCreateNodeContext(bool hasInstanceData, bool isComposition, unsigned long outputEventCount)
{
    NodeContext *nodeContext = new (allocate(sizeof(NodeContext))) NodeContext();
    nodeContext->portContexts = nullptr;
    nodeContext->portContextCount = 0;
    nodeContext->instanceData = hasInstanceData ? allocate(sizeof(void *)) : nullptr;
    nodeContext->semaphore = qel::dispatchSemaphoreCreate(1);
    nodeContext->claimingEventId.store(0);
    nodeContext->executingEventId.store(0);
    if (isComposition) {
        nodeContext->executingGroup = qel::dispatchGroupCreate();
        // The pointer also marks a composition context: even for a count of 0 it is non-null, and
        // qelEnsureNodeContextOutputEventCount relies on that.
        nodeContext->outputEvents = static_cast<bool *>(allocate(outputEventCount * sizeof(bool)));
        nodeContext->outputEventCount = outputEventCount;
    } else {
        nodeContext->executingGroup = nullptr;
        nodeContext->outputEvents = nullptr;
        nodeContext->outputEventCount = 0;
    }
    return nodeContext;
}

void qelFreePortContext(PortContext *portContext)
{
    // For an event-only port data is null and free does nothing. A retained cell is left for
    // whoever kept its pointer.
    if (!portContext->isDataRetained)
        free(portContext->data);
    if (portContext->triggerQueue)
        qel::dispatchRelease(portContext->triggerQueue);
    if (portContext->triggerSemaphore)
        qel::dispatchRelease(portContext->triggerSemaphore);
    portContext->~PortContext();
    free(portContext);
}

void qelFreeNodeContext(NodeContext *nodeContext)
{
    // The entries go before the array that points to them. If no array was installed, the count is
    // still 0 and both the loop and the free do nothing.
    for (size_t i = 0; i < nodeContext->portContextCount; ++i)
        qelFreePortContext(nodeContext->portContexts[i]);
    free(nodeContext->portContexts);
    free(nodeContext->instanceData);
    if (nodeContext->semaphore)
        qel::dispatchRelease(nodeContext->semaphore);
    if (nodeContext->executingGroup)
        qel::dispatchRelease(nodeContext->executingGroup);
    free(nodeContext->outputEvents);
    nodeContext->~NodeContext();
    free(nodeContext);
}

void qelSetPortContextEvent(PortContext *portContext, bool event)
{
    portContext->event = event;
}

bool qelGetPortContextEvent(PortContext *portContext)
{
    return portContext->event;
}

void qelSetPortContextData(PortContext *portContext, void *data)
{
    portContext->data = data;
}

void *qelGetPortContextData(PortContext *portContext)
{
    return portContext->data;
}

void qelRetainPortContextData(PortContext *portContext)
{
    portContext->isDataRetained = true;
}

qel::DispatchQueue *qelGetPortContextTriggerQueue(PortContext *portContext)
{
    return portContext->triggerQueue;
}

qel::DispatchSemaphore *qelGetPortContextTriggerSemaphore(PortContext *portContext)
{
    return portContext->triggerSemaphore;
}

void qelSetPortContextTriggerFunction(PortContext *portContext, void *function)
{
    portContext->triggerFunction = function;
}

void *qelGetPortContextTriggerFunction(PortContext *portContext)
{
    return portContext->triggerFunction;
}

void qelSetNodeContextPortContexts(NodeContext *nodeContext, PortContext **portContexts, unsigned long count)
{
    nodeContext->portContexts = portContexts;
    nodeContext->portContextCount = count;
}

PortContext *qelGetNodeContextPortContext(NodeContext *nodeContext, unsigned long index)
{
    return nodeContext->portContexts[index];
}

void qelSetNodeContextInstanceData(NodeContext *nodeContext, void *instanceData)
{
    // Handing back the cell the context already holds keeps it.
    if (nodeContext->instanceData != instanceData)
        free(nodeContext->instanceData);
    nodeContext->instanceData = instanceData;
}

void *qelGetNodeContextInstanceData(NodeContext *nodeContext)
{
    return nodeContext->instanceData;
}

qel::DispatchSemaphore *qelGetNodeContextSemaphore(NodeContext *nodeContext)
{
    return nodeContext->semaphore;
}

void qelSetNodeContextClaimingEventId(NodeContext *nodeContext, uint64_t claimingEventId)
{
    nodeContext->claimingEventId.store(claimingEventId);
}

uint64_t qelGetNodeContextClaimingEventId(NodeContext *nodeContext)
{
    return nodeContext->claimingEventId.load();
}

qel::DispatchGroup *qelGetNodeContextExecutingGroup(NodeContext *nodeContext)
{
    return nodeContext->executingGroup;
}

void qelSetNodeContextExecutingEventId(NodeContext *nodeContext, uint64_t executingEventId)
{
    nodeContext->executingEventId.store(executingEventId);
}

uint64_t qelGetNodeContextExecutingEventId(NodeContext *nodeContext)
{
    return nodeContext->executingEventId.load();
}

void qelSetNodeContextOutputEvent(NodeContext *nodeContext, unsigned long index, bool event)
{
    nodeContext->outputEvents[index] = event;
}

bool qelGetNodeContextOutputEvent(NodeContext *nodeContext, unsigned long index)
{
    return nodeContext->outputEvents[index];
}

void qelResetNodeContextEvents(NodeContext *nodeContext)
{
    // Only the port flags are cleared; the output-event flags and both event ids keep their
    // values.
    for (size_t i = 0; i < nodeContext->portContextCount; ++i)
        nodeContext->portContexts[i]->event = false;
}

void qelEnsureNodeContextOutputEventCount(NodeContext *nodeContext, size_t count)
{
    // Null flags mean an ordinary node, which has none to grow. The block never shrinks: with 2
    // flags, a count of 1 or 2 returns here.
    if (!nodeContext->outputEvents || count <= nodeContext->outputEventCount)
        return;
    bool *flags = static_cast<bool *>(allocate(count * sizeof(bool)));
    // The copy must come before the free. Growing from 2 to 5 keeps flags 0 and 1, and the zeroed
    // tail leaves flags 2 to 4 false. No lock is taken, so no other thread may use the flags
    // during the swap.
    memcpy(flags, nodeContext->outputEvents, nodeContext->outputEventCount * sizeof(bool));
    free(nodeContext->outputEvents);
    nodeContext->outputEvents = flags;
    nodeContext->outputEventCount = count;
}
