#pragma once

// The handles that C names hand out for objects of the dispatch layer, whose classes only
// C++ code sees. To C they are opaque: it keeps them and passes them back. To C++ they are
// the classes themselves, so the C names take and return qel::DispatchQueue and the rest
// without a cast.

#ifdef __cplusplus
namespace qel {
class DispatchQueue;
class DispatchSemaphore;
class DispatchGroup;
enum class DispatchQueueAttribute;
}  // namespace qel
typedef qel::DispatchQueue QelDispatchQueue;
typedef qel::DispatchSemaphore QelDispatchSemaphore;
typedef qel::DispatchGroup QelDispatchGroup;
typedef qel::DispatchQueueAttribute QelDispatchQueueAttribute;
#else
typedef struct QelDispatchQueue QelDispatchQueue;
typedef struct QelDispatchSemaphore QelDispatchSemaphore;
typedef struct QelDispatchGroup QelDispatchGroup;
// A value of the scoped enumeration, whose underlying type is int.
typedef int QelDispatchQueueAttribute;
#endif
