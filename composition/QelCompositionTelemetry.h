#pragma once

// The runner link's services that the generated code calls: node and port telemetry,
// whether a port's data is wanted, and a port's value as text.
//
// Until the runner link's telemetry is part of the library, nothing is sent and no port's
// data is wanted; port values are read through the composition's own getter, which the
// node registry would call for each of its ports.
// The functions have the link's own names and internal linkage, so that nothing else
// changes when the library's take their place.

#include "QelApp.h"

extern "C" char *qozs_SorvanePnTvnm__compositionGetPortValue(QelCompositionState *compositionState,
                                                             const char *portIdentifier, int valueForm,
                                                             bool lockNode);

static inline void qelSendNodeExecutionStarted(QelCompositionState *, const char *) {}
static inline void qelSendNodeExecutionFinished(QelCompositionState *, const char *) {}
static inline void qelSendInputPortsUpdated(QelCompositionState *, const char *, bool, bool, const char *) {}
static inline void qelSendOutputPortsUpdated(QelCompositionState *, const char *, bool, bool, const char *) {}
static inline void qelSendPublishedOutputPortsUpdated(QelCompositionState *, const char *, bool, const char *) {}

static inline bool qelShouldSendPortDataTelemetry(QelCompositionState *, const char *)
{
    return false;
}

static inline char *qelGetInputPortString(QelCompositionState *compositionState, const char *portIdentifier,
                                          bool isInterprocess)
{
    return qozs_SorvanePnTvnm__compositionGetPortValue(compositionState, portIdentifier, isInterprocess ? 2 : 1, true);
}
