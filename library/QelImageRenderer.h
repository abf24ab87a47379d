#pragma once

// QelImageRenderer: draws a shader's triangle program over the whole of a new image, or a mesh
// with a shader (QelImageRenderer_renderMesh below).
//
//     QelShader shader = QelShader_make("Gradient");
//     QelShader_retain(shader);
//     QelShader_addSource(shader, QelMesh_IndividualTriangles, NULL, NULL,
//                         "#version 120\n"
//                         "varying vec4 fragmentTextureCoordinate;\n"
//                         "void main() { gl_FragColor = vec4(fragmentTextureCoordinate.xy, 0.0, 1.0); }\n");
//     QelImage image = QelImageRenderer_render(shader, 640, 360, QelImageColorDepth_8);
//     QelImage_retain(image);   // a new image holds no reference
//     ...
//     QelImage_release(image);
//     QelShader_release(shader);
//
// A render binds its output texture to one framebuffer shared by every render, clears it to
// transparent black, activates the shader for QelMesh_IndividualTriangles and draws one quad
// (a four-vertex triangle strip over the viewport) from the attributes "position" (vec4,
// clip-space corners -1..1) and, when the program has it, "textureCoordinate" (vec4: (0, 0)
// at the bottom left to (1, 1) at the top right; the default vertex text hands it on as
// `fragmentTextureCoordinate`). It sets these uniforms when the program declares them:
//     projectionMatrix, cameraMatrixInverse, modelviewMatrix   mat4, the identity
//     useFisheyeProjection                                     bool, false
//     aspectRatio                                              float, width / height
//     viewportSize                                             vec2, (width, height)
// The first rows of the output are the bottom of the image (GL's order).
//
// The framebuffer, vertex array and quad buffer are made on the first render (on the GL
// context, under its lock), the depth buffer of mesh renders on the first of those (and sized
// again when the size changes), and all are deleted by QelImageRenderer_fini, which the first
// render registers as a fini callback of the composition; a later render makes them again. No
// other GL object is made per render: outputs come from the texture pool (or the surface pool).
//
// Sizes: each side must be 1 to the largest texture side (GL_MAX_TEXTURE_SIZE, and at most
// 65535); a size of 0 gives no image without a message, a larger one is refused with a log
// line. A render also gives no image (logged) when the output's framebuffer is incomplete,
// when the shader has no triangle program or no "position" attribute, or when it can't be
// activated: never an undrawn texture.
//
// Every function may be called from any thread, also inside a QelGlContext_perform block. What
// the caller's own GL work leaves in the context changes no image: a render sets the fixed
// state it draws with (no blending, scissor, culling, logic operation, alpha test, clip planes,
// sRGB conversion or clamping of float colours; every colour channel written; polygons filled;
// for meshes the depth test below) and puts the caller's back at its end, and it binds its
// program also when the caller made another one current behind the shader code's back. It
// leaves no framebuffer, vertex array or array buffer bound.

#include "platform/QelExport.h"
#include "type/QelImage.h"
#include "type/QelImageColorDepth.h"
#include "type/QelMesh.h"
#include "type/QelShader.h"

#include <stdbool.h>
#include <stdint.h>

typedef void *QelImageRenderer;

QEL_C_BEGIN

extern const char *const QelImageRenderer__moduleDetails;

// The renderer has no per-use object: NULL.
QelImageRenderer QelImageRenderer_make(void);

// A new GL_TEXTURE_2D pool image (no reference held) of the size, with scale factor 1 and the
// internal format GL_RGBA, GL_RGBA16F_ARB or GL_RGBA32F_ARB for 8, 16 or 32 bits per channel;
// NULL when a side is 0 (without touching GL) or the render fails (logged).
QelImage QelImageRenderer_render(QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh,
                                 QelImageColorDepth colorDepth);

// QelImageRenderer_render; the renderer argument is ignored (NULL is fine).
QelImage QelImageRenderer_draw(QelImageRenderer renderer, QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh,
                               QelImageColorDepth colorDepth);

