#include "QelFrames.h"

#include "QelIoSurfaceReceiver.h"
#include "QelTelemetry.h"

#include <json-c/json.h>
#include <png.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qel::runner {

namespace {

// A member of the form that is an integer in [1, max].
bool sizeMember(json_object *form, const char *name, int64_t max, int64_t &value)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(form, name, &member) || !json_object_is_type(member, json_type_int))
        return false;
    value = json_object_get_int64(member);
    return value >= 1 && value <= max;
}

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

bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error)
{
    std::unique_ptr<json_object, decltype(&json_object_put)> form(json_tokener_parse(json.c_str()), json_object_put);
    if (!form || !json_object_is_type(form.get(), json_type_object)) {
        error = json == "null" ? "there is no image" : "the image's form is not an object: " + json;
        return false;
    }
    int64_t id = 0, width = 0, height = 0;
    if (!sizeMember(form.get(), "ioSurface", INT32_MAX, id) || !sizeMember(form.get(), "pixelsWide", 65535, width) ||
        !sizeMember(form.get(), "pixelsHigh", 65535, height)) {
        error = "the image's form names no surface and size: " + json;
        return false;
    }

    QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)id);
    if (!surface) {
        error = "surface " + std::to_string(id) + " can't be opened";
        return false;
    }
    bool copied = false;
    if (QelIoSurface_getWidth(surface) != (uint32_t)width || QelIoSurface_getHeight(surface) != (uint32_t)height) {
        error = "surface " + std::to_string(id) + " is not " + std::to_string(width) + "x" + std::to_string(height);
    } else {
        // The owner may write a surface again once it is signalled or has waited long enough
        // for it: pixels copied while the publication changed are torn.
        // The copy fails, rather than this process, when the owner shrinks the object under it.
        uint64_t published = QelIoSurface_getPublishSequence(surface);
        frame.width = (uint32_t)width;
        frame.height = (uint32_t)height;
        frame.bgra.resize(4 * (size_t)width * (size_t)height);
        copied = QelIoSurface_copyPixels(surface, 0, (uint32_t)height, (uint32_t)width, frame.bgra.data()) &&
                 QelIoSurface_getPublishSequence(surface) == published;
        if (!copied)
            error = "surface " + std::to_string(id) + " changed while it was read";
        QelIoSurfacePool_signal(surface);
    }
    QelIoSurface_release(surface);
    return copied;
}

namespace {

void appendToBuffer(png_structp png, png_bytep data, png_size_t length)
{
    auto *buffer = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    buffer->insert(buffer->end(), data, data + length);
}

void flushNothing(png_structp) {}

}  // namespace

bool encodePng(const Frame &frame, std::vector<uint8_t> &out, std::string &error)
{
    out.clear();
    if (frame.width == 0 || frame.height == 0 || frame.bgra.size() != 4 * (size_t)frame.width * frame.height) {
        error = "the frame has no pixels";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports its errors by a jump back here. Nothing below owns anything that a
    // jump would leak: the row pointers are made before the jump point.
    std::vector<png_const_bytep> rows(frame.height);
    for (uint32_t y = 0; y < frame.height; ++y)
        rows[y] = frame.pixel(0, frame.height - 1 - y);  // PNG rows run from the top
    bool encoded = false;
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, appendToBuffer, flushNothing);
        png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // One filter for every row, so that libpng does not try them all: rendered pictures
        // change little from row to row, which "up" turns into runs of small numbers.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_set_compression_level(png, 1);
        png_write_info(png, info);
        png_set_bgr(png);
        png_write_rows(png, const_cast<png_bytepp>(rows.data()), frame.height);
        png_write_end(png, nullptr);
        encoded = true;
    }
    png_destroy_write_struct(&png, &info);
    if (!encoded)
        error = "the frame can't be encoded as PNG";
    return encoded;
}

namespace {

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        error = "can't write " + path + ": " + strerror(errno);
        return false;
    }
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int writeError = errno;
    if (fclose(file) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (!written)
        error = "can't write " + path + ": " + strerror(writeError);
    return written;
}

}  // namespace

bool writePng(const std::string &path, const Frame &frame, std::string &error)
{
    std::vector<uint8_t> png;
    return encodePng(frame, png, error) && writeFile(path, png, error);
}

