// The composition's program driven by a runner in another process: published ports and
// their values, port values by identifier, events through the node classes, the instance
// lifecycle and the heap after a stop, fires and sets interleaved, the rendered image read
// from its surface, telemetry subscriptions, pauses and stops, and many events.

#include "tools/runner/QelFrameSession.h"
#include "tools/runner/QelRunner.h"
#include "base/QelTelemetry.h"
#include "platform/QelLogInput.hh"
#include "tests/composition/QelCompositionValues.h"
#include "tests/support/QelResidentMemory.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelSmallShm.h"
#include "tests/support/QelSurfaceObject.h"
#include "tests/support/QelThreadStacks.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

using qel::runner::Frame;
using qel::runner::FrameSession;
using qel::runner::Message;
using qel::runner::Part;
using qel::runner::Runner;
using qozs::testing::number;

namespace {

// The program with this process's environment and debug logging on.
Runner::Options program()
{
    Runner::Options options;
    options.program = std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
    for (char **variable = environ; *variable; ++variable)
        options.environment.push_back(*variable);
    options.environment.push_back("QEL_DEBUG=1");
    return options;
}

// A reply's texts; a failed request as the one text "no reply".
std::vector<std::string> texts(const std::optional<Message> &reply)
{
    return reply ? reply->texts() : std::vector<std::string>{"no reply"};
}

std::string portValue(Runner &runner, const char *portIdentifier)
{
    std::vector<std::string> reply = texts(runner.request(
        QelControlRequestGetInputPortValue, {Part::boolean(false), Part::text(""), Part::text(portIdentifier)}));
    if (reply.size() == 1)
        return reply[0];
    std::string parts = std::to_string(reply.size());
    parts += " parts";
    return parts;
}

void setPublished(Runner &runner, const char *name, const std::string &value, double seconds = 10)
{
    ASSERT_TRUE(
        runner.request(QelControlRequestSetPublishedInputPortValue, {Part::text(name), Part::text(value)}, seconds))
        << name << " " << value;
}

void fire(Runner &runner, std::initializer_list<const char *> names, double seconds = 10)
{
    std::vector<Part> parts = {Part::integer((int32_t)names.size())};
    for (const char *name : names)
        parts.push_back(Part::text(name));
    ASSERT_TRUE(runner.request(QelControlRequestFirePublishedInputPortEvent, parts, seconds));
}

// Port telemetry (types 3 and 4) as {port, event, data, summary}.
struct PortUpdate {
    int32_t type;
    std::string port;
    bool event;
    bool data;
    std::string summary;
    bool operator==(const PortUpdate &) const = default;
    friend void PrintTo(const PortUpdate &update, std::ostream *out)
    {
        *out << "{" << update.type << ", " << update.port << ", " << update.event << ", " << update.data << ", \""
             << update.summary << "\"}";
    }
};

std::vector<PortUpdate> portUpdates(const std::vector<Message> &messages, int32_t type, const std::string &port)
{
    std::vector<PortUpdate> updates;
    for (const Message &message : messages)
        if (message.type == type && message.parts.size() == 5 && message.parts[1].asText() == port)
            updates.push_back({type, port, message.parts[2].asBool(), message.parts[3].asBool(),
                               message.parts[4].asText().value_or("(none)")});
    return updates;
}

size_t executionsFinished(const std::vector<Message> &messages, const std::string &node)
{
    return (size_t)std::count_if(messages.begin(), messages.end(), [&](const Message &message) {
        return message.type == QelTelemetryNodeExecutionFinished && message.parts.size() == 2 &&
               message.parts[1].asText() == node;
    });
}

// Stops the program as a runner does, and returns its standard error once it has ended.
std::string stop(Runner &runner)
{
    EXPECT_TRUE(runner.request(QelControlRequestStopComposition,
                               {Part::integer(5), Part::boolean(false), Part::boolean(true)}, 20));
    qel::runner::ProgramExit exit = runner.wait(20);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    return runner.standardError();
}

// The messages of the log lines that contain the text (a line is "[time] file:line
// function()  message").
std::vector<std::string> messagesContaining(const std::string &log, const std::string &part)
{
    std::vector<std::string> messages;
    std::stringstream stream(log);
    for (std::string line; std::getline(stream, line);) {
        size_t start = line.find(")  ");
        std::string message = start == std::string::npos ? line : line.substr(start + 3);
        if (message.find(part) != std::string::npos)
            messages.push_back(message);
    }
    return messages;
}

// Subscribes to all telemetry of the composition, and returns once telemetry arrives (a
// subscriber misses what is sent before it is connected).
void subscribeToAll(Runner &runner)
{
    runner.subscribe();
    ASSERT_TRUE(runner.request(QelControlRequestSubscribeToAllTelemetry, {Part::text("")}));
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) { return !messages.empty(); }));
}

