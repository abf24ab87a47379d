// Events through the compiled composition, its instance lifecycle and trigger passes, run
// in-process.

#include "tests/composition/QelCompositionTesting.h"
#include "tests/composition/QelCompositionValues.h"

#include "runtime/QelCompositionDiff.hh"
#include "platform/QelHeap.hh"
#include "type/QelImage.h"
#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.hh"

#include <json-c/json.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using qozs::testing::number;
using qozs::testing::Running;
using namespace qozs;

namespace {

// Ends the test program when `progress` has not moved for `seconds`: a deadlock cannot be
// undone, and a test that hung would only time out.
class Watchdog {
public:
    Watchdog(std::atomic<int> &progress, int seconds, const char *what)
        : thread([this, &progress, seconds, what] {
              int seen = progress;
              auto last = std::chrono::steady_clock::now();
              while (!done) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  if (progress != seen) {
                      seen = progress;
                      last = std::chrono::steady_clock::now();
                  } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(seconds)) {
                      fprintf(stderr, "%s: no progress for %d s after %d steps\n", what, seconds, seen);
                      fflush(stderr);
                      abort();
                  }
              }
          })
    {
    }
    ~Watchdog()
    {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace

TEST(CompositionEvents, ChangeSpeedAccumulatesTheTimeOfEachEvent)
{
    const struct {
        const char *time;
        double changedTime;
    } steps[] = {{"10", 0.5}, {"20", 1.0}, {"30", 1.5}, {"25", 1.25}};
    {
        Running run;
        for (const auto &step : steps) {
            setPublishedInputPortValue("time", step.time);
            run.fire({"time"});
            run.waitForEvents();
            EXPECT_DOUBLE_EQ(number(run.get("ChangeSpeed__changedTime")), step.changedTime) << step.time;
            EXPECT_DOUBLE_EQ(number(run.get("ImageWithShadertoy__GlobalTime")), step.changedTime) << step.time;
        }
    }
    // A new start makes a new instance, which accumulates from 0 again.
    Running run;
    setPublishedInputPortValue("time", "10");
    run.fire({"time"});
    run.waitForEvents();
    EXPECT_DOUBLE_EQ(number(run.get("ChangeSpeed__changedTime")), 0.5);
}

// A time that is not finite, or a step too large for a double, is skipped: the clock keeps its
// value for that event and goes on from the last finite time with the next, and every event's
// image is drawn at the clock's time (the default shader's blue is 0.5 + 0.5 sin(iGlobalTime)).
TEST(CompositionEvents, ChangeSpeedSkipsStepsThatAreNotFiniteAndTheImageFollows)
{
    const struct {
        const char *time;
        double changedTime;
    } steps[] = {
        {"0", 0},          {"10", 0.5},        {"NaN", 0.5},      {"10", 0.5},       {"20", 1.0},
        {"Infinity", 1.0}, {"-Infinity", 1.0}, {"30", 1.5},       {"25", 1.25},  // backwards, unclamped
        {"1e308", 5e306},  {"-1e308", 5e306},  {"-1e308", 5e306}, {"0", 1e307},
    };
    Running run;
    setPublishedInputPortValue("width", "4");
    setPublishedInputPortValue("height", "2");
    for (const auto &step : steps) {
        SCOPED_TRACE(step.time);
        setPublishedInputPortValue("time", step.time);
        run.fire({"time"});
        run.waitForEvents();
        double changed = number(run.get("ChangeSpeed__changedTime"));
        EXPECT_DOUBLE_EQ(changed, step.changedTime);
        EXPECT_DOUBLE_EQ(number(run.get("ImageWithShadertoy__GlobalTime")), step.changedTime);
        QelImage image =
            *static_cast<QelImage *>(qelGetPortContextData(portContext(run.state, PublishedOutputs::outputImage)));
        ASSERT_NE(image, nullptr);
        const unsigned char *bgra = QelImage_getBuffer(image, GL_BGRA);
        ASSERT_NE(bgra, nullptr);
        // The shader's clock is a float: beyond its range it is infinite, and sin of it NaN.
        float clock = (float)changed;
        if (isfinite(clock)) {
            EXPECT_NEAR(bgra[0], 255 * (0.5 + 0.5 * sin(clock)), 1.0);
        }
    }
}

TEST(CompositionEvents, AllowChangesPassesOnlyChangedValues)
{
    Running run;
    setPublishedInputPortValue("width", "700");
    run.fire({"width"});
    run.waitForEvents();
    EXPECT_EQ(run.get("AllowChanges2__changedValue"), "700");
    EXPECT_EQ(run.get("ImageWithShadertoy__width"), "700");

    // A value equal to the last one passed is not passed again: the image node keeps what
    // was set on it directly.
    run.set("ImageWithShadertoy__width", "1");
    run.fire({"width"});
    run.waitForEvents();
    EXPECT_EQ(run.get("ImageWithShadertoy__width"), "1");

    setPublishedInputPortValue("width", "480");
    run.fire({"width"});
    run.waitForEvents();
    EXPECT_EQ(run.get("ImageWithShadertoy__width"), "480");
}

TEST(CompositionEvents, EveryChainReturnsItsThreadAndLetsItsNodeGo)
{
    Running run;
    // Fires that reach Allow Changes with unchanged values and Change Speed without a time
    // event still run all six chains.
    for (int i = 0; i < 50; ++i) {
        run.fire({i % 2 ? "height" : "nothing"});
        if (i % 10 == 0)
            setPublishedInputPortValue("width", "64");
    }
    run.waitForEvents();
    EXPECT_EQ(run.threadManager()->getProcessThreadPool().threadsAvailable, QelThreadManager::kTotalThreads);
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex)
        EXPECT_TRUE(run.isFree(nodeIndex)) << nodes[nodeIndex].identifier;
    // The events of all inputs were consumed.
    for (uint64_t nodeIndex : {kPublishedInputs, kAllowChanges2, kAllowChanges3, kChangeSpeed, kImageWithShadertoy,
                               kPublishedOutputs})
        for (size_t portIndex = 0; portIndex < nodes[nodeIndex].portCount; ++portIndex)
            EXPECT_FALSE(run.portEvent(nodeIndex, portIndex)) << nodes[nodeIndex].ports[portIndex].identifier;

    // Firing by port identifier: the published-input trigger runs an event, the manually
    // firable one only claims and lets go of its node.
    qozs_SorvanePnTvnm__compositionFireTriggerPortEvent(run.state, "PublishedInputsTrigger__spunOff");
    qozs_SorvanePnTvnm__compositionFireTriggerPortEvent(run.state, "ManuallyFirableTrigger__spunOff");
    qozs_SorvanePnTvnm__compositionFireTriggerPortEvent(run.state, "PublishedInputsTrigger__fire");
    run.waitForEvents();
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex)
        EXPECT_TRUE(run.isFree(nodeIndex)) << nodes[nodeIndex].identifier;
}

