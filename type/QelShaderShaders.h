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
//
// The image shaders sample the image's own (premultiplied) colour and discard fragments whose
// alpha would be 0 in an 8-bit image, so those stay as the target was cleared.

#include "QelBoolean.h"
#include "QelColor.h"
#include "QelExport.h"
#include "QelImage.h"
#include "QelReal.h"
#include "QelShader.h"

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

QEL_C_END
