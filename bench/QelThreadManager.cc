// The six-chain graph of one published-input event, scheduled through the thread manager
// as the compiled composition schedules it, against the same graph launched straight on
// the dispatch layer with atomic dependency counters. Chains do no work of their own, so
// the time per event is the scheduling overhead.
//
//   Latency:    one event at a time, from firing until its last chain is done (and, through
//               the manager, has given its thread back).
//   Throughput: 100 events fired back to back, until all are done.
//   Paired:     the two graphs in turn, one event (or 100) each, so that both see the same
//               machine; reports the median time of each and the ratio of the medians.
//               On a shared machine this is the figure to read.

#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"
#include "tests/support/QelSixChainGraph.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

constexpr int kBackToBack = 100;

// Counts finished events; a waiter asks for a number of them.
struct Completion {
    qel::DispatchSemaphore *done = qel::dispatchSemaphoreCreate(0);

    static void finished(void *owner, uint64_t)
    {
        qel::dispatchSemaphoreSignal(static_cast<Completion *>(owner)->done);
    }
    void wait(int events)
    {
        for (int i = 0; i < events; ++i)
            qel::dispatchSemaphoreWait(done, qel::kDispatchTimeForever);
    }
};

// A runtime with its thread manager scheduling, as at a composition's start.
struct Runtime {
    QelRuntimeState *runtimeState = new QelRuntimeState();
    QelCompositionState *top;
    qel::DispatchQueue *triggerQueue =
        qel::dispatchQueueCreate("org.qel.bench.trigger", QelEventLoop_getDispatchInteractiveAttribute());

    Runtime()
    {
        runtimeState->persistentState = new QelRuntimePersistentState("");
        top = qelCreateCompositionState(runtimeState, "Top");
        runtimeState->persistentState->threadManager->enableSchedulingWorkers();
    }
    uint64_t nextEventId() { return qelGetNextEventId(top); }

    static Runtime &shared()
    {
        static Runtime *runtime = new Runtime;  // kept for the whole run
        return *runtime;
    }
};

template <typename Graph>
void runEvents(benchmark::State &state, Graph &graph, Completion &completion, int eventsPerIteration)
{
    Runtime &runtime = Runtime::shared();
    for (auto _ : state) {
        for (int i = 0; i < eventsPerIteration; ++i)
            graph.fire(runtime.nextEventId());
        completion.wait(eventsPerIteration);
    }
    state.SetItemsProcessed(state.iterations() * eventsPerIteration);
    state.counters["per_event"] = benchmark::Counter((double)state.iterations() * eventsPerIteration,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Completion &bareCompletion()
{
    static Completion completion;
    return completion;
}

Completion &managedCompletion()
{
    static Completion completion;
    return completion;
}

sixchain::BareGraph &bareGraph()
{
    static sixchain::BareGraph graph(Runtime::shared().triggerQueue,
                                     {nullptr, Completion::finished, &bareCompletion()});
    return graph;
}

sixchain::ManagedGraph &managedGraph()
{
    static sixchain::ManagedGraph graph(Runtime::shared().top, Runtime::shared().triggerQueue,
                                        {nullptr, Completion::finished, &managedCompletion()});
    return graph;
}

void BM_Bare(benchmark::State &state)
{
    runEvents(state, bareGraph(), bareCompletion(), (int)state.range(0));
}

void BM_ThreadManager(benchmark::State &state)
{
    runEvents(state, managedGraph(), managedCompletion(), (int)state.range(0));
}

// Microseconds per event for one batch of `events` through `graph`.
template <typename Graph>
double timeBatch(Graph &graph, Completion &completion, int events)
{
    Runtime &runtime = Runtime::shared();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i)
        graph.fire(runtime.nextEventId());
    completion.wait(events);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / events;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_Paired(benchmark::State &state)
{
    int events = (int)state.range(0);
    std::vector<double> bare, managed;
    for (auto _ : state) {
        bare.push_back(timeBatch(bareGraph(), bareCompletion(), events));
        managed.push_back(timeBatch(managedGraph(), managedCompletion(), events));
    }
    state.SetItemsProcessed(state.iterations() * events * 2);
    state.counters["bare_us"] = median(bare);
    state.counters["manager_us"] = median(managed);
    state.counters["ratio"] = median(managed) / median(bare);
}

}  // namespace

BENCHMARK(BM_Bare)->ArgName("events")->Arg(1)->Arg(kBackToBack)->UseRealTime();
BENCHMARK(BM_ThreadManager)->ArgName("events")->Arg(1)->Arg(kBackToBack)->UseRealTime();
BENCHMARK(BM_Paired)->ArgName("events")->Arg(1)->Arg(kBackToBack)->UseRealTime();

BENCHMARK_MAIN();
