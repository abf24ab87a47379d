#pragma once

#include "tools/runner/QelRunDeflate.h"
#include "tools/runner/QelSurfaceImage.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel::runner {

// Frames as 8-bit RGBA PNG files, top row first, compressed for speed: each row filtered
// against the one above (PNG's "up" filter: rendered pictures change little from row to row,
// which it turns into runs of small numbers, and flat or evenly changing areas into runs of
// equal pixels), then deflated as literals and runs of repeated pixels (RunDeflate). Lossless,
// and readable by any PNG reader.
//
// The pixels are read once: a band of rows at a time goes into a small buffer that stays in
// the cache, is filtered from there into a window of the filtered rows, which is compressed
// block by block as it fills (with its checksum); only the compressed file reaches memory.
// The buffers are kept from frame to frame, made (not zero-filled) when a larger frame comes.
class PngEncoder {
public:
    // The frame's file, valid until the next call; empty, with the reason, when the frame has
    // no pixels.
    std::span<const uint8_t> encode(const Frame &frame, std::string &error);
    // The file of the surface's image, read straight from its mapping (each band copied under
    // the receiver's guard); the surface is signalled as soon as every pixel is taken, and
    // then `taken` is called (when given). Empty, with the reason, when the object shrank or
    // was published again while it was read (torn).
    std::span<const uint8_t> encode(SurfaceImage &image, std::string &error,
                                    const std::function<void()> &taken = {});

private:
    // Reads `count` rows from `first` (0 is the bottom row) into `to`; false when it can't.
    using RowReader = std::function<bool(uint32_t first, uint32_t count, uint8_t *to)>;
    // Compresses the image's rows into the file buffer; false when a read failed.
    bool compress(uint32_t width, uint32_t height, const RowReader &read);
    // The file around the compressed stream: signature, header, chunks.
    std::span<const uint8_t> finish();

    RunDeflate deflate;
    std::unique_ptr<uint8_t[]> band, window, file;  // left uninitialised: every byte used is written first
    size_t bandCapacity = 0, windowCapacity = 0, fileCapacity = 0;
    uint32_t width = 0, height = 0;  // of the image compressed last
    size_t streamAt = 0, streamSize = 0;
};

// The frame as such a PNG file into `png`, with an encoder of its own.
bool encodePng(const Frame &frame, std::vector<uint8_t> &png, std::string &error);

}  // namespace qel::runner
