// The composition's program driven by a runner in another process: published ports and
// their values, port values by identifier, events through the node classes, the instance
// lifecycle and the heap after a stop, and fires and sets interleaved.

#include "QelRunner.h"
#include "QelTelemetry.h"
#include "composition/QelCompositionValues.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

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
