#pragma once

// A runner's control socket of the socket library's for the tests that drive a control
// endpoint from outside: a request or dealer socket with a context of its own, heartbeats if
// asked for, and a monitor of the times its connection was dropped.

#include <zmq.h>

#include <string>
#include <string_view>
#include <vector>

// The frames of the next message a socket of the socket library's receives, or none when none
// comes within `milliseconds`; without the empty delimiter a dealer takes first.
inline std::vector<std::string> receiveFrames(void *socket, long milliseconds, bool dropDelimiter)
{
    std::vector<std::string> frames;
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, milliseconds) != 1)
        return frames;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    do {
        if (zmq_msg_recv(&frame, socket, 0) < 0)
            break;
        frames.emplace_back(static_cast<const char *>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    } while (zmq_msg_more(&frame));
    zmq_msg_close(&frame);
    if (dropDelimiter && !frames.empty() && frames.front().empty())
        frames.erase(frames.begin());
    return frames;
}

// A runner's control socket of the socket library's, with a context of its own.

struct SocketOptions {
    int type = ZMQ_DEALER;
    int heartbeatInterval = 0;  // milliseconds; 0 for none
    int heartbeatTimeout = 0;
};

class ControlSocket {
public:
    explicit ControlSocket(const std::string &endpoint, SocketOptions options = {}) : type(options.type)
    {
        socket = zmq_socket(context, type);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        if (options.heartbeatInterval > 0) {
            zmq_setsockopt(socket, ZMQ_HEARTBEAT_IVL, &options.heartbeatInterval, sizeof(int));
            zmq_setsockopt(socket, ZMQ_HEARTBEAT_TIMEOUT, &options.heartbeatTimeout, sizeof(int));
        }
        zmq_socket_monitor(socket, "inproc://disconnects", ZMQ_EVENT_DISCONNECTED);
        monitor = zmq_socket(context, ZMQ_PAIR);
        zmq_setsockopt(monitor, ZMQ_LINGER, &linger, sizeof linger);
        zmq_connect(monitor, "inproc://disconnects");
        zmq_connect(socket, endpoint.c_str());
    }
    ~ControlSocket()
    {
        zmq_close(monitor);
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

    // Sends the request's frames (after a dealer's empty delimiter), copied.
    bool send(const std::vector<std::string_view> &frames) { return sendFrames(frames, false); }
    // The same from the caller's buffers, without copying them (as zmq_send_const does): they must
    // live as long as the program, as statics do, since the library reads them after the call.
    bool sendConst(const std::vector<std::string_view> &frames) { return sendFrames(frames, true); }
    // The next reply's frames (after a dealer's delimiter); none when it does not come in time.
    std::vector<std::string> receive(long milliseconds = 20000)
    {
        return receiveFrames(socket, milliseconds, type == ZMQ_DEALER);
    }
    // How many times the connection was dropped so far.
    int disconnects()
    {
        zmq_msg_t event;
        zmq_msg_init(&event);
        while (zmq_msg_recv(&event, monitor, ZMQ_DONTWAIT) >= 0)
            if (!zmq_msg_more(&event))
                ++dropped;
        zmq_msg_close(&event);
        return dropped;
    }

private:
    bool sendFrames(const std::vector<std::string_view> &frames, bool constant)
    {
        bool sent = type != ZMQ_DEALER || zmq_send(socket, "", 0, ZMQ_SNDMORE) == 0;
        for (size_t i = 0; sent && i < frames.size(); ++i) {
            const int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
            const std::string_view bytes = frames[i];
            sent = (constant ? zmq_send_const(socket, bytes.data(), bytes.size(), flags)
                             : zmq_send(socket, bytes.data(), bytes.size(), flags)) == (int)bytes.size();
        }
        return sent;
    }

    int type;
    int dropped = 0;
    void *context = zmq_ctx_new();
    void *socket = nullptr;
    void *monitor = nullptr;
};
