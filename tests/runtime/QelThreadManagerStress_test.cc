/*
 * Puts the thread manager under load from several threads and judges the outcome once it is idle.
 * The first test fires 1,000 events of a six-chain graph while a second thread schedules 200
 * events without chains and a third samples the thread pool; `Record` gathers what the chains saw.
 * The second test schedules 10,000 workers on one serial queue from four threads and compares the
 * order in which they start with the order in which they were scheduled. Both enable scheduling,
 * wait for a semaphore signalled at the last completion, and then wait for the manager to be idle
 * before they read the totals.
 */
#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"
#include "tests/support/QelSixChainGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kEvents = 1000;       // of the six-chain graph
constexpr int kSideEvents = 200;    // of a trigger that runs no chains
// Both kinds of event draw ids from one counter that starts at 1, so ids run from 1 to 1,200. The
// arrays indexed by id get one more element and leave element 0 unused.
constexpr int kMaxEventId = kEvents + kSideEvents;

// What every chain of every event saw.
struct Record {
    struct Event {
        std::atomic<int> runs[sixchain::kChainCount] = {};
        std::atomic<bool> done[sixchain::kChainCount] = {};
    };
    std::unique_ptr<Event[]> events{new Event[kMaxEventId + 1]};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> finished{0};
    std::atomic<int> sideFinished{0};
    qel::DispatchSemaphore *allFinished = qel::dispatchSemaphoreCreate(0);

    ~Record() { qel::dispatchRelease(allFinished); }

    // Spells out the graph's edges: chain 0 feeds 1, 2 and 3, chain 4 needs all three of them, and
    // chain 5 needs 4. Chain 0 waits for nothing and falls to the default.
    static bool upstreamDone(Event &event, int chain)
    {
        switch (chain) {
        case 1:
        case 2:
        case 3:
            return event.done[0];
        case 4:
            return event.done[1] && event.done[2] && event.done[3];
        case 5:
            return event.done[4];
        default:
            return true;
        }
    }

    static void chain(void *owner, uint64_t eventId, int chain)
    {
        Record *record = static_cast<Record *>(owner);
        Event &event = record->events[eventId];
        int running = record->running.fetch_add(1) + 1;
        int most = record->mostRunning.load();
        // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends
        // once another thread has recorded as much: with running 5 and most 3, if another thread
        // stores 6 first, `most` becomes 6 and 5 is dropped.
        while (running > most && !record->mostRunning.compare_exchange_weak(most, running)) {
        }
        event.runs[chain].fetch_add(1);
        // Checked before this chain marks itself done. A chain started too early finds an upstream
        // flag still false and is counted.
        if (!upstreamDone(event, chain))
            record->outOfOrder.fetch_add(1);
        if (chain >= 1 && chain <= 3)
            std::this_thread::sleep_for(100us);  // lets events pile up against the budget
        // Set only after the sleep, so a downstream chain that did not wait has a real chance of
        // seeing it false.
        event.done[chain] = true;
        record->running.fetch_sub(1);
    }

    static void finishedEvent(void *owner, uint64_t)
    {
        Record *record = static_cast<Record *>(owner);
        // fetch_add returns the value before the addition, so exactly one caller reaches 1,000 and
        // signals.
        if (record->finished.fetch_add(1) + 1 == kEvents)
            qel::dispatchSemaphoreSignal(record->allFinished);
    }
};

struct SideEvent {
    QelCompositionState *compositionState;
    uint64_t eventId;
    Record *record;
};

// A trigger worker whose event runs no chains: it only gives its thread back.
void sideTriggerWorker(void *context)
{
    SideEvent *event = static_cast<SideEvent *>(context);
    // Counted before the threads go back. Once the manager is idle the count is therefore
    // complete, and the test can compare it without another wait.
    event->record->sideFinished.fetch_add(1);
    qelReturnThreadsForTriggerWorker(event->compositionState, event->eventId);
    delete event;
}

}  // namespace

