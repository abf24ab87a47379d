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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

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

std::optional<SurfaceImage> SurfaceImage::open(const std::string &json, std::string &error)
{
    std::unique_ptr<json_object, decltype(&json_object_put)> form(json_tokener_parse(json.c_str()), json_object_put);
    if (!form || !json_object_is_type(form.get(), json_type_object)) {
        error = json == "null" ? "there is no image" : "the image's form is not an object: " + json;
        return std::nullopt;
    }
    int64_t id = 0, width = 0, height = 0;
    if (!sizeMember(form.get(), "ioSurface", INT32_MAX, id) || !sizeMember(form.get(), "pixelsWide", 65535, width) ||
        !sizeMember(form.get(), "pixelsHigh", 65535, height)) {
        error = "the image's form names no surface and size: " + json;
        return std::nullopt;
    }
    SurfaceImage image;
    image.surfaceId = (uint32_t)id;
    image.surface = QelIoSurfaceLookup((uint32_t)id);
    if (!image.surface) {
        error = "surface " + std::to_string(id) + " can't be opened";
        return std::nullopt;
    }
    if (QelIoSurface_getWidth(image.surface) != (uint32_t)width ||
        QelIoSurface_getHeight(image.surface) != (uint32_t)height) {
        error = "surface " + std::to_string(id) + " is not " + std::to_string(width) + "x" + std::to_string(height);
        return std::nullopt;
    }
    image.pixelsWide = (uint32_t)width;
    image.pixelsHigh = (uint32_t)height;
    image.published = QelIoSurface_getPublishSequence(image.surface);
    return image;
}

SurfaceImage::SurfaceImage(SurfaceImage &&other) noexcept
    : surface(std::exchange(other.surface, nullptr)), surfaceId(other.surfaceId), pixelsWide(other.pixelsWide),
      pixelsHigh(other.pixelsHigh), published(other.published)
{
}

SurfaceImage &SurfaceImage::operator=(SurfaceImage &&other) noexcept
{
    if (this != &other) {
        QelIoSurface_release(surface);
        surface = std::exchange(other.surface, nullptr);
        surfaceId = other.surfaceId;
        pixelsWide = other.pixelsWide;
        pixelsHigh = other.pixelsHigh;
        published = other.published;
    }
    return *this;
}

SurfaceImage::~SurfaceImage()
{
    QelIoSurface_release(surface);
}

bool SurfaceImage::copyRows(uint32_t first, uint32_t count, uint8_t *to) const
{
    return QelIoSurface_copyPixels(surface, first, count, pixelsWide, to);
}

bool SurfaceImage::unchanged() const
{
    return QelIoSurface_getPublishSequence(surface) == published;
}

void SurfaceImage::signal()
{
    QelIoSurfacePool_signal(surface);
}

std::string SurfaceImage::tornReason() const
{
    return "surface " + std::to_string(surfaceId) + " changed while it was read";
}

bool SurfaceImage::read(Frame &frame, std::string &error)
{
    // The copy fails, rather than this process, when the owner shrinks the object under it.
    frame.width = pixelsWide;
    frame.height = pixelsHigh;
    frame.bgra.resize(4 * (size_t)frame.width * frame.height);
    bool copied = copyRows(0, frame.height, frame.bgra.data()) && unchanged();
    if (!copied)
        error = tornReason();
    signal();
    return copied;
}

bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error)
{
    std::optional<SurfaceImage> image = SurfaceImage::open(json, error);
    return image && image->read(frame, error);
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
// arithmetic modulo 256 byte by byte, which commutes with reordering the bytes of a pixel),
// or as they are without `above`. The pass runs over every pixel of every frame beside the
// program's drawing, so it goes 16 bytes at a time: the subtraction, then blue and red swapped
// in each 32-bit pixel by shifts.
void filterRow(const uint8_t *row, const uint8_t *above, size_t pixels, uint8_t *out)
{
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i greenAlpha = _mm_set1_epi32((int)0xff00ff00), low = _mm_set1_epi32(0xff);
    for (; x + 4 <= pixels; x += 4) {
        __m128i bgra = _mm_loadu_si128((const __m128i *)(row + 4 * x));
        if (above)
            bgra = _mm_sub_epi8(bgra, _mm_loadu_si128((const __m128i *)(above + 4 * x)));
        __m128i rgba = _mm_or_si128(_mm_and_si128(bgra, greenAlpha),
                                    _mm_or_si128(_mm_slli_epi32(_mm_and_si128(bgra, low), 16),
                                                 _mm_and_si128(_mm_srli_epi32(bgra, 16), low)));
        _mm_storeu_si128((__m128i *)(out + 4 * x), rgba);
    }
#endif
    for (; x < pixels; ++x) {
        const uint8_t *p = row + 4 * x;
        uint8_t *o = out + 4 * x;
        if (above) {
            const uint8_t *q = above + 4 * x;
            o[0] = (uint8_t)(p[2] - q[2]);
            o[1] = (uint8_t)(p[1] - q[1]);
            o[2] = (uint8_t)(p[0] - q[0]);
            o[3] = (uint8_t)(p[3] - q[3]);
        } else {
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
            o[3] = p[3];
        }
    }
}

// The longest IDAT chunk written; the compressed pixels go into as many as they need.
constexpr size_t kMaxChunkBytes = (size_t)1 << 30;
// Where the first IDAT chunk starts: after the signature and the IHDR chunk.
constexpr size_t kHeaderEnd = 8 + 25;

}  // namespace

