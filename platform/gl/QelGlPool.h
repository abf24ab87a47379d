#pragma once

// The GL pool library: pooled textures and buffers. Its linked programs are in
// QelGlProgram.h; surfaces (the interprocess images) in platform/surface/.
//
// The `use` functions make GL calls and must run inside a QelGlContext_perform block
// (their context argument is the block's). Retain and release only keep books: they may be
// called anywhere, also outside perform and with other locks held; GL objects they free are
// deleted on the context soon after. Everything is thread-safe. A program that keeps a pooled
// texture or buffer counts its references with the retain and release below; of the library's
// makers, QelImage_make counts a reference of its own, and QelSubmesh_makeGl takes over one
// that the caller counted.
//
// The pools are bounded: idle textures and buffers are kept for reuse up to a byte cap
// (least recently released go first) and for at most 30 seconds.

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.h"

#include <stddef.h>
#include <stdint.h>

// The image record (type/QelImage.h). A texture's free callback receives a record whose
// leading fields are those of QelGlTextureRecord.
typedef struct _QelImage *QelImage;
typedef void (*QelGlTextureFreeCallback)(QelImage image);

// What a free callback is handed at a texture's last release: the leading fields of the image
// record, in its order, filled from the release and the first retain. Only these fields may
// be read through the QelImage the callback receives.
typedef struct QelGlTextureRecord {
    uint32_t glTextureName;
    uint32_t glInternalFormat;
    uint64_t glTextureTarget;
    uint64_t pixelsWide;
    uint64_t pixelsHigh;
    float scaleFactor;  // 1
    void *freeCallbackContext;
} QelGlTextureRecord;

// The buffer kinds of QelGlPool_use.
typedef enum QelGlPool_BufferKind {
    QelGlPool_ArrayBuffer = 0,
    QelGlPool_ElementArrayBuffer = 1,
} QelGlPool_BufferKind;

QEL_C_BEGIN

// --- Textures --------------------------------------------------------------------------------

// A GL_TEXTURE_2D texture of the internal format and size, with undefined content: an idle
// one of the same internal format and size, or a new one whose storage is allocated with
// `format` (and QelGlTexture_getType(format)) as the pixel layout, which llvmpipe keeps it in
// (GL_BGRA for images that are read back as BGRA). Every texture handed out has
// GL_LINEAR minification and magnification filters and GL_CLAMP_TO_EDGE wrapping (S, T), and
// leaves the texture binding as it was. 0 when a size is 0 or above GL_MAX_TEXTURE_SIZE or the
// storage cannot be allocated (logged). The caller then retains it (QelGlTexture_retain).
GLuint QelGlTexturePool_use(QelGlContextObj context, GLenum internalFormat, unsigned short width,
                            unsigned short height, GLenum format);

// Counts a reference to a texture (any texture, pooled or not). The first retain of a texture
// sets its free callback (NULL: none) and the callback's context.
void QelGlTexture_retain(GLuint name, QelGlTextureFreeCallback freeCallback, void *freeCallbackContext);

// Drops a reference. At the last one a texture with a free callback is handed to it (with a
// QelGlTextureRecord); any other GL_TEXTURE_2D texture is kept for reuse by internal format and
// size, and a texture of another target is deleted.
void QelGlTexture_release(GLenum internalFormat, unsigned short width, unsigned short height, GLuint name,
                          GLenum target);

// The GL pixel type of 8-bit data in a format: GL_UNSIGNED_INT_8_8_8_8_REV for GL_BGRA,
// GL_UNSIGNED_SHORT_8_8_APPLE for GL_YCBCR_422_APPLE, GL_UNSIGNED_SHORT for GL_DEPTH_COMPONENT,
// GL_UNSIGNED_BYTE for the others.
GLenum QelGlTexture_getType(GLenum format);

// The channels of a format or internal format (4 for GL_BGRA and GL_RGBA16F_ARB, 3 for
// GL_RGB, 2 for GL_LUMINANCE_ALPHA and GL_YCBCR_422_APPLE, 1 for GL_LUMINANCE8 and
// GL_DEPTH_COMPONENT16); 4 for a format it does not know.
unsigned char QelGlTexture_getChannelCount(GLenum format);

// --- Buffers ---------------------------------------------------------------------------------

// A buffer object with storage of at least `size` bytes (content undefined): an idle one of
// the kind (an array buffer or an element array buffer) and up to twice the size, or a new one.
// Bindings are left as they were. 0 on failure (logged).
GLuint QelGlPool_use(QelGlContextObj context, int kind, unsigned long size);

// Counts a reference to a buffer that QelGlPool_use gave; gives one back. At the last release
// the buffer becomes idle. The location is the caller's, for messages about misuse. The name 0
// stands for no buffer (a mesh that was never uploaded holds it): its retains and releases do
// nothing, without a message.
void QelGlPool_retainF(GLuint name, const char *file, unsigned int line, const char *function);
void QelGlPool_releaseF(int kind, unsigned long size, GLuint name, const char *file, unsigned int line,
                        const char *function);
#define QelGlPool_retain(name) QelGlPool_retainF((name), __FILE__, __LINE__, __func__)
#define QelGlPool_release(kind, size, name) QelGlPool_releaseF((kind), (size), (name), __FILE__, __LINE__, __func__)

QEL_C_END
