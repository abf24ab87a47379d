// A stand-in compiled composition: it exports every entry point the runtime looks up and
// records, one line each, the lifecycle calls it gets ("qelSetup@main" when the call runs on
// the main thread), so that start, pause and stop sequences can be checked from outside.
//
// Behaviours (QEL_TEST_COMPOSITION, comma-separated):
//   stop-while-starting   qelSetup asks the runtime to stop the composition, then lingers
//   hang-instance-fini[:ms]  qelInstanceFini does not return (or only after ms)
//   disable-termination   qelSetup forbids the forced quit
//   report                qelSetup records "runnerPid N"
//   stream                from the first trigger start to the process's end, a thread sends
//                         the fire's telemetry without pause
//   interruptible         qelSetup installs a handler of SIGUSR1 that does nothing and does
//                         not restart the calls the signal interrupts
//
// Runner-link behaviour: qelSetup registers two nodes with the node registry,
// "PublishedInputs" (ports height, time, width) and "Node" (ports in, out and the trigger
// port fire), whose values are texts kept as they were set ("0" at first). Their summary is
// "summary of " and the value, their interprocess form "interprocess " and the value. A set
// from the runner (request 3, or 16 through setPublishedInputPortValue) records
// "set <port> <value> <origin>", where origin is "from another process" when the thread is
// marked so, else "from this process", followed by " with state" when the thread's slot
// holds a composition state, and sends input-port telemetry. A fire (request 15) records
// "fire <names>" and sends one of each kind of node and port telemetry, then a published
// output "end"; firing "stop" makes three threads ask the runtime to stop at once, firing
// "hold-descriptors" opens descriptors until the process may open no more,
// "release-descriptors" closes them again, and "sleep:ms" holds the control queue that long.
//
// Built without one entry point when QEL_TEST_WITHOUT_<name> is defined.

#include "platform/QelApp.h"
#include "platform/QelExport.h"
#include "runtime/QelRuntime.h"
#include "runtime/QelRuntimeEntryPoints.h"
#include "tests/runtime/composition/QelTestRecord.h"
#include "platform/QelValueOrigin.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> lifecycleCallsRunning{0};

