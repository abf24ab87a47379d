#pragma once

// The host services' hooks for the runtime within the library: where fini callbacks go, and
// the composition string hash.

#include "platform/QelApp.h"

#include <stdint.h>

typedef void (*QelCompositionFiniCallbackRegistrar)(QelCompositionState *compositionState, void (*function)(void));

// Installed by the runtime when it is loaded (NULL uninstalls); returns the earlier one.
QelCompositionFiniCallbackRegistrar QelApp_setCompositionFiniCallbackRegistrar(
    QelCompositionFiniCallbackRegistrar registrar);

class QelRuntimeUtilities {
public:
    // 64-bit FNV-1a of the text (NULL hashes like "").
    static uint64_t hash(const char *text);
};
