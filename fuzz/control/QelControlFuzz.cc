// The control server on any bytes a runner's connection can send. The first byte says whether
// one connection or two send (its low bit), and whether the server has its keeper (the next
// bit): with one, the keeper polls in this thread's place whenever it is away from its poll
// (its grace is as short as can be), so that it reads, answers heartbeats and takes in
// requests between this thread's rounds as it does while the listener runs a request; the
// rest are chunks, each a byte that picks the connection (its
// low bit), a length (Input::length) and that many bytes. Each chunk is written to its
// connection and the server is served, as the control listener serves it, until nothing moves;
// every request taken is answered with its own type (-1 when it has none) and one part that
// numbers the reply. At the end the connections close their sides, and what the server wrote
// is read back whole.
//
// What must hold: the server never spins (a bounded number of rounds reaches a standstill);
// a request taken is within the control message bounds, or it is marked refused and keeps at
// most its type frame; everything the server writes is well-formed ZMTP 3 (its greeting, its
// READY command naming a reply socket, then commands and messages of whole frames); each
// message is a reply: non-empty address frames, the empty frame, the 4-byte type, the part;
// every reply sent arrives once, on one connection, in the order its requests were taken;
// and once the runners have gone, the server keeps none of their connections.

#include "fuzz/QelFuzz.h"

#include "base/QelTelemetry.hh"
#include "runtime/QelControlServer.hh"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <zmq.h>

using qel::fuzz::Input;

namespace {

// The servers without the keeper and with it, their socket files, and the one an input uses.
QelControlServer *servers[2];
std::string folder;
std::string socketPaths[2];
QelControlServer *server;
std::string socketPath;
size_t socketsIdle;

// How many rounds of serving may pass before everything stands still.
constexpr int roundsMaximum = 20000;

// The sockets the process has open (the fuzzer itself may open pipes and files meanwhile).
size_t openSockets()
{
    size_t count = 0;
    if (DIR *listing = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(listing)) {
            char target[64];
            ssize_t size = readlinkat(dirfd(listing), entry->d_name, target, sizeof target - 1);
            if (size > 0 && std::string_view(target, (size_t)size).starts_with("socket:"))
                ++count;
        }
        closedir(listing);
    }
    return count;
}

