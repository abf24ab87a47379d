#pragma once

// A small dispatch layer: serial queues, elastic global queues, the main queue (run by
// the host event loop), timer sources, counting semaphores, groups and once.
//
// Objects are reference-counted: a create function returns an object holding one
// reference for the caller; dispatchRelease drops it. Work that is pending on an object
// keeps it alive until it has run. The global queues and the main queue live for ever
// (retain and release do nothing to them).

#include "platform/QelHandles.h"

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>

// The C++ layer is the library's own (hidden, like the rest of its C++). The program (the
// compiled composition) reaches the few calls it needs through the C names of
// platform/QelHandles.h.

namespace qel {

using DispatchBlock = std::function<void()>;
using DispatchFunction = void (*)(void *);

// Times are nanoseconds on the monotonic clock. kDispatchTimeNow as a timeout means
// "do not wait"; kDispatchTimeForever means no limit.
using DispatchTime = uint64_t;
constexpr DispatchTime kDispatchTimeNow = 0;
constexpr DispatchTime kDispatchTimeForever = ~0ull;
constexpr uint64_t kNsecPerMsec = 1000000ull;
constexpr uint64_t kNsecPerSec = 1000000000ull;

// `base` (kDispatchTimeNow: the current time) plus `delta` nanoseconds, saturating.
DispatchTime dispatchTime(DispatchTime base, int64_t delta);
// Same as dispatchTime(kDispatchTimeNow, delta): the layer has one clock.
DispatchTime dispatchWalltime(int64_t delta);
// The current value of the clock.
DispatchTime dispatchNow();

class DispatchObject {
public:
    DispatchObject(const DispatchObject &) = delete;
    DispatchObject &operator=(const DispatchObject &) = delete;
    void retain();
    void release();

protected:
    DispatchObject() = default;
    virtual ~DispatchObject() = default;
    bool immortal = false;

private:
    std::atomic<long> references{1};
};

class DispatchSemaphore;
class DispatchGroup;
class DispatchSource;

// NULL is ignored.
void dispatchRetain(DispatchObject *object);
void dispatchRelease(DispatchObject *object);
void dispatchRetain(DispatchSemaphore *semaphore);
void dispatchRelease(DispatchSemaphore *semaphore);
void dispatchRetain(DispatchGroup *group);
void dispatchRelease(DispatchGroup *group);
void dispatchRetain(DispatchSource *source);
void dispatchRelease(DispatchSource *source);

// ---------------------------------------------------------------------------------------
// Queues

enum class DispatchPriority { High, Default, Low };

enum class DispatchQueueAttribute {
    Serial,             // one block at a time, on the default-priority threads
    SerialInteractive,  // one block at a time, on the high-priority threads
};

class DispatchQueue : public DispatchObject {
public:
    const char *label() const { return labelText; }
    // Queues the block (or the function with its argument) and returns at once.
    virtual void async(DispatchBlock block) = 0;
    virtual void asyncF(void *context, DispatchFunction function) = 0;
    // Runs the block and returns when it is done. On a serial queue the block runs on the
    // calling thread once the blocks queued before it have run, with the queue's
    // exclusion; on the main queue it runs on the main thread (or at once when the caller
    // is the main thread); on a global queue it runs at once on the calling thread.
    virtual void sync(DispatchBlock block) = 0;

protected:
    explicit DispatchQueue(const char *label);
    ~DispatchQueue() override;

private:
    char *labelText;
};

DispatchQueue *dispatchQueueCreate(const char *label,
                                   DispatchQueueAttribute attribute = DispatchQueueAttribute::Serial);
DispatchQueue *dispatchGetGlobalQueue(DispatchPriority priority);
DispatchQueue *dispatchGetMainQueue();
// The label of the serial queue whose block the calling thread is running, or "".
const char *dispatchCurrentQueueLabel();
// Whether the calling thread is running a block of this serial (or the main) queue.
bool dispatchIsCurrentQueue(const DispatchQueue *queue);

void dispatchAsync(DispatchQueue *queue, DispatchBlock block);
void dispatchAsyncF(DispatchQueue *queue, void *context, DispatchFunction function);
// While one of these lives on the calling thread, work it dispatches is queued at once, but
// the worker-pool threads that work needs are woken when the outermost one ends instead of
// at each dispatch. A caller that queues work in order under a lock of its own makes the
// wake-ups (system calls) after letting the lock go. Keep the scope short and never wait in
// it for work dispatched in it: until it ends, only a thread that is already running may
// take that work.
class DispatchDeferredWakes {
public:
    DispatchDeferredWakes();
    ~DispatchDeferredWakes();
    DispatchDeferredWakes(const DispatchDeferredWakes &) = delete;
    DispatchDeferredWakes &operator=(const DispatchDeferredWakes &) = delete;
};
void dispatchSync(DispatchQueue *queue, DispatchBlock block);
void dispatchSyncF(DispatchQueue *queue, void *context, DispatchFunction function);
// Queues the block on `queue` at `when` (kDispatchTimeForever: never).
void dispatchAfter(DispatchTime when, DispatchQueue *queue, DispatchBlock block);

// True on the process's main thread (the thread that runs main).
bool dispatchIsMainThread();

// ---------------------------------------------------------------------------------------
// Semaphores

DispatchSemaphore *dispatchSemaphoreCreate(long value);
// Returns 0 when it took the semaphore, nonzero when the timeout passed first.
long dispatchSemaphoreWait(DispatchSemaphore *semaphore, DispatchTime timeout);
// Returns nonzero when a waiting thread was woken.
long dispatchSemaphoreSignal(DispatchSemaphore *semaphore);

// ---------------------------------------------------------------------------------------
// Groups

DispatchGroup *dispatchGroupCreate();
void dispatchGroupEnter(DispatchGroup *group);
void dispatchGroupLeave(DispatchGroup *group);
// Returns 0 when the group became empty, nonzero when the timeout passed first.
long dispatchGroupWait(DispatchGroup *group, DispatchTime timeout);
// Queues the block on `queue` once the group is empty (at once if it is empty now).
void dispatchGroupNotify(DispatchGroup *group, DispatchQueue *queue, DispatchBlock block);
// Enters the group, runs the block asynchronously on `queue`, then leaves it.
void dispatchGroupAsync(DispatchGroup *group, DispatchQueue *queue, DispatchBlock block);

// ---------------------------------------------------------------------------------------
// Timer sources. A new source is inactive: set its timer and handlers, then resume it.
// At most one run of the event handler is pending at a time. Cancelling stops further
// runs; the cancel handler runs once on the source's queue, after any run in progress.

DispatchSource *dispatchSourceCreateTimer(DispatchQueue *queue);
// First run at `start`, then every `interval` nanoseconds (kDispatchTimeForever: once).
// The leeway is accepted for compatibility; every timer fires on time (strict). May be
// called from any thread at any time, also while the source runs.
void dispatchSourceSetTimer(DispatchSource *source, DispatchTime start, uint64_t interval, uint64_t leeway);
void dispatchSourceSetEventHandler(DispatchSource *source, DispatchBlock handler);
void dispatchSourceSetCancelHandler(DispatchSource *source, DispatchBlock handler);
void dispatchResume(DispatchSource *source);
void dispatchSourceCancel(DispatchSource *source);
bool dispatchSourceTestCancel(DispatchSource *source);

// ---------------------------------------------------------------------------------------
// Once

using DispatchOnce = std::once_flag;
template <typename F>
void dispatchOnce(DispatchOnce &once, F &&function)
{
    std::call_once(once, std::forward<F>(function));
}

// ---------------------------------------------------------------------------------------
// The main queue's runner, for the host event loop.
namespace dispatchmain {
// With `wait`, first waits for main-queue work or a wake-up (a wake-up that came before
// the call counts, and is used up). Then runs the blocks pending at that moment (not
// those they queue). Returns the number of blocks run. Must run on the main thread.
size_t drain(bool wait);
// Makes the current or the next waiting drain return.
void wake();
}  // namespace dispatchmain

}  // namespace qel
