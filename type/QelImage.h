#pragma once

// QelImage: the port type of images. An image is a reference-counted record of one GL
// texture (its name, internal format, target and size); the pixels live in the texture, and
// CPU copies are read on demand and cached per pixel format (QelImage_getBuffer).
//
// Who owns the texture is fixed when the image is made:
// - QelImage_make: a texture of the GL pool (QelGlTexturePool_use). The image holds one
//   reference; at the last one the pool keeps the texture for reuse.
// - QelImage_makeClientOwned(...GlTextureRectangle): the client's texture. At the last
//   reference the pool calls the client's free callback (QelImage_deleteImage deletes it).
// - QelImage_makeFromBuffer(WithStride): a pool texture that the pixels are copied into; the
//   image also takes the buffer over and calls its free block when the image is freed.
//
// A new image holds no reference: whoever keeps it retains it (QelImage_retain) and lets it
// go (QelImage_release). The fields do not change once an image is handed out; read them,
// never write them (the JSON reader sets scaleFactor before it returns its image).
//
// Every function may be called from any thread. GL work runs in QelGlContext_perform blocks;
// none of these functions waits for another thread while it holds the GL context, so they may
// also be called from inside a perform block.
//
// The operations that render or compare pixels live beside the renderer: the value forms
// (in-process, interprocess and solid-colour JSON, and their receivers) in QelImageJson.h,
// solid-colour images, rendered copies and comparisons in QelImageComparisons.h.

#include "type/QelColor.h"
#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlPool.h"
#include "type/QelImageColorDepth.h"
#include "type/QelImageWrapMode.h"
#include "type/QelPoint2d.h"

#include <stdbool.h>
#include <stdint.h>

#include <atomic>
#include <functional>

// The CPU buffer cache of an image (QelImage.cc).
struct QelImageCpuCache;

// The image record. Its leading fields are those of QelGlTextureRecord, in the same order:
// the GL pool hands a client's free callback a record of only those fields.
struct _QelImage {
    uint32_t glTextureName;      // never 0
    uint32_t glInternalFormat;   // GL_RGBA, GL_RGBA16F_ARB, GL_LUMINANCE8, GL_DEPTH_COMPONENT...
    uint64_t glTextureTarget;    // GL_TEXTURE_2D, or GL_TEXTURE_RECTANGLE for client textures
    uint64_t pixelsWide;         // 1 to the largest texture side (and 65535)
    uint64_t pixelsHigh;         // likewise
    float scaleFactor;           // pixels per point; 1 unless the JSON reader sets it
    void *freeCallbackContext;   // the client's, for its free callback
    std::atomic<QelImageCpuCache *> cpu;  // made on the first CPU read (private)
};

// Receives a buffer that an image took over, when the image is freed.
typedef std::function<void(void *pixels)> QelImageBufferFreeBlock;

QEL_C_BEGIN

extern const char *const QelImage__moduleDetails;

// An image of a pool texture: NULL when the name, the width or the height is 0, or (logged)
// when a side is larger than the largest texture.
QelImage QelImage_make(uint32_t glTextureName, uint32_t glInternalFormat, uint64_t pixelsWide, uint64_t pixelsHigh);

// An image of the client's GL_TEXTURE_2D texture; at the last release the pool calls
// freeCallback with a record of the leading fields (name, ..., freeCallbackContext). A NULL
// callback is refused (logged), then sizes as QelImage_make.
QelImage QelImage_makeClientOwned(uint32_t glTextureName, uint32_t glInternalFormat, uint64_t pixelsWide,
                                  uint64_t pixelsHigh, QelGlTextureFreeCallback freeCallback,
                                  void *freeCallbackContext);
// The same with target GL_TEXTURE_RECTANGLE.
QelImage QelImage_makeClientOwnedGlTextureRectangle(uint32_t glTextureName, uint32_t glInternalFormat,
                                                    uint64_t pixelsWide, uint64_t pixelsHigh,
                                                    QelGlTextureFreeCallback freeCallback, void *freeCallbackContext);

// The free callback for client textures: deletes the texture named by the record's first field
// (soon, on the GL context: it never waits for the context).
void QelImage_deleteImage(QelImage image);