TEST(ThreadManagerStress, ThousandEventsOfTheSixChainGraphStayWithinTheBudget)
{
    QelRuntimeState *runtimeState = new QelRuntimeState();
    runtimeState->persistentState = new QelRuntimePersistentState("");
    QelRuntimePersistentState *persistent = runtimeState->persistentState;
    QelThreadManager *manager = persistent->threadManager;
    QelCompositionState *top = qelCreateCompositionState(runtimeState, "Top");
    qel::DispatchQueue *triggerQueue = qel::dispatchQueueCreate("org.qel.test.publishedInputs");
    qel::DispatchQueue *sideQueue = qel::dispatchQueueCreate("org.qel.test.manual");
    Record record;
    sixchain::ManagedGraph graph(top, triggerQueue, {Record::chain, Record::finishedEvent, &record});

    manager->enableSchedulingWorkers();

    // The budget as the manager itself sees it, sampled while the events run.
    std::atomic<bool> sampling{true};
    std::atomic<int> badSamples{0};
    std::atomic<int> fewestAvailable{QelThreadManager::kTotalThreads};
    std::thread sampler([&] {
        while (sampling) {
            // A copy taken in one call, so the sum below is over a single moment. Threads claimed
            // by events and threads available must add up to the whole budget, however the workers
            // interleave.
            QelThreadManager::ThreadPool pool = manager->getProcessThreadPool();
            int claimed = 0;
            for (auto &[eventId, threads] : pool.threadsClaimed)
                claimed += threads;
            if (pool.threadsAvailable < 0 || claimed + pool.threadsAvailable != QelThreadManager::kTotalThreads)
                badSamples.fetch_add(1);
            // A plain compare and store is enough, as only the sampler writes this value.
            if (pool.threadsAvailable < fewestAvailable)
                fewestAvailable = pool.threadsAvailable;
            std::this_thread::sleep_for(200us);
        }
    });

    // Runs alongside the loop below, so the ids of the two kinds of event are mixed in an order
    // that differs from run to run.
    std::thread sideFirer([&] {
        for (int i = 0; i < kSideEvents; ++i) {
            uint64_t eventId = qelGetNextEventId(top);
            qelScheduleTriggerWorker(top, sideQueue, new SideEvent{top, eventId, &record}, sideTriggerWorker, 1, 1,
                                     eventId, 0);
        }
    });
    for (int i = 0; i < kEvents; ++i)
        graph.fire(qelGetNextEventId(top));
    sideFirer.join();

    ASSERT_EQ(qel::dispatchSemaphoreWait(record.allFinished, qel::dispatchTime(qel::kDispatchTimeNow, 60 * qel::kNsecPerSec)), 0)
        << record.finished << " of " << kEvents << " events finished";
    // The semaphore covers the graph's events only. This wait also covers side workers that have
    // not given their threads back yet.
    EXPECT_TRUE(manager->waitUntilIdle(qel::dispatchTime(qel::kDispatchTimeNow, 10 * qel::kNsecPerSec)));
    sampling = false;
    sampler.join();
    manager->disableSchedulingWorkers();

    EXPECT_EQ(record.sideFinished, kSideEvents);
    EXPECT_EQ(record.outOfOrder, 0);
    EXPECT_LE(record.mostRunning, QelThreadManager::kTotalThreads);
    EXPECT_EQ(badSamples, 0);
    int wrongRuns = 0, allRuns = 0;
    // Which ids went to the graph is not recorded, so an id may have no runs or one run of each
    // chain. Counting repeats separately catches an event whose runs are 2, 0, 1, 1, 1, 1, which
    // still add up to 6. The total after the loop catches an event that was lost altogether.
    for (int eventId = 1; eventId <= kMaxEventId; ++eventId) {
        int runs = 0;
        for (auto &chainRuns : record.events[eventId].runs) {
            runs += chainRuns;
            if (chainRuns > 1)
                ++wrongRuns;
        }
        if (runs != 0 && runs != sixchain::kChainCount)
            ++wrongRuns;
        allRuns += runs;
    }
    EXPECT_EQ(wrongRuns, 0);
    EXPECT_EQ(allRuns, kEvents * sixchain::kChainCount);
    EXPECT_EQ(manager->getProcessThreadPool().threadsAvailable, QelThreadManager::kTotalThreads);
    EXPECT_EQ(manager->getEventCount(), 0u);
    EXPECT_EQ(manager->getWorkersWaitingCount(), 0u);
    // Kept for the test report only. How close a run comes to the budget depends on timing, so
    // nothing is asserted about it.
    RecordProperty("mostChainsRunning", record.mostRunning.load());
    RecordProperty("fewestThreadsAvailable", fewestAvailable.load());

    qel::dispatchRelease(triggerQueue);
    qel::dispatchRelease(sideQueue);
    qelFreeCompositionState(top);
    delete runtimeState;
}

// Trigger workers of one trigger share its serial queue and must start there in the order
// they were scheduled, however many threads schedule them and whichever threads give threads
// back. Each worker takes 20 threads, so three run at a time and every admission after the
// first three waits for threads that come back on a global queue's threads, in whatever
// order those run.
namespace {

// Has to be a multiple of kSchedulingThreads: each thread schedules 10,000 / 4 = 2,500 workers,
// and a remainder would leave `returned` short of the total, so the semaphore would never be
// signalled.
constexpr int kOrderedWorkers = 10000;
constexpr int kSchedulingThreads = 4;
constexpr int kThreadsPerWorker = 20;

struct Ordering {
    QelCompositionState *compositionState = nullptr;
    std::vector<int> started;  // appended on the trigger queue, one worker at a time
    std::atomic<int> returned{0};
    qel::DispatchSemaphore *allReturned = qel::dispatchSemaphoreCreate(0);

