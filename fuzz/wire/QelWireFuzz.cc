// The wire framing's readers on any message a peer can send: the first byte picks the
// whole-message reader (QelWireMessage) or the classic part readers, the rest are the frames
// (each a length and its bytes). Every reader must keep to the frame it reads and say what it
// promises: a part of the wrong size reads as false or zero, a text part always ends in a NUL.

#include "fuzz/QelFuzz.h"
#include "base/QelTelemetry.hh"
#include "base/QelWireCalls.hh"

#include <stdlib.h>
#include <string.h>

using qel::fuzz::Input;

namespace {

qel::fuzz::SocketPair *sockets;
QelWireMessage *reused;  // across inputs, so that a message is read over an earlier one

// Bounded or not: frames as small as a fuzz input's stay within the control message bounds,
// so both read the same.
void readWhole(QelWireMessage &message, const std::vector<std::string> &frames, bool bounded)
{
    char *error = nullptr;
    // Blocking: the message is there, but a socket that is read very often hands it over only
    // once it has seen to its pending commands, which a non-blocking read may put off.
    bool received = message.receive(sockets->receiver(), 0, &error, bounded);
    QEL_FUZZ_CHECK(received && !error);
    QEL_FUZZ_CHECK(message.refusal().reason == QelWireRefusal::None);
    QEL_FUZZ_CHECK(message.partCount() == frames.size() - 1);
    QEL_FUZZ_CHECK(message.hasType() == (frames[0].size() == 4));
    if (message.hasType()) {
        int32_t type;
        memcpy(&type, frames[0].data(), 4);
        QEL_FUZZ_CHECK(message.type() == type);
    } else {
        QEL_FUZZ_CHECK(message.type() == 0);
    }
    // One past the last part too: every reader refuses it.
    for (size_t part = 0; part <= message.partCount(); ++part) {
        bool exists = part < message.partCount();
        const std::string *frame = exists ? &frames[part + 1] : nullptr;
        QEL_FUZZ_CHECK(message.size(part) == (exists ? frame->size() : 0));
        if (exists && !frame->empty())
            QEL_FUZZ_CHECK(memcmp(message.data(part), frame->data(), frame->size()) == 0);

        int32_t integer = 7;
        QEL_FUZZ_CHECK(message.readInt(part, integer) == (exists && frame->size() == 4));
        bool flag = false;
        QEL_FUZZ_CHECK(message.readBool(part, flag) == (exists && frame->size() == 1));
        if (exists && frame->size() == 1)
            QEL_FUZZ_CHECK(flag == ((*frame)[0] != 0));
        uint64_t number = 0;
        QEL_FUZZ_CHECK(message.readUnsignedInt64(part, number) == (exists && frame->size() == 8));

        const char *text = reinterpret_cast<const char *>(1);
        bool isText = exists && (frame->empty() || frame->back() == '\0');
        QEL_FUZZ_CHECK(message.readText(part, text) == isText);
        if (isText && frame->empty())
            QEL_FUZZ_CHECK(text == nullptr);
        if (isText && !frame->empty())
            QEL_FUZZ_CHECK(strlen(text) == strnlen(frame->data(), frame->size()));
    }
}

// Each frame through one of the classic readers, chosen from the selector; "more" must be
// said of every frame but the last.
void readParts(uint8_t selector, const std::vector<std::string> &frames)
{
    void *socket = sockets->receiver();
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string &frame = frames[i];
        char *error = nullptr;
        switch ((selector + i) % 6) {
        case 0: {
            int32_t value = qelReceiveInt(socket, &error);
            int32_t expected = 0;
            if (frame.size() == 4)
                memcpy(&expected, frame.data(), 4);
            QEL_FUZZ_CHECK(value == expected);
            break;
        }
        case 1:
            QEL_FUZZ_CHECK(qelReceiveBool(socket, &error) == (frame.size() == 1 && frame[0] != 0));
            break;
        case 2: {
            uint64_t value = qelReceiveUnsignedInt64(socket, &error);
            uint64_t expected = 0;
            if (frame.size() == 8)
                memcpy(&expected, frame.data(), 8);
            QEL_FUZZ_CHECK(value == expected);
            break;
        }
        case 3: {
            char *text = qelReceiveAndCopyString(socket, &error);
            QEL_FUZZ_CHECK((text == nullptr) == frame.empty());
            if (text)
                QEL_FUZZ_CHECK(strlen(text) == strnlen(frame.data(), frame.size()));
            free(text);
            break;
        }
        case 4: {
            zmq_msg_t part;
            zmq_msg_init(&part);
            QEL_FUZZ_CHECK(qelReceiveFrame(&part, socket, 0) >= 0);
            char *text = qelCopyStringFromMessage(&part);
            zmq_msg_close(&part);
            QEL_FUZZ_CHECK((text == nullptr) == frame.empty());
            if (text && !frame.empty())
                QEL_FUZZ_CHECK(memcmp(text, frame.data(), strlen(text)) == 0);
            free(text);
            break;
        }
        default: {
            // A buffer of a size of the selector's choosing: filled only by a frame of that size.
            size_t size = (selector >> 3) % 10;
            char buffer[10];
            memset(buffer, 0x55, sizeof buffer);
            qelReceiveBlocking(socket, buffer, size, &error);
            if (frame.size() == size)
                QEL_FUZZ_CHECK(memcmp(buffer, frame.data(), size) == 0);
            else
                for (size_t b = 0; b < size; ++b)
                    QEL_FUZZ_CHECK(buffer[b] == 0);
            QEL_FUZZ_CHECK(buffer[size] == 0x55);  // nothing past the size asked for
            break;
        }
        }
        free(error);
        QEL_FUZZ_CHECK(QelTelemetry_hasMoreToReceive(socket) == (i + 1 < frames.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    sockets = new qel::fuzz::SocketPair;
    reused = new QelWireMessage;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    uint8_t selector = input.byte();
    std::vector<std::string> frames = qel::fuzz::readFrames(input, 40);
    sockets->send(frames);
    if (selector & 1) {
        readParts(selector >> 1, frames);
    } else if (selector & 2) {
        readWhole(*reused, frames, selector & 4);
    } else {
        QelWireMessage message;
        readWhole(message, frames, selector & 4);
    }
    return 0;
}
