#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"
#include "platform/QelLog.hh"
#include "runtime/QelRuntimeEntryPoints.h"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"

#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Pool = QelThreadManager::ThreadPool;

uint64_t *indices(std::initializer_list<uint64_t> list)
{
    uint64_t *array = static_cast<uint64_t *>(malloc(std::max<size_t>(list.size(), 1) * sizeof(uint64_t)));
    std::copy(list.begin(), list.end(), array);
    return array;
}

void doNothing(void *) {}

qel::DispatchTime in(std::chrono::milliseconds delta)
{
    return qel::dispatchTime(qel::kDispatchTimeNow, std::chrono::nanoseconds(delta).count());
}

// A queue that runs each launch at once, on the launching thread, and records the worker's
// context, so a test can see a launch happen (its workers do nothing).
class RecordingQueue final : public qel::DispatchQueue {
public:
    RecordingQueue() : DispatchQueue("test.recording") {}

    void asyncF(void *launch, qel::DispatchFunction function) override
    {
        void *workerContext = static_cast<QelThreadManager::Worker *>(launch)->workerContext;
        function(launch);
        std::lock_guard<std::mutex> lock(mutex);
        launched.push_back(workerContext);
        changed.notify_all();
    }
    void async(qel::DispatchBlock) override { ADD_FAILURE() << "workers are launched as functions"; }
    void sync(qel::DispatchBlock block) override { block(); }

    // Waits (up to `limit`) until `count` launches have been recorded.
    bool waitForLaunches(size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return launched.size() >= count; });
    }
    std::vector<void *> launches()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return launched;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<void *> launched;
};

// A manager reached through a runtime state, as the composition reaches it, with
// composition states for the top-level composition and one subcomposition.
class ThreadManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtimeState = new QelRuntimeState();
        runtimeState->persistentState = new QelRuntimePersistentState("");
        manager = runtimeState->persistentState->threadManager;
        top = qelCreateCompositionState(runtimeState, "Top");
        sub = qelCreateCompositionState(runtimeState, "Top__Sub");
    }

    void TearDown() override
    {
        qelFreeCompositionState(top);
        qelFreeCompositionState(sub);
        delete runtimeState;
    }

    void trigger(uint64_t eventId, int minimum, int maximum, int chainCount, QelCompositionState *state = nullptr)
    {
        qelScheduleTriggerWorker(state ? state : top, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default),
                                 nullptr, doNothing, minimum, maximum, eventId, chainCount);
    }

    void chain(uint64_t eventId, uint64_t chainIndex, std::initializer_list<uint64_t> upstream, int minimum = 1,
               int maximum = 1, QelCompositionState *state = nullptr)
    {
        qelScheduleChainWorker(state ? state : top, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default),
                               nullptr, doNothing, minimum, maximum, eventId, chainIndex, indices(upstream),
                               (int)upstream.size());
    }

    // One dequeue pass; the admitted workers as "T<event>" (trigger) or "<event>:<chain>".
    std::vector<std::string> pass()
    {
        std::vector<std::string> admitted;
        for (QelThreadManager::Worker *worker : manager->admitWaitingWorkers()) {
            EXPECT_EQ(worker->upstreamChainIndices, nullptr);
            char name[48];
            if (worker->isTrigger)
                snprintf(name, sizeof name, "T%" PRIu64, worker->eventId);
            else
                snprintf(name, sizeof name, "%" PRIu64 ":%" PRIu64, worker->eventId, worker->chainIndex);
            admitted.push_back(name);
            delete worker;
        }
        return admitted;
    }

    int processAvailable() { return manager->getProcessThreadPool().threadsAvailable; }

    Pool pool(uint64_t eventId, const char *composition = "Top")
    {
        std::optional<Pool> found = manager->getChainThreadPool(eventId, composition);
        EXPECT_TRUE(found.has_value()) << "no pool for event " << eventId << " in " << composition;
        return found.value_or(Pool{});
    }

    bool hasPool(uint64_t eventId, const char *composition = "Top")
    {
        return manager->getChainThreadPool(eventId, composition).has_value();
    }

    // Takes threads of the process-wide pool away under dummy events (ids from 900 on).
    void occupy(std::initializer_list<int> claims)
    {
        uint64_t eventId = 900;
        for (int claim : claims)
            trigger(eventId++, claim, claim, 0);
        ASSERT_EQ(pass().size(), claims.size());
    }

    QelRuntimeState *runtimeState = nullptr;
    QelThreadManager *manager = nullptr;
    QelCompositionState *top = nullptr;
    QelCompositionState *sub = nullptr;
};

using Completed = std::set<uint64_t>;
using Strings = std::vector<std::string>;

}  // namespace

// ---------------------------------------------------------------------------------------
// Pools

