#include "tools/runner/QelProgramLog.h"

#include "tools/runner/QelChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
        file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
        if (!ended && drain()) {
            ended = true;
            endSeen.notify_all();
        }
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
    // What the file refuses (a full disk) is kept here, after what it holds.
    while (!fileFailed && size > 0) {
        ssize_t written = write(file, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            fileFailed = true;
            break;
        }
        bytes += written;
        size -= (size_t)written;
    }
    unsaved.append(bytes, size);
}

std::string ProgramLog::text(bool programEnded)
{
    std::unique_lock<std::mutex> guard(lock);
    if (programEnded && !endWaitedUntil)
        endWaitedUntil = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(kEndSeconds * waitScale()));
    if (programEnded)
        endSeen.wait_until(guard, *endWaitedUntil, [this] { return ended; });
    if (!ended && drain())
        ended = true;
    std::string log;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t got = pread(file, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        log.append(buffer, (size_t)got);
        at += got;
    }
    return log + unsaved;
}

}  // namespace qel::runner
