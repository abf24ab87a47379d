/*
 * Runs a float colour through two conversions to premultiplied 8-bit bytes, one that wraps
 * out-of-range products and one that clamps them, and compares both with the same table. The
 * helpers widen the bytes to int so that a failure prints numbers.
 */
#include "type/QelColorBytes.hh"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

std::vector<int> wrapped(QelColor color)
{
    uint8_t out[4];
    qelPremultipliedBgra8(color, out);
    return {out[0], out[1], out[2], out[3]};
}

std::vector<int> clamped(QelColor color)
{
    uint8_t out[4];
    qelPremultipliedBgra8Clamped(color, out);
    return {out[0], out[1], out[2], out[3]};
}

}  // namespace

TEST(ColorBytes, PremultipliedTruncatedProducts)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Bytes are expected in blue, green, red, alpha order. Red 2 gives 510, which wraps to 254 or
    // clamps to 255; red -0.01 gives -2.55, truncated to -2 and then wrapped to 254.
    const struct {
        const char *what;
        QelColor color;
        std::vector<int> wrapped, clamped;
    } cases[] = {
        {"opaque", {1, 0.5f, 0.25f, 1}, {63, 127, 255, 255}, {63, 127, 255, 255}},
        {"half-transparent red truncates 127.5", {1, 0, 0, 0.5f}, {0, 0, 127, 127}, {0, 0, 127, 127}},
        {"transparent", {1, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"above 1 wraps or clamps", {2, 0, 0, 1}, {0, 0, 254, 255}, {0, 0, 255, 255}},
        {"below 0 wraps or clamps", {-0.01f, 0, 0, 1}, {0, 0, 254, 255}, {0, 0, 0, 255}},
        {"NaN and infinities", {nan, inf, -inf, 1}, {0, 0, 0, 255}, {0, 255, 0, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wrapped(c.color), c.wrapped);
        EXPECT_EQ(clamped(c.color), c.clamped);
    }
}
