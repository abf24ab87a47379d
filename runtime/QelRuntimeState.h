#pragma once

#include "QelApp.h"
#include "QelDispatch.h"
#include "QelExport.h"

class QelRuntimePersistentState;

// The runtime's top object for one composition run in this process: finds the
// composition's lifecycle entry points, starts, pauses, unpauses and stops it, and arms
// the forced quit. It outlives a stop: qelFini returns it and a later qelInitInProcess may
// initialise it again, keeping its persistent state.
class QelRuntimeState {
public:
    QelRuntimeState();
    ~QelRuntimeState();
    QelRuntimeState(const QelRuntimeState &) = delete;
    QelRuntimeState &operator=(const QelRuntimeState &) = delete;

    void init(void *zmqContext, const char *controlUrl, const char *telemetryUrl, bool isPaused, int runnerPid,
              int runnerPipe, bool continueIfRunnerDies, const char *workingDirectory,
              void *compositionBinaryHandle);
    void updateCompositionSymbols(void *compositionBinaryHandle);
    void startComposition();
    void pauseComposition();
    void unpauseComposition();
    void stopCompositionAsOrderedByRunner(bool isBeingReplaced, int timeoutInSeconds, bool isLastInProcess);
    void stopComposition(bool isBeingReplaced, int timeoutInSeconds);
    void stopCompositionAsOrderedByComposition();
    void killProcessAfterTimeout(int timeoutInSeconds);
    void breakOutOfEventLoop();
    void fini();
    bool isPaused();
    bool isStopped();
    int getRunnerPid();
    bool mayBeTerminated();
    void disableTermination();
    void enableTermination();

    QelRuntimePersistentState *persistentState = nullptr;
};

QEL_C_BEGIN
bool qelIsPaused(QelCompositionState *compositionState);
QEL_C_END
