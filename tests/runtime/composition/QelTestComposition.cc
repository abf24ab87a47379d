// A stand-in compiled composition: it exports every entry point the runtime looks up and
// records, one line each, the lifecycle calls it gets ("qelSetup@main" when the call runs on
// the main thread), so that start, pause and stop sequences can be checked from outside.
//
// Behaviours (QEL_TEST_COMPOSITION, comma-separated):
//   stop-while-starting   qelSetup asks the runtime to stop the composition, then lingers
//   hang-instance-fini[:ms]  qelInstanceFini does not return (or only after ms)
//   disable-termination   qelSetup forbids the forced quit
//   report                qelSetup records "runnerPid N"
//
// Built without one entry point when QEL_TEST_WITHOUT_<name> is defined.

#include "QelApp.h"
#include "QelExport.h"
#include "QelRuntime.h"
#include "QelTestRecord.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::atomic<int> lifecycleCallsRunning{0};

// Records a call; with `needsState`, also whether the thread's composition-state slot holds
// a state of this process's runtime, as the runtime promises for that call.
std::string describe(const char *name, bool needsState)
{
    std::string line = name;
    if (qel::dispatchIsMainThread())
        line += "@main";
    if (needsState) {
        QelCompositionState *state = qelGetCompositionStateFromThreadLocalStorage();
        if (!state || !state->runtimeState || state->runtimeState != qelRuntimeState)
            line += " (no composition state)";
    }
    return line;
}

// A lifecycle call; records "overlap" when another one is still running on another thread.
struct LifecycleCall {
    explicit LifecycleCall(const char *name, bool needsState = false)
    {
        if (lifecycleCallsRunning.fetch_add(1) != 0)
            qelTestRecord(std::string("overlap ") + name);
        qelTestRecord(describe(name, needsState));
    }
    ~LifecycleCall() { lifecycleCallsRunning.fetch_sub(1); }
};

[[maybe_unused]] void finiCallbackA()
{
    qelTestRecord(describe("finiCallbackA", true));
}

[[maybe_unused]] void finiCallbackB()
{
    qelTestRecord(describe("finiCallbackB", true));
}

void sleepMilliseconds(long milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const char *inputNames[] = {"height", "time", "width"};
const char *inputTypes[] = {"QelInteger", "QelReal", "QelInteger"};
const char *inputDetails[] = {"{}", "{}", "{}"};
const char *outputNames[] = {"outputImage"};
const char *outputTypes[] = {"QelImage"};
const char *outputDetails[] = {"{}"};

}  // namespace

QEL_C_BEGIN

const char *qelTopLevelCompositionIdentifier = "Top";

#ifndef QEL_TEST_WITHOUT_qelSetup
void qelSetup(void)
{
    LifecycleCall call("qelSetup", true);
    static bool registered = false;
    if (!registered) {
        // Registered once per process: every later stop runs them again.
        registered = true;
        QelAddCompositionFiniCallback(finiCallbackA);
        QelAddCompositionFiniCallback(finiCallbackB);
        QelAddCompositionFiniCallback(finiCallbackA);
    }
    if (qelTestBehaviour("report"))
        qelTestRecord("runnerPid " + std::to_string(qelGetRunnerPid(nullptr)));
    if (qelTestBehaviour("disable-termination"))
        qelDisableTermination(nullptr);
    if (qelTestBehaviour("stop-while-starting")) {
        qelStopComposition(nullptr);
        // A stop issued at once would run while the start goes on.
        sleepMilliseconds(100);
    }
}
#endif

void qelCleanup(void)
{
    LifecycleCall call("qelCleanup");
}

void qelInstanceInit(void)
{
    LifecycleCall call("qelInstanceInit");
}

void qelInstanceFini(void)
{
    LifecycleCall call("qelInstanceFini");
    long milliseconds;
    if (qelTestBehaviour("hang-instance-fini", &milliseconds)) {
        if (milliseconds < 0)
            for (;;)
                sleepMilliseconds(1000);
        sleepMilliseconds(milliseconds);
    }
}

void qelInstanceTriggerStart(void)
{
    LifecycleCall call("qelInstanceTriggerStart");
}

#ifndef QEL_TEST_WITHOUT_qelInstanceTriggerStop
void qelInstanceTriggerStop(void)
{
    LifecycleCall call("qelInstanceTriggerStop");
}
#endif

void qelSetInputPortValue(const char *, const char *) {}

int getPublishedInputPortCount(void)
{
    return 3;
}

int getPublishedOutputPortCount(void)
{
    return 1;
}

const char **getPublishedInputPortNames(void)
{
    return inputNames;
}

const char **getPublishedOutputPortNames(void)
{
    return outputNames;
}

const char **getPublishedInputPortTypes(void)
{
    return inputTypes;
}

const char **getPublishedOutputPortTypes(void)
{
    return outputTypes;
}

const char **getPublishedInputPortDetails(void)
{
    return inputDetails;
}

const char **getPublishedOutputPortDetails(void)
{
    return outputDetails;
}

void firePublishedInputPortEvent(const char *const *, uint32_t) {}

void setPublishedInputPortValue(const char *, const char *) {}

char *getPublishedInputPortValue(const char *name, bool)
{
    for (const char *input : inputNames)
        if (strcmp(name, input) == 0)
            return strdup("0");
    return nullptr;
}

#ifndef QEL_TEST_WITHOUT_getPublishedOutputPortValue
char *getPublishedOutputPortValue(const char *name, bool)
{
    return strcmp(name, "outputImage") == 0 ? strdup("null") : nullptr;
}
#endif

// The host's own start-up, looked up when the launcher passed a "-psn_" argument.
void QelApp_init(void)
{
    qelTestRecord(describe("QelApp_init", false));
}

// Looked up at the last runner-ordered stop of the process.
void QelImageTextCache_fini(void)
{
    qelTestRecord(describe("QelImageTextCache_fini", true));
}

QEL_C_END
