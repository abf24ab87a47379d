#pragma once

class QelRuntimePersistentState;

// Placeholder until the class lands: only what its owner needs to build.
class QelNodeRegistry {
public:
    explicit QelNodeRegistry(QelRuntimePersistentState *persistentState) : persistentState(persistentState) {}
    ~QelNodeRegistry() {}
    void updateCompositionSymbols(void *compositionBinaryHandle) { (void)compositionBinaryHandle; }
    QelRuntimePersistentState *persistentState;
};
