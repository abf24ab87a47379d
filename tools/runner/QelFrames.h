#pragma once

// The program's main job seen from its runner: set the published inputs `width`, `height`
// and `time`, fire them, wait for the published output, read `outputImage` in its
// interprocess form and copy the pixels out of the shared-memory surface it names; and
// write such a frame as a PNG file.
//
// The surface is opened with the library's receiver (built into the runner client without
// GL), which checks it before reading.

#include "tools/runner/QelRunDeflate.h"
#include "tools/runner/QelRunner.h"

#include <stdint.h>

#include <condition_variable>
#include <deque>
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

// The image that an interprocess form ({"ioSurface", "pixelsWide", "pixelsHigh",
// "scaleFactor"}) names, copied into `frame` (whose buffer is reused): the surface is opened,
// its size checked against the form, its pixels copied and the surface signalled, so that its
// owner may use it again. False, with the reason in `error`, for "null", a form that is not
// one, a surface that can't be opened, or pixels that changed while they were copied.
bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error);

// Frames as 8-bit RGBA PNG files, top row first, compressed for speed: each row filtered
// against the one above, then deflated as literals and runs of repeated pixels (RunDeflate).
// Lossless, and readable by any PNG reader. The buffers are kept from frame to frame.
class PngEncoder {
public:
    // The frame's file, valid until the next call; empty, with the reason, when the frame has
    // no pixels.
    std::span<const uint8_t> encode(const Frame &frame, std::string &error);
    // Takes the memory that frames of this size need now (the file grows with what the
    // pictures compress to).
    void prepare(uint32_t width, uint32_t height);

private:
    RunDeflate deflate;
    std::unique_ptr<uint8_t[]> filtered, file;  // the file's left uninitialised: only what is written is touched
    size_t filteredCapacity = 0, fileCapacity = 0;
};

// The frame as such a PNG file into `png`, with an encoder of its own.
bool encodePng(const Frame &frame, std::vector<uint8_t> &png, std::string &error);

// Writes the frame as such a PNG file. False with the reason.
bool writePng(const std::string &path, const Frame &frame, std::string &error);

// Frames written as PNG files on threads of their own while the caller renders the next ones.
// The files are written one by one in the order the frames were given, each once the one
// before it is; at most `inFlight` frames wait or are being written, so that memory stays flat
// however many frames go through (their buffers are handed out again by frame()).
class PngExport {
public:
    struct Written {
        uint64_t index;     // 0 for the first frame given to write()
        std::string path;
        std::string error;  // empty when the file was written
    };

    // `threads` encoders (defaultThreads() for 0), started with the first frame, when the
    // buffers of `inFlight` frames of its size are made (0 for threads + 2).
    explicit PngExport(unsigned threads = 0, size_t inFlight = 0);
    // Writes what is queued, then ends the threads.
    ~PngExport();
    PngExport(const PngExport &) = delete;
    PngExport &operator=(const PngExport &) = delete;

    // A frame to render into, its buffer taken from a frame already written when there is
    // one. Waits while `inFlight` frames are queued or being written.
    Frame frame();
    // Queues the frame to be written as `path`, after every frame queued before it.
    void write(Frame frame, std::string path);
    // The frames written (or failed) since the last call, in the order they were queued.
    std::vector<Written> written();
    // Waits until every queued frame is written; then as written().
    std::vector<Written> finish();

    // Half the machine's cores, 1 to 4: rendering needs the others.
    static unsigned defaultThreads();

private:
    struct Job {
        uint64_t index;
        std::string path;
        Frame frame;
    };
    void work();

    std::mutex lock;
    std::condition_variable jobQueued;  // for the encoders
    std::condition_variable turnTaken;  // a file was written: the next one's turn
    std::condition_variable jobDone;    // for frame() and finish()
    std::deque<Job> queued;
    std::vector<Frame> spare;
    std::vector<Written> done;
    unsigned maxThreads;
    size_t limit;
    uint32_t preparedWidth = 0, preparedHeight = 0;  // of the first frame
    size_t inFlightCount = 0;  // queued or being written
    uint64_t nextIndex = 0;    // of the next frame given to write()
    uint64_t nextToWrite = 0;  // of the next file to write
    bool stopping = false;
    std::vector<std::thread> threads;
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

    // Stops the program as a runner does (request 0) and waits for it to end.
    ProgramExit stop(double seconds = 20);

    Runner &runner() { return program; }

private:
    Runner program;
};

}  // namespace qel::runner
