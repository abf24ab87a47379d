#pragma once

// The value forms of images (QelImage.h) that travel as JSON and text, and the receivers of
// the interprocess form. Publishing an image may draw it into a surface of the pool, and
// reading a solid-colour or interprocess form renders a new image, so these live beside the
// renderer.
//
// In the process an image travels as the address of its record, {"pointer": address}: the form
// holds no reference, so it is valid only while its maker keeps the image, and only in this
// process. Between processes it travels as a published surface
// (platform/surface/QelIoSurfaceReceiver.h): {"ioSurface": id, "pixelsWide": w,
// "pixelsHigh": h, "scaleFactor": s}, in that order. A solid colour can also be read:
// {"pixelsWide": w, "pixelsHigh": h, "color": QelColor JSON}.

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.h"
#include "platform/surface/QelIoSurfaceReceiver.h"
#include "type/QelImage.h"

#include <stdint.h>

#include <functional>

struct json_object;

QEL_C_BEGIN

// NULL for NULL, for JSON of no form above, for a size of 0 and (logged) for a side larger
// than the largest texture. {"pointer": address} gives the record at that address, with no
// reference added, only when it is a live image record (a dead or foreign address is logged
// and gives NULL; 0 gives NULL), and never for values a runner in another process sent
// (logged). "color" gives a new solid image with scale factor 1; "ioSurface" a new 8-bit copy
// of the surface's pixels with the form's scale factor (1 when absent), after checking that the
// surface is there ("Error: IOSurfaceLookup(%d) failed.") and has the form's size.
QelImage QelImage_makeFromJson(struct json_object *json);
// {"pointer": address}; NULL for NULL.
struct json_object *QelImage_getJson(QelImage image);
// Renders the image into a surface of the pool, published for another process; NULL for NULL
// or when no surface could be had or drawn (logged). The receiver signals the surface when it
// has copied it (the makers below do).
struct json_object *QelImage_getInterprocessJson(QelImage image);

// The protocol's text forms of the above ("null" for NULL); the caller frees the texts.
QelImage QelImage_makeFromString(const char *text);
char *QelImage_getString(QelImage image);
char *QelImage_getInterprocessString(QelImage image);

// Draws the published image of an interprocess form into the framebuffer bound on the
// caller's context, with fixed-function GL and the context's current matrices: a quad with
// the image's bottom left at (left, bottom) and its top right at (right, top). Call inside a
// perform block of that context. Nothing is drawn (logged) when the surface is missing or has
// another size than the form says.
void QelImage_resolveInterprocessJsonOntoFramebuffer(struct json_object *json, QelGlContextObj context, double left,
                                                     double right, double top, double bottom);

QEL_C_END

#pragma GCC visibility push(default)

// The receiver of an interprocess form that shows it in a texture of its own: `provider` is
// given the form's size and returns a GL_TEXTURE_RECTANGLE texture of the caller's (or 0), into
// which the surface's pixels are uploaded. The size is written to the out width and height as
// soon as the form has it. On success the result is the provider's texture and *outSurface the
// opened surface, which the caller owns: it signals it (QelIoSurfacePool_signal) and releases
// it (QelIoSurface_release) when it no longer shows the texture. On failure (no surface, a
// surface of another size, no texture, an upload that fails; logged) the result is 0 and
// *outSurface NULL, with nothing left for the caller to release but a texture its provider gave.
// The provider is called only once the surface is open and checked.
GLuint QelImage_resolveInterprocessJsonUsingTextureProvider(struct json_object *json,
                                                            const std::function<GLuint(uint32_t, uint32_t)> &provider,
                                                            uint32_t *outPixelsWide, uint32_t *outPixelsHigh,
                                                            QelIoSurfaceRecord **outSurface);

#pragma GCC visibility pop
