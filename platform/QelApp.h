#pragma once

// Host application services: the event loop, framework paths, composition states and
// their thread-local slot, worker-context records. The runtime's hooks into them are in
// platform/QelApp.hh.

#include "platform/QelExport.h"
#include "platform/QelHandles.h"
#include "platform/QelLog.h"

#include <stdbool.h>
#include <stdint.h>

class QelRuntimeState;

// {runtime state, composition identifier}: names the composition a runtime call concerns.
// One allocation (the identifier is stored behind the record), so `free` releases it whole.
struct QelCompositionState {
    QelRuntimeState *runtimeState;
    const char *compositionIdentifier;
};

struct TriggerWorkerContext {
    QelCompositionState *compositionState;
    void *triggerData;
    uint64_t *eventIdPtr;  // owned: freed with the context
};

struct PublishedInputWorkerContext {
    QelCompositionState *compositionState;
    const char *portIdentifier;  // borrowed
    const char *valueAsString;   // borrowed
    bool isCompositionRunning;
};

QEL_C_BEGIN

// The event loop of the main thread. With 0, waits for main-queue work or a break, then
// handles what is pending; with 1, handles what is pending without waiting (also from
// inside a main-queue block). A break from any thread makes the current or the next
// waiting call return.
void QelEventLoop_processEvent(int dontWait);
void QelEventLoop_break(void);
bool QelEventLoop_mayBeTerminated(void);
void QelEventLoop_installSignalHandlers(void);
void QelEventLoop_disableAppNap(void);
// The attribute of the queues that must run one block at a time at interactive priority
// (trigger queues, the thread manager's queues).
QelDispatchQueueAttribute QelEventLoop_getDispatchInteractiveAttribute(void);

// The program's own folder when the package's licence texts are found from it (installed in
// <prefix>/share/doc/qel/licenses beside <prefix>/bin, and laid out the same in the build),
// or "".
const char *QelApp_getQelFrameworkPath(void);
// The runner's folder: the runner ships in the same package, with no licence texts of its
// own, so "".
const char *QelApp_getQelRunnerFrameworkPath(void);

// Registers a function to call once when the current composition (the one in the
// calling thread's slot) finishes: hands it, with that composition state, to the
// registrar the runtime installed. Without one, the function is logged as having nowhere
// to go and dropped.
void QelAddCompositionFiniCallback(void (*function)(void));

QelCompositionState *qelCreateCompositionState(QelRuntimeState *runtimeState, const char *compositionIdentifier);
void qelFreeCompositionState(QelCompositionState *compositionState);

// The calling thread's current composition state: add makes `state` current (keeping the
// one it replaces), remove restores the one before.
void qelAddCompositionStateToThreadLocalStorage(QelCompositionState *compositionState);
void qelRemoveCompositionStateFromThreadLocalStorage(void);
QelCompositionState *qelGetCompositionStateFromThreadLocalStorage(void);

TriggerWorkerContext *qelCreateTriggerWorkerContext(QelCompositionState *compositionState, void *triggerData,
                                                    uint64_t *eventIdPtr);
void qelFreeTriggerWorkerContext(TriggerWorkerContext *context);
PublishedInputWorkerContext *qelCreatePublishedInputWorkerContext(QelCompositionState *compositionState,
                                                                  const char *portIdentifier,
                                                                  const char *valueAsString,
                                                                  bool isCompositionRunning);

QEL_C_END
