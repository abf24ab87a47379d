#pragma once

// The run-time records of nodes and ports. A NodeContext stands for one node, or for a
// whole composition (a composition context); a PortContext for one port. The compiled
// composition makes them, the node registry keeps and frees them.
//
// Data cells and instance-data cells are plain heap blocks from the C allocator (malloc,
// calloc): the records free them with `free`. The values held inside cells are never
// touched here: port values go back through the composition's release function, instance
// data through its instance fini.

#include "platform/QelExport.h"
#include "platform/QelHandles.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct PortContext {
    bool event;                           // the port has an event in the event now processed
    void *data;                           // the port's data cell; NULL for an event-only port
    bool isDataRetained;                  // the cell outlives this record (set once, never cleared)
    qel::DispatchQueue *triggerQueue;     // trigger ports: where the trigger's workers run
    qel::DispatchSemaphore *triggerSemaphore;  // trigger ports: initial value 1
    void *triggerFunction;                // trigger ports: installed by the composition
};

struct NodeContext {
    PortContext **portContexts;           // owned, with every entry, in port order
    size_t portContextCount;
    void *instanceData;                   // owned cell one pointer wide, or NULL
    qel::DispatchSemaphore *semaphore;    // the node's claim lock, initial value 1
    // Claimers read it without holding the claim while the holder writes it.
    std::atomic<uint64_t> claimingEventId;  // 0 when no event holds the node
    qel::DispatchGroup *executingGroup;   // composition contexts only
    std::atomic<uint64_t> executingEventId;  // composition contexts only
    bool *outputEvents;                   // composition contexts only: one flag per published output
    size_t outputEventCount;              // number of flags in outputEvents
};

QEL_C_BEGIN

// `data`: the port's data cell (NULL for an event-only port), owned by the new record.
// A trigger port gets a serial queue with the given label and a semaphore of value 1;
// for other ports the label is ignored.
PortContext *qelCreatePortContext(void *data, bool isTrigger, const char *triggerQueueLabel);
// A new node context with a claim semaphore of value 1. With `hasInstanceData`, an
// instance-data cell holding NULL. A composition context also gets an executing group and
// `outputEventCount` cleared output-event flags; for others the count is ignored.
NodeContext *qelCreateNodeContext(bool hasInstanceData, bool isComposition, unsigned long outputEventCount);
// Frees the data cell unless it is retained, the trigger queue and semaphore, and the record.
void qelFreePortContext(PortContext *portContext);
// Frees every port context, the array, the instance-data cell (not the value in it), the
// semaphore, the group, the output-event flags and the record.
void qelFreeNodeContext(NodeContext *nodeContext);

// Accessors: they do not check their arguments; an index must be below its count.
void qelSetPortContextEvent(PortContext *portContext, bool event);
bool qelGetPortContextEvent(PortContext *portContext);
// Replaces the cell pointer; the earlier cell is not freed.
void qelSetPortContextData(PortContext *portContext, void *data);
void *qelGetPortContextData(PortContext *portContext);
// Marks the data cell as outliving the record.
void qelRetainPortContextData(PortContext *portContext);
// A trigger port's queue and semaphore; NULL for other ports.
QelDispatchQueue *qelGetPortContextTriggerQueue(PortContext *portContext);
QelDispatchSemaphore *qelGetPortContextTriggerSemaphore(PortContext *portContext);
void qelSetPortContextTriggerFunction(PortContext *portContext, void *function);
void *qelGetPortContextTriggerFunction(PortContext *portContext);
// Takes ownership of the array (allocated with malloc) and of its entries. Called once,
// right after the context is made.
void qelSetNodeContextPortContexts(NodeContext *nodeContext, PortContext **portContexts, unsigned long count);
PortContext *qelGetNodeContextPortContext(NodeContext *nodeContext, unsigned long index);
// Frees the earlier instance-data cell (not the value in it) and keeps the new one.
void qelSetNodeContextInstanceData(NodeContext *nodeContext, void *instanceData);
void *qelGetNodeContextInstanceData(NodeContext *nodeContext);
// The node's claim lock.
QelDispatchSemaphore *qelGetNodeContextSemaphore(NodeContext *nodeContext);
void qelSetNodeContextClaimingEventId(NodeContext *nodeContext, uint64_t claimingEventId);
uint64_t qelGetNodeContextClaimingEventId(NodeContext *nodeContext);
// A composition context's group; NULL for other node contexts.
QelDispatchGroup *qelGetNodeContextExecutingGroup(NodeContext *nodeContext);
void qelSetNodeContextExecutingEventId(NodeContext *nodeContext, uint64_t executingEventId);
uint64_t qelGetNodeContextExecutingEventId(NodeContext *nodeContext);
void qelSetNodeContextOutputEvent(NodeContext *nodeContext, unsigned long index, bool event);
bool qelGetNodeContextOutputEvent(NodeContext *nodeContext, unsigned long index);
// Clears the event flag of every port of the node.
void qelResetNodeContextEvents(NodeContext *nodeContext);

QEL_C_END
