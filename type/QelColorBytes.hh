#pragma once

// Colours as 8-bit BGRA texels, premultiplied by their alpha, as the gradient strips of the
// gradient shaders and of the colour mapping hold them (C++ only). Each byte comes from a
// single-precision product (channel × alpha × 255, and alpha × 255) truncated toward zero,
// so half-transparent full red gives the red byte 127, not 128.

#include "type/QelColor.h"
#include "type/QelInteger.h"

#include <stdint.h>

// The product truncated toward zero to an integer. NaN gives 0; a magnitude of 2^31 or more
// (an infinity included) gives ±2^31, which keeps the low 8 bits of every such float (all of
// them multiples of 256) and stays within range of any later clamp.
inline int64_t qelTruncatedTowardZero(float value)
{
    if (value != value)
        return 0;
    if (value >= 2147483648.0f)
        return 2147483648LL;
    if (value <= -2147483648.0f)
        return -2147483648LL;
    return (int64_t)value;
}

// Blue, green, red and alpha bytes: the low 8 bits of each truncated product (components are
// not clamped first, so 2 × 255 = 510 gives 254).
inline void qelPremultipliedBgra8(const QelColor &color, uint8_t out[4])
{
    out[0] = (uint8_t)(qelTruncatedTowardZero(color.b * color.a * 255.0f) & 0xff);
    out[1] = (uint8_t)(qelTruncatedTowardZero(color.g * color.a * 255.0f) & 0xff);
    out[2] = (uint8_t)(qelTruncatedTowardZero(color.r * color.a * 255.0f) & 0xff);
    out[3] = (uint8_t)(qelTruncatedTowardZero(color.a * 255.0f) & 0xff);
}

// The same bytes with each truncated product clamped to 0..255 instead.
inline void qelPremultipliedBgra8Clamped(const QelColor &color, uint8_t out[4])
{
    auto clamped = [](float product) { return (uint8_t)QelInteger_clamp(qelTruncatedTowardZero(product), 0, 255); };
    out[0] = clamped(color.b * color.a * 255.0f);
    out[1] = clamped(color.g * color.a * 255.0f);
    out[2] = clamped(color.r * color.a * 255.0f);
    out[3] = clamped(color.a * 255.0f);
}
