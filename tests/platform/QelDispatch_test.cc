/*
 * Exercises the dispatch layer through its public calls: serial and global queues, deferred
 * wake-ups, semaphores, groups, delayed blocks, timers, once and time arithmetic. Blocks mostly
 * capture the test's locals by reference, so a test has to see them finish before those locals go,
 * by an empty dispatchSync, a group or semaphore wait, or polling with eventually. Values shared
 * between threads are either atomics or plain variables that lean on the order a queue, join or
 * semaphore gives. Waits return 0 on success and nonzero on a timeout.
 */
#include "platform/QelApp.h"
#include "platform/QelDispatch.hh"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace qel;
using namespace std::chrono_literals;

namespace {

pid_t threadId()
{
    return (pid_t)syscall(SYS_gettid);
}

// Turns a delay into a deadline counted from the moment of the call, so call it right where the
// wait starts. The count is in nanoseconds: in(1ms) adds 1,000,000.
DispatchTime in(std::chrono::nanoseconds delta)
{
    return dispatchTime(kDispatchTimeNow, delta.count());
}

// Waits (up to `limit`) for the condition, polling.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is looked at only after the condition has failed, so a condition that
        // already holds succeeds whatever the limit.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(DispatchSerialQueue, RunsBlocksOneAtATimeInOrder)
{
    DispatchQueue *queue = dispatchQueueCreate("test.serial");
    // Needs no lock as long as the queue runs one block at a time; the sync below orders the
    // pushes before the reads.
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 1000; ++i)
        dispatchAsync(queue, [&, i] {
            // fetch_add gives the value before the add: 0 when the block is alone, 1 or more when
            // another block is still between its add and its subtract.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
    // This block queues behind the 1000 others, so its return means that they have all run.
    // Without it the checks would read the vector while blocks still push to it.
    dispatchSync(queue, [] {});
    EXPECT_FALSE(overlapped);
    // Ends the test on a short vector, since the loop below indexes up to 999.
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(order[i], i);
    dispatchRelease(queue);
}

TEST(DispatchSerialQueue, SyncRunsOnTheCallersThreadAfterQueuedBlocks)
{
    DispatchQueue *queue = dispatchQueueCreate("test.sync");
    std::atomic<bool> earlierDone{false};
    dispatchAsync(queue, [&] {
        // Holds the queue so that the sync below arrives while this block is still running and has
        // to wait for it.
        std::this_thread::sleep_for(20ms);
        earlierDone = true;
    });
    pid_t caller = threadId();
    pid_t ranOn = 0;
    std::string label;
    dispatchSync(queue, [&] {
        ranOn = threadId();
        // Read inside the block, because the label asked for is that of the queue the caller is
        // running on.
        label = dispatchCurrentQueueLabel();
        EXPECT_TRUE(earlierDone);
    });
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(label, "test.sync");
    dispatchRelease(queue);
}

TEST(DispatchSerialQueue, ContendedSyncCallersTakeTurnsAfterTheirOwnQueuedBlocks)
{
    // Threads mix async and sync blocks on one queue; some sync blocks hold it long enough
    // that the others must wait for a hand-over rather than spin. Blocks never overlap, and
    // each sync block sees every block its thread queued before it.
    DispatchQueue *queue = dispatchQueueCreate("test.contended");
    constexpr int kThreads = 4, kRounds = 300;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Plain ints: the counters are touched only by blocks on the one serial queue, and by the test
    // after the joins.
    int asyncRan[kThreads] = {};
    std::atomic<int> outOfOrder{0};
    auto enter = [&] {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 1; round <= kRounds; ++round) {
                dispatchAsync(queue, [&, t] {
                    enter();
                    ++asyncRan[t];
                    inside.fetch_sub(1);
                });
                dispatchSync(queue, [&, t, round] {
                    enter();
                    // A thread queues one async block per round and then waits in the sync, so the
                    // counter equals the round exactly. In round 3 its third block has run, and a
                    // fourth can't be queued until this sync returns.
                    if (asyncRan[t] != round)
                        outOfOrder++;
                    // Every tenth round, 30 of each thread's 300, holds the queue for 200
                    // microseconds.
                    if (round % 10 == 0)
                        std::this_thread::sleep_for(200us);
                    inside.fetch_sub(1);
                });
            }
        });
    // No drain is needed after the joins: each thread's last act is a sync that comes behind its
    // last async block.
    for (auto &thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(outOfOrder.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(asyncRan[t], kRounds);
    dispatchRelease(queue);
}

TEST(DispatchSerialQueue, SyncOntoAnotherQueueFromABlockDoesNotDeadlock)
{
    DispatchQueue *a = dispatchQueueCreate("test.a");
    DispatchQueue *b = dispatchQueueCreate("test.b");
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) {
        // Blocks on a wait for b, but blocks on b never wait for a, so there is no cycle of waits.
        // Each pass adds two to the count, 200 in all.
        dispatchAsync(a, [&] { dispatchSync(b, [&] { done++; }); });
        dispatchAsync(b, [&] { done++; });
    }
    // Draining a also completes the syncs nested in its blocks; draining b then covers the blocks
    // queued on it directly.
    dispatchSync(a, [] {});
    dispatchSync(b, [] {});
    EXPECT_EQ(done.load(), 200);
    dispatchRelease(a);
    dispatchRelease(b);
}

TEST(DispatchSerialQueue, ReleasedQueueRunsItsPendingBlocks)
{
    DispatchQueue *queue = dispatchQueueCreate("test.released");
    std::atomic<int> ran{0};
    // Keeps the queue busy so that the ten counting blocks are still pending when the test lets go
    // of it.
    dispatchAsync(queue, [] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 10; ++i)
        dispatchAsync(queue, [&] { ran++; });
    // The test's reference ends here, so the queue can't be used for a drain any more and the
    // count is polled instead.
    dispatchRelease(queue);
    EXPECT_TRUE(eventually([&] { return ran.load() == 10; }));
}

TEST(DispatchGlobalQueue, IsElasticWhenEveryBlockBlocks)
{
    // 200 blocks that each wait on one semaphore must all start before it is signalled.
    DispatchSemaphore *gate = dispatchSemaphoreCreate(0);
    DispatchGroup *group = dispatchGroupCreate();
    std::atomic<int> started{0};
    for (int i = 0; i < 200; ++i)
        dispatchGroupAsync(group, dispatchGetGlobalQueue(DispatchPriority::Default), [&] {
            started++;
            dispatchSemaphoreWait(gate, kDispatchTimeForever);
        });
    // A pool capped below 200 threads would stall here, with every thread held by a waiting block.
    // The check doesn't end the test on failure, so the signals below still free the blocks that
    // did start.
    EXPECT_TRUE(eventually([&] { return started.load() == 200; }));
    // One signal lets one waiter through, hence as many signals as blocks.
    for (int i = 0; i < 200; ++i)
        dispatchSemaphoreSignal(gate);
    // The blocks use the gate and the counter, so they must have finished before either goes away.
    EXPECT_EQ(dispatchGroupWait(group, in(10s)), 0);
    dispatchRelease(group);
    dispatchRelease(gate);
}

TEST(DispatchDeferredWakes, WorkQueuedInTheScopeRunsOnceTheOutermostScopeEnds)
{
    // Blocks for idle threads, queued while the wake-ups are deferred (one scope, or one
    // inside another): once the scopes end, every block runs, none waiting for a later
    // dispatch to wake a thread for it.
    struct Case {
        const char *what;
        bool serial;
        // Number of scopes open at once. Each scope queues 4 blocks, so a depth of 2 expects 8
        // runs.
        int depth;
    } cases[] = {{"global queue", false, 1}, {"serial queue", true, 1}, {"global queue, nested", false, 2},
                 {"serial queue, nested", true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::this_thread::sleep_for(20ms);  // the pool's threads have gone idle
        DispatchQueue *queue = c.serial ? dispatchQueueCreate("test.deferred")
                                        : dispatchGetGlobalQueue(DispatchPriority::Default);
        std::atomic<int> ran{0};
        {
            DispatchDeferredWakes outer;
            for (int i = 0; i < 4; ++i)
                dispatchAsync(queue, [&] { ran++; });
            if (c.depth == 2) {
                // Ends before the outer scope does, so its blocks are queued and its scope closed
                // while the outer one still defers.
                DispatchDeferredWakes inner;
                for (int i = 0; i < 4; ++i)
                    dispatchAsync(queue, [&] { ran++; });
            }
        }
        // A lost wake-up shows as a wait for an idle thread's 10-second timeout.
        EXPECT_TRUE(eventually([&] { return ran.load() == 4 * c.depth; }, 2s));
        // Only a queue created here is the test's to release; the global one is shared. The sync
        // lets the last counted block return first.
        if (c.serial) {
            dispatchSync(queue, [] {});
            dispatchRelease(queue);
        }
    }
}

TEST(DispatchSemaphore, TimedWaitTimesOutAndSignalWakes)
{
    DispatchSemaphore *semaphore = dispatchSemaphoreCreate(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(dispatchSemaphoreWait(semaphore, in(1ms)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
    // A deadline of now makes the wait a poll: with the count at zero it fails without blocking.
    EXPECT_NE(dispatchSemaphoreWait(semaphore, kDispatchTimeNow), 0);

    std::thread signaller([&] {
        std::this_thread::sleep_for(10ms);
        dispatchSemaphoreSignal(semaphore);
    });
    // One signal has to be enough here, so the two waits that timed out must not have left a claim
    // on the count.
    EXPECT_EQ(dispatchSemaphoreWait(semaphore, kDispatchTimeForever), 0);
    signaller.join();

    // Signals with nobody waiting are kept: two of them let two polls through, and the third poll
    // fails.
    dispatchSemaphoreSignal(semaphore);
    dispatchSemaphoreSignal(semaphore);
    EXPECT_EQ(dispatchSemaphoreWait(semaphore, kDispatchTimeNow), 0);
    EXPECT_EQ(dispatchSemaphoreWait(semaphore, kDispatchTimeNow), 0);
    EXPECT_NE(dispatchSemaphoreWait(semaphore, kDispatchTimeNow), 0);
    dispatchRelease(semaphore);
}

TEST(DispatchGroup, WaitAndNotify)
{
    DispatchGroup *group = dispatchGroupCreate();
    // A group nobody has entered counts as finished, so even a poll succeeds.
    EXPECT_EQ(dispatchGroupWait(group, kDispatchTimeNow), 0);
    dispatchGroupEnter(group);
    EXPECT_NE(dispatchGroupWait(group, in(1ms)), 0);
    std::atomic<int> notified{0};
    // Registered while one enter is outstanding, so the block must be held back until the leave.
    dispatchGroupNotify(group, dispatchGetGlobalQueue(DispatchPriority::Default), [&] { notified++; });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(notified.load(), 0);
    dispatchGroupLeave(group);
    EXPECT_EQ(dispatchGroupWait(group, in(1s)), 0);
    // The wait above and the notify block are both set off by the leave, in no promised order, so
    // the block's run is polled for.
    EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));
    dispatchRelease(group);
}

TEST(DispatchAfter, RunsNoEarlierThanAsked)
{
    DispatchSemaphore *done = dispatchSemaphoreCreate(0);
    // Taken before the deadline is worked out, so a block that runs on time can't measure less
    // than 30ms.
    auto start = std::chrono::steady_clock::now();
    // Not atomic: the block writes it before the signal, and the test reads it after the wait.
    std::chrono::steady_clock::time_point ranAt;
    dispatchAfter(in(30ms), dispatchGetGlobalQueue(DispatchPriority::Default), [&] {
        ranAt = std::chrono::steady_clock::now();
        dispatchSemaphoreSignal(done);
    });
    ASSERT_EQ(dispatchSemaphoreWait(done, in(5s)), 0);
    EXPECT_GE(ranAt - start, 30ms);
    dispatchRelease(done);
}

TEST(DispatchTimer, StrictTimerWithSlowHandlerRunsAtHandlerRateAndLetsOtherBlocksIn)
{
    DispatchQueue *queue = dispatchQueueCreate("test.timer");
    DispatchSource *timer = dispatchSourceCreateTimer(queue);
    std::atomic<int> runs{0};
    // Stays at -1 if the other block never runs, which fails the lower bound below.
    std::atomic<int> runsWhenOtherBlockRan{-1};
    // Due every millisecond while the handler takes 50, so the timer is overdue whenever a run
    // ends. That is the case in which it could keep other blocks off the queue.
    dispatchSourceSetTimer(timer, dispatchNow(), kNsecPerMsec, 0);
    dispatchSourceSetEventHandler(timer, [&] {
        runs++;
        std::this_thread::sleep_for(50ms);
    });
    dispatchResume(timer);
    std::this_thread::sleep_for(120ms);
    // About 120ms in, runs have started at 0, 50 and 100ms, so the block should get in after the
    // third and read about 3.
    dispatchAsync(queue, [&] { runsWhenOtherBlockRan = runs.load(); });
    std::this_thread::sleep_for(880ms);
    // Read before the cancel. The two sleeps add up to 1000ms, which fits 20 runs of 50ms plus one
    // just started, hence at most 21; the lower bound of 15 leaves room for a slow machine.
    int total = runs.load();
    DispatchSemaphore *cancelled = dispatchSemaphoreCreate(0);
    dispatchSourceSetCancelHandler(timer, [&] { dispatchSemaphoreSignal(cancelled); });
    dispatchSourceCancel(timer);
    // The handlers use the test's locals, so the test waits for the cancel handler before it goes
    // on to release everything.
    ASSERT_EQ(dispatchSemaphoreWait(cancelled, in(5s)), 0);
    EXPECT_GE(total, 15);
    EXPECT_LE(total, 21);
    // The block ran while the timer was still running, between two runs.
    EXPECT_GE(runsWhenOtherBlockRan.load(), 2);
    EXPECT_LT(runsWhenOtherBlockRan.load(), total);
    dispatchRelease(timer);
    dispatchRelease(cancelled);
    dispatchRelease(queue);
}

TEST(DispatchTimer, CancelHandlerRunsOnceAfterTheRunInProgress)
{
    // A global queue can run blocks side by side, so the queue itself doesn't keep the cancel
    // handler behind a running event handler. That order has to come from the source.
    DispatchQueue *queue = dispatchGetGlobalQueue(DispatchPriority::Default);
    DispatchSource *timer = dispatchSourceCreateTimer(queue);
    std::atomic<bool> inHandler{false};
    std::atomic<bool> handlerFinished{false};
    std::atomic<int> cancelRuns{0};
    std::atomic<bool> cancelSawFinishedHandler{false};
    dispatchSourceSetTimer(timer, dispatchNow(), kNsecPerMsec, 0);
    dispatchSourceSetEventHandler(timer, [&] {
        // Later runs return at once, so both flags describe the first run only.
        if (handlerFinished)
            return;
        inHandler = true;
        std::this_thread::sleep_for(100ms);
        handlerFinished = true;
    });
    dispatchSourceSetCancelHandler(timer, [&] {
        cancelSawFinishedHandler = handlerFinished.load();
        cancelRuns++;
    });
    dispatchResume(timer);
    // Makes sure the cancel lands during the handler's 100ms sleep.
    ASSERT_TRUE(eventually([&] { return inHandler.load(); }));
    dispatchSourceCancel(timer);
    // A repeated cancel must not bring a second run of the cancel handler; the 50ms pause below
    // gives one time to show.
    dispatchSourceCancel(timer);
    EXPECT_TRUE(dispatchSourceTestCancel(timer));
    EXPECT_TRUE(eventually([&] { return cancelRuns.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cancelRuns.load(), 1);
    EXPECT_TRUE(cancelSawFinishedHandler);
    dispatchRelease(timer);
}

TEST(DispatchTimer, RetimingFromAnotherThread)
{
    DispatchQueue *queue = dispatchQueueCreate("test.retime");
    DispatchSource *timer = dispatchSourceCreateTimer(queue);
    std::atomic<int> runs{0};
    dispatchSourceSetTimer(timer, dispatchNow(), kNsecPerMsec, 0);
    dispatchSourceSetEventHandler(timer, [&] { runs++; });
    dispatchResume(timer);
    ASSERT_TRUE(eventually([&] { return runs.load() >= 20; }));
    // The thread is joined within the same statement, so the new setting is in place before the
    // pause starts.
    std::thread([&] { dispatchSourceSetTimer(timer, in(500ms), 500 * kNsecPerMsec, 0); }).join();
    std::this_thread::sleep_for(20ms);  // a run that was already queued may still come
    int before = runs.load();
    std::this_thread::sleep_for(200ms);
    // At the old rate 200ms would add about 200 runs. The new first run is due 500ms after the
    // change, well past the 220ms slept.
    EXPECT_EQ(runs.load(), before);
    dispatchSourceCancel(timer);
    // Waits out a handler run in progress on the serial queue, as the handler uses a local
    // counter.
    dispatchSync(queue, [] {});
    dispatchRelease(timer);
    dispatchRelease(queue);
}

TEST(DispatchOnce, RunsOnceAcrossThreads)
{
    DispatchOnce once;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // Eight threads race for the same once object; the block may run in just one of them.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { dispatchOnce(once, [&] { runs++; }); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchTime, Arithmetic)
{
    DispatchTime now = dispatchNow();
    // The earlier reading comes first, so the later one can't be smaller.
    EXPECT_GE(dispatchTime(kDispatchTimeNow, 0), now);
    EXPECT_EQ(dispatchTime(kDispatchTimeForever, 5), kDispatchTimeForever);
    // Ten below the maximum plus 20 would overflow, so the result stops at forever instead of
    // wrapping to a small time.
    EXPECT_EQ(dispatchTime(kDispatchTimeForever - 10, 20), kDispatchTimeForever);
    EXPECT_EQ(dispatchTime(now, 1000), now + 1000);
    EXPECT_EQ(dispatchTime(100, -50), 50u);
    // 100 - 500 would be negative; the result stops at 1 rather than wrapping into the far future.
    EXPECT_EQ(dispatchTime(100, -500), 1u);
}
