#include "tools/runner/QelPngExport.h"

#include "tools/runner/QelChildProcess.h"
#include "tools/runner/QelFrameFile.h"
#include "tools/runner/QelPngEncoder.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

namespace qel::runner {

namespace {

// A frame's error from its pieces; without the memory for it, the reason alone (which needs
// none): an encoder thread must not end the process.
void describeFailure(std::string &error, std::initializer_list<std::string_view> pieces) noexcept
{
    try {
        std::string text;
        for (std::string_view piece : pieces)
            text.append(piece);
        error = std::move(text);
    } catch (const std::exception &) {
        error = "out of memory";  // within the room any string has
    }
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
    // What may run out of memory is done here, on the caller's thread, before the frame counts:
    // a failure throws to the caller and leaves the export as it was. The room for the frame's
    // result among those done is made now too, so that an encoder never needs memory for it.
    done.reserve(done.size() + inFlightCount + 1);
    job.index = nextIndex;
    queued.push_back(std::move(job));
    if (queued.back().surface) {
        try {
            unread[queued.back().index] = monotonicSeconds();
        } catch (...) {
            queued.pop_back();
            throw;
        }
    }
    ++nextIndex;
    ++inFlightCount;
    // A frame that comes while every encoder is still encoding another: one more encoder,
    // while there may be more. One that waits costs nothing, and one is woken per frame, so a
    // second one works only while the first is still encoding. One that can't be started
    // leaves the frames to the encoders there are; with none, the frame fails at once.
    if (queued.size() > threads.size() - busy && threads.size() < maxThreads) {
        try {
            threads.emplace_back([this] { work(); });
        } catch (const std::exception &failure) {
            if (threads.empty())
                failQueued(std::string(kNoThread) + failure.what());
        }
    }
    guard.unlock();
    jobQueued.notify_one();
}

void PngExport::failQueued(const std::string &error)
{
    Job job = std::move(queued.back());
    queued.pop_back();
    if (unread.erase(job.index))
        surfaceRead.notify_all();
    writeBefore = std::min(writeBefore, job.index + 1);
    ++nextToWrite;
    done.push_back({job.index, job.path, error});
    --inFlightCount;
    turnTaken.notify_all();
    jobDone.notify_all();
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
    // Moved out, so that `done` keeps its room (see queue()).
    std::vector<Written> taken(std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
    done.clear();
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

void PngExport::abandon()
{
    std::lock_guard<std::mutex> guard(lock);
    writeBefore = std::min(writeBefore, nextToWrite);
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
        Written result{job.index, std::move(job.path), {}};
        std::span<const uint8_t> png;
        // A frame that won't be written is not encoded either: its surface is let go unread.
        bool wanted = job.index < writeBefore;
        guard.unlock();
        try {
            if (job.surface && wanted) {
                png = encoder.encode(*job.surface, result.error, [&] {
                    std::lock_guard<std::mutex> read(lock);
                    unread.erase(job.index);
                    surfaceRead.notify_all();
                });
            } else if (wanted) {
                png = encoder.encode(job.frame, result.error);
            }
        } catch (const std::exception &failure) {  // its buffers could not be had
            png = {};
            describeFailure(result.error, {kNotEncoded, failure.what()});
        }
        job.surface.reset();
        job.frame = Frame();
        guard.lock();
        if (unread.erase(job.index))  // not read: not wanted, or its encoding failed first
            surfaceRead.notify_all();
        // Encoded: what is left (its turn and the write) is short, and the next frame can wait
        // for it rather than for a thread of its own.
        --busy;
        // Files are written in frame order: the one before this goes first, and a failure
        // there, or an abandon(), keeps this one from being written.
        turnTaken.wait(guard, [&] { return nextToWrite == job.index; });
        if (job.index >= writeBefore) {
            png = {};
            result.error = kNotWritten;
        }
        guard.unlock();
        try {
            if (!png.empty())
                writeFile(result.path, png, result.error);
        } catch (const std::exception &failure) {
            describeFailure(result.error, {"can't write ", result.path, ": ", failure.what()});
        }
        guard.lock();
        if (!result.error.empty())
            writeBefore = std::min(writeBefore, job.index + 1);
        ++nextToWrite;
        done.push_back(std::move(result));
        --inFlightCount;
        turnTaken.notify_all();
        jobDone.notify_all();
    }
}

}  // namespace qel::runner