TEST(ThreadManagerPool, ClaimsAsManyAsFreeUpToTheMaximum)
{
    struct Case {
        int available, minimum, maximum;
        bool claims;
        int claimed;
    } cases[] = {
        {60, 1, 3, true, 3}, {2, 1, 3, true, 2}, {2, 3, 3, false, 0}, {0, 0, 2, true, 0},
        {5, 2, 2, true, 2},  {5, 1, -1, false, 0},  // a negative maximum would add threads
    };
    for (const Case &c : cases) {
        Pool pool;
        pool.setTotalThreads(c.available);
        int claimed = -7;
        EXPECT_EQ(pool.tryClaimThreads(c.minimum, c.maximum, 1, claimed), c.claims) << c.available << " " << c.minimum;
        EXPECT_EQ(claimed, c.claimed);
        EXPECT_EQ(pool.threadsAvailable, c.available - c.claimed);
        EXPECT_EQ(pool.holdsClaim(1), c.claims);
    }
}

TEST(ThreadManagerPool, SecondClaimUnderOneIdIsRefusedAndReturnsRecordCompletion)
{
    Pool pool;
    pool.setTotalThreads(10);
    pool.totalWorkers = 2;
    int claimed = 0;
    ASSERT_TRUE(pool.tryClaimThreads(1, 3, 7, claimed));
    EXPECT_FALSE(pool.tryClaimThreads(1, 3, 7, claimed));
    EXPECT_EQ(claimed, 0);
    EXPECT_EQ(pool.getThreadsClaimed(7), 3);
    EXPECT_EQ(pool.threadsAvailable, 7);

    pool.returnThreads(7);
    EXPECT_EQ(pool.threadsAvailable, 10);
    EXPECT_EQ(pool.completedWorkers, Completed({7}));

    // Without expected workers, nothing is recorded.
    Pool process;
    process.setTotalThreads(60);
    ASSERT_TRUE(process.tryClaimThreads(1, 1, 3, claimed));
    process.returnThreads(3);
    EXPECT_TRUE(process.completedWorkers.empty());
}

TEST(ThreadManagerPool, AskingAboutAWorkerThatHoldsNothingIsALogicError)
{
    Pool pool;
    pool.setTotalThreads(4);
    try {
        pool.getThreadsClaimed(1);
        FAIL();
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "Couldn't find worker in thread pool to get its claimed threads.");
    }
    try {
        pool.returnThreads(1);
        FAIL();
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "Couldn't find worker in thread pool to return its threads.");
    }
    EXPECT_EQ(pool.threadsAvailable, 4);
}

TEST(ThreadManagerQueue, EnqueueAndDequeueKeepTheOrderFromAnyPlace)
{
    QelThreadManager::WorkerQueue queue;
    std::vector<QelThreadManager::Worker *> workers;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(new QelThreadManager::Worker);
        workers.back()->eventId = i;
        queue.enqueue(workers.back());
    }
    auto order = [&] {
        std::vector<uint64_t> ids;
        for (auto *node = queue.getOldest(); node; node = QelThreadManager::WorkerQueue::getNextOldest(queue.getNewest(), node))
            ids.push_back(node->queuedWorker->eventId);
        return ids;
    };
    EXPECT_EQ(order(), (std::vector<uint64_t>{0, 1, 2, 3}));
    queue.dequeue(queue.getOldest()->newer);  // the middle
    queue.dequeue(queue.getNewest());         // the newest
    EXPECT_EQ(order(), (std::vector<uint64_t>{0, 2}));
    queue.dequeue(queue.getOldest());
    queue.dequeue(queue.getOldest());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.getOldest(), nullptr);
    EXPECT_EQ(queue.getNewest(), nullptr);
    for (auto *worker : workers)
        delete worker;  // dequeue leaves the workers to their owner
}

// ---------------------------------------------------------------------------------------
// Admission, pass by pass

// One event: a trigger worker asking 1 to 3 threads and six chains; chains 1 to 3 follow
// chain 0, chain 4 follows 1 to 3, chain 5 follows 4. Run for every order in which chains
// 1 to 3 can return.
class WorkedExample : public ThreadManagerTest, public ::testing::WithParamInterface<std::vector<uint64_t>> {
};

