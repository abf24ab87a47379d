#pragma once

// Runs the compiled composition in this test program the way the program's main does (a
// runtime state started in-process, without a runner link), and reads and writes its
// ports by identifier.

#include "platform/QelApp.h"
#include "platform/QelHeap.hh"
#include "runtime/QelRuntime.h"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"
#include "composition/qozs_SorvanePnTvnm.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

namespace qozs::testing {

// The number of live heap blocks once it has settled at `expected` (or after 5 seconds):
// the workers of an event give back their last references just after its threads.
inline size_t liveBlocksSettlingAt(size_t expected)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (qel::heap::liveCount() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return qel::heap::liveCount();
}

// The number of live heap blocks once it has stopped changing for 200 ms (or after 5
// seconds). A worker gives its last references back just after its threads, and on a loaded
// machine it may be held off between the two for longer than one short look.
inline size_t settledLiveBlocks()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t count = qel::heap::liveCount();
    int unchanged = 0;
    while (unchanged < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t now = qel::heap::liveCount();
        unchanged = now == count ? unchanged + 1 : 0;
        count = now;
    }
    return count;
}

// One run of the composition from start to stop. The runtime state is reused from run to
// run, as a process that starts its composition again does.
class Running {
public:
    explicit Running(bool paused = false)
    {
        void *handle = dlopen(nullptr, RTLD_LAZY);
        qelInitInProcess(nullptr, nullptr, nullptr, paused, 0, -1, true, "", handle, previous(), false);
        dlclose(handle);
        state = makeState();
    }
    ~Running()
    {
        qelFreeCompositionState(state);
        qelRuntimeState->stopComposition(false, -1);
        previous() = qelFini();
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

    QelRuntimeState *runtime() const { return qelRuntimeState; }
    QelThreadManager *threadManager() const { return qelRuntimeState->persistentState->threadManager; }

    // Waits until every event has run all its chains.
    void waitForEvents() const
    {
        ASSERT_TRUE(threadManager()->waitUntilIdle(qel::dispatchTime(0, 10 * qel::kNsecPerSec)));
    }

    // The port's value in its text form (form 1), its summary (form 0) or its interprocess
    // form (form 2); "(none)" for no text.
    std::string get(const char *portIdentifier, int valueForm = 1) const
    {
        char *text = qozs_SorvanePnTvnm__compositionGetPortValue(state, portIdentifier, valueForm, true);
        std::string result = text ? text : "(none)";
        free(text);
        return result;
    }
    // Sets a port as the runner's set by identifier does.
    void set(const char *portIdentifier, const char *value) const { qelSetInputPortValue(portIdentifier, value); }

    void fire(std::initializer_list<const char *> names) const
    {
        std::vector<const char *> list(names);
        firePublishedInputPortEvent(list.data(), (uint32_t)list.size());
    }

    bool portEvent(uint64_t nodeIndex, unsigned long portIndex) const
    {
        return qelGetPortContextEvent(portContext(state, nodeIndex, portIndex));
    }

    // Whether no event and no set holds the node now.
    bool isFree(uint64_t nodeIndex) const
    {
        NodeContext *node = nodeContext(state, nodeIndex);
        qel::DispatchSemaphore *semaphore = qelGetNodeContextSemaphore(node);
        if (qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeNow) != 0)
            return false;
        qel::dispatchSemaphoreSignal(semaphore);
        return qelGetNodeContextClaimingEventId(node) == 0;
    }

    // The instance record of a stateful node.
    void *instance(uint64_t nodeIndex) const
    {
        return *static_cast<void **>(qelGetNodeContextInstanceData(nodeContext(state, nodeIndex)));
    }

    QelCompositionState *state;

private:
    static QelRuntimeState *&previous()
    {
        static QelRuntimeState *state = nullptr;
        return state;
    }
};

}  // namespace qozs::testing
