// The wire framing over a pair of in-process sockets.

#include "platform/QelLog.hh"
#include "base/QelTelemetry.hh"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SocketPair {
    void *context = zmq_ctx_new();
    void *sender = zmq_socket(context, ZMQ_PAIR);
    void *receiver = zmq_socket(context, ZMQ_PAIR);
    // With a high-water mark, each side holds at most that many messages.
    explicit SocketPair(int highWaterMark = 0)
    {
        static int count = 0;
        std::string endpoint = "inproc://framing-" + std::to_string(++count);
        if (highWaterMark > 0) {
            zmq_setsockopt(sender, ZMQ_SNDHWM, &highWaterMark, sizeof highWaterMark);
            zmq_setsockopt(receiver, ZMQ_RCVHWM, &highWaterMark, sizeof highWaterMark);
        }
        zmq_bind(receiver, endpoint.c_str());
        zmq_connect(sender, endpoint.c_str());
    }
    ~SocketPair()
    {
        zmq_close(sender);
        zmq_close(receiver);
        zmq_ctx_term(context);
    }
    // The next message's frames, as bytes.
    std::vector<std::string> frames()
    {
        std::vector<std::string> result;
        do {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            zmq_msg_recv(&frame, receiver, 0);
            result.emplace_back(static_cast<const char *>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
            zmq_msg_close(&frame);
        } while (QelTelemetry_hasMoreToReceive(receiver));
        return result;
    }
    void sendFrames(const std::vector<std::string> &frames)
    {
        for (size_t i = 0; i < frames.size(); ++i)
            zmq_send(sender, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    }
};

std::string bytes(int32_t value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

}  // namespace

TEST(Framing, PartsTravelInTheirEncodings)
{
    SocketPair pair;
    zmq_msg_t parts[5];
    qelInitMessageWithString(&parts[0], "width");
    qelInitMessageWithString(&parts[1], "");
    qelInitMessageWithString(&parts[2], nullptr);
    qelInitMessageWithInt(&parts[3], -7);
    qelInitMessageWithBool(&parts[4], 3);  // bit 0
    char *error = nullptr;
    qelSend("QelTest", pair.sender, 16, parts, 5, false, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(pair.frames(), (std::vector<std::string>{bytes(16), std::string("width\0", 6), std::string(1, '\0'),
                                                      "", bytes(-7), std::string(1, '\1')}));

    qelSend("QelTest", pair.sender, 8, nullptr, 0, true, nullptr);
    EXPECT_EQ(pair.frames(), std::vector<std::string>{bytes(8)});  // no more-parts flag
}

TEST(Framing, ReadersCheckSizesAndReportOnce)
{
    SocketPair pair;
    pair.sendFrames({"\1\2\3\4\5"});
    qel::log::Capture capture;
    EXPECT_EQ(qelReceiveInt(pair.receiver, nullptr), 0);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "A wrong-sized message was received in the connection between the composition "
                                      "and runner (expected 4 bytes, received 5 bytes)"});

    pair.sendFrames({std::string(1, '\2')});
    EXPECT_TRUE(qelReceiveBool(pair.receiver, nullptr));

    pair.sendFrames({std::string(8, '\1')});
    EXPECT_EQ(qelReceiveUnsignedInt64(pair.receiver, nullptr), 0x0101010101010101ull);

    // No text, an empty text, and a text that came without its NUL (made one).
    pair.sendFrames({""});
    EXPECT_EQ(qelReceiveAndCopyString(pair.receiver, nullptr), nullptr);
    for (const std::string &sent : {std::string(1, '\0'), std::string("abc")}) {
        pair.sendFrames({sent});
        char *text = qelReceiveAndCopyString(pair.receiver, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), sent == "abc" ? "abc" : "");
        free(text);
    }

    // With an out-parameter, the caller gets the text and nothing is logged.
    capture.clear();
    pair.sendFrames({"xy"});
    char *error = nullptr;
    EXPECT_FALSE(qelReceiveBool(pair.receiver, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("expected 1 bytes, received 2 bytes"), std::string::npos);
    free(error);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Framing, AFailedSendIsReportedOnceAndReleasesEveryPart)
{
    void *context = zmq_ctx_new();
    void *lonely = zmq_socket(context, ZMQ_PAIR);  // no peer: a send cannot go out
    zmq_msg_t parts[5];
    for (zmq_msg_t &part : parts)
        qelInitMessageWithString(&part, std::string(100, 'p').c_str());  // heap parts: a leak would show
    qel::log::Capture capture;
    qelSend("QelTest", lonely, 7, parts, 5, true, nullptr);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"The connection between the composition and runner timed "
                                                           "out when trying to send a message of type 7 on 'QelTest'"});

    zmq_msg_t part;
    qelInitMessageWithInt(&part, 1);
    char *error = nullptr;
    qelSend("QelTest", lonely, 3, &part, 1, true, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), "The connection between the composition and runner timed out when trying to send "
                                  "a message of type 3 on 'QelTest'");
    free(error);
    EXPECT_EQ(capture.messages().size(), 1u);  // the caller has it
    zmq_close(lonely);
    zmq_ctx_term(context);
}

