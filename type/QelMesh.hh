#pragma once

// The check of a submesh's buffers, for the library's code that draws or reads them.

#include "type/QelMesh.h"

namespace qel::mesh {
// Whether the submesh's array buffer holds its vertexCount records at its stride, with each
// attribute it has (positions always, the others by their offsets) inside a record, and its
// element buffer all its elements; when not, logs why with the caller's location.
bool buffersFit(const QelSubmesh &submesh, const char *file, int line, const char *function);
}  // namespace qel::mesh