void closeServer()
{
    for (QelControlServer *each : servers) {
        each->close(0);
        delete each;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// One runner's connection: what it has still to write, and what it has read.
struct Runner {
    int descriptor = -1;
    std::string toWrite;
    std::string read;
    bool readEnded = false;

    Runner()
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QEL_FUZZ_CHECK(descriptor >= 0);
        QEL_FUZZ_CHECK(connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;
    ~Runner()
    {
        if (descriptor >= 0)
            close(descriptor);
    }

    // Writes and reads what it can; whether any byte moved.
    bool move()
    {
        bool moved = false;
        while (!toWrite.empty()) {
            ssize_t written = send(descriptor, toWrite.data(), toWrite.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;  // full, or closed by the server (what is left is never read)
            toWrite.erase(0, (size_t)written);
            moved = true;
        }
        while (!readEnded) {
            char bytes[65536];
            ssize_t count = recv(descriptor, bytes, sizeof bytes, MSG_DONTWAIT);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EAGAIN)
                break;
            if (count <= 0) {
                readEnded = true;
                break;
            }
            read.append(bytes, (size_t)count);
            moved = true;
        }
        return moved;
    }
};

// Checks that a taken request keeps to the bounds, or is marked refused.
void checkTaken(const QelWireMessage &request)
{
    if (request.refusal().reason != QelWireRefusal::None) {
        QEL_FUZZ_CHECK(request.frames() <= 1);
        return;
    }
    QEL_FUZZ_CHECK(request.frames() >= 1);
    uint64_t used = 0;
    for (size_t i = 0; i < request.frames(); ++i) {
        QEL_FUZZ_CHECK(request.frameSize(i) <= QelControlPartMaximumSize);
        used += request.frameSize(i) + QelControlFrameCost;
    }
    QEL_FUZZ_CHECK(used <= QelControlMessageMaximumSize);
}

// The replies sent, by their number: the type each was sent with.
typedef std::map<uint32_t, int32_t> Replies;

// Serves until nothing moves: the server's events, the requests taken (each answered) and the
// runners' bytes.
void serveUntilStill(std::vector<Runner> &runners, Replies &replies)
{
    for (int round = 0;; ++round) {
        QEL_FUZZ_CHECK(round < roundsMaximum);
        bool moved = false;
        for (Runner &runner : runners)
            moved |= runner.move();
        std::vector<zmq_pollitem_t> items;
        long timeout = 0;
        server->addPollItems(items, timeout);
        // The fuzzer's timer interrupts a poll now and then: the round is served again.
        int ready = zmq_poll(items.data(), (int)items.size(), 0);
        QEL_FUZZ_CHECK(ready >= 0 || errno == EINTR);
        if (ready < 0) {
            for (zmq_pollitem_t &item : items)
                item.revents = 0;
            moved = true;
        }
        moved |= ready > 0;
        server->serve(items.data());
        QelWireMessage request;
        while (server->take(request)) {
            checkTaken(request);
            int32_t type = request.hasType() ? request.type() : QelControlReplyMalformedRequest;
            uint32_t number = (uint32_t)replies.size();
            zmq_msg_t part;
            zmq_msg_init_size(&part, sizeof number);
            memcpy(zmq_msg_data(&part), &number, sizeof number);
            QEL_FUZZ_CHECK(server->reply(type, &part, 1));
            replies[number] = type;
            moved = true;
        }
        if (!moved)
            return;
    }
}

// Reads the frames of what one connection was sent, checking each, and takes off the replies'
// numbers; false when the bytes end within a frame.
struct Frame {
    uint8_t flags;
    std::string body;
};
bool nextFrame(std::string_view &bytes, Frame &frame)
{
    if (bytes.size() < 2)
        return false;
    frame.flags = (uint8_t)bytes[0];
    QEL_FUZZ_CHECK((frame.flags & ~0x07) == 0);
    size_t headerSize = (frame.flags & 0x02) ? 9 : 2;
    if (bytes.size() < headerSize)
        return false;
    uint64_t size = 0;
    for (size_t i = 1; i < headerSize; ++i)
        size = size << 8 | (uint8_t)bytes[i];
    // A short size is written short.
    QEL_FUZZ_CHECK(headerSize == 2 || size > 255);
    if (bytes.size() - headerSize < size)
        return false;
    frame.body = std::string(bytes.substr(headerSize, (size_t)size));
    bytes.remove_prefix(headerSize + (size_t)size);
    return true;
}

void checkWritten(const Runner &runner, const Replies &replies, std::map<uint32_t, int> &arrived)
{
    std::string_view bytes = runner.read;
    // The greeting: ZMTP 3.1, the NULL mechanism, not a server.
    QEL_FUZZ_CHECK(bytes.size() >= 64);
    QEL_FUZZ_CHECK((uint8_t)bytes[0] == 0xff && (uint8_t)bytes[9] == 0x7f && bytes[10] == 3);
    QEL_FUZZ_CHECK(bytes.substr(12, 20) == std::string_view("NULL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
    bytes.remove_prefix(64);

    Frame frame;
    QEL_FUZZ_CHECK(nextFrame(bytes, frame));
    QEL_FUZZ_CHECK(frame.flags == 0x04);
    QEL_FUZZ_CHECK(frame.body == std::string_view("\x05READY\x0bSocket-Type\0\0\0\x03REP", 25));

    long lastNumber = -1;
    std::vector<Frame> message;
    while (!bytes.empty()) {
        QEL_FUZZ_CHECK(nextFrame(bytes, frame));
        if (frame.flags & 0x04) {
            // A PONG, or a PING of the server's own while it could not read the connection.
            QEL_FUZZ_CHECK(message.empty() && frame.flags == 0x04);
            QEL_FUZZ_CHECK(frame.body.size() >= 5 &&
                           (frame.body.compare(0, 5, "\x04PONG") == 0 || frame.body == std::string_view("\x04PING\0\0", 7)));
            continue;
        }
        message.push_back(frame);
        if (frame.flags & 0x01)
            continue;
        // A whole message: its address, the empty frame, the type and the reply's number.
        size_t count = message.size();
        QEL_FUZZ_CHECK(count >= 3);
        for (size_t i = 0; i + 3 < count; ++i)
            QEL_FUZZ_CHECK(!message[i].body.empty());
        QEL_FUZZ_CHECK(message[count - 3].body.empty());
        QEL_FUZZ_CHECK(message[count - 2].body.size() == 4 && message[count - 1].body.size() == 4);
        int32_t type;
        uint32_t number;
        memcpy(&type, message[count - 2].body.data(), 4);
        memcpy(&number, message[count - 1].body.data(), 4);
        auto sent = replies.find(number);
        QEL_FUZZ_CHECK(sent != replies.end() && sent->second == type);
        QEL_FUZZ_CHECK((long)number > lastNumber);
        lastNumber = number;
        ++arrived[number];
        message.clear();
    }
    QEL_FUZZ_CHECK(message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-fuzz-control-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        qel::fuzz::fail(__FILE__, __LINE__, "a temporary folder is made");
    folder = pattern;
    // Without the keeper, each round sees every move the server makes, made by this thread;
    // with it, the keeper moves bytes too.
    for (int keeping = 0; keeping < 2; ++keeping) {
        QelControlServer::Timings timings;
        timings.keeperGrace = keeping ? std::chrono::nanoseconds(1) : QelControlServer::Clock::duration::max();
        socketPaths[keeping] = folder + (keeping ? "/kept" : "/control");
        servers[keeping] = new QelControlServer(timings);
        if (!servers[keeping]->open(("ipc://" + socketPaths[keeping]).c_str()))
            qel::fuzz::fail(__FILE__, __LINE__, "the server listens");
    }
    atexit(closeServer);
    socketsIdle = openSockets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    uint8_t first = input.byte();
    server = servers[(first >> 1) & 1];
    socketPath = socketPaths[(first >> 1) & 1];
    std::vector<Runner> runners((first & 1) ? 2 : 1);
    Replies replies;
    serveUntilStill(runners, replies);
    while (!input.empty()) {
        Runner &runner = runners[input.byte() % runners.size()];
        runner.toWrite.append(input.bytes(input.length()));
        serveUntilStill(runners, replies);
    }
    for (Runner &runner : runners)
        shutdown(runner.descriptor, SHUT_WR);
    serveUntilStill(runners, replies);

    std::map<uint32_t, int> arrived;
    for (const Runner &runner : runners)
        checkWritten(runner, replies, arrived);
    QEL_FUZZ_CHECK(arrived.size() == replies.size());
    for (const auto &[number, times] : arrived)
        QEL_FUZZ_CHECK(times == 1);

    runners.clear();
    serveUntilStill(runners, replies);
    QEL_FUZZ_CHECK(openSockets() == socketsIdle);
    return 0;
}
