#pragma once

// The C face of the dispatch layer: the handles that C names hand out for its objects, and
// the calls the compiled composition makes on them (its global queue, the hop onto a
// trigger's queue, the node semaphores and the group of scheduled trigger workers).
//
// The layer's classes are the library's own C++ (platform/QelDispatch.hh). To C the handles
// are opaque: it keeps them and passes them back. To C++ they are the classes themselves, so
// the C names take and return qel::DispatchQueue and the rest without a cast. The layer's
// enumerations are scoped enumerations to C++ and their values (int) to C.

#include "platform/QelExport.h"

#include <stdint.h>

#ifdef __cplusplus
namespace qel {
class DispatchQueue;
class DispatchSemaphore;
class DispatchGroup;
enum class DispatchQueueAttribute;
enum class DispatchPriority;
}  // namespace qel
typedef qel::DispatchQueue QelDispatchQueue;
typedef qel::DispatchSemaphore QelDispatchSemaphore;
typedef qel::DispatchGroup QelDispatchGroup;
typedef qel::DispatchQueueAttribute QelDispatchQueueAttribute;
typedef qel::DispatchPriority QelDispatchPriority;
#else
typedef struct QelDispatchQueue QelDispatchQueue;
typedef struct QelDispatchSemaphore QelDispatchSemaphore;
typedef struct QelDispatchGroup QelDispatchGroup;
// Values of the scoped enumerations, whose underlying type is int.
typedef int QelDispatchQueueAttribute;
typedef int QelDispatchPriority;
#endif

// Each is the layer's C++ function of the same purpose. A priority is a DispatchPriority
// (to C: High 0, Default 1, Low 2); timeouts are DispatchTimes, nanoseconds on the monotonic
// clock (0: do not wait; all bits set: no limit).

QEL_C_BEGIN
QelDispatchQueue *QelDispatch_getGlobalQueue(QelDispatchPriority priority);
// Runs function(context) on the queue and returns when it is done.
void QelDispatch_syncF(QelDispatchQueue *queue, void *context, void (*function)(void *));
// 0 when it took the semaphore, nonzero when the timeout passed first.
long QelDispatchSemaphore_wait(QelDispatchSemaphore *semaphore, uint64_t timeout);
// Nonzero when a waiting thread was woken.
long QelDispatchSemaphore_signal(QelDispatchSemaphore *semaphore);
void QelDispatchGroup_enter(QelDispatchGroup *group);
void QelDispatchGroup_leave(QelDispatchGroup *group);
// 0 when the group became empty, nonzero when the timeout passed first.
long QelDispatchGroup_wait(QelDispatchGroup *group, uint64_t timeout);
QEL_C_END
