#include "tools/runner/QelRunDeflate.h"

#include <libdeflate.h>

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>

namespace qel::runner {

namespace {

constexpr unsigned kMinRun = 3, kMaxRun = 258;
constexpr unsigned kLiteralLengthSymbols = 286;  // 0-255 literals, 256 the block's end, 257-285 lengths
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMaxBits = 15, kMaxCodeLengthBits = 7;
// Distance codes: 0 (distance 1, never used) and 3 (distance 4) get one bit each, so that the
// code is complete; distance 4 is sent as the bit 1.
constexpr unsigned kDistanceCodes = 4;
constexpr uint8_t kDistanceLengths[kDistanceCodes] = {1, 0, 0, 1};
constexpr uint16_t kPixelDistanceCode = 1;

struct LengthCode {
    uint16_t symbol;
    uint8_t extraBits;
    uint16_t extra;
};

// The literal/length symbol of each run length, 3 to 258, with its extra bits.
const std::array<LengthCode, kMaxRun + 1> &lengthCodes()
{
    static const std::array<LengthCode, kMaxRun + 1> table = [] {
        static const uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t extraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        std::array<LengthCode, kMaxRun + 1> codes = {};
        for (unsigned code = 0; code < 29; ++code) {
            unsigned last = code == 28 ? kMaxRun : base[code + 1] - 1u;
            for (unsigned length = base[code]; length <= last; ++length)
                codes[length] = {(uint16_t)(257 + code), extraBits[code], (uint16_t)(length - base[code])};
        }
        return codes;
    }();
    return table;
}

// Bits from the least significant on, as deflate packs them; it starts with the bits a
// writer before it left and leaves its own for the next (take()).
class BitWriter {
public:
    BitWriter(uint8_t *out, uint64_t bits, unsigned pending) : out(out), bits(bits), pending(pending) {}

    void put(uint32_t value, unsigned count)  // count <= 32, value < 2^count
    {
        bits |= (uint64_t)value << pending;
        pending += count;
        if (pending >= 32) {
            for (int i = 0; i < 4; ++i)
                out[i] = (uint8_t)(bits >> (8 * i));
            out += 4;
            bits >>= 32;
            pending -= 32;
        }
    }

    // The first byte after the last bit.
    uint8_t *finish()
    {
        for (; pending > 0; pending = pending > 8 ? pending - 8 : 0, bits >>= 8)
            *out++ = (uint8_t)bits;
        return out;
    }

