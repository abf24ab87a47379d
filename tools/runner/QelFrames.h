#pragma once

// The program's main job seen from its runner: set the published inputs `width`, `height`
// and `time`, fire them, wait for the published output, read `outputImage` in its
// interprocess form and take the pixels from the shared-memory surface it names; and write
// such frames as PNG files.
//
// The surface is opened with the library's receiver (built into the runner client without
// GL), which checks it before reading.
//
// Frames are rendered back to back (FrameSession::start, take and renderFrames): the set and
// the fire of frame k + 1 go out right behind the read of frame k's image (request 18), which
// the program answers first, so the program draws frame k + 1 while this process encodes
// frame k straight from its surface (PngExport) and signals it as soon as its pixels are
// taken. The program's pool reuses a surface that was not signalled after a second, or when
// it holds eight: before each next image is asked for, fewer than PngExport::kMostUnread
// surfaces wait unread, none for half a second.

#include "platform/surface/QelIoSurfaceReceiver.h"
#include "tools/runner/QelRunDeflate.h"
#include "tools/runner/QelRunner.h"

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qel::runner {

// The largest side of an image the program makes here: its images are GL textures of Mesa's
// llvmpipe, whose GL_MAX_TEXTURE_SIZE is 16384 (the program refuses a larger side).
constexpr int64_t kLargestImageSide = 16384;

// An 8-bit BGRA image, its bottom row first (as surfaces and GL hold images).
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgra;

    // The bytes of the pixel x from the left, y from the bottom.
    const uint8_t *pixel(uint32_t x, uint32_t y) const { return bgra.data() + 4 * ((size_t)y * width + x); }
};

// The surface that an interprocess form ({"ioSurface", "pixelsWide", "pixelsHigh",
// "scaleFactor"}) names, opened for reading with the library's receiver (which checks the
// object before anything is read) and its size checked against the form. The owner may
// publish the surface again once it is signalled or has waited long enough for it: pixels
// read while that happened are torn, which unchanged() tells afterwards. Every read survives
// the owner shrinking the object under it (the read fails). The surface is released with the
// object.
class SurfaceImage {
public:
    // Nothing, with the reason in `error`, for "null", a form that is not one, a surface that
    // can't be opened or one of another size than the form's.
    static std::optional<SurfaceImage> open(const std::string &json, std::string &error);

    SurfaceImage(SurfaceImage &&other) noexcept;
    SurfaceImage &operator=(SurfaceImage &&other) noexcept;
    ~SurfaceImage();

    uint32_t width() const { return pixelsWide; }
    uint32_t height() const { return pixelsHigh; }
    // Copies `count` rows from `first` (0 is the bottom row) into `to` (4 x width bytes a row).
    // False when the object shrank under the copy.
    bool copyRows(uint32_t first, uint32_t count, uint8_t *to) const;
    // Whether the owner has not published the surface again since it was opened.
    bool unchanged() const;
    // Tells the owner that this process is done with the pixels, so that it may use the surface
    // again.
    void signal();
    // "surface N changed while it was read".
    std::string tornReason() const;
    // Copies the pixels into `frame` (whose buffer is reused) and signals the surface. False,
    // with the reason, when they changed while they were copied.
    bool read(Frame &frame, std::string &error);

private:
    SurfaceImage() = default;
    QelIoSurfaceRef surface = nullptr;
    uint32_t surfaceId = 0, pixelsWide = 0, pixelsHigh = 0;
    uint64_t published = 0;  // the publish sequence when it was opened
};

// The image that an interprocess form names, copied into `frame` (whose buffer is reused): the
// surface is opened, its pixels copied and the surface signalled, so that its owner may use it
// again. False, with the reason in `error`, as for SurfaceImage::open, or when the pixels
// changed while they were copied.
bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error);