// The published-output telemetry collected so far: the summaries of `outputImage`.
std::vector<std::string> publishedOutputs(const std::vector<Message> &messages)
{
    std::vector<std::string> summaries;
    for (const Message &message : messages)
        if (message.type == QelTelemetryPublishedOutputPortsUpdated && message.parts.size() == 3 &&
            message.parts[0].asText() == "outputImage")
            summaries.push_back(message.parts[2].asText().value_or(""));
    return summaries;
}

size_t executionsStarted(const std::vector<Message> &messages, const std::string &node)
{
    return (size_t)std::count_if(messages.begin(), messages.end(), [&](const Message &message) {
        return message.type == QelTelemetryNodeExecutionStarted && message.parts.size() == 2 &&
               message.parts[1].asText() == node;
    });
}

// "WxH" of an image summary ("<div>Size: 640x360 pixels</div>..."), or the summary itself.
std::string summarySize(const std::string &summary)
{
    unsigned long width = 0, height = 0;
    size_t at = summary.find("Size: ");
    if (at == std::string::npos || sscanf(summary.c_str() + at, "Size: %lux%lu", &width, &height) != 2)
        return summary;
    return std::to_string(width) + "x" + std::to_string(height);
}

// The default shader's colour at pixel (x, y) of a width x height image (y from the bottom)
// at shader time t, as BGRA bytes: red across, green up, blue pulsing with time.
std::vector<int> defaultShaderPixel(int x, int y, int width, int height, double t)
{
    auto byte = [](double value) { return (int)lround(std::clamp(value, 0.0, 1.0) * 255); };
    return {byte(0.5 + 0.5 * sin(t)), byte((y + 0.5) / height), byte((x + 0.5) / width), 255};
}

bool request(Runner &runner, int32_t type, const std::vector<Part> &parts = {})
{
    return runner.request(type, parts).has_value();
}

}  // namespace

TEST(CompositionProgram, PublishedPortsAndInitialValues)
{
    Runner runner(program());
    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedInputPortNames)),
              (std::vector<std::string>{"height", "time", "width"}));
    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedInputPortTypes)),
              (std::vector<std::string>{"QelInteger", "QelReal", "QelInteger"}));
    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedInputPortDetails)),
              (std::vector<std::string>{"{}", "{}", "{}"}));
    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedOutputPortNames)),
              (std::vector<std::string>{"outputImage"}));
    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedOutputPortTypes)),
              (std::vector<std::string>{"QelImage"}));
    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedOutputPortDetails)), (std::vector<std::string>{"{}"}));

    EXPECT_EQ(portValue(runner, "ImageWithShadertoy__width"), "640");
    EXPECT_EQ(portValue(runner, "ImageWithShadertoy__height"), "480");
    EXPECT_EQ(portValue(runner, "ImageWithShadertoy__colorDepth"), "\"8bpc\"");
    std::string speed = portValue(runner, "ChangeSpeed__speed");
    EXPECT_EQ(number(speed), 0.05) << speed;

    EXPECT_EQ(texts(runner.request(QelControlRequestGetPublishedInputPortValue,
                                   {Part::boolean(false), Part::text("outputImage")})),
              (std::vector<std::string>{""}));
    stop(runner);
}

TEST(CompositionProgram, APublishedInputSetReachesItsNodeWithTelemetry)
{
    Runner runner(program());
    subscribeToAll(runner);

    setPublished(runner, "width", "800");
    EXPECT_EQ(portValue(runner, "AllowChanges2__value"), "800");
    EXPECT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) {
        return !portUpdates(messages, QelTelemetryInputPortsUpdated, "PublishedInputs__width").empty();
    }));
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryInputPortsUpdated, "PublishedInputs__width"),
              (std::vector<PortUpdate>{{QelTelemetryInputPortsUpdated, "PublishedInputs__width", false, true, "800"}}));
    // The value went on to Allow Changes without an event.
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryInputPortsUpdated, "AllowChanges2__value"),
              (std::vector<PortUpdate>{{QelTelemetryInputPortsUpdated, "AllowChanges2__value", false, true, "800"}}));

    // A name the composition does not have changes nothing.
    setPublished(runner, "Width", "1");
    EXPECT_EQ(portValue(runner, "AllowChanges2__value"), "800");
    EXPECT_EQ(
        texts(runner.request(QelControlRequestGetPublishedInputPortValue, {Part::boolean(false), Part::text("width")})),
        (std::vector<std::string>{"800"}));
    stop(runner);
}

