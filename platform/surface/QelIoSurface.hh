#pragma once

// Interprocess images (the counterpart of IOSurface): the owner's pool of surfaces, which it
// renders into and publishes, and the upload of a received surface into a GL texture. The
// object's layout and the receiver's side, which needs no GL, are in QelIoSurfaceReceiver.h.
//
// Sender (inside a QelGlContext_perform block), with pixels in a texture of its own:
//     QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, NULL);
//     ... render into a texture of the sender's (`texture`, GL_TEXTURE_2D) ...
//     uint32_t id = QelIoSurfacePool_getId(surface);
//     QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_2D, texture);  // reads, publishes
//     ... hand `id` to the receiver ...
// or drawing into the surface's texture, or writing the surface's memory:
//     GLuint texture;
//     QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, &texture);
//     ... render into the GL_TEXTURE_RECTANGLE `texture` ...
//     QelIoSurfacePool_disuse(surface);   // reads the texture, publishes
//
//     QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, NULL);
//     uint8_t *pixels = qel::surface::pixelsToWrite(surface);
//     ... write every pixel (BGRA, bottom row first) ...
//     QelIoSurfacePool_disuse(surface);   // publishes what was written
// Receiver:
//     QelIoSurfaceRef surface = QelIoSurfaceLookup(id);   // NULL (logged) when invalid
//     glBindTexture(GL_TEXTURE_RECTANGLE, texture);
//     QelGlTexImageIoSurface2D(context, GL_TEXTURE_RECTANGLE, GL_RGBA, width, height, GL_BGRA,
//                              GL_UNSIGNED_INT_8_8_8_8_REV, surface, 0);  // uploads the pixels
//     QelIoSurfacePool_signal(surface);                    // done with the pixels
//     QelIoSurface_release(surface);
//
// The pool reuses a published surface once a receiver has signalled it, or after a timeout
// (1 second); it holds at most 8 surfaces, and at the cap it reuses the oldest published one,
// so a receiver that never signals cannot make it grow. From the moment the pool hands a
// surface out until it publishes it, the surface is marked as being written (its write
// sequence), so a receiver's copy meanwhile is seen torn. Objects are emptied (their memory
// freed at once, also where a receiver still maps them) and unlinked when the pool evicts them
// and at exit; while it keeps them it holds a lock on each, and its first use removes this
// user's objects that nobody holds (leftovers of killed processes) in the same way.

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.h"
#include "platform/surface/QelIoSurfaceReceiver.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The results of QelGlTexImageIoSurface2D (the counterpart of CGLError).
typedef int QelGlError;
enum : QelGlError {
    kQelGlNoError = 0,
    kQelGlBadContext = 1,   // no GL context
    kQelGlBadSurface = 2,   // NULL surface or a plane other than 0
    kQelGlBadValue = 3,     // a size of 0 or larger than the surface
    kQelGlBadFormat = 4,    // not GL_BGRA with GL_UNSIGNED_INT_8_8_8_8_REV or GL_UNSIGNED_BYTE
    kQelGlBadTarget = 5,    // not GL_TEXTURE_RECTANGLE or GL_TEXTURE_2D
    kQelGlGlError = 6,      // the upload raised a GL error (logged)
    kQelGlSurfaceChanged = 7,  // the object shrank under the upload
    kQelGlSurfaceTorn = 8,     // the owner wrote the pixels again during the upload
};

#pragma GCC visibility push(default)

// --- Sender ----------------------------------------------------------------------------------

// A surface of the size from the pool; with `outTexture`, also the name of a
// GL_TEXTURE_RECTANGLE texture of the surface's (internal format GL_RGBA, kept in BGRA order)
// written through it, to render into and publish with QelIoSurfacePool_disuseReadingTexture
// like any texture of the sender's. The texture belongs to the surface: don't delete it.
// A surface gets its texture at the first use that asks for one and keeps it; one that is only
// ever published from textures of the sender's own never has one, and holds no GL memory.
// NULL and 0 on failure (logged): a size of 0 or above GL_MAX_TEXTURE_SIZE, every surface in
// use, no object of the size can be made, or its texture can't be. A new object's memory is
// reserved before it is mapped, so that a full /dev/shm fails the use here instead of a later
// write with SIGBUS; for room, the pool first gives up its surfaces of other sizes that no
// receiver waits for. A failure to make one is logged once, and its end once, when an object
// is made again. Call inside perform.
QelIoSurfaceRef QelIoSurfacePool_use(QelGlContextObj context, unsigned short width, unsigned short height,
                                     GLuint *outTexture);

