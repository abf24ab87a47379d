#pragma once

// What the surface owner (QelIoSurfacePool.cc) and the surface receiver
// (QelIoSurfaceReceiver.cc) share: the record behind a surface reference and the reading of
// the object's header fields.

#include "platform/surface/QelIoSurfaceReceiver.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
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

// Unlinks this user's surface objects (regular objects of this user with the surface magic)
// whose id and owner pid `remove` picks, as for the objects of a process that ended without
// unlinking its own; the number unlinked. A runner that sees its program die removes the
// objects that name the program's pid, before it reaps the program (so the pid is no other
// process's yet).
size_t removeObjects(const std::function<bool(uint32_t id, pid_t owner)> &remove);

// For tests that can't have a /dev/shm without room: while `error` is not 0, the reservation
// of every new object's memory fails with it, as it fails with ENOSPC when there is no room.
void failReservationsForTesting(int error);

inline uint32_t readUint32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace qel::surface
