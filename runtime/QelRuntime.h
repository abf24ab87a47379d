#pragma once

// The process's front door: the command line, the in-process start and the end. The C
// entry points through which the compiled composition reaches the runtime are in
// QelRuntimeEntryPoints.h.

#include "platform/QelApp.h"
#include "platform/QelExport.h"

#include <pthread.h>
#include <stdbool.h>

class QelRuntimeState;

QEL_C_BEGIN

// The process's runtime state (NULL before the first start and after it is destroyed).
extern QelRuntimeState *qelRuntimeState;
// The thread that ran the program's static initialiser.
extern pthread_t QelApp_mainThread;

// Parses the command line, answers --help and --qel-licenses (printing and exiting 0), and
// otherwise starts the composition found in the program's own executable.
void qelInit(int argc, char **argv);

void qelInitInProcess(void *zmqContext, const char *controlUrl, const char *telemetryUrl, bool isPaused,
                      int runnerPid, int runnerPipe, bool continueIfRunnerDies, const char *workingDirectory,
                      void *compositionBinaryHandle, QelRuntimeState *previousRuntimeState, bool doAppInit);

// Whether the last qelInit / qelInitInProcess of the process failed to start the composition
// (no handle to the executable, a missing entry point, a runner link that could not be set
// up): nothing runs then, and nothing will stop.
bool qelDidCurrentCompositionFailToStart(void);

// Tears the runner link down and hands the runtime state back for a later reuse (NULL
// when there is none).
QelRuntimeState *qelFini(void);
void qelFiniRuntimeState(QelRuntimeState *runtimeState);

bool qelIsCurrentCompositionStopped(void);

QEL_C_END
