// The runner link from outside: the test composition's program driven through the runner
// client over its control and telemetry channels.

#include "tools/runner/QelRunner.h"
#include "base/QelTelemetry.h"
#include "tests/runtime/composition/QelTestControlSocket.h"
#include "tests/runtime/composition/QelTestProcess.h"
#include "tests/support/QelResidentMemory.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelZmtpByHand.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zmq.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <atomic>

using qel::runner::Message;
using qel::runner::Part;
using qel::runner::Runner;
namespace zmtp = qeltest::zmtp;

namespace {

typedef std::vector<std::string> Lines;

Runner::Options composition(const std::vector<std::string> &environment = {})
{
    Runner::Options options;
    options.program = qelTestProgram("qel_test_composition");
    options.environment = environment;
    return options;
}

Lines linesOf(const std::string &text)
{
    Lines lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

bool contains(const Lines &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t count(const Lines &lines, const std::string &line)
{
    return (size_t)std::count(lines.begin(), lines.end(), line);
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// A reply as "number: part | part", texts without their NUL, no text as "(none)".
std::string describe(const std::optional<Message> &reply)
{
    if (!reply)
        return "no reply";
    std::string text = std::to_string(reply->type) + ":";
    for (const Part &part : reply->parts) {
        text += ' ';
        text += part.isNoText() ? std::string("(none)") : part.asText().value_or("(not a text)");
        text += " |";
    }
    return text;
}

// A telemetry message by its type's layout.
std::string describeTelemetry(const Message &message)
{
    auto text = [&](size_t i) {
        return i < message.parts.size() ? message.parts[i].asText().value_or("(none)") : std::string("(missing)");
    };
    auto flag = [&](size_t i, const char *name) {
        return std::string(i < message.parts.size() && message.parts[i].asBool() ? name : "-");
    };
    std::string type = std::to_string(message.type);
    switch (message.type) {
    case QelTelemetryNodeExecutionStarted:
    case QelTelemetryNodeExecutionFinished:
    case QelTelemetryEventDropped:
        return type + " " + text(0) + " " + text(1);
    case QelTelemetryInputPortsUpdated:
    case QelTelemetryOutputPortsUpdated:
        return type + " " + text(0) + " " + text(1) + " " + flag(2, "event") + " " + flag(3, "data") + " '" +
               text(4) + "'";
    case QelTelemetryPublishedOutputPortsUpdated:
        return type + " " + text(0) + " " + flag(1, "data") + " '" + text(2) + "'";
    case QelTelemetryError:
        return type + " " + text(0);
    default:
        return type;
    }
}

size_t countOfType(const std::vector<Message> &messages, int32_t type)
{
    return (size_t)std::count_if(messages.begin(), messages.end(), [&](const Message &m) { return m.type == type; });
}

// Telemetry of the fire's burst, heartbeats left out, up to and including the output "end".
Lines burstOf(const std::vector<Message> &messages)
{
    Lines burst;
    for (const Message &message : messages) {
        if (message.type == QelTelemetryStats)
            continue;
        burst.push_back(describeTelemetry(message));
        if (burst.back() == "5 end - ''")
            break;
    }
    return burst;
}

bool hasBurstEnd(const std::vector<Message> &messages)
{
    for (const Message &message : messages)
        if (describeTelemetry(message) == "5 end - ''")
            return true;
    return false;
}

void waitForTelemetryFlow(Runner &runner)
{
    runner.subscribe();
    ASSERT_TRUE(runner.waitForTelemetry(
        [](const std::vector<Message> &messages) { return countOfType(messages, QelTelemetryStats) >= 3; }));
}

void stopNormally(Runner &runner)
{
    EXPECT_EQ(describe(runner.request(QelControlRequestStopComposition,
                                      {Part::integer(5), Part::boolean(false), Part::boolean(true)})),
              "0:");
    qel::runner::ProgramExit exit = runner.wait();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
}

const std::string names = "9: height | time | width |";

// A runner's control connection of its own: a dealer (requests may go out back to back), which
// sends the empty delimiter before each request's frames, and sends the frames from the
// caller's buffers without copying them, so that this process need not hold what it sends.
typedef ControlSocket RawControl;

}  // namespace

TEST(RunnerLink, PublishedPortNamesTypesAndDetails)
{
    Runner runner(composition());
    const std::pair<int32_t, std::string> expected[] = {
        {QelControlRequestGetPublishedInputPortNames, names},
        {QelControlRequestGetPublishedOutputPortNames, "10: outputImage |"},
        {QelControlRequestGetPublishedInputPortTypes, "11: QelInteger | QelReal | QelInteger |"},
        {QelControlRequestGetPublishedInputPortDetails, "12: {} | {} | {} |"},
        {QelControlRequestGetPublishedOutputPortTypes, "13: QelImage |"},
        {QelControlRequestGetPublishedOutputPortDetails, "14: {} |"},
    };
    for (const auto &[request, reply] : expected)
        EXPECT_EQ(describe(runner.request(request)), reply) << "request " << request;
    stopNormally(runner);
}

TEST(RunnerLink, PublishedValuesRoundTrip)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestSetPublishedInputPortValue)), "16:");
    EXPECT_EQ(describe(runner.request(QelControlRequestSetPublishedInputPortValue,
                                      {Part::text("width"), Part::text("640"), Part::text("time"),
                                       Part::text("1.5")})),
              "16:");
    const std::pair<std::vector<Part>, std::string> reads[] = {
        {{Part::boolean(false), Part::text("width")}, "17: 640 |"},
        {{Part::boolean(false), Part::text("time")}, "17: 1.5 |"},
        {{Part::boolean(true), Part::text("width")}, "17: interprocess 640 |"},
        {{Part::boolean(false), Part::text("height")}, "17: 0 |"},
        {{Part::boolean(false), Part::text("outputImage")}, "17: (none) |"},
        {{Part::boolean(false), Part::text("")}, "17: (none) |"},
    };
    for (const auto &[parts, reply] : reads)
        EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortValue, parts)), reply) << reply;
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedOutputPortValue,
                                      {Part::boolean(false), Part::text("outputImage")})),
              "18: null |");
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedOutputPortValue,
                                      {Part::boolean(true), Part::text("outputImage")})),
              "18: {\"ioSurface\":0} |");
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedOutputPortValue,
                                      {Part::boolean(false), Part::text("width")})),
              "18: (none) |");
    stopNormally(runner);

    // Set in order, on the control thread with the composition state in its slot, and marked
    // as values from another process.
    Lines lines = linesOf(runner.standardOutput());
    auto width = std::find(lines.begin(), lines.end(), "set PublishedInputs__width 640 from another process with state");
    auto time = std::find(lines.begin(), lines.end(), "set PublishedInputs__time 1.5 from another process with state");
    EXPECT_NE(width, lines.end());
    EXPECT_NE(time, lines.end());
    EXPECT_LT(width, time);
}