// The render itself, into one of four outputs (the first that applies):
// - useIoSurface: a surface of the surface pool (8-bit BGRA whatever the colour depth),
//   published when the render ends; the result is its id (QelIoSurfaceLookup opens it). The
//   render draws into an 8-bit texture of the texture pool and reads its bytes into the
//   surface as the draw left them; the texture goes back to the pool.
// - targetTexture not 0: that texture, the caller's, whose target must be GL_TEXTURE_RECTANGLE
//   when useRectangleTarget is set and GL_TEXTURE_2D otherwise; the result is its name.
// - useRectangleTarget: a new GL_TEXTURE_RECTANGLE texture outside every pool (linear filters,
//   edge clamping), which the caller owns and deletes; the result is its name.
// - otherwise a GL_TEXTURE_2D texture of the texture pool, with no reference counted yet: wrap
//   it in an image (QelImage_make) or retain it (QelGlTexture_retain).
// The internal format of the textures the render makes is
// QelImageColorDepth_getGlInternalFormat(GL_BGRA, colorDepth). 0 on failure: the surface
// goes back to its pool, a new texture is deleted or goes back to the pool, a given one is
// left as it was.
uint32_t QelImageRenderer_draw_internal(QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh,
                                        QelImageColorDepth colorDepth, bool useIoSurface, bool useRectangleTarget,
                                        uint32_t targetTexture);

// Draws a mesh with a shader into a new GL_TEXTURE_2D pool image (no reference held) of the size
// and colour depth, as QelImageRenderer_render makes, for shaders drawn on a shape (the cube, a
// quad: QelMesh.h) or on any uploaded mesh:
//
//     float turn[16];   // column-major: turns, scales and moves the mesh into the scene
//     ...
//     QelShader shader = QelShader_makeUnlitColorShader(color);
//     QelShader_retain(shader);
//     QelImage image = QelImageRenderer_renderMesh(shader, QelMesh_makeCube(), turn, 256, 256,
//                                                  QelImageColorDepth_8);
//
// The scene: x runs from -1 to 1 across the image's width and y at the same scale (-1 to 1 in a
// square image, upwards); the viewer looks down -z, and z from 1 (nearest) to -1 (farthest) is
// drawn. The image is cleared to transparent black, with a depth buffer. Then each submesh in
// order is drawn with the shader's program for its element assembly method (activated and
// deactivated around it), its GL mode and its complete element count (QelMesh.h), with a depth
// test (nearer fragments win) and, for the triangle methods, its faceCullingMode culled (0:
// none). The program's attributes "position", "normal", "tangent", "bitangent" and
// "textureCoordinate" (vec4) come from the submesh's array buffer; one that the submesh has not
// keeps GL's current value (0, 0, 0, 1). The uniforms, when the program declares them:
//     modelviewMatrix         mat4, the matrix given (NULL: the identity)
//     projectionMatrix        mat4, the scene above: (1, 0, 0, 0, 0, w/h, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1)
//     cameraMatrixInverse     mat4, the identity
//     useFisheyeProjection    bool, false
//     aspectRatio             float, width / height
//     viewportSize            vec2, (width, height)
//     primitiveHalfSize       float, half the submesh's primitiveSize (the side of a point's
//                             square, the width of a line, in scene units; the point and line
//                             programs of the built-in shaders draw those as two triangles)
// Sizes as QelImageRenderer_render. No image (logged) for a NULL mesh, a submesh with vertices
// that has not been uploaded (or whose buffers don't fit its counts), a shader without a
// program for a submesh's method or without "position" in it, and a failed activation.
QelImage QelImageRenderer_renderMesh(QelShader shader, QelMesh mesh, const float *modelviewMatrix,
                                     uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth);

// The composition's fini callback: deletes the shared framebuffer, vertex array and depth
// buffer and gives the quad buffer back to its pool. A later render makes them again.
void QelImageRenderer_fini(void);

QEL_C_END