unsigned PngExport::defaultThreads()
{
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

PngExport::PngExport(unsigned threadCount, size_t inFlight)
{
    maxThreads = threadCount ? threadCount : defaultThreads();
    limit = inFlight ? inFlight : maxThreads + 2;
}

PngExport::~PngExport()
{
    finish();
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    jobQueued.notify_all();
    for (std::thread &thread : threads)
        thread.join();
}

Frame PngExport::frame()
{
    std::unique_lock<std::mutex> guard(lock);
    jobDone.wait(guard, [this] { return inFlightCount < limit; });
    if (spare.empty())
        return Frame();
    Frame frame = std::move(spare.back());
    spare.pop_back();
    return frame;
}

void PngExport::write(Frame frame, std::string path)
{
    std::unique_lock<std::mutex> guard(lock);
    queued.push_back({nextIndex++, std::move(path), std::move(frame)});
    ++inFlightCount;
    // A thread more only when every one is busy: small frames need one, and each thread
    // more competes with rendering for the cores.
    if (idleThreads == 0 && threads.size() < maxThreads) {
        threads.emplace_back([this] { work(); });
        return;
    }
    guard.unlock();
    jobQueued.notify_one();
}

std::vector<PngExport::Written> PngExport::written()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Written> taken;
    taken.swap(done);
    return taken;
}

std::vector<PngExport::Written> PngExport::finish()
{
    {
        std::unique_lock<std::mutex> guard(lock);
        jobDone.wait(guard, [this] { return inFlightCount == 0; });
    }
    return written();
}

void PngExport::work()
{
    std::vector<uint8_t> png;  // this thread's, reused from file to file
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        ++idleThreads;
        jobQueued.wait(guard, [this] { return stopping || !queued.empty(); });
        --idleThreads;
        if (queued.empty())
            return;
        Job job = std::move(queued.front());
        queued.pop_front();
        guard.unlock();
        Written result{job.index, job.path, ""};
        bool encoded = encodePng(job.frame, png, result.error);
        guard.lock();
        // Files are written in frame order: the one before this goes first.
        turnTaken.wait(guard, [&] { return nextToWrite == job.index; });
        guard.unlock();
        if (encoded)
            writeFile(job.path, png, result.error);
        guard.lock();
        ++nextToWrite;
        done.push_back(std::move(result));
        spare.push_back(std::move(job.frame));
        --inFlightCount;
        turnTaken.notify_all();
        jobDone.notify_all();
    }
}

FrameSession::FrameSession(Runner::Options options) : program(std::move(options))
{
    program.subscribe();
    // The subscriber misses what is sent before it is connected: the heartbeat tells.
    if (!program.waitForTelemetry([](const std::vector<Message> &messages) { return !messages.empty(); }))
        throw std::runtime_error(program.programExit() ? program.silence() : "the program sends no telemetry");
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

bool FrameSession::set(const Inputs &inputs, double seconds)
{
    return program.request(QelControlRequestSetPublishedInputPortValue, setParts(inputs), seconds).has_value();
}

bool FrameSession::fire(double seconds)
{
    program.clearTelemetry();
    return program.request(QelControlRequestFirePublishedInputPortEvent, fireParts(), seconds).has_value();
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
    return summary;
}

std::optional<std::string> FrameSession::readOutput(double seconds)
{
    return outputValue(program.request(QelControlRequestGetPublishedOutputPortValue, readParts(), seconds));
}

bool FrameSession::render(const Inputs &inputs, Frame &frame, std::string &error, double seconds)
{
    // The set and the fire go out back to back, and the image is asked for as soon as the
    // output has come: their replies, answered in order, are collected at the end, so the
    // frame waits for one round trip before the event runs and one for the image.
    program.clearTelemetry();
    if (!program.send(QelControlRequestSetPublishedInputPortValue, setParts(inputs)) ||
        !program.send(QelControlRequestFirePublishedInputPortEvent, fireParts())) {
        error = program.silence();
        return false;
    }
    if (!waitForOutput(seconds)) {
        error = program.collect(seconds) && program.collect(seconds) && !program.programExit()
                    ? "no image came within " + number(seconds) + " s"
                    : program.silence();
        return false;
    }
    bool sent = program.send(QelControlRequestGetPublishedOutputPortValue, readParts());
    bool answered = sent && program.collect(seconds) && program.collect(seconds);
    std::optional<std::string> form = answered ? outputValue(program.collect(seconds)) : std::nullopt;
    if (!form) {
        error = program.silence();
        return false;
    }
    return readInterprocessImage(*form, frame, error);
}

ProgramExit FrameSession::stop(double seconds)
{
    program.request(QelControlRequestStopComposition, {Part::integer(5), Part::boolean(false), Part::boolean(true)},
                    seconds);
    return program.wait(seconds);
}

}  // namespace qel::runner
