#pragma once

// Interprocess images (the counterpart of IOSurface): a POSIX shared-memory object holding
// one 8-bit BGRA image, which another process opens by its 32-bit id. The object's layout is
// an external interface (runners read it) and is documented in docs/interprocess-images.md:
//
//   name "/qel-iosurface-<id>", id 1..2^31-1 in decimal; mode 0600; little-endian:
//   0  "QELSURF1"                 8  uint32 version (2)
//   12 uint32 width               16 uint32 height
//   20 uint32 bytes per row (4 x width)
//   24 uint32 pixel format: the bytes 'B','G','R','A'
//   28 int32 owner pid            32 uint64 publish sequence   40 uint64 signal sequence
//   48 uint64 write sequence      56..63 zero
//   64 pixels: height rows, bottom row first (GL's order)
//
// The write sequence is the publish sequence while the pixels are whole, and one above it from
// the moment the owner takes the surface back to write it until it publishes it again (a
// sequence lock): a read of the pixels is whole when both sequences were equal before it and
// are unchanged after it (QelIoSurface_beginRead and QelIoSurface_endRead).
//
// The owner holds a shared lock (flock) on a descriptor of each object it keeps, for as long as
// it keeps it; an object that nobody holds is a leftover (qel::surface::removeObjects). A
// receiver takes no lock: looking an object up, keeping its mapping or closing its descriptor
// never makes an object look alive or dead.
//
// This header is the receiver's side, which needs no GL: a process that only reads surfaces
// (the runner client) links it alone. QelIoSurface.hh adds the owner's pool and the upload of
// a received surface into a GL texture.
//
//     QelIoSurfaceRef surface = QelIoSurfaceLookup(id);   // NULL (logged) when invalid
//     uint64_t sequence;
//     bool whole = QelIoSurface_beginRead(surface, &sequence) &&
//                  QelIoSurface_copyPixels(surface, 0, height, width, pixels) &&
//                  QelIoSurface_endRead(surface, sequence);   // false: torn
//     QelIoSurfacePool_signal(surface);                    // done with the pixels
//     QelIoSurface_release(surface);

#include "platform/QelExport.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct QelIoSurfaceRecord *QelIoSurfaceRef;

QEL_C_BEGIN

// Opens the surface with the id (the counterpart of IOSurfaceLookup). Before reading anything
// it checks, on the descriptor it opened, that the object belongs to this process's user and
// that no other user may write it (the mode has no group or other write bit): an id from
// outside names only this user's surfaces. Then it checks the magic, the version, the pixel
// format, width and height (1 to qel::surface::kMaxSide), the bytes per row (4 x width), that
// the pixels fit in the object and that the object holds memory for all of them (a sparse
// object, or one with a hole among its pixels, is refused). NULL when the object does not
// exist or fails a check (logged with the reason). The caller releases the surface.
//
// The object belongs to another process, which may shrink or change it at any time: every
// read below survives that (a bus error is caught and the read fails), except reads of the
// pixels through QelIoSurface_getBaseAddress, which are the caller's risk.
QelIoSurfaceRef QelIoSurfaceLookup(uint32_t id);

void QelIoSurface_retain(QelIoSurfaceRef surface);
// The counterpart of CFRelease of a surface. NULL is ignored. The last release of a received
// surface keeps its mapping for a later lookup of the same object (at most 8 are kept unused).
void QelIoSurface_release(QelIoSurfaceRef surface);

uint32_t QelIoSurface_getWidth(QelIoSurfaceRef surface);
uint32_t QelIoSurface_getHeight(QelIoSurfaceRef surface);
uint32_t QelIoSurface_getBytesPerRow(QelIoSurfaceRef surface);
// The first pixel (of the bottom row); the mapping lives as long as the surface reference.
// Reading through it faults if the owner shrinks the object meanwhile: use
// QelIoSurface_copyPixels for a surface of another process.
const uint8_t *QelIoSurface_getBaseAddress(QelIoSurfaceRef surface);
// Copies `rows` rows from `firstRow` (0 is the bottom row), the first `width` pixels of each,
// into `destination` (4 x width bytes a row). False when the range is not in the surface or
// the object shrank under the copy (then what was copied is torn). The copy alone does not
// tell whether the owner wrote the pixels meanwhile: copies between QelIoSurface_beginRead
// and QelIoSurface_endRead do.
bool QelIoSurface_copyPixels(QelIoSurfaceRef surface, uint32_t firstRow, uint32_t rows, uint32_t width,
                             uint8_t *destination);
// A read of the pixels begins: true, with the publish sequence of the pixels (which becomes the
// one QelIoSurfacePool_signal stores), when they are whole now; false while the owner writes
// them or when the object no longer holds its header.
bool QelIoSurface_beginRead(QelIoSurfaceRef surface, uint64_t *outSequence);
// The read that QelIoSurface_beginRead began with `sequence` ends: true when the owner has not
// taken the surface back since, so every pixel copied in between belongs to that publication;
// false (torn) otherwise, or when the object no longer holds its header.
bool QelIoSurface_endRead(QelIoSurfaceRef surface, uint64_t sequence);
// The sequences as stored in the object now (acquire loads); 0 when the object no longer
// holds its header.
uint64_t QelIoSurface_getPublishSequence(QelIoSurfaceRef surface);
uint64_t QelIoSurface_getSignalSequence(QelIoSurfaceRef surface);

// A receiver has copied the pixels: stores the publish sequence it saw when it uploaded them
// (or, if it did not, when it opened the surface) into the signal sequence, never lowering it.
void QelIoSurfacePool_signal(QelIoSurfaceRef surface);

QEL_C_END

#ifdef __cplusplus
namespace qel::surface {

constexpr size_t kHeaderSize = 64;
// 2: the write sequence and the owner's lock (version 1 objects have neither).
constexpr uint32_t kVersion = 2;
constexpr char kMagic[8] = {'Q', 'E', 'L', 'S', 'U', 'R', 'F', '1'};
constexpr char kPixelFormat[4] = {'B', 'G', 'R', 'A'};
// The largest side of a surface a receiver opens: the largest a pool makes.
constexpr uint32_t kMaxSide = 65535;
enum HeaderOffset : size_t {
    kMagicOffset = 0,
    kVersionOffset = 8,
    kWidthOffset = 12,
    kHeightOffset = 16,
    kBytesPerRowOffset = 20,
    kPixelFormatOffset = 24,
    kOwnerPidOffset = 28,
    kPublishSequenceOffset = 32,
    kSignalSequenceOffset = 40,
    kWriteSequenceOffset = 48,
};

}  // namespace qel::surface
#endif