// Frames as 8-bit RGBA PNG files, top row first, compressed for speed: each row filtered
// against the one above (PNG's "up" filter: rendered pictures change little from row to row,
// which it turns into runs of small numbers, and flat or evenly changing areas into runs of
// equal pixels), then deflated as literals and runs of repeated pixels (RunDeflate). Lossless,
// and readable by any PNG reader.
//
// The pixels are read once: a band of rows at a time goes into a small buffer that stays in
// the cache, is filtered from there into a window of the filtered rows, which is compressed
// block by block as it fills (with its checksum); only the compressed file reaches memory.
// The buffers are kept from frame to frame, made (not zero-filled) when a larger frame comes.
class PngEncoder {
public:
    // The frame's file, valid until the next call; empty, with the reason, when the frame has
    // no pixels.
    std::span<const uint8_t> encode(const Frame &frame, std::string &error);
    // The file of the surface's image, read straight from its mapping (each band copied under
    // the receiver's guard); the surface is signalled as soon as every pixel is taken, and
    // then `taken` is called (when given). Empty, with the reason, when the object shrank or
    // was published again while it was read (torn).
    std::span<const uint8_t> encode(SurfaceImage &image, std::string &error,
                                    const std::function<void()> &taken = {});

private:
    // Reads `count` rows from `first` (0 is the bottom row) into `to`; false when it can't.
    using RowReader = std::function<bool(uint32_t first, uint32_t count, uint8_t *to)>;
    // Compresses the image's rows into the file buffer; false when a read failed.
    bool compress(uint32_t width, uint32_t height, const RowReader &read);
    // The file around the compressed stream: signature, header, chunks.
    std::span<const uint8_t> finish();

    RunDeflate deflate;
    std::unique_ptr<uint8_t[]> band, window, file;  // left uninitialised: every byte used is written first
    size_t bandCapacity = 0, windowCapacity = 0, fileCapacity = 0;
    uint32_t width = 0, height = 0;  // of the image compressed last
    size_t streamAt = 0, streamSize = 0;
};

// The frame as such a PNG file into `png`, with an encoder of its own.
bool encodePng(const Frame &frame, std::vector<uint8_t> &png, std::string &error);

// Frames written as PNG files on threads of their own while the caller renders the next ones.
// Each frame, a surface or a frame in memory, is encoded by one thread (straight from the
// surface, which is signalled as soon as its pixels are taken), and the files are written one
// by one in the order the frames were given, each once the one before it is. At most
// `inFlight` frames wait or are being written, so that memory stays flat however many frames
// go through. An encoder thread starts only when a frame comes while every thread there is
// still encoding one: as many run as keep up with the frames, up to `threads`; each makes its
// buffers at its first frame.
class PngExport {
public:
    struct Written {
        uint64_t index;     // 0 for the first frame given to write()
        std::string path;
        std::string error;  // empty when the file was written
    };

    // At most `threads` encoders (defaultThreads() for 0), and `inFlight` frames (0 for
    // threads + 2).
    explicit PngExport(unsigned threads = 0, size_t inFlight = 0);
    // Writes what is queued, then ends the threads.
    ~PngExport();
    PngExport(const PngExport &) = delete;
    PngExport &operator=(const PngExport &) = delete;

    // Queues the frame to be written as `path`, after every frame queued before it. Waits
    // while `inFlight` frames are queued or being written.
    void write(SurfaceImage image, std::string path);
    void write(Frame frame, std::string path);
    // Waits until the surfaces handed over and not read yet leave room for the program to
    // publish the next image without touching them: its pool reuses a surface that was not
    // signalled after a second, or when it holds 8. So fewer than kMostUnread may wait, and
    // none for kMostUnreadSeconds. Call it before asking for the next image.
    void waitBeforeNextImage();
    static constexpr size_t kMostUnread = 2;
    static constexpr double kMostUnreadSeconds = 0.5;

    // The frames written (or failed) since the last call, in the order they were queued.
    std::vector<Written> written();
    // Waits until every queued frame is written; then as written().
    std::vector<Written> finish();
    // How many encoder threads have started.
    size_t threadCount();

    // Half the machine's cores, 1 to 4: rendering needs the others.
    static unsigned defaultThreads();

private:
    struct Job {
        uint64_t index;
        std::string path;
        std::optional<SurfaceImage> surface;
        Frame frame;  // without a surface
    };
    void queue(Job job);
    void work();

