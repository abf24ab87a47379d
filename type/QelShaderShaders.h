#pragma once

// Built-in shaders: ready-made shaders for images, flat colours and a few shapes drawn in a
// quad's texture space ((u, v) = fragmentTextureCoordinate.xy, 0..1 across the quad). Each
// maker returns a new shader with no reference held (retain it to keep it), except the default
// shader (QelShader.h), which is one shared record.
//
// Programs: "points, lines" means a point and a line program whose geometry stages turn each
// point or line into a quad of two triangles (the includes "trianglePoint", "triangleLine"),
// each with an expected output primitive count of 2; "triangles" a triangle program of the
// default vertex text. Colours are stored premultiplied (QelShader_setUniform_QelColor).
//
//   maker                       name                                                programs
//   UnlitImage                  "Image Shader (Unlit)"                                points, lines, triangles
//   UnlitAlphaPassthruImage     "Image Shader (Unlit, AlphaPassthru)"                 triangles
//   GlTextureRectangle          "Image Shader (GL_TEXTURE_RECTANGLE)"                 triangles
//   GlTextureRectangleAlphaPassthru "Image Shader (GL_TEXTURE_RECTANGLE, AlphaPassthru)" triangles
//   UnlitColor                  "Color Shader (Unlit)"                                points, lines, triangles
//   UnlitCircle                 "Circle Shader"                                       points, lines, triangles
//   UnlitCheckmark              "Checkmark Shader"                                    triangles
//   UnlitRoundedRectangle       "Rounded Rectangle Shader"                            triangles
//   UnlitRoundedRectangleTrack  "Rounded Rectangle Track Shader"                      triangles
//   LitColor                    "Color Shader (Lit)"                                  points, lines, triangles
//   LitImage                    "Image Shader (Lit)"                                  points, lines, triangles
//   LitImageDetails             "Image Details Shader (Lit)"                          points, lines, triangles
//   LinearGradient              "Linear Gradient Shader"                              triangles
//   RadialGradient              "Radial Gradient Shader"                              triangles
//   FrostedGlass                "Frosted Glass Shader"                                points, lines, triangles
//
// The image shaders sample the image's own (premultiplied) colour and discard fragments whose
// alpha would be 0 in an 8-bit image, so those stay as the target was cleared.
//
// Lit shaders light the surface with the "lighting" include (QelShaderIncludes.cc): ambient,
// Lambert diffuse and a highlight whose power comes from `shininess` as 1 / (1.0001 - shininess)
// (0.9 gives about 10, values near 1 a tight highlight). Their triangle programs read the
// mesh's `normal`, `tangent` and `bitangent` attributes and hand the surface's plane on
// through the modelview matrix (the light is fixed in that space); their point and line
// programs light the quads that the geometry stage makes, facing the viewer.
//
// Gradients and frosted glass are made without values; their setters fill the uniforms from
// user-facing values and may be called again on the same shader (not while it is active).
// Positions are scene coordinates: -1..1 across the drawn quad's width and height.

#include "type/QelBoolean.h"
#include "type/QelColor.h"
#include "platform/QelExport.h"
#include "type/QelImage.h"
#include "type/QelInteger.h"
#include "type/list/QelList_QelColor.h"
#include "type/QelPoint2d.h"
#include "type/QelReal.h"
#include "type/QelShader.h"

#include <stdbool.h>

QEL_C_BEGIN

// The shader itself when not NULL, else the default shader.
QelShader QelShader_make_QelShader(QelShader shader);

// The image (uniform `texture`, a GL_TEXTURE_2D image; NULL is stored as it is) times `alpha`.
QelShader QelShader_makeUnlitImageShader(QelImage image, QelReal alpha);
// The image as it is; with `flipped`, upside down (row 1 - v).
QelShader QelShader_makeUnlitAlphaPassthruImageShader(QelImage image, bool flipped);
// The same two for a GL_TEXTURE_RECTANGLE image (the uniform `textureSize` holds its size in
// pixels); NULL for a NULL image.
QelShader QelShader_makeGlTextureRectangleShader(QelImage image, QelReal alpha);
QelShader QelShader_makeGlTextureRectangleAlphaPassthruShader(QelImage image, bool flipped);