TEST(CompositionEvents, AFireThenASetNeverWaitOnEachOther)
{
    Running run;
    std::atomic<int> progress{0};
    Watchdog watchdog(progress, 5, "fire then set");
    char value[32];
    for (int i = 0; i < 1000; ++i) {
        run.fire({"width"});
        snprintf(value, sizeof value, "%d", i);
        setPublishedInputPortValue("width", value);
        ++progress;
    }
    run.waitForEvents();
    EXPECT_EQ(run.get("AllowChanges2__value"), "999");
}

TEST(CompositionEvents, APausedCompositionDropsItsEvents)
{
    Running run(true);
    setPublishedInputPortValue("time", "10");
    run.fire({"time"});
    run.waitForEvents();
    EXPECT_EQ(number(run.get("ChangeSpeed__changedTime")), 0);
    EXPECT_TRUE(run.isFree(kPublishedInputsTrigger));
    EXPECT_TRUE(run.isFree(kPublishedInputs));
    EXPECT_EQ(run.threadManager()->getProcessThreadPool().threadsAvailable, QelThreadManager::kTotalThreads);
    // Nothing was made for the instances of a composition that never ran.
    EXPECT_EQ(run.instance(kChangeSpeed), nullptr);
}

// Given no state, the entry points reach the process's runtime state and its top-level
// composition: the same records as the composition's own state reaches.
TEST(CompositionEvents, EntryPointsGivenNoStateReachTheProcesssRuntime)
{
    Running run(true);
    EXPECT_EQ(qelGetNodeContext(nullptr, kChangeSpeed), nodeContext(run.state, kChangeSpeed));
    EXPECT_EQ(qelGetDataForPort(nullptr, "ChangeSpeed__speed"), qelGetDataForPort(run.state, "ChangeSpeed__speed"));
    EXPECT_EQ(qelGetTriggerWorkersScheduled(nullptr), qelGetTriggerWorkersScheduled(run.state));
    uint64_t eventId = qelGetNextEventId(run.state);
    EXPECT_EQ(qelGetNextEventId(nullptr), eventId + 1);
    EXPECT_TRUE(qelIsPaused(nullptr));
}