// Requests sent back to back, before any reply is read: the program answers them one by one
// in the order they came, each after the effect of those before it.
TEST(RunnerLink, RequestsSentBackToBackAreAnsweredInOrder)
{
    Runner runner(composition());
    auto set = [](const char *width) { return std::vector<Part>{Part::text("width"), Part::text(width)}; };
    const std::vector<Part> read = {Part::boolean(false), Part::text("width")};
    const std::pair<std::pair<int32_t, std::vector<Part>>, std::string> requests[] = {
        {{QelControlRequestSetPublishedInputPortValue, set("320")}, "16:"},
        {{QelControlRequestGetPublishedInputPortValue, read}, "17: 320 |"},
        {{QelControlRequestSetPublishedInputPortValue, set("480")}, "16:"},
        {{QelControlRequestGetPublishedInputPortValue, read}, "17: 480 |"},
        {{QelControlRequestGetPublishedInputPortNames, {}}, names},
    };
    for (const auto &[request, reply] : requests)
        ASSERT_TRUE(runner.send(request.first, request.second)) << reply;
    EXPECT_EQ(runner.pendingReplies(), std::size(requests));
    for (const auto &[request, reply] : requests)
        EXPECT_EQ(describe(runner.collect()), reply);
    EXPECT_EQ(runner.pendingReplies(), 0u);
    EXPECT_EQ(describe(runner.collect(0.1)), "no reply");  // none is owed

    // A request with replies still owed gets its own reply, not the oldest one.
    ASSERT_TRUE(runner.send(QelControlRequestGetPublishedInputPortValue, read));
    ASSERT_TRUE(runner.send(QelControlRequestGetPublishedOutputPortNames));
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortTypes)),
              "11: QelInteger | QelReal | QelInteger |");
    EXPECT_EQ(runner.pendingReplies(), 0u);
    stopNormally(runner);
}

TEST(RunnerLink, PortValuesSummariesAndTriggersByIdentifier)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestSetInputPortValue,
                                      {Part::text(""), Part::text("Node__in"), Part::text("7")})),
              "3:");
    const std::pair<std::pair<int32_t, std::vector<Part>>, std::string> reads[] = {
        {{4, {Part::boolean(false), Part::text(""), Part::text("Node__in")}}, "4: 7 |"},
        {{4, {Part::boolean(true), Part::text("Top"), Part::text("Node__in")}}, "4: interprocess 7 |"},
        {{4, {Part::boolean(false), Part::noText(), Part::text("Node__in")}}, "4: 7 |"},
        {{5, {Part::boolean(false), Part::text(""), Part::text("Node__out")}}, "5: 0 |"},
        {{6, {Part::text(""), Part::text("Node__in")}}, "6: summary of 7 |"},
        {{7, {Part::text("Top"), Part::text("Node__out")}}, "7: summary of 0 |"},
        {{6, {Part::text(""), Part::text("Nowhere__in")}}, "6: (none) |"},
        {{6, {Part::text("Elsewhere"), Part::text("Node__in")}}, "6: (none) |"},
        {{8, {Part::text(""), Part::text("Node__fire")}}, "8:"},
    };
    for (const auto &[request, reply] : reads)
        EXPECT_EQ(describe(runner.request(request.first, request.second)), reply) << reply;
    stopNormally(runner);

    Lines lines = linesOf(runner.standardOutput());
    EXPECT_TRUE(contains(lines, "set Node__in 7 from another process")) << runner.standardOutput();
    EXPECT_TRUE(contains(lines, "fire port Node__fire"));
    EXPECT_NE(runner.standardError().find("Couldn't find node metadata for port Top:Nowhere__in"), std::string::npos);
}

// Every malformed message is refused, answered with the reply of the usual shape, and the
// channel goes on.
TEST(RunnerLink, MalformedMessagesAreAnsweredAndChangeNothing)
{
    Runner runner(composition());
    auto frame = [](int32_t type) { return Part::integer(type).bytes; };
    const std::string text = Part::text("Node__in").bytes;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"abc"}, "-1:"},
        {{""}, "-1:"},
        {{"abcde", text}, "-1:"},
        {{frame(28)}, "28:"},
        {{frame(-5), text}, "-5:"},
        {{frame(0)}, "0:"},
        {{frame(0), Part::integer(0).bytes + "x", Part::boolean(false).bytes, Part::boolean(true).bytes}, "0:"},
        {{frame(0), Part::integer(0).bytes, Part::boolean(false).bytes, Part::boolean(true).bytes, text}, "0:"},
        {{frame(1), text}, "1:"},
        {{frame(3), Part::text("").bytes, text}, "3:"},
        {{frame(3), Part::text("").bytes, text, ""}, "3:"},
        {{frame(6), Part::text("").bytes, "Node__in"}, "6: (none) |"},
        {{frame(6), Part::text("").bytes}, "6: (none) |"},
        {{frame(6), Part::text("").bytes, ""}, "6: (none) |"},
        {{frame(6), "Top", text}, "6: (none) |"},
        {{frame(9), text}, "9: (none) | (none) | (none) |"},
        {{frame(10), text}, "10: (none) |"},
        {{frame(15), Part::integer(2).bytes, Part::text("width").bytes}, "15:"},
        {{frame(15), Part::integer(-1).bytes}, "15:"},
        {{frame(15), Part::integer(1).bytes, ""}, "15:"},
        {{frame(15), "\x01"}, "15:"},
        {{frame(16), Part::text("width").bytes, Part::text("1").bytes, Part::text("height").bytes}, "16:"},
        {{frame(16), Part::text("width").bytes, "1"}, "16:"},
        {{frame(17), "\x01\x01", Part::text("width").bytes}, "17: (none) |"},
        {{frame(17), Part::boolean(false).bytes}, "17: (none) |"},
        {{frame(20), Part::text("").bytes, ""}, "20: (none) |"},
        {{frame(26)}, "26:"},
    };
    for (const auto &[frames, reply] : cases) {
        EXPECT_EQ(describe(runner.requestFrames(frames)), reply) << reply;
        EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names) << "after " << reply;
    }

    // A part past the bound is refused as it arrives and answered as malformed (its bounds
    // have tests of their own below).
    std::string huge(9 * 1024 * 1024, 'x');
    EXPECT_EQ(describe(runner.requestFrames({frame(3), Part::text("").bytes, text, huge})), "3:");
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    EXPECT_EQ(occurrences(runner.standardError(), "in a message with a part of 9437184 bytes"), 1u)
        << runner.standardError();

    // Nothing of it was carried out: no stop, pause, set, fire or subscription.
    EXPECT_TRUE(runner.isRunning());
    waitForTelemetryFlow(runner);
    EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent, {Part::integer(0)})), "15:");
    ASSERT_TRUE(runner.waitForTelemetry(hasBurstEnd));
    Lines burst = burstOf(runner.telemetry());
    EXPECT_EQ(burst, (Lines{"5 outputImage data 'image summary'", "5 outputImage - ''", "7 an error", "5 end - ''"}));
    stopNormally(runner);

    Lines lines = linesOf(runner.standardOutput());
    EXPECT_EQ(qelTestWithout(lines, {"qelSetup", "qelInstance", "finiCallback", "qelCleanup", "QelImageTextCache"}),
              Lines{"fire"});
    EXPECT_EQ(count(lines, "qelInstanceTriggerStop"), 1u);  // the stop's alone
    std::string err = runner.standardError();
    EXPECT_EQ(occurrences(err, "first frame is not a 4-byte request number"), 3u) << err;
    EXPECT_EQ(occurrences(err, "malformed control request"), 24u) << err;
}

