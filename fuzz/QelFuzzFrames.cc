/*
 * Turns fuzz input into message frames and carries them over a ZeroMQ socket pair inside the
 * process. What readFrames returns can go to SocketPair::send and be read from receiver(). A
 * failed bind, connect or send ends in fail, which aborts.
 */
#include "fuzz/QelFuzz.h"

#include "base/QelWireCalls.hh"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include <zmq.h>

namespace qel::fuzz {

void fail(const char *file, int line, const char *condition)
{
    fprintf(stderr, "%s:%d: the property \"%s\" does not hold\n", file, line, condition);
    abort();
}

std::vector<std::string> readFrames(Input &input, size_t maxFrames)
{
    std::vector<std::string> frames;
    while (!input.empty() && frames.size() < maxFrames) {
        // Bytes 02 61 62 give the frame "ab"; a length beyond the input's end gives a shorter
        // frame.
        size_t length = input.length();
        frames.emplace_back(input.bytes(length));
    }
    if (frames.empty())
        frames.emplace_back();
    return frames;
}

SocketPair::SocketPair()
{
    static std::atomic<int> made{0};
    std::string endpoint = "inproc://qel-fuzz-" + std::to_string(made++);
    context = zmq_ctx_new();
    receiving = zmq_socket(context, ZMQ_PAIR);
    sending = zmq_socket(context, ZMQ_PAIR);
    if (qelRetryingInterruptedCall([&] { return zmq_bind(receiving, endpoint.c_str()); }) != 0 ||
        qelRetryingInterruptedCall([&] { return zmq_connect(sending, endpoint.c_str()); }) != 0)
        fail(__FILE__, __LINE__, "the in-process sockets connect");
}

SocketPair::~SocketPair()
{
    // Both sockets are closed first because zmq_ctx_term blocks while the context has an open one.
    zmq_close(sending);
    zmq_close(receiving);
    qelRetryingInterruptedCall([&] { return zmq_ctx_term(context); });
}

void SocketPair::send(const std::vector<std::string> &frames)
{
    // With no frames nothing is sent; readFrames always returns at least one.
    for (size_t i = 0; i < frames.size(); ++i)
        if (qelRetryingInterruptedCall([&] {
                return zmq_send(sending, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
            }) < 0)
            fail(__FILE__, __LINE__, "a frame is sent");
}

}  // namespace qel::fuzz