TEST(CompositionLifecycle, InstancesAreMadeAndFinishedInNodeOrder)
{
    // Nothing of the composition is left from earlier runs.
    ASSERT_EQ(qozs::testing::liveBlocksSettlingAt(0), 0u);
    std::vector<std::string> steps;
    {
        qel::log::Capture capture;
        {
            Running run;
            for (uint64_t nodeIndex : {kAllowChanges2, kAllowChanges3, kChangeSpeed, kImageWithShadertoy})
                EXPECT_EQ(qel::heap::referenceCount(run.instance(nodeIndex)), 1) << nodes[nodeIndex].identifier;
            // The four records, the fragment shader's text, and the shader the image node
            // made of it (its record, name and two source texts).
            EXPECT_EQ(qel::heap::liveCount(), 9u);
        }
        for (const std::string &message : capture.messages())
            if (message.rfind("Instance ", 0) == 0)
                steps.push_back(message);
    }
    const std::vector<std::string> expected = {
        "Instance init ImageWithShadertoy", "Instance init ChangeSpeed", "Instance init AllowChanges3",
        "Instance init AllowChanges2",      "Instance fini ImageWithShadertoy", "Instance fini ChangeSpeed",
        "Instance fini AllowChanges3",      "Instance fini AllowChanges2",
    };
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(qel::heap::liveCount(), 0u);
}

TEST(CompositionLifecycle, ALiveEditRemakesOnlyTheReplacedNode)
{
    Running run;
    // AllowChanges3 has passed 0; it does not pass 0 again.
    setPublishedInputPortValue("height", "0");
    run.fire({"height"});
    run.waitForEvents();
    run.set("ImageWithShadertoy__height", "1");
    run.fire({"height"});
    run.waitForEvents();
    ASSERT_EQ(run.get("ImageWithShadertoy__height"), "1");

    void *before[kNodeCount] = {};
    for (uint64_t nodeIndex : {kAllowChanges2, kAllowChanges3, kChangeSpeed, kImageWithShadertoy})
        before[nodeIndex] = run.instance(nodeIndex);
    size_t live = qozs::testing::settledLiveBlocks();

    qelSetCompositionDiff(run.state, strdup(R"([{"replace":"Top/AllowChanges3","with":"Top/AllowChanges3"}])"));
    qozs_SorvanePnTvnm__nodeInstanceFini(run.state, nullptr);
    qozs_SorvanePnTvnm__nodeInstanceInit(run.state);
    qelSetCompositionDiff(run.state, nullptr);

    for (uint64_t nodeIndex : {kAllowChanges2, kChangeSpeed, kImageWithShadertoy})
        EXPECT_EQ(run.instance(nodeIndex), before[nodeIndex]) << nodes[nodeIndex].identifier;
    EXPECT_EQ(qel::heap::referenceCount(run.instance(kAllowChanges3)), 1);
    EXPECT_EQ(qel::heap::liveCount(), live);  // the old record is gone

    // The new instance passes its first value, 0 again.
    run.fire({"height"});
    run.waitForEvents();
    EXPECT_EQ(run.get("ImageWithShadertoy__height"), "0");
}