// The subscription rules for the fire's burst: node execution started and finished, an
// input and an output port update each with and without a summary, two published-output
// updates, a dropped event on the input port and an error.
TEST(RunnerLink, SubscriptionsChooseTheTelemetry)
{
    struct Row {
        const char *name;
        std::vector<std::pair<int32_t, std::vector<Part>>> requests;  // undone by the next row's start
        Lines expected;
    };
    // The burst in full, with what each subscription lets through.
    const std::string started = "1 Top Node", finished = "2 Top Node";
    const std::string inWith = "3 Top Node__in event data 'in summary'", inWithout = "3 Top Node__in event data ''";
    const std::string inNone = "3 Top Node__in event - ''";
    const std::string outWith = "4 Top Node__out event data 'out summary'",
                      outWithout = "4 Top Node__out event data ''", outNone = "4 Top Node__out event - ''";
    const std::string published = "5 outputImage data 'image summary'", publishedNone = "5 outputImage - ''";
    const std::string dropped = "6 Top Node__in", error = "7 an error", end = "5 end - ''";
    const Lines always = {published, publishedNone, error, end};
    auto top = Part::text("Top");
    auto empty = Part::text("");
    auto in = Part::text("Node__in");
    auto out = Part::text("Node__out");
    const std::vector<Row> rows = {
        {"none", {}, always},
        {"event",
         {{24, {empty}}},
         {started, finished, inWithout, inNone, outWithout, outNone, published, publishedNone, dropped, error, end}},
        {"all",
         {{26, {top}}},
         {started, finished, inWith, inNone, outWith, outNone, published, publishedNone, dropped, error, end}},
        {"input port data", {{20, {empty, in}}}, {inWith, inNone, published, publishedNone, dropped, error, end}},
        {"output port data", {{21, {top, out}}}, {outWith, outNone, published, publishedNone, error, end}},
        {"event and input port data",
         {{24, {top}}, {20, {top, in}}},
         {started, finished, inWith, inNone, outWithout, outNone, published, publishedNone, dropped, error, end}},
        {"event by \"\" then undone by \"Top\"", {{24, {empty}}, {25, {top}}}, always},
        {"all twice, undone once", {{26, {top}}, {26, {empty}}, {27, {top}}}, always},
        {"input port subscribed, output port unsubscribed", {{20, {top, in}}, {23, {empty, in}}}, always},
        {"other compositions", {{26, {Part::text("Top__Node")}}, {24, {Part::text("Other")}}}, always},
    };

    Runner runner(composition());
    waitForTelemetryFlow(runner);
    const std::vector<std::pair<int32_t, std::vector<Part>>> undo = {
        {25, {top}}, {27, {top}}, {22, {top, in}}, {23, {top, out}}, {27, {Part::text("Top__Node")}},
        {25, {Part::text("Other")}}};
    for (const Row &row : rows) {
        for (const auto &[request, parts] : undo)
            ASSERT_TRUE(runner.request(request, parts));
        for (const auto &[request, parts] : row.requests) {
            std::optional<Message> reply = runner.request(request, parts);
            ASSERT_TRUE(reply) << row.name;
            if (request == 20 || request == 21) {
                EXPECT_EQ(describe(reply), std::to_string(request) + ": summary of 0 |") << row.name;
            }
        }
        runner.clearTelemetry();
        EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent, {Part::integer(0)})), "15:");
        ASSERT_TRUE(runner.waitForTelemetry(hasBurstEnd)) << row.name;
        EXPECT_EQ(burstOf(runner.telemetry()), row.expected) << row.name;
    }

    // A port subscription also brings the port's value updates, with the summary.
    for (const auto &[request, parts] : undo)
        ASSERT_TRUE(runner.request(request, parts));
    runner.request(20, {empty, Part::text("PublishedInputs__width")});
    runner.clearTelemetry();
    runner.request(QelControlRequestSetPublishedInputPortValue, {Part::text("width"), Part::text("9")});
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) {
        return !burstOf(messages).empty();
    }));
    EXPECT_EQ(burstOf(runner.telemetry()).front(), "3 Top PublishedInputs__width - data 'summary of 9'");
    stopNormally(runner);
}

TEST(RunnerLink, TheHeartbeatSlowsOnRequestAndItsFiguresNeverDecrease)
{
    Runner runner(composition());
    runner.subscribe();
    // At first about one a millisecond.
    ASSERT_TRUE(runner.waitForTelemetry(
        [](const std::vector<Message> &messages) { return countOfType(messages, QelTelemetryStats) >= 200; }, 20));
    EXPECT_EQ(describe(runner.request(QelControlRequestSlowHeartbeat)), "19:");
    // Beats sent before the request may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t before = countOfType(runner.telemetry(), QelTelemetryStats);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t slow = countOfType(runner.telemetry(), QelTelemetryStats) - before;
    EXPECT_GE(slow, 1u);
    EXPECT_LE(slow, 5u);  // every 500 ms

    uint64_t user = 0;
    uint64_t system = 0;
    for (const Message &message : runner.telemetry()) {
        if (message.type != QelTelemetryStats)
            continue;
        ASSERT_EQ(message.parts.size(), 2u);
        ASSERT_EQ(message.parts[0].bytes.size(), 8u);
        EXPECT_GE(message.parts[0].asUInt64(), user);
        EXPECT_GE(message.parts[1].asUInt64(), system);
        user = message.parts[0].asUInt64();
        system = message.parts[1].asUInt64();
    }
    EXPECT_GT(user + system, 0u);
    stopNormally(runner);
}

TEST(RunnerLink, RequestZeroStopsAndTheProgramExitsZero)
{
    Runner runner(composition());
    stopNormally(runner);
    Lines lines = linesOf(runner.standardOutput());
    EXPECT_EQ(count(lines, "qelCleanup"), 1u);
    EXPECT_TRUE(contains(lines, "QelImageTextCache_fini"));
}

