// Triggers of qozs_SorvanePnTvnm: the trigger functions, the trigger workers the thread
// manager launches on each trigger port's serial queue, the five chain workers of the
// published-input trigger, and node claiming.
//
// The published-input trigger's event runs in the chains of the graph's table: chain 0
// (PublishedInputs, inside the trigger worker), chains 1 to 3 (AllowChanges2, AllowChanges3,
// ChangeSpeed), chain 4 (ImageWithShadertoy, after chains 1 to 3) and chain 5
// (PublishedOutputs). Every chain runs and returns its thread once per event that is not
// dropped, whether or not its node executes. A node is claimed by an event before any of
// its ports is written for it, and let go only once its downstream node is claimed; claims
// are taken in ascending node index, so no two claimers wait on each other.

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
void scheduleTriggerWorker(PortRef triggerPort, bool takesNewEventId, qel::DispatchFunction worker,
                           int maxThreadsNeeded, int chainCount)
{
    QelCompositionState *compositionState = makeTriggerState();
    PortContext *trigger = portContext(compositionState, triggerPort);
    QelDispatchGroup_enter(qelGetTriggerWorkersScheduled(compositionState));
    uint64_t eventId = takesNewEventId
                           ? qelGetNextEventId(compositionState)
                           : qelGetNodeContextExecutingEventId(qelGetCompositionContext(compositionState));
    TriggerWorkerContext *context = qelCreateTriggerWorkerContext(compositionState, nullptr, newEventIdCell(eventId));
    qelScheduleTriggerWorker(compositionState, qelGetPortContextTriggerQueue(trigger), context, worker, 1,
                             maxThreadsNeeded, eventId, chainCount);
}

// The steps of the node a chain runs, and the chain's worker (none for chain 0, which runs
// inside the trigger worker).
struct ChainSteps {
    bool (*execute)(QelCompositionState *, uint64_t, uint64_t);
    void (*transmit)(QelCompositionState *, bool);
    qel::DispatchFunction worker;
};

ChainSteps chainSteps(uint64_t nodeIndex)
{
    switch (nodeIndex) {
        case kPublishedInputs:
            return {PublishedInputs__execute, PublishedInputs__transmit, nullptr};
        case kAllowChanges2:
            return {AllowChanges2__execute, AllowChanges2__transmit,
                    PublishedInputsTrigger__spunOff__AllowChanges2__worker};
        case kAllowChanges3:
            return {AllowChanges3__execute, AllowChanges3__transmit,
                    PublishedInputsTrigger__spunOff__AllowChanges3__worker};
        case kChangeSpeed:
            return {ChangeSpeed__execute, ChangeSpeed__transmit,
                    PublishedInputsTrigger__spunOff__ChangeSpeed__worker};
        case kImageWithShadertoy:
            return {ImageWithShadertoy__execute, ImageWithShadertoy__transmit,
                    PublishedInputsTrigger__spunOff__ImageWithShadertoy__worker};
        case kPublishedOutputs:
            return {PublishedOutputs__execute, PublishedOutputs__transmit,
                    PublishedInputsTrigger__spunOff__PublishedOutputs__worker};
        default:
            return {};
    }
}

// Schedules the chains that a chain starts, each with a reference to the context, taken
// before the first of them is scheduled. The thread manager takes over each array of the
// chains a worker waits for.
void scheduleFollowers(ChainWorkerContext *context, uint64_t chainIndex)
{
    const Indexes &followers = chainLinks[chainIndex].followers;
    for (size_t i = 0; i < followers.count; ++i)
        QelRetain(context);
    for (uint64_t follower : followers) {
        const Indexes &upstream = chainLinks[follower].upstreamChains;
        uint64_t *upstreamChains = static_cast<uint64_t *>(malloc(upstream.count * sizeof(uint64_t)));
        for (size_t i = 0; i < upstream.count; ++i)
            upstreamChains[i] = upstream.at[i];
        qelScheduleChainWorker(context->compositionState,
                               QelDispatch_getGlobalQueue(qel::DispatchPriority::Default), context,
                               chainSteps(chains[follower].node.index()).worker, 1, 1, *context->eventIdPtr,
                               follower, upstreamChains, (int)upstream.count);
    }
}

// A chain: execute its node; claim the nodes downstream, transmit and let the node go
// (also when it did not execute); schedule the chains it starts; return the chain's
// thread, and give back the context.
void runChain(ChainWorkerContext *context, uint64_t chainIndex)
{
    QelCompositionState *compositionState = context->compositionState;
    uint64_t eventId = *context->eventIdPtr;
    uint64_t nodeIndex = chains[chainIndex].node.index();
    ChainSteps steps = chainSteps(nodeIndex);

    bool isHit = steps.execute(compositionState, eventId, chainIndex);
    for (uint64_t downstream : chainLinks[chainIndex].downstreamNodes)
        qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, downstream, eventId, true);
    steps.transmit(compositionState, isHit);
    releaseNode(compositionState, nodeIndex);
    scheduleFollowers(context, chainIndex);
    qelReturnThreadsForChainWorker(compositionState, eventId, chainIndex);
    QelRelease(context);
}