    // Where the next whole bytes go, and the bits not written yet.
    uint8_t *take(uint64_t &leftBits, unsigned &leftPending) const
    {
        leftBits = bits;
        leftPending = pending;
        return out;
    }

private:
    uint8_t *out;
    uint64_t bits = 0;
    unsigned pending = 0;
};

// Huffman code lengths of at most maxBits for symbols seen counts[s] times (0: no code), at
// least two symbols coded so that the code is complete.
void codeLengths(const uint32_t *counts, unsigned symbols, unsigned maxBits, uint8_t *lengths)
{
    std::fill(lengths, lengths + symbols, 0);
    std::vector<unsigned> used;
    for (unsigned s = 0; s < symbols; ++s)
        if (counts[s])
            used.push_back(s);
    for (unsigned s = 0; used.size() < 2; ++s)
        if (!counts[s])
            used.push_back(s);
    std::stable_sort(used.begin(), used.end(), [&](unsigned a, unsigned b) { return counts[a] < counts[b]; });

    // The tree from two queues, the leaves in ascending order and the inner nodes as they are
    // made (each no lighter than the one before); then each node's depth.
    size_t leaves = used.size(), nodes = 2 * leaves - 1;
    std::vector<uint64_t> weight(nodes);
    std::vector<size_t> parent(nodes);
    for (size_t i = 0; i < leaves; ++i)
        weight[i] = counts[used[i]];
    size_t nextLeaf = 0, nextInner = leaves;
    for (size_t made = leaves; made < nodes; ++made) {
        auto take = [&] {
            if (nextLeaf < leaves && (nextInner >= made || weight[nextLeaf] <= weight[nextInner]))
                return nextLeaf++;
            return nextInner++;
        };
        size_t a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = made;
    }
    std::vector<unsigned> depth(nodes, 0);
    std::vector<unsigned> perLength(std::max<size_t>(maxBits, leaves) + 1, 0);
    for (size_t i = nodes - 1; i-- > 0;)
        depth[i] = depth[parent[i]] + 1;
    for (size_t i = 0; i < leaves; ++i)
        ++perLength[depth[i]];

    // Codes longer than maxBits are shortened to it; then codes of maxBits are taken away, each
    // time splitting a shorter code in two, until the lengths fit a code again.
    uint64_t total = 0;
    for (size_t length = maxBits + 1; length < perLength.size(); ++length) {
        perLength[maxBits] += perLength[length];
        perLength[length] = 0;
    }
    for (unsigned length = 1; length <= maxBits; ++length)
        total += (uint64_t)perLength[length] << (maxBits - length);
    for (; total > (uint64_t)1 << maxBits; --total) {
        --perLength[maxBits];
        for (unsigned length = maxBits - 1; length > 0; --length)
            if (perLength[length]) {
                --perLength[length];
                perLength[length + 1] += 2;
                break;
            }
    }
    // The shortest codes to the symbols seen most.
    size_t next = leaves;
    for (unsigned length = 1; length <= maxBits; ++length)
        for (unsigned n = perLength[length]; n > 0; --n)
            lengths[used[--next]] = (uint8_t)length;
}

// Canonical codes of the lengths, their bits reversed as deflate sends them.
void canonicalCodes(const uint8_t *lengths, unsigned symbols, uint16_t *codes)
{
    unsigned perLength[kMaxBits + 1] = {}, next[kMaxBits + 1] = {};
    for (unsigned s = 0; s < symbols; ++s)
        ++perLength[lengths[s]];
    perLength[0] = 0;
    for (unsigned length = 1, code = 0; length <= kMaxBits; ++length) {
        code = (code + perLength[length - 1]) << 1;
        next[length] = code;
    }
    for (unsigned s = 0; s < symbols; ++s) {
        unsigned length = lengths[s], code = length ? next[length]++ : 0, reversed = 0;
        for (unsigned bit = 0; bit < length; ++bit)
            reversed |= ((code >> bit) & 1) << (length - 1 - bit);
        codes[s] = (uint16_t)reversed;
    }
}

// One block with a Huffman code of its own ("dynamic"): the code lengths, themselves coded,
// then the tokens and the end of the block. `counts` holds how often each literal/length
// symbol stands in the tokens.
void writeBlock(BitWriter &writer, const std::vector<uint16_t> &tokens, uint32_t *counts, bool last)
{
    const auto &runCodes = lengthCodes();
    counts[kEndOfBlock] = 1;
    uint8_t lengths[kLiteralLengthSymbols];
    codeLengths(counts, kLiteralLengthSymbols, kMaxBits, lengths);
    uint16_t codes[kLiteralLengthSymbols];
    canonicalCodes(lengths, kLiteralLengthSymbols, codes);
    unsigned literalLengthCount = kLiteralLengthSymbols;
    while (literalLengthCount > 257 && lengths[literalLengthCount - 1] == 0)
        --literalLengthCount;
    // The lengths sent: the literal/length ones, then the distance ones.
    uint8_t sent[kLiteralLengthSymbols + kDistanceCodes];
    memcpy(sent, lengths, literalLengthCount);
    memcpy(sent + literalLengthCount, kDistanceLengths, kDistanceCodes);
    unsigned sentCount = literalLengthCount + kDistanceCodes;

    // The code lengths, 0 to 15 each sent as itself.
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t lengthCounts[19] = {};
    for (unsigned i = 0; i < sentCount; ++i)
        ++lengthCounts[sent[i]];
    uint8_t lengthLengths[19];
    codeLengths(lengthCounts, 19, kMaxCodeLengthBits, lengthLengths);
    uint16_t lengthCodesOfLengths[19];
    canonicalCodes(lengthLengths, 19, lengthCodesOfLengths);
    unsigned orderCount = 19;
    while (orderCount > 4 && lengthLengths[order[orderCount - 1]] == 0)
        --orderCount;

    writer.put(last ? 1 : 0, 1);
    writer.put(2, 2);
    writer.put(literalLengthCount - 257, 5);
    writer.put(kDistanceCodes - 1, 5);
    writer.put(orderCount - 4, 4);
    for (unsigned i = 0; i < orderCount; ++i)
        writer.put(lengthLengths[order[i]], 3);
    for (unsigned i = 0; i < sentCount; ++i)
        writer.put(lengthCodesOfLengths[sent[i]], lengthLengths[sent[i]]);

    for (uint16_t token : tokens) {
        if (token < 256) {
            writer.put(codes[token], lengths[token]);
            continue;
        }
        const LengthCode &run = runCodes[token - 256];
        writer.put(codes[run.symbol], lengths[run.symbol]);
        if (run.extraBits)
            writer.put(run.extra, run.extraBits);
        writer.put(kPixelDistanceCode, 1);
    }
    writer.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
}

uint64_t load64(const uint8_t *at)
{
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// How many bytes from `at` on (before `end`) equal the bytes 4 before them.
size_t runAt(const uint8_t *data, size_t at, size_t end)
{
    size_t i = at;
#if defined(__SSE2__)
    // 16 bytes at a time: most of a rendered picture's filtered rows are runs.
    for (; i + 16 <= end; i += 16) {
        __m128i bytes = _mm_loadu_si128((const __m128i *)(data + i));
        __m128i before = _mm_loadu_si128((const __m128i *)(data + i - 4));
        unsigned equal = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, before));
        if (equal != 0xffff)
            return i - at + (size_t)std::countr_zero(~equal);
    }
#endif
    for (; i + 8 <= end; i += 8) {
        uint64_t differ = load64(data + i) ^ load64(data + i - 4);
        if (differ) {
            // The first differing byte: the lowest in memory (loads are little-endian here).
            if constexpr (std::endian::native == std::endian::little)
                return i - at + (size_t)std::countr_zero(differ) / 8;
            else
                break;
        }
    }
    while (i < end && data[i] == data[i - 4])
        ++i;
    return i - at;
}

}  // namespace

