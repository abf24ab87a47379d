#pragma once

// What the surface owner (QelIoSurfacePool.cc) and the surface receiver
// (QelIoSurfaceReceiver.cc) share: the record behind a surface reference and the reading of
// the object's header fields.

#include "platform/surface/QelIoSurfaceReceiver.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

struct QelIoSurfaceRecord {
    QelIoSurfaceRecord(uint32_t id, uint32_t width, uint32_t height, void *mapping, bool owned)
        : id(id), width(width), height(height), bytesPerRow(4 * width), mapping((uint8_t *)mapping),
          mappingSize(qel::surface::kHeaderSize + (size_t)bytesPerRow * height), owned(owned)
    {
    }

    std::atomic<long> references{1};
    const uint32_t id;
    const uint32_t width, height, bytesPerRow;
    uint8_t *const mapping;
    const size_t mappingSize;
    const bool owned;
    // The publish sequence a receiver saw when it opened the surface or uploaded its pixels.
    std::atomic<uint64_t> observedSequence{0};

    // Owned surfaces only, guarded by the pool's lock.
    enum class State { InUse, Published } state = State::InUse;
    unsigned int texture = 0;  // GLuint
    bool useHasTexture = false;  // the use that holds the surface asked for its texture
    double disusedAt = 0;
    uint64_t publishedSequence = 0;

    uint8_t *pixels() const { return mapping + qel::surface::kHeaderSize; }
    std::atomic_ref<uint64_t> sequence(size_t offset) const
    {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(mapping + offset));
    }
};

namespace qel::surface {

constexpr uint32_t kMaxId = 0x7fffffff;

// "/qel-iosurface-<id>".
std::string objectName(uint32_t id);

// Removes the leftovers among this user's surface objects: each object of this version (or
// with no header written yet) that no process holds a lock on, emptied first and unlinked;
// the number removed. An owner holds a shared lock on each object it keeps for as long as it
// keeps it, so an object of a live owner in any pid namespace stays, and those of a process
// that ended without unlinking them (killed) go. The pool's first use runs it, and a runner
// that sees its program die.
//
// The kernel lets go of an ended process's hold when it has freed its memory, which may come
// a little after the end (tens of milliseconds were seen for a killed process of many threads
// that maps its objects): with `endedOwner`, the pid of a process that has just ended, the
// objects whose header names it that are still held are scanned for again, every 5 ms, until
// none is left or `waitSeconds` have passed.
size_t removeObjects(pid_t endedOwner = 0, double waitSeconds = 0);

// How a read of a surface's pixels begins (QelIoSurface_beginRead): they are whole, the owner
// is writing them, or the object no longer holds its header (it shrank). `sequence`: the
// publish sequence, 0 when lost.
enum class ReadStart { Whole, Writing, Lost };
ReadStart beginRead(QelIoSurfaceRef surface, uint64_t &sequence);

// The fences of the sequence lock: the owner's after its mark and before its pixel writes, the
// reader's after its copy and before its second look at the sequences. GCC warns that the
// thread sanitizer does not model fences; it does not see the other process's side of the
// lock either, so its builds keep the fences as they are.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void releaseFence()
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
}
inline void acquireFence()
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
}
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// For tests that can't have a /dev/shm without room: while `error` is not 0, the reservation
// of every new object's memory fails with it, as it fails with ENOSPC when there is no room.
void failReservationsForTesting(int error);

inline uint32_t readUint32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace qel::surface
