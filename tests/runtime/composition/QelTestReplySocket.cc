// The reference for the tests of the program's control endpoint: a reply socket of the socket
// library's own (ZMQ_REP, every option at its default) bound at the endpoint given, which
// answers every request with a reply of one frame, the request's first frame (its number).
// A request 15 with a part "sleep:N" sleeps N ms before its reply, as a fire of the test
// composition holds its control queue; request 0 is answered, and then the program exits.
// Prints "bound" once the socket listens.
//
//   qel_test_reply_socket ipc:///folder/control

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zmq.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A part past the first that is larger than any the reference looks at ("sleep:N") is left
// unread: the socket library hands a large frame over in the buffer its I/O thread
// received it into, by a hand-over of its own that the thread sanitizer does not see.
const size_t kFrameReadMaximum = 64;

// The frames of the next request (parts past kFrameReadMaximum empty); none when the socket
// fails.
std::vector<std::string> receive(void *socket)
{
    std::vector<std::string> frames;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    do {
        while (zmq_msg_recv(&frame, socket, 0) < 0) {
            if (errno != EINTR) {
                zmq_msg_close(&frame);
                return {};
            }
        }
        if (frames.empty() || zmq_msg_size(&frame) <= kFrameReadMaximum)
            frames.emplace_back(static_cast<const char *>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        else
            frames.emplace_back();
    } while (zmq_msg_more(&frame));
    zmq_msg_close(&frame);
    return frames;
}

int32_t numberOf(const std::string &frame)
{
    int32_t number = -1;
    if (frame.size() == sizeof number)
        memcpy(&number, frame.data(), sizeof number);
    return number;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s ENDPOINT\n", argv[0]);
        return 2;
    }
    void *context = zmq_ctx_new();
    void *socket = zmq_socket(context, ZMQ_REP);
    if (zmq_bind(socket, argv[1]) != 0) {
        fprintf(stderr, "can't bind %s: %s\n", argv[1], zmq_strerror(errno));
        return 1;
    }
    printf("bound\n");
    fflush(stdout);

    for (;;) {
        std::vector<std::string> frames = receive(socket);
        if (frames.empty()) {
            fprintf(stderr, "receive failed: %s\n", zmq_strerror(errno));
            return 1;
        }
        int32_t number = numberOf(frames[0]);
        if (number == 15)
            for (size_t i = 1; i < frames.size(); ++i)
                if (frames[i].rfind("sleep:", 0) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(strtol(frames[i].c_str() + 6, nullptr, 10)));
        while (zmq_send(socket, frames[0].data(), frames[0].size(), 0) < 0) {
            if (errno != EINTR) {
                fprintf(stderr, "send failed: %s\n", zmq_strerror(errno));
                return 1;
            }
        }
        if (number == 0)
            break;
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}
