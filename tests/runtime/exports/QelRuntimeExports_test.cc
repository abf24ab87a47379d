// The runtime's entry points, its wire framing and the host and heap services are exported
// from libqel.so under their C names, for generated code and for other images that look
// them up by name.

#include <dlfcn.h>

#include <gtest/gtest.h>

TEST(RuntimeExports, EveryRuntimeNameIsInTheLibraryUnderItsCName)
{
    const char *const names[] = {
        // Process entry, runtime state and the runtime's globals.
        "qelInit", "qelInitInProcess", "qelFini", "qelFiniRuntimeState", "qelIsCurrentCompositionStopped",
        "qelStopComposition", "qelAddCompositionFiniCallback", "qelDisableTermination", "qelEnableTermination",
        "qelGetWorkingDirectory", "qelGetRunnerPid", "qelGetNextEventId", "qelGetTriggerWorkersScheduled",
        "qelIsPaused", "qelSetCompositionDiff", "qelIsNodeBeingAddedOrReplaced", "qelIsNodeBeingRemovedOrReplaced",
        "qelRuntimeState", "QelApp_mainThread",
        // Node and port contexts.
        "qelCreatePortContext", "qelCreateNodeContext", "qelFreePortContext", "qelFreeNodeContext",
        "qelSetPortContextEvent", "qelGetPortContextEvent", "qelSetPortContextData", "qelGetPortContextData",
        "qelRetainPortContextData", "qelGetPortContextTriggerQueue", "qelGetPortContextTriggerSemaphore",
        "qelSetPortContextTriggerFunction", "qelGetPortContextTriggerFunction", "qelSetNodeContextPortContexts",
        "qelGetNodeContextPortContext", "qelSetNodeContextInstanceData", "qelGetNodeContextInstanceData",
        "qelGetNodeContextSemaphore", "qelSetNodeContextClaimingEventId", "qelGetNodeContextClaimingEventId",
        "qelGetNodeContextExecutingGroup", "qelSetNodeContextExecutingEventId", "qelGetNodeContextExecutingEventId",
        "qelSetNodeContextOutputEvent", "qelGetNodeContextOutputEvent", "qelResetNodeContextEvents",
        // Node registry.
        "qelAddNodeMetadata", "qelAddPortMetadata", "qelGetNodeContext", "qelGetCompositionContext",
        "qelGetDataForPort", "qelGetNodeSemaphoreForPort", "qelGetNodeIndexForPort", "qelGetTypeIndexForPort",
        "qelInitContextForTopLevelComposition", "qelFiniContextForTopLevelComposition", "qelGetInputPortString",
        "qelGetOutputPortString",
        // Thread manager.
        "qelScheduleTriggerWorker", "qelScheduleChainWorker", "qelGrantThreadsToChain",
        "qelReturnThreadsForChainWorker", "qelReturnThreadsForTriggerWorker",
        // Telemetry and wire framing.
        "qelSendNodeExecutionStarted", "qelSendNodeExecutionFinished", "qelSendInputPortsUpdated",
        "qelSendOutputPortsUpdated", "qelSendPublishedOutputPortsUpdated", "qelSendEventDropped", "qelSendError",
        "qelShouldSendPortDataTelemetry", "qelSend", "qelInitMessageWithString", "qelInitMessageWithInt",
        "qelInitMessageWithBool", "qelReceiveBlocking", "qelReceiveAndCopyString", "qelCopyStringFromMessage",
        "qelReceiveInt", "qelReceiveUnsignedInt64", "qelReceiveBool", "QelTelemetry_hasMoreToReceive",
        "qelMemoryBarrier",
        // Host application and heap services.
        "QelLog", "QelLog_backtrace", "QelIsDebugEnabled", "QelLogGetElapsedTime", "QelEventLoop_processEvent",
        "QelEventLoop_break", "QelEventLoop_mayBeTerminated", "QelEventLoop_installSignalHandlers",
        "QelEventLoop_disableAppNap", "QelEventLoop_getDispatchInteractiveAttribute", "QelApp_getQelFrameworkPath",
        "QelApp_getQelRunnerFrameworkPath", "QelAddCompositionFiniCallback", "qelCreateCompositionState",
        "qelFreeCompositionState", "qelAddCompositionStateToThreadLocalStorage",
        "qelRemoveCompositionStateFromThreadLocalStorage", "QelRegisterF", "QelRegisterSingletonF", "QelRetain",
        "QelRelease", "QelHeap_report",
    };
    void *library = dlopen(QEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char *name : names)
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // The library stays loaded: what its initialisers made stays reachable for the leak checker.
}
