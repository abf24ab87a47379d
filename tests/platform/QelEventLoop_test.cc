/*
 * Exercises the main thread's event loop, the per-thread composition state, the fini callback
 * registrar, the string hash and the framework paths. The loop tests run on the main thread and
 * call QelEventLoop_processEvent with 0 to wait for work or a break, or with 1 to run what is
 * pending and return. Composition states stack up per thread, so each add is matched by a remove
 * before the state is freed. The registrar is shared by the whole process, so the test that swaps
 * it puts the old one back.
 */
#include "platform/QelApp.hh"
#include "platform/QelLog.hh"
#include "platform/QelDispatch.hh"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qel;
using namespace std::chrono_literals;

TEST(EventLoop, BreakBeforeProcessEventIsNotLost)
{
    ASSERT_TRUE(dispatchIsMainThread());
    // Nothing is waiting yet, so the break has to be remembered for the next call. If it were
    // dropped, that call would have nothing to end its wait.
    QelEventLoop_break();
    auto start = std::chrono::steady_clock::now();
    QelEventLoop_processEvent(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(EventLoop, BreakFromAnotherThreadEndsAWait)
{
    std::thread breaker([] {
        // Gives the main thread time to be inside the wait before the break comes.
        std::this_thread::sleep_for(20ms);
        QelEventLoop_break();
    });
    QelEventLoop_processEvent(0);
    breaker.join();
}

TEST(EventLoop, SyncOntoTheMainQueueRunsOnTheMainThread)
{
    pid_t mainThread = (pid_t)syscall(SYS_gettid);
    std::atomic<pid_t> ranOn{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // The worker blocks here until the main thread, inside processEvent, runs the block.
        dispatchSync(dispatchGetMainQueue(), [&] { ranOn = (pid_t)syscall(SYS_gettid); });
        done = true;
        // Comes after done is set, so the loop that it wakes finds the flag true and stops.
        QelEventLoop_break();
    });
    // One call may return after running the sync block, before the worker has set the flag, hence
    // the loop.
    while (!done)
        QelEventLoop_processEvent(0);
    worker.join();
    EXPECT_EQ(ranOn.load(), mainThread);
}

TEST(EventLoop, ProcessEventWithoutWaitingRunsPendingWorkFromInsideABlock)
{
    std::vector<int> order;
    dispatchAsync(dispatchGetMainQueue(), [&] {
        order.push_back(1);
        dispatchAsync(dispatchGetMainQueue(), [&] { order.push_back(2); });
        // Called from a block of the main queue, it must run the block queued just above before
        // this one goes on. Were that block left for later, the order would be 1, 3, 2.
        QelEventLoop_processEvent(1);
        order.push_back(3);
    });
    QelEventLoop_processEvent(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // Nothing pending: returns at once.
    QelEventLoop_processEvent(1);
}

TEST(CompositionState, OneAllocationAndASavingSlot)
{
    QelCompositionState *a = qelCreateCompositionState(nullptr, "Top");
    QelCompositionState *b = qelCreateCompositionState(nullptr, "Top__sub");
    EXPECT_STREQ(a->compositionIdentifier, "Top");
    EXPECT_EQ(qelGetCompositionStateFromThreadLocalStorage(), nullptr);
    qelAddCompositionStateToThreadLocalStorage(a);
    qelAddCompositionStateToThreadLocalStorage(b);
    EXPECT_EQ(qelGetCompositionStateFromThreadLocalStorage(), b);
    // A new thread starts with no state, although this one has two on its stack.
    std::thread([] { EXPECT_EQ(qelGetCompositionStateFromThreadLocalStorage(), nullptr); }).join();
    // Takes off the newest state, b, which brings a back.
    qelRemoveCompositionStateFromThreadLocalStorage();
    EXPECT_EQ(qelGetCompositionStateFromThreadLocalStorage(), a);
    qelRemoveCompositionStateFromThreadLocalStorage();
    EXPECT_EQ(qelGetCompositionStateFromThreadLocalStorage(), nullptr);
    free(a);  // one allocation: free releases it whole
    qelFreeCompositionState(b);
}

namespace {

// The registrar is a plain function pointer with no context argument, so what it receives is
// recorded in globals.
QelCompositionState *registeredFor = nullptr;
void (*registered)(void) = nullptr;

void recordRegistration(QelCompositionState *compositionState, void (*function)(void))
{
    registeredFor = compositionState;
    registered = function;
}

// Only its address matters: the test registrar stores it and doesn't call it.
void finiCallback() {}

}  // namespace

// Fini callbacks go, with the calling thread's composition state, to the registrar the
// runtime installed; without one they are logged as having nowhere to go.
TEST(CompositionState, FiniCallbacksGoToTheInstalledRegistrar)
{
    QelCompositionState *state = qelCreateCompositionState(nullptr, "Top");
    qelAddCompositionStateToThreadLocalStorage(state);
    // The setter returns the registrar it replaces, kept here to be put back at the end.
    QelCompositionFiniCallbackRegistrar runtimes = QelApp_setCompositionFiniCallbackRegistrar(recordRegistration);
    QelAddCompositionFiniCallback(finiCallback);
    EXPECT_EQ(registeredFor, state);
    EXPECT_EQ(registered, finiCallback);

    EXPECT_EQ(QelApp_setCompositionFiniCallbackRegistrar(nullptr), recordRegistration);
    {
        qel::log::Capture capture;
        QelAddCompositionFiniCallback(finiCallback);
        EXPECT_EQ(capture.count("Error: There is no runtime to register a fini callback with."), 1u);
    }
    QelApp_setCompositionFiniCallbackRegistrar(runtimes);
    qelRemoveCompositionStateFromThreadLocalStorage();
    qelFreeCompositionState(state);
}

TEST(RuntimeUtilities, HashIsStableAndDistinguishes)
{
    EXPECT_EQ(QelRuntimeUtilities::hash("Top"), QelRuntimeUtilities::hash("Top"));
    EXPECT_NE(QelRuntimeUtilities::hash("Top"), QelRuntimeUtilities::hash("Top__a"));
    EXPECT_EQ(QelRuntimeUtilities::hash(nullptr), QelRuntimeUtilities::hash(""));
    // A fixed number catches a changed hash function, which comparing two calls of the same build
    // can't.
    EXPECT_EQ(QelRuntimeUtilities::hash(""), 0xcbf29ce484222325ull);
}

TEST(FrameworkPath, FindsTheLicenceFolderFromTheProgramsFolder)
{
    // Test programs are built next to the program, whose licence folder the build lays out as
    // an installed prefix does.
    std::string path = QelApp_getQelFrameworkPath();
    ASSERT_FALSE(path.empty());
    // The folder macro must be a string literal, as it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(access((path + "/" QEL_LICENSE_FOLDER "/json-c").c_str(), R_OK), 0);
    EXPECT_STREQ(QelApp_getQelRunnerFrameworkPath(), "");
}
