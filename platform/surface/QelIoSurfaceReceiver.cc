// The receiver's side of interprocess images: opening a surface another process published,
// after checking its header, the mappings kept for the next lookup, and the signal back. It
// uses no GL.

#include "platform/surface/QelIoSurfaceObject.hh"
#include "platform/surface/QelIoSurfaceReceiver.h"

#include "platform/QelLog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

using namespace qel::surface;

namespace {

// Why a header read from an object of `objectSize` bytes cannot be used, or NULL.
const char *headerProblem(const uint8_t *header, size_t objectSize, uint32_t *width, uint32_t *height)
{
    if (objectSize < kHeaderSize)
        return "is smaller than a surface header";
    if (memcmp(header + kMagicOffset, kMagic, sizeof kMagic) != 0)
        return "has no surface magic";
    if (readUint32(header + kVersionOffset) != kVersion)
        return "has an unknown version";
    if (memcmp(header + kPixelFormatOffset, kPixelFormat, 4) != 0)
        return "has an unknown pixel format";
    *width = readUint32(header + kWidthOffset);
    *height = readUint32(header + kHeightOffset);
    if (*width == 0 || *height == 0 || *width > kMaxSide || *height > kMaxSide)
        return "has a size outside the surface limits";
    if (readUint32(header + kBytesPerRowOffset) != 4 * *width)
        return "has bytes per row other than 4 x width";
    if (kHeaderSize + (uint64_t)4 * *width * *height > objectSize)
        return "is smaller than its pixels";
    return nullptr;
}

// Where the object's first hole (a range with no memory behind it) begins: its size when it
// has none (also where the file system can't tell).
uint64_t firstHole(int fd)
{
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole < 0 ? UINT64_MAX : (uint64_t)hole;
}

// --- Reads that survive the object shrinking under them -----------------------------------
//
// Another process owns a received object and may truncate it at any time; a read of a mapped
// page past its new end raises SIGBUS. Reads of received mappings run under a guard: a bus
// error inside one jumps back out of it, and the read fails (what it copied is torn). A bus
// error anywhere else goes to whatever handled SIGBUS before, or ends the process as it would
// have. Only plain copies and loads run guarded, so the jump leaves no lock held.

__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *guardJump = nullptr;
struct sigaction previousBusAction;

void onBusError(int signal, siginfo_t *info, void *context)
{
    if (sigjmp_buf *jump = guardJump)
        siglongjmp(*jump, 1);
    if (previousBusAction.sa_flags & SA_SIGINFO) {
        if (previousBusAction.sa_sigaction)
            previousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
        previousBusAction.sa_handler(signal);
        return;
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
    if (info->si_code <= 0)
        raise(signal);  // sent by a process: no fault repeats it
}

void installBusErrorHandler()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action = {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previousBusAction);
    });
}

// Runs `body(context)` under the guard; false when a bus error cut it short.
bool guarded(void (*body)(void *), void *context)
{
    installBusErrorHandler();
    sigjmp_buf jump;
    sigjmp_buf *const outer = guardJump;
    if (sigsetjmp(jump, 1) != 0) {
        guardJump = outer;
        return false;
    }
    guardJump = &jump;
    body(context);
    guardJump = outer;
    return true;
}

// A sequence of the header; false (and 0) when the object no longer holds it.
bool loadSequence(QelIoSurfaceRef surface, size_t offset, uint64_t &value)
{
    value = 0;
    if (surface->owned) {
        value = surface->sequence(offset).load(std::memory_order_acquire);
        return true;
    }
    struct Load {
        QelIoSurfaceRef surface;
        size_t offset;
        uint64_t value;
    } load{surface, offset, 0};
    bool loaded = guarded(
        [](void *context) {
            auto *l = static_cast<Load *>(context);
            l->value = l->surface->sequence(l->offset).load(std::memory_order_acquire);
        },
        &load);
    value = load.value;
    return loaded;
}

// The mappings of surfaces opened by id, kept for a while after their last release: a
// receiver that opens the same surface frame after frame then maps its pixels (and has the
// kernel set up their pages) once, not on every frame. A mapping is reused only for the same
// object (id, device, inode and size, read from the descriptor just opened), so a surface
// made again under an old id is mapped anew. At most kKept mappings nobody uses are kept; the
// least recently used goes first.
class ReceivedMappings {
public:
    static constexpr size_t kKept = 8;

