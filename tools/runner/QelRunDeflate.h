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
    // The bytes of data each block codes (the last one fewer).
    static constexpr size_t kBlockBytes = 128 * 1024;

    // The most bytes compress() writes for `size` bytes.
    static size_t bound(size_t size);

    // Writes the zlib stream of the `size` bytes at `data` to `out`, which holds bound(size)
    // bytes; returns the stream's length.
    size_t compress(const uint8_t *data, size_t size, uint8_t *out);

    // The same stream written block by block, for data made as it is compressed: begin(),
    // then block() for each kBlockBytes of the data in turn (the last with what is left), then
    // end(), which gives the stream's length. A block is coded from its own bytes and the 4
    // before it, which must be readable at `data - 4` for every block but the first.
    void begin(uint8_t *out);
    void block(const uint8_t *data, size_t size, bool last);
    size_t end();

private:
    std::vector<uint16_t> tokens;  // of a block: a literal byte, or 256 + a run's length
    uint8_t *stream = nullptr;     // of begin()
    size_t streamBytes = 0;        // the bytes of the stream written (whole ones)
    uint64_t bits = 0;             // bits not written yet, and how many
    unsigned pending = 0;
    size_t position = 0;           // of the next block in the data
    uint32_t adler = 1;            // of the data so far
};

}  // namespace qel::runner
