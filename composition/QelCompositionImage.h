#pragma once

// The image and colour-depth port types as the composition and its node classes use them:
// the image's text forms and summary, and the renderer.

#include "QelImage.h"
#include "QelImageColorDepth.h"
#include "QelImageRenderer.h"
