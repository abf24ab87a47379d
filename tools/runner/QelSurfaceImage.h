#pragma once

// The image the program publishes, seen from its runner: the shared-memory surface that an
// interprocess form names, opened with the library's receiver (built into the runner client
// without GL), which checks it before reading, and the pixels copied from it.

#include "platform/surface/QelIoSurfaceReceiver.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace qel::runner {

// The largest side of an image the program makes here: its images are GL textures of Mesa's
// llvmpipe, whose GL_MAX_TEXTURE_SIZE is 16384 (the program refuses a larger side).
constexpr int64_t kLargestImageSide = 16384;

// An 8-bit BGRA image, its bottom row first (as surfaces and GL hold images).
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgra;

    // The bytes of the pixel x from the left, y from the bottom.
    const uint8_t *pixel(uint32_t x, uint32_t y) const { return bgra.data() + 4 * ((size_t)y * width + x); }
};

// The surface that an interprocess form ({"ioSurface", "pixelsWide", "pixelsHigh",
// "scaleFactor"}) names, opened for reading with the library's receiver (which checks the
// object before anything is read) and its size checked against the form. The owner may
// take the surface back to write it again once it is signalled or has waited long enough for
// it: pixels read while it was being written (from its opening on, or already when it was
// opened) are torn, which unchanged() tells afterwards. Every read survives the owner
// shrinking the object under it (the read fails). The surface is released with the object.
class SurfaceImage {
public:
    // Nothing, with the reason in `error`, for "null", a form that is not one, a surface that
    // can't be opened or one of another size than the form's.
    static std::optional<SurfaceImage> open(const std::string &json, std::string &error);

    SurfaceImage(SurfaceImage &&other) noexcept;
    SurfaceImage &operator=(SurfaceImage &&other) noexcept;
    ~SurfaceImage();

    uint32_t width() const { return pixelsWide; }
    uint32_t height() const { return pixelsHigh; }
    // Copies `count` rows from `first` (0 is the bottom row) into `to` (4 x width bytes a row).
    // False when the object shrank under the copy.
    bool copyRows(uint32_t first, uint32_t count, uint8_t *to) const;
    // Whether the pixels were whole when the surface was opened and the owner has not taken it
    // back to write them since: then every row copied in between is of that one publication.
    bool unchanged() const;
    // Tells the owner that this process is done with the pixels, so that it may use the surface
    // again.
    void signal();
    // "surface N changed while it was read".
    std::string tornReason() const;
    // Copies the pixels into `frame` (whose buffer is reused) and signals the surface. False,
    // with the reason, when they changed while they were copied.
    bool read(Frame &frame, std::string &error);

private:
    SurfaceImage() = default;
    QelIoSurfaceRef surface = nullptr;
    uint32_t surfaceId = 0, pixelsWide = 0, pixelsHigh = 0;
    uint64_t published = 0;  // the publish sequence when it was opened
    bool wholeAtOpen = false;  // no write was under way then
};

// The image that an interprocess form names, copied into `frame` (whose buffer is reused): the
// surface is opened, its pixels copied and the surface signalled, so that its owner may use it
// again. False, with the reason in `error`, as for SurfaceImage::open, or when the pixels
// changed while they were copied.
bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error);

}  // namespace qel::runner