TEST(CompositionProgram, NodeClassesOverEvents)
{
    Runner runner(program());
    subscribeToAll(runner);

    // Allow Changes passes only changed values: 640, 640, 480 give output telemetry for the
    // first and the third.
    for (const char *width : {"640", "640", "480"}) {
        setPublished(runner, "width", width);
        fire(runner, {"width"});
    }
    // The image node runs after Allow Changes has transmitted (every event carries a time
    // event too: a set marks all three published inputs).
    ASSERT_TRUE(runner.waitForTelemetry(
        [](const std::vector<Message> &messages) { return executionsFinished(messages, "ImageWithShadertoy") == 3; }));
    EXPECT_EQ(executionsFinished(runner.telemetry(), "AllowChanges2"), 3u);
    std::vector<PortUpdate> passed =
        portUpdates(runner.telemetry(), QelTelemetryOutputPortsUpdated, "AllowChanges2__changedValue");
    EXPECT_EQ(passed, (std::vector<PortUpdate>{
                          {QelTelemetryOutputPortsUpdated, "AllowChanges2__changedValue", true, true, "640"},
                          {QelTelemetryOutputPortsUpdated, "AllowChanges2__changedValue", true, true, "480"}}));

    // Change Speed accumulates: times 10, 20, 30 give 0.5, 1.0, 1.5.
    runner.clearTelemetry();
    for (const char *time : {"10", "20", "30"}) {
        setPublished(runner, "time", time);
        fire(runner, {"time"});
    }
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) {
        return portUpdates(messages, QelTelemetryOutputPortsUpdated, "ChangeSpeed__changedTime").size() == 3;
    }));
    std::vector<std::string> changedTimes;
    for (const PortUpdate &update :
         portUpdates(runner.telemetry(), QelTelemetryOutputPortsUpdated, "ChangeSpeed__changedTime"))
        changedTimes.push_back(update.summary);
    EXPECT_EQ(changedTimes, (std::vector<std::string>{"0.5", "1", "1.5"}));
    EXPECT_EQ(number(portValue(runner, "ImageWithShadertoy__GlobalTime")), 1.5);
    stop(runner);
}

TEST(CompositionProgram, InstancesStartAndStopInNodeOrderAndLeaveNothingOnTheHeap)
{
    Runner runner(program());
    setPublished(runner, "width", "320");
    fire(runner, {"width", "time"});
    std::string log = stop(runner);
    EXPECT_EQ(messagesContaining(log, "Instance "),
              (std::vector<std::string>{"Instance init ImageWithShadertoy", "Instance init ChangeSpeed",
                                        "Instance init AllowChanges3", "Instance init AllowChanges2",
                                        "Instance fini ImageWithShadertoy", "Instance fini ChangeSpeed",
                                        "Instance fini AllowChanges3", "Instance fini AllowChanges2"}))
        << log;
    EXPECT_EQ(messagesContaining(log, "live heap block"), (std::vector<std::string>{"0 live heap blocks."})) << log;
}

TEST(CompositionProgram, AnImageAddressFromTheRunnerNamesNothing)
{
    Runner runner(program());
    auto set = [&](const char *port, const std::string &value) {
        ASSERT_TRUE(
            runner.request(QelControlRequestSetInputPortValue, {Part::text(""), Part::text(port), Part::text(value)}));
    };
    // A live image in the program, and its in-process address form.
    set("ImageWithShadertoy__Channel0", R"({"color":{"r":0,"g":1,"b":0,"a":1},"pixelsWide":2,"pixelsHigh":2})");
    std::string address = portValue(runner, "ImageWithShadertoy__Channel0");
    ASSERT_NE(address.find("\"pointer\""), std::string::npos) << address;

    set("ImageWithShadertoy__Channel1", address);
    EXPECT_EQ(portValue(runner, "ImageWithShadertoy__Channel1"), "null");
    std::string log = stop(runner);
    EXPECT_EQ(messagesContaining(log, "by its address").size(), 1u) << log;
    // The image the port held went with the port's data.
    EXPECT_EQ(messagesContaining(log, "live heap block"), (std::vector<std::string>{"0 live heap blocks."})) << log;
}

TEST(CompositionProgram, AnImageWhoseSurfaceShrinksUnderItsReadIsAnsweredEveryTime)
{
    // A process of the same user names its own object in an image's interprocess form, and
    // truncates it to its header, writes it back whole and leaves it whole a while, in a loop
    // while the program reads it: a read gets the whole image, or is cut in the middle of the
    // upload (torn) or refused at the lookup, and the port then holds nothing; the program
    // answers each. How many of each depends on the machine: told, not checked.
    qeltest::SurfaceHeader header;
    header.width = header.height = 256;
    header.bytesPerRow = 1024;
    header.ownerPid = getpid();
    qeltest::ShrinkingSurface surface(header);
    ASSERT_NE(surface.id, 0u);
    std::string form = "{\"ioSurface\":" + std::to_string(surface.id) + ",\"pixelsWide\":256,\"pixelsHigh\":256}";
    Runner runner(program());
    auto set = [&] {
        return runner.request(QelControlRequestSetInputPortValue,
                              {Part::text(""), Part::text("ImageWithShadertoy__Channel0"), Part::text(form)})
            .has_value();
    };
    int whole = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(set()) << "request " << i << "\n" << runner.standardError();
        std::string value = portValue(runner, "ImageWithShadertoy__Channel0");
        if (value.find("\"pointer\"") != std::string::npos)
            ++whole;
        else
            EXPECT_EQ(value, "null") << "request " << i;
    }
    EXPECT_TRUE(runner.isRunning());
    EXPECT_GT(surface.rounds.load(), 0);

    // Left whole, the object gives the port its image.
    surface.stop();
    ASSERT_TRUE(set());
    EXPECT_NE(portValue(runner, "ImageWithShadertoy__Channel0").find("\"pointer\""), std::string::npos);
    std::string log = stop(runner);
    printf("%d whole, %zu torn, %zu refused at the lookup\n", whole,
           messagesContaining(log, "the surface shrank while it was read").size(),
           messagesContaining(log, "IOSurfaceLookup(").size());
}

