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

#include "QelApp.h"
#include "QelDispatch.h"
#include "QelThreadManager.h"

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

template <typename Event>
void release(Event *event)
{
    if (event->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete event;
}

inline uint64_t *chainIndices(std::initializer_list<uint64_t> indices)
{
    uint64_t *array = static_cast<uint64_t *>(malloc(indices.size() * sizeof(uint64_t)));
    size_t i = 0;
    for (uint64_t index : indices)
        array[i++] = index;
    return array;
}

}  // namespace detail

class ManagedGraph {
public:
    ManagedGraph(QelCompositionState *compositionState, qel::DispatchQueue *triggerQueue, Hooks hooks)
        : compositionState(compositionState), triggerQueue(triggerQueue), hooks(hooks)
    {
    }

    // The trigger function: hands the event's trigger worker to the thread manager.
    void fire(uint64_t eventId)
    {
        Event *event = new Event{this, eventId, {1}};
        qelScheduleTriggerWorker(compositionState, triggerQueue, event, triggerWorker, 1, 3, eventId, kChainCount);
    }

private:
    struct Event {
        ManagedGraph *graph;
        uint64_t eventId;
        std::atomic<int> references;
    };

    void runChain(Event *event, int chain)
    {
        if (hooks.chain)
            hooks.chain(hooks.owner, event->eventId, chain);
    }

    void scheduleChain(Event *event, uint64_t chain, qel::DispatchFunction worker, uint64_t *upstream, int count)
    {
        event->references.fetch_add(1, std::memory_order_relaxed);
        qelScheduleChainWorker(compositionState, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), event,
                               worker, 1, 1, event->eventId, chain, upstream, count);
    }

    static void triggerWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        ManagedGraph *graph = event->graph;
        qelGrantThreadsToChain(graph->compositionState, 1, 1, event->eventId, 0);
        graph->runChain(event, 0);
        graph->scheduleChain(event, 1, chainWorker<1>, detail::chainIndices({0}), 1);
        graph->scheduleChain(event, 2, chainWorker<2>, detail::chainIndices({0}), 1);
        graph->scheduleChain(event, 3, chainWorker<3>, detail::chainIndices({0}), 1);
        qelReturnThreadsForChainWorker(graph->compositionState, event->eventId, 0);
        detail::release(event);
    }

    template <int K>
    static void chainWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        ManagedGraph *graph = event->graph;
        graph->runChain(event, K);
        if constexpr (K == 1)
            graph->scheduleChain(event, 4, chainWorker<4>, detail::chainIndices({1, 2, 3}), 3);
        if constexpr (K == 4)
            graph->scheduleChain(event, 5, chainWorker<5>, detail::chainIndices({4}), 1);
        qelReturnThreadsForChainWorker(graph->compositionState, event->eventId, K);
        if (K == 5 && graph->hooks.finished)
            graph->hooks.finished(graph->hooks.owner, event->eventId);
        detail::release(event);
    }

    QelCompositionState *const compositionState;
    qel::DispatchQueue *const triggerQueue;
    const Hooks hooks;
};

class BareGraph {
public:
    BareGraph(qel::DispatchQueue *triggerQueue, Hooks hooks) : triggerQueue(triggerQueue), hooks(hooks) {}

    void fire(uint64_t eventId)
    {
        Event *event = new Event{this, eventId, {3}, {1}};
        qel::dispatchAsyncF(triggerQueue, event, triggerWorker);
    }

private:
    struct Event {
        BareGraph *graph;
        uint64_t eventId;
        std::atomic<int> chain4Waiting;  // chains 1 to 3 still to finish
        std::atomic<int> references;
    };

    void runChain(Event *event, int chain)
    {
        if (hooks.chain)
            hooks.chain(hooks.owner, event->eventId, chain);
    }

    static void launch(Event *event, qel::DispatchFunction worker)
    {
        event->references.fetch_add(1, std::memory_order_relaxed);
        qel::dispatchAsyncF(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), event, worker);
    }

    static void triggerWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        event->graph->runChain(event, 0);
        launch(event, chainWorker<1>);
        launch(event, chainWorker<2>);
        launch(event, chainWorker<3>);
        detail::release(event);
    }

    template <int K>
    static void chainWorker(void *context)
    {
        Event *event = static_cast<Event *>(context);
        BareGraph *graph = event->graph;
        graph->runChain(event, K);
        if constexpr (K <= 3)
            if (event->chain4Waiting.fetch_sub(1, std::memory_order_acq_rel) == 1)
            launch(event, chainWorker<4>);
        if constexpr (K == 4)
            launch(event, chainWorker<5>);
        if (K == 5 && graph->hooks.finished)
            graph->hooks.finished(graph->hooks.owner, event->eventId);
        detail::release(event);
    }

    qel::DispatchQueue *const triggerQueue;
    const Hooks hooks;
};

}  // namespace sixchain
