#include "tools/runner/QelFrames.h"

#include "platform/surface/QelIoSurfaceReceiver.h"
#include "tools/runner/QelRunDeflate.h"
#include "base/QelTelemetry.h"

#include <json-c/json.h>
#include <libdeflate.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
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

// PNG's chunks: a big-endian length, four letters, the data, and the CRC-32 of the letters and
// the data.
void putBigEndian(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// A chunk's CRC-32, of its type and data: `chunk` points at its type.
uint32_t chunkCrc(const uint8_t *chunk, size_t dataSize)
{
    return libdeflate_crc32(0, chunk, 4 + dataSize);
}

// A row of BGRA pixels as RGBA bytes less the bytes of the row above (PNG's "up" filter, its
// arithmetic modulo 256 byte by byte, which commutes with reordering the bytes of a pixel).
void filterRowUp(const uint8_t *row, const uint8_t *above, size_t pixels, uint8_t *out)
{
    for (size_t x = 0; x < pixels; ++x, row += 4, above += 4, out += 4) {
        out[0] = (uint8_t)(row[2] - above[2]);
        out[1] = (uint8_t)(row[1] - above[1]);
        out[2] = (uint8_t)(row[0] - above[0]);
        out[3] = (uint8_t)(row[3] - above[3]);
    }
}

void copyRowAsRgba(const uint8_t *row, size_t pixels, uint8_t *out)
{
    for (size_t x = 0; x < pixels; ++x, row += 4, out += 4) {
        out[0] = row[2];
        out[1] = row[1];
        out[2] = row[0];
        out[3] = row[3];
    }
}

// The longest IDAT chunk written; the compressed pixels go into as many as they need.
constexpr size_t kMaxChunkBytes = (size_t)1 << 30;

}  // namespace

void PngEncoder::prepare(uint32_t width, uint32_t height)
{
    size_t filteredSize = (4 * (size_t)width + 1) * height;
    if (filteredCapacity < filteredSize) {
        filtered.reset(new uint8_t[filteredSize]());  // each byte is written by every frame
        filteredCapacity = filteredSize;
    }
}

std::span<const uint8_t> PngEncoder::encode(const Frame &frame, std::string &error)
{
    if (frame.width == 0 || frame.height == 0 || frame.bgra.size() != 4 * (size_t)frame.width * frame.height) {
        error = "the frame has no pixels";
        return {};
    }

    // The rows top first (the frame's last row), each after its filter type byte: "none" for
    // the first, "up" for the others. Rendered pictures change little from row to row, which
    // "up" turns into runs of small numbers, and flat or evenly changing areas into runs of
    // equal pixels.
    size_t rowBytes = 4 * (size_t)frame.width, filteredSize = (rowBytes + 1) * frame.height;
    prepare(frame.width, frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
        uint8_t *out = &filtered[y * (rowBytes + 1)];
        const uint8_t *row = frame.pixel(0, frame.height - 1 - y);
        out[0] = y == 0 ? 0 : 2;
        if (y == 0)
            copyRowAsRgba(row, frame.width, out + 1);
        else
            filterRowUp(row, row + rowBytes, frame.width, out + 1);
    }

    // The file: signature, IHDR, the zlib stream in IDAT chunks of at most kMaxChunkBytes,
    // IEND. The stream is compressed far enough in for the chunk headers that go between its
    // pieces, which then move down into place (in the common case of one piece, nothing moves).
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const size_t kHeaderEnd = 8 + 25;
    size_t streamBound = RunDeflate::bound(filteredSize), pieces = streamBound / kMaxChunkBytes + 1;
    size_t streamAt = kHeaderEnd + 12 * (pieces - 1) + 8, capacity = streamAt + streamBound + 4 + 12;
    if (fileCapacity < capacity) {
        file.reset(new uint8_t[capacity]);
        fileCapacity = capacity;
    }
    uint8_t *out = file.get();
    memcpy(out, signature, 8);
    // 8 bits per sample, RGBA, deflate, adaptive filtering, no interlace.
    uint8_t *header = out + 8;
    putBigEndian(header, 13);
    memcpy(header + 4, "IHDR", 4);
    putBigEndian(header + 8, frame.width);
    putBigEndian(header + 12, frame.height);
    const uint8_t rest[5] = {8, 6, 0, 0, 0};
    memcpy(header + 16, rest, 5);
    putBigEndian(header + 21, chunkCrc(header + 4, 13));

    size_t streamSize = deflate.compress(filtered.get(), filteredSize, out + streamAt);
    size_t at = kHeaderEnd;
    for (size_t piece = 0; piece * kMaxChunkBytes < streamSize; ++piece) {
        size_t size = std::min(kMaxChunkBytes, streamSize - piece * kMaxChunkBytes);
        putBigEndian(out + at, (uint32_t)size);
        memcpy(out + at + 4, "IDAT", 4);
        const uint8_t *from = out + streamAt + piece * kMaxChunkBytes;
        if (from != out + at + 8)
            memmove(out + at + 8, from, size);
        putBigEndian(out + at + 8 + size, chunkCrc(out + at + 4, size));
        at += 12 + size;
    }
    putBigEndian(out + at, 0);
    memcpy(out + at + 4, "IEND", 4);
    putBigEndian(out + at + 8, chunkCrc(out + at + 4, 0));
    return {out, at + 12};
}

