#pragma once

// What the heap knows of its blocks, for the library's own code and the tests.

#include "platform/QelHeap.h"

#include <cstddef>

namespace qel::heap {
#pragma GCC visibility push(default)
// The reference count of a registered block, or -1 when it is not registered.
long referenceCount(const void *pointer);
// Number of registered blocks that are not singletons.
size_t liveCount();
#pragma GCC visibility pop
}  // namespace qel::heap
