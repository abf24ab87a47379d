#pragma once

// The handles that C names hand out for objects of the dispatch layer, whose classes only
// C++ code sees. To C they are opaque: it keeps them and passes them back. To C++ they are
// the classes themselves, so the C names take and return qel::DispatchQueue and the rest
// without a cast. The layer's enumerations are scoped enumerations to C++ and their values
// (int) to C.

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
