#pragma once

// What the dispatch layer's files share: its clock as the standard library's time points, and
// a condition wait until one of its deadlines.

#include "platform/QelDispatch.hh"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel {

inline std::chrono::steady_clock::time_point toTimePoint(DispatchTime t)
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds((int64_t)t));
}

// Waits on `cv` until `done()` or the deadline; returns done().
template <typename Pred>
bool waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, DispatchTime deadline, Pred done)
{
    if (deadline == kDispatchTimeForever) {
        cv.wait(lock, done);
        return true;
    }
    if (deadline == kDispatchTimeNow)
        return done();
    return cv.wait_until(lock, toTimePoint(deadline), done);
}

}  // namespace qel
