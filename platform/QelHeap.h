#pragma once

#include "platform/QelExport.h"

QEL_C_BEGIN

// Reference counting of registered heap blocks. A block is registered with no reference
// held; the release that drops its count to 0 runs its destroy function (outside any
// lock of the heap), which frees the block. NULL is ignored everywhere. Thread-safe.
int QelRegisterF(void *pointer, void (*destroy)(void *), const char *file, unsigned int line,
                 const char *function, const char *variable);

// Registers a block that releases never free, or turns a registered block into one.
int QelRegisterSingletonF(const void *pointer, const char *file, unsigned int line,
                          const char *function, const char *variable);

int QelRetain(const void *pointer);
int QelRelease(const void *pointer);

// Logs the number of live blocks (singletons apart) and where each was registered.
void QelHeap_report(void);

QEL_C_END

#define QelRegister(pointer, destroy) \
    QelRegisterF((pointer), (destroy), __FILE__, __LINE__, __func__, #pointer)
#define QelRegisterSingleton(pointer) \
    QelRegisterSingletonF((pointer), __FILE__, __LINE__, __func__, #pointer)