// The worker of the chain that runs a node.
template <uint64_t nodeIndex>
void chainWorker(void *context)
{
    constexpr uint64_t chainIndex = chainOf(nodeIndex);
    static_assert(chainIndex != kChainCount && chainIndex != 0, "the node runs in a chain of its own");
    runChain(static_cast<ChainWorkerContext *>(context), chainIndex);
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

void signalNode(uint64_t nodeIndex, QelDispatchSemaphore *semaphore)
{
    QelDispatchSemaphore_signal(semaphore);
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
        if (QelDispatchSemaphore_wait(qelGetNodeContextSemaphore(node), qel::kDispatchTimeNow) == 0) {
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
    scheduleTriggerWorker(PublishedInputsTrigger::spunOff, false, qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff,
                          3, (int)kChainCount);
}

void Top__qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff(void)
{
    scheduleTriggerWorker(ManuallyFirableTrigger::spunOff, true, qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff,
                          1, 0);
}

void qozs_SorvanePnTvnm__PublishedInputsTrigger__spunOff(void *workerContext)
{
    auto *triggerContext = static_cast<TriggerWorkerContext *>(workerContext);
    QelCompositionState *compositionState = triggerContext->compositionState;
    uint64_t eventId = *triggerContext->eventIdPtr;
    QelDispatchGroup *triggerWorkersScheduled = qelGetTriggerWorkersScheduled(compositionState);

    if (qelIsPaused(compositionState)) {
        // The event is dropped: no node runs, and nothing is sent.
        releaseNode(compositionState, kPublishedInputs);
        releaseNode(compositionState, kPublishedInputsTrigger);
        QelDispatchGroup_leave(triggerWorkersScheduled);
        qelReturnThreadsForTriggerWorker(compositionState, eventId);
    } else {
        releaseNode(compositionState, kPublishedInputsTrigger);
        QelDispatchGroup_leave(triggerWorkersScheduled);

        auto *context = static_cast<ChainWorkerContext *>(malloc(sizeof(ChainWorkerContext)));
        context->compositionState = compositionState;
        context->eventIdPtr = newEventIdCell(eventId);
        QelRegisterF(context, qelFreeChainWorkerContext, nullptr, 0, nullptr, nullptr);
        QelRetain(compositionState);
        QelRetain(context);

        // Chain 0, with the trigger worker's reference to the context.
        qelGrantThreadsToChain(compositionState, 1, 1, eventId, 0);
        runChain(context, 0);
    }

    qelFreeTriggerWorkerContext(triggerContext);
    QelRelease(compositionState);
}

void qozs_SorvanePnTvnm__ManuallyFirableTrigger__spunOff(void *workerContext)
{
    auto *triggerContext = static_cast<TriggerWorkerContext *>(workerContext);
    QelCompositionState *compositionState = triggerContext->compositionState;
    uint64_t eventId = *triggerContext->eventIdPtr;
    QelDispatchGroup *triggerWorkersScheduled = qelGetTriggerWorkersScheduled(compositionState);

    if (qelIsPaused(compositionState)) {
        QelDispatchGroup_leave(triggerWorkersScheduled);
        qelReturnThreadsForTriggerWorker(compositionState, eventId);
    } else {
        qozs_SorvanePnTvnm__compositionWaitForNode(compositionState, kManuallyFirableTrigger, eventId, true);
        qelSendOutputPortsUpdated(compositionState, ManuallyFirableTrigger::spunOff.identifier(), true, false, nullptr);
        releaseNode(compositionState, kManuallyFirableTrigger);
        QelDispatchGroup_leave(triggerWorkersScheduled);
        qelReturnThreadsForTriggerWorker(compositionState, eventId);
    }

    qelFreeTriggerWorkerContext(triggerContext);
    QelRelease(compositionState);
}

void PublishedInputsTrigger__spunOff__AllowChanges2__worker(void *context)
{
    chainWorker<kAllowChanges2>(context);
}

void PublishedInputsTrigger__spunOff__AllowChanges3__worker(void *context)
{
    chainWorker<kAllowChanges3>(context);
}

void PublishedInputsTrigger__spunOff__ChangeSpeed__worker(void *context)
{
    chainWorker<kChangeSpeed>(context);
}

void PublishedInputsTrigger__spunOff__ImageWithShadertoy__worker(void *context)
{
    chainWorker<kImageWithShadertoy>(context);
}

void PublishedInputsTrigger__spunOff__PublishedOutputs__worker(void *context)
{
    chainWorker<kPublishedOutputs>(context);
}

}  // extern "C"
