#pragma once

// The image operations that need a render or the pixels (QelImage.h): solid-colour images,
// rendered copies, comparisons and the emptiness test.

#include "type/QelColor.h"
#include "platform/QelExport.h"
#include "type/QelImage.h"

#include <stdbool.h>
#include <stdint.h>

QEL_C_BEGIN

// A new 8-bit image of one colour (stored premultiplied); NULL when a side is 0.
QelImage QelImage_makeColorImage(QelColor color, uint32_t pixelsWide, uint32_t pixelsHigh);
// A new GL_TEXTURE_2D pool image of the same size and colour depth with the same pixels
// (upside down with `flip`), from a 2D or a rectangle image; NULL for NULL (or another target,
// logged) or when rendering fails.
QelImage QelImage_makeCopy(QelImage image, bool flip);
// A new image of the same size and colour depth on a new GL_TEXTURE_RECTANGLE texture (deleted
// when the copy is freed), recorded with the internal format it has: GL_RGBA, GL_RGBA16F_ARB
// or GL_RGBA32F_ARB. NULL for NULL or when rendering fails.
QelImage QelImage_makeGlTextureRectangleCopy(QelImage image);

// Whether two images have the same pixels, read as 8-bit BGRA, with no byte differing by more
// than the tolerance: both NULL are equal, one NULL or different sizes are not, two records of
// one texture are without reading it. A one-channel image (luminance) is compared with a
// four-channel one by its red byte against each colour byte, alpha against alpha. When the
// pixels of either can't be read, they are not equal (logged).
bool QelImage_areEqualWithinTolerance(QelImage a, QelImage b, unsigned char tolerance);
bool QelImage_areEqual(QelImage a, QelImage b);
// Whether every pixel's alpha is 0 (true for NULL and a size of 0); false (logged) when the
// pixels can't be read.
bool QelImage_isEmpty(QelImage image);

QEL_C_END
