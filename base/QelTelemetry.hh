#pragma once

// The wire framing's parts for the runtime and the runner client (which links the framing
// itself): whole messages read at once, so that a message's shape can be checked before
// anything acts on it, and the messaging context's end.

#include "base/QelTelemetry.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <zmq.h>

// Ends a messaging context (zmq_ctx_term) whose sockets are all closed, waiting at most
// `milliseconds`. libzmq 4.3 can leave the end waiting for ever when a peer disconnects just
// as the sockets close; the end then goes on on a thread of its own, nobody waits for it,
// and the answer is false. For the runtime and the runner client, which links the framing
// itself.
bool qelTerminateContext(void *context, int milliseconds);

// The report of a message that could not be sent (as qelSend words it), for the error number
// of the failure; a malloc text the caller frees.
char *qelSendFailure(const char *socketName, int32_t type, int number);

// Whether a message is waiting on the socket to be read now, asked without a poll (a poll of
// several sockets costs some microseconds on the way of every message).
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

    // Adds a frame of `size` bytes, for the caller to fill through `bytes` (valid until the
    // next frame is added); false when there is no memory for it.
    bool addFrame(size_t size, void *&bytes);
    // Adds a frame of `size` bytes whose memory the message takes over: `release(data, hint)`
    // frees it when the message is done with it. False when there is no memory for the frame
    // (the caller keeps the bytes then).
    bool adoptFrame(void *data, size_t size, void (*release)(void *data, void *hint), void *hint);
    // A frame's place in a message's packed storage (below).
    struct PackedFrame {
        uint32_t offset;
        uint32_t size;
    };
    // Makes the message the frames `frames` of `storage`, whose memory the message takes over
    // (`release(storage, hint)` frees it when the message is done with it): one block for the
    // whole message in place of a block for each frame, so that a message of many frames holds
    // no more than its bytes and a few for each frame. What the message held before goes; no
    // frame may be added to it afterwards.
    void adoptPacked(void *storage, void (*release)(void *storage, void *hint), void *hint,
                     std::vector<PackedFrame> frames);
    // Exchanges the two messages' frames and refusals.
    void swap(QelWireMessage &other);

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
    void releasePacked();

    static constexpr size_t inlineFrames = 8;
    zmq_msg_t inlineStorage[inlineFrames];
    zmq_msg_t *extraStorage = nullptr;  // frames from inlineFrames on, malloc'd
    size_t extraCapacity = 0;
    size_t frameCount = 0;
    QelWireRefusal refused;
    // The packed form (adoptPacked): its storage, how it is freed, and the frames in it.
    bool packed = false;
    char *packedStorage = nullptr;
    void (*packedRelease)(void *, void *) = nullptr;
    void *packedHint = nullptr;
    std::vector<PackedFrame> packedFrames;
};

#pragma GCC visibility pop
