#pragma once

// The worker graph of one published-input event of the composition, for tests and
// benchmarks of worker scheduling. The trigger worker runs chain 0 itself; chains 1, 2 and
// 3 follow chain 0; chain 4 follows chains 1, 2 and 3 (chain 1 schedules it); chain 5
// follows chain 4. Every chain needs exactly one thread; the trigger worker 1 to 3.
//
// ManagedGraph runs it through the thread manager's entry points the way the compiled
// composition does (trigger worker on the trigger queue, chains on the default-priority
// global queue). BareGraph runs the same shape straight on the dispatch layer, with an
// atomic counter standing in for chain 4's dependencies.

#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"
#include "runtime/QelRuntimeEntryPoints.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <initializer_list>

namespace sixchain {

constexpr int kChainCount = 6;

// What the graph calls back: `chain` runs chain k's work on the worker's thread, before
// the chain gives its thread back; `finished` once per event, after the last chain has
// given its thread back.
struct Hooks {
    void (*chain)(void *owner, uint64_t eventId, int chain) = nullptr;
    void (*finished)(void *owner, uint64_t eventId) = nullptr;
    void *owner = nullptr;
};

namespace detail {

inline uint64_t *chainIndices(std::initializer_list<uint64_t> indices)
{
    uint64_t *array = static_cast<uint64_t *>(malloc(indices.size() * sizeof(uint64_t)));
    size_t i = 0;
    for (uint64_t index : indices)
        array[i++] = index;
    return array;
}

// What both graphs share: the hooks and one reference-counted record per event, which
// every worker of the event holds while it runs.
template <typename Graph>
class GraphBase {
protected:
    explicit GraphBase(Hooks hooks) : hooks(hooks) {}

    struct Event {
        Graph *graph;
        uint64_t eventId;
        std::atomic<int> references{1};
        std::atomic<int> chain4Waiting{3};  // chains 1 to 3 still to finish (bare graph)
    };

    Event *newEvent(uint64_t eventId) { return new Event{static_cast<Graph *>(this), eventId}; }
    static void retain(Event *event) { event->references.fetch_add(1, std::memory_order_relaxed); }
    static void release(Event *event)
    {
        if (event->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete event;
    }

    // Runs chain k's work.
    static void runChain(Event *event, int chain)
    {
        const Hooks &hooks = event->graph->hooks;
        if (hooks.chain)
            hooks.chain(hooks.owner, event->eventId, chain);
    }
    // Ends a worker: after the last chain reports the event finished, then lets go of the
    // worker's reference.
    static void endWorker(Event *event, int chain)
    {
        const Hooks &hooks = event->graph->hooks;
        if (chain == kChainCount - 1 && hooks.finished)
            hooks.finished(hooks.owner, event->eventId);
        release(event);
    }

    const Hooks hooks;
};

}  // namespace detail

class ManagedGraph : public detail::GraphBase<ManagedGraph> {
public:
    ManagedGraph(QelCompositionState *compositionState, qel::DispatchQueue *triggerQueue, Hooks hooks)
        : GraphBase(hooks), compositionState(compositionState), triggerQueue(triggerQueue)
    {
    }

    // The trigger function: hands the event's trigger worker to the thread manager.
    void fire(uint64_t eventId)
    {
        qelScheduleTriggerWorker(compositionState, triggerQueue, newEvent(eventId), triggerWorker, 1, 3, eventId,
                                 kChainCount);
    }

private:
    friend class detail::GraphBase<ManagedGraph>;

    static void scheduleChain(Event *event, uint64_t chain, qel::DispatchFunction worker,
                              std::initializer_list<uint64_t> upstream)
    {
        retain(event);
        qelScheduleChainWorker(event->graph->compositionState,
                               qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), event, worker, 1, 1,
                               event->eventId, chain, detail::chainIndices(upstream), (int)upstream.size());
    }

    static void triggerWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        QelCompositionState *state = event->graph->compositionState;
        qelGrantThreadsToChain(state, 1, 1, event->eventId, 0);
        runChain(event, 0);
        scheduleChain(event, 1, chainWorker<1>, {0});
        scheduleChain(event, 2, chainWorker<2>, {0});
        scheduleChain(event, 3, chainWorker<3>, {0});
        qelReturnThreadsForChainWorker(state, event->eventId, 0);
        endWorker(event, 0);
    }

    template <int K>
    static void chainWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        runChain(event, K);
        if constexpr (K == 1)
            scheduleChain(event, 4, chainWorker<4>, {1, 2, 3});
        if constexpr (K == 4)
            scheduleChain(event, 5, chainWorker<5>, {4});
        qelReturnThreadsForChainWorker(event->graph->compositionState, event->eventId, K);
        endWorker(event, K);
    }

    QelCompositionState *const compositionState;
    qel::DispatchQueue *const triggerQueue;
};

class BareGraph : public detail::GraphBase<BareGraph> {
public:
    BareGraph(qel::DispatchQueue *triggerQueue, Hooks hooks) : GraphBase(hooks), triggerQueue(triggerQueue) {}

    void fire(uint64_t eventId) { qel::dispatchAsyncF(triggerQueue, newEvent(eventId), triggerWorker); }

private:
    friend class detail::GraphBase<BareGraph>;

    static void launch(Event *event, qel::DispatchFunction worker)
    {
        retain(event);
        qel::dispatchAsyncF(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), event, worker);
    }

    static void triggerWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        runChain(event, 0);
        launch(event, chainWorker<1>);
        launch(event, chainWorker<2>);
        launch(event, chainWorker<3>);
        endWorker(event, 0);
    }

    template <int K>
    static void chainWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        runChain(event, K);
        if constexpr (K <= 3) {
            if (event->chain4Waiting.fetch_sub(1, std::memory_order_acq_rel) == 1)
                launch(event, chainWorker<4>);
        }
        if constexpr (K == 4)
            launch(event, chainWorker<5>);
        endWorker(event, K);
    }

    qel::DispatchQueue *const triggerQueue;
};

}  // namespace sixchain
