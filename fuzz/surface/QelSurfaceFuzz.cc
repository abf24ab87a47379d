// The receivers of shared-memory surfaces on objects that another process of this user could
// make: any header, any object size, and a change made to the object after it was first opened
// and before its pixels are read. The readers are the surface lookup and copy that a receiver
// does, the runner client's frame reader and the program's image reader (which uploads the
// pixels into a texture).
//
// Input: a flags byte (bits 0-1 the reader, bit 2 a header from the input, bits 3-5 the
// change), the width and height (1 to 16), the header's 64 bytes when they come from the
// input, a signed size adjustment (in 4-byte steps), the change's two argument bytes, then
// the pixels (the object's bytes after the header, as far as they go).

#include "fuzz/QelFuzz.h"

#include "tools/runner/QelSurfaceImage.h"
#include "type/QelImage.h"
#include "library/QelImageJson.h"
#include "platform/surface/QelIoSurface.hh"
#include "platform/surface/QelIoSurfaceObject.hh"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <random>

using qel::fuzz::Input;
using namespace qel::surface;

namespace {

enum class Change : uint8_t {
    None,
    HeaderByte,     // one header byte rewritten (argument: offset, value)
    Grow,           // made longer (argument: 4-byte steps)
    Replace,        // unlinked and made again under the id, another size (argument: sides)
    Publish,        // the write and publish sequences go up, as an owner that draws again does
    Truncate,       // cut to a length (argument: 4-byte steps from the start)
    TruncateRegrow, // cut to its header and made as long as it was again (zeros)
};
constexpr uint8_t kChanges = 7;

uint32_t id;
std::string name;

void writeUint32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(value >> (8 * i));
}

void validHeader(uint8_t *header, uint32_t width, uint32_t height)
{
    memset(header, 0, kHeaderSize);
    memcpy(header + kMagicOffset, kMagic, sizeof kMagic);
    writeUint32(header + kVersionOffset, kVersion);
    writeUint32(header + kWidthOffset, width);
    writeUint32(header + kHeightOffset, height);
    writeUint32(header + kBytesPerRowOffset, 4 * width);
    memcpy(header + kPixelFormatOffset, kPixelFormat, 4);
    writeUint32(header + kOwnerPidOffset, (uint32_t)getpid());
    header[kPublishSequenceOffset] = 1;
    header[kWriteSequenceOffset] = 1;
}

// The object made anew: the header, then the pixels for as long as the object is.
int makeObject(const uint8_t *header, size_t size, const std::string &pixels)
{
    shm_unlink(name.c_str());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        qel::fuzz::fail(__FILE__, __LINE__, "the object is made");
    // Held, as an owner holds its objects: another process's scan for leftovers leaves it be.
    if (flock(fd, LOCK_SH) != 0)
        qel::fuzz::fail(__FILE__, __LINE__, "the object is held");
    if (ftruncate(fd, (off_t)size) != 0)
        qel::fuzz::fail(__FILE__, __LINE__, "the object has its size");
    pwrite(fd, header, std::min(size, kHeaderSize), 0);
    if (size > kHeaderSize)
        pwrite(fd, pixels.data(), std::min(size - kHeaderSize, pixels.size()), kHeaderSize);
    return fd;
}

