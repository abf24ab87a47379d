// The wire framing over a pair of in-process sockets.

#include "platform/QelLog.hh"
#include "base/QelTelemetry.hh"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct SocketPair {
    void *context = zmq_ctx_new();
    void *sender = zmq_socket(context, ZMQ_PAIR);
    void *receiver = zmq_socket(context, ZMQ_PAIR);
    SocketPair()
    {
        static int count = 0;
        std::string endpoint = "inproc://framing-" + std::to_string(++count);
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
