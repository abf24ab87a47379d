#pragma once

// The node registry's part of the node and port contexts.

#include "runtime/QelRuntimeContext.h"

#include <stddef.h>

// For the node registry: gives a composition context at least `count` output-event flags
// (new ones cleared), when a live edit carries it over to a composition with more
// published outputs than the one that made it.
void qelEnsureNodeContextOutputEventCount(NodeContext *nodeContext, size_t count);
