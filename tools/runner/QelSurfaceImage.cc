/*
 * Finds the surface named by an interprocess form, copies its pixels and tells a whole copy from a
 * torn one. Opening records the publish sequence, rows are copied after that, and the sequence is
 * checked again once the last row is out. Signalling must come last, since it lets the owner write
 * the surface again. One object holds the reference to the surface, and moving hands it on.
 */
#include "tools/runner/QelSurfaceImage.h"

#include <json-c/json.h>

#include <memory>
#include <utility>

namespace qel::runner {

namespace {

// A member of the form that is an integer in [1, max].
bool sizeMember(json_object *form, const char *name, int64_t max, int64_t &value)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(form, name, &member) || !json_object_is_type(member, json_type_int))
        return false;
    // A number past the 64-bit range comes back from json-c as the nearest limit, so the range
    // test still refuses it.
    value = json_object_get_int64(member);
    return value >= 1 && value <= max;
}

}  // namespace

std::optional<SurfaceImage> SurfaceImage::open(const std::string &json, std::string &error)
{
    std::unique_ptr<json_object, decltype(&json_object_put)> form(json_tokener_parse(json.c_str()), json_object_put);
    // The parser gives a null pointer both for the text "null" and for text it can't parse, so the
    // error is chosen from the text itself.
    if (!form || !json_object_is_type(form.get(), json_type_object)) {
        error = json == "null" ? "there is no image" : "the image's form is not an object: " + json;
        return std::nullopt;
    }
    int64_t id = 0, width = 0, height = 0;
    if (!sizeMember(form.get(), "ioSurface", INT32_MAX, id) || !sizeMember(form.get(), "pixelsWide", 65535, width) ||
        !sizeMember(form.get(), "pixelsHigh", 65535, height)) {
        error = "the image's form names no surface and size: " + json;
        return std::nullopt;
    }
    SurfaceImage image;
    image.surfaceId = (uint32_t)id;
    image.surface = QelIoSurfaceLookup((uint32_t)id);
    if (!image.surface) {
        error = "surface " + std::to_string(id) + " can't be opened";
        return std::nullopt;
    }
    // From here on `image` owns the surface, so an early return releases it through the
    // destructor.
    if (QelIoSurface_getWidth(image.surface) != (uint32_t)width ||
        QelIoSurface_getHeight(image.surface) != (uint32_t)height) {
        error = "surface " + std::to_string(id) + " is not " + std::to_string(width) + "x" + std::to_string(height);
        return std::nullopt;
    }
    image.pixelsWide = (uint32_t)width;
    image.pixelsHigh = (uint32_t)height;
    // A write under way doesn't make the opening fail: it is kept in wholeAtOpen, and unchanged()
    // reports it later.
    image.wholeAtOpen = QelIoSurface_beginRead(image.surface, &image.published);
    return image;
}

SurfaceImage::SurfaceImage(SurfaceImage &&other) noexcept
    : surface(std::exchange(other.surface, nullptr)), surfaceId(other.surfaceId), pixelsWide(other.pixelsWide),
      pixelsHigh(other.pixelsHigh), published(other.published), wholeAtOpen(other.wholeAtOpen)
{
}

SurfaceImage &SurfaceImage::operator=(SurfaceImage &&other) noexcept
{
    // Without this test, assigning an object to itself would release its surface and then go on
    // using it.
    if (this != &other) {
        QelIoSurface_release(surface);
        surface = std::exchange(other.surface, nullptr);
        surfaceId = other.surfaceId;
        pixelsWide = other.pixelsWide;
        pixelsHigh = other.pixelsHigh;
        published = other.published;
        wholeAtOpen = other.wholeAtOpen;
    }
    return *this;
}

SurfaceImage::~SurfaceImage()
{
    QelIoSurface_release(surface);
}

bool SurfaceImage::copyRows(uint32_t first, uint32_t count, uint8_t *to) const
{
    return QelIoSurface_copyPixels(surface, first, count, pixelsWide, to);
}

bool SurfaceImage::unchanged() const
{
    return wholeAtOpen && QelIoSurface_endRead(surface, published);
}

void SurfaceImage::signal()
{
    QelIoSurfacePool_signal(surface);
}

std::string SurfaceImage::tornReason() const
{
    return "surface " + std::to_string(surfaceId) + " changed while it was read";
}

bool SurfaceImage::read(Frame &frame, std::string &error)
{
    // The copy fails, rather than this process, when the owner shrinks the object under it.
    frame.width = pixelsWide;
    frame.height = pixelsHigh;
    // The cast keeps the product out of 32 bits, where 4 x 32768 x 32768 would wrap to 0.
    frame.bgra.resize(4 * (size_t)frame.width * frame.height);
    bool copied = copyRows(0, frame.height, frame.bgra.data()) && unchanged();
    if (!copied)
        error = tornReason();
    // Signalled after a torn copy too, so that the owner isn't left waiting, and only once
    // unchanged() has been asked.
    signal();
    return copied;
}

bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error)
{
    std::optional<SurfaceImage> image = SurfaceImage::open(json, error);
    return image && image->read(frame, error);
}

}  // namespace qel::runner
