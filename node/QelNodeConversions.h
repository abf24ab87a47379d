#pragma once

// Conversions of port values that node classes hand to code with narrower types. A port's
// value may come from a runner's text, so it can be any value of its type; these keep
// every conversion defined.

#include "type/QelInteger.h"
#include "type/QelReal.h"
#include "type/QelTypeProtocol.hh"

#include <float.h>
#include <stdint.h>

// A pixel count from an integer port: a negative count is 0 and a count beyond 32 bits
// the largest 32-bit count (which no image can have), instead of its low 32 bits, which
// would turn 2^32 + 640 into 640 and -1 into 4294967295.
static inline uint32_t QelNode_pixelCount(QelInteger count)
{
    if (count < 0)
        return 0;
    if (count > (QelInteger)UINT32_MAX)
        return UINT32_MAX;
    return (uint32_t)count;
}

// A single-precision value (a shader uniform, a coordinate) from a real: a real beyond the
// float range, which has no float value, becomes the largest float of its sign; infinities
// and NaN stay what they are.
static inline float QelNode_float(QelReal value)
{
    return qel::type::floatOf(value);
}
