#pragma once

#include "tools/runner/QelSurfaceImage.h"

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::runner {

// Frames written as PNG files on threads of their own while the caller renders the next ones.
// Each frame, a surface or a frame in memory, is encoded by one thread (straight from the
// surface, which is signalled as soon as its pixels are taken), and the files are written one
// by one in the order the frames were given, each once the one before it is. At most
// `inFlight` frames wait or are being written, so that memory stays flat however many frames
// go through. An encoder thread starts only when a frame comes while every thread there is
// still encoding one: as many run as keep up with the frames, up to `threads`; each makes its
// buffers at its first frame. Once a frame fails (its encoding, its file, the buffers or the
// thread it needs), no file of a frame after it is written.
class PngExport {
public:
    struct Written {
        uint64_t index;     // 0 for the first frame given to write()
        std::string path;
        std::string error;  // empty when the file was written
    };
    // The error of a frame not written because one before it failed, or after abandon().
    static constexpr const char *kNotWritten = "not written";
    // The errors of a frame whose encoder could not have its buffers (followed by why), and
    // of one that no encoder thread could be started for.
    static constexpr const char *kNotEncoded = "can't encode it: ";
    static constexpr const char *kNoThread = "no thread could be started to encode it: ";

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
    // No file is written from now on but the one being written (a command that is stopped):
    // the frames queued end at once, or when their encoding does. From any thread.
    void abandon();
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
    // The frame queued last fails with the error, its turn taken (with the lock held, and no
    // encoder thread there).
    void failQueued(const std::string &error);
    void work();

    std::mutex lock;
    std::condition_variable jobQueued;   // for the encoders
    std::condition_variable turnTaken;   // a file was written: the next one's turn
    std::condition_variable jobDone;     // for write() and finish()
    std::condition_variable surfaceRead; // for waitBeforeNextImage()
    std::deque<Job> queued;
    std::map<uint64_t, double> unread;   // frame index -> when its surface was handed over
    std::vector<Written> done;           // with room for every frame in flight (queue())
    unsigned maxThreads;
    size_t limit;
    size_t inFlightCount = 0;  // queued or being written
    size_t busy = 0;           // encoders encoding a frame
    uint64_t nextIndex = 0;    // of the next frame given to write()
    uint64_t nextToWrite = 0;  // of the next file to write
    uint64_t writeBefore = UINT64_MAX;  // no file of this frame or a later one is written
    bool stopping = false;
    std::vector<std::thread> threads;  // started by write(), on the caller's thread
};

}  // namespace qel::runner
