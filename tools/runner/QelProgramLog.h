#pragma once

// The program's standard error as the runner keeps it: the program writes into a pipe, and a
// thread of the runner's copies what comes into a file of the runner's folder, which the runner
// reads back through its own descriptor. So the log read is what the program wrote, whole and
// in order, whatever becomes of the program's descriptor (a pipe can't be truncated, nor
// written at an offset), of the file's name (removed from outside) or of this process's
// descriptors (a read opens none); and its end is known: the pipe reports it once every
// process that holds its write end, the program and any it started and left, has let go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qel::runner {

class ProgramLog {
public:
    // Makes the pipe, the file at `path` and the thread that reads the pipe; throws
    // std::runtime_error with the errno when one can't be had, leaving none of them.
    explicit ProgramLog(const std::string &path);
    // Stops the thread; what the pipe holds then is not read.
    ~ProgramLog();
    ProgramLog(const ProgramLog &) = delete;
    ProgramLog &operator=(const ProgramLog &) = delete;

    // The pipe's write end, to be handed to the program as its standard error.
    int writeEnd() const { return writer; }
    // Lets go of this process's write end once the program holds its own: from then on the
    // pipe ends when the program, and whatever it left holding it, has let go.
    void closeWriteEnd();

    // What has been written so far: everything written before the call. Once the program has
    // ended (`programEnded`), first waits for the pipe's end (every writer gone), for at most
    // kEndSeconds (stretched by waitScale()) from the first such call on.
    std::string text(bool programEnded);
    static constexpr double kEndSeconds = 2;

private:
    void readPipe();
    // Copies what the pipe holds into the file; whether it has ended. Call with `lock` held.
    bool drain();
    void keep(const char *bytes, size_t size);
    void release();

    int reader = -1;  // the pipe's read end (non-blocking)
    int writer = -1;  // its write end, until closeWriteEnd()
    int file = -1;    // the file, read and written
    int wake = -1;    // an eventfd that stops the thread
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable endSeen;
    // Guarded by `lock`:
    bool ended = false;       // the pipe has ended
    std::optional<std::chrono::steady_clock::time_point> endWaitedUntil;
    bool fileFailed = false;  // a write to the file failed: the rest is kept in `unsaved`
    std::string unsaved;
    std::thread thread;
};

}  // namespace qel::runner
