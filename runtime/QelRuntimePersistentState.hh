#pragma once

#include "platform/QelDispatch.hh"

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

class QelCompositionDiff;
class QelNodeRegistry;
class QelRuntimeCommunicator;
class QelRuntimeState;
class QelThreadManager;

// What outlives a reuse of the runtime state within the process: the working directory,
// the event-id counter, the stop request, the fini callbacks, the group of scheduled
// trigger workers, and the diff, node registry, runner link and thread manager.
class QelRuntimePersistentState {
public:
    explicit QelRuntimePersistentState(const char *workingDirectory);
    ~QelRuntimePersistentState();
    QelRuntimePersistentState(const QelRuntimePersistentState &) = delete;
    QelRuntimePersistentState &operator=(const QelRuntimePersistentState &) = delete;

    // The process's current directory ("" when it cannot be read).
    static std::string getCurrentWorkingDirectory();

    char *getWorkingDirectory();  // caller frees with free
    uint64_t getNextEventId();
    bool isStopRequested();
    void setStopRequested(bool stopRequested);
    void addFiniCallback(void (*function)(void));
    void callFiniCallbacks();
    qel::DispatchGroup *getTriggerWorkersScheduled();

    QelCompositionDiff *compositionDiff;
    QelNodeRegistry *nodeRegistry;
    QelRuntimeCommunicator *communicator;
    QelThreadManager *threadManager;
    QelRuntimeState *runtimeState = nullptr;  // the owner; set by its init

private:
    std::string workingDirectory;
    std::atomic<uint64_t> lastEventId{0};
    std::atomic<bool> stopRequested{false};
    std::vector<void (*)(void)> finiCallbacks;
    qel::DispatchQueue *finiCallbackQueue;
    qel::DispatchGroup *triggerWorkersScheduled;
};
