#pragma once

// The GL pool library's books and limits, and its textures outside the pool, for the
// library's own code and the tests.

#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlPool.h"

#include <stddef.h>
#include <stdint.h>

namespace qel::gl {

struct PoolStatistics {
    size_t idleTextures, idleTextureBytes;
    size_t idleBuffers, idleBufferBytes;
    size_t retainedTextures;  // textures with references
    size_t compiledShaders, linkedPrograms;  // cache entries, failures included (QelGlProgram.h)
};
PoolStatistics poolStatistics();

// The byte caps of idle textures and idle buffers (defaults 256 MiB and 32 MiB); trims at once.
void setPoolLimits(size_t idleTextureBytes, size_t idleBufferBytes);

// Bytes of one pixel of an internal format, as the pool counts them.
size_t bytesPerPixel(GLenum internalFormat);

// A new GL_TEXTURE_RECTANGLE texture outside the pool, of the internal format and size, with
// undefined content: its storage is allocated from BGRA pixels (GL_UNSIGNED_INT_8_8_8_8_REV),
// so llvmpipe keeps it in BGRA order and reads it back as fast as a copy. It has the pool's
// filters and wrapping, and the texture and pixel unpack buffer bindings are left as they
// were. 0 when the storage can't be had, with the GL error in `error`, for the caller to
// report (as it reports errors pending before the call). Call inside perform.
GLuint makeRectangleTexture(GLenum internalFormat, uint32_t width, uint32_t height, GLenum *error);

// Gives a GL_TEXTURE_2D texture that was taken from the pool, and never retained, back to it.
void giveBackToPool(GLuint texture, GLenum internalFormat, uint32_t width, uint32_t height);

}  // namespace qel::gl
