#pragma once

// The runtime a C entry point reaches for the composition state it was given: the state's
// runtime state (the process's runtime state for a NULL state), that state's persistent
// state, and through it the node registry, the composition diff, the runner link and the
// thread manager. Every part is NULL when there is none: no runtime state at all, or one
// that has not been initialised. Each entry point decides what it does or answers then.
//
// The one place that walks from a composition state to the runtime's objects; the classes
// themselves never look up the objects that own them.

#include "platform/QelApp.h"
#include "runtime/QelNodeRegistry.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"

// The process's runtime state: the one the last qelInitInProcess made or reused, NULL
// before it and once qelFiniRuntimeState has destroyed it.
QelRuntimeState *qelGetProcessRuntimeState();

class QelResolvedRuntime {
public:
    explicit QelResolvedRuntime(QelCompositionState *compositionState)
        : given(compositionState),
          runtime(compositionState ? compositionState->runtimeState : qelGetProcessRuntimeState()),
          persistent(runtime ? runtime->persistentState : nullptr)
    {
    }
    QelResolvedRuntime(const QelResolvedRuntime &) = delete;
    QelResolvedRuntime &operator=(const QelResolvedRuntime &) = delete;

    QelRuntimeState *runtimeState() const { return runtime; }
    QelRuntimePersistentState *persistentState() const { return persistent; }
    QelNodeRegistry *nodeRegistry() const { return persistent ? persistent->nodeRegistry : nullptr; }
    QelCompositionDiff *compositionDiff() const { return persistent ? persistent->compositionDiff : nullptr; }
    QelRuntimeCommunicator *runnerLink() const { return persistent ? persistent->communicator : nullptr; }
    QelThreadManager *threadManager() const { return persistent ? persistent->threadManager : nullptr; }

    // The state naming the composition the call concerns: the given one, or, for a NULL
    // state and for an empty identifier, one naming the top-level composition (valid while
    // this object lives). Only with a persistent state.
    QelCompositionState *compositionState()
    {
        if (given && given->compositionIdentifier[0])
            return given;
        named = {runtime, persistent->nodeRegistry->getTopLevelCompositionIdentifier()};
        return &named;
    }
    const char *compositionIdentifier() { return compositionState()->compositionIdentifier; }

private:
    QelCompositionState *given;
    QelRuntimeState *runtime;
    QelRuntimePersistentState *persistent;
    QelCompositionState named = {nullptr, nullptr};
};