TEST(CompositionProgram, AFireThenASetAreEachAnsweredInTime)
{
    Runner runner(program());
    for (int i = 0; i < 1000; ++i) {
        fire(runner, {"width"}, 5);
        setPublished(runner, "width", std::to_string(i), 5);
        if (::testing::Test::HasFatalFailure())
            FAIL() << "iteration " << i;
    }
    EXPECT_EQ(portValue(runner, "AllowChanges2__value"), "999");
    stop(runner);
}

TEST(CompositionProgram, TheFirstImageReachesTheRunnerThroughItsSurface)
{
    FrameSession session(program());
    Runner &runner = session.runner();
    ASSERT_TRUE(session.set({640, 360, 1}));
    ASSERT_TRUE(session.fire());
    std::optional<std::string> summary = session.waitForOutput();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summarySize(*summary), "640x360");

    // Request 18 in the interprocess form, members in their order.
    std::optional<std::string> form = session.readOutput();
    ASSERT_TRUE(form);
    json_object *json = json_tokener_parse(form->c_str());
    ASSERT_TRUE(json_object_is_type(json, json_type_object)) << *form;
    std::vector<std::string> keys;
    json_object_object_foreach(json, key, value)
    {
        (void)value;
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ioSurface", "pixelsWide", "pixelsHigh", "scaleFactor"}));
    EXPECT_EQ(json_object_get_int64(json_object_object_get(json, "pixelsWide")), 640);
    EXPECT_EQ(json_object_get_int64(json_object_object_get(json, "pixelsHigh")), 360);
    EXPECT_EQ(json_object_get_double(json_object_object_get(json, "scaleFactor")), 1.0);
    json_object_put(json);

    // The surface holds the default shader's picture at the time Change Speed made of 1.
    EXPECT_EQ(number(portValue(runner, "ImageWithShadertoy__GlobalTime")), 0.05);
    std::string error;
    Frame frame;
    ASSERT_TRUE(qel::runner::readInterprocessImage(*form, frame, error)) << error;
    ASSERT_EQ(frame.width, 640u);
    ASSERT_EQ(frame.height, 360u);
    for (auto [x, y] : {std::pair{0, 0}, {639, 0}, {0, 359}, {639, 359}, {320, 180}}) {
        const uint8_t *p = frame.pixel(x, y);
        std::vector<int> expected = defaultShaderPixel(x, y, 640, 360, 0.05);
        for (int channel = 0; channel < 4; ++channel)
            EXPECT_NEAR(p[channel], expected[channel], 1) << "pixel " << x << ", " << y << " channel " << channel;
    }
    stop(runner);
}

TEST(CompositionProgram, AZeroWidthGivesNoImage)
{
    FrameSession session(program());
    ASSERT_TRUE(session.set({0, 360, 1}));
    ASSERT_TRUE(session.fire());
    EXPECT_EQ(session.waitForOutput(), "(no image)");
    EXPECT_EQ(session.readOutput(), "null");
    std::string error;
    Frame frame;
    EXPECT_FALSE(qel::runner::readInterprocessImage("null", frame, error));
    EXPECT_EQ(error, "there is no image");
    stop(session.runner());
}

TEST(CompositionProgram, PortDataTelemetryFollowsTheSubscriptionOfEitherEnd)
{
    Runner runner(program());
    runner.subscribe();
    ASSERT_TRUE(request(runner, QelControlRequestSubscribeToEventTelemetry, {Part::text("")}));
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) { return !messages.empty(); }));
    auto eventWith = [&](const char *width) {
        runner.clearTelemetry();
        setPublished(runner, "width", width);
        fire(runner, {"width"});
        ASSERT_TRUE(runner.waitForTelemetry(
            [](const std::vector<Message> &messages) { return !publishedOutputs(messages).empty(); }));
    };
    const char *output = "AllowChanges2__changedValue";
    const char *input = "ImageWithShadertoy__width";

    // The input end subscribed: the summary is made and both messages say the cable carries
    // data; the runner link sends the summary only with the message of the subscribed port.
    ASSERT_TRUE(request(runner, QelControlRequestSubscribeToInputPortTelemetry, {Part::text(""), Part::text(input)}));
    eventWith("300");
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryOutputPortsUpdated, output),
              (std::vector<PortUpdate>{{QelTelemetryOutputPortsUpdated, output, true, true, ""}}));
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryInputPortsUpdated, input),
              (std::vector<PortUpdate>{{QelTelemetryInputPortsUpdated, input, true, true, "300"}}));
    // A cable whose ends nobody subscribed to carries no data.
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryOutputPortsUpdated, "ChangeSpeed__changedTime"),
              (std::vector<PortUpdate>{{QelTelemetryOutputPortsUpdated, "ChangeSpeed__changedTime", true, false, ""}}));

    // The output end subscribed: the input's message says it carries no data.
    ASSERT_TRUE(request(runner, QelControlRequestUnsubscribeFromInputPortTelemetry, {Part::text(""), Part::text(input)}));
    ASSERT_TRUE(request(runner, QelControlRequestSubscribeToOutputPortTelemetry, {Part::text(""), Part::text(output)}));
    eventWith("301");
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryOutputPortsUpdated, output),
              (std::vector<PortUpdate>{{QelTelemetryOutputPortsUpdated, output, true, true, "301"}}));
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryInputPortsUpdated, input),
              (std::vector<PortUpdate>{{QelTelemetryInputPortsUpdated, input, true, false, ""}}));
    stop(runner);
}