TEST(CompositionLifecycle, TriggerPassesWaitForTheEventsHoldingNodes)
{
    Running run;
    // An event (here: this test) holds the image node; a trigger start returns only once it
    // has let go.
    uint64_t eventId = qelGetNextEventId(run.state);
    ASSERT_TRUE(qozs_SorvanePnTvnm__compositionWaitForNode(run.state, kImageWithShadertoy, eventId, true));
    // Claiming a node the event already holds returns at once; another event's
    // non-blocking claim fails.
    EXPECT_TRUE(qozs_SorvanePnTvnm__compositionWaitForNode(run.state, kImageWithShadertoy, eventId, false));
    EXPECT_FALSE(qozs_SorvanePnTvnm__compositionWaitForNode(run.state, kImageWithShadertoy, eventId + 1, false));

    std::atomic<bool> started{false};
    std::thread start([&] {
        qelInstanceTriggerStart();
        started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(started);
    releaseNode(run.state, kImageWithShadertoy);
    start.join();
    EXPECT_TRUE(started);

    // A trigger stop returns only once the events in flight have let every node go.
    for (int i = 0; i < 20; ++i)
        run.fire({"width", "time"});
    qelInstanceTriggerStop();
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex)
        EXPECT_TRUE(run.isFree(nodeIndex)) << nodes[nodeIndex].identifier;
    qelInstanceTriggerStart();
}

TEST(CompositionEvents, ImagesTravelToThePublishedOutputHeldOncePerCell)
{
    Running run;
    setPublishedInputPortValue("width", "32");
    setPublishedInputPortValue("height", "16");
    auto cellImage = [&](PortRef port) {
        return *static_cast<QelImage *>(qelGetPortContextData(portContext(run.state, port)));
    };
    auto fireTimes = [&](int count) {
        for (int i = 0; i < count; ++i)
            run.fire({"time"});
        run.waitForEvents();
    };
    fireTimes(10);
    QelImage image = cellImage(PublishedOutputs::outputImage);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixelsWide, 32u);
    EXPECT_EQ(image->pixelsHigh, 16u);
    EXPECT_EQ(cellImage(ImageWithShadertoy::shaderImage), image);
    EXPECT_EQ(qel::heap::referenceCount(image), 2);

    // The images each event replaces are let go.
    size_t live = qozs::testing::settledLiveBlocks();
    fireTimes(30);
    EXPECT_EQ(qozs::testing::settledLiveBlocks(), live);

    // A width of 0 renders nothing, and no image travels on.
    setPublishedInputPortValue("width", "0");
    run.fire({"width"});
    run.waitForEvents();
    EXPECT_EQ(cellImage(PublishedOutputs::outputImage), nullptr);
    EXPECT_EQ(run.get("PublishedOutputs__outputImage", 0), "(no image)");
}

