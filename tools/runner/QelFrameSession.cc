#include "tools/runner/QelFrameSession.h"

#include "base/QelTelemetry.h"

#include <signal.h>
#include <stdio.h>

#include <cmath>

#include <stdexcept>
#include <utility>

namespace qel::runner {

namespace {

std::string number(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool isPublishedOutput(const Message &message)
{
    return message.type == QelTelemetryPublishedOutputPortsUpdated && message.parts.size() == 3 &&
           message.parts[0].asText() == "outputImage";
}

}  // namespace

FrameSession::FrameSession(Runner::Options options)
    : owned(std::make_unique<Runner>(std::move(options))), program(*owned)
{
    awaitProgram();
}

FrameSession::FrameSession(Runner &runner) : program(runner)
{
    awaitProgram();
}

double FrameSession::secondsFor(uint64_t pixels)
{
    return kBaseSeconds + std::ceil((double)pixels / kPixelsPerSecond * 10) / 10;
}

void FrameSession::awaitProgram()
{
    program.subscribe();
    // The subscriber misses what is sent before it is connected: the heartbeat tells.
    const double kStartSeconds = 10;
    if (!program.waitForTelemetry([](const std::vector<Message> &messages) { return !messages.empty(); },
                                  kStartSeconds))
        throw std::runtime_error(program.waitRanOut("the program's first telemetry", kStartSeconds * waitScale()));
    if (!program.request(QelControlRequestSlowHeartbeat))
        throw std::runtime_error(program.silence());
    program.clearTelemetry();
}

namespace {

std::vector<Part> setParts(const FrameSession::Inputs &inputs)
{
    return {Part::text("width"), Part::text(std::to_string(inputs.width)), Part::text("height"),
            Part::text(std::to_string(inputs.height)), Part::text("time"), Part::text(number(inputs.time))};
}

const std::vector<Part> &fireParts()
{
    static const std::vector<Part> parts = {Part::integer(3), Part::text("width"), Part::text("height"),
                                            Part::text("time")};
    return parts;
}

const std::vector<Part> &readParts()
{
    static const std::vector<Part> parts = {Part::boolean(true), Part::text("outputImage")};
    return parts;
}

// The value of a request 18 reply, or nothing.
std::optional<std::string> outputValue(const std::optional<Message> &reply)
{
    if (!reply || reply->parts.size() != 1)
        return std::nullopt;
    return reply->parts[0].asText().value_or("");
}

}  // namespace

void FrameSession::noteFailedWait()
{
    unanswered = unanswered || (program.isRunning() && !program.cancelled());
}

bool FrameSession::set(const Inputs &inputs, double seconds)
{
    if (program.request(QelControlRequestSetPublishedInputPortValue, setParts(inputs), seconds))
        return true;
    noteFailedWait();
    return false;
}

bool FrameSession::fire(double seconds)
{
    program.clearTelemetry();
    if (program.request(QelControlRequestFirePublishedInputPortEvent, fireParts(), seconds))
        return true;
    noteFailedWait();
    return false;
}

std::optional<std::string> FrameSession::waitForOutput(double seconds)
{
    std::optional<std::string> summary;
    program.waitForTelemetry(
        [&](const std::vector<Message> &messages) {
            for (const Message &message : messages)
                if (isPublishedOutput(message)) {
                    summary = message.parts[2].asText().value_or("");
                    return true;
                }
            return false;
        },
        seconds);
    if (!summary)
        noteFailedWait();
    return summary;
}

std::optional<std::string> FrameSession::readOutput(double seconds)
{
    std::optional<Message> reply = program.request(QelControlRequestGetPublishedOutputPortValue, readParts(), seconds);
    if (!reply)
        noteFailedWait();
    return outputValue(reply);
}

bool FrameSession::render(const Inputs &inputs, Frame &frame, std::string &error, double seconds)
{
    // The set and the fire go out back to back, and the image is asked for as soon as the
    // output has come: their replies, answered in order, are collected at the end, so the
    // frame waits for one round trip before the event runs and one for the image.
    if (!start(inputs, error))
        return false;
    std::optional<SurfaceImage> image = take(nullptr, error, seconds);
    return image && image->read(frame, error);
}

bool FrameSession::startFrame(const Inputs &inputs)
{
    startTime = std::chrono::steady_clock::now();
    return program.send(QelControlRequestSetPublishedInputPortValue, setParts(inputs)) &&
           program.send(QelControlRequestFirePublishedInputPortEvent, fireParts());
}

bool FrameSession::awaitImage(std::string &error, double seconds)
{
    if (waitForOutput(seconds))
        return true;
    error = program.waitRanOut("its image", seconds * waitScale());
    return false;
}

bool FrameSession::start(const Inputs &first, std::string &error)
{
    program.clearTelemetry();
    if (!startFrame(first)) {
        error = program.silence();
        return false;
    }
    return true;
}

std::optional<SurfaceImage> FrameSession::take(const Inputs *next, std::string &error, double seconds,
                                               const std::function<void()> &beforeRead)
{
    if (!awaitImage(error, seconds))
        return std::nullopt;
    if (beforeRead)
        beforeRead();
    // The image is asked for, and the next frame set and fired right behind: the program
    // answers the request first, so it reads this frame's image, and then draws the next one.
    // No published output of the next frame can come before its fire, so what the telemetry
    // holds by then can go.
    bool sent = program.send(QelControlRequestGetPublishedOutputPortValue, readParts());
    program.clearTelemetry();
    sent = sent && (!next || startFrame(*next));
    // The replies of this frame's set and fire, then of the read.
    bool answered = sent && program.collect(seconds) && program.collect(seconds);
    std::optional<std::string> form = answered ? outputValue(program.collect(seconds)) : std::nullopt;
    if (!form) {
        if (!answered)
            noteFailedWait();
        error = program.silence();
        return std::nullopt;
    }
    return SurfaceImage::open(*form, error);
}

bool FrameSession::renderFrames(uint64_t count, const std::function<Inputs(uint64_t)> &inputsOf,
                                const std::function<bool(const Taken &, std::string &)> &onImage, std::string &error,
                                double seconds, const std::function<void()> &beforeRead)
{
    if (count == 0)
        return true;
    std::string reason;
    Inputs inputs = inputsOf(0);
    if (!start(inputs, reason)) {
        error = "frame 1: " + reason;
        return false;
    }
    bool ok = true;
    for (uint64_t index = 0; ok && index < count; ++index) {
        auto started = startTime;
        Inputs next = index + 1 < count ? inputsOf(index + 1) : inputs;
        std::optional<SurfaceImage> image = take(index + 1 < count ? &next : nullptr, reason, seconds, beforeRead);
        ok = image && onImage({index, inputs, started, *image}, reason);
        if (!ok)
            error = "frame " + std::to_string(index + 1) + ": " + reason;
        inputs = next;
    }
    return ok;
}

ProgramExit FrameSession::stop()
{
    bool replied = !unanswered && program
                                      .request(QelControlRequestStopComposition,
                                               {Part::integer(kStopSeconds), Part::boolean(false), Part::boolean(true)},
                                               kStopReplySeconds)
                                      .has_value();
    // A cancelled wait leaves the program's end to the caller.
    if (program.cancelled())
        return program.programExit().value_or(ProgramExit{});
    if (replied)
        return program.wait(kEndSeconds);
    program.signalProgram(SIGTERM);
    return program.wait(kGraceSeconds);
}

}  // namespace qel::runner