    std::mutex lock;
    std::condition_variable jobQueued;   // for the encoders
    std::condition_variable turnTaken;   // a file was written: the next one's turn
    std::condition_variable jobDone;     // for write() and finish()
    std::condition_variable surfaceRead; // for waitBeforeNextImage()
    std::deque<Job> queued;
    std::map<uint64_t, double> unread;   // frame index -> when its surface was handed over
    std::vector<Written> done;
    unsigned maxThreads;
    size_t limit;
    size_t inFlightCount = 0;  // queued or being written
    size_t busy = 0;           // encoders encoding a frame
    uint64_t nextIndex = 0;    // of the next frame given to write()
    uint64_t nextToWrite = 0;  // of the next file to write
    bool stopping = false;
    std::vector<std::thread> threads;  // started by write(), on the caller's thread
};

// The program under a runner, ready for frames: telemetry is subscribed to (published
// outputs always come), and the heartbeat slowed down.
class FrameSession {
public:
    // Starts the program; throws std::runtime_error when it can't, or when it does not
    // answer.
    explicit FrameSession(Runner::Options options);

    struct Inputs {
        int64_t width;
        int64_t height;
        double time;
    };

    // One frame into `frame`: sets the three published inputs, fires them, and reads the
    // image once the published output has come. False, with the reason, when a request gets
    // no reply, the output does not come within `seconds`, or there is no image.
    bool render(const Inputs &inputs, Frame &frame, std::string &error, double seconds = 10);

    // The steps of a frame, for callers that look at each.
    bool set(const Inputs &inputs, double seconds = 10);
    bool fire(double seconds = 10);
    // The summary of the published output that came after the last fire.
    std::optional<std::string> waitForOutput(double seconds = 10);
    // `outputImage` in its interprocess form (request 18).
    std::optional<std::string> readOutput(double seconds = 10);

    // Frames back to back: start() sends the first frame's set and fire; each take() waits
    // for the image of the frame started last, asks for it (request 18) and, with `next`, sends
    // the set and fire of the frame after it right behind, so that the program draws that
    // frame while the caller reads this one's surface. Its result is the surface the image is
    // on, opened; nothing, with the reason, when a request gets no reply, the output does not
    // come within `seconds`, or there is no image. The replies of a frame's set and fire are
    // collected by the take() of that frame.
    // `beforeRead`, when given, is called once the output has come, before the image is asked
    // for.
    bool start(const Inputs &first, std::string &error);
    std::optional<SurfaceImage> take(const Inputs *next, std::string &error, double seconds = 10,
                                     const std::function<void()> &beforeRead = {});

    // A frame's image as renderFrames() hands it over.
    struct Taken {
        uint64_t index;
        Inputs inputs;
        std::chrono::steady_clock::time_point started;  // when its set and fire went out
        SurfaceImage &image;
    };
    // Frames 0 to count - 1 back to back (start, then take() for each), frame i with the
    // inputs inputsOf(i): `onImage` takes each frame's pixels while the program draws the next
    // one, and returns false, with the reason in `error`, to stop; `beforeRead`, when given, is
    // called before each image is asked for. False with the reason ("frame N: ...") when a
    // frame can't be had or `onImage` stopped.
    bool renderFrames(uint64_t count, const std::function<Inputs(uint64_t)> &inputsOf,
                      const std::function<bool(const Taken &, std::string &error)> &onImage, std::string &error,
                      double seconds = 10, const std::function<void()> &beforeRead = {});

    // Stops the program as a runner does (request 0) and waits for it to end.
    ProgramExit stop(double seconds = 20);

    Runner &runner() { return program; }

private:
    // Sends the frame's set and fire back to back.
    bool startFrame(const Inputs &inputs);
    // Waits for the published output of the frame started last; the reason when it does not
    // come.
    bool awaitImage(std::string &error, double seconds);

    Runner program;
    std::chrono::steady_clock::time_point startTime;
};

}  // namespace qel::runner
