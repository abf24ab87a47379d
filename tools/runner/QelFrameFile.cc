#include "tools/runner/QelFrameFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

namespace qel::runner {

namespace {

// The temporary files being written; none is made any more once they have been swept for a
// process about to end.
std::mutex beingWrittenLock;
std::set<std::string> beingWritten;  // these two guarded by beingWrittenLock
bool swept = false;

// Makes the temporary file, marked as being written: both under the lock, so that the sweep
// finds every file made, and none comes after it. -1 with errno (ECANCELED after the sweep).
int createBeingWritten(const std::string &path)
{
    std::lock_guard<std::mutex> guard(beingWrittenLock);
    if (swept) {
        errno = ECANCELED;
        return -1;
    }
    beingWritten.insert(path);
    int fd;
    do
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        beingWritten.erase(path);
        errno = error;
    }
    return fd;
}

void written(const std::string &path)
{
    std::lock_guard<std::mutex> guard(beingWrittenLock);
    beingWritten.erase(path);
}

}  // namespace

std::string framePath(const std::string &folder, uint64_t frames, uint64_t index)
{
    size_t digits = std::max<size_t>(std::to_string(frames).size(), 4);
    std::string number = std::to_string(index + 1);
    number.insert(0, digits - std::min(digits, number.size()), '0');
    return (std::filesystem::path(folder) / ("frame-" + number + ".png")).string();
}

void removeFilesBeingWritten()
{
    std::lock_guard<std::mutex> guard(beingWrittenLock);
    for (const std::string &path : beingWritten)
        unlink(path.c_str());
    beingWritten.clear();
    swept = true;
}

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
        fd = createBeingWritten(temporary);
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
    if (writeError)
        unlink(temporary.c_str());
    written(temporary);
    if (writeError) {
        error = "can't write " + path + ": " + strerror(writeError);
        return false;
    }
    return true;
}

}  // namespace qel::runner
