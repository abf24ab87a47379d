#pragma once

// The renderer's shared GL objects, for the tests.

#include "library/QelImageRenderer.h"

namespace qel::renderer {

// The shared GL names, all 0 while they are not made (for tests).
struct SharedNames {
    GLuint framebuffer, vertexArray, quadBuffer;
};
SharedNames sharedNames();

}  // namespace qel::renderer