// A stop with timeout 0: the forced quit is due at once, while the stop goes on (it hangs in
// half the rounds, so that the forced quit alone answers). Its reply 0 reaches the runner before
// the program is killed, in all but at most one stop in a hundred.
TEST(RunnerLink, TheForcedQuitsReplyReachesTheRunner)
{
    const int rounds = qeltest::rounds(100, 20);
    int answered = 0;
    std::vector<int> lost;
    for (int i = 0; i < rounds; ++i) {
        bool hangs = i % 2 == 0;
        Runner runner(composition({hangs ? "QEL_TEST_COMPOSITION=hang-instance-fini" : "QEL_TEST_COMPOSITION="}));
        std::optional<Message> reply = runner.request(QelControlRequestStopComposition,
                                                      {Part::integer(0), Part::boolean(false), Part::boolean(true)}, 3);
        qel::runner::ProgramExit exit = runner.wait();
        if (describe(reply) == "0:")
            ++answered;
        else
            lost.push_back(i);
        if (hangs) {
            EXPECT_FALSE(exit.exited) << "round " << i;
            EXPECT_EQ(exit.signal, SIGKILL) << "round " << i;
        }
    }
    EXPECT_GE(answered, rounds - rounds / 100) << "lost in " << testing::PrintToString(lost);
    RecordProperty("answered", std::to_string(answered) + " of " + std::to_string(rounds));
}

TEST(RunnerLink, ClosingTheRunnerPipeEndsTheProgramWithoutAStopRequest)
{
    Runner runner(composition());
    waitForTelemetryFlow(runner);
    runner.closeRunnerPipe();
    qel::runner::ProgramExit exit = runner.wait();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(countOfType(runner.telemetry(), QelTelemetryStopRequested), 0u);
    EXPECT_EQ(count(linesOf(runner.standardOutput()), "qelCleanup"), 1u);
}

// Three threads ask to stop at once: one telemetry 8, and when the runner does not answer
// it, one stop after the fallback's two seconds.
TEST(RunnerLink, TheCompositionsStopRequestGoesOutOnceAndItsFallbackStopsOnce)
{
    Runner runner(composition());
    waitForTelemetryFlow(runner);
    EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent,
                                      {Part::integer(1), Part::text("stop")})),
              "15:");
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) {
        return countOfType(messages, QelTelemetryStopRequested) > 0;
    }));
    qel::runner::ProgramExit exit = runner.wait();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
    std::vector<Message> telemetry = runner.telemetry();
    EXPECT_EQ(countOfType(telemetry, QelTelemetryStopRequested), 1u);
    auto stop = std::find_if(telemetry.begin(), telemetry.end(),
                             [](const Message &m) { return m.type == QelTelemetryStopRequested; });
    EXPECT_TRUE(stop->parts.empty());
    EXPECT_EQ(count(linesOf(runner.standardOutput()), "qelCleanup"), 1u);
}

