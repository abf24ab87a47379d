#pragma once

// The built-in image shaders by texture target, for the library's image operations.

#include "type/QelShaderShaders.h"

namespace qel::shader {

// The image shader that suits the image's texture target: with `alphaPassthru` the image as
// it is (upside down with `flipped`), else the image at alpha 1 (`flipped` is not used); the
// Unlit shaders for a GL_TEXTURE_2D image, the GlTextureRectangle ones for a
// GL_TEXTURE_RECTANGLE image. NULL for NULL and for an image of another target.
QelShader makeImageShaderForTarget(QelImage image, bool alphaPassthru, bool flipped);

}  // namespace qel::shader

