#pragma once

// A zlib stream made for speed on filtered pixels: each byte is a literal, or belongs to a run
// that repeats the 4 bytes before it (one RGBA pixel: what PNG's filters leave of flat and
// smoothly changing areas), coded with a Huffman code of its own every 128 KB. No other
// matches are looked for, so it costs about one pass over the bytes; any inflater reads it.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace qel::runner {

class RunDeflate {
public:
    // The most bytes compress() writes for `size` bytes.
    static size_t bound(size_t size);

    // Writes the zlib stream of the `size` bytes at `data` to `out`, which holds bound(size)
    // bytes; returns the stream's length.
    size_t compress(const uint8_t *data, size_t size, uint8_t *out);

private:
    std::vector<uint16_t> tokens;  // of a block: a literal byte, or 256 + a run's length
};

}  // namespace qel::runner
