#pragma once

// QelImageBlur: blurs images on the GPU.
//
//     QelImage blurred = QelImage_blur(image, 10);   // a Gaussian blur of radius 10 pixels
//     QelImage_retain(blurred);                       // a new image holds no reference
//
// or, with the shapes, masks and directions a blur object offers:
//
//     QelImageBlur blur = QelImageBlur_make();
//     QelRetain(blur);                                // heap-registered, no reference held
//     QelImage out = QelImageBlur_blur(blur, image, mask, QelBlurShape_Box, 4, true, 1);
//     ...
//     QelRelease(blur);
//
// A blur weighs the samples along a line with the weights of its shape, computed on the CPU
// for the radius (QelImageBlur_calculateWeights) and handed to the shader as a one-row float
// image (blurs along lines of up to 512 weights take them as a uniform array), and divides by
// the sum of the weights it used. Where a pass of a separable blur takes every weight from pixel
// centres of a linearly filtered image, it takes two neighbouring weights with one fetch between
// their pixels (the same result within the filter's rounding):
// - Gaussian and linear blurs are separable: one pass along x, then one along y.
// - A disc blur sums a disc of samples in one pass.
// - A directional blur sums along one direction, both ways or only backward.
// - A radial blur sums along rays from a centre (zoom) or along circles around it (spin).
// Every blur can be masked: the lightness of the mask at a pixel scales the blur there (black
// leaves the pixel as it is). With `expandBounds` the output grows on every side by the weight
// count minus 1, so that the blur is not cut at the image's edges (outside the image counts
// as transparent). `quality` (0..1) trades samples for noise: below 1 only every
// (1 / quality)-th weight is taken, and below 0.75 random offsets per pixel cover the gaps.
//
// The output has the input's colour depth and wrap mode. A NULL image gives NULL; a radius
// below 0.0001 gives the input itself, and so does one that is not finite (NaN, or an infinity
// of either sign): no blur, as for NaN, rather than a blur of the largest radius.
//
// A blur object keeps the uniforms of its last blur in its shaders (and so its last input,
// mask and first pass stay retained until the next blur or the object's end): one object
// serves one thread at a time. QelImage_blur makes its own.

#include "type/QelBoolean.h"
#include "type/QelEnum.h"
#include "platform/QelExport.h"
#include "platform/QelHeap.h"
#include "type/QelImage.h"
#include "type/QelInteger.h"
#include "type/QelPoint2d.h"
#include "type/QelReal.h"
#include "type/QelShader.h"

#include <stdint.h>

typedef QEL_ENUM(QelBlurShape){
    QelBlurShape_Gaussian = 0,
    QelBlurShape_Linear = 1,
    QelBlurShape_Box = 2,
    QelBlurShape_Disc = 3,
} QelBlurShape;

// What a radial blur follows.
typedef QEL_ENUM(QelDispersion){
    QelDispersion_Linear = 0,  // rays from the centre (zoom)
    QelDispersion_Radial = 1,  // circles around the centre (spin)
} QelDispersion;

// The record of a blur object: its shaders, each retained.
struct _QelImageBlur {
    QelShader blurShader;      // "Blur Shader": weighted samples along a line, ray or circle
    QelShader discBlurShader;  // "Disc Blur Shader"
    // "Line Blur Shader"s: the separable and directional blurs of up to 512 weights, which
    // they take from uniforms, one shader for each combination of what such a blur may do
    // (expanded bounds, a mask, backward only, a quality below 1 or 0.75), each without the rest;
    // made on first use (NULL before).
    QelShader lineBlurShaders[24];
    // "Paired Blur Shader": the passes of a separable blur of up to 512 weights that take every
    // weight, unmasked, from inside a linearly filtered source: two neighbouring weights a
    // texture fetch. Made on first use (NULL before).
    QelShader pairedBlurShader;
};
typedef struct _QelImageBlur *QelImageBlur;

QEL_C_BEGIN

extern const char *const QelImageBlur__moduleDetails;

// A new blur object with no reference held.
QelImageBlur QelImageBlur_make(void);
// The heap's destroy function; not called directly.
void QelImageBlur_free(void *blur);

// A new image (no reference held) of the weights of the shape for the radius in pixels, one
// pixel high and one float pixel (GL_LUMINANCE32F_ARB) per weight, not normalised:
// - Gaussian: w_i = (erf(k (i + 0.5)) - erf(k (i - 0.5))) / 2 with k = 1 / (radius 0.6 √2),
//   up to and including the first weight at or below 0.1 / 255 or, where that comes sooner, at
//   or below e^-2 of the first weight (two standard deviations of 0.6 radius out): the fixed
//   level alone up to a radius of about 229 (radius 1: 4 weights, 10: 21, 200: 250), then
//   1.2 radius + 2 weights, so the count grows with the radius up to the cap;
// - linear: ⌈r⌉ weights 1 - i / r with r = radius × 1.4 + 1;
// - box, disc (and any other value): ⌈radius + 1⌉ weights of 1, the last being the radius's
//   fractional part when it has one.
// At most 16384 weights. NULL when the count comes out as 0 (a radius below -1) and for a
// radius that is not finite (NaN, infinite).
QelImage QelImageBlur_calculateWeights(QelBlurShape shape, double radius);

// The shape's blur of the image, masked when `mask` is not NULL; quality 0..1 (0.01..1 for
// discs). A new image, the image itself for a radius below 0.0001 or not finite, NULL for NULL
// or when a render fails.
QelImage QelImageBlur_blur(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape, double radius,
                           QelBoolean expandBounds, double quality);

// One pass along `angle` (degrees, counterclockwise from +x): both ways when `symmetric`,
// otherwise only backward (against the direction). A disc shape uses box weights.
QelImage QelImageBlur_blurDirectionally(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape,
                                        double radius, double quality, double angle, QelBoolean symmetric,
                                        QelBoolean expandBounds);

// One pass along rays from `center` (QelDispersion_Linear) or circles around it
// (QelDispersion_Radial, with the weights of twice the radius); `center` in composition
// coordinates (x from -1 to 1 across the image). `symmetry`: 0 forward only, 1 backward only,
// 2 both ways.
QelImage QelImageBlur_blurRadially(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape,
                                   QelDispersion dispersion, int32_t symmetry, QelPoint2d center, double radius,
                                   double quality, QelBoolean expandBounds);

// A Gaussian blur of the radius, unmasked, not expanded, at quality 1.
QelImage QelImage_blur(QelImage image, double radius);

QEL_C_END