TEST_P(WorkedExample, ChainsFollowTheirUpstreamAndTheThreadsComeBackAfterTheSixth)
{
    trigger(1, 1, 3, 6);
    EXPECT_EQ(pass(), Strings({"T1"}));
    EXPECT_EQ(processAvailable(), 57);
    EXPECT_EQ(pool(1).totalThreads, 3);
    EXPECT_EQ(pool(1).threadsAvailable, 3);
    EXPECT_EQ(pool(1).totalWorkers, 6);

    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    EXPECT_EQ(pool(1).threadsAvailable, 2);
    for (uint64_t k : {1, 2, 3})
        chain(1, k, {0});
    EXPECT_EQ(pass(), Strings());  // chain 0 still runs

    qelReturnThreadsForChainWorker(top, 1, 0);
    EXPECT_EQ(pool(1).threadsAvailable, 3);
    EXPECT_EQ(pool(1).completedWorkers, Completed({0}));
    EXPECT_EQ(pass(), Strings({"1:1", "1:2", "1:3"}));
    EXPECT_EQ(pool(1).threadsAvailable, 0);
    EXPECT_EQ(processAvailable(), 57);

    chain(1, 4, {1, 2, 3});  // chain 1 schedules it before it returns
    const std::vector<uint64_t> &order = GetParam();
    for (size_t i = 0; i < order.size(); ++i) {
        qelReturnThreadsForChainWorker(top, 1, order[i]);
        EXPECT_EQ(pass(), i + 1 < order.size() ? Strings() : Strings({"1:4"})) << "after chain " << order[i];
    }
    EXPECT_EQ(pool(1).threadsAvailable, 2);
    EXPECT_EQ(pool(1).completedWorkers, Completed({0, 1, 2, 3}));

    chain(1, 5, {4});
    qelReturnThreadsForChainWorker(top, 1, 4);
    EXPECT_EQ(pass(), Strings({"1:5"}));
    EXPECT_EQ(pool(1).threadsAvailable, 2);
    EXPECT_EQ(pool(1).completedWorkers, Completed({0, 1, 2, 3, 4}));
    EXPECT_EQ(processAvailable(), 57);

    qelReturnThreadsForChainWorker(top, 1, 5);
    EXPECT_EQ(processAvailable(), 60);
    EXPECT_EQ(manager->getEventCount(), 0u);
    EXPECT_TRUE(manager->isIdle());
}

INSTANTIATE_TEST_SUITE_P(EveryReturnOrder, WorkedExample,
                         ::testing::Values(std::vector<uint64_t>{1, 2, 3}, std::vector<uint64_t>{1, 3, 2},
                                           std::vector<uint64_t>{2, 1, 3}, std::vector<uint64_t>{2, 3, 1},
                                           std::vector<uint64_t>{3, 1, 2}, std::vector<uint64_t>{3, 2, 1}));

TEST_F(ThreadManagerTest, ChainsWhoseUpstreamIsDoneWaitForAFreeThreadOfTheirEvent)
{
    occupy({59});
    trigger(1, 1, 3, 4);
    EXPECT_EQ(pass(), Strings({"T1"}));
    EXPECT_EQ(pool(1).totalThreads, 1);  // all that was free
    EXPECT_EQ(processAvailable(), 0);

    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    for (uint64_t k : {1, 2, 3})
        chain(1, k, {0});
    qelReturnThreadsForChainWorker(top, 1, 0);
    EXPECT_EQ(pass(), Strings({"1:1"}));
    EXPECT_EQ(pass(), Strings());
    qelReturnThreadsForChainWorker(top, 1, 1);
    EXPECT_EQ(pass(), Strings({"1:2"}));
    qelReturnThreadsForChainWorker(top, 1, 2);
    EXPECT_EQ(pass(), Strings({"1:3"}));
    qelReturnThreadsForChainWorker(top, 1, 3);
    EXPECT_EQ(processAvailable(), 1);
    EXPECT_FALSE(hasPool(1));
}

TEST_F(ThreadManagerTest, ABlockedTriggerWorkerHoldsBackLaterOnesButNotChainsOrClaimNothingTriggers)
{
    occupy({56, 1});  // events 900 and 901; 3 threads free
    trigger(1, 4, 4, 1);
    trigger(2, 1, 1, 1);  // would fit, but comes after the trigger worker of event 1
    EXPECT_EQ(pass(), Strings());
    EXPECT_EQ(manager->getWorkersWaitingCount(), 2u);

    // Meanwhile chains of events in flight and triggers that claim nothing still start.
    chain(900, 0, {}, 1, 1);
    trigger(3, -1, -1, 0);
    EXPECT_EQ(pass(), Strings({"900:0", "T3"}));
    EXPECT_EQ(processAvailable(), 3);
    EXPECT_EQ(pool(3).totalThreads, 0);
    qelReturnThreadsForTriggerWorker(top, 3);

    // One thread back: the head starts with all four, the other still waits.
    qelReturnThreadsForTriggerWorker(top, 901);
    EXPECT_EQ(pass(), Strings({"T1"}));
    EXPECT_EQ(processAvailable(), 0);
    EXPECT_EQ(pool(1).totalThreads, 4);
    EXPECT_EQ(pass(), Strings());

    qelReturnThreadsForChainWorker(top, 900, 0);  // the pool expects no chains: it goes
    EXPECT_EQ(pass(), Strings({"T2"}));
    EXPECT_EQ(processAvailable(), 55);
}