    ~Ordering() { qel::dispatchRelease(allReturned); }
};

// Allocated when scheduled, passed from the trigger queue to a global queue, and deleted there
// once its threads are back.
struct OrderedWorker {
    Ordering *ordering;
    uint64_t eventId;
    int position;  // in scheduling order
};

void returnOrderedWorkerThreads(void *context)
{
    OrderedWorker *worker = static_cast<OrderedWorker *>(context);
    // Taken out first, because the worker is deleted before the counter is updated.
    Ordering *ordering = worker->ordering;
    qelReturnThreadsForTriggerWorker(ordering->compositionState, worker->eventId);
    delete worker;
    if (ordering->returned.fetch_add(1) + 1 == kOrderedWorkers)
        qel::dispatchSemaphoreSignal(ordering->allReturned);
}

void orderedTriggerWorker(void *context)
{
    OrderedWorker *worker = static_cast<OrderedWorker *>(context);
    // Needs no lock, because the serial queue runs one worker at a time.
    worker->ordering->started.push_back(worker->position);
    // Giving the threads back elsewhere lets the trigger queue go on to the next admitted worker
    // while this one's threads are still claimed. Returned here, they would come back in starting
    // order and the test would lose its disorder.
    qel::dispatchAsyncF(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), worker,
                        returnOrderedWorkerThreads);
}

}  // namespace

TEST(ThreadManagerStress, TriggerWorkersOfOneQueueStartInTheOrderTheyWereScheduled)
{
    QelRuntimeState *runtimeState = new QelRuntimeState();
    runtimeState->persistentState = new QelRuntimePersistentState("");
    QelThreadManager *manager = runtimeState->persistentState->threadManager;
    QelCompositionState *top = qelCreateCompositionState(runtimeState, "Top");
    qel::DispatchQueue *triggerQueue = qel::dispatchQueueCreate("org.qel.test.ordered");
    Ordering ordering;
    ordering.compositionState = top;
    ordering.started.reserve(kOrderedWorkers);
    manager->enableSchedulingWorkers();

    // The scheduling order is the order in which the threads take turns at this lock.
    std::mutex scheduling;
    int nextPosition = 0;
    std::vector<std::thread> schedulers;
    for (int t = 0; t < kSchedulingThreads; ++t)
        schedulers.emplace_back([&] {
            for (int i = 0; i < kOrderedWorkers / kSchedulingThreads; ++i) {
                // Held over the id, the position and the scheduling call together. If it were
                // released before the call, two threads could schedule in the opposite order to
                // their positions, and a manager that keeps the order would be reported as
                // breaking it.
                std::lock_guard<std::mutex> turn(scheduling);
                uint64_t eventId = qelGetNextEventId(top);
                qelScheduleTriggerWorker(top, triggerQueue, new OrderedWorker{&ordering, eventId, nextPosition++},
                                         orderedTriggerWorker, kThreadsPerWorker, kThreadsPerWorker, eventId, 0);
            }
        });
    for (std::thread &scheduler : schedulers)
        scheduler.join();

    ASSERT_EQ(qel::dispatchSemaphoreWait(ordering.allReturned, qel::dispatchTime(qel::kDispatchTimeNow, 120 * qel::kNsecPerSec)), 0)
        << ordering.returned << " of " << kOrderedWorkers << " workers gave their threads back";
    EXPECT_TRUE(manager->waitUntilIdle(qel::dispatchTime(qel::kDispatchTimeNow, 10 * qel::kNsecPerSec)));
    manager->disableSchedulingWorkers();

    // Read after the last worker has run (the semaphore orders it after every append).
    // Reordered: a worker that started before one scheduled earlier than itself.
    const std::vector<int> &started = ordering.started;
    ASSERT_EQ(started.size(), (size_t)kOrderedWorkers);
    int reordered = 0, earliestLater = kOrderedWorkers;
    // Walks backwards with the smallest position seen so far. For 0, 2, 1, 3 it meets 3, then 1,
    // then counts 2 because 1 started after it, then 0: one reordered. The starting value of
    // 10,000 is above every position, so the last worker is not counted.
    for (int i = kOrderedWorkers - 1; i >= 0; --i) {
        if (started[i] > earliestLater)
            ++reordered;
        earliestLater = std::min(earliestLater, started[i]);
    }
    EXPECT_EQ(reordered, 0) << "of " << kOrderedWorkers << " workers";
    // Sorting puts equal positions side by side. With 10,000 entries and no duplicate among
    // positions 0 to 9,999, each worker started exactly once.
    std::vector<int> sorted(started);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a worker started twice";

    qel::dispatchRelease(triggerQueue);
    qelFreeCompositionState(top);
    // Deleted last, as the composition state was created on it.
    delete runtimeState;
}
