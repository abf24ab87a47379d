#include "tools/runner/QelPngEncoder.h"

#include <libdeflate.h>

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace qel::runner {

namespace {

// PNG's chunks: a big-endian length, four letters, the data, and the CRC-32 of the letters and
// the data.
void putBigEndian(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// A chunk's CRC-32, of its type and data: `chunk` points at its type.
uint32_t chunkCrc(const uint8_t *chunk, size_t dataSize)
{
    return libdeflate_crc32(0, chunk, 4 + dataSize);
}

// A row of BGRA pixels as RGBA bytes less the bytes of the row above (PNG's "up" filter, its
// arithmetic modulo 256 byte by byte, which commutes with reordering the bytes of a pixel),
// or as they are without `above`. The pass runs over every pixel of every frame beside the
// program's drawing, so it goes 16 bytes at a time: the subtraction, then blue and red swapped
// in each 32-bit pixel by shifts.
void filterRow(const uint8_t *row, const uint8_t *above, size_t pixels, uint8_t *out)
{
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i greenAlpha = _mm_set1_epi32((int)0xff00ff00), low = _mm_set1_epi32(0xff);
    for (; x + 4 <= pixels; x += 4) {
        __m128i bgra = _mm_loadu_si128((const __m128i *)(row + 4 * x));
        if (above)
            bgra = _mm_sub_epi8(bgra, _mm_loadu_si128((const __m128i *)(above + 4 * x)));
        __m128i rgba = _mm_or_si128(_mm_and_si128(bgra, greenAlpha),
                                    _mm_or_si128(_mm_slli_epi32(_mm_and_si128(bgra, low), 16),
                                                 _mm_and_si128(_mm_srli_epi32(bgra, 16), low)));
        _mm_storeu_si128((__m128i *)(out + 4 * x), rgba);
    }
#endif
    for (; x < pixels; ++x) {
        const uint8_t *p = row + 4 * x;
        uint8_t *o = out + 4 * x;
        if (above) {
            const uint8_t *q = above + 4 * x;
            o[0] = (uint8_t)(p[2] - q[2]);
            o[1] = (uint8_t)(p[1] - q[1]);
            o[2] = (uint8_t)(p[0] - q[0]);
            o[3] = (uint8_t)(p[3] - q[3]);
        } else {
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
            o[3] = p[3];
        }
    }
}

// The longest IDAT chunk written; the compressed pixels go into as many as they need.
constexpr size_t kMaxChunkBytes = (size_t)1 << 30;
// Where the first IDAT chunk starts: after the signature and the IHDR chunk.
constexpr size_t kHeaderEnd = 8 + 25;

}  // namespace

namespace {

// The bytes of pixel rows the encoder reads at a time: a band that stays in the cache between
// its read and its filtering.
constexpr size_t kBandBytes = 128 * 1024;

// Makes `buffer` hold at least `size` bytes, uninitialised (the old one goes first).
void reserve(std::unique_ptr<uint8_t[]> &buffer, size_t &capacity, size_t size)
{
    if (capacity >= size)
        return;
    buffer.reset();
    buffer.reset(new uint8_t[size]);
    capacity = size;
}

}  // namespace

bool PngEncoder::compress(uint32_t imageWidth, uint32_t imageHeight, const RowReader &read)
{
    width = imageWidth;
    height = imageHeight;
    const size_t rowBytes = 4 * (size_t)width, lineBytes = rowBytes + 1, filteredSize = lineBytes * height;
    // The file: signature, IHDR, the zlib stream in IDAT chunks of at most kMaxChunkBytes,
    // IEND. The stream is compressed far enough in for the chunk headers that go between its
    // pieces, which then move down into place (in the common case of one piece, nothing moves).
    size_t streamBound = RunDeflate::bound(filteredSize), pieces = streamBound / kMaxChunkBytes + 1;
    streamAt = kHeaderEnd + 12 * (pieces - 1) + 8;
    reserve(file, fileCapacity, streamAt + streamBound + 4 + 12);
    // The band: pixel rows bottom first, then the row above its top row (the lowest row of the
    // band before). The window: the filtered rows of the block being compressed, from the 4
    // bytes before it, and at most one line more.
    const uint32_t bandRows = (uint32_t)std::clamp<size_t>(kBandBytes / rowBytes, 1, height);
    reserve(band, bandCapacity, (bandRows + 1) * rowBytes);
    reserve(window, windowCapacity, RunDeflate::kBlockBytes + 4 + 2 * lineBytes);

    // The rows top first (the image's last row), each after its filter type byte: "none" for
    // the first, "up" for the others.
    deflate.begin(file.get() + streamAt);
    uint32_t nextLine = 0, bandFirst = height;  // the band holds rows bandFirst and up
    size_t windowStart = 0, windowEnd = 0;      // the window holds these bytes of the filtered rows
    for (size_t blockAt = 0; blockAt < filteredSize; blockAt += RunDeflate::kBlockBytes) {
        size_t blockEnd = std::min(filteredSize, blockAt + RunDeflate::kBlockBytes);
        size_t keep = blockAt >= 4 ? blockAt - 4 : 0;
        memmove(window.get(), window.get() + (keep - windowStart), windowEnd - keep);
        windowStart = keep;
        for (; windowEnd < blockEnd; windowEnd += lineBytes, ++nextLine) {
            uint32_t row = height - 1 - nextLine;
            if (row < bandFirst) {
                uint32_t count = std::min(bandRows, bandFirst), first = bandFirst - count;
                if (bandFirst < height)
                    memcpy(band.get() + count * rowBytes, band.get(), rowBytes);
                if (!read(first, count, band.get()))
                    return false;
                bandFirst = first;
            }
            const uint8_t *pixels = band.get() + (row - bandFirst) * rowBytes;
            uint8_t *line = window.get() + (windowEnd - windowStart);
            line[0] = nextLine == 0 ? 0 : 2;
            filterRow(pixels, nextLine == 0 ? nullptr : pixels + rowBytes, width, line + 1);
        }
        deflate.block(window.get() + (blockAt - windowStart), blockEnd - blockAt, blockEnd == filteredSize);
    }
    streamSize = deflate.end();
    return true;
}

std::span<const uint8_t> PngEncoder::finish()
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t *out = file.get();
    memcpy(out, signature, 8);
    // 8 bits per sample, RGBA, deflate, adaptive filtering, no interlace.
    uint8_t *header = out + 8;
    putBigEndian(header, 13);
    memcpy(header + 4, "IHDR", 4);
    putBigEndian(header + 8, width);
    putBigEndian(header + 12, height);
    const uint8_t rest[5] = {8, 6, 0, 0, 0};
    memcpy(header + 16, rest, 5);
    putBigEndian(header + 21, chunkCrc(header + 4, 13));

    size_t at = kHeaderEnd;
    for (size_t piece = 0; piece * kMaxChunkBytes < streamSize; ++piece) {
        size_t size = std::min(kMaxChunkBytes, streamSize - piece * kMaxChunkBytes);
        putBigEndian(out + at, (uint32_t)size);
        memcpy(out + at + 4, "IDAT", 4);
        const uint8_t *from = out + streamAt + piece * kMaxChunkBytes;
        if (from != out + at + 8)
            memmove(out + at + 8, from, size);
        putBigEndian(out + at + 8 + size, chunkCrc(out + at + 4, size));
        at += 12 + size;
    }
    putBigEndian(out + at, 0);
    memcpy(out + at + 4, "IEND", 4);
    putBigEndian(out + at + 8, chunkCrc(out + at + 4, 0));
    return {out, at + 12};
}

std::span<const uint8_t> PngEncoder::encode(const Frame &frame, std::string &error)
{
    if (frame.width == 0 || frame.height == 0 || frame.bgra.size() != 4 * (size_t)frame.width * frame.height) {
        error = "the frame has no pixels";
        return {};
    }
    size_t rowBytes = 4 * (size_t)frame.width;
    compress(frame.width, frame.height, [&](uint32_t first, uint32_t count, uint8_t *to) {
        memcpy(to, frame.bgra.data() + first * rowBytes, count * rowBytes);
        return true;
    });
    return finish();
}

std::span<const uint8_t> PngEncoder::encode(SurfaceImage &image, std::string &error,
                                            const std::function<void()> &taken)
{
    // Every read fails, rather than this process, when the owner shrinks the object under it.
    bool whole = compress(image.width(), image.height(), [&](uint32_t first, uint32_t count, uint8_t *to) {
                     return image.copyRows(first, count, to);
                 }) &&
                 image.unchanged();
    image.signal();
    if (taken)
        taken();
    if (!whole) {
        error = image.tornReason();
        return {};
    }
    return finish();
}

bool encodePng(const Frame &frame, std::vector<uint8_t> &out, std::string &error)
{
    PngEncoder encoder;
    std::span<const uint8_t> encoded = encoder.encode(frame, error);
    out.assign(encoded.begin(), encoded.end());
    return !encoded.empty();
}

}  // namespace qel::runner