TEST_F(ThreadManagerTest, AMinimumAboveTheBudgetIsWarnedOnceAndWaitsForAllSixty)
{
    qel::log::Capture log;
    occupy({1});
    trigger(1, 70, 80, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    const qel::log::Line line = log.lines()[0];
    EXPECT_EQ(line.file, "QelThreadManager");
    EXPECT_EQ(line.line, 429);
    EXPECT_EQ(line.function, "scheduleTriggerWorker");
    EXPECT_EQ(line.message, "Warning: Couldn't allocate as many threads to a trigger worker as it requires.");

    EXPECT_EQ(pass(), Strings());
    EXPECT_EQ(pass(), Strings());
    qelReturnThreadsForTriggerWorker(top, 900);
    EXPECT_EQ(pass(), Strings({"T1"}));
    EXPECT_EQ(processAvailable(), 0);
    EXPECT_EQ(pool(1).totalThreads, 60);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ThreadManagerTest, GrantingMoreThanTheEventHoldsIsALogicError)
{
    trigger(1, 1, 1, 2);
    ASSERT_EQ(pass(), Strings({"T1"}));
    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    try {
        qelGrantThreadsToChain(top, 1, 1, 1, 1);
        FAIL();
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "Not enough threads available in the thread pool to execute the chain.");
    }
    qelReturnThreadsForChainWorker(top, 1, 0);
    try {
        qelReturnThreadsForChainWorker(top, 1, 0);
        FAIL();
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "Couldn't find worker in thread pool to return its threads.");
    }
    // The manager's guard is free again after the throw.
    EXPECT_EQ(pool(1).threadsAvailable, 1);
}

// ---------------------------------------------------------------------------------------
// Subcompositions and triggers that claim nothing

TEST_F(ThreadManagerTest, ASubcompositionRunsOnThreadsItsParentsChainGrants)
{
    trigger(1, 1, 3, 1);
    ASSERT_EQ(pass(), Strings({"T1"}));
    qelGrantThreadsToChain(top, 2, 2, 1, 0);

    trigger(1, -1, -1, 2, sub);  // the subcomposition's trigger for the same event
    chain(1, 0, {}, 1, 1, sub);
    chain(1, 1, {}, 1, 1, sub);
    EXPECT_EQ(pass(), Strings({"T1"}));
    EXPECT_EQ(pool(1, "Top__Sub").totalWorkers, 2);
    EXPECT_EQ(pool(1, "Top__Sub").totalThreads, 0);

    qelGrantThreadsToSubcomposition(top, 1, 0, "Top__Sub");
    EXPECT_EQ(pool(1, "Top__Sub").totalThreads, 2);
    EXPECT_EQ(pool(1).threadsAvailable, 1);  // the parent's chain keeps its claim
    EXPECT_EQ(pass(), Strings({"1:0", "1:1"}));

    // The subcomposition's last chain removes only its own pool.
    qelReturnThreadsForChainWorker(sub, 1, 0);
    qelReturnThreadsForChainWorker(sub, 1, 1);
    EXPECT_FALSE(hasPool(1, "Top__Sub"));
    EXPECT_EQ(processAvailable(), 57);
    qelReturnThreadsForChainWorker(top, 1, 0);
    EXPECT_EQ(processAvailable(), 60);
    EXPECT_TRUE(manager->isIdle());
}

TEST_F(ThreadManagerTest, ATriggerThatClaimedNothingReturnsOnlyItsOwnPoolAndDoesNotThrow)
{
    trigger(1, 1, 3, 1);
    trigger(1, -1, -1, 1, sub);  // a subcomposition's trigger that drops its event
    ASSERT_EQ(pass(), Strings({"T1", "T1"}));
    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    qelGrantThreadsToSubcomposition(top, 1, 0, "Top__Sub");

    EXPECT_NO_THROW(qelReturnThreadsForTriggerWorker(sub, 1));
    EXPECT_FALSE(hasPool(1, "Top__Sub"));
    EXPECT_EQ(pool(1).threadsAvailable, 2);  // the parent's event goes on
    EXPECT_EQ(processAvailable(), 57);

    // A top-level trigger that claimed nothing, whether it drops its event or its chains
    // finish, gives nothing back to the process-wide pool and throws nothing.
    trigger(2, -1, 0, 0);
    trigger(3, 0, -1, 1);
    ASSERT_EQ(pass(), Strings({"T2", "T3"}));
    EXPECT_NO_THROW(qelReturnThreadsForTriggerWorker(top, 2));
    chain(3, 0, {}, 0, 1);  // a chain may run without a thread of its own
    ASSERT_EQ(pass(), Strings({"3:0"}));
    EXPECT_NO_THROW(qelReturnThreadsForChainWorker(top, 3, 0));
    EXPECT_FALSE(hasPool(2));
    EXPECT_FALSE(hasPool(3));
    EXPECT_EQ(processAvailable(), 57);

    qelReturnThreadsForChainWorker(top, 1, 0);
    EXPECT_TRUE(manager->isIdle());
}

TEST_F(ThreadManagerTest, ATriggerThatDropsItsEventGivesItsThreadsBackAtOnce)
{
    trigger(1, 1, 3, 6);
    ASSERT_EQ(pass(), Strings({"T1"}));
    qelReturnThreadsForTriggerWorker(top, 1);
    EXPECT_EQ(processAvailable(), 60);
    EXPECT_FALSE(hasPool(1));
    EXPECT_TRUE(manager->isIdle());
}

