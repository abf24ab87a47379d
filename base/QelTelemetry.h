#pragma once

// The wire framing between a composition process and its runner: every message is one
// frame holding its type (a signed 32-bit number in native byte order) followed by one
// frame per part. Parts are texts (their bytes and the terminating NUL; a 0-byte part is
// "no text"), ints (4 bytes), bools (1 byte, any non-zero byte is true) and uint64s
// (8 bytes).
//
// The C functions are the classic part makers, sender and part readers; failures go to
// the `error` out-parameter (a malloc text the caller frees) or, when it is NULL, to the
// log. The runtime reads whole messages at once (base/QelTelemetry.hh).

#include "platform/QelExport.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zmq.h>

// The message types of the control channel: a reply carries the number of the request it
// answers.
enum QelControlRequest : int32_t {
    QelControlRequestStopComposition = 0,
    QelControlRequestPauseComposition = 1,
    QelControlRequestUnpauseComposition = 2,
    QelControlRequestSetInputPortValue = 3,
    QelControlRequestGetInputPortValue = 4,
    QelControlRequestGetOutputPortValue = 5,
    QelControlRequestGetInputPortSummary = 6,
    QelControlRequestGetOutputPortSummary = 7,
    QelControlRequestFireTriggerPortEvent = 8,
    QelControlRequestGetPublishedInputPortNames = 9,
    QelControlRequestGetPublishedOutputPortNames = 10,
    QelControlRequestGetPublishedInputPortTypes = 11,
    QelControlRequestGetPublishedInputPortDetails = 12,
    QelControlRequestGetPublishedOutputPortTypes = 13,
    QelControlRequestGetPublishedOutputPortDetails = 14,
    QelControlRequestFirePublishedInputPortEvent = 15,
    QelControlRequestSetPublishedInputPortValue = 16,
    QelControlRequestGetPublishedInputPortValue = 17,
    QelControlRequestGetPublishedOutputPortValue = 18,
    QelControlRequestSlowHeartbeat = 19,
    QelControlRequestSubscribeToInputPortTelemetry = 20,
    QelControlRequestSubscribeToOutputPortTelemetry = 21,
    QelControlRequestUnsubscribeFromInputPortTelemetry = 22,
    QelControlRequestUnsubscribeFromOutputPortTelemetry = 23,
    QelControlRequestSubscribeToEventTelemetry = 24,
    QelControlRequestUnsubscribeFromEventTelemetry = 25,
    QelControlRequestSubscribeToAllTelemetry = 26,
    QelControlRequestUnsubscribeFromAllTelemetry = 27,
};
constexpr int32_t QelControlRequestLast = QelControlRequestUnsubscribeFromAllTelemetry;

typedef int32_t QelControlReply;
constexpr QelControlReply QelControlReplyCompositionStopping = 0;
// The reply to a message whose first frame is not a 4-byte request number.
constexpr QelControlReply QelControlReplyMalformedRequest = -1;

// What a control message may hold, for the composition and every runner that talks to it:
// each frame (the request number and every part) at most QelControlPartMaximumSize bytes,
// and all of them together at most QelControlMessageMaximumSize bytes, each frame counting
// QelControlFrameCost bytes beyond its size (what keeping a frame costs, so that a message of
// many empty parts is bounded as well). The composition refuses a message past either bound
// as it arrives, keeps none of the rest of it, logs it and answers it as malformed (the
// reply to its request number, with parts of the usual shape); the next request is
// answered as usual.
constexpr size_t QelControlPartMaximumSize = 8 * 1024 * 1024;
constexpr size_t QelControlMessageMaximumSize = 16 * 1024 * 1024;
constexpr size_t QelControlFrameCost = 64;
// How many requests of one connection the composition holds at once: those it has taken in
// and not yet answered. A runner may send more back to back; the rest wait in the connection,
// unread, until the reply has gone out, so that one connection never makes the composition
// hold more than this many messages (each within the bounds above), their replies and one
// read's bytes of what comes behind them.
constexpr size_t QelControlRequestsInFlightMaximum = 1;
// What all of a control endpoint's connections hold together. Each connection may hold
// QelControlConnectionOwnSize bytes of its own (what it has read, the request it is reading or
// that waits, the reply being written to it); beyond that it draws on QelControlSharedSize
// bytes common to every connection, and a connection that would pass what is left of them is
// read no further until room frees. The composition keeps at most QelControlConnectionsMaximum
// connections; the next waits, unaccepted, until one of them ends.
constexpr size_t QelControlConnectionOwnSize = 64 * 1024;
constexpr size_t QelControlSharedSize = 64 * 1024 * 1024;
constexpr size_t QelControlConnectionsMaximum = 1024;

// The message types of the telemetry channel.
enum QelTelemetry : int32_t {
    QelTelemetryStats = 0,
    QelTelemetryNodeExecutionStarted = 1,
    QelTelemetryNodeExecutionFinished = 2,
    QelTelemetryInputPortsUpdated = 3,
    QelTelemetryOutputPortsUpdated = 4,
    QelTelemetryPublishedOutputPortsUpdated = 5,
    QelTelemetryEventDropped = 6,
    QelTelemetryError = 7,
    QelTelemetryStopRequested = 8,
};

QEL_C_BEGIN

// Each initialises the caller's message: the text with its NUL (0 bytes for NULL), 4 bytes,
// or 1 byte holding bit 0 of the value.
void qelInitMessageWithString(zmq_msg_t *part, const char *text);
void qelInitMessageWithInt(zmq_msg_t *part, int32_t value);
void qelInitMessageWithBool(zmq_msg_t *part, bool value);

// Sends a type frame and the parts (closing every part, sent or not). The first frame that
// fails ends the message; the failure goes to *error, or to the log when error is NULL.
void qelSend(const char *socketName, void *socket, int32_t type, zmq_msg_t *parts, unsigned int partCount,
             bool nonBlocking, char **error);

// Each reads the next frame, blocking. A failure, or a frame of another size, is reported
// and reads as zeros, false or NULL.
void qelReceiveBlocking(void *socket, void *buffer, size_t size, char **error);
int32_t qelReceiveInt(void *socket, char **error);
bool qelReceiveBool(void *socket, char **error);
uint64_t qelReceiveUnsignedInt64(void *socket, char **error);
// A new copy of a text part (free it), or NULL for a 0-byte part or a failure. A part
// whose last byte is not NUL is copied with a NUL added, so the copy is always a text.
char *qelReceiveAndCopyString(void *socket, char **error);
char *qelCopyStringFromMessage(zmq_msg_t *part);

// Whether more frames of the message being read follow.
bool QelTelemetry_hasMoreToReceive(void *socket);

// A full memory barrier.
void qelMemoryBarrier(void);

QEL_C_END