TEST(RunnerLink, ASecondProgramOnTheSameEndpointsFailsToStart)
{
    Runner first(composition());
    EXPECT_EQ(describe(first.request(QelControlRequestGetPublishedInputPortNames)), names);

    Runner::Options options = composition();
    options.controlEndpoint = first.controlEndpoint();
    options.telemetryEndpoint = first.telemetryEndpoint();
    Runner second(options);
    qel::runner::ProgramExit exit = second.wait();
    EXPECT_EQ(exit.status, 1);
    std::string err = second.standardError();
    EXPECT_NE(err.find("The composition couldn't start because it couldn't establish communication to be controlled "
                       "by the runner : Address already in use"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("The composition couldn't start because it couldn't establish communication to be listened "
                       "to by the runner : Address already in use"),
              std::string::npos)
        << err;

    // The first program keeps its runner, and the second one's look at the endpoint is no
    // runner connection that ended.
    EXPECT_EQ(describe(first.request(QelControlRequestGetPublishedInputPortNames)), names);
    stopNormally(first);
    EXPECT_EQ(occurrences(first.standardError(), "control connection closed"), 0u) << first.standardError();
}

TEST(RunnerLink, TheSocketFilesAreTheUsersAlone)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    for (const char *name : {"control", "telemetry"}) {
        struct stat status;
        ASSERT_EQ(stat((runner.folder() + "/" + name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISSOCK(status.st_mode)) << name;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
    }
    stopNormally(runner);
}

// The control message bounds hold in front of the program's control socket, counted as the
// frames arrive: at the bound a message is taken (and answered by its request), a byte past
// it, or with a part past the part bound, it is refused, logged and answered as malformed, and
// a first frame past the part bound gets the reply -1. A connection that speaks no ZeroMQ is
// closed, and said to be. An ordinary disconnect (the runner's socket made anew) is no fault
// and logs nothing. Each time the next request is answered.
TEST(RunnerLink, TheControlMessageBoundsHoldAtTheSocket)
{
    Runner runner(composition());
    const size_t part = QelControlPartMaximumSize;
    const size_t cost = QelControlFrameCost;
    // Two parts after the type frame that fill the message up to exactly the bound.
    const size_t rest = QelControlMessageMaximumSize - (4 + cost) - (part + cost) - cost;
    auto frame = [](int32_t type) { return Part::integer(type).bytes; };
    std::vector<std::string> manyEmpty(1 + QelControlMessageMaximumSize / cost, "");
    manyEmpty[0] = frame(9);
    const std::string noNames = "9: (none) | (none) | (none) |";
    const struct {
        const char *name;
        std::vector<std::string> frames;
        std::string reply;
        std::string log;
    } cases[] = {
        {"at the bound", {frame(9), std::string(part, 'x'), std::string(rest, 'x')}, noNames,
         "control request 9 (it has more parts than the request takes)"},
        {"a byte past the bound", {frame(9), std::string(part, 'x'), std::string(rest + 1, 'x')}, noNames,
         "control request 9 in a message of more than 16777216 bytes (each frame counting 64 bytes beyond its "
         "size); it was refused, and the rest of it dropped unread."},
        {"many empty parts", manyEmpty, noNames, "control request 9 in a message of more than 16777216 bytes"},
        {"a part past its bound", {frame(16), Part::text("width").bytes, std::string(part + 1, 'x')}, "16:",
         "control request 16 in a message with a part of 8388609 bytes, more than the 8388608 bytes a part may "
         "hold; it was refused"},
        {"a first frame past the part bound", {std::string(part + 1, 'x'), frame(9)}, "-1:",
         "Error: The runner sent a control message with a part of 8388609 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t logged = occurrences(runner.standardError(), c.log);
        EXPECT_EQ(describe(runner.requestFrames(c.frames)), c.reply);
        EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
        EXPECT_EQ(occurrences(runner.standardError(), c.log), logged + 1) << runner.standardError();
    }

    // Not the wire protocol: closed at once.
    int stranger = zmtp::connectTo(runner.controlEndpoint());
    ASSERT_GE(stranger, 0) << strerror(errno);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(stranger, request, sizeof request - 1, MSG_NOSIGNAL), (ssize_t)sizeof request - 1);
    char answer[256];
    ssize_t count;
    do {
        pollfd item = {stranger, POLLIN, 0};
        ASSERT_EQ(poll(&item, 1, 10000), 1);
        count = recv(stranger, answer, sizeof answer, 0);
    } while (count > 0);  // the socket library's greeting, then the end
    close(stranger);
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);

    // Ordinary disconnects: a connection that only looks, and runners that close their
    // sockets, one with a request answered and one that sent none.
    int looker = zmtp::connectTo(runner.controlEndpoint());
    ASSERT_GE(looker, 0) << strerror(errno);
    close(looker);
    for (bool asks : {true, false}) {
        void *context = zmq_ctx_new();
        void *other = zmq_socket(context, ZMQ_REQ);
        ASSERT_EQ(zmq_connect(other, runner.controlEndpoint().c_str()), 0);
        if (asks) {
            int32_t type = QelControlRequestGetPublishedInputPortNames;
            ASSERT_EQ(zmq_send(other, &type, sizeof type, 0), 4);
            int32_t reply = -2;
            EXPECT_EQ(zmq_recv(other, &reply, sizeof reply, 0), 4);
            EXPECT_EQ(reply, type);
        }
        zmq_close(other);
        zmq_ctx_term(context);
    }
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    stopNormally(runner);

    std::string err = runner.standardError();
    EXPECT_EQ(occurrences(err, "did not speak the ZeroMQ protocol the composition takes (ZMTP 3 or later); it was "
                               "closed."),
              1u)
        << err;
    EXPECT_EQ(occurrences(err, "Warning"), 1u) << err;  // that one alone
    EXPECT_EQ(occurrences(err, "refused"), 4u) << err;
    // None of the refused messages was carried out.
    EXPECT_EQ(qelTestWithout(linesOf(runner.standardOutput()),
                             {"qelSetup", "qelInstance", "finiCallback", "qelCleanup", "QelImageTextCache"}),
              Lines{});
}

// A runner whose bytes come one at a time (ZMTP 3 written by hand: the greeting, READY, then
// the frames, a short and a long header among them): every header and body split across reads
// goes on whole, and the requests are answered.
TEST(RunnerLink, RequestsThatComeAByteAtATimeAreAnswered)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);  // listening
    int connection = zmtp::connectTo(runner.controlEndpoint());
    ASSERT_GE(connection, 0) << strerror(errno);

    auto request = [&](const std::vector<std::string> &frames) {
        std::string bytes = zmtp::frame("", zmtp::kMore);
        for (size_t i = 0; i < frames.size(); ++i)
            bytes += zmtp::frame(frames[i], i + 1 < frames.size() ? zmtp::kMore : 0);
        return bytes;
    };
    const std::string value(300, '7');
    const std::string bytes =
        zmtp::opening("DEALER") +
        request({Part::integer(QelControlRequestSetPublishedInputPortValue).bytes, Part::text("width").bytes,
                 Part::text(value).bytes}) +
        request({Part::integer(QelControlRequestGetPublishedInputPortValue).bytes, Part::boolean(false).bytes,
                 Part::text("width").bytes});
    for (char byte : bytes) {
        ASSERT_EQ(send(connection, &byte, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // The program's side: its greeting, its READY, then the two replies' frames.
    std::string received;
    auto readable = [&](size_t count) {
        while (received.size() < count) {
            pollfd item = {connection, POLLIN, 0};
            char chunk[4096];
            ssize_t got = poll(&item, 1, 20000) == 1 ? recv(connection, chunk, sizeof chunk, 0) : -1;
            if (got <= 0)
                return false;
            received.append(chunk, (size_t)got);
        }
        return true;
    };
    size_t at = 64;
    ASSERT_TRUE(readable(at));
    std::vector<std::vector<std::string>> replies(1);
    while (replies.size() < 3) {
        ASSERT_TRUE(readable(at + 2));
        uint8_t flags = (uint8_t)received[at];
        size_t headerSize = (flags & 2) ? 9 : 2;
        ASSERT_TRUE(readable(at + headerSize));
        uint64_t size = 0;
        for (size_t i = 1; i < headerSize; ++i)
            size = (size << 8) | (uint8_t)received[at + i];
        ASSERT_TRUE(readable(at + headerSize + size));
        if (!(flags & 4)) {
            replies.back().push_back(received.substr(at + headerSize, size));
            if (!(flags & 1))
                replies.emplace_back();
        }
        at += headerSize + size;
    }
    close(connection);
    EXPECT_EQ(replies[0], (std::vector<std::string>{"", Part::integer(16).bytes}));
    EXPECT_EQ(replies[1], (std::vector<std::string>{"", Part::integer(17).bytes, Part::text(value).bytes}));
    stopNormally(runner);
    EXPECT_EQ(occurrences(runner.standardError(), "Warning"), 0u) << runner.standardError();
}

// A control message of many large parts, each within the part bound: it is refused once its
// parts reach the total bound, before the program holds more than that, and the rest is
// dropped as it comes. The program's peak resident memory grows by about one part, where
// taking the message in whole would cost all 800 MiB of it; the next request is answered.
TEST(RunnerLink, AMessageOfManyLargePartsIsRefusedBeforeTheProgramHoldsIt)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    long before = qeltest::peakResidentKilobytes(runner.pid());
    ASSERT_GT(before, 0);

    // The large parts all point at one buffer (sent without a copy), so that this process does
    // not hold them either.
    static const std::string large(QelControlPartMaximumSize, 'x');
    const int parts = 100;
    void *context = zmq_ctx_new();
    void *request = zmq_socket(context, ZMQ_REQ);
    int linger = 0;
    zmq_setsockopt(request, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(request, runner.controlEndpoint().c_str()), 0);
    // The reply's frames, as the numbers of bytes they hold.
    auto receiveReply = [&] { return receiveFrames(request, 60000, false); };

    const int32_t set = QelControlRequestSetPublishedInputPortValue;
    ASSERT_EQ(zmq_send(request, &set, sizeof set, ZMQ_SNDMORE), (int)sizeof set);
    for (int i = 0; i < parts; ++i)
        ASSERT_EQ(zmq_send_const(request, large.data(), large.size(), i + 1 < parts ? ZMQ_SNDMORE : 0),
                  (int)large.size());
    EXPECT_EQ(receiveReply(), std::vector<std::string>{Part::integer(16).bytes});  // answered as malformed
    const int32_t getNames = QelControlRequestGetPublishedInputPortNames;
    ASSERT_EQ(zmq_send(request, &getNames, sizeof getNames, 0), (int)sizeof getNames);
    EXPECT_EQ(receiveReply().size(), 4u);  // the names, after the rest of the large message
    zmq_close(request);
    zmq_ctx_term(context);

    long grown = qeltest::peakResidentKilobytes(runner.pid()) - before;
    // About one part (8 MiB) and the socket library's buffers; more under the sanitizers,
    // whose shadow and freed memory come on top.
    const long boundKilobytes = (qeltest::kSanitized ? 96 : 48) * 1024;
    EXPECT_LT(grown, boundKilobytes) << "the program's peak grew by " << grown << " kB";
    RecordProperty("peakGrowthKilobytes", std::to_string(grown));
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    stopNormally(runner);
    EXPECT_EQ(occurrences(runner.standardError(), "control request 16 in a message of more than 16777216 bytes"),
              1u)
        << runner.standardError();
    EXPECT_EQ(qelTestWithout(linesOf(runner.standardOutput()),
                             {"qelSetup", "qelInstance", "finiCallback", "qelCleanup", "QelImageTextCache"}),
              Lines{});
}

// A runner that sends requests near the message bound back to back on one connection, behind
// one that holds the program up for a while, and reads no reply until it has sent them all:
// the program takes in at most QelControlRequestsInFlightMaximum of them at a time, the rest
// waiting in the connection, so its peak resident memory grows by a few messages (16 MiB each)
// where taking them all in would cost 1.6 GiB (fewer requests under the sanitizers). Every one
// is answered, in order, and the next request too; and so are small requests, each seen by the
// ones behind it.
TEST(RunnerLink, RequestsSentBackToBackAreTakenInAFewAtATime)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    long before = qeltest::peakResidentKilobytes(runner.pid());
    ASSERT_GT(before, 0);

    // Request 16 with two values of almost a part each, for names that are no published
    // input (nothing is set): each message is within 2 KiB of the total bound.
    static const std::string value = std::string(QelControlPartMaximumSize - 1024, 'x') + '\0';
    const std::string type = Part::integer(QelControlRequestSetPublishedInputPortValue).bytes;
    const std::string first = Part::text("a").bytes, second = Part::text("b").bytes;
    const std::string fire = Part::integer(QelControlRequestFirePublishedInputPortEvent).bytes;
    const std::string one = Part::integer(1).bytes, sleep = Part::text("sleep:3000").bytes;
    const int requests = qeltest::rounds(100, 20);
    RawControl control(runner.controlEndpoint());
    ASSERT_TRUE(control.send({fire, one, sleep}));
    for (int i = 0; i < requests; ++i)
        ASSERT_TRUE(control.send({type, first, value, second, value})) << "request " << i;
    ASSERT_EQ(control.receive(), std::vector<std::string>{fire});
    for (int i = 0; i < requests; ++i)
        ASSERT_EQ(control.receive(), std::vector<std::string>{type}) << "reply " << i;

    // The sanitizers keep freed memory for a while: the bound holds in the plain build.
    long grown = qeltest::peakResidentKilobytes(runner.pid()) - before;
    const long boundKilobytes = (long)(QelControlRequestsInFlightMaximum + 2) * (QelControlMessageMaximumSize / 1024);
    if (!qeltest::kSanitized) {
        EXPECT_LT(grown, boundKilobytes) << "the program's peak grew by " << grown << " kB";
    }
    RecordProperty("peakGrowthKilobytes", std::to_string(grown));

    // Small ones, hundreds to a read of the connection: each set is seen by the read behind it.
    const std::string set = Part::integer(QelControlRequestSetPublishedInputPortValue).bytes;
    const std::string get = Part::integer(QelControlRequestGetPublishedInputPortValue).bytes;
    const std::string width = Part::text("width").bytes, plain = Part::boolean(false).bytes;
    std::vector<std::string> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(Part::text(std::to_string(i)).bytes);
    for (const std::string &value : values)
        ASSERT_TRUE(control.send({set, width, value}) && control.send({get, plain, width}));
    for (const std::string &value : values) {
        ASSERT_EQ(control.receive(), std::vector<std::string>{set});
        ASSERT_EQ(control.receive(), (std::vector<std::string>{get, value}));
    }
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    stopNormally(runner);
    EXPECT_EQ(occurrences(runner.standardError(), "Error"), 0u) << runner.standardError();
}