// ---------------------------------------------------------------------------------------
// Contract breaches are logged and refused; the budget stays whole

// A chain must run for its event to complete, so a range that no claim can honour is mended
// to exactly its minimum (none below zero), for a scheduled chain and for a grant alike.
TEST_F(ThreadManagerTest, ChainRangesNoClaimCanHonourAreGivenTheirMinimum)
{
    qel::log::Capture log;
    trigger(1, 3, 3, 4);
    ASSERT_EQ(pass(), Strings({"T1"}));

    chain(1, 1, {}, 0, -1);  // a negative maximum: none
    chain(1, 2, {}, 2, 1);   // a minimum above the maximum: the minimum
    EXPECT_EQ(pass(), Strings({"1:1", "1:2"}));
    qelGrantThreadsToChain(top, 1, -1, 1, 0);
    EXPECT_EQ(pool(1).threadsClaimed, (std::map<uint64_t, int>{{0, 1}, {1, 0}, {2, 2}}));
    EXPECT_EQ(pool(1).threadsAvailable, 0);
    for (const char *line :
         {"Error: Chain 1 of event 1 needs at least 0 but at most -1 threads; it is given at least and at most 0.",
          "Error: Chain 2 of event 1 needs at least 2 but at most 1 threads; it is given at least and at most 2.",
          "Error: Chain 0 of event 1 needs at least 1 but at most -1 threads; it is given at least and at most 1."})
        EXPECT_EQ(log.count(line), 1u) << line;

    // A mended grant beyond what the event holds is the usual breach.
    EXPECT_THROW(qelGrantThreadsToChain(top, 2, 1, 1, 3), std::logic_error);
    for (uint64_t k : {0, 1, 2})
        qelReturnThreadsForChainWorker(top, 1, k);
    qelGrantThreadsToChain(top, 2, 1, 1, 3);
    qelReturnThreadsForChainWorker(top, 1, 3);
    EXPECT_EQ(processAvailable(), 60);
    EXPECT_TRUE(manager->isIdle());
}

// The firing code claims a node for the event and enters the group of scheduled trigger
// workers; only the event's workers give them back: its trigger worker leaves the group and
// its second chain lets go of the node. A trigger stop claims the node and waits on the
// group. A worker with a broken range still runs (with its minimum), or the stop would
// wait for ever.
struct BrokenRange {
    const char *name;
    int triggerMinimum, triggerMaximum, chainMinimum, chainMaximum;
    int poolThreads, chainThreads;  // what the event's pool and its chain 1 get
    const char *logged;
};

void PrintTo(const BrokenRange &range, std::ostream *out)
{
    *out << range.name;
}

class BrokenRangeTest : public ThreadManagerTest, public ::testing::WithParamInterface<BrokenRange> {
};

TEST_P(BrokenRangeTest, TheWorkerRunsWithItsMinimumAndTheTriggerStopReturns)
{
    const BrokenRange &range = GetParam();
    qel::log::Capture log;
    struct Event {
        const BrokenRange *range;
        QelCompositionState *state;
        QelThreadManager *manager;
        qel::DispatchFunction chainWorker;
        qel::DispatchSemaphore *node = qel::dispatchSemaphoreCreate(1);
        int poolThreads = -1, chainThreads = -1;
    } event = {&range, top, manager, [](void *context) {
                   Event *event = static_cast<Event *>(context);
                   std::optional<Pool> pool = event->manager->getChainThreadPool(2, "Top");
                   event->chainThreads = pool ? pool->getThreadsClaimed(1) : -1;
                   qel::dispatchSemaphoreSignal(event->node);  // lets go of the node
                   qelReturnThreadsForChainWorker(event->state, 2, 1);
               }};
    auto triggerWorker = [](void *context) {
        Event *event = static_cast<Event *>(context);
        event->poolThreads = event->manager->getChainThreadPool(2, "Top").value_or(Pool{}).totalThreads;
        qel::dispatchGroupLeave(qelGetTriggerWorkersScheduled(event->state));
        qelGrantThreadsToChain(event->state, 1, 1, 2, 0);
        qelScheduleChainWorker(event->state, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), event,
                               event->chainWorker, event->range->chainMinimum, event->range->chainMaximum, 2, 1,
                               indices({0}), 1);
        qelReturnThreadsForChainWorker(event->state, 2, 0);
    };

    manager->enableSchedulingWorkers();
    qel::DispatchGroup *scheduled = qelGetTriggerWorkersScheduled(top);
    ASSERT_EQ(qel::dispatchSemaphoreWait(event.node, qel::kDispatchTimeNow), 0);  // the fire's claim
    qel::dispatchGroupEnter(scheduled);
    qelScheduleTriggerWorker(top, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), &event,
                             triggerWorker, range.triggerMinimum, range.triggerMaximum, 2, 2);

    // The trigger stop.
    EXPECT_EQ(qel::dispatchSemaphoreWait(event.node, in(5000ms)), 0);
    qel::dispatchSemaphoreSignal(event.node);
    EXPECT_EQ(qel::dispatchGroupWait(scheduled, in(5000ms)), 0);

    EXPECT_TRUE(manager->waitUntilIdle(in(5000ms)));
    EXPECT_EQ(event.poolThreads, range.poolThreads);
    EXPECT_EQ(event.chainThreads, range.chainThreads);
    EXPECT_EQ(log.count(range.logged), 1u) << range.logged;
    EXPECT_EQ(log.lines().size(), 1u);
    manager->disableSchedulingWorkers();
    qel::dispatchRelease(event.node);
}