namespace {

// The bytes of pixel rows the encoder reads at a time: a band that stays in the cache between
// its read and its filtering.
constexpr size_t kBandBytes = 128 * 1024;

// Makes `buffer` hold at least `size` bytes, uninitialised (the old one goes first).
void reserve(std::unique_ptr<uint8_t[]> &buffer, size_t &capacity, size_t size)
{
    if (capacity >= size)
        return;
    buffer.reset();
    buffer.reset(new uint8_t[size]);
    capacity = size;
}

}  // namespace

bool PngEncoder::compress(uint32_t imageWidth, uint32_t imageHeight, const RowReader &read)
{
    width = imageWidth;
    height = imageHeight;
    const size_t rowBytes = 4 * (size_t)width, lineBytes = rowBytes + 1, filteredSize = lineBytes * height;
    // The file: signature, IHDR, the zlib stream in IDAT chunks of at most kMaxChunkBytes,
    // IEND. The stream is compressed far enough in for the chunk headers that go between its
    // pieces, which then move down into place (in the common case of one piece, nothing moves).
    size_t streamBound = RunDeflate::bound(filteredSize), pieces = streamBound / kMaxChunkBytes + 1;
    streamAt = kHeaderEnd + 12 * (pieces - 1) + 8;
    reserve(file, fileCapacity, streamAt + streamBound + 4 + 12);
    // The band: pixel rows bottom first, then the row above its top row (the lowest row of the
    // band before). The window: the filtered rows of the block being compressed, from the 4
    // bytes before it, and at most one line more.
    const uint32_t bandRows = (uint32_t)std::clamp<size_t>(kBandBytes / rowBytes, 1, height);
    reserve(band, bandCapacity, (bandRows + 1) * rowBytes);
    reserve(window, windowCapacity, RunDeflate::kBlockBytes + 4 + 2 * lineBytes);

    // The rows top first (the image's last row), each after its filter type byte: "none" for
    // the first, "up" for the others.
    deflate.begin(file.get() + streamAt);
    uint32_t nextLine = 0, bandFirst = height;  // the band holds rows bandFirst and up
    size_t windowStart = 0, windowEnd = 0;      // the window holds these bytes of the filtered rows
    for (size_t blockAt = 0; blockAt < filteredSize; blockAt += RunDeflate::kBlockBytes) {
        size_t blockEnd = std::min(filteredSize, blockAt + RunDeflate::kBlockBytes);
        size_t keep = blockAt >= 4 ? blockAt - 4 : 0;
        memmove(window.get(), window.get() + (keep - windowStart), windowEnd - keep);
        windowStart = keep;
        for (; windowEnd < blockEnd; windowEnd += lineBytes, ++nextLine) {
            uint32_t row = height - 1 - nextLine;
            if (row < bandFirst) {
                uint32_t count = std::min(bandRows, bandFirst), first = bandFirst - count;
                if (bandFirst < height)
                    memcpy(band.get() + count * rowBytes, band.get(), rowBytes);
                if (!read(first, count, band.get()))
                    return false;
                bandFirst = first;
            }
            const uint8_t *pixels = band.get() + (row - bandFirst) * rowBytes;
            uint8_t *line = window.get() + (windowEnd - windowStart);
            line[0] = nextLine == 0 ? 0 : 2;
            filterRow(pixels, nextLine == 0 ? nullptr : pixels + rowBytes, width, line + 1);
        }
        deflate.block(window.get() + (blockAt - windowStart), blockEnd - blockAt, blockEnd == filteredSize);
    }
    streamSize = deflate.end();
    return true;
}