// The surface's id, which a receiver opens it by; 0 for NULL.
uint32_t QelIoSurfacePool_getId(QelIoSurfaceRef surface);

// The sender is done with the surface: it is published and goes back to the pool, which keeps
// its pixels until a receiver signals or the timeout passes (the publish sequence goes up by one
// to the write sequence, a release store). What is published is what this use made: after a use
// that asked for the surface's texture, that texture's pixels as they are (read into the object,
// bottom row first); after a use that asked for none, the pixels written into the object
// (qel::surface::pixelsToWrite), never the texture an earlier use drew into. A pixel this use
// did not write keeps the bytes of the surface's last publication. A texture that can't be read
// (logged) gives the surface back unpublished, as QelIoSurfacePool_giveBack does. A surface
// that is not in use is left alone. Runs on the GL context (it opens a perform block of its own
// when called outside one).
void QelIoSurfacePool_disuse(QelIoSurfaceRef surface);

// The sender is done, with the pixels in a texture of its own (GL_TEXTURE_2D or
// GL_TEXTURE_RECTANGLE, at least the surface's size, converted to 8-bit BGRA as it is read),
// so that they need not be drawn into the surface's texture first: they are read into the
// object and the surface is published and goes back to the pool as by
// QelIoSurfacePool_disuse. A pixel whose alpha byte is 0 is stored as 0 in all four
// bytes, as a draw that discards invisible fragments into the cleared surface leaves it. False
// when the texture can't be read through a framebuffer (a format that isn't colour-renderable):
// then nothing is published and the surface is still in use. Runs on the GL context (it opens a
// perform block of its own when called outside one).
bool QelIoSurfacePool_disuseReadingTexture(QelIoSurfaceRef surface, GLenum target, GLuint texture);

// The sender gives the surface up without publishing (its drawing failed): nothing is read,
// the publish sequence stays, the last publication (if any) stands, and a surface that was
// never published is removed with its object. Runs on the GL context.
void QelIoSurfacePool_giveBack(QelIoSurfaceRef surface);

// --- Receiver: the upload into GL ---------------------------------------------------------

// "Binds" the surface to the texture bound to `target` (the counterpart of
// CGLTexImageIOSurface2D): uploads width x height of its pixels into level 0 with
// glTexImage2D(target, 0, internalFormat, width, height, 0, format, type, pixels), leaving the
// pixel-unpack state as it was. The size may be smaller than the surface's, never larger (nor
// larger than the context's GL_MAX_TEXTURE_SIZE: a GL error). The pixels are copied out of the
// object under the receiver's guard, so an owner that shrinks it meanwhile makes the upload
// fail (kQelGlSurfaceChanged, the texture's content undefined), not the process; an owner
// that writes the pixels while they are uploaded (or is writing them when the upload begins)
// makes it fail with kQelGlSurfaceTorn. Call inside perform.
QelGlError QelGlTexImageIoSurface2D(QelGlContextObj context, GLenum target, GLenum internalFormat, GLsizei width,
                                    GLsizei height, GLenum format, GLenum type, QelIoSurfaceRef surface, GLuint plane);

// A sentence describing the error (the counterpart of CGLErrorString).
const char *QelGlErrorString(QelGlError error);

namespace qel::surface {

// Removes this user's surface objects that nobody holds (qel::surface::removeObjects); returns
// how many. The pool's first use runs it.
size_t removeLeftovers();

// The pixels of a surface in use, for the sender to write before QelIoSurfacePool_disuse:
// height rows of 4 x width bytes (B, G, R, A), the bottom row first. NULL for NULL, a surface of
// another process or one that is not in use.
uint8_t *pixelsToWrite(QelIoSurfaceRef surface);

// QelIoSurfacePool_disuseReadingTexture, with the choice of clearing the pixels whose alpha
// byte is 0: without it, the texture's bytes are published as they are (for a draw of any
// shader into a texture of the sender's).
bool disuseReadingTexture(QelIoSurfaceRef surface, GLenum target, GLuint texture, bool clearTransparent);

// The pool's cap on surfaces and the time after which an unsignalled publication may be
// overwritten (defaults 8 and 1 second).
void setPoolLimits(size_t maxSurfaces, double unsignalledReuseSeconds);

struct PoolStatistics {
    size_t surfaces;   // objects the pool holds
    size_t inUse;      // between use and disuse
    size_t awaitingSignal;  // published, not signalled
    size_t textures;   // surfaces that have their GL texture
};
PoolStatistics poolStatistics();

// The ids of the objects this process owns now.
std::vector<uint32_t> ownedIds();

}  // namespace qel::surface

#pragma GCC visibility pop
