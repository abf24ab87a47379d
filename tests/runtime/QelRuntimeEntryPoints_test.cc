// The composition's C entry points: what they reach for the composition state they are
// given, and what they do when there is no runtime to reach (this test program starts
// none, so a NULL state finds no process runtime state).

#include "runtime/QelRuntimeEntryPoints.h"

#include "runtime/QelNodeRegistry.hh"
#include "runtime/QelRuntimeCommunicator.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "runtime/QelThreadManager.hh"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// What the registry reads from the composition's executable (weak: other tests of this
// program define it too).
extern "C" {
__attribute__((visibility("default"), weak)) const char *qelTopLevelCompositionIdentifier = "Top";
}

namespace {

void doNothing(void *) {}

std::string takeText(char *text)
{
    std::string copy = text ? text : "(none)";
    free(text);
    return copy;
}

}  // namespace

// No state, a state without a runtime state, and a runtime state that was never
// initialised (no persistent state): nothing may be reached, and nothing may crash.
TEST(RuntimeEntryPoints, WithoutARuntimeEachDoesNothingOrAnswersNeutrally)
{
    QelRuntimeState uninitialised;
    QelCompositionState *orphan = qelCreateCompositionState(nullptr, "Top");
    QelCompositionState *early = qelCreateCompositionState(&uninitialised, "");
    qel::DispatchQueue *queue = qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default);
    const std::string currentDirectory = std::filesystem::current_path().string();

    for (QelCompositionState *state : {(QelCompositionState *)nullptr, orphan, early}) {
        SCOPED_TRACE(state == nullptr ? "no state" : state == orphan ? "no runtime state" : "no persistent state");

        qelAddNodeMetadata(state, "A", nullptr, nullptr, nullptr, nullptr, nullptr);
        qelAddPortMetadata(state, "A__x", "x", 0, "");
        qelInitContextForTopLevelComposition(state, true, 1);
        EXPECT_EQ(qelGetNodeContext(state, 0), nullptr);
        EXPECT_EQ(qelGetCompositionContext(state), nullptr);
        EXPECT_EQ(qelGetDataForPort(state, "A__x"), nullptr);
        EXPECT_EQ(qelGetNodeSemaphoreForPort(state, "A__x"), nullptr);
        EXPECT_EQ(qelGetNodeIndexForPort(state, "A__x"), 0u);
        EXPECT_EQ(qelGetTypeIndexForPort(state, "A__x"), 0u);
        EXPECT_EQ(qelGetInputPortString(state, "A__x", false), nullptr);
        EXPECT_EQ(qelGetOutputPortString(state, "A__x", true), nullptr);
        qelFiniContextForTopLevelComposition(state);

        qelSetCompositionDiff(state, strdup("[]"));  // freed: no leak
        json_object *entry = nullptr;
        EXPECT_TRUE(qelIsNodeBeingAddedOrReplaced(state, "A", &entry));
        EXPECT_TRUE(qelIsNodeBeingRemovedOrReplaced(state, "A", &entry));
        EXPECT_EQ(entry, nullptr);

        qelSendNodeExecutionStarted(state, "A");
        qelSendNodeExecutionFinished(state, "A");
        qelSendInputPortsUpdated(state, "A__x", true, true, "1");
        qelSendOutputPortsUpdated(state, "A__x", true, true, "1");
        qelSendPublishedOutputPortsUpdated(state, "x", true, "1");
        qelSendEventDropped(state, "A__x");
        qelSendError(state, "an error");
        EXPECT_FALSE(qelShouldSendPortDataTelemetry(state, "A__x"));

        // The thread manager's entry points reached through a NULL state used to crash.
        qelScheduleTriggerWorker(state, queue, nullptr, doNothing, 1, 1, 1, 1);
        qelScheduleChainWorker(state, queue, nullptr, doNothing, 1, 1, 1, 0,
                               static_cast<uint64_t *>(calloc(1, sizeof(uint64_t))), 1);  // freed: no leak
        qelGrantThreadsToChain(state, 1, 1, 1, 0);
        qelGrantThreadsToSubcomposition(state, 1, 0, "Top__Sub");
        qelReturnThreadsForChainWorker(state, 1, 0);
        qelReturnThreadsForTriggerWorker(state, 1);

        EXPECT_EQ(qelGetNextEventId(state), 0u);
        EXPECT_EQ(qelGetTriggerWorkersScheduled(state), nullptr);
        EXPECT_EQ(takeText(qelGetWorkingDirectory(state)), currentDirectory);
        qelAddCompositionFiniCallback(state, [] { ADD_FAILURE() << "a callback with nowhere to go ran"; });
    }

    // With no runtime state at all, the calls that act on one do nothing either.
    for (QelCompositionState *state : {(QelCompositionState *)nullptr, orphan}) {
        EXPECT_FALSE(qelIsPaused(state));
        EXPECT_EQ(qelGetRunnerPid(state), -1);
        qelStopComposition(state);
        qelDisableTermination(state);
        qelEnableTermination(state);
    }

    qelFreeCompositionState(orphan);
    qelFreeCompositionState(early);
}

// A state with an empty identifier concerns the top-level composition, at every part of
// the runtime it reaches.
TEST(RuntimeEntryPoints, AnEmptyIdentifierStandsForTheTopLevelComposition)
{
    QelRuntimeState runtimeState;
    runtimeState.persistentState = new QelRuntimePersistentState("");
    runtimeState.persistentState->runtimeState = &runtimeState;
    void *self = dlopen(nullptr, RTLD_LAZY);
    runtimeState.persistentState->nodeRegistry->updateCompositionSymbols(self);
    dlclose(self);
    QelCompositionState *unnamed = qelCreateCompositionState(&runtimeState, "");

    QelRuntimeCommunicator *link = runtimeState.persistentState->communicator;
    link->subscribeToPortDataTelemetry("Top", "A__x");
    EXPECT_TRUE(qelShouldSendPortDataTelemetry(unnamed, "A__x"));

    QelThreadManager *manager = runtimeState.persistentState->threadManager;
    qelScheduleTriggerWorker(unnamed, qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), nullptr,
                             doNothing, 1, 1, 7, 1);
    std::vector<QelThreadManager::Worker *> admitted = manager->admitWaitingWorkers();
    ASSERT_EQ(admitted.size(), 1u);
    delete admitted[0];
    EXPECT_TRUE(manager->getChainThreadPool(7, "Top").has_value());
    EXPECT_FALSE(manager->getChainThreadPool(7, "").has_value());
    qelReturnThreadsForTriggerWorker(unnamed, 7);
    EXPECT_TRUE(manager->isIdle());

    EXPECT_EQ(qelGetNextEventId(unnamed), 1u);
    EXPECT_EQ(qelGetTriggerWorkersScheduled(unnamed), runtimeState.persistentState->getTriggerWorkersScheduled());

    qelFreeCompositionState(unnamed);
}