INSTANTIATE_TEST_SUITE_P(
    TriggerAndChain, BrokenRangeTest,
    ::testing::Values(
        BrokenRange{"TriggerMinimumAboveMaximum", 5, 3, 1, 1, 5, 1,
                    "Error: A trigger worker for event 2 needs at least 5 but at most 3 threads; it is given at least "
                    "and at most 5."},
        BrokenRange{"ChainMinimumAboveMaximum", 1, 3, 2, 1, 3, 2,
                    "Error: Chain 1 of event 2 needs at least 2 but at most 1 threads; it is given at least and at "
                    "most 2."},
        BrokenRange{"ChainMaximumBelowZero", 1, 3, 1, -1, 3, 1,
                    "Error: Chain 1 of event 2 needs at least 1 but at most -1 threads; it is given at least and at "
                    "most 1."}),
    [](const ::testing::TestParamInfo<BrokenRange> &info) { return std::string(info.param.name); });

TEST_F(ThreadManagerTest, ASecondClaimUnderOneIdIsRefusedOrWaitsForTheFirst)
{
    qel::log::Capture log;
    trigger(1, 1, 3, 2);
    ASSERT_EQ(pass(), Strings({"T1"}));

    // A second grant to a chain that holds threads is refused.
    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    EXPECT_EQ(log.count("which already holds some"), 1u);
    EXPECT_EQ(pool(1).threadsAvailable, 2);

    // A chain worker scheduled under a chain index that holds threads waits for them.
    chain(1, 0, {});
    EXPECT_EQ(pass(), Strings());
    EXPECT_EQ(pass(), Strings());
    EXPECT_EQ(log.count("still holds threads"), 1u);

    // A second trigger worker of a running event waits until that event is over, and holds
    // back the trigger workers behind it.
    trigger(1, 1, 3, 1);
    trigger(2, 1, 1, 0);
    EXPECT_EQ(pass(), Strings());
    EXPECT_EQ(log.count("another one for that event holds threads"), 1u);
    EXPECT_EQ(processAvailable(), 57);

    qelReturnThreadsForChainWorker(top, 1, 0);
    EXPECT_EQ(pass(), Strings({"1:0"}));
    qelReturnThreadsForChainWorker(top, 1, 0);
    EXPECT_EQ(pass(), Strings());  // event 1 still runs
    qelGrantThreadsToChain(top, 1, 1, 1, 1);
    qelReturnThreadsForChainWorker(top, 1, 1);  // the event's second chain: it is over
    EXPECT_EQ(processAvailable(), 60);
    EXPECT_EQ(pass(), Strings({"T1", "T2"}));
    EXPECT_EQ(processAvailable(), 56);
}

// ---------------------------------------------------------------------------------------
// Waiting until idle

TEST_F(ThreadManagerTest, WaitUntilIdleWaitsForQueueThreadsAndPools)
{
    EXPECT_TRUE(manager->waitUntilIdle(qel::kDispatchTimeNow));

    trigger(1, 1, 3, 1);  // queued, not yet admitted
    EXPECT_FALSE(manager->waitUntilIdle(in(10ms)));
    ASSERT_EQ(pass(), Strings({"T1"}));
    EXPECT_FALSE(manager->waitUntilIdle(in(10ms)));

    std::atomic<bool> idle{false};
    std::thread waiter([&] { idle = manager->waitUntilIdle(); });
    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    qelReturnThreadsForChainWorker(top, 1, 0);
    waiter.join();
    EXPECT_TRUE(idle);
}

// A worker that has given its threads back still runs until its function returns (it may
// still let go of what it holds): the manager is idle only after that.
TEST_F(ThreadManagerTest, WaitUntilIdleWaitsForLaunchedWorkersToReturn)
{
    struct Event {
        QelCompositionState *state;
        qel::DispatchSemaphore *returned;  // signalled once the threads are back
        qel::DispatchSemaphore *finish;
    } event = {top, qel::dispatchSemaphoreCreate(0), qel::dispatchSemaphoreCreate(0)};
    auto worker = [](void *context) {
        Event *event = static_cast<Event *>(context);
        qelReturnThreadsForTriggerWorker(event->state, 1);
        qel::dispatchSemaphoreSignal(event->returned);
        qel::dispatchSemaphoreWait(event->finish, qel::kDispatchTimeForever);
    };
    manager->enableSchedulingWorkers();
    qelScheduleTriggerWorker(top, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), &event, worker, 1, 1,
                             1, 0);
    ASSERT_EQ(qel::dispatchSemaphoreWait(event.returned, in(5000ms)), 0);
    EXPECT_EQ(processAvailable(), 60);
    EXPECT_FALSE(manager->waitUntilIdle(in(30ms)));

    std::atomic<bool> idle{false};
    std::thread waiter([&] { idle = manager->waitUntilIdle(); });
    qel::dispatchSemaphoreSignal(event.finish);
    waiter.join();
    EXPECT_TRUE(idle);
    manager->disableSchedulingWorkers();
    qel::dispatchRelease(event.returned);
    qel::dispatchRelease(event.finish);
}

