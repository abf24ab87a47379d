#pragma once

// The wire framing between a composition process and its runner: every message is one
// frame holding its type (a signed 32-bit number in native byte order) followed by one
// frame per part. Parts are texts (their bytes and the terminating NUL; a 0-byte part is
// "no text"), ints (4 bytes), bools (1 byte, any non-zero byte is true) and uint64s
// (8 bytes).
//
// The C functions are the classic part makers, sender and part readers; failures go to
// the `error` out-parameter (a malloc text the caller frees) or, when it is NULL, to the
// log. QelWireMessage reads a whole message at once, so that its shape can be checked
// before anything acts on it.

#include "platform/QelExport.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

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

// Ends a messaging context (zmq_ctx_term) whose sockets are all closed, waiting at most
// `milliseconds`. libzmq 4.3 can leave the end waiting for ever when a peer disconnects just
// as the sockets close; the end then goes on on a thread of its own, nobody waits for it,
// and the answer is false. For the runtime and the runner client, which links the framing
// itself; not exported.
bool qelTerminateContext(void *context, int milliseconds);

// Whether a message is waiting on the socket to be read now, asked without a poll (a poll of
// several sockets costs some microseconds on the way of every message). Not exported.
bool qelHasMessageWaiting(void *socket);

#pragma GCC visibility push(default)

// Why a control message was refused as it arrived: the bound it went past, and the size of
// the frame that went past it.
struct QelWireRefusal {
    enum Reason : uint8_t { None, PartTooLarge, MessageTooLarge };
    Reason reason = None;
    uint64_t frameSize = 0;
    // "with a part of N bytes, more than ..." or "of more than N bytes ...", to follow the
    // words "a message".
    std::string describe() const;
};

// Counts the frames of one control message against the bounds above as they arrive.
class QelWireBudget {
public:
    // None while the message, with this frame, stays within the bounds; else the bound the
    // frame goes past (and the frame is not counted).
    QelWireRefusal::Reason take(uint64_t frameSize);
    void reset() { used = 0; }

private:
    uint64_t used = 0;
};

// One whole received message: its type frame and every part, read together.
class QelWireMessage {
public:
    QelWireMessage() = default;
    ~QelWireMessage();
    QelWireMessage(const QelWireMessage &) = delete;
    QelWireMessage &operator=(const QelWireMessage &) = delete;

    // Reads every frame of the next message (flags: 0 or ZMQ_DONTWAIT for the first
    // frame; the others of a message always come with it). False on a failure, with the
    // reason in *error when error is not NULL (errno is kept); a message read partly is
    // then dropped.
    //
    // With `bounded`, the frames are counted against the control message bounds as they
    // arrive. A message that goes past one is refused: the frame that went past and every
    // later one are read and dropped at once, the message keeps only its type frame (when
    // that came within the bounds), refusal() says why, and the answer is false with errno
    // EMSGSIZE.
    bool receive(void *socket, int flags, char **error, bool bounded = false);
    // Why the last receive refused the message (reason None when it did not).
    const QelWireRefusal &refusal() const { return refused; }
    // Marks the message refused, keeping only its first frame (the type frame), if any.
    void refuse(const QelWireRefusal &refusal);

    // Whether the first frame is a 4-byte type, and the type (0 when it is not).
    bool hasType() const;
    int32_t type() const;
    // The number of parts after the type frame.
    size_t partCount() const { return frameCount > 0 ? frameCount - 1 : 0; }

    // Readers of the parts (part 0 is the frame after the type frame). Each answers false when the
    // part is missing or has the wrong shape for its kind.
    bool readInt(size_t part, int32_t &value) const;
    bool readBool(size_t part, bool &value) const;
    bool readUnsignedInt64(size_t part, uint64_t &value) const;
    // A text part: its bytes end with a NUL (the text points into the message and lives as
    // long as it), or the part is empty (no text: NULL).
    bool readText(size_t part, const char *&text) const;
    // The raw bytes of a part.
    const void *data(size_t part) const;
    size_t size(size_t part) const;
    // Every frame, the type frame (frame 0) included.
    size_t frames() const { return frameCount; }
    const void *frameData(size_t index) const;
    size_t frameSize(size_t index) const;

    void clear();

private:
    zmq_msg_t *frame(size_t index);
    const zmq_msg_t *frame(size_t index) const;
    bool reserveFrame();

    static constexpr size_t inlineFrames = 8;
    zmq_msg_t inlineStorage[inlineFrames];
    zmq_msg_t *extraStorage = nullptr;  // frames from inlineFrames on, malloc'd
    size_t extraCapacity = 0;
    size_t frameCount = 0;
    QelWireRefusal refused;
};

#pragma GCC visibility pop
