#pragma once

// ZeroMQ's calls, made again when a signal interrupts them.
//
// A call that waits (a blocking send or receive, a poll, the end of a context) gives up with
// EINTR when a signal handler runs meanwhile, and so may one that does not wait: every send,
// receive, poll, bind, connect and ZMQ_EVENTS query first sees to the socket's pending
// commands, which a signal can interrupt too. Nothing has been sent or taken then; the
// message stays the caller's. A process with a signal handler (a runner's SIGCHLD, a
// profiler's or a fuzzer's alarm) would otherwise drop a message or fail a request.

#include <errno.h>

#include <chrono>

#include <zmq.h>

// The call's result, after as many tries as signals interrupted it.
template <typename Call>
inline int qelRetryingInterruptedCall(Call call)
{
    int result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

inline int qelSendFrame(zmq_msg_t *frame, void *socket, int flags)
{
    return qelRetryingInterruptedCall([&] { return zmq_msg_send(frame, socket, flags); });
}

inline int qelReceiveFrame(zmq_msg_t *frame, void *socket, int flags)
{
    return qelRetryingInterruptedCall([&] { return zmq_msg_recv(frame, socket, flags); });
}

// zmq_poll, whose time limit (milliseconds; -1 for none) holds across the tries. A poll that
// fails reports no events.
inline int qelPollSockets(zmq_pollitem_t *items, int count, long timeout)
{
    auto poll = [&] {
        if (timeout <= 0)
            return qelRetryingInterruptedCall([&] { return zmq_poll(items, count, timeout); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            int result = zmq_poll(items, count, timeout);
            if (result >= 0 || errno != EINTR)
                return result;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() > 0 ? (long)left.count() : 0;
        }
    };
    int result = poll();
    if (result < 0)
        for (int i = 0; i < count; ++i)
            items[i].revents = 0;
    return result;
}
