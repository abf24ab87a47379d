// Triggers of qozs_SorvanePnTvnm: the trigger functions, the trigger workers the thread
// manager launches on each trigger port's serial queue, the five chain workers of the
// published-input trigger, and node claiming.
//
// The published-input trigger's event runs in six chains: chain 0 (PublishedInputs, inside
// the trigger worker), chains 1 to 3 (AllowChanges2, AllowChanges3, ChangeSpeed), chain 4
// (ImageWithShadertoy, after chains 1 to 3) and chain 5 (PublishedOutputs). Every chain
// runs and returns its thread once per event that is not dropped, whether or not its node
// executes. A node is claimed by an event before any of its ports is written for it, and
// let go only once its downstream node is claimed; claims are taken in ascending node
// index, so no two claimers wait on each other.

#include "composition/qozs_SorvanePnTvnm.h"

#include "platform/QelHeap.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace qozs;

namespace {

// Who waits for a node's claim. A claimer that cannot take a node's claim semaphore waits
// here until the claim changes: when the node is given back, or when another worker of the
// same event takes it, in which case the waiter holds the node already and goes on at once
// (waiting on the semaphore itself, it would sleep through its whole timed wait). An event
// takes a node, and announces it, under the board's lock; a node given back is announced
// under it right after its semaphore is signalled. A waiter reads the claiming id and tries
// the semaphore under the same lock before it sleeps, so no change goes unnoticed.
struct ClaimBoard {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t changes = 0;  // guarded by mutex
};

ClaimBoard claimBoards[kNodeCount];

std::atomic<int64_t> claimRecheckNanoseconds{(int64_t)qel::kNsecPerMsec};

void announceLocked(ClaimBoard &board)
{
    ++board.changes;
    board.changed.notify_all();
}

// What the workers of one published-input event share: the trigger function's
// composition state (one reference held) and the event's id cell (owned). Registered with
// the heap library; every worker holds a reference while it runs.
struct ChainWorkerContext {
    QelCompositionState *compositionState;
    uint64_t *eventIdPtr;
};

uint64_t *newEventIdCell(uint64_t eventId)
{
    uint64_t *cell = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
    *cell = eventId;
    return cell;
}


// A trigger function's composition state: registered with the heap library (freed whole
// with `free` when the last reference goes), with one reference for the trigger worker.
QelCompositionState *makeTriggerState()
{
    QelCompositionState *compositionState = makeState();
    QelRegisterF(compositionState, free, nullptr, 0, nullptr, nullptr);
    QelRetain(compositionState);
    return compositionState;
}

// What a trigger function does: with a composition state of its own, enters the group of
// scheduled trigger workers and hands the trigger worker of the event (a new one, or the
// one the firing code made the composition's executing event) to the thread manager.
void scheduleTriggerWorker(uint64_t triggerNodeIndex, bool takesNewEventId, qel::DispatchFunction worker,
                           int maxThreadsNeeded, int chainCount)
{
    QelCompositionState *compositionState = makeTriggerState();
    PortContext *trigger = portContext(compositionState, triggerNodeIndex, port::spunOff);
    qel::dispatchGroupEnter(qelGetTriggerWorkersScheduled(compositionState));
    uint64_t eventId = takesNewEventId
                           ? qelGetNextEventId(compositionState)
                           : qelGetNodeContextExecutingEventId(qelGetCompositionContext(compositionState));
    TriggerWorkerContext *context = qelCreateTriggerWorkerContext(compositionState, nullptr, newEventIdCell(eventId));
    qelScheduleTriggerWorker(compositionState, qelGetPortContextTriggerQueue(trigger), context, worker, 1,
                             maxThreadsNeeded, eventId, chainCount);
}

// Schedules a chain worker of the context's event; the thread manager takes over the
// array of the chains it waits for.
void scheduleChain(ChainWorkerContext *context, qel::DispatchFunction worker, uint64_t chainIndex,
                   const uint64_t *upstream, int upstreamCount)
{
    uint64_t *upstreamChains = static_cast<uint64_t *>(malloc((size_t)upstreamCount * sizeof(uint64_t)));
    for (int i = 0; i < upstreamCount; ++i)
        upstreamChains[i] = upstream[i];
    qelScheduleChainWorker(context->compositionState, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default),
                           context, worker, 1, 1, *context->eventIdPtr, chainIndex, upstreamChains, upstreamCount);
}

struct Chain {
    uint64_t chainIndex;
    uint64_t nodeIndex;
    bool (*execute)(QelCompositionState *, uint64_t, uint64_t);
    void (*transmit)(QelCompositionState *, bool);
    uint64_t downstreamNode;         // kNodeCount: none
    qel::DispatchFunction follower;  // the chain it schedules, or nullptr
    uint64_t followerIndex;
    uint64_t followerUpstream[3];
    int followerUpstreamCount;
};

