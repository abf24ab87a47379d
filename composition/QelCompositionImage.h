#pragma once

// The image and colour-depth port types as the composition and its node classes use them.
//
// Until the image's JSON forms and summary are part of the library, this program reads no
// image from text (an image value read from text is no image) and prints and summarises
// every image as none. These four functions have the image type's own names and internal
// linkage, so that nothing else changes when the library's take their place.

#include "QelImage.h"
#include "QelImageColorDepth.h"

#include <string.h>

static inline QelImage QelImage_makeFromString(const char *)
{
    return nullptr;
}

static inline char *QelImage_getString(QelImage)
{
    return strdup("null");
}

static inline char *QelImage_getInterprocessString(QelImage)
{
    return strdup("null");
}

static inline char *QelImage_getSummary(QelImage)
{
    return strdup("(no image)");
}