TEST(CompositionProgram, EventsReachThePublishedOutputInTheOrderTheyWereFired)
{
    Runner runner(program());
    runner.subscribe();
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) { return !messages.empty(); }));
    // Large and small images in turn: an event that renders less never overtakes the one
    // before it.
    const std::vector<int> widths = {1024, 8, 1024, 4, 512, 16, 1024, 2};
    std::vector<std::string> sizes;
    for (int width : widths) {
        setPublished(runner, "width", std::to_string(width));
        setPublished(runner, "height", "256");
        fire(runner, {"width", "height", "time"});
        sizes.push_back(std::to_string(width) + "x256");
    }
    ASSERT_TRUE(runner.waitForTelemetry(
        [&](const std::vector<Message> &messages) { return publishedOutputs(messages).size() == widths.size(); }));
    std::vector<std::string> published;
    for (const std::string &summary : publishedOutputs(runner.telemetry()))
        published.push_back(summarySize(summary));
    EXPECT_EQ(published, sizes);
    stop(runner);
}

TEST(CompositionProgram, TheManuallyFirableTriggerSendsOneMessageAndRunsNoNode)
{
    Runner runner(program());
    subscribeToAll(runner);
    runner.clearTelemetry();
    const char *trigger = "ManuallyFirableTrigger__spunOff";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(request(runner, QelControlRequestFireTriggerPortEvent, {Part::text(""), Part::text(trigger)}));
    ASSERT_TRUE(runner.waitForTelemetry([&](const std::vector<Message> &messages) {
        return portUpdates(messages, QelTelemetryOutputPortsUpdated, trigger).size() >= 3;
    }));
    std::vector<Message> seen = runner.telemetry();
    EXPECT_EQ(executionsStarted(seen, "PublishedInputs") + executionsStarted(seen, "ImageWithShadertoy"), 0u);

    // A published-input event after them: by its end, nothing more came for the trigger.
    fire(runner, {"time"});
    ASSERT_TRUE(runner.waitForTelemetry(
        [](const std::vector<Message> &messages) { return !publishedOutputs(messages).empty(); }));
    EXPECT_EQ(portUpdates(runner.telemetry(), QelTelemetryOutputPortsUpdated, trigger),
              std::vector<PortUpdate>(3, {QelTelemetryOutputPortsUpdated, trigger, true, false, ""}));
    stop(runner);
}

TEST(CompositionProgram, AFireWhilePausedRunsNoNode)
{
    Runner runner(program());
    subscribeToAll(runner);
    ASSERT_TRUE(request(runner, QelControlRequestPauseComposition));
    runner.clearTelemetry();
    fire(runner, {"width", "height", "time"});
    ASSERT_TRUE(request(runner, QelControlRequestUnpauseComposition));
    EXPECT_EQ(executionsStarted(runner.telemetry(), "PublishedInputs"), 0u);

    // The next event runs the published-input node once: its own execution.
    fire(runner, {"time"});
    ASSERT_TRUE(runner.waitForTelemetry(
        [](const std::vector<Message> &messages) { return !publishedOutputs(messages).empty(); }));
    EXPECT_EQ(executionsStarted(runner.telemetry(), "PublishedInputs"), 1u);
    EXPECT_EQ(publishedOutputs(runner.telemetry()).size(), 1u);
    stop(runner);
}

TEST(CompositionProgram, StopsWhilePausedOrRightAfterAFireEndCleanly)
{
    // Each stop comes while the fire's workers may still run: paused (the event is being
    // dropped) or running (the image is being rendered).
    for (int i = 0; i < qeltest::rounds(100, 20); ++i) {
        Runner::Options options = program();
        options.environment.pop_back();  // no debug log
        Runner runner(options);
        bool paused = i % 2 == 0;
        if (paused)
            ASSERT_TRUE(request(runner, QelControlRequestPauseComposition)) << i;
        else
            setPublished(runner, "width", "64");
        fire(runner, {"width", "height", "time"});
        ASSERT_TRUE(runner.request(QelControlRequestStopComposition,
                                   {Part::integer(5), Part::boolean(false), Part::boolean(true)}, 20))
            << i;
        qel::runner::ProgramExit exit = runner.wait(20);
        ASSERT_TRUE(exit.exited) << "run " << i << (paused ? " (paused)" : "") << ": signal " << exit.signal << "\n"
                                 << runner.standardError();
        ASSERT_EQ(exit.status, 0) << "run " << i << "\n" << runner.standardError();
    }
}