// Chain worker k: execute the node; claim its downstream node, transmit and let the node go
// (also when it did not execute); schedule the follower; return the chain's thread.
void runChain(void *workerContext, const Chain &chain)
{
    auto *context = static_cast<ChainWorkerContext *>(workerContext);
    QelCompositionState *compositionState = context->compositionState;
    uint64_t eventId = *context->eventIdPtr;

    bool isHit = chain.execute(compositionState, eventId, chain.chainIndex);
    if (chain.downstreamNode != kNodeCount)
        qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, chain.downstreamNode, eventId, true);
    chain.transmit(compositionState, isHit);
    releaseNode(compositionState, chain.nodeIndex);
    if (chain.follower) {
        QelRetain(context);
        scheduleChain(context, chain.follower, chain.followerIndex, chain.followerUpstream,
                      chain.followerUpstreamCount);
    }
    qelReturnThreadsForChainWorker(compositionState, eventId, chain.chainIndex);
    QelRelease(context);
}

}  // namespace

namespace qozs {

void releaseNode(QelCompositionState *compositionState, uint64_t nodeIndex)
{
    NodeContext *node = nodeContext(compositionState, nodeIndex);
    qelSetNodeContextClaimingEventId(node, 0);
    signalNode(nodeIndex, qelGetNodeContextSemaphore(node));
}

void setClaimRecheckInterval(int64_t nanoseconds)
{
    claimRecheckNanoseconds = nanoseconds;
}

void signalNode(uint64_t nodeIndex, qel::DispatchSemaphore *semaphore)
{
    qel::dispatchSemaphoreSignal(semaphore);
    if (nodeIndex >= kNodeCount)
        return;
    ClaimBoard &board = claimBoards[nodeIndex];
    std::lock_guard<std::mutex> lock(board.mutex);
    announceLocked(board);
}

}  // namespace qozs

extern "C" {

bool qozs_SorvanePnTvnm__compositionWaitForNode(QelCompositionState *compositionState, uint64_t nodeIndex,
                                                uint64_t eventId, bool shouldBlock)
{
    if (nodeIndex >= kNodeCount)
        return false;
    ClaimBoard &board = claimBoards[nodeIndex];
    bool keepTrying = true;
    // A waiting claimer looks at the claim again at least this often, announced or not.
    const auto waitPerAttempt = std::chrono::nanoseconds(shouldBlock ? claimRecheckNanoseconds.load() : 0);
    for (;;) {
        auto deadline = std::chrono::steady_clock::now() + waitPerAttempt;
        NodeContext *node = nodeContext(compositionState, nodeIndex);
        // Claims by an event are made under the board's lock: read under it, the claiming id
        // cannot have changed unannounced since `seen`.
        std::unique_lock<std::mutex> lock(board.mutex);
        uint64_t seen = board.changes;
        if (qelGetNodeContextClaimingEventId(node) == eventId)
            break;
        if (!keepTrying)
            break;
        if (qel::dispatchSemaphoreWait(qelGetNodeContextSemaphore(node), qel::kDispatchTimeNow) == 0) {
            // Other workers of this event waiting for the node hold it now.
            qelSetNodeContextClaimingEventId(node, eventId);
            announceLocked(board);
        } else if (!shouldBlock) {
            keepTrying = false;
        } else {
            board.changed.wait_until(lock, deadline, [&] { return board.changes != seen; });
        }
    }
    return keepTrying;
}

void qelFreeChainWorkerContext(void *workerContext)
{
    auto *context = static_cast<ChainWorkerContext *>(workerContext);
    QelRelease(context->compositionState);
    free(context->eventIdPtr);
    free(context);
}

void Top__qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff(void)
{
    // The firing code made the event and holds the trigger and published-input nodes for it.
    scheduleTriggerWorker(kPublishedInputsTrigger, false, qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff, 3, 6);
}

void Top__qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff(void)
{
    scheduleTriggerWorker(kManuallyFirableTrigger, true, qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff, 1, 0);
}

void qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff(void *workerContext)
{
    auto *triggerContext = static_cast<TriggerWorkerContext *>(workerContext);
    QelCompositionState *compositionState = triggerContext->compositionState;
    uint64_t eventId = *triggerContext->eventIdPtr;
    qel::DispatchGroup *triggerWorkersScheduled = qelGetTriggerWorkersScheduled(compositionState);

    if (qelIsPaused(compositionState)) {
        // The event is dropped: no node runs, and nothing is sent.
        releaseNode(compositionState, kPublishedInputs);
        releaseNode(compositionState, kPublishedInputsTrigger);
        qel::dispatchGroupLeave(triggerWorkersScheduled);
        qelReturnThreadsForTriggerWorker(compositionState, eventId);
    } else {
        releaseNode(compositionState, kPublishedInputsTrigger);
        qel::dispatchGroupLeave(triggerWorkersScheduled);

        auto *context = static_cast<ChainWorkerContext *>(malloc(sizeof(ChainWorkerContext)));
        context->compositionState = compositionState;
        context->eventIdPtr = newEventIdCell(eventId);
        QelRegisterF(context, qelFreeChainWorkerContext, nullptr, 0, nullptr, nullptr);
        QelRetain(compositionState);
        QelRetain(context);

        qelGrantThreadsToChain(compositionState, 1, 1, eventId, 0);
        bool isHit = PublishedInputs__execute(compositionState, eventId, 0);
        for (uint64_t nodeIndex : {kAllowChanges2, kAllowChanges3, kChangeSpeed})
            qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, nodeIndex, eventId, true);
        PublishedInputs__transmit(compositionState, isHit);
        releaseNode(compositionState, kPublishedInputs);

        QelRetain(context);
        QelRetain(context);
        QelRetain(context);
        const uint64_t upstream[] = {0};
        scheduleChain(context, PublishedInputsTrigger__spunOff__AllowChanges2__worker, 1, upstream, 1);
        scheduleChain(context, PublishedInputsTrigger__spunOff__AllowChanges3__worker, 2, upstream, 1);
        scheduleChain(context, PublishedInputsTrigger__spunOff__ChangeSpeed__worker, 3, upstream, 1);

        qelReturnThreadsForChainWorker(compositionState, eventId, 0);
        QelRelease(context);
    }

    qelFreeTriggerWorkerContext(triggerContext);
    QelRelease(compositionState);
}

void qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff(void *workerContext)
{
    auto *triggerContext = static_cast<TriggerWorkerContext *>(workerContext);
    QelCompositionState *compositionState = triggerContext->compositionState;
    uint64_t eventId = *triggerContext->eventIdPtr;
    qel::DispatchGroup *triggerWorkersScheduled = qelGetTriggerWorkersScheduled(compositionState);

    if (qelIsPaused(compositionState)) {
        qel::dispatchGroupLeave(triggerWorkersScheduled);
        qelReturnThreadsForTriggerWorker(compositionState, eventId);
    } else {
        qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, kManuallyFirableTrigger, eventId, true);
        qelSendOutputPortsUpdated(compositionState, "ManuallyFirableTrigger__spunOff", true, false, nullptr);
        releaseNode(compositionState, kManuallyFirableTrigger);
        qel::dispatchGroupLeave(triggerWorkersScheduled);
        qelReturnThreadsForTriggerWorker(compositionState, eventId);
    }

    qelFreeTriggerWorkerContext(triggerContext);
    QelRelease(compositionState);
}

void PublishedInputsTrigger__spunOff__AllowChanges2__worker(void *context)
{
    runChain(context, {1, kAllowChanges2, AllowChanges2__execute, AllowChanges2__transmit, kImageWithShadertoy,
                       PublishedInputsTrigger__spunOff__ImageWithShadertoy__worker, 4, {1, 2, 3}, 3});
}

void PublishedInputsTrigger__spunOff__AllowChanges3__worker(void *context)
{
    runChain(context, {2, kAllowChanges3, AllowChanges3__execute, AllowChanges3__transmit, kImageWithShadertoy,
                       nullptr, 0, {}, 0});
}

void PublishedInputsTrigger__spunOff__ChangeSpeed__worker(void *context)
{
    runChain(context, {3, kChangeSpeed, ChangeSpeed__execute, ChangeSpeed__transmit, kImageWithShadertoy, nullptr,
                       0, {}, 0});
}

void PublishedInputsTrigger__spunOff__ImageWithShadertoy__worker(void *context)
{
    runChain(context, {4, kImageWithShadertoy, ImageWithShadertoy__execute, ImageWithShadertoy__transmit,
                       kPublishedOutputs, PublishedInputsTrigger__spunOff__PublishedOutputs__worker, 5, {4}, 1});
}

void PublishedInputsTrigger__spunOff__PublishedOutputs__worker(void *context)
{
    runChain(context, {5, kPublishedOutputs, PublishedOutputs__execute, PublishedOutputs__transmit, kNodeCount,
                       nullptr, 0, {}, 0});
}

}  // extern "C"