size_t RunDeflate::bound(size_t size)
{
    // A token codes at least one byte in at most 15 + 5 + 1 bits; a block's header takes at most
    // 17 + 19 x 3 + 290 x 7 bits. Then the zlib header and checksum.
    return 2 + 2 * size + (size / kBlockBytes + 1) * 300 + 8 + 4;
}

size_t RunDeflate::compress(const uint8_t *data, size_t size, uint8_t *out)
{
    begin(out);
    for (size_t at = 0; at < size; at += kBlockBytes)
        block(data + at, std::min(kBlockBytes, size - at), at + kBlockBytes >= size);
    return end();
}

void RunDeflate::begin(uint8_t *out)
{
    out[0] = 0x78;  // deflate, 32 KB window
    out[1] = 0x01;  // no dictionary, fastest; (0x78 << 8 | 0x01) is a multiple of 31
    stream = out;
    streamBytes = 2;
    bits = 0;
    pending = 0;
    position = 0;
    adler = 1;
    tokens.reserve(kBlockBytes);
}

void RunDeflate::block(const uint8_t *data, size_t size, bool last)
{
    BitWriter writer(stream + streamBytes, bits, pending);
    const auto &runCodes = lengthCodes();
    tokens.clear();
    uint32_t counts[kLiteralLengthSymbols] = {};
    // `at` counts from the block's start; the first 4 bytes of the data have none before them.
    size_t at = 0, end = size;
    auto literals = [&](size_t count) {
        for (; count > 0; --count) {
            ++counts[data[at]];
            tokens.push_back(data[at++]);
        }
    };
    while (at < end) {
        if (position + at < 4) {
            literals(1);
            continue;
        }
        if (std::endian::native == std::endian::little && at + 8 <= end) {
            // Of the next 8 bytes, those equal to the ones 4 before; a run of 3 or more
            // starts at the first of 3 such in a row. Bytes before it are literals; with
            // none among the first 6, those 6 are. `equal` has the top bit of each equal byte.
            uint64_t differ = load64(data + at) ^ load64(data + at - 4);
            if (differ) {
                const uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
                uint64_t equal = ~(((differ & kLow7) + kLow7) | differ) & ~kLow7;
                uint64_t starts = equal & (equal >> 8) & (equal >> 16);
                size_t before = starts ? (size_t)std::countr_zero(starts) / 8 : 6;
                if (before > 0) {
                    literals(before);
                    continue;
                }
            }
        }
        size_t run = runAt(data, at, end);
        if (run < kMinRun) {
            // The bytes of a run too short to code, and the one that ends it: no run starts
            // among them.
            literals(std::min(run + 1, end - at));
            continue;
        }
        for (; run >= kMinRun; run -= std::min<size_t>(run, kMaxRun)) {
            size_t length = std::min<size_t>(run, kMaxRun);
            ++counts[runCodes[length].symbol];
            tokens.push_back((uint16_t)(256 + length));
            at += length;
        }
    }
    writeBlock(writer, tokens, counts, last);
    streamBytes = (size_t)(writer.take(bits, pending) - stream);
    // The block's checksum while its bytes are still in the cache.
    adler = libdeflate_adler32(adler, data, size);
    position += size;
}

size_t RunDeflate::end()
{
    BitWriter writer(stream + streamBytes, bits, pending);
    if (position == 0) {
        writer.put(1, 1);  // the last block, fixed codes, its end (seven 0 bits)
        writer.put(1, 2);
        writer.put(0, 7);
    }
    uint8_t *after = writer.finish();
    for (int i = 0; i < 4; ++i)
        *after++ = (uint8_t)(adler >> (24 - 8 * i));
    size_t length = (size_t)(after - stream);
    stream = nullptr;
    return length;
}

}  // namespace qel::runner
