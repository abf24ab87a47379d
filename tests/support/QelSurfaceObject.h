#pragma once

// Surface objects made by hand, as another process of this user could make them: a header of
// any content, pixels or none, and an owner that shrinks the object to its header and grows
// it back over and over while others read it. This process holds each object it makes, as a
// live owner does (a shared lock on a descriptor it keeps), so that the scans for leftovers of
// other processes leave it alone, until it removes it or lets it go (a leftover then).

#include "library/QelImageJson.h"
#include "platform/surface/QelIoSurfaceObject.hh"
#include "type/QelImage.h"

#include <json-c/json.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

struct SurfaceHeader {
    std::string magic = "QELSURF1";
    uint32_t version = qel::surface::kVersion, width = 4, height = 4, bytesPerRow = 16;
    std::string format = "BGRA";
    int32_t ownerPid = getppid();  // a living process that owns no surface of this one
    uint8_t firstByte = 0;         // added to each pixel's first byte
    uint64_t published = 0;        // the publish sequence, and the write sequence...
    bool writing = false;          // ...or one above it: the owner is writing the pixels
};

// The object's bytes: the header, then `objectSize` bytes in all (0: just what the header's
// pixels need). Its pixel (x, y) holds bytes x + firstByte, y, x + y, 255.
inline std::vector<uint8_t> surfaceBytes(const SurfaceHeader &h, size_t objectSize = 0)
{
    using namespace qel::surface;
    std::vector<uint8_t> bytes(objectSize ? objectSize : kHeaderSize + (size_t)h.bytesPerRow * h.height);
    auto put = [&](size_t offset, const void *data, size_t size) {
        if (offset + size <= bytes.size())
            memcpy(bytes.data() + offset, data, size);
    };
    put(kMagicOffset, h.magic.data(), 8);
    put(kVersionOffset, &h.version, 4);
    put(kWidthOffset, &h.width, 4);
    put(kHeightOffset, &h.height, 4);
    put(kBytesPerRowOffset, &h.bytesPerRow, 4);
    put(kPixelFormatOffset, h.format.data(), 4);
    put(kOwnerPidOffset, &h.ownerPid, 4);
    uint64_t written = h.published + (h.writing ? 1 : 0);
    put(kPublishSequenceOffset, &h.published, 8);
    put(kWriteSequenceOffset, &written, 8);
    for (uint32_t y = 0; y < h.height && kHeaderSize + (size_t)y * h.bytesPerRow < bytes.size(); ++y)
        for (uint32_t x = 0; x < h.width; ++x) {
            uint8_t pixel[4] = {(uint8_t)(x + h.firstByte), (uint8_t)y, (uint8_t)(x + y), 255};
            put(kHeaderSize + (size_t)y * h.bytesPerRow + 4 * x, pixel, 4);
        }
    return bytes;
}

// The descriptors that hold the objects this process made, by id.
struct HeldSurfaceObjects {
    std::mutex lock;
    std::map<uint32_t, int> descriptors;
};

inline HeldSurfaceObjects &heldSurfaceObjects()
{
    static HeldSurfaceObjects *held = new HeldSurfaceObjects;
    return *held;
}

// Lets the object go without removing it: nobody holds it any more, as when its owner was
// killed.
inline void releaseSurfaceObject(uint32_t id)
{
    HeldSurfaceObjects &held = heldSurfaceObjects();
    std::lock_guard<std::mutex> guard(held.lock);
    auto found = held.descriptors.find(id);
    if (found != held.descriptors.end()) {
        close(found->second);
        held.descriptors.erase(found);
    }
}

// Unlinks the object and lets it go; whether it was still there to unlink.
inline bool removeSurfaceObject(uint32_t id)
{
    bool unlinked = shm_unlink(qel::surface::objectName(id).c_str()) == 0;
    releaseSurfaceObject(id);
    return unlinked;
}

// A shared-memory object under a new id, or under `id` when given, holding `bytes`; and, when
// `sparseSize` is larger, stretched to that size without memory behind the rest. Held until
// removeSurfaceObject or releaseSurfaceObject.
inline uint32_t makeSurfaceObject(const std::vector<uint8_t> &bytes, uint32_t id = 0, size_t sparseSize = 0)
{
    static std::mt19937 random(std::random_device{}());
    for (bool given = id != 0;;) {
        if (!given)
            id = std::uniform_int_distribution<uint32_t>(1, 0x7fffffff)(random);
        int fd = shm_open(qel::surface::objectName(id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && !given)
            continue;
        if (fd < 0)
            return 0;
        bool written = flock(fd, LOCK_SH) == 0 && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size() &&
                       (sparseSize <= bytes.size() || ftruncate(fd, (off_t)sparseSize) == 0);
        if (!written) {
            close(fd);
            return 0;
        }
        HeldSurfaceObjects &held = heldSurfaceObjects();
        std::lock_guard<std::mutex> guard(held.lock);
        held.descriptors[id] = fd;
        return id;
    }
}

inline uint32_t makeSurfaceObject(const SurfaceHeader &h, size_t objectSize = 0, uint32_t id = 0)
{
    return makeSurfaceObject(surfaceBytes(h, objectSize), id);
}

// Whether the library makes an image of the interprocess form that names the object, as the
// program reads an image it is given.
inline bool libraryReadsImage(uint32_t id, uint32_t width = 4, uint32_t height = 4)
{
    std::string form = "{\"ioSurface\":" + std::to_string(id) + ",\"pixelsWide\":" + std::to_string(width) +
                       ",\"pixelsHigh\":" + std::to_string(height) + "}";
    json_object *json = json_tokener_parse(form.c_str());
    QelImage image = QelImage_makeFromJson(json);
    json_object_put(json);
    QelImage_retain(image);
    QelImage_release(image);
    return image != nullptr;
}

// Truncates the object to its header, writes it back whole and leaves it whole for a random
// time of up to a millisecond, over and over on a thread of its own, until stopped or
// destroyed (which unlinks the object). A read that finds the object whole may then get it
// whole or lose it in the middle of its copy (the race that matters), not only find it
// truncated before it copies anything.
class ShrinkingSurface {
public:
    explicit ShrinkingSurface(const SurfaceHeader &header) : bytes(surfaceBytes(header))
    {
        id = makeSurfaceObject(bytes);
        fd = shm_open(qel::surface::objectName(id).c_str(), O_RDWR, 0);
        owner = std::thread([this] {
            std::mt19937 random(std::random_device{}());
            std::uniform_int_distribution<int> wholeMicroseconds(0, 1000);
            while (!stopping.load(std::memory_order_relaxed)) {
                if (ftruncate(fd, (off_t)qel::surface::kHeaderSize) != 0 ||
                    pwrite(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
                    break;
                ++rounds;
                std::this_thread::sleep_for(std::chrono::microseconds(wholeMicroseconds(random)));
            }
        });
    }
    ~ShrinkingSurface()
    {
        stop();
        close(fd);
        removeSurfaceObject(id);
    }
    // Ends the loop, with the object whole.
    void stop()
    {
        stopping = true;
        if (owner.joinable())
            owner.join();
    }
    ShrinkingSurface(const ShrinkingSurface &) = delete;
    ShrinkingSurface &operator=(const ShrinkingSurface &) = delete;

    uint32_t id = 0;
    std::atomic<long> rounds{0};

private:
    std::vector<uint8_t> bytes;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread owner;
};

}  // namespace qeltest