TEST(WireMessage, ReadsAWholeMessageAndChecksEachPartsShape)
{
    SocketPair pair;
    std::vector<std::string> frames = {bytes(15), bytes(2), std::string("a\0", 2), "", "no nul",
                                       std::string(1, '\1'), std::string(8, '\0')};
    for (int i = 0; i < 10; ++i)  // past the frames kept inline
        frames.push_back(std::string(1, char('0' + i)) + '\0');
    pair.sendFrames(frames);

    QelWireMessage message;
    ASSERT_TRUE(message.receive(pair.receiver, 0, nullptr));
    EXPECT_TRUE(message.hasType());
    EXPECT_EQ(message.type(), 15);
    EXPECT_EQ(message.partCount(), frames.size() - 1);

    int32_t integer = 0;
    bool flag = false;
    uint64_t wide = 1;
    const char *text = "unset";
    EXPECT_TRUE(message.readInt(0, integer));
    EXPECT_EQ(integer, 2);
    EXPECT_FALSE(message.readInt(1, integer));
    EXPECT_TRUE(message.readText(1, text));
    EXPECT_STREQ(text, "a");
    EXPECT_TRUE(message.readText(2, text));
    EXPECT_EQ(text, nullptr);  // no text
    EXPECT_FALSE(message.readText(3, text));  // no NUL at its end
    EXPECT_TRUE(message.readBool(4, flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(message.readBool(5, flag));
    EXPECT_TRUE(message.readUnsignedInt64(5, wide));
    EXPECT_EQ(wide, 0u);
    EXPECT_TRUE(message.readText(15, text));
    EXPECT_STREQ(text, "9");
    EXPECT_FALSE(message.readText(16, text));  // past the last part

    // A first frame of another size is no type; a receive with nothing waiting fails.
    pair.sendFrames({"abc"});
    ASSERT_TRUE(message.receive(pair.receiver, 0, nullptr));
    EXPECT_FALSE(message.hasType());
    EXPECT_EQ(message.partCount(), 0u);
    EXPECT_FALSE(message.receive(pair.receiver, ZMQ_DONTWAIT, nullptr));
    EXPECT_EQ(errno, EAGAIN);
}

// A message made of one block that holds all its frames reads as one made frame by frame; it
// gives its block back once (when cleared, refused down to its type frame and then cleared, or
// read over), goes with a swap, and takes no frame added to it.
TEST(WireMessage, APackedMessageReadsAsOneMadeFrameByFrameAndFreesItsBlockOnce)
{
    static int released = 0;
    auto pack = [](QelWireMessage &message, const std::string &bytes,
                   std::vector<QelWireMessage::PackedFrame> frames) {
        char *storage = static_cast<char *>(malloc(bytes.size()));
        memcpy(storage, bytes.data(), bytes.size());
        message.adoptPacked(storage, [](void *data, void *) { free(data), ++released; }, nullptr, std::move(frames));
    };
    const std::string block = bytes(16) + std::string("width\0", 6) + std::string("\1", 1);
    QelWireMessage message;
    pack(message, block, {{0, 4}, {4, 6}, {10, 0}, {10, 1}});
    EXPECT_EQ(message.type(), 16);
    EXPECT_EQ(message.partCount(), 3u);
    const char *text = nullptr;
    bool flag = false;
    EXPECT_TRUE(message.readText(0, text));
    EXPECT_STREQ(text, "width");
    EXPECT_TRUE(message.readText(1, text));
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(message.readBool(2, flag));
    EXPECT_TRUE(flag);
    void *added = nullptr;
    EXPECT_FALSE(message.addFrame(1, added));

    QelWireMessage other;
    other.swap(message);
    EXPECT_EQ(message.frames(), 0u);
    EXPECT_EQ(other.type(), 16);
    other.refuse({QelWireRefusal::MessageTooLarge, 9});
    EXPECT_EQ(other.frames(), 1u);
    EXPECT_EQ(other.type(), 16);
    EXPECT_EQ(released, 0);
    other.clear();
    EXPECT_EQ(released, 1);

    // Read over by a message that comes on a socket: the block goes, and the frames are the new ones.
    pack(other, block, {{0, 4}});
    SocketPair pair;
    pair.sendFrames({bytes(9)});
    ASSERT_TRUE(other.receive(pair.receiver, 0, nullptr));
    EXPECT_EQ(released, 2);
    EXPECT_EQ(other.type(), 9);
    EXPECT_EQ(other.partCount(), 0u);
}

// The control message bounds, counted as the frames arrive: the part bound, the total with
// each frame's cost (so that many empty parts count too), exactly at the bound and one byte
// past it. A refused message keeps its type frame only, and the next one is read whole.
TEST(WireMessage, AMessagePastTheControlBoundsIsRefusedAsItArrives)
{
    const size_t cost = QelControlFrameCost;
    const size_t part = QelControlPartMaximumSize;
    // Parts of the largest size after a 4-byte type, then one part that fills the message
    // up to exactly the bound.
    const size_t fillingTheRest = QelControlMessageMaximumSize - (4 + cost) - (part + cost) - cost;
    struct Case {
        const char *name;
        std::vector<size_t> frames;  // sizes; frame 0 holds the type when it is 4 bytes
        QelWireRefusal::Reason reason;
        uint64_t frameSize;  // of the frame that went past
    } cases[] = {
        {"within both bounds", {4, part, fillingTheRest}, QelWireRefusal::None, 0},
        {"a byte past the total", {4, part, fillingTheRest + 1}, QelWireRefusal::MessageTooLarge, fillingTheRest + 1},
        {"a part a byte past its bound", {4, 10, part + 1, 10}, QelWireRefusal::PartTooLarge, part + 1},
        {"a type frame past the part bound", {part + 1, 10}, QelWireRefusal::PartTooLarge, part + 1},
        {"three large parts", {4, part, part, part}, QelWireRefusal::MessageTooLarge, part},
        {"many empty parts", std::vector<size_t>(QelControlMessageMaximumSize / cost + 1, 0),
         QelWireRefusal::MessageTooLarge, 0},
    };
    SocketPair pair;
    QelWireMessage message;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> frames;
        for (size_t size : c.frames)
            frames.emplace_back(size, 'x');
        if (c.frames[0] == 4)
            frames[0] = bytes(16);
        pair.sendFrames(frames);
        pair.sendFrames({bytes(9), "next"});

        char *error = nullptr;
        bool received = message.receive(pair.receiver, 0, &error, true);
        if (c.reason == QelWireRefusal::None) {
            EXPECT_TRUE(received);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(message.partCount(), frames.size() - 1);
        } else {
            EXPECT_FALSE(received);
            EXPECT_EQ(errno, EMSGSIZE);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(std::string(error), "A message " + message.refusal().describe() +
                                              " was received in the connection between the composition and "
                                              "runner; it was dropped");
            EXPECT_EQ(message.hasType(), c.frames[0] == 4);
            EXPECT_EQ(message.partCount(), 0u);
        }
        free(error);
        EXPECT_EQ(message.refusal().reason, c.reason);
        EXPECT_EQ(message.refusal().frameSize, c.frameSize);

        ASSERT_TRUE(message.receive(pair.receiver, ZMQ_DONTWAIT, nullptr, true));
        EXPECT_EQ(message.type(), 9);
        EXPECT_EQ(message.partCount(), 1u);
        EXPECT_EQ(message.refusal().reason, QelWireRefusal::None);
    }
    EXPECT_EQ(QelWireRefusal({QelWireRefusal::PartTooLarge, 9437184}).describe(),
              "with a part of 9437184 bytes, more than the 8388608 bytes a part may hold");
    EXPECT_EQ(QelWireRefusal({QelWireRefusal::MessageTooLarge, 0}).describe(),
              "of more than 16777216 bytes (each frame counting 64 bytes beyond its size)");

    // Unbounded, the same message is read whole.
    pair.sendFrames({bytes(16), std::string(part + 1, 'x')});
    ASSERT_TRUE(message.receive(pair.receiver, 0, nullptr));
    EXPECT_EQ(message.size(0), part + 1);
}

namespace {

std::atomic<int> signalsHandled{0};

void countSignal(int)
{
    ++signalsHandled;
}

// A handler for SIGUSR1 that does not restart interrupted calls, as long as it lives.
class InterruptingHandler {
public:
    InterruptingHandler()
    {
        struct sigaction action = {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        sigaction(SIGUSR1, &action, &previous);
    }
    ~InterruptingHandler() { sigaction(SIGUSR1, &previous, nullptr); }

private:
    struct sigaction previous;
};

// Signals the thread until `done`, every 200 microseconds.
std::thread interrupter(pthread_t target, const std::atomic<bool> &done)
{
    return std::thread([target, &done] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
}

}  // namespace

// A signal that arrives while a blocking receive or send waits interrupts the socket
// library's call (as the first step shows); the framing's calls make it again, so that no
// message is lost, cut or reported as a failure.
TEST(Framing, ASignalDuringABlockingCallLosesNothing)
{
    InterruptingHandler handler;
    SocketPair pair;
    qel::log::Capture capture;

    // The fixture does interrupt the socket library.
    {
        std::atomic<bool> done{false};
        std::atomic<int> result{0}, number{0};
        pthread_t self = pthread_self();
        std::thread signals = interrupter(self, done);
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        result = zmq_msg_recv(&frame, pair.receiver, 0);
        number = errno;
        zmq_msg_close(&frame);
        done = true;
        signals.join();
        ASSERT_EQ(result, -1);
        ASSERT_EQ(number, EINTR);
    }

    // Receives: each message is sent only once the reader has waited through signals.
    const int rounds = 100;
    std::atomic<int> received{0};
    std::vector<std::string> texts;
    std::thread reader([&] {
        QelWireMessage message;
        for (int i = 0; i < rounds; ++i) {
            char *error = nullptr;
            if (i % 2 == 0) {
                EXPECT_TRUE(message.receive(pair.receiver, 0, &error, true)) << (error ? error : "");
                const char *text = nullptr;
                EXPECT_TRUE(message.readText(0, text));
                texts.push_back(text ? text : "(none)");
            } else {
                EXPECT_EQ(qelReceiveInt(pair.receiver, &error), i) << (error ? error : "");
            }
            free(error);
            ++received;
        }
    });
    {
        std::atomic<bool> done{false};
        std::thread signals = interrupter(reader.native_handle(), done);
        for (int i = 0; i < rounds; ++i) {
            int before = signalsHandled;
            while (signalsHandled < before + 3)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            zmq_msg_t part;
            if (i % 2 == 0) {
                qelInitMessageWithString(&part, ("text " + std::to_string(i)).c_str());
                qelSend("QelTest", pair.sender, 16, &part, 1, false, nullptr);
            } else {
                pair.sendFrames({bytes(i)});
            }
            while (received == i)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done = true;
        signals.join();
    }
    reader.join();
    ASSERT_EQ(texts.size(), (size_t)rounds / 2);
    for (int i = 0; i < rounds; i += 2)
        EXPECT_EQ(texts[i / 2], "text " + std::to_string(i));

    // Sends: a sender held up by a full pipe, signalled while it waits.
    SocketPair small(1);
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < rounds; ++i) {
            zmq_msg_t parts[2];
            qelInitMessageWithInt(&parts[0], i);
            qelInitMessageWithString(&parts[1], "part");
            qelSend("QelTest", small.sender, 3, parts, 2, false, nullptr);
            ++sent;
        }
    });
    {
        std::atomic<bool> done{false};
        std::thread signals = interrupter(sender.native_handle(), done);
        QelWireMessage message;
        for (int i = 0; i < rounds; ++i) {
            // Let the sender block on the full pipe and take some signals there (once it has
            // sent the last message, nothing holds it up any more).
            int before = signalsHandled;
            while (sent < rounds && signalsHandled < before + 2)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ASSERT_TRUE(message.receive(small.receiver, 0, nullptr));
            int32_t value = -1;
            EXPECT_TRUE(message.readInt(0, value));
            EXPECT_EQ(value, i);
            EXPECT_EQ(message.type(), 3);
        }
        done = true;
        signals.join();
    }
    sender.join();
    EXPECT_EQ(sent, rounds);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{});
}