// Each event's log says why its render failed: the compiler's or linker's lines are logged at
// every event, not only at the first, whose compilation the GL pool keeps.
TEST(CompositionEvents, AShaderThatFailsToCompileOrLinkPublishesNoImageAndEachEventLogsWhy)
{
    Running run;
    setPublishedInputPortValue("width", "16");
    setPublishedInputPortValue("height", "8");
    auto published = [] {
        char *text = getPublishedOutputPortValue("outputImage", true);  // what request 18 answers
        std::string copy = text ? text : "(no text)";
        free(text);
        return copy;
    };
    run.fire({"time"});
    run.waitForEvents();
    ASSERT_NE(published().find("\"ioSurface\""), std::string::npos);

    const struct {
        const char *name;
        const char *text;  // as JSON
        const char *why;
        const char *problem;  // in the compiler's or linker's lines
    } cases[] = {
        {"does not compile", R"("void main() { gl_FragColor = undeclared; }")",
         "Error: Couldn't compile a shader stage:", "fragment shader, line 1: error: `undeclared' undeclared"},
        {"does not link", R"("void helper() { }")", "Error: Couldn't link program", "main"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The text, taken up as a live edit, remakes the node.
        run.set("ImageWithShadertoy__fragmentShader", c.text);
        qelSetCompositionDiff(run.state,
                              strdup(R"([{"replace":"Top/ImageWithShadertoy","with":"Top/ImageWithShadertoy"}])"));
        qozs_SorvanePnTvnm__nodeInstanceFini(run.state, nullptr);
        qozs_SorvanePnTvnm__nodeInstanceInit(run.state);
        qelSetCompositionDiff(run.state, nullptr);
        std::vector<uint32_t> surfaces = qel::surface::ownedIds();
        for (int event = 1; event <= 2; ++event) {
            SCOPED_TRACE(event);
            qel::log::Capture log;
            run.fire({"time"});
            run.waitForEvents();
            EXPECT_EQ(published(), "null");
            EXPECT_EQ(log.count(c.why), 1u);
            EXPECT_GE(log.count(c.problem), 1u);
            EXPECT_EQ(log.count("Error: Failed to get attribute locations."), 1u);
        }
        EXPECT_EQ(qel::surface::ownedIds(), surfaces);
        EXPECT_EQ(qel::surface::poolStatistics().inUse, 0u);
    }
}

TEST(CompositionClaims, AWaiterGoesOnAsSoonAsItsEventOrASetLetsItHaveTheNode)
{
    Running run;
    // Waiters are woken, never left to notice on their own: with a recheck this long, a
    // waiter that slept through the change would not return in time.
    setClaimRecheckInterval(30 * (int64_t)qel::kNsecPerSec);
    struct Restore {
        ~Restore() { setClaimRecheckInterval((int64_t)qel::kNsecPerMsec); }
    } restore;
    QelCompositionState *state = run.state;
    auto claim = [state](uint64_t nodeIndex, uint64_t eventId) {
        return std::async(std::launch::async, [=] {
            return qozs_SorvanePnTvnm__compositionWaitForNode(state, nodeIndex, eventId, true);
        });
    };
    const auto inTime = std::chrono::seconds(10);

    // Two workers of one event wait for the image node while another event holds it. When
    // it lets go, one takes the node and the other goes on with it at once.
    uint64_t holder = qelGetNextEventId(state);
    uint64_t event = qelGetNextEventId(state);
    ASSERT_TRUE(qozs_SorvanePnTvnm__compositionWaitForNode(state, kImageWithShadertoy, holder, true));
    auto first = claim(kImageWithShadertoy, event);
    auto second = claim(kImageWithShadertoy, event);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    releaseNode(state, kImageWithShadertoy);
    ASSERT_EQ(first.wait_for(inTime), std::future_status::ready);
    ASSERT_EQ(second.wait_for(inTime), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(qelGetNodeContextClaimingEventId(nodeContext(state, kImageWithShadertoy)), event);
    releaseNode(state, kImageWithShadertoy);

    // A port-value set holds a node without an event id; a waiter goes on once the set
    // gives it back.
    qel::DispatchSemaphore *semaphore = qelGetNodeSemaphoreForPort(state, "AllowChanges2__value");
    qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeForever);
    auto third = claim(kAllowChanges2, event);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    signalNode(kAllowChanges2, semaphore);
    ASSERT_EQ(third.wait_for(inTime), std::future_status::ready);
    EXPECT_TRUE(third.get());
    releaseNode(state, kAllowChanges2);

    // Whole events run with no waiter left to its recheck.
    setPublishedInputPortValue("width", "8");
    setPublishedInputPortValue("height", "8");
    for (int i = 0; i < 20; ++i)
        run.fire({"time"});
    run.waitForEvents();
    EXPECT_EQ(run.get("PublishedOutputs__outputImage", 0).find("(no image)"), std::string::npos);
}