// 8, 16 or 32 bits from the internal format (every depth format counts: GL_DEPTH_COMPONENT and
// GL_DEPTH_COMPONENT16 are 16 bits, the wider ones 32). NULL gives 8 bits; an unknown internal
// format is logged and gives 8 bits.
QelImageColorDepth QelImage_getColorDepth(QelImage image);

// The texture's S wrap: GL_CLAMP_TO_EDGE, GL_REPEAT and GL_MIRRORED_REPEAT give their modes,
// anything else none. NULL gives none.
QelImageWrapMode QelImage_getWrapMode(QelImage image);
// Sets the texture's S and T wrap: none is GL_CLAMP_TO_BORDER (transparent outside), and so is a
// value outside the enumeration. NULL does nothing.
void QelImage_setWrapMode(QelImage image, QelImageWrapMode wrapMode);

// Order by width, then height; every image before NULL, NULL before nothing.
bool QelImage_isLessThan(QelImage a, QelImage b);
// Not NULL, with a nonzero width and height.
bool QelImage_isPopulated(QelImage image);

// The image's rectangle in composition units: centred at (0, 0), 2 wide, with the image's
// aspect ratio (a 200x100 image is 2 x 1). NULL gives an empty rectangle at (0, 0).
QelRectangle QelImage_getRectangle(QelImage image);

void QelImage_retain(QelImage image);
void QelImage_release(QelImage image);

// The destroy function given to the heap at the last release; not called directly.
void QelImage_free(void *image);

// The image's pixels in a GL format, read from the texture once per format and kept for the
// image's life (the buffer is the image's: never free or write it). Rows follow each other
// without padding, bottom row first:
//
//   format                 channels  bytes each  read as
//   GL_LUMINANCE           1         1           GL_LUMINANCE, GL_UNSIGNED_BYTE
//   GL_R16                 1         2           GL_RED, GL_UNSIGNED_SHORT
//   GL_DEPTH_COMPONENT16   1         2           GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT
//   GL_LUMINANCE_ALPHA     2         1           GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE
//   GL_RGBA                4         1           GL_RGBA, GL_UNSIGNED_BYTE
//   GL_BGRA                4         1           GL_BGRA, GL_UNSIGNED_BYTE
//   GL_RGBA16I_EXT         4         2           GL_BGRA, GL_UNSIGNED_SHORT
//   GL_RGBA16F_ARB         4         2           GL_BGRA, GL_HALF_FLOAT_ARB
//   GL_RGBA32F_ARB         4         4           GL_BGRA, GL_FLOAT
//
// (the last three in blue, green, red, alpha order). An image of a depth internal format can
// only be read as GL_DEPTH_COMPONENT16. An image made from an 8-bit buffer of tight rows in
// one of these formats answers with that very buffer. NULL, with a log line, for another
// format, a failed read (nothing is cached, so a later call reads again) or memory that can't
// be had; NULL for a NULL image.
const unsigned char *QelImage_getBuffer(QelImage image, uint32_t format);

// An HTML summary: "(no image)" for NULL, else the texture's name, size, scale factor and
// pixel format. The caller frees it.
char *QelImage_getSummary(QelImage image);

QEL_C_END

#pragma GCC visibility push(default)

// An image of a pool texture that `pixels` (`format`, at the colour depth: 8-bit data of the
// format, half floats at 16 bits, floats at 32) are copied into. Rows are `bytesPerRow` apart
// (0: tightly packed); the first row is the bottom one.
//
// The image takes the buffer over: `freeBlock` is called with it when the image is freed, or
// at once when this gives NULL. NULL without a message for NULL pixels or a size of 0; NULL
// with a log line without a free block (the buffer is then left alone; said once per process),
// for a side larger than the largest texture, or a bytesPerRow smaller than a row or not a
// multiple of the pixel size, or when the upload fails.
QelImage QelImage_makeFromBufferWithStride(void *pixels, uint32_t format, uint32_t pixelsWide, uint32_t pixelsHigh,
                                           uint32_t bytesPerRow, QelImageColorDepth colorDepth,
                                           QelImageBufferFreeBlock freeBlock);
// The same with tightly packed rows.
QelImage QelImage_makeFromBuffer(void *pixels, uint32_t format, uint32_t pixelsWide, uint32_t pixelsHigh,
                                 QelImageColorDepth colorDepth, QelImageBufferFreeBlock freeBlock);

#pragma GCC visibility pop