bool encodePng(const Frame &frame, std::vector<uint8_t> &out, std::string &error)
{
    PngEncoder encoder;
    std::span<const uint8_t> encoded = encoder.encode(frame, error);
    out.assign(encoded.begin(), encoded.end());
    return !encoded.empty();
}

namespace {

// The file is written under a temporary name beside it and renamed into place once it is
// whole: a write that fails (a full disk) leaves neither a partial file nor an empty one, and
// the temporary file is removed. Its mode is a new file's (0666 less the umask).
bool writeFile(const std::string &path, std::span<const uint8_t> bytes, std::string &error)
{
    static std::atomic<unsigned> counter{0};
    std::filesystem::path target(path);
    std::string temporary;
    int fd = -1;
    // A name no other file has: this process's pid and a count (a name left by a process of
    // the same pid that died is passed over).
    std::string prefix = (target.parent_path() / ".").string();
    prefix.append(target.filename().string()).append(".").append(std::to_string(getpid())).append("-");
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = prefix;
        temporary.append(std::to_string(counter++));
        do
            fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = "can't write " + path + ": " + strerror(errno);
        return false;
    }
    int writeError = 0;
    for (size_t done = 0; done < bytes.size() && !writeError;) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written > 0)
            done += (size_t)written;
        else if (written == 0)
            writeError = EIO;
        else if (errno != EINTR)
            writeError = errno;
    }
    if (close(fd) != 0 && !writeError && errno != EINTR)
        writeError = errno;
    if (!writeError && rename(temporary.c_str(), path.c_str()) != 0)
        writeError = errno;
    if (writeError) {
        unlink(temporary.c_str());
        error = "can't write " + path + ": " + strerror(writeError);
        return false;
    }
    return true;
}

}  // namespace

bool writePng(const std::string &path, const Frame &frame, std::string &error)
{
    PngEncoder encoder;
    std::span<const uint8_t> png = encoder.encode(frame, error);
    return !png.empty() && writeFile(path, png, error);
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
    if (nextIndex == 0) {
        // The memory is taken with the first frame: a buffer for every frame that may be in
        // flight and each encoder's for frames of its size, so that a slow stretch later (a
        // loaded machine) takes none and memory stays flat from here on. An encoder waits
        // without costing anything; one is woken per frame, so a second one works only while
        // the first is still busy.
        preparedWidth = frame.width;
        preparedHeight = frame.height;
        while (spare.size() + 1 < limit)
            spare.push_back(Frame{frame.width, frame.height, std::vector<uint8_t>(frame.bgra.size())});
        while (threads.size() < maxThreads)
            threads.emplace_back([this] { work(); });
    }
    queued.push_back({nextIndex++, std::move(path), std::move(frame)});
    ++inFlightCount;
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
    PngEncoder encoder;  // this thread's, its buffers reused from file to file
    std::unique_lock<std::mutex> guard(lock);
    encoder.prepare(preparedWidth, preparedHeight);
    for (;;) {
        jobQueued.wait(guard, [this] { return stopping || !queued.empty(); });
        if (queued.empty())
            return;
        Job job = std::move(queued.front());
        queued.pop_front();
        guard.unlock();
        Written result{job.index, job.path, ""};
        std::span<const uint8_t> png = encoder.encode(job.frame, result.error);
        guard.lock();
        // Files are written in frame order: the one before this goes first.
        turnTaken.wait(guard, [&] { return nextToWrite == job.index; });
        guard.unlock();
        if (!png.empty())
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