TEST(CompositionProgram, TenThousandEventsLeaveNothingBehind)
{
    // 16 x 16 images: the events, not the rendering, are what this is about. They are fired
    // in batches, each awaited, so that the resident size measures what stays, not a
    // backlog of events waiting to run. (A quarter of them under the sanitizers, which
    // check no resident size: the heap's report after the stop is what they check.)
    FrameSession session(program());
    Runner &runner = session.runner();
    ASSERT_TRUE(session.set({16, 16, 1}));
    const int kEvents = qeltest::rounds(10000, 2500), kBatch = 500, kWarmUp = 2000;
    [[maybe_unused]] long warm = 0;
    for (int i = 1; i <= kEvents; ++i) {
        // A fire waits for the event before it to start; on a loaded machine that can take
        // a while, so it is given as long as a batch.
        if (!runner.request(QelControlRequestFirePublishedInputPortEvent, {Part::integer(1), Part::text("time")}, 60)) {
            std::string log = runner.standardError();
            FAIL() << "fire " << i << " got no reply: " << runner.silence() << "\n"
                   << qeltest::threadStacks(runner.pid()) << "\nthe end of the program's log:\n"
                   << log.substr(log.size() > 8192 ? log.size() - 8192 : 0);
        }
        if (i % kBatch != 0)
            continue;
        ASSERT_TRUE(runner.waitForTelemetry(
            [&](const std::vector<Message> &messages) { return publishedOutputs(messages).size() == (size_t)kBatch; },
            60))
            << publishedOutputs(runner.telemetry()).size() << " of the " << kBatch << " events up to " << i << " came";
        runner.clearTelemetry();
        if (i == kWarmUp)
            warm = qeltest::residentKilobytes(runner.pid());
    }
    [[maybe_unused]] long after = qeltest::residentKilobytes(runner.pid());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Less than 1 KiB per event. (The allocator's arenas and the workers' threads make the
    // resident size wander by a few MiB; the address sanitizer keeps freed memory in
    // quarantine, so its resident size grows, and so does the thread sanitizer's, by some
    // 8 MiB over the events.) Heap values that stay are in the report below.
    EXPECT_LT(after - warm, (long)(kEvents - kWarmUp))  // in KiB
        << "resident memory grew from " << warm << " kB to " << after << " kB";
#endif

    // The stop drains the thread manager (all 60 threads back, no event left) before it
    // ends, so a clean exit within its timeout shows the budget whole again.
    std::string log = stop(runner);
    EXPECT_EQ(messagesContaining(log, "live heap block"), (std::vector<std::string>{"0 live heap blocks."})) << log;
}

// A fragment text of 4 MB of nested image sizes, set before the first unpause: the image-macro
// rewrite goes over it in one sweep, where each of its uses had gone over the whole text
// before (about 4 s of work), so the first fire is answered and its output (no image: the
// rewritten text does not compile) published at once. Measured is the program's CPU time from
// a fire to its output, against the same for a text that is already what the rewrite makes of
// the first (so that the GL compiles the same text, the most of the work): a loaded machine
// stretches both alike, while a rewrite whose work grew with the square of the text would add
// seconds to the first alone.
TEST(CompositionProgram, AHugeNestedMacroTextIsRenderedAtOnce)
{
    Runner::Options options = program();
    options.arguments.push_back("--qel-pause");
    Runner runner(options);
    subscribeToAll(runner);
    // The GL is set up by a first render (a solid image for a channel, taken back), so that
    // the times below are the texts', not that of loading the GL driver.
    for (const char *channel : {R"({"color":{"r":0,"g":1,"b":0,"a":1},"pixelsWide":2,"pixelsHigh":2})", "null"})
        ASSERT_TRUE(runner.request(QelControlRequestSetInputPortValue,
                                   {Part::text(""), Part::text("ImageWithShadertoy__Channel3"), Part::text(channel)}));
    auto setFragmentText = [&](const std::string &text) {
        json_object *value = json_object_new_string_len(text.data(), (int)text.size());
        std::string valueText = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        json_object_put(value);
        return runner
            .request(QelControlRequestSetInputPortValue,
                     {Part::text(""), Part::text("ImageWithShadertoy__fragmentShader"), Part::text(valueText)}, 30)
            .has_value();
    };
    // The program's CPU time from a fire to its published output ("(no image)").
    auto workOfAFire = [&](const char *what) {
        runner.clearTelemetry();
        double before = qeltest::cpuSeconds(runner.pid());
        auto start = std::chrono::steady_clock::now();
        fire(runner, {"time"});
        EXPECT_TRUE(runner.waitForTelemetry(
            [](const std::vector<Message> &messages) { return !publishedOutputs(messages).empty(); }, 30))
            << what;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double work = qeltest::cpuSeconds(runner.pid()) - before;
        EXPECT_EQ(publishedOutputs(runner.telemetry()), (std::vector<std::string>{"(no image)"})) << what;
        printf("%s: %.2f s of work, %.2f s on the clock\n", what, work, seconds);
        return work;
    };

    const size_t kNesting = 4 * 1024 * 1024 / 10;
    std::string nested, rewritten(kNesting, '_');
    nested.reserve(10 * kNesting + 2);
    rewritten.reserve(9 * kNesting + 3);
    for (size_t i = 0; i < kNesting; ++i)
        nested += "IMG_SIZE(";
    nested += 't';
    nested.append(kNesting, ')');
    rewritten += 't';
    for (size_t i = 0; i < kNesting; ++i)
        rewritten += "_imgSize";
    rewritten += '\n';  // not the text the compile of the nested sizes cached

    ASSERT_TRUE(setFragmentText(nested));
    ASSERT_TRUE(request(runner, QelControlRequestUnpauseComposition));
    setPublished(runner, "width", "64");
    setPublished(runner, "height", "64");
    // Each text twice (the second time with a blank more, a new text to compile); the fewer
    // seconds of the nested sizes against the more of the plain text, so that a moment of
    // noise in one fire does not decide.
    double macros = workOfAFire("the nested image sizes");
    ASSERT_TRUE(setFragmentText(rewritten));
    double plain = workOfAFire("the text they are rewritten to");
    ASSERT_TRUE(setFragmentText(nested + " "));
    macros = std::min(macros, workOfAFire("the nested image sizes again"));
    ASSERT_TRUE(setFragmentText(rewritten + " "));
    plain = std::max(plain, workOfAFire("the text they are rewritten to again"));

    // The rewrite's one sweep adds a fraction of the compile's work here; the rewrite that
    // went over the text once for each use added 4 s, and some ten times that under the thread
    // sanitizer, which slows the rewrite (it instruments it) but not the GL's compile.
#if defined(__SANITIZE_THREAD__)
    const double kRewrite = 15;
#elif defined(__SANITIZE_ADDRESS__)
    const double kRewrite = 5;
#else
    const double kRewrite = 1.5;
#endif
    EXPECT_LT(macros, 3 * plain + kRewrite)
        << "the nested sizes took " << macros << " s of work where the text they are rewritten to took " << plain
        << " s";
    std::string log = stop(runner);
    EXPECT_EQ(messagesContaining(log, "live heap block"), (std::vector<std::string>{"0 live heap blocks."})) << log;
}

// Outside input reaches the log cut: a fragment text of 7 MB of unterminated macro uses, whose
// rewrite logged a line a use (70 MB); one whose compile reports each of its 300 undeclared
// names and quotes one of 256 KiB; and a port identifier of 8 MiB, which was logged whole.
TEST(CompositionProgram, HugeTextsFromTheRunnerReachTheLogCut)
{
    // The program's log of a render of the fragment text (taken up at the first unpause),
    // after a request for the value of a port of the identifier.
    auto logOf = [](const std::string &text, const std::string &identifier) {
        Runner::Options options = program();
        options.arguments.push_back("--qel-pause");
        Runner runner(options);
        subscribeToAll(runner);
        EXPECT_TRUE(runner.request(QelControlRequestSetInputPortValue,
                                   {Part::text(""), Part::text("ImageWithShadertoy__fragmentShader"),
                                    Part::text("\"" + text + "\"")},
                                   30));
        EXPECT_EQ(portValue(runner, identifier.c_str()), "");
        EXPECT_TRUE(request(runner, QelControlRequestUnpauseComposition));
        setPublished(runner, "width", "64");
        setPublished(runner, "height", "64");
        runner.clearTelemetry();
        fire(runner, {"time"});
        EXPECT_TRUE(runner.waitForTelemetry(
            [](const std::vector<Message> &messages) { return !publishedOutputs(messages).empty(); }, 60));
        EXPECT_EQ(publishedOutputs(runner.telemetry()), (std::vector<std::string>{"(no image)"}));
        std::string log = stop(runner);
        printf("The program logged %zu bytes.\n", log.size());
        EXPECT_LT(log.size(), (size_t)64 * 1024) << log.substr(0, 4096);
        return log;
    };

    std::string uses;
    uses.reserve(7000000);
    for (int i = 0; i < 700000; ++i)
        uses += "IMG_PIXEL ";
    const std::string identifier(8 * 1024 * 1024 - 1, 'x');  // with its NUL, the largest part taken
    std::string log = logOf(uses, identifier);
    EXPECT_EQ(messagesContaining(log, "Syntax error in IMG_PIXEL: expected '('. (700000 times)").size(), 1u)
        << log.substr(0, 4096);
    std::string cut = "Couldn't find node metadata for port Top:" + std::string(qel::log::kShownInputBytes, 'x') +
                      "... (8388607 bytes)";
    EXPECT_EQ(messagesContaining(log, cut).size(), 1u) << log.substr(0, 4096);

    std::string undeclared = "void main() { ";
    for (int i = 0; i < 300; ++i)
        undeclared.append("b").append(std::to_string(i)).append(" = 2.0; ");
    undeclared.append(256 * 1024, 'q').append(" = 1.0; }");
    log = logOf(undeclared, "Nope__nothing");
    EXPECT_EQ(messagesContaining(log, "`b0' undeclared").size(), 1u) << log.substr(0, 4096);
    EXPECT_EQ(messagesContaining(log, "more messages.").size(), 1u) << log.substr(0, 4096);
}

// An image form from the runner naming an object that another user may write, or that another
// user owns (made where the test runs as root), is refused by the program (the port holds
// nothing, the object is not signalled) and by the runner client's reader.
TEST(CompositionProgram, ASurfaceOfAnotherUserIsRefusedByTheProgramAndTheRunnerClient)
{
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
        const char *refusal;
    };
    std::vector<Case> cases = {{"writable by all", 0666, (uid_t)-1, "can be written by other users"}};
    if (geteuid() == 0)
        cases.push_back({"owned by nobody", 0600, 65534, "belongs to another user"});
    else
        printf("Not root: the case of an object of another user is left to a run as root.\n");
    Runner runner(program());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qeltest::SurfaceHeader header;
        uint32_t id = qeltest::makeSurfaceObject(header);
        ASSERT_NE(id, 0u);
        int fd = shm_open(qel::surface::objectName(id).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        const uint64_t published = 3;
        ASSERT_EQ(pwrite(fd, &published, sizeof published, qel::surface::kPublishSequenceOffset),
                  (ssize_t)sizeof published);
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        if (c.owner != (uid_t)-1) {
            ASSERT_EQ(fchown(fd, c.owner, c.owner), 0) << strerror(errno);
        }
        std::string form = "{\"ioSurface\":" + std::to_string(id) + ",\"pixelsWide\":4,\"pixelsHigh\":4}";
        ASSERT_TRUE(runner.request(QelControlRequestSetInputPortValue,
                                   {Part::text(""), Part::text("ImageWithShadertoy__Channel0"), Part::text(form)}));
        EXPECT_EQ(portValue(runner, "ImageWithShadertoy__Channel0"), "null");
        Frame frame;
        std::string error;
        EXPECT_FALSE(qel::runner::readInterprocessImage(form, frame, error));
        EXPECT_EQ(error, "surface " + std::to_string(id) + " can't be opened");
        uint64_t signalled = ~0ull;
        EXPECT_EQ(pread(fd, &signalled, sizeof signalled, qel::surface::kSignalSequenceOffset),
                  (ssize_t)sizeof signalled);
        EXPECT_EQ(signalled, 0u) << "the refused object was written";
        close(fd);
        qeltest::removeSurfaceObject(id);
    }
    std::string log = stop(runner);
    for (const Case &c : cases)
        EXPECT_EQ(messagesContaining(log, c.refusal).size(), 1u) << c.what << "\n" << log;
}