// While the program can open no descriptor, a runner's new connection waits: the program
// does not spin on it (its CPU time over a second stays far below the whole second a spin
// takes), and takes it as soon as descriptors are free again, without a word.
TEST(RunnerLink, ANewConnectionWaitsWithoutSpinningWhileDescriptorsRunOut)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestSlowHeartbeat)), "19:");
    EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent,
                                      {Part::integer(1), Part::text("hold-descriptors")})),
              "15:");
    RawControl other(runner.controlEndpoint());
    const std::string type = Part::integer(QelControlRequestGetPublishedInputPortNames).bytes;
    ASSERT_TRUE(other.send({type}));
    // The connection is made (the program's kernel queues it) and waits to be taken.
    EXPECT_EQ(other.receive(300), std::vector<std::string>{});
    double start = qeltest::cpuSeconds(runner.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = qeltest::cpuSeconds(runner.pid()) - start;
    EXPECT_LT(used, 0.25) << "the program used " << used << " s of CPU in a second";
    RecordProperty("cpuSecondsPerSecond", std::to_string(used));

    EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent,
                                      {Part::integer(1), Part::text("release-descriptors")})),
              "15:");
    std::vector<std::string> reply = other.receive();
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(reply[0], type);
    stopNormally(runner);
    EXPECT_EQ(occurrences(runner.standardError(), "Warning"), 0u) << runner.standardError();
}

// A program that handles a signal without restarting the calls it interrupts (as a host
// application with a SIGCHLD handler may): with the signal arriving at every one of its
// threads all the time, from the first request through the stop's reply, no request goes
// unanswered, no value or telemetry is lost and nothing fails. (The signals end before the
// program does, so that none can reach another process that takes its id.)
TEST(RunnerLink, SignalsAtEveryThreadLoseNoRequestAndNoTelemetry)
{
    Runner runner(composition({"QEL_TEST_COMPOSITION=interruptible"}));
    // Answered: the composition is set up, with its handler.
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    pid_t pid = runner.pid();
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread signals([&] {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        while (!done) {
            std::error_code error;
            for (const auto &task : std::filesystem::directory_iterator(tasks, error))
                if (syscall(SYS_tgkill, pid, std::stoi(task.path().filename().string()), SIGUSR1) == 0)
                    ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    waitForTelemetryFlow(runner);
    const int rounds = qeltest::rounds(300, 60);
    for (int i = 0; i < rounds; ++i) {
        std::string width = std::to_string(i);
        ASSERT_EQ(describe(runner.request(QelControlRequestSetPublishedInputPortValue,
                                          {Part::text("width"), Part::text(width)})),
                  "16:")
            << "round " << i;
        ASSERT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortValue,
                                          {Part::boolean(false), Part::text("width")})),
                  "17: " + width + " |")
            << "round " << i;
    }
    ASSERT_TRUE(runner.request(QelControlRequestSubscribeToAllTelemetry, {Part::text("")}));
    runner.clearTelemetry();
    EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent, {Part::integer(0)})), "15:");
    ASSERT_TRUE(runner.waitForTelemetry(hasBurstEnd));
    EXPECT_EQ(burstOf(runner.telemetry()),
              (Lines{"1 Top Node", "2 Top Node", "3 Top Node__in event data 'in summary'",
                     "3 Top Node__in event - ''", "4 Top Node__out event data 'out summary'",
                     "4 Top Node__out event - ''", "5 outputImage data 'image summary'", "5 outputImage - ''",
                     "6 Top Node__in", "7 an error", "5 end - ''"}));
    EXPECT_EQ(describe(runner.request(QelControlRequestStopComposition,
                                      {Part::integer(5), Part::boolean(false), Part::boolean(true)})),
              "0:");
    done = true;
    signals.join();
    EXPECT_GT(sent, 100);  // the signals did go in
    qel::runner::ProgramExit exit = runner.wait();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);

    std::string err = runner.standardError();
    EXPECT_EQ(occurrences(err, "connection between the composition and runner"), 0u) << err;
    EXPECT_EQ(occurrences(err, "Couldn't break"), 0u) << err;
    EXPECT_EQ(count(linesOf(runner.standardOutput()), "set PublishedInputs__width " + std::to_string(rounds - 1) +
                                                          " from another process with state"),
              1u);
}

