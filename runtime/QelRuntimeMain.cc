// The program's entry: records the main thread before main, starts the composition from
// the command line, runs the host event loop until the composition has stopped, and
// finishes the runtime.

#include "platform/QelApp.h"
#include "runtime/QelRuntime.h"

#include <pthread.h>
#include <sched.h>

__attribute__((constructor)) static void QelRuntimeMain_init(void)
{
    QelApp_mainThread = pthread_self();
    sched_yield();
}

int main(int argc, char **argv)
{
    qelInit(argc, argv);

    // Nothing runs after a failed start, so nothing would ever stop: the failure has been
    // logged, and the program ends.
    if (qelDidCurrentCompositionFailToStart()) {
        qelFini();
        return 1;
    }

    QelEventLoop_installSignalHandlers();
    QelEventLoop_disableAppNap();

    while (!qelIsCurrentCompositionStopped())
        QelEventLoop_processEvent(0);

    qelFini();
    return 0;
}