std::string form(uint32_t width, uint32_t height)
{
    return "{\"ioSurface\":" + std::to_string(id) + ",\"pixelsWide\":" + std::to_string(width) +
           ",\"pixelsHigh\":" + std::to_string(height) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != (ssize_t)sizeof random)
        random = (uint32_t)std::random_device()();
    id = random % 0x7fffffff + 1;
    name = objectName(id);
    atexit([] { shm_unlink(name.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    uint8_t flags = input.byte();
    unsigned reader = flags & 3;
    uint32_t width = input.byte() % 16 + 1, height = input.byte() % 16 + 1;
    uint8_t header[kHeaderSize];
    validHeader(header, width, height);
    if (flags & 4) {
        std::string_view raw = input.bytes(kHeaderSize);
        memcpy(header, raw.data(), raw.size());
    }
    int64_t objectSize = (int64_t)(kHeaderSize + 4 * width * height) + 4 * (int8_t)input.byte();
    objectSize = std::max<int64_t>(objectSize, 0);
    Change change = (Change)(((flags >> 3) & 7) % kChanges);
    uint8_t argument[2] = {input.byte(), input.byte()};
    std::string pixels = input.rest();

    int fd = makeObject(header, (size_t)objectSize, pixels);
    QelIoSurfaceRef opened = QelIoSurfaceLookup(id);
    if (opened) {
        QEL_FUZZ_CHECK(QelIoSurface_getBytesPerRow(opened) == 4 * QelIoSurface_getWidth(opened));
        QEL_FUZZ_CHECK(kHeaderSize + (size_t)QelIoSurface_getBytesPerRow(opened) * QelIoSurface_getHeight(opened) <=
                       (size_t)objectSize);
    }

    switch (change) {
    case Change::None:
        break;
    case Change::HeaderByte:
        pwrite(fd, &argument[1], 1, argument[0] % kHeaderSize);
        break;
    case Change::Grow:
        ftruncate(fd, objectSize + 4 * (argument[0] + 1));
        break;
    case Change::Replace: {
        uint32_t newWidth = argument[0] % 16 + 1, newHeight = argument[1] % 16 + 1;
        validHeader(header, newWidth, newHeight);
        close(fd);
        fd = makeObject(header, kHeaderSize + 4 * newWidth * newHeight, pixels);
        break;
    }
    case Change::Publish: {
        uint8_t next = 2;
        pwrite(fd, &next, 1, kWriteSequenceOffset);
        pwrite(fd, &next, 1, kPublishSequenceOffset);
        break;
    }
    case Change::Truncate:
        ftruncate(fd, 4 * (off_t)(argument[0] | argument[1] << 8));
        break;
    case Change::TruncateRegrow:
        ftruncate(fd, kHeaderSize);
        ftruncate(fd, objectSize);
        break;
    }

    switch (reader) {
    case 0:
        // What a receiver does with the surface it opened: copy its rows. A copy from an
        // object that shrank under it fails instead of faulting.
        if (opened) {
            uint32_t rows = QelIoSurface_getHeight(opened), columns = QelIoSurface_getWidth(opened);
            std::string copy(rows * 4 * (size_t)columns, '\0');
            bool copied = QelIoSurface_copyPixels(opened, 0, rows, columns, (uint8_t *)copy.data());
            if (change != Change::Truncate && change != Change::TruncateRegrow)
                QEL_FUZZ_CHECK(copied);
            if (change == Change::None && pixels.size() >= copy.size())
                QEL_FUZZ_CHECK(memcmp(copy.data(), pixels.data(), copy.size()) == 0);
            QelIoSurfacePool_signal(opened);
        }
        break;
    case 1: {
        qel::runner::Frame frame;
        std::string error;
        if (qel::runner::readInterprocessImage(form(width, height), frame, error)) {
            QEL_FUZZ_CHECK(frame.width == width && frame.height == height);
            QEL_FUZZ_CHECK(frame.bgra.size() == 4 * (size_t)width * height);
        } else {
            QEL_FUZZ_CHECK(!error.empty());
        }
        break;
    }
    case 2: {
        QelImage image = QelImage_makeFromString(form(width, height).c_str());
        QelImage_retain(image);
        if (image)
            QEL_FUZZ_CHECK(image->pixelsWide == width && image->pixelsHigh == height);
        QelImage_release(image);
        break;
    }
    default:
        // A second lookup of the changed object: a mapping kept from the first must not be
        // handed out for an object that is no longer the one mapped.
        if (QelIoSurfaceRef again = QelIoSurfaceLookup(id)) {
            struct stat status;
            QEL_FUZZ_CHECK(fstat(fd, &status) == 0);
            QEL_FUZZ_CHECK(kHeaderSize + (size_t)QelIoSurface_getBytesPerRow(again) * QelIoSurface_getHeight(again) <=
                           (size_t)status.st_size);
            QelIoSurface_release(again);
        }
        break;
    }

    QelIoSurface_release(opened);
    close(fd);
    shm_unlink(name.c_str());
    return 0;
}