    void *take(uint32_t id, const struct stat &status, size_t size, int fd)
    {
        std::lock_guard<std::mutex> guard(lock);
        ++clock;
        for (Entry &entry : entries)
            if (entry.id == id && entry.device == status.st_dev && entry.inode == status.st_ino && entry.size == size) {
                ++entry.users;
                entry.lastUse = clock;
                return entry.mapping;
            }
        void *mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (mapping == MAP_FAILED)
            return nullptr;
        entries.push_back({id, status.st_dev, status.st_ino, size, mapping, 1, clock});
        trim();
        return mapping;
    }

    void give(void *mapping)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (Entry &entry : entries)
            if (entry.mapping == mapping) {
                --entry.users;
                break;
            }
        trim();
    }

private:
    struct Entry {
        uint32_t id;
        dev_t device;
        ino_t inode;
        size_t size;
        void *mapping;
        long users;
        uint64_t lastUse;
    };

    // Unmaps unused mappings, oldest first, until at most kKept are left unused.
    void trim()
    {
        for (;;) {
            size_t unused = 0;
            auto oldest = entries.end();
            for (auto entry = entries.begin(); entry != entries.end(); ++entry)
                if (entry->users == 0) {
                    ++unused;
                    if (oldest == entries.end() || entry->lastUse < oldest->lastUse)
                        oldest = entry;
                }
            if (unused <= kKept)
                return;
            munmap(oldest->mapping, oldest->size);
            entries.erase(oldest);
        }
    }

    std::mutex lock;
    std::vector<Entry> entries;
    uint64_t clock = 0;
};

ReceivedMappings &receivedMappings()
{
    static ReceivedMappings *mappings = new ReceivedMappings;  // lives to the end of the process
    return *mappings;
}

}  // namespace

QelIoSurfaceRef QelIoSurfaceLookup(uint32_t id)
{
    auto fail = [id](const char *reason) -> QelIoSurfaceRef {
        QelLog("QelIoSurface", __LINE__, "QelIoSurfaceLookup", "Error: Surface %u %s.", id, reason);
        return nullptr;
    };
    if (id == 0 || id > kMaxId)
        return fail("is not a surface id");
    int fd = shm_open(objectName(id).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        QelLog("QelIoSurface", __LINE__, "QelIoSurfaceLookup", "Error: Surface %u can't be opened: %s.", id,
               strerror(errno));
        return nullptr;
    }
    struct stat status;
    uint8_t header[kHeaderSize] = {};
    const char *problem = nullptr;
    uint32_t width = 0, height = 0;
    // The id comes from outside: only an object of this user that no other user can write is
    // read, or signalled. The checks are made on the descriptor just opened, so the object
    // can't be swapped for another between them and the reads.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        problem = "is not a shared-memory object";
    else if (status.st_uid != geteuid())
        problem = "belongs to another user";
    else if (status.st_mode & (S_IWGRP | S_IWOTH))
        problem = "can be written by other users";
    else if ((size_t)status.st_size >= kHeaderSize && pread(fd, header, kHeaderSize, 0) != (ssize_t)kHeaderSize)
        problem = "can't be read";
    else
        problem = headerProblem(header, (size_t)status.st_size, &width, &height);
    size_t size = kHeaderSize + (size_t)4 * width * height;
    // A sparse object claims a size it holds no memory for: reading it would make the kernel
    // fill it with pages on the reader's account, and with /dev/shm full the read would fail.
    // Neither its blocks in all (which may lie beyond its end) nor a hole before the end of the
    // pixels may fall short.
    if (!problem && ((uint64_t)status.st_blocks * 512 < size || firstHole(fd) < size))
        problem = "does not hold its pixels";
    void *mapping = nullptr;
    if (!problem) {
        mapping = receivedMappings().take(id, status, size, fd);
        if (!mapping)
            problem = "can't be mapped";
    }
    close(fd);
    if (problem)
        return fail(problem);
    auto *surface = new QelIoSurfaceRecord(id, width, height, mapping, false);
    uint64_t sequence = 0;
    if (!loadSequence(surface, kPublishSequenceOffset, sequence)) {
        QelIoSurface_release(surface);
        return fail("shrank while it was opened");
    }
    surface->observedSequence = sequence;
    return surface;
}

