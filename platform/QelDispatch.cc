// The dispatch layer's clock and what every dispatch object shares: its reference count.
// Queues and the worker pool are in QelDispatchQueues.cc, semaphores and groups in
// QelDispatchSemaphores.cc, timers in QelDispatchTimers.cc. The C names sit at the end of the
// file of their kind.

#include "platform/QelDispatch.hh"

#include <chrono>

namespace qel {

// ---------------------------------------------------------------------------------------
// Clock

DispatchTime dispatchNow()
{
    return (DispatchTime)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DispatchTime dispatchTime(DispatchTime base, int64_t delta)
{
    if (base == kDispatchTimeForever)
        return kDispatchTimeForever;
    if (base == kDispatchTimeNow)
        base = dispatchNow();
    if (delta < 0)
        return (uint64_t)-delta >= base ? 1 : base - (uint64_t)-delta;
    if ((uint64_t)delta >= kDispatchTimeForever - base)
        return kDispatchTimeForever;
    return base + (uint64_t)delta;
}

DispatchTime dispatchWalltime(int64_t delta)
{
    return dispatchTime(kDispatchTimeNow, delta);
}

// ---------------------------------------------------------------------------------------
// Objects

void DispatchObject::retain()
{
    if (!immortal)
        references.fetch_add(1, std::memory_order_relaxed);
}

void DispatchObject::release()
{
    if (!immortal && references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void dispatchRetain(DispatchObject *object)
{
    if (object)
        object->retain();
}

void dispatchRelease(DispatchObject *object)
{
    if (object)
        object->release();
}

}  // namespace qel
