#pragma once

// The image record's limits, for the library's own code.

#include "type/QelImage.h"

#include <stdint.h>

namespace qel::image {
// The largest side an image may have: the texture pool's 16-bit sizes (65535) and the GL
// context's GL_MAX_TEXTURE_SIZE.
uint32_t largestSide();
}  // namespace qel::image