// Records a call; with `needsState`, also whether the thread's composition-state slot holds
// a state of this process's runtime, as the runtime promises for that call.
std::string describe(const char *name, bool needsState)
{
    std::string line = name;
    if (gettid() == getpid())  // the process's first thread, which runs main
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

// ---------------------------------------------------------------------------------------
// Two nodes in the node registry, with text values.

struct TestNode {
    const char *identifier;
    std::vector<const char *> ports;  // "fire" is event-only
};
const TestNode nodes[] = {{"PublishedInputs", {"height", "time", "width"}}, {"Node", {"in", "out", "fire"}}};

std::mutex valuesMutex;

QelCompositionState *topState()
{
    return qelCreateCompositionState(qelRuntimeState, "Top");
}

NodeContext *createContextForNode(uint64_t nodeIndex)
{
    if (nodeIndex >= sizeof nodes / sizeof nodes[0])
        return nullptr;
    const TestNode &node = nodes[nodeIndex];
    NodeContext *context = qelCreateNodeContext(false, false, 0);
    PortContext **ports = static_cast<PortContext **>(calloc(node.ports.size(), sizeof(PortContext *)));
    for (size_t i = 0; i < node.ports.size(); ++i) {
        bool isEvent = strcmp(node.ports[i], "fire") == 0;
        ports[i] = qelCreatePortContext(isEvent ? nullptr : calloc(1, sizeof(char *)), false, nullptr);
    }
    qelSetNodeContextPortContexts(context, ports, node.ports.size());
    return context;
}

void setPortValue(QelCompositionState *state, const char *port, const char *value, bool, bool, bool reportTelemetry,
                  bool dropOldValue, bool storeNewValue)
{
    char **cell = static_cast<char **>(qelGetDataForPort(state, port));
    if (!cell)
        return;
    {
        std::lock_guard<std::mutex> lock(valuesMutex);
        if (dropOldValue)
            free(*cell);
        if (storeNewValue)
            *cell = strdup(value);
    }
    if (!reportTelemetry)
        return;
    std::string origin = qelAreValuesFromAnotherProcess() ? "from another process" : "from this process";
    if (qelGetCompositionStateFromThreadLocalStorage())
        origin += " with state";
    qelTestRecord(std::string("set ") + port + " " + value + " " + origin);
    std::string summary = std::string("summary of ") + value;
    qelSendInputPortsUpdated(state, port, false, true,
                             qelShouldSendPortDataTelemetry(state, port) ? summary.c_str() : nullptr);
}

char *getPortValue(QelCompositionState *state, const char *port, int valueForm, bool)
{
    char **cell = static_cast<char **>(qelGetDataForPort(state, port));
    if (!cell)
        return nullptr;
    std::lock_guard<std::mutex> lock(valuesMutex);
    std::string value = *cell ? *cell : "";
    const char *prefix = valueForm == 0 ? "summary of " : valueForm == 2 ? "interprocess " : "";
    return strdup((prefix + value).c_str());
}

void fireTriggerPortEvent(QelCompositionState *, const char *port)
{
    qelTestRecord(std::string("fire port ") + port);
}

void releasePortData(void *cell, uint64_t)
{
    free(*static_cast<char **>(cell));
}

[[maybe_unused]] void registerNodes()
{
    QelCompositionState *state = topState();
    for (const TestNode &node : nodes) {
        qelAddNodeMetadata(state, node.identifier, createContextForNode, setPortValue, getPortValue,
                           fireTriggerPortEvent, releasePortData);
        for (const char *port : node.ports) {
            std::string identifier = std::string(node.identifier) + "__" + port;
            qelAddPortMetadata(state, identifier.c_str(), port, 1, strcmp(port, "fire") == 0 ? "" : "0");
        }
    }
    qelInitContextForTopLevelComposition(state, false, 1);
    qelFreeCompositionState(state);
}

// One of each kind of node and port telemetry, then the published output "end".
void sendTelemetryBurst()
{
    QelCompositionState *state = topState();
    qelSendNodeExecutionStarted(state, "Node");
    qelSendNodeExecutionFinished(state, "Node");
    qelSendInputPortsUpdated(state, "Node__in", true, true, "in summary");
    qelSendInputPortsUpdated(state, "Node__in", true, false, nullptr);
    qelSendOutputPortsUpdated(state, "Node__out", true, true, "out summary");
    qelSendOutputPortsUpdated(state, "Node__out", true, false, nullptr);
    qelSendPublishedOutputPortsUpdated(state, "outputImage", true, "image summary");
    qelSendPublishedOutputPortsUpdated(state, "outputImage", false, nullptr);
    qelSendEventDropped(state, "Node__in");
    qelSendError(state, "an error");
    qelSendPublishedOutputPortsUpdated(state, "end", false, nullptr);
    qelFreeCompositionState(state);
}

// The stream: runs until the process ends.
struct Stream {
    std::atomic<bool> stop{false};
    std::thread thread;
    void start()
    {
        if (thread.joinable())
            return;
        thread = std::thread([this] {
            while (!stop)
                sendTelemetryBurst();
        });
    }
    ~Stream()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
} stream;

// What a fire of "hold-descriptors" opened (fires run one at a time, on the control queue).
std::vector<int> heldDescriptors;

void holdDescriptors()
{
    for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        heldDescriptors.push_back(descriptor);
}

void releaseDescriptors()
{
    for (int descriptor : heldDescriptors)
        close(descriptor);
    heldDescriptors.clear();
}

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
    registerNodes();
    if (qelTestBehaviour("report"))
        qelTestRecord("runnerPid " + std::to_string(qelGetRunnerPid(nullptr)));
    if (qelTestBehaviour("disable-termination"))
        qelDisableTermination(nullptr);
    if (qelTestBehaviour("interruptible")) {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
    }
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
    QelCompositionState *state = topState();
    qelFiniContextForTopLevelComposition(state);
    qelFreeCompositionState(state);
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
    if (qelTestBehaviour("stream"))
        stream.start();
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

void firePublishedInputPortEvent(const char *const *names, uint32_t count)
{
    std::string line = "fire";
    bool stop = false;
    for (uint32_t i = 0; i < count; ++i) {
        line += std::string(" ") + names[i];
        stop = stop || strcmp(names[i], "stop") == 0;
        if (strcmp(names[i], "hold-descriptors") == 0)
            holdDescriptors();
        if (strcmp(names[i], "release-descriptors") == 0)
            releaseDescriptors();
        if (strncmp(names[i], "sleep:", 6) == 0)
            sleepMilliseconds(strtol(names[i] + 6, nullptr, 10));
    }
    qelTestRecord(line);
    sendTelemetryBurst();
    if (stop) {
        std::vector<std::thread> askers;
        for (int i = 0; i < 3; ++i)
            askers.emplace_back([] { qelStopComposition(nullptr); });
        for (std::thread &asker : askers)
            asker.join();
    }
}

void setPublishedInputPortValue(const char *name, const char *value)
{
    for (const char *input : inputNames)
        if (strcmp(name, input) == 0) {
            QelCompositionState *state = topState();
            std::string port = std::string("PublishedInputs__") + name;
            setPortValue(state, port.c_str(), value, true, true, true, true, true);
            qelFreeCompositionState(state);
        }
}

char *getPublishedInputPortValue(const char *name, bool interprocess)
{
    for (const char *input : inputNames)
        if (strcmp(name, input) == 0) {
            QelCompositionState *state = topState();
            std::string port = std::string("PublishedInputs__") + name;
            char *value = qelGetInputPortString(state, port.c_str(), interprocess);
            qelFreeCompositionState(state);
            return value;
        }
    return nullptr;
}

#ifndef QEL_TEST_WITHOUT_getPublishedOutputPortValue
char *getPublishedOutputPortValue(const char *name, bool interprocess)
{
    if (strcmp(name, "outputImage") != 0)
        return nullptr;
    return strdup(interprocess ? "{\"ioSurface\":0}" : "null");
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
