/*
 * Sends and receives messages made of a type frame and part frames over ZeroMQ sockets. The free
 * functions work frame by frame and hand failures to report(), while QelWireMessage collects a
 * whole message before its parts are read. Its frames live either in zmq_msg_t slots (eight
 * inline, the rest in a growing array) or in one packed block, and the packed flag decides how
 * they are read and released. receive() can count frames against a QelWireBudget and, past a
 * bound, drops the rest of the message but still reads it off the socket.
 */
#include "base/QelTelemetry.hh"

#include "base/QelWireCalls.hh"
#include "platform/QelLog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

const char *const sourceName = "../base/QelTelemetry";

// The attribute makes the compiler check the arguments against the format string.
char *format(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *format(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char *text = nullptr;
    // vasprintf leaves the pointer undefined when it fails, so it is set back to null for the
    // callers.
    if (vasprintf(&text, format, arguments) < 0)
        text = nullptr;
    va_end(arguments);
    return text;
}

// Hands the report to the caller, or logs and frees it.
void report(char *text, char **error, int line, const char *function)
{
    // With no text, *error is left as the caller set it.
    if (!text)
        return;
    // Ownership of the text passes to the caller here; on the logging path it ends with the free
    // below.
    if (error) {
        *error = text;
        return;
    }
    QelLog(sourceName, line, function, "%s", text);
    free(text);
}

char *receiveFailure(int number, bool terminatedHasItsOwnText)
{
    // Callers that pass false get the general wording for ETERM too, with the reason from
    // zmq_strerror.
    if (number == ETERM && terminatedHasItsOwnText)
        return strdup("The connection between the composition and runner failed because the context was terminated "
                      "when trying to receive a message");
    if (number == EAGAIN)
        return strdup("The connection between the composition and runner timed out when trying to receive a message");
    return format("The connection between the composition and runner failed when trying to receive a message (%s)",
                  zmq_strerror(number));
}

void initWithBytes(zmq_msg_t *part, const void *bytes, size_t size)
{
    zmq_msg_init_size(part, size);
    // A null text arrives here with size 0, and memcpy must not be given a null pointer.
    if (size > 0)
        memcpy(zmq_msg_data(part), bytes, size);
}

}  // namespace

void qelInitMessageWithString(zmq_msg_t *part, const char *text)
{
    // Null and "" stay distinct on the wire: null becomes 0 bytes, "" becomes 1 byte (its NUL) and
    // "ab" becomes 3.
    initWithBytes(part, text, text ? strlen(text) + 1 : 0);
}

void qelInitMessageWithInt(zmq_msg_t *part, int32_t value)
{
    initWithBytes(part, &value, sizeof value);
}

void qelInitMessageWithBool(zmq_msg_t *part, bool value)
{
    uint8_t byte = value & 1;
    initWithBytes(part, &byte, 1);
}

void qelSend(const char *socketName, void *socket, int32_t type, zmq_msg_t *parts, unsigned int partCount,
             bool nonBlocking, char **error)
{
    int noBlock = nonBlocking ? ZMQ_DONTWAIT : 0;
    int failure = 0;

    zmq_msg_t typeFrame;
    qelInitMessageWithInt(&typeFrame, type);
    // ZMQ_SNDMORE goes on every frame but the last. With 2 parts the type frame and part 0 carry
    // it and part 1 does not; with none, the type frame ends the message itself. errno is saved at
    // once, before the closes below can change it.
    if (qelSendFrame(&typeFrame, socket, (partCount > 0 ? ZMQ_SNDMORE : 0) | noBlock) < 0)
        failure = errno;
    zmq_msg_close(&typeFrame);

    for (unsigned int i = 0; failure == 0 && i < partCount; ++i)
        if (qelSendFrame(&parts[i], socket, (i + 1 < partCount ? ZMQ_SNDMORE : 0) | noBlock) < 0)
            failure = errno;

    // A part that was sent is closed already (sending empties it); closing it again is
    // harmless.
    for (unsigned int i = 0; i < partCount; ++i)
        zmq_msg_close(&parts[i]);

    if (failure == 0)
        return;
    report(qelSendFailure(socketName, type, failure), error, __LINE__, "qelSend");
}

