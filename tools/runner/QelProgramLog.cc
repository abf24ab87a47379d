#include "tools/runner/QelProgramLog.h"

#include "tools/runner/QelChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>

namespace qel::runner {

namespace {

constexpr int kPipeBytes = 1 << 20;
// How long a wait of the thread's lasts before it looks whether it is stopped (it is woken at
// once as well).
constexpr int kPollMilliseconds = 1000;

std::runtime_error failure(const char *what, int error)
{
    return std::runtime_error(std::string("Couldn't make the program's log: ") + what + ": " + strerror(error));
}

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

ProgramLog::ProgramLog(const std::string &path)
{
    try {
        try {
            // The room for what is kept, made now: reading the pipe asks for no memory.
            head.reserve(kHeadBytes);
            ring.reset(new char[kTailBytes]);  // left as it is: its pages are had as it fills
        } catch (const std::bad_alloc &) {
            throw failure("no memory for it", ENOMEM);
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw failure("no pipe", errno);
        reader = ends[0];
        writer = ends[1];
        if (fcntl(reader, F_SETFL, O_NONBLOCK) != 0)
            throw failure("its pipe", errno);
        // Room for a burst of lines while the thread is not scheduled, where the system allows
        // it (the default 64 KiB otherwise): a full pipe holds the program's next write.
        (void)fcntl(reader, F_SETPIPE_SZ, kPipeBytes);
        file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0)
            throw failure(path.c_str(), errno);
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            throw failure("no eventfd", errno);
        try {
            thread = std::thread([this] { readPipe(); });
        } catch (const std::system_error &error) {
            throw failure("no thread to read it", error.code().value());
        }
    } catch (...) {
        release();
        throw;
    }
}

ProgramLog::~ProgramLog()
{
    if (thread.joinable()) {
        stopping = true;
        uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
        thread.join();
    }
    release();
}

void ProgramLog::release()
{
    closeDescriptor(reader);
    closeDescriptor(writer);
    closeDescriptor(file);
    closeDescriptor(wake);
}

void ProgramLog::closeWriteEnd()
{
    closeDescriptor(writer);
}

void ProgramLog::readPipe()
{
    // Once the pipe has ended the thread waits only to be stopped: it ends when it is joined,
    // never before (a process that exits at once, as after a second signal, leaves no thread
    // that ended unjoined).
    for (bool pipeEnded = false;;) {
        pollfd watched[2] = {{wake, POLLIN, 0}, {reader, POLLIN, 0}};
        int result = poll(watched, pipeEnded ? 1 : 2, kPollMilliseconds);
        if (stopping.load() || (result > 0 && watched[0].revents))
            return;
        if (result <= 0)
            continue;  // a signal, or no memory for the poll: looked at again
        std::lock_guard<std::mutex> guard(lock);
        if (!ended && drain())
            markEnded();
        pipeEnded = ended;
    }
}

bool ProgramLog::drain()
{
    char buffer[65536];
    for (;;) {
        ssize_t got = read(reader, buffer, sizeof buffer);
        if (got > 0)
            keep(buffer, (size_t)got);
        else if (got == 0)
            return true;
        else if (errno != EINTR)
            return errno != EAGAIN;  // an error other than "nothing yet" ends it too
    }
}

void ProgramLog::keep(const char *bytes, size_t size)
{
    // The head first, as it comes, into memory and the file.
    size_t toHead = std::min(size, kHeadBytes - head.size());
    if (toHead > 0) {
        head.append(bytes, toHead);  // within the room made at the start
        writeFileAt(bytes, toHead, fileEnd);
        bytes += toHead;
        size -= toHead;
    }
    if (size == 0)
        return;
    // Then the ring, which keeps the last kTailBytes of the rest.
    uint64_t from = beyond;
    beyond += size;
    const char *kept = bytes;
    size_t keptSize = size;
    if (keptSize > kTailBytes) {
        kept += keptSize - kTailBytes;
        from += keptSize - kTailBytes;
        keptSize = kTailBytes;
    }
    size_t at = (size_t)(from % kTailBytes), first = std::min(keptSize, kTailBytes - at);
    memcpy(ring.get() + at, kept, first);
    memcpy(ring.get(), kept + first, keptSize - first);
    // The file: appended to, until it holds more than twice the tail after the head.
    if (beyond - fileStretchFrom <= 2 * kTailBytes)
        writeFileAt(bytes, size, fileEnd);
    else
        rewriteFileEnd();
}

void ProgramLog::writeFileAt(const char *bytes, size_t size, uint64_t at)
{
    while (!fileFailed && size > 0) {
        ssize_t written = pwrite(file, bytes, size, (off_t)at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            fileFailed = true;
            break;
        }
        bytes += written;
        size -= (size_t)written;
        at += (uint64_t)written;
        fileEnd = std::max(fileEnd, at);
    }
}

size_t ProgramLog::leftOutLine(char *line) const
{
    int length = snprintf(line, 64, "\n[... %llu bytes of the log left out ...]\n",
                          (unsigned long long)(beyond - std::min<uint64_t>(beyond, kTailBytes)));
    return (size_t)std::clamp(length, 0, 63);
}

void ProgramLog::tailStretches(const char *&first, size_t &firstSize, const char *&second, size_t &secondSize) const
{
    if (beyond <= kTailBytes) {
        first = ring.get(), firstSize = (size_t)beyond;
        second = ring.get(), secondSize = 0;
        return;
    }
    size_t at = (size_t)(beyond % kTailBytes);
    first = ring.get() + at, firstSize = kTailBytes - at;
    second = ring.get(), secondSize = at;
}

void ProgramLog::rewriteFileEnd()
{
    if (fileFailed)
        return;
    char line[64];
    size_t lineSize = leftOutLine(line);
    const char *first, *second;
    size_t firstSize, secondSize;
    tailStretches(first, firstSize, second, secondSize);
    uint64_t at = kHeadBytes;
    writeFileAt(line, lineSize, at);
    writeFileAt(first, firstSize, at += lineSize);
    writeFileAt(second, secondSize, at += firstSize);
    at += secondSize;
    if (!fileFailed && ftruncate(file, (off_t)at) != 0)
        fileFailed = true;
    fileEnd = at;
    fileStretchFrom = beyond - std::min<uint64_t>(beyond, kTailBytes);
}

void ProgramLog::markEnded()
{
    ended = true;
    // The file holds what memory does: a stretch longer than the tail goes.
    if (beyond > kTailBytes && fileStretchFrom < beyond - kTailBytes)
        rewriteFileEnd();
    endSeen.notify_all();
}

void ProgramLog::awaitEnd(std::unique_lock<std::mutex> &guard, bool programEnded)
{
    if (programEnded && !endWaitedUntil)
        endWaitedUntil = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(kEndSeconds * waitScale()));
    if (programEnded)
        endSeen.wait_until(guard, *endWaitedUntil, [this] { return ended; });
    if (!ended && drain())
        markEnded();
}

std::string ProgramLog::text(bool programEnded)
{
    std::unique_lock<std::mutex> guard(lock);
    awaitEnd(guard, programEnded);
    const char *first, *second;
    size_t firstSize, secondSize;
    tailStretches(first, firstSize, second, secondSize);
    char line[64];
    size_t lineSize = beyond > kTailBytes ? leftOutLine(line) : 0;
    std::string log;
    log.reserve(head.size() + lineSize + firstSize + secondSize);
    log.append(head).append(line, lineSize).append(first, firstSize).append(second, secondSize);
    return log;
}

std::string ProgramLog::end(bool programEnded, size_t most, bool &more)
{
    std::unique_lock<std::mutex> guard(lock);
    awaitEnd(guard, programEnded);
    const char *first, *second;
    size_t firstSize, secondSize;
    tailStretches(first, firstSize, second, secondSize);
    // What is kept in one piece at the end: the tail, and the head before it when nothing was
    // left out between them.
    size_t headSize = beyond <= kTailBytes ? head.size() : 0;
    most = std::min(most, kTailBytes);
    std::string log;
    log.reserve(most);
    size_t fromSecond = std::min(most, secondSize), fromFirst = std::min(most - fromSecond, firstSize);
    size_t fromHead = std::min(most - fromSecond - fromFirst, headSize);
    log.append(head.data() + headSize - fromHead, fromHead)
        .append(first + firstSize - fromFirst, fromFirst)
        .append(second + secondSize - fromSecond, fromSecond);
    more = head.size() + beyond > log.size();
    return log;
}

}  // namespace qel::runner
