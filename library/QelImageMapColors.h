#pragma once

// QelImage_mapColors: recolours an image along a gradient. Each pixel's brightness (0.299 red
// + 0.587 green + 0.114 blue of its straight colour) picks a colour from the list, whose
// colours are spread evenly from dark (the first) to bright (the last) and blended between
// neighbours; the result is mixed with the pixel's own colour by `amount` (0 keeps it, 1 gives
// the gradient's colour) and multiplied by the pixel's alpha once more:
//
//     QelImage mapped = QelImage_mapColors(image, colors, 1);
//     QelImage_retain(mapped);   // a new image holds no reference (unless it is the input)
//
// The colours reach the GPU as a one-row 8-bit image of their premultiplied bytes, one pixel
// per colour. The result has the input's size and colour depth; fully transparent pixels stay
// transparent black.

#include "platform/QelExport.h"
#include "type/QelImage.h"
#include "type/list/QelList_QelColor.h"

QEL_C_BEGIN

extern const char *const QelImageMapColors__moduleDetails;

// A new image; the input itself when it or the colour list is NULL or the list is empty; NULL
// when the render fails or (logged) the list has more colours than an image is wide.
QelImage QelImage_mapColors(QelImage image, QelList_QelColor colors, double amount);

QEL_C_END