std::span<const uint8_t> PngEncoder::finish()
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t *out = file.get();
    memcpy(out, signature, 8);
    // 8 bits per sample, RGBA, deflate, adaptive filtering, no interlace.
    uint8_t *header = out + 8;
    putBigEndian(header, 13);
    memcpy(header + 4, "IHDR", 4);
    putBigEndian(header + 8, width);
    putBigEndian(header + 12, height);
    const uint8_t rest[5] = {8, 6, 0, 0, 0};
    memcpy(header + 16, rest, 5);
    putBigEndian(header + 21, chunkCrc(header + 4, 13));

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

std::span<const uint8_t> PngEncoder::encode(const Frame &frame, std::string &error)
{
    if (frame.width == 0 || frame.height == 0 || frame.bgra.size() != 4 * (size_t)frame.width * frame.height) {
        error = "the frame has no pixels";
        return {};
    }
    size_t rowBytes = 4 * (size_t)frame.width;
    compress(frame.width, frame.height, [&](uint32_t first, uint32_t count, uint8_t *to) {
        memcpy(to, frame.bgra.data() + first * rowBytes, count * rowBytes);
        return true;
    });
    return finish();
}

std::span<const uint8_t> PngEncoder::encode(SurfaceImage &image, std::string &error,
                                            const std::function<void()> &taken)
{
    // Every read fails, rather than this process, when the owner shrinks the object under it.
    bool whole = compress(image.width(), image.height(), [&](uint32_t first, uint32_t count, uint8_t *to) {
                     return image.copyRows(first, count, to);
                 }) &&
                 image.unchanged();
    image.signal();
    if (taken)
        taken();
    if (!whole) {
        error = image.tornReason();
        return {};
    }
    return finish();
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

void PngExport::write(SurfaceImage image, std::string path)
{
    queue({0, std::move(path), std::move(image), Frame()});
}

void PngExport::write(Frame frame, std::string path)
{
    queue({0, std::move(path), std::nullopt, std::move(frame)});
}

void PngExport::queue(Job job)
{
    std::unique_lock<std::mutex> guard(lock);
    jobDone.wait(guard, [this] { return inFlightCount < limit; });
    job.index = nextIndex++;
    if (job.surface)
        unread[job.index] = monotonicSeconds();
    queued.push_back(std::move(job));
    ++inFlightCount;
    // A frame that comes while every encoder is still encoding another: one more encoder,
    // while there may be more. One that waits costs nothing, and one is woken per frame, so a
    // second one works only while the first is still encoding.
    if (queued.size() > threads.size() - busy && threads.size() < maxThreads)
        threads.emplace_back([this] { work(); });
    guard.unlock();
    jobQueued.notify_one();
}

void PngExport::waitBeforeNextImage()
{
    std::unique_lock<std::mutex> guard(lock);
    surfaceRead.wait(guard, [this] {
        return unread.size() < kMostUnread &&
               (unread.empty() || monotonicSeconds() - unread.begin()->second < kMostUnreadSeconds);
    });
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

size_t PngExport::threadCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return threads.size();
}

void PngExport::work()
{
    PngEncoder encoder;  // this thread's, its buffers made at its first frame and reused
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        jobQueued.wait(guard, [this] { return stopping || !queued.empty(); });
        if (queued.empty())
            return;
        Job job = std::move(queued.front());
        queued.pop_front();
        ++busy;
        guard.unlock();
        Written result{job.index, job.path, ""};
        std::span<const uint8_t> png;
        if (job.surface) {
            png = encoder.encode(*job.surface, result.error, [&] {
                std::lock_guard<std::mutex> read(lock);
                unread.erase(job.index);
                surfaceRead.notify_all();
            });
            job.surface.reset();
        } else {
            png = encoder.encode(job.frame, result.error);
            job.frame = Frame();
        }
        guard.lock();
        // Encoded: what is left (its turn and the write) is short, and the next frame can wait
        // for it rather than for a thread of its own.
        --busy;
        // Files are written in frame order: the one before this goes first.
        turnTaken.wait(guard, [&] { return nextToWrite == job.index; });
        guard.unlock();
        if (!png.empty())
            writeFile(job.path, png, result.error);
        guard.lock();
        ++nextToWrite;
        done.push_back(std::move(result));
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
    error = program.collect(seconds) && program.collect(seconds) && !program.programExit()
                ? "no image came within " + number(seconds) + " s"
                : program.silence();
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

ProgramExit FrameSession::stop(double seconds)
{
    program.request(QelControlRequestStopComposition, {Part::integer(5), Part::boolean(false), Part::boolean(true)},
                    seconds);
    return program.wait(seconds);
}

}  // namespace qel::runner