// Repetitions of the disconnect tests: 100 in all, fewer under the sanitizers, which slow
// every process start and every message by up to an order of magnitude.
constexpr int kDisconnectRounds = qeltest::rounds(100, 20);

// A subscriber that goes while node, port and heartbeat telemetry stream at full rate leaves
// the program running.
TEST(RunnerDisconnects, ClosingTheSubscriberWhileTelemetryStreams)
{
    Runner runner(composition({"QEL_TEST_COMPOSITION=stream"}));
    ASSERT_TRUE(runner.request(QelControlRequestSubscribeToAllTelemetry, {Part::text("")}));
    for (int i = 0; i < kDisconnectRounds; ++i) {
        runner.clearTelemetry();
        runner.subscribe();
        ASSERT_TRUE(runner.waitForTelemetry(
            [](const std::vector<Message> &messages) { return messages.size() >= 20; }))
            << "round " << i;
        runner.closeSubscriber();
    }
    EXPECT_TRUE(runner.isRunning());
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    stopNormally(runner);
}

// A runner that dies while the telemetry streams: the program stops and exits normally.
class RunnerDies : public testing::TestWithParam<int> {};

TEST_P(RunnerDies, WhileTelemetryStreams)
{
    // The programs whose runner died become this process's children.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int i = 0; i < kDisconnectRounds / 4; ++i) {
        QelTestProcessResult runnerResult =
            qelTestRun({qelTestProgram("qel_test_dying_runner"), qelTestProgram("qel_test_composition"),
                        std::to_string(20 + 10 * (i % 5))});
        ASSERT_EQ(runnerResult.signal, SIGKILL) << runnerResult.err;
        int pid = 0;
        char folder[512] = {};
        ASSERT_EQ(sscanf(runnerResult.out.c_str(), "program %d %511s", &pid, folder), 2) << runnerResult.out;

        int status = 0;
        pid_t ended = 0;
        for (int wait = 0; wait < 3000 && ended == 0; ++wait) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::ifstream errFile(std::string(folder) + "/err");
        std::string err((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
        // Once the program has ended, the next runner to start (a test beside this one) may
        // have removed the dead runner's folder already.
        std::error_code gone;
        std::filesystem::remove_all(folder, gone);
        ASSERT_EQ(ended, pid) << "round " << i << ": the program did not end\n" << err;
        ASSERT_TRUE(WIFEXITED(status)) << "round " << i << ": signal " << WTERMSIG(status) << "\n" << err;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << i << "\n" << err;
    }
}

INSTANTIATE_TEST_SUITE_P(FourTimes, RunnerDies, testing::Range(0, 4));

namespace {

// What holds a heartbeating runner's reply back for two seconds.
enum class Holder { Nothing, ItsOwnSlowRequest, AStop, AnotherRunnersSlowRequest, ItsOwnRequestBefore };

struct HeartbeatCase {
    int socketType;
    Holder holder;
};

std::string heartbeatCaseName(const testing::TestParamInfo<HeartbeatCase> &info)
{
    std::string name = info.param.socketType == ZMQ_REQ ? "Req" : "Dealer";
    switch (info.param.holder) {
    case Holder::Nothing: return name + "Idle";
    case Holder::ItsOwnSlowRequest: return name + "ItsOwnSlowRequest";
    case Holder::AStop: return name + "AStop";
    case Holder::AnotherRunnersSlowRequest: return name + "AnotherRunnersSlowRequest";
    case Holder::ItsOwnRequestBefore: return name + "ItsOwnRequestBefore";
    }
    return name;
}

void PrintTo(const HeartbeatCase &c, std::ostream *out)
{
    *out << heartbeatCaseName(testing::TestParamInfo<HeartbeatCase>(c, 0));
}

class HeartbeatingRunner : public testing::TestWithParam<HeartbeatCase> {};

}  // namespace

// A runner whose socket sends heartbeats and drops a connection that does not answer them within
// 500 ms gets its reply however long the program takes to give it: while the request runs, while
// a stop runs, while it waits behind another runner's request and behind a request of its own
// (sent back to back), and when nothing holds it. Its connection is never dropped.
TEST_P(HeartbeatingRunner, GetsEveryReplyOnTheConnectionItAskedOn)
{
    const HeartbeatCase c = GetParam();
    const std::string slow = Part::text("sleep:2000").bytes, one = Part::integer(1).bytes;
    const std::string fire = Part::integer(QelControlRequestFirePublishedInputPortEvent).bytes;
    const std::string namesRequest = Part::integer(QelControlRequestGetPublishedInputPortNames).bytes;
    const std::vector<std::string> namesReply = {namesRequest, "height" + std::string(1, '\0'),
                                                 "time" + std::string(1, '\0'), "width" + std::string(1, '\0')};
    Runner runner(composition({c.holder == Holder::AStop ? "QEL_TEST_COMPOSITION=hang-instance-fini:2000"
                                                         : "QEL_TEST_COMPOSITION="}));
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    // Heartbeats every 50 ms, and the connection dropped when nothing comes back within 500 ms.
    ControlSocket control(runner.controlEndpoint(), {c.socketType, 50, 500});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // heartbeats go back and forth
    RawControl other(runner.controlEndpoint());

    switch (c.holder) {
    case Holder::Nothing:
        std::this_thread::sleep_for(std::chrono::seconds(1));
        control.send({namesRequest});
        EXPECT_EQ(control.receive(), namesReply);
        break;
    case Holder::ItsOwnSlowRequest:
        control.send({fire, one, slow});
        EXPECT_EQ(control.receive(), std::vector<std::string>{fire});
        break;
    case Holder::AStop: {
        const std::string stop = Part::integer(QelControlRequestStopComposition).bytes;
        control.send({stop, Part::integer(10).bytes, Part::boolean(false).bytes, Part::boolean(true).bytes});
        EXPECT_EQ(control.receive(), std::vector<std::string>{stop});
        qel::runner::ProgramExit exit = runner.wait();
        EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
        EXPECT_EQ(exit.status, 0);
        return;  // the program has gone, and its connection with it
    }
    case Holder::AnotherRunnersSlowRequest:
        ASSERT_TRUE(other.send({fire, one, slow}));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other's request runs
        control.send({namesRequest});
        EXPECT_EQ(control.receive(), namesReply);
        EXPECT_EQ(other.receive(), std::vector<std::string>{fire});
        break;
    case Holder::ItsOwnRequestBefore:
        control.send({fire, one, slow});
        control.send({namesRequest});
        EXPECT_EQ(control.receive(), std::vector<std::string>{fire});
        EXPECT_EQ(control.receive(), namesReply);
        break;
    }
    EXPECT_EQ(control.disconnects(), 0) << "the runner's connection was dropped";
    stopNormally(runner);
}

INSTANTIATE_TEST_SUITE_P(Holders, HeartbeatingRunner,
                         testing::Values(HeartbeatCase{ZMQ_REQ, Holder::Nothing},
                                         HeartbeatCase{ZMQ_REQ, Holder::ItsOwnSlowRequest},
                                         HeartbeatCase{ZMQ_REQ, Holder::AStop},
                                         HeartbeatCase{ZMQ_REQ, Holder::AnotherRunnersSlowRequest},
                                         HeartbeatCase{ZMQ_DEALER, Holder::Nothing},
                                         HeartbeatCase{ZMQ_DEALER, Holder::ItsOwnSlowRequest},
                                         HeartbeatCase{ZMQ_DEALER, Holder::AStop},
                                         HeartbeatCase{ZMQ_DEALER, Holder::AnotherRunnersSlowRequest},
                                         HeartbeatCase{ZMQ_DEALER, Holder::ItsOwnRequestBefore}),
                         heartbeatCaseName);

// A hundred connections that each send all but the last byte of a message at the bounds hold no
// more than what all connections may hold together (a share of 64 MiB, and 64 KiB each): the
// program reads a few of them at a time (closing one that stalls while others wait, so that on
// a slow machine it may read them all in turn), its peak stays within 160 MiB of its size before
// them, and a runner that sends a whole request meanwhile is answered at once.
TEST(RunnerLink, ConnectionsThatStallInLargeMessagesHoldNoMoreThanTheirShare)
{
    Runner runner(composition());
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    long before = qeltest::residentKilobytes(runner.pid());
    ASSERT_GT(before, 0);

    const size_t part = QelControlPartMaximumSize - 1024;
    const std::string message =
        zmtp::opening("DEALER") + zmtp::frame("", zmtp::kMore) +
        zmtp::frame(Part::integer(QelControlRequestSetPublishedInputPortValue).bytes, zmtp::kMore) +
        zmtp::frame(std::string(part, 'a'), zmtp::kMore) + zmtp::frame(std::string(part, 'b'), 0);
    const size_t stalled = message.size() - 1;

    const int count = 100;
    std::vector<int> connections;
    std::vector<size_t> sent(count, 0);
    for (int i = 0; i < count; ++i) {
        int connection = zmtp::connectTo(runner.controlEndpoint(), SOCK_NONBLOCK);
        ASSERT_GE(connection, 0) << i << ": " << strerror(errno);
        connections.push_back(connection);
    }
    // Each sends what it can until the program reads no more of any of them.
    for (auto quiet = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(1500);) {
        bool moved = false;
        for (int i = 0; i < count; ++i) {
            ssize_t written = send(connections[i], message.data() + sent[i], stalled - sent[i], MSG_NOSIGNAL);
            if (written > 0) {
                sent[i] += (size_t)written;
                moved = true;
            }
        }
        if (moved)
            quiet = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t total = 0;
    for (size_t bytes : sent)
        total += bytes;
    // What the program read, and what the connections' buffers hold.
    EXPECT_GT(total, QelControlSharedSize) << "the connections sent little";

    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    long grown = qeltest::peakResidentKilobytes(runner.pid()) - before;
    RecordProperty("peakGrowthKilobytes", std::to_string(grown));
    RecordProperty("answeredInSeconds", std::to_string(seconds));
    if (!qeltest::kSanitized) {  // the sanitizers' own memory grows with what the program touches
        EXPECT_LT(grown, 160 * 1024L) << "the program's peak grew by " << grown << " kB";
    }

    for (int connection : connections)
        close(connection);
    EXPECT_EQ(describe(runner.request(QelControlRequestGetPublishedInputPortNames)), names);
    stopNormally(runner);
}

// A stop that the runner did not ask for (its pipe closed) and that hangs ends in the forced
// quit, which answers no one: the request another runner sent meanwhile gets no reply 0 (the
// program is killed with it unanswered), and nothing is logged of a reply that could not go.
TEST(RunnerLink, TheForcedQuitOfAStopNobodyAskedForAnswersNoRequest)
{
    Runner runner(composition({"QEL_TEST_COMPOSITION=hang-instance-fini"}));
    waitForTelemetryFlow(runner);
    RawControl other(runner.controlEndpoint());
    runner.closeRunnerPipe();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stop hangs
    const std::string type = Part::integer(QelControlRequestGetPublishedInputPortNames).bytes;
    ASSERT_TRUE(other.send({type}));
    EXPECT_EQ(other.receive(10000), std::vector<std::string>{});
    qel::runner::ProgramExit exit = runner.wait();
    EXPECT_FALSE(exit.exited);
    EXPECT_EQ(exit.signal, SIGKILL);
    std::string log = runner.standardError();
    EXPECT_NE(log.find("Now I'm force-quitting it."), std::string::npos) << log;
    EXPECT_EQ(log.find("when trying to send"), std::string::npos) << log;
}

// An idle program sleeps: after request 19 has slowed the heartbeat, and also after the
// composition has asked to stop (which wakes the listener), its threads wake a few times a
// second, not a thousand.
TEST(RunnerLink, AnIdleProgramSleepsUntilItsNextDeadline)
{
    auto wakeUps = [](pid_t pid) {
        long count = 0;
        std::error_code ignored;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    count += std::stol(line.substr(line.find(':') + 1));
        }
        return count;
    };
    auto perSecond = [&](pid_t pid, int milliseconds) {
        long start = wakeUps(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return (double)(wakeUps(pid) - start) * 1000.0 / milliseconds;
    };

    Runner runner(composition());
    waitForTelemetryFlow(runner);
    EXPECT_EQ(describe(runner.request(QelControlRequestSlowHeartbeat)), "19:");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double idle = perSecond(runner.pid(), 2000);
    EXPECT_LT(idle, 100) << "an idle program woke " << idle << " times a second";
    RecordProperty("idleWakeUpsPerSecond", std::to_string(idle));

    EXPECT_EQ(describe(runner.request(QelControlRequestFirePublishedInputPortEvent,
                                      {Part::integer(1), Part::text("stop")})),
              "15:");
    ASSERT_TRUE(runner.waitForTelemetry([](const std::vector<Message> &messages) {
        return countOfType(messages, QelTelemetryStopRequested) > 0;
    }));
    double asked = perSecond(runner.pid(), 1000);  // before the fallback stop, 2 s after the ask
    EXPECT_LT(asked, 100) << "a program that asked to stop woke " << asked << " times a second";
    RecordProperty("wakeUpsPerSecondAfterTheAsk", std::to_string(asked));
    qel::runner::ProgramExit exit = runner.wait();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);
}
