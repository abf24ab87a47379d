#pragma once

class QelRuntimePersistentState;

// Placeholder until the class lands: only what its owner needs to build.
class QelRuntimeCommunicator {
public:
    explicit QelRuntimeCommunicator(QelRuntimePersistentState *persistentState) : persistentState(persistentState) {}
    ~QelRuntimeCommunicator() {}
    QelRuntimePersistentState *persistentState;
};