char *qelSendFailure(const char *socketName, int32_t type, int number)
{
    if (number == EAGAIN)
        return format("The connection between the composition and runner timed out when trying to send a message of "
                      "type %i on '%s'",
                      type, socketName);
    return format("The connection between the composition and runner failed when trying to send a message of type %i "
                  "on '%s' (%s)",
                  type, socketName, zmq_strerror(number));
}

void qelReceiveBlocking(void *socket, void *buffer, size_t size, char **error)
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (qelReceiveFrame(&part, socket, 0) < 0) {
        // errno is read before the frame is closed, since closing may change it. Zeroing the
        // buffer gives the typed readers below a defined value to return.
        report(receiveFailure(errno, true), error, __LINE__, "qelReceiveBlocking");
        zmq_msg_close(&part);
        memset(buffer, 0, size);
        return;
    }
    size_t received = zmq_msg_size(&part);
    // The size must match exactly before the copy: a shorter frame would be read past its end and
    // a longer one silently cut. The wrong frame has been consumed by then, but later frames of
    // the same message are still on the socket.
    if (received != size) {
        report(format("A wrong-sized message was received in the connection between the composition and runner "
                      "(expected %lu bytes, received %lu bytes)",
                      (unsigned long)size, (unsigned long)received),
               error, __LINE__, "qelReceiveBlocking");
        zmq_msg_close(&part);
        memset(buffer, 0, size);
        return;
    }
    memcpy(buffer, zmq_msg_data(&part), size);
    zmq_msg_close(&part);
}

int32_t qelReceiveInt(void *socket, char **error)
{
    int32_t value = 0;
    qelReceiveBlocking(socket, &value, sizeof value, error);
    return value;
}

bool qelReceiveBool(void *socket, char **error)
{
    // The byte is read as a number because a bool holding anything but 0 or 1 would be undefined.
    uint8_t byte = 0;
    qelReceiveBlocking(socket, &byte, 1, error);
    return byte != 0;
}

uint64_t qelReceiveUnsignedInt64(void *socket, char **error)
{
    uint64_t value = 0;
    qelReceiveBlocking(socket, &value, sizeof value, error);
    return value;
}

// Null can mean an empty part or a failure. *error is written only for a failure, so a caller that
// needs to tell them apart sets it to null beforehand.
char *qelReceiveAndCopyString(void *socket, char **error)
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (qelReceiveFrame(&part, socket, 0) < 0) {
        report(receiveFailure(errno, false), error, __LINE__, "qelReceiveAndCopyString");
        zmq_msg_close(&part);
        return nullptr;
    }
    char *text = qelCopyStringFromMessage(&part);
    zmq_msg_close(&part);
    return text;
}

char *qelCopyStringFromMessage(zmq_msg_t *part)
{
    size_t size = zmq_msg_size(part);
    if (size == 0)
        return nullptr;
    const char *bytes = static_cast<const char *>(zmq_msg_data(part));
    // A conforming peer sends the NUL; a part without it still becomes a text.
    bool terminated = bytes[size - 1] == '\0';
    // The bytes 'a', 'b', NUL take 3 bytes and are copied as they are; 'a', 'b' alone also take 3,
    // the last for the added NUL.
    char *text = static_cast<char *>(malloc(terminated ? size : size + 1));
    memcpy(text, bytes, size);
    if (!terminated)
        text[size] = '\0';
    return text;
}

bool QelTelemetry_hasMoreToReceive(void *socket)
{
    int more = 0;
    size_t size = sizeof more;
    // A failed query reads as no more frames, so a loop that drains a message by this answer ends.
    if (qelRetryingInterruptedCall([&] { return zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &size); }) != 0)
        return false;
    return more != 0;
}

void qelMemoryBarrier(void)
{
    // A locked read-modify-write is a full barrier, and one that the thread sanitizer
    // understands (it does not model fences).
    static std::atomic<int> barrier{0};
    // Adding 0 never changes the counter; the operation is there for its ordering alone.
    barrier.fetch_add(0, std::memory_order_seq_cst);
}

