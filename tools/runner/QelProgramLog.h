#pragma once

// The program's standard error as the runner keeps it: the program writes into a pipe, and a
// thread of the runner's keeps what comes, in memory and in a file of the runner's folder. So
// the log read is what the program wrote, whole and in order, whatever becomes of the
// program's descriptor (a pipe can't be truncated, nor written at an offset), of the file
// (removed from outside, or a full disk) or of this process's descriptors (a read opens none);
// and its end is known: the pipe reports it once every process that holds its write end, the
// program and any it started and left, has let go.
//
// What is kept is bounded: the log's first kHeadBytes and its last kTailBytes. A longer log has
// the bytes between them left out, and a line in their place says how many ("[... N bytes of
// the log left out ...]"). Memory holds at most kHeadBytes + kTailBytes of it (made at the
// start, so that reading the pipe never asks for memory); the file holds the same once the
// pipe has ended, and at most kMostFileBytes on the way (the bytes after the head are appended
// as they come, and once more than 2 * kTailBytes of them are there, the file's end is written
// again from memory as the line and the last kTailBytes).

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qel::runner {

class ProgramLog {
public:
    // Makes the pipe, the file at `path`, the memory for the log and the thread that reads the
    // pipe; throws std::runtime_error with the errno when one can't be had, leaving none of them.
    explicit ProgramLog(const std::string &path);
    // Stops the thread; what the pipe holds then is not read.
    ~ProgramLog();
    ProgramLog(const ProgramLog &) = delete;
    ProgramLog &operator=(const ProgramLog &) = delete;

    static constexpr size_t kHeadBytes = 1 << 20;
    static constexpr size_t kTailBytes = 1 << 20;
    // The file's largest size: the head, the line that says what was left out, and twice the
    // tail.
    static constexpr size_t kMostFileBytes = kHeadBytes + 64 + 2 * kTailBytes;

    // The pipe's write end, to be handed to the program as its standard error.
    int writeEnd() const { return writer; }
    // Lets go of this process's write end once the program holds its own: from then on the
    // pipe ends when the program, and whatever it left holding it, has let go.
    void closeWriteEnd();

    // What is kept of what has been written so far (all written before the call, within the
    // bound above). Once the program has ended (`programEnded`), first waits for the pipe's end
    // (every writer gone), for at most kEndSeconds (stretched by waitScale()) from the first
    // such call on.
    std::string text(bool programEnded);
    // The same wait, then the log's last `most` bytes (at most kTailBytes), whole and in order;
    // `more` tells whether any were written before them.
    std::string end(bool programEnded, size_t most, bool &more);
    static constexpr double kEndSeconds = 2;

private:
    void readPipe();
    // Keeps what the pipe holds; whether it has ended. Call with `lock` held.
    bool drain();
    void keep(const char *bytes, size_t size);
    // The pipe's end is seen: the file gets what memory holds. Call with `lock` held.
    void markEnded();
    // Waits, after the program's end, for the pipe's end, as text() says.
    void awaitEnd(std::unique_lock<std::mutex> &guard, bool programEnded);
    // The line in place of the bytes left out, into `line` (of 64 bytes); its length.
    size_t leftOutLine(char *line) const;
    // The tail kept, in order: its two stretches of the ring.
    void tailStretches(const char *&first, size_t &firstSize, const char *&second, size_t &secondSize) const;
    // The file: bytes written at `at`, and its end written again from memory. A failure leaves
    // the file as it is, and nothing more is written into it.
    void writeFileAt(const char *bytes, size_t size, uint64_t at);
    void rewriteFileEnd();
    void release();

    int reader = -1;  // the pipe's read end (non-blocking)
    int writer = -1;  // its write end, until closeWriteEnd()
    int file = -1;    // the file, written
    int wake = -1;    // an eventfd that stops the thread
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable endSeen;
    // Guarded by `lock`:
    bool ended = false;  // the pipe has ended
    std::optional<std::chrono::steady_clock::time_point> endWaitedUntil;
    std::string head;               // the first kHeadBytes (its room made at the start)
    std::unique_ptr<char[]> ring;   // the last kTailBytes after the head, the byte i at i % kTailBytes
    uint64_t beyond = 0;            // how many bytes came after the head
    uint64_t fileEnd = 0;           // the file's size
    uint64_t fileStretchFrom = 0;   // the first byte after the head (counted as `beyond`) the file holds
    bool fileFailed = false;        // a write to the file failed: memory alone keeps the log
    std::thread thread;
};

}  // namespace qel::runner