// One colour everywhere (uniform `color`).
QelShader QelShader_makeUnlitColorShader(QelColor color);
// A disc filling the quad, its edge softened by `sharpness` (clamped to 0..1; 1 is hard).
QelShader QelShader_makeUnlitCircleShader(QelColor color, QelReal sharpness);
// A checkmark in the colour with a thin black outline; the second colour and the number are
// not used.
QelShader QelShader_makeUnlitCheckmarkShader(QelColor color, QelColor unusedColor, float unusedNumber);
// A rounded rectangle over the middle half of the quad (0.25..0.75 in u and v). `sharpness`
// and `roundness` are clamped to 0..1; `aspect` is the quad's width over its height.
QelShader QelShader_makeUnlitRoundedRectangleShader(QelColor color, QelReal sharpness, QelReal roundness,
                                                    QelReal aspect);
// The same shape as a progress track: `activeColor` up to `progress` (0..1 along the shape,
// left to right when horizontal, bottom to top otherwise), `backgroundColor` beyond.
QelShader QelShader_makeUnlitRoundedRectangleTrackShader(QelColor backgroundColor, QelColor activeColor,
                                                         QelReal sharpness, QelReal roundness, QelReal aspect,
                                                         QelBoolean isHorizontal, QelReal progress);

// --- Lit shaders ----------------------------------------------------------------------------------

// The colour lit, with a white highlight of shininess 0.9.
QelShader QelShader_make_QelColor(QelColor color);
// The image lit at alpha 1, with a white highlight of shininess 0.9; NULL for a NULL image.
QelShader QelShader_make_QelImage(QelImage image);

// `diffuseColor` lit, with a highlight of `highlightColor` (uniforms diffuseColor,
// specularColor, specularPower).
QelShader QelShader_makeLitColorShader(QelColor diffuseColor, QelColor highlightColor, QelReal shininess);
// The image times `alpha`, lit (uniforms texture, alpha, specularColor, specularPower); NULL,
// with nothing made, for a NULL image.
QelShader QelShader_makeLitImageShader(QelImage image, QelReal alpha, QelColor highlightColor, QelReal shininess);
// The image times `alpha`, lit with the highlight colour and shininess (in alpha) of
// `specularImage` and the surface normal of `normalImage` (red and green -1..1 across the
// surface, blue 0..1 out of it); NULL, with nothing made, when any of the three images is NULL.
QelShader QelShader_makeLitImageDetailsShader(QelImage image, QelReal alpha, QelImage specularImage,
                                              QelImage normalImage);

// --- Gradients ------------------------------------------------------------------------------------

// A gradient of a list of colours along the line from `start` to `end` (colours before the
// start are the first, beyond the end the last), neighbouring colours eased into each other.
// The setter builds the strip image of the colours (uniform gradientStrip: 16 texels per pair
// of neighbours and one for the last colour, premultiplied 8-bit BGRA) and sets start, end,
// `aspect` (the quad's width over its height, stored as its inverse) and `noiseAmount` (a
// grain of 0.1 per unit; negative amounts give none).
//
// An empty (or NULL) colour list makes a strip of one transparent texel, so the gradient
// draws nothing: every fragment is discarded.
QelShader QelShader_makeLinearGradientShader(void);
void QelShader_setLinearGradientShaderValues(QelShader shader, QelList_QelColor colors, QelPoint2d start,
                                             QelPoint2d end, QelReal aspect, QelReal noiseAmount);

// A gradient of the colours outwards from `center` to `radius` (0 or less: the last colour
// everywhere), in a quad of `width` x `height` so that it stays round.
QelShader QelShader_makeRadialGradientShader(void);
void QelShader_setRadialGradientShaderValues(QelShader shader, QelList_QelColor colors, QelPoint2d center,
                                             QelReal radius, QelReal width, QelReal height, QelReal noiseAmount);

// --- Frosted glass --------------------------------------------------------------------------------

// What is already drawn behind the quad (the uniform colorBuffer, a copy taken at activation),
// distorted by fractal noise and tinted; the shader is marked transparent.
QelShader QelShader_makeFrostedGlassShader(void);
// `color` (its red, green and blue times `brightness`; not premultiplied) tints; the noise is
// moved by `noisePosition` and `noiseTime`, scaled by 1 / `noiseScale` (0 counts as 0.000001),
// and distorts by `noiseAmount` / 10 (none when negative), red and blue apart by
// `chromaticAberration` (clamped to 0..2); `levels` octaves (1 at least) of `roughness` times the
// amplitude and `spacing` times the frequency each, averaged over `iterations` samples (1 at least).
void QelShader_setFrostedGlassShaderValues(QelShader shader, QelColor color, QelReal brightness,
                                           QelPoint2d noisePosition, QelReal noiseTime, QelReal noiseAmount,
                                           QelReal noiseScale, QelReal chromaticAberration, QelInteger levels,
                                           QelReal roughness, QelReal spacing, QelInteger iterations);

QEL_C_END

