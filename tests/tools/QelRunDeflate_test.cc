// The run deflater's streams, inflated by zlib: the bytes given, whatever runs they hold.

#include "tools/runner/QelRunDeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<uint8_t> noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t &byte : bytes)
        byte = (uint8_t)random();
    return bytes;
}

// Bytes seen as often as the Fibonacci numbers, shuffled: a Huffman code of them is deeper
// than the 15 bits deflate allows, so the lengths must be cut down and still make a code.
std::vector<uint8_t> skewedCounts()
{
    std::vector<uint8_t> bytes;
    for (uint64_t symbol = 0, count = 1, next = 1; symbol < 26; ++symbol, count = std::exchange(next, count + next))
        bytes.insert(bytes.end(), count, (uint8_t)(7 * symbol + 1));
    std::shuffle(bytes.begin(), bytes.end(), std::mt19937(1));
    return bytes;
}

// Pixels repeated n times for every n from 1 to 700 (each run length and its extra bits, runs
// longer than one code, runs too short for one), each pixel unlike the one before.
std::vector<uint8_t> runsOfEveryLength()
{
    std::vector<uint8_t> bytes;
    for (unsigned n = 1; n <= 700; ++n)
        for (unsigned i = 0; i < n; ++i)
            bytes.insert(bytes.end(), {(uint8_t)n, (uint8_t)(n >> 8), 7, 255});
    return bytes;
}

}  // namespace

TEST(RunDeflate, ZlibInflatesItsStreamsToTheBytesGiven)
{
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"one byte", {42}},
        {"a run from the fifth byte", std::vector<uint8_t>(5, 9)},
        {"runs of every length", runsOfEveryLength()},
        {"one value over many blocks", std::vector<uint8_t>(1000000, 0)},
        {"noise over many blocks (literals only)", noise(400000, 1)},
        {"counts too skewed for 15-bit codes", skewedCounts()},
        {"a byte repeated with period 3 (no pixel runs)", [] {
             std::vector<uint8_t> bytes(3000);
             for (size_t i = 0; i < bytes.size(); ++i)
                 bytes[i] = (uint8_t)(i % 3);
             return bytes;
         }()},
    };
    qel::runner::RunDeflate deflate;  // one for all: its tokens are reused
    for (const auto &c : cases) {
        std::vector<uint8_t> stream(qel::runner::RunDeflate::bound(c.bytes.size()));
        size_t size = deflate.compress(c.bytes.data(), c.bytes.size(), stream.data());
        ASSERT_LE(size, stream.size()) << c.name;
        std::vector<uint8_t> inflated(c.bytes.size() + 1);
        uLongf inflatedSize = inflated.size();
        ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, stream.data(), size), Z_OK) << c.name;
        inflated.resize(inflatedSize);
        EXPECT_TRUE(inflated == c.bytes) << c.name;
    }
}