// ---------------------------------------------------------------------------------------
// The scheduling loop

TEST_F(ThreadManagerTest, DisableReturnsOnlyOnceTheWaitingChainWorkersAreLaunched)
{
    RecordingQueue queue;
    int triggerContext = 0, chainContext = 0;
    manager->enableSchedulingWorkers();
    qelScheduleTriggerWorker(top, &queue, &triggerContext, doNothing, 1, 1, 1, 2);
    ASSERT_TRUE(queue.waitForLaunches(1));

    qelGrantThreadsToChain(top, 1, 1, 1, 0);
    qelScheduleChainWorker(top, &queue, &chainContext, doNothing, 1, 1, 1, 1, indices({0}), 1);
    std::atomic<bool> disabled{false};
    std::thread stopper([&] {
        manager->disableSchedulingWorkers();
        disabled = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(disabled);
    EXPECT_EQ(queue.launches().size(), 1u);

    qelReturnThreadsForChainWorker(top, 1, 0);
    stopper.join();
    ASSERT_EQ(queue.launches().size(), 2u);  // launched before disable returned
    EXPECT_EQ(queue.launches()[1], &chainContext);

    qelReturnThreadsForChainWorker(top, 1, 1);
    EXPECT_TRUE(manager->waitUntilIdle(in(1000ms)));
}

// A worker that gives threads back may go on working, or wait for the very worker those
// threads let start: that worker starts at once on a thread of its own queue, not once the
// returning worker's block is over. One case per way of giving threads back: a trigger
// worker returning chain 0 (chain 1 waits for it), a chain worker returning (its follower
// waits), and a trigger worker returning its own threads (a trigger worker of another
// trigger waits for them).
struct Handover {
    QelCompositionState *state;
    qel::DispatchQueue *otherTriggerQueue;
    qel::DispatchSemaphore *started = qel::dispatchSemaphoreCreate(0);   // by the admitted worker
    qel::DispatchSemaphore *finished = qel::dispatchSemaphoreCreate(0);  // by the returning one
    bool proceeded = false;
    std::chrono::microseconds delay{};

    ~Handover()
    {
        qel::dispatchRelease(started);
        qel::dispatchRelease(finished);
    }

    // Gives threads back, then waits (for seconds at most) for the worker they let start.
    template <typename GiveBack>
    void giveBackAndWait(GiveBack giveBack)
    {
        auto start = std::chrono::steady_clock::now();
        giveBack();
        proceeded = qel::dispatchSemaphoreWait(started, in(5000ms)) == 0;
        delay = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        qel::dispatchSemaphoreSignal(finished);
    }

    static void scheduleChain(Handover *handover, uint64_t chainIndex, qel::DispatchFunction worker)
    {
        qelScheduleChainWorker(handover->state, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default),
                               handover, worker, 1, 1, 1, chainIndex, indices({chainIndex - 1}), 1);
    }

    // Chain k of event 1 that only shows it started.
    template <uint64_t k>
    static void startedChain(void *context)
    {
        Handover *handover = static_cast<Handover *>(context);
        qel::dispatchSemaphoreSignal(handover->started);
        qelReturnThreadsForChainWorker(handover->state, 1, k);
    }

    static void triggerReturningChain0(void *context)
    {
        Handover *handover = static_cast<Handover *>(context);
        qelGrantThreadsToChain(handover->state, 1, 1, 1, 0);
        scheduleChain(handover, 1, startedChain<1>);
        handover->giveBackAndWait([&] { qelReturnThreadsForChainWorker(handover->state, 1, 0); });
    }

    static void chainReturning(void *context)
    {
        Handover *handover = static_cast<Handover *>(context);
        scheduleChain(handover, 2, startedChain<2>);
        handover->giveBackAndWait([&] { qelReturnThreadsForChainWorker(handover->state, 1, 1); });
    }

    static void triggerStartingAChainThatReturns(void *context)
    {
        Handover *handover = static_cast<Handover *>(context);
        qelGrantThreadsToChain(handover->state, 1, 1, 1, 0);
        scheduleChain(handover, 1, chainReturning);
        qelReturnThreadsForChainWorker(handover->state, 1, 0);
    }

    static void startedTrigger(void *context)
    {
        Handover *handover = static_cast<Handover *>(context);
        qel::dispatchSemaphoreSignal(handover->started);
        qelReturnThreadsForTriggerWorker(handover->state, 2);
    }

    // Holds all 60 threads; the other trigger's worker (event 2) needs one of them.
    static void triggerReturningItsThreads(void *context)
    {
        Handover *handover = static_cast<Handover *>(context);
        qelScheduleTriggerWorker(handover->state, handover->otherTriggerQueue, handover, startedTrigger, 1, 1, 2, 0);
        handover->giveBackAndWait([&] { qelReturnThreadsForTriggerWorker(handover->state, 1); });
    }
};

struct HandoverCase {
    const char *name;
    int minimum, maximum, chainCount;  // of event 1's trigger worker
    qel::DispatchFunction triggerWorker;
};

void PrintTo(const HandoverCase &c, std::ostream *out)
{
    *out << c.name;
}

class HandoverTest : public ThreadManagerTest, public ::testing::WithParamInterface<HandoverCase> {
};

TEST_P(HandoverTest, TheWorkerThatReturnedThreadsCanWaitForTheOneTheyLetStart)
{
    const HandoverCase &c = GetParam();
    qel::DispatchQueue *triggerQueue = qel::dispatchQueueCreate("org.qel.test.trigger");
    qel::DispatchQueue *otherTriggerQueue = qel::dispatchQueueCreate("org.qel.test.otherTrigger");
    Handover handover{top, otherTriggerQueue};
    manager->enableSchedulingWorkers();
    qelScheduleTriggerWorker(top, triggerQueue, &handover, c.triggerWorker, c.minimum, c.maximum, 1, c.chainCount);

    ASSERT_EQ(qel::dispatchSemaphoreWait(handover.finished, in(10000ms)), 0);
    EXPECT_TRUE(handover.proceeded) << "the admitted worker did not start within 5 s";
    RecordProperty("delayMicroseconds", (int)handover.delay.count());
    EXPECT_TRUE(manager->waitUntilIdle(in(5000ms)));
    manager->disableSchedulingWorkers();
    qel::dispatchRelease(triggerQueue);
    qel::dispatchRelease(otherTriggerQueue);
}

INSTANTIATE_TEST_SUITE_P(
    EveryReturn, HandoverTest,
    ::testing::Values(HandoverCase{"TriggerReturnsChain0", 1, 3, 2, Handover::triggerReturningChain0},
                      HandoverCase{"ChainReturns", 1, 3, 3, Handover::triggerStartingAChainThatReturns},
                      HandoverCase{"TriggerReturnsItsThreads", 60, 60, 0, Handover::triggerReturningItsThreads}),
    [](const ::testing::TestParamInfo<HandoverCase> &info) { return std::string(info.param.name); });

TEST_F(ThreadManagerTest, WorkersQueuedWhileDisabledStartWhenEnabledAgain)
{
    RecordingQueue queue;
    manager->disableSchedulingWorkers();  // never enabled: returns at once
    manager->enableSchedulingWorkers();
    manager->disableSchedulingWorkers();
    qelScheduleTriggerWorker(top, &queue, nullptr, doNothing, 1, 1, 1, 0);
    EXPECT_FALSE(queue.waitForLaunches(1, 30ms));

    manager->enableSchedulingWorkers();
    EXPECT_TRUE(queue.waitForLaunches(1));
    qelReturnThreadsForTriggerWorker(top, 1);
    manager->disableSchedulingWorkers();
    EXPECT_TRUE(manager->isIdle());
}

TEST_F(ThreadManagerTest, GrantingThreadsToASubcompositionWakesItsWaitingChains)
{
    RecordingQueue queue;
    int marker = 0, subChain = 0;
    manager->enableSchedulingWorkers();
    qelScheduleTriggerWorker(top, &queue, nullptr, doNothing, 1, 1, 1, 1);
    ASSERT_TRUE(queue.waitForLaunches(1));
    qelGrantThreadsToChain(top, 1, 1, 1, 0);

    qelScheduleTriggerWorker(sub, &queue, nullptr, doNothing, -1, -1, 1, 1);
    qelScheduleChainWorker(sub, &queue, &subChain, doNothing, 1, 1, 1, 0, nullptr, 0);
    // A later worker's launch shows that a pass has seen the subcomposition's chain wait.
    qelScheduleTriggerWorker(top, &queue, &marker, doNothing, 1, 1, 2, 0);
    ASSERT_TRUE(queue.waitForLaunches(3));
    ASSERT_EQ(queue.launches().back(), &marker);

    qelGrantThreadsToSubcomposition(top, 1, 0, "Top__Sub");
    ASSERT_TRUE(queue.waitForLaunches(4, 5s));
    EXPECT_EQ(queue.launches().back(), &subChain);

    qelReturnThreadsForChainWorker(sub, 1, 0);
    qelReturnThreadsForChainWorker(top, 1, 0);
    qelReturnThreadsForTriggerWorker(top, 2);
    EXPECT_TRUE(manager->waitUntilIdle(in(1000ms)));
    manager->disableSchedulingWorkers();
}