void QelIoSurface_retain(QelIoSurfaceRef surface)
{
    if (surface)
        surface->references.fetch_add(1, std::memory_order_relaxed);
}

void QelIoSurface_release(QelIoSurfaceRef surface)
{
    if (!surface || surface->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (surface->owned)
        munmap(surface->mapping, surface->mappingSize);
    else
        receivedMappings().give(surface->mapping);
    delete surface;
}

uint32_t QelIoSurface_getWidth(QelIoSurfaceRef surface)
{
    return surface ? surface->width : 0;
}

uint32_t QelIoSurface_getHeight(QelIoSurfaceRef surface)
{
    return surface ? surface->height : 0;
}

uint32_t QelIoSurface_getBytesPerRow(QelIoSurfaceRef surface)
{
    return surface ? surface->bytesPerRow : 0;
}

const uint8_t *QelIoSurface_getBaseAddress(QelIoSurfaceRef surface)
{
    return surface ? surface->pixels() : nullptr;
}

uint64_t QelIoSurface_getPublishSequence(QelIoSurfaceRef surface)
{
    uint64_t sequence = 0;
    if (surface)
        loadSequence(surface, kPublishSequenceOffset, sequence);
    return sequence;
}

uint64_t QelIoSurface_getSignalSequence(QelIoSurfaceRef surface)
{
    uint64_t sequence = 0;
    if (surface)
        loadSequence(surface, kSignalSequenceOffset, sequence);
    return sequence;
}

// The owner marks a surface as being written (the write sequence one above the publish
// sequence, followed by a release fence) before it writes any pixel, and publishes it (the
// publish sequence up to the write sequence, a release store) after the last. A reader takes
// the publish sequence, then the write sequence, each with acquire; after its copy an acquire
// fence orders the copy's loads before the second look at both: a pixel written after the
// mark that the copy saw makes the mark seen there.
qel::surface::ReadStart qel::surface::beginRead(QelIoSurfaceRef surface, uint64_t &sequence)
{
    uint64_t writing = 0;
    sequence = 0;
    if (!surface || !loadSequence(surface, kPublishSequenceOffset, sequence) ||
        !loadSequence(surface, kWriteSequenceOffset, writing))
        return ReadStart::Lost;
    surface->observedSequence.store(sequence, std::memory_order_relaxed);
    return writing == sequence ? ReadStart::Whole : ReadStart::Writing;
}

bool QelIoSurface_beginRead(QelIoSurfaceRef surface, uint64_t *outSequence)
{
    uint64_t sequence = 0;
    bool whole = beginRead(surface, sequence) == ReadStart::Whole;
    if (outSequence)
        *outSequence = sequence;
    return whole;
}

bool QelIoSurface_endRead(QelIoSurfaceRef surface, uint64_t sequence)
{
    if (!surface)
        return false;
    acquireFence();
    uint64_t writing = 0, published = 0;
    return loadSequence(surface, kWriteSequenceOffset, writing) &&
           loadSequence(surface, kPublishSequenceOffset, published) && writing == sequence && published == sequence;
}

bool QelIoSurface_copyPixels(QelIoSurfaceRef surface, uint32_t firstRow, uint32_t rows, uint32_t width,
                             uint8_t *destination)
{
    if (!surface || !destination || width == 0 || width > surface->width || firstRow > surface->height ||
        rows > surface->height - firstRow)
        return false;
    struct Copy {
        QelIoSurfaceRef surface;
        uint32_t firstRow, rows, width;
        uint8_t *destination;
    } copy{surface, firstRow, rows, width, destination};
    auto body = [](void *context) {
        auto *c = static_cast<Copy *>(context);
        size_t rowBytes = 4 * (size_t)c->width, stride = c->surface->bytesPerRow;
        const uint8_t *source = c->surface->pixels() + (size_t)c->firstRow * stride;
        if (rowBytes == stride) {
            memcpy(c->destination, source, rowBytes * c->rows);
            return;
        }
        for (size_t row = 0; row < c->rows; ++row)
            memcpy(c->destination + row * rowBytes, source + row * stride, rowBytes);
    };
    if (surface->owned) {
        body(&copy);
        return true;
    }
    return guarded(body, &copy);
}

void QelIoSurfacePool_signal(QelIoSurfaceRef surface)
{
    if (!surface)
        return;
    struct Signal {
        QelIoSurfaceRef surface;
    } signal{surface};
    auto body = [](void *context) {
        QelIoSurfaceRef surface = static_cast<Signal *>(context)->surface;
        uint64_t seen = surface->observedSequence.load(std::memory_order_relaxed);
        if (surface->owned)
            seen = surface->sequence(kPublishSequenceOffset).load(std::memory_order_acquire);
        std::atomic_ref<uint64_t> stored = surface->sequence(kSignalSequenceOffset);
        uint64_t current = stored.load(std::memory_order_relaxed);
        while (current < seen && !stored.compare_exchange_weak(current, seen, std::memory_order_release))
            ;
    };
    if (surface->owned)
        body(&signal);
    else
        guarded(body, &signal);  // an object that shrank away takes no signal
}

std::string qel::surface::objectName(uint32_t id)
{
    return "/qel-iosurface-" + std::to_string(id);
}


namespace {

// One scan of /dev/shm for leftovers (qel::surface::removeObjects): the number removed, and
// through `awaited` whether an object that names `endedOwner` as its owner is still held.
size_t removeUnheldObjects(pid_t endedOwner, bool &awaited)
{
    awaited = false;
    DIR *folder = opendir("/dev/shm");
    if (!folder)
        return 0;
    constexpr std::string_view prefix = "qel-iosurface-";
    size_t removed = 0;
    while (dirent *entry = readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos)
            continue;
        unsigned long id = strtoul(entry->d_name + prefix.size(), nullptr, 10);
        struct stat status;
        if (id == 0 || id > kMaxId || fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != geteuid())
            continue;
        // Not blocking: a fifo put there in its place meanwhile must not hold the scan. Opened
        // for writing where it can be, to be emptied when it is removed.
        std::string objectPath = objectName((uint32_t)id);
        int fd = shm_open(objectPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd < 0)
            fd = shm_open(objectPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd < 0)
            continue;
        // Ours: a header of this version, or none written yet (an owner killed while it made
        // the object leaves it empty or zero). Another magic or version is left alone: a
        // version 1 owner holds no lock.
        uint8_t header[kHeaderSize] = {};
        bool ours = false;
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
            size_t length = std::min<size_t>((size_t)status.st_size, kHeaderSize);
            if (pread(fd, header, length, 0) == (ssize_t)length) {
                static const uint8_t unwritten[sizeof kMagic] = {};
                ours = length < sizeof kMagic || memcmp(header + kMagicOffset, unwritten, sizeof kMagic) == 0 ||
                       (length == kHeaderSize && memcmp(header + kMagicOffset, kMagic, sizeof kMagic) == 0 &&
                        readUint32(header + kVersionOffset) == kVersion);
            }
        }
        // Held by nobody: no live process keeps it. The lock is kept while the name is checked
        // to be this object's still and removed, so an owner that makes an object under the
        // name meanwhile loses nothing (it checks the name once it holds its own lock).
        if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat named;
            if (fstatat(dirfd(folder), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == status.st_dev && named.st_ino == status.st_ino) {
                // As the owner's own: emptied first, so that a receiver's kept mapping holds no room.
                (void)!ftruncate(fd, 0);
                removed += shm_unlink(objectPath.c_str()) == 0;
            }
        } else if (ours && endedOwner > 0 && (pid_t)readUint32(header + kOwnerPidOffset) == endedOwner) {
            awaited = true;
        }
        close(fd);
    }
    closedir(folder);
    return removed;
}

}  // namespace

size_t qel::surface::removeObjects(pid_t endedOwner, double waitSeconds)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t removed = 0;
    for (bool awaited = false;;) {
        removed += removeUnheldObjects(endedOwner, awaited);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double elapsed = (double)(now.tv_sec - start.tv_sec) + 1e-9 * (double)(now.tv_nsec - start.tv_nsec);
        if (!awaited || elapsed >= waitSeconds)
            return removed;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}