bool qelHasMessageWaiting(void *socket)
{
    int events = 0;
    size_t size = sizeof events;
    // ZMQ_EVENTS is a bit mask that can also report readiness to send, so just the ZMQ_POLLIN bit
    // is tested. A failed query counts as no message.
    return qelRetryingInterruptedCall([&] { return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size); }) == 0 &&
           (events & ZMQ_POLLIN);
}

bool qelTerminateContext(void *context, int milliseconds)
{
    struct Ending {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    // The state is shared, not kept on this stack, because the detached thread may still use it
    // after the wait has timed out and this function has returned.
    auto ending = std::make_shared<Ending>();
    std::thread([context, ending] {
        qelRetryingInterruptedCall([&] { return zmq_ctx_term(context); });
        // Setting done under the mutex prevents the waiter from testing it and then falling asleep
        // just after the notification.
        std::lock_guard<std::mutex> lock(ending->mutex);
        ending->done = true;
        ending->ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(ending->mutex);
    // The predicate covers both a thread that finished before the wait began and a spurious
    // wakeup. True means that zmq_ctx_term returned in time.
    return ending->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return ending->done; });
}

// ---------------------------------------------------------------------------------------

QelWireMessage::~QelWireMessage()
{
    // The frames past the inline ones lie in extraStorage, so they must be closed before it is
    // freed.
    clear();
    free(extraStorage);
}

// Only the slots below frameCount hold initialised frames, so only those are closed. extraStorage
// and its capacity are kept for the next message.
void QelWireMessage::clear()
{
    if (packed)
        releasePacked();
    else
        for (size_t i = 0; i < frameCount; ++i)
            zmq_msg_close(frame(i));
    frameCount = 0;
    refused = {};
}

void QelWireMessage::releasePacked()
{
    // A null release function leaves the block alone.
    if (packedStorage && packedRelease)
        packedRelease(packedStorage, packedHint);
    packed = false;
    packedStorage = nullptr;
    packedRelease = nullptr;
    packedHint = nullptr;
    // Assigning a new vector gives its memory back, which clear() on the old one would not.
    packedFrames = std::vector<PackedFrame>();
}

void QelWireMessage::adoptPacked(void *storage, void (*release)(void *, void *), void *hint,
                                 std::vector<PackedFrame> frames)
{
    // clear() must run while packed still describes the old contents, since it picks the way to
    // release them by that flag. The offsets and sizes are taken as given and must lie within
    // storage.
    clear();
    packed = true;
    packedStorage = static_cast<char *>(storage);
    packedRelease = release;
    packedHint = hint;
    packedFrames = std::move(frames);
    frameCount = packedFrames.size();
}

zmq_msg_t *QelWireMessage::frame(size_t index)
{
    // Index 7 is the last inline slot; index 8 is extraStorage[0].
    return index < inlineFrames ? &inlineStorage[index] : &extraStorage[index - inlineFrames];
}

const zmq_msg_t *QelWireMessage::frame(size_t index) const
{
    return index < inlineFrames ? &inlineStorage[index] : &extraStorage[index - inlineFrames];
}

// Makes room for one more frame without counting it; the callers raise frameCount once the frame
// is ready. Growing may move extraStorage, so a pointer from frame() must be fetched after this
// call.
bool QelWireMessage::reserveFrame()
{
    if (packed)
        return false;
    if (frameCount < inlineFrames + extraCapacity)
        return true;
    // Extra slots go from 0 to 8, then 16, then 32, for totals of 16, 24 and 40 frames.
    size_t capacity = extraCapacity ? extraCapacity * 2 : inlineFrames;
    // A zmq_msg_t may be moved by copying its bytes (as zmq_msg_move does).
    void *grown = realloc(extraStorage, capacity * sizeof(zmq_msg_t));
    // When realloc fails the old block is still valid and owned, so the frames already held are
    // unaffected.
    if (!grown)
        return false;
    extraStorage = static_cast<zmq_msg_t *>(grown);
    extraCapacity = capacity;
    return true;
}

QelWireRefusal::Reason QelWireBudget::take(uint64_t frameSize)
{
    // Testing the part size first also keeps the additions below small enough not to overflow.
    if (frameSize > QelControlPartMaximumSize)
        return QelWireRefusal::PartTooLarge;
    uint64_t cost = frameSize + QelControlFrameCost;
    // Reaching the bound exactly is allowed. Two parts of 8388608 bytes cost 8388672 each,
    // 16777344 together, so the second is refused against 16777216.
    if (used + cost > QelControlMessageMaximumSize)
        return QelWireRefusal::MessageTooLarge;
    used += cost;
    return QelWireRefusal::None;
}

std::string QelWireRefusal::describe() const
{
    char text[160];
    // Every other reason, None included, gets the second wording, so this is meant for a refusal
    // that has its reason set.
    if (reason == PartTooLarge)
        snprintf(text, sizeof text, "with a part of %llu bytes, more than the %zu bytes a part may hold",
                 (unsigned long long)frameSize, QelControlPartMaximumSize);
    else
        snprintf(text, sizeof text, "of more than %zu bytes (each frame counting %zu bytes beyond its size)",
                 QelControlMessageMaximumSize, QelControlFrameCost);
    return text;
}

bool QelWireMessage::receive(void *socket, int flags, char **error, bool bounded)
{
    clear();
    // Drops what was read, hands over or frees the text, and sets errno last because the cleanup
    // may change it.
    auto fail = [&](int number, char *text) {
        clear();
        if (error)
            *error = text;
        else
            free(text);
        errno = number;
        return false;
    };
    QelWireBudget budget;
    for (;;) {
        if (!reserveFrame())
            return fail(ENOMEM, strdup("Out of memory while receiving a message"));
        zmq_msg_t *part = frame(frameCount);
        zmq_msg_init(part);
        // The caller's flags apply to the first frame alone: ZeroMQ delivers a multipart message
        // whole, so the later frames are already there.
        if (qelReceiveFrame(part, socket, frameCount == 0 ? flags : 0) < 0) {
            int number = errno;
            // This frame is not yet in frameCount, so clear() would not close it.
            zmq_msg_close(part);
            return fail(number, error ? receiveFailure(number, true) : nullptr);
        }
        bool more = zmq_msg_more(part);
        QelWireRefusal::Reason reason = bounded ? budget.take(zmq_msg_size(part)) : QelWireRefusal::None;
        if (reason == QelWireRefusal::None) {
            ++frameCount;
            if (!more)
                return true;
            continue;
        }

        // The size is taken before the frame is closed, as closing empties it.
        QelWireRefusal refusal = {reason, zmq_msg_size(part)};
        zmq_msg_close(part);
        // Reading on to the last frame below keeps the next receive from starting in the middle of
        // this message.
        refuse(refusal);
        // The rest of the message goes frame by frame, none of it kept.
        while (more) {
            zmq_msg_t rest;
            zmq_msg_init(&rest);
            if (qelReceiveFrame(&rest, socket, 0) < 0) {
                int number = errno;
                zmq_msg_close(&rest);
                // fail() calls clear(), which also resets the refusal, so a failure while dropping
                // frames is reported as a plain receive failure.
                return fail(number, error ? receiveFailure(number, true) : nullptr);
            }
            more = zmq_msg_more(&rest);
            zmq_msg_close(&rest);
        }
        if (error)
            *error = format("A message %s was received in the connection between the composition and runner; it was "
                            "dropped",
                            refusal.describe().c_str());
        errno = EMSGSIZE;
        return false;
    }
}

void QelWireMessage::refuse(const QelWireRefusal &refusal)
{
    refused = refusal;
    // When the very first frame went past a bound, nothing has been counted and nothing is kept.
    size_t kept = frameCount > 0 ? 1 : 0;
    // In packed form only the frame list shrinks; the block itself stays until clear().
    if (packed)
        packedFrames.resize(kept);
    else
        for (size_t i = kept; i < frameCount; ++i)
            zmq_msg_close(frame(i));
    frameCount = kept;
}

bool QelWireMessage::addFrame(size_t size, void *&bytes)
{
    if (!reserveFrame())
        return false;
    zmq_msg_t *part = frame(frameCount);
    if (zmq_msg_init_size(part, size) != 0)
        return false;
    // The frame counts only once its memory exists, so a failure leaves the message as it was.
    ++frameCount;
    bytes = zmq_msg_data(part);
    return true;
}

bool QelWireMessage::adoptFrame(void *data, size_t size, void (*release)(void *data, void *hint), void *hint)
{
    if (!reserveFrame())
        return false;
    zmq_msg_t *part = frame(frameCount);
    // Nothing needs keeping for an empty frame, so the data is released at once and a 0-byte frame
    // takes its place.
    if (size == 0 || !data) {
        zmq_msg_init(part);
        if (data)
            release(data, hint);
    } else if (zmq_msg_init_data(part, data, size, release, hint) != 0) {
        return false;
    }
    ++frameCount;
    return true;
}

// libzmq keeps small frames inside the zmq_msg_t itself, so pointers to frame bytes or texts taken
// before a swap may no longer be valid after it.
void QelWireMessage::swap(QelWireMessage &other)
{
    // A zmq_msg_t may be moved by copying its bytes.
    zmq_msg_t held[inlineFrames];
    memcpy(held, inlineStorage, sizeof held);
    memcpy(inlineStorage, other.inlineStorage, sizeof held);
    memcpy(other.inlineStorage, held, sizeof held);
    std::swap(extraStorage, other.extraStorage);
    std::swap(extraCapacity, other.extraCapacity);
    std::swap(frameCount, other.frameCount);
    std::swap(refused, other.refused);
    std::swap(packed, other.packed);
    std::swap(packedStorage, other.packedStorage);
    std::swap(packedRelease, other.packedRelease);
    std::swap(packedHint, other.packedHint);
    std::swap(packedFrames, other.packedFrames);
}

const void *QelWireMessage::frameData(size_t index) const
{
    if (index >= frameCount)
        return nullptr;
    if (packed)
        return packedStorage + packedFrames[index].offset;
    // zmq_msg_data takes a non-const pointer, hence the cast; the frame is not altered.
    return zmq_msg_data(const_cast<zmq_msg_t *>(frame(index)));
}

size_t QelWireMessage::frameSize(size_t index) const
{
    if (index >= frameCount)
        return 0;
    if (packed)
        return packedFrames[index].size;
    return zmq_msg_size(const_cast<zmq_msg_t *>(frame(index)));
}

bool QelWireMessage::hasType() const
{
    // A message without frames gives size 0 here and so has no type.
    return frameSize(0) == sizeof(int32_t);
}

int32_t QelWireMessage::type() const
{
    int32_t value = 0;
    // memcpy is used because the bytes may be unaligned, as at an arbitrary packed offset.
    if (hasType())
        memcpy(&value, frameData(0), sizeof value);
    return value;
}

const void *QelWireMessage::data(size_t part) const
{
    return frameData(part + 1);
}

size_t QelWireMessage::size(size_t part) const
{
    return frameSize(part + 1);
}

bool QelWireMessage::readInt(size_t part, int32_t &value) const
{
    // value is left untouched when the answer is false.
    if (part >= partCount() || size(part) != sizeof value)
        return false;
    memcpy(&value, data(part), sizeof value);
    return true;
}

bool QelWireMessage::readBool(size_t part, bool &value) const
{
    if (part >= partCount() || size(part) != 1)
        return false;
    value = *static_cast<const uint8_t *>(data(part)) != 0;
    return true;
}

bool QelWireMessage::readUnsignedInt64(size_t part, uint64_t &value) const
{
    if (part >= partCount() || size(part) != sizeof value)
        return false;
    memcpy(&value, data(part), sizeof value);
    return true;
}

bool QelWireMessage::readText(size_t part, const char *&text) const
{
    // A missing part also has size 0, so without this test it would pass for an empty part, that
    // is, for no text.
    if (part >= partCount())
        return false;
    size_t bytes = size(part);
    if (bytes == 0) {
        text = nullptr;
        return true;
    }
    const char *characters = static_cast<const char *>(data(part));
    // Unlike qelCopyStringFromMessage, this refuses an unterminated part, because the text is used
    // in place with no room to add a NUL.
    if (characters[bytes - 1] != '\0')
        return false;
    text = characters;
    return true;
}
