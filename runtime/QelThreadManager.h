#pragma once

#include "QelDispatch.h"

// Placeholder until the class lands: only what its owner needs to build.
class QelThreadManager {
public:
    QelThreadManager() {}
    ~QelThreadManager() {}
    void enableSchedulingWorkers() {}
    void disableSchedulingWorkers() {}
    // Waits until no worker is queued, no event pool exists and all threads are back.
    bool waitUntilIdle(qel::DispatchTime timeout = qel::kDispatchTimeForever)
    {
        (void)timeout;
        return true;
    }
};