// The program with a 4 MiB /dev/shm of its own (a child test's mount namespace), as a
// container's may be: a frame whose surface has no room there publishes null (logged once)
// and the program goes on, and once the room is back the next frame reaches the runner.
TEST(CompositionProgramSmallShm, AFrameWithoutRoomPublishesNullAndTheProgramGoesOn)
{
    if (!qeltest::inSmallShm())
        GTEST_SKIP() << "runs in the child of CompositionProgram.AFullShmFailsTheFrameNotTheProgram";
    FrameSession session(program());
    Frame frame;
    std::string error;

    qeltest::ShmFiller filler;
    ASSERT_TRUE(filler.filled());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(session.render({640, 360, (double)i}, frame, error)) << i;
        EXPECT_EQ(error, "there is no image") << i;
    }
    filler.remove();
    ASSERT_TRUE(session.render({640, 360, 20}, frame, error)) << error;
    EXPECT_EQ(frame.width, 640u);
    double shaderTime = number(portValue(session.runner(), "ImageWithShadertoy__GlobalTime"));
    std::vector<int> expected = defaultShaderPixel(320, 180, 640, 360, shaderTime);
    for (int channel = 0; channel < 4; ++channel)
        EXPECT_NEAR(frame.pixel(320, 180)[channel], expected[channel], 1) << channel;

    EXPECT_EQ(session.stop().status, 0);
    std::string log = session.runner().standardError();
    EXPECT_EQ(messagesContaining(log, "Error: Couldn't reserve the memory of a 640x360 surface").size(), 1u) << log;
    EXPECT_EQ(messagesContaining(log, "No space left on device").size(), 1u) << log;
    EXPECT_EQ(messagesContaining(log, "Surfaces can be made again.").size(), 1u) << log;
}

TEST(CompositionProgram, AFullShmFailsTheFrameNotTheProgram)
{
    qeltest::expectPassesWithSmallShm(
        "CompositionProgramSmallShm.AFrameWithoutRoomPublishesNullAndTheProgramGoesOn", 4 << 20);
}
