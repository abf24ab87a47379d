// The control server against the socket library's own request and dealer sockets, and against
// connections written by hand: what it takes from them, where its replies go, the heartbeats
// it answers, what all its connections hold together, and the connections it closes.

#include "runtime/QelControlServer.hh"
#include "base/QelTelemetry.hh"
#include "tests/runtime/composition/QelTestControlSocket.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelZmtpByHand.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

// The accepts of this test program go through here, so that a test can make them fail.
namespace {
std::atomic<int> acceptFailure{0};
std::atomic<int> acceptCalls{0};
}  // namespace

extern "C" int accept4(int descriptor, sockaddr *address, socklen_t *length, int flags)
{
    typedef int (*Accept)(int, sockaddr *, socklen_t *, int);
    static Accept next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept4"));
    ++acceptCalls;
    if (int failure = acceptFailure.load()) {
        errno = failure;
        return -1;
    }
    return next(descriptor, address, length, flags);
}

namespace {

typedef std::vector<std::string> Frames;

// The process's memory: what of it is resident (/proc/self/statm), and the address space it
// has committed (/proc/self/maps: its private writable mappings, what a kernel that does not
// overcommit charges it for). Address space a mapping only reserves (no access, as the C
// library's arena of a thread that first allocates is, 64 MiB of it) is not committed.
struct Memory {
    size_t committed = 0;
    size_t resident = 0;
};
Memory memory()
{
    Memory memory;
    FILE *file = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (!file || fscanf(file, "%lu %lu", &size, &resident) != 2)
        ADD_FAILURE() << "/proc/self/statm can't be read";
    if (file)
        fclose(file);
    memory.resident = resident * (size_t)sysconf(_SC_PAGESIZE);

    std::ifstream maps("/proc/self/maps");
    if (!maps)
        ADD_FAILURE() << "/proc/self/maps can't be read";
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 && permissions[1] == 'w' &&
            permissions[3] == 'p')
            memory.committed += end - start;
    }
    return memory;
}

std::string number(int32_t value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// A control server at an endpoint in a folder of its own, served as the control listener
// serves it.
class Served {
public:
    explicit Served(const QelControlServer::Timings &timings = {}) : server(timings)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-server-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        url = "ipc://" + folder + "/control";
        EXPECT_TRUE(server.open(url.c_str())) << strerror(errno);
    }
    ~Served()
    {
        server.close(0);
        std::filesystem::remove_all(folder);
    }

    // Serves until a request has come (its frames) or `milliseconds` have passed (none).
    std::optional<Frames> next(int milliseconds = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        QelWireMessage request;
        while (!server.take(request)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            serveOnce(10);
        }
        Frames frames;
        for (size_t i = 0; i < request.frames(); ++i)
            frames.emplace_back(static_cast<const char *>(request.frameData(i)), request.frameSize(i));
        return frames;
    }
    // Serves for `milliseconds`, taking no request.
    void serveFor(int milliseconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < deadline)
            serveOnce(10);
    }

    void reply(int32_t type, const Frames &parts)
    {
        std::vector<zmq_msg_t> messages(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            zmq_msg_init_size(&messages[i], parts[i].size());
            memcpy(zmq_msg_data(&messages[i]), parts[i].data(), parts[i].size());
        }
        EXPECT_TRUE(server.reply(type, messages.data(), (unsigned int)messages.size()));
    }

    QelControlServer server;
    std::string folder;
    std::string url;

private:
    void serveOnce(long milliseconds)
    {
        std::vector<zmq_pollitem_t> items;
        long timeout = milliseconds;
        server.addPollItems(items, timeout);
        zmq_poll(items.data(), (int)items.size(), timeout);
        server.serve(items.data());
    }
};

// The socket library's sockets, connected to the server.
class Peers {
public:
    ~Peers()
    {
        for (void *socket : sockets) {
            int linger = 0;
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(socket);
        }
        zmq_ctx_term(context);
    }
    void *connect(int type, const std::string &url, const std::vector<std::pair<int, int>> &options = {})
    {
        void *socket = zmq_socket(context, type);
        int patience = 20000;  // what receive() waits for, at most
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &patience, sizeof patience);
        for (auto [option, value] : options)
            zmq_setsockopt(socket, option, &value, sizeof value);
        EXPECT_EQ(zmq_connect(socket, url.c_str()), 0);
        sockets.push_back(socket);
        return socket;
    }
    static void send(void *socket, const Frames &frames)
    {
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0),
                      (int)frames[i].size());
    }
    // The next message's frames, or none when none comes within 20 s.
    static Frames receive(void *socket) { return receiveFrames(socket, 20000, false); }

    void *context = zmq_ctx_new();

private:
    std::vector<void *> sockets;
};

using qeltest::zmtp::command;
using qeltest::zmtp::frame;
using qeltest::zmtp::greeting;
using qeltest::zmtp::opening;
using qeltest::zmtp::property;

// A connection of the runner's, written by hand.
class RawPeer {
public:
    explicit RawPeer(const std::string &url) : descriptor(qeltest::zmtp::connectTo(url))
    {
        EXPECT_GE(descriptor, 0) << strerror(errno);
    }
    ~RawPeer() { close(descriptor); }
    void send(const std::string &bytes)
    {
        EXPECT_EQ(::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    // Sends while serving, for more bytes than the connection holds.
    void sendServed(Served &served, const std::string &bytes)
    {
        size_t at = 0;
        for (int round = 0; at < bytes.size() && round < 2000;) {
            ssize_t sent = ::send(descriptor, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                at += (size_t)sent;
                continue;
            }
            ASSERT_TRUE(sent < 0 && errno == EAGAIN) << strerror(errno);
            served.serveFor(10);
            ++round;
        }
        EXPECT_EQ(at, bytes.size());
    }
    // Serves until the server has read every byte sent.
    bool sentRead(Served &served)
    {
        for (int round = 0; round < 2000; ++round) {
            int unread = -1;
            if (ioctl(descriptor, SIOCOUTQ, &unread) != 0)
                return false;
            if (unread == 0)
                return true;
            served.serveFor(10);
        }
        return false;
    }
    // The next `count` bytes the server writes (fewer when it closes or they don't come within
    // `rounds` of serving for 10 ms).
    std::string receive(Served &served, size_t count, int rounds = 2000)
    {
        std::string bytes;
        for (int round = 0; bytes.size() < count && round < rounds;) {
            std::string more(count - bytes.size(), '\0');
            ssize_t got = recv(descriptor, more.data(), more.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN))
                break;
            if (got > 0) {
                bytes.append(more.data(), (size_t)got);
            } else {
                served.serveFor(10);
                ++round;
            }
        }
        return bytes;
    }
    // Whether the server has closed the connection, after serving for `milliseconds` (what it
    // wrote is read and dropped).
    bool closedAfter(Served &served, int milliseconds)
    {
        served.serveFor(milliseconds);
        for (;;) {
            char bytes[4096];
            ssize_t count = recv(descriptor, bytes, sizeof bytes, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN))
                return true;
            if (count < 0)
                return false;
        }
    }
    // The frames of messages the server writes after its opening, commands left out, until
    // `count` bytes of them have come (fewer when nothing comes for 2 s). Whatever has come is
    // read at once, so that however many PINGs the server sent first, they don't use up the time.
    std::string receiveMessages(Served &served, size_t count)
    {
        std::string bytes = receive(served, 64 + 27), messages;
        bytes.clear();
        for (int idle = 0; messages.size() < count && idle < 200;) {
            char more[4096];
            ssize_t got = recv(descriptor, more, sizeof more, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN))
                break;
            if (got < 0) {
                served.serveFor(10);
                ++idle;
                continue;
            }
            bytes.append(more, (size_t)got);
            while (bytes.size() >= 2) {
                size_t header = (bytes[0] & 2) ? 9 : 2;
                if (bytes.size() < header)
                    break;
                uint64_t size = 0;
                for (size_t i = 1; i < header; ++i)
                    size = size << 8 | (uint8_t)bytes[i];
                if (bytes.size() < header + size)
                    break;
                if (!(bytes[0] & 4))
                    messages += bytes.substr(0, header + size);
                bytes.erase(0, header + size);
            }
        }
        return messages;
    }
    void closeNow()
    {
        close(descriptor);
        descriptor = -1;
    }
    int fd() const { return descriptor; }
    // Whether the server has closed the connection (everything it wrote read).
    bool closedByServer(Served &served)
    {
        for (int round = 0; round < 2000; ++round) {
            char bytes[4096];
            ssize_t count = recv(descriptor, bytes, sizeof bytes, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN))
                return true;
            if (count < 0)
                served.serveFor(10);
        }
        return false;
    }

private:
    int descriptor = -1;
};

}  // namespace

// Request sockets (plain, and with request ids, whose id is the runner's address) and a
// dealer, each on its own connection: every request is taken as its frames after the address,
// each reply goes back to the socket that asked, and one dealer's requests sent back to back
// are taken in their order, one at a time, with the other connections taking their turns.
TEST(ControlServer, RequestAndDealerSocketsAreAnsweredOnTheirOwnConnections)
{
    Served served;
    Peers peers;
    void *plain = peers.connect(ZMQ_REQ, served.url);
    void *correlated = peers.connect(ZMQ_REQ, served.url, {{ZMQ_REQ_CORRELATE, 1}, {ZMQ_REQ_RELAXED, 1}});
    void *dealer = peers.connect(ZMQ_DEALER, served.url);
    Peers::send(plain, {number(9)});
    Peers::send(correlated, {number(10), "x"});
    for (int32_t type : {11, 12, 13})
        Peers::send(dealer, {"", number(type), std::string(300, (char)type)});
    served.serveFor(200);  // every request has come

    std::vector<int32_t> taken;
    for (int i = 0; i < 5; ++i) {
        std::optional<Frames> request = served.next();
        ASSERT_TRUE(request) << "request " << i;
        int32_t type;
        memcpy(&type, request->front().data(), sizeof type);
        Frames expected = {number(type)};
        expected.push_back(type == 10 ? "x" : std::string(300, (char)type));
        if (type == 9)
            expected.pop_back();
        EXPECT_EQ(*request, expected);
        taken.push_back(type);
        served.reply(type, {"reply " + std::to_string(type)});
    }
    auto at = [&](int32_t type) { return std::find(taken.begin(), taken.end(), type) - taken.begin(); };
    EXPECT_LT(at(11), at(12));
    EXPECT_LT(at(12), at(13));
    EXPECT_LT(at(9), at(13));
    EXPECT_LT(at(10), at(13));

    EXPECT_EQ(Peers::receive(plain), (Frames{number(9), "reply 9"}));
    EXPECT_EQ(Peers::receive(correlated), (Frames{number(10), "reply 10"}));
    for (int32_t type : {11, 12, 13})
        EXPECT_EQ(Peers::receive(dealer), (Frames{"", number(type), "reply " + std::to_string(type)}));
}

// A dealer message without the empty frame that ends the runner's address has no one to go
// back to: it is dropped unanswered, and the next one is taken.
TEST(ControlServer, AMessageWithoutTheRunnersAddressIsDropped)
{
    Served served;
    Peers peers;
    void *dealer = peers.connect(ZMQ_DEALER, served.url);
    Peers::send(dealer, {number(9), "a"});
    EXPECT_EQ(served.next(200), std::nullopt);
    Peers::send(dealer, {"", number(10)});
    EXPECT_EQ(served.next(), (Frames{number(10)}));
    served.reply(10, {});
    EXPECT_EQ(Peers::receive(dealer), (Frames{"", number(10)}));
}

// Connections that can't talk to a reply socket are closed: those that speak another protocol
// (or ZMTP with a security mechanism) or send a command too large for a part with a warning;
// those that speak ZMTP but not as a request or dealer socket without one, as the socket
// library closes them. A well-formed one, its property's name in lower case, is answered.
TEST(ControlServer, ConnectionsThatCantTalkToAReplySocketAreClosed)
{
    const std::string null = greeting(3, "NULL");
    const std::string dealer = command("READY", property("Socket-Type", "DEALER"));
    const std::string request = frame("", 1) + frame(number(9), 0);
    const std::string notZmtp = "did not speak the ZeroMQ protocol the composition takes (ZMTP 3 or later); it was "
                                "closed.";
    const struct {
        const char *name;
        std::string bytes;
        bool closed;
        std::string logged;
    } cases[] = {
        {"not the wire protocol", "GET / HTTP/1.0\r\n\r\n", true, notZmtp},
        {"version 2", greeting(1, "NULL"), true, notZmtp},
        {"a security mechanism", greeting(3, "PLAIN"), true, notZmtp},
        {"a command frame past the part bound",
         null + dealer + "\x06" + std::string("\0\0\0\0\0\x80\0\x01", 8), true,
         "sent a command frame of 8388609 bytes, more than the 8388608 bytes a part may hold; it was closed."},
        {"a publisher", null + command("READY", property("Socket-Type", "PUB")), true, ""},
        {"no socket type", null + command("READY", property("Identity", "a")), true, ""},
        {"a property whose value runs past the command's end",
         null + command("READY", std::string("\x0bSocket-Type\0\0\0\x09REQ", 19)), true, ""},
        {"a message before the handshake", null + request, true, ""},
        {"another command first", null + command("PING", std::string(2, '\0')) + dealer, true, ""},
        {"a dealer, its property in lower case",
         null + command("READY", property("socket-type", "DEALER")) + command("PING", std::string(2, '\0')) +
             command("SOMETHING", "new") + request,
         false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        RawPeer peer(served.url);
        testing::internal::CaptureStderr();
        peer.send(c.bytes);
        if (c.closed)
            EXPECT_TRUE(peer.closedByServer(served));
        else
            EXPECT_EQ(served.next(), (Frames{number(9)}));
        std::string logged = testing::internal::GetCapturedStderr();
        if (c.logged.empty())
            EXPECT_EQ(logged, "");
        else
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
}

// A reply is written whole before anything behind its request is read: a runner that sends a
// request with a long address, then a malformed command, and reads nothing meanwhile, gets the
// whole reply (its address of 1 MiB fills the connection) before the server closes the
// connection for the command.
TEST(ControlServer, AFaultBehindARequestClosesTheConnectionOnlyAfterItsReply)
{
    Served served;
    RawPeer peer(served.url);
    const std::string address(1 << 20, 'a');
    const std::string malformed = frame(std::string(1, 9) + "ab", 4);  // a command whose name runs past its end
    peer.sendServed(served, opening("DEALER") +
                                frame(address, 1) + frame("", 1) + frame(number(9), 0) + malformed);
    EXPECT_EQ(served.next(), (Frames{number(9)}));
    served.reply(9, {"x"});
    QelWireMessage none;
    EXPECT_FALSE(served.server.take(none));  // the reply waits in the full connection

    const size_t opening = 64 + 2 + 25;
    const std::string reply = frame(address, 1) + frame("", 1) + frame(number(9), 1) + frame("x", 0);
    std::string bytes = peer.receive(served, opening + reply.size());
    ASSERT_EQ(bytes.size(), opening + reply.size());
    EXPECT_TRUE(bytes.substr(opening) == reply);
    EXPECT_FALSE(served.server.take(none));  // now the command is read, and the connection closed
    EXPECT_TRUE(peer.closedByServer(served));
}

// A reply goes only to a request that was taken, and once the server has stopped, it takes
// and answers nothing.
TEST(ControlServer, RepliesOnlyToATakenRequest)
{
    Served served;
    EXPECT_FALSE(served.server.reply(1, nullptr, 0));
    EXPECT_EQ(errno, EFSM);

    Peers peers;
    void *dealer = peers.connect(ZMQ_DEALER, served.url);
    Peers::send(dealer, {"", number(1)});
    EXPECT_EQ(served.next(), (Frames{number(1)}));
    served.reply(1, {});
    EXPECT_FALSE(served.server.reply(1, nullptr, 0));
    EXPECT_EQ(Peers::receive(dealer), (Frames{"", number(1)}));

    Peers::send(dealer, {"", number(2)});
    EXPECT_EQ(served.next(), (Frames{number(2)}));
    served.server.stop();
    EXPECT_FALSE(served.server.reply(2, nullptr, 0));
    Peers::send(dealer, {"", number(3)});
    EXPECT_EQ(served.next(200), std::nullopt);
}

// A frame's header takes no memory, nor commits address space, before its body comes: 64 connections
// that each declare a frame of 8 MiB (a command, an address frame or a request frame) and send
// none of it leave the process far below the 512 MiB that holding or reserving those frames
// would take. Once the first connection's body comes (in many reads), its frame is read whole
// and the request behind it answered.
TEST(ControlServer, AFrameHeaderAloneCommitsNoMemory)
{
    const size_t large = QelControlPartMaximumSize;
    const std::string opening = qeltest::zmtp::opening("DEALER");
    const std::string request = frame("", 1) + frame(number(9), 0);
    // PING's time to live, then a context (the rest of the command).
    const std::string ping = "\x04PING" + std::string(large - 5, 'p');
    const std::string address(large, 'a');
    const std::string part(large, 'r');
    const struct {
        const char *name;
        std::string declared;  // the frame (the body cut off after its header)
        size_t headerSize;
        std::string after;
        Frames taken;
        std::string replyFrames;  // the reply to number 9 after the opening
    } cases[] = {
        {"a command", frame(ping, 4), 9, request, {number(9)},
         frame("\x04PONG" + std::string(16, 'p'), 4) + frame("", 1) + frame(number(9), 0)},
        {"an address frame", frame(address, 1), 9, request, {number(9)},
         frame(address, 1) + frame("", 1) + frame(number(9), 0)},
        {"a request frame", frame("", 1) + frame(part, 0), 11, "", {part}, frame("", 1) + frame(number(9), 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        Memory before = memory();
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < 64; ++i) {
            peers.push_back(std::make_unique<RawPeer>(served.url));
            peers.back()->send(opening + c.declared.substr(0, c.headerSize));
            served.serveFor(1);
        }
        for (const std::unique_ptr<RawPeer> &peer : peers)
            ASSERT_TRUE(peer->sentRead(served));
        Memory after = memory();
        size_t grown = after.resident - std::min(before.resident, after.resident);
        size_t reserved = after.committed - std::min(before.committed, after.committed);
        EXPECT_LT(grown, 64 * size_t(1024 * 1024)) << "64 headers of 8 MiB frames took " << grown << " bytes";
        EXPECT_LT(reserved, 64 * size_t(1024 * 1024)) << "64 headers of 8 MiB frames committed " << reserved << " bytes";

        RawPeer &first = *peers.front();
        first.sendServed(served, c.declared.substr(c.headerSize) + c.after);
        std::optional<Frames> taken = served.next();
        ASSERT_TRUE(taken);
        EXPECT_TRUE(*taken == c.taken) << "took " << taken->size() << " frames";
        served.reply(9, {});
        const size_t serverOpening = 64 + 27;  // its greeting and READY
        std::string written = first.receive(served, serverOpening + c.replyFrames.size());
        EXPECT_TRUE(written.size() > serverOpening && written.substr(serverOpening) == c.replyFrames)
            << "wrote " << written.size() << " bytes";
    }
}

// A runner's heartbeats are answered in every state: a dealer that drops a connection whose
// heartbeats go unanswered for 200 ms keeps it while the listener polls, through a request held
// for a second (the listener runs it and polls nothing: the server's keeper answers), and
// through one held behind a request it sent before it (whose heartbeats it can't read: the
// server pings it instead), and each reply comes on it.
TEST(ControlServer, HeartbeatsAreAnsweredWhileTheListenerPollsAndWhileARequestWaits)
{
    Served served;
    Peers peers;
    void *dealer =
        peers.connect(ZMQ_DEALER, served.url, {{ZMQ_HEARTBEAT_IVL, 20}, {ZMQ_HEARTBEAT_TIMEOUT, 200}});
    ASSERT_EQ(zmq_socket_monitor(dealer, "inproc://held", ZMQ_EVENT_DISCONNECTED), 0);
    void *monitor = peers.connect(ZMQ_PAIR, "inproc://held");
    served.serveFor(500);

    const struct {
        const char *name;
        std::vector<int32_t> sent;  // back to back
    } cases[] = {{"one request", {9}}, {"a request behind another", {10, 11}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t type : c.sent)
            Peers::send(dealer, {"", number(type)});
        for (int32_t type : c.sent) {
            EXPECT_EQ(served.next(), (Frames{number(type)}));
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the request runs
            served.reply(type, {});
            EXPECT_EQ(Peers::receive(dealer), (Frames{"", number(type)}));
        }
    }
    zmq_msg_t event;
    zmq_msg_init(&event);
    EXPECT_EQ(zmq_msg_recv(&event, monitor, ZMQ_DONTWAIT), -1) << "the peer's connection was dropped";
    zmq_msg_close(&event);
}

// A PING's time to live is kept as the socket library keeps it: a connection whose runner asked
// for one and then sends nothing for that long is closed; one that goes on sending is kept.
TEST(ControlServer, ARunnerSilentForItsPingsTimeToLiveIsDropped)
{
    const std::string opening = qeltest::zmtp::opening("DEALER");
    const std::string ping = command("PING", std::string("\x00\x02", 2));  // 200 ms to live
    Served served;
    RawPeer silent(served.url), talking(served.url);
    silent.send(opening + ping);
    talking.send(opening + ping);
    for (int i = 0; i < 10; ++i) {
        served.serveFor(100);
        talking.send(ping);
    }
    EXPECT_TRUE(silent.closedByServer(served));
    talking.send(frame("", 1) + frame(number(9), 0));
    EXPECT_EQ(served.next(), (Frames{number(9)}));
}

// Replies that their runners leave unread are held whole, until together they pass the bytes
// the connections may share: then the connection whose reply waited longest is closed (and
// logged), and the others keep theirs and get them whole once they read.
TEST(ControlServer, RepliesLeftUnreadPastTheSharedBytesCloseTheOldest)
{
    const std::string opening = qeltest::zmtp::opening("DEALER");
    const std::string large(8 << 20, 'r');
    const int count = (int)(QelControlSharedSize / large.size()) + 2;
    Served served;
    std::vector<std::unique_ptr<RawPeer>> peers;
    testing::internal::CaptureStderr();
    for (int i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<RawPeer>(served.url));
        peers.back()->send(opening + frame("", 1) + frame(number(i), 0));
        ASSERT_EQ(served.next(), (Frames{number(i)}));
        served.reply(i, {large});
    }
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("was closed with"), std::string::npos) << logged;
    EXPECT_NE(logged.find("bytes of its reply unread: the connections held more than the"), std::string::npos)
        << logged;
    EXPECT_TRUE(peers.front()->closedByServer(served));
    const size_t serverOpening = 64 + 27;
    const std::string reply = frame("", 1) + frame(number(count - 1), 1) + frame(large, 0);
    std::string written = peers.back()->receive(served, serverOpening + reply.size());
    EXPECT_TRUE(written.size() == serverOpening + reply.size() && written.substr(serverOpening) == reply)
        << "wrote " << written.size() << " bytes";
}

// An accept that fails for another reason than a shortage of descriptors is said once, and the
// listener looks again every 100 ms instead of at once and for ever; the connection that waits
// is taken once accepting works again.
TEST(ControlServer, AFailingAcceptIsLoggedOnceAndTriedAgainAfterAWhile)
{
    Served served;
    testing::internal::CaptureStderr();
    acceptFailure = EPROTO;
    RawPeer peer(served.url);
    acceptCalls = 0;
    served.serveFor(1000);
    int calls = acceptCalls;
    acceptFailure = 0;
    peer.send(opening("REQ") + frame("", 1) +
              frame(number(9), 0));
    EXPECT_EQ(served.next(), (Frames{number(9)}));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, 20) << "the listener tried " << calls << " times in a second";
    const std::string line = "couldn't take a runner's connection to its control endpoint: Protocol error. It tries "
                             "again every 100 ms.";
    size_t first = logged.find(line);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << logged;
}

// The server keeps at most QelControlConnectionsMaximum connections (with descriptors to spare
// for them). At the maximum, a new connection takes the place of the oldest that has not
// finished its handshake (which is closed, and logged); when every one has finished it, the
// next waits, unaccepted, and is taken (and answered) once one of the others has gone.
TEST(ControlServer, TheConnectionPastTheMaximumTakesAnUnfinishedOnesPlaceOrWaitsForOneToEnd)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 2 * QelControlConnectionsMaximum + 200;  // both ends of each, and more
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max < needed)
            GTEST_SKIP() << "this process may open only " << limit.rlim_max << " descriptors";
        rlimit raised = {needed, limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    const std::string request = frame("", 1) + frame(number(9), 0);
    {
        Served served;
        EXPECT_EQ(served.server.connectionsMaximum(), QelControlConnectionsMaximum);
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (size_t i = 0; i < QelControlConnectionsMaximum; ++i) {
            peers.push_back(std::make_unique<RawPeer>(served.url));
            if (i > 0)  // the first, the oldest, never finishes its handshake
                peers.back()->send(opening("REQ"));
        }
        served.serveFor(200);
        for (const std::unique_ptr<RawPeer> &peer : peers)
            ASSERT_EQ(peer->receive(served, 64).size(), 64u);  // taken: the server's greeting came
        testing::internal::CaptureStderr();
        RawPeer next(served.url);
        next.send(opening("REQ") + request);
        EXPECT_EQ(served.next(), (Frames{number(9)}));
        served.reply(9, {});
        EXPECT_TRUE(peers.front()->closedByServer(served));
        std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find("had not finished the ZeroMQ handshake was closed to take a new one: the connections "
                              "were at their most (1024)."),
                  std::string::npos)
            << logged;

        RawPeer last(served.url);
        last.send(opening("REQ") + request);
        EXPECT_EQ(last.receive(served, 64, 50), "");
        EXPECT_EQ(served.next(200), std::nullopt);
        peers.pop_back();
        EXPECT_EQ(served.next(), (Frames{number(9)}));
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// The sockets this process has open.
size_t openSockets()
{
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

// The numbers logged in the lines that count closed connections like one logged before.
size_t countedInLog(const std::string &logged)
{
    static const std::regex counted("Warning: ([0-9]+) more connections to the composition's control endpoint were "
                                    "closed in the last [0-9.]+ seconds for the same reason");
    size_t total = 0;
    for (auto it = std::sregex_iterator(logged.begin(), logged.end(), counted); it != std::sregex_iterator(); ++it)
        total += std::stoul((*it)[1]);
    return total;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// A request 16 at the message bound: its number and two parts of almost a part each, as a
// dealer sends it (after the opening), written into one buffer that every peer sends from.
const std::string &largeRequest()
{
    static const std::string bytes = [] {
        const size_t part = QelControlPartMaximumSize - 1024;
        return frame("", 1) + frame(number(16), 1) + frame(std::string(part, 'n'), 1) + frame(std::string(part, 'v'), 0);
    }();
    return bytes;
}

// Takes and answers requests while serving, until `count` have been answered or `seconds`
// have passed; the types answered.
std::vector<int32_t> answer(Served &served, size_t count, int seconds = 30)
{
    std::vector<int32_t> answered;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (answered.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::optional<Frames> request = served.next(100);
        if (!request)
            continue;
        int32_t type = -1;
        if (!request->empty() && request->front().size() == 4)
            memcpy(&type, request->front().data(), sizeof type);
        served.reply(type, {});
        answered.push_back(type);
    }
    return answered;
}

}  // namespace

// Runners that each send a message at the bounds at the same moment are all answered: more of
// them than the shared bytes hold at once are read in turns, each to its end, whether or not
// others die halfway through theirs; what the server commits stays within what the
// connections may share. The runners' connections are written by hand, each on a thread of its
// own that sends with blocking writes, as the socket library's I/O thread does.
TEST(ControlServer, MessagesAtTheBoundsSentAtOnceAreReadInTurnsAndAllAnswered)
{
    const std::string opening = qeltest::zmtp::opening("DEALER");
    const std::string &request = largeRequest();
    const struct {
        int live;
        int dying;
    } cases[] = {{1, 0}, {6, 0}, {5, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.live) + " live, " + std::to_string(c.dying) + " dying");
        Served served;
        size_t socketsBefore = openSockets();
        Memory before = memory();
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < c.live + c.dying; ++i)
            peers.push_back(std::make_unique<RawPeer>(served.url));
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < c.live + c.dying; ++i) {
            bool dies = i >= c.live;
            senders.emplace_back([&, i, dies] {
                int descriptor = peers[i]->fd();
                std::string_view bytes = opening;
                bool ok = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
                size_t length = dies ? request.size() * 3 / 4 : request.size();
                for (size_t at = 0; ok && at < length;) {
                    ssize_t written = ::send(descriptor, request.data() + at, length - at, MSG_NOSIGNAL);
                    ok = written > 0;
                    at += ok ? (size_t)written : 0;
                }
                if (dies)
                    shutdown(descriptor, SHUT_RDWR);  // the runner's process ends: its socket goes
                ++sent;
            });
        }
        size_t peak = 0;
        std::vector<int32_t> answered;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((int)answered.size() < c.live && std::chrono::steady_clock::now() < deadline) {
            std::vector<int32_t> more = answer(served, 1, 1);
            answered.insert(answered.end(), more.begin(), more.end());
            Memory now = memory();  // resident: the senders' stacks are committed, not the server's
            peak = std::max(peak, now.resident - std::min(now.resident, before.resident));
        }
        for (std::thread &sender : senders)
            sender.join();
        EXPECT_EQ(answered, std::vector<int32_t>((size_t)c.live, 16));
        EXPECT_EQ(sent.load(), c.live + c.dying);
        // The shared bytes, and a little for each connection (the sanitizers' own memory grows
        // with what the server touches).
        if (!qeltest::kSanitized) {
            EXPECT_LT(peak, QelControlSharedSize + 8 * size_t(1024 * 1024)) << "the server held " << peak << " bytes";
        }
        RecordProperty("peakResidentBytes" + std::to_string(c.live) + "_" + std::to_string(c.dying),
                       std::to_string(peak));
        // The reply, after the server's opening and any PINGs it sent while the runner waited.
        const std::string reply = frame("", 1) + frame(number(16), 0);
        for (int i = 0; i < c.live; ++i)
            EXPECT_EQ(peers[i]->receiveMessages(served, reply.size()), reply) << "runner " << i;
        // The dying runners' connections are gone, and once the others close, theirs too.
        for (int i = 0; i < c.live; ++i)
            peers[i]->closeNow();
        served.serveFor(50);
        EXPECT_EQ(openSockets(), socketsBefore + (size_t)c.dying) << "the server kept connections";  // the dead ends here
    }
}

// A connection that holds room for a message and sends nothing of it while another waits for
// room is closed after the stall interval (and logged, a line and then a count), and the one
// that waited is read and answered. Alone, a connection may stall as long as it likes; and a
// runner that goes while it waits for room gives its connection back at once.
TEST(ControlServer, AConnectionThatHoldsRoomAndSendsNothingIsClosedWhileOthersWait)
{
    QelControlServer::Timings timings;
    timings.stallInterval = std::chrono::milliseconds(300);
    timings.logWindow = std::chrono::milliseconds(200);
    Served served(timings);
    const std::string opening = qeltest::zmtp::opening("DEALER");
    const std::string stalled = opening + largeRequest().substr(0, largeRequest().size() - 1);
    const size_t grants = QelControlSharedSize / QelControlMessageMaximumSize;

    std::vector<std::unique_ptr<RawPeer>> holders;
    holders.push_back(std::make_unique<RawPeer>(served.url));
    holders.back()->sendServed(served, stalled);
    EXPECT_FALSE(holders.back()->closedAfter(served, 1000)) << "a connection alone was closed for stalling";
    while (holders.size() < grants) {
        holders.push_back(std::make_unique<RawPeer>(served.url));
        holders.back()->sendServed(served, stalled);
    }

    // Two that wait for room, and go: the second first, while the first still waits and one
    // that came after them both stays (and so takes the second's place among the connections).
    const std::string asking = opening + largeRequest().substr(0, 100000);
    auto first = std::make_unique<RawPeer>(served.url);
    first->send(asking);
    served.serveFor(50);
    auto second = std::make_unique<RawPeer>(served.url);
    second->send(asking);
    served.serveFor(50);
    RawPeer staying(served.url);
    staying.send(opening);
    served.serveFor(50);
    size_t socketsBefore = openSockets();
    second.reset();
    served.serveFor(50);
    EXPECT_EQ(openSockets(), socketsBefore - 2) << "the connection of a runner that went was kept";
    first.reset();
    served.serveFor(50);
    EXPECT_EQ(openSockets(), socketsBefore - 4) << "the connection of a runner that went was kept";
    EXPECT_FALSE(staying.closedAfter(served, 50));

    testing::internal::CaptureStderr();
    RawPeer waiting(served.url);
    std::thread sender([&] {
        waiting.send(opening);
        for (size_t at = 0; at < largeRequest().size();) {
            ssize_t written = ::send(waiting.fd(), largeRequest().data() + at, largeRequest().size() - at, MSG_NOSIGNAL);
            if (written <= 0)
                return;
            at += (size_t)written;
        }
    });
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(served, 1), std::vector<int32_t>{16});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    sender.join();
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 5.0);
    for (const std::unique_ptr<RawPeer> &holder : holders)
        EXPECT_TRUE(holder->closedByServer(served));
    served.serveFor(300);
    std::string logged = testing::internal::GetCapturedStderr();
    const std::string line = "held room for a message and sent nothing of it for 0.3 seconds while other connections "
                             "waited for room.";
    EXPECT_EQ(occurrences(logged, line) + countedInLog(logged), grants) << logged;
    EXPECT_EQ(occurrences(logged, line), 1u) << logged;
}

// A connection that has not finished its handshake within the handshake interval is closed (and
// logged): one that sends nothing, its greeting alone, or half of its READY. One that has
// finished it stays, and is answered.
TEST(ControlServer, HandshakesThatDoNotFinishInTimeAreClosed)
{
    QelControlServer::Timings timings;
    timings.handshakeInterval = std::chrono::milliseconds(300);
    timings.logWindow = std::chrono::seconds(10);
    Served served(timings);
    const std::string ready = command("READY", property("Socket-Type", "DEALER"));
    testing::internal::CaptureStderr();
    RawPeer silent(served.url), greeted(served.url), halfReady(served.url), finished(served.url);
    greeted.send(greeting(3, "NULL"));
    halfReady.send(greeting(3, "NULL") + ready.substr(0, ready.size() / 2));
    finished.send(greeting(3, "NULL") + ready);
    served.serveFor(200);
    for (RawPeer *peer : {&silent, &greeted, &halfReady, &finished})
        EXPECT_FALSE(peer->closedAfter(served, 0));
    for (RawPeer *peer : {&silent, &greeted, &halfReady})
        EXPECT_TRUE(peer->closedAfter(served, 300));
    EXPECT_FALSE(finished.closedAfter(served, 0));
    finished.send(frame("", 1) + frame(number(9), 0));
    EXPECT_EQ(served.next(), (Frames{number(9)}));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(logged, "did not finish the ZeroMQ handshake in 0.3 seconds; it was closed."), 1u) << logged;
}

// The PINGs that come behind a request that waits for its reply are answered meanwhile (the
// request behind them waits its turn), and a runner that sends PINGs and reads nothing has one
// PONG waiting at a time, not one for each: it gets far fewer PONGs than it sent PINGs, and its
// next request is answered.
TEST(ControlServer, PingsBehindAWaitingRequestAreAnsweredAndPongsDoNotPileUp)
{
    Served served;
    RawPeer peer(served.url);
    const std::string ping = command("PING", std::string("\0\0", 2) + "context");
    const std::string pong = command("PONG", "context");
    peer.send(opening("DEALER") + frame("", 1) + frame(number(9), 0) + frame("", 1) + frame(number(10), 0) + ping);
    EXPECT_EQ(served.next(), (Frames{number(9)}));
    EXPECT_EQ(peer.receive(served, 64 + 27 + pong.size()).substr(64 + 27), pong);
    served.reply(9, {});
    EXPECT_EQ(served.next(), (Frames{number(10)}));
    served.reply(10, {});
    const std::string replies = frame("", 1) + frame(number(9), 0) + frame("", 1) + frame(number(10), 0);
    EXPECT_EQ(peer.receive(served, replies.size()), replies);

    const size_t pings = 200000;
    std::string many;
    for (size_t i = 0; i < pings; ++i)
        many += ping;
    peer.sendServed(served, many + frame("", 1) + frame(number(11), 0));
    EXPECT_EQ(served.next(), (Frames{number(11)}));
    served.reply(11, {});
    const std::string reply = frame("", 1) + frame(number(11), 0);
    std::string written;
    while (written.size() < reply.size() || written.compare(written.size() - reply.size(), reply.size(), reply) != 0) {
        std::string more = peer.receive(served, 4096, 10);
        if (more.empty())
            break;
        written += more;
    }
    ASSERT_GE(written.size(), reply.size());
    EXPECT_EQ(written.substr(written.size() - reply.size()), reply);
    size_t pongs = (written.size() - reply.size()) / pong.size();
    EXPECT_EQ(written.size() - reply.size(), pongs * pong.size());
    EXPECT_LT(pongs, pings / 10) << "the server wrote a PONG for every PING it read";
    RecordProperty("pongsForPings", std::to_string(pongs) + "/" + std::to_string(pings));
}

// A flood of connections that speak no ZMTP costs a line and a count, not a line each: the
// first is logged at once, the like ones after it as a count once the log window has passed,
// and every one is counted.
TEST(ControlServer, AFloodOfBadConnectionsIsLoggedAsALineAndACount)
{
    QelControlServer::Timings timings;
    timings.logWindow = std::chrono::milliseconds(300);
    Served served(timings);
    testing::internal::CaptureStderr();
    const int flood = 2000, atOnce = 200;
    for (int i = 0; i < flood; i += atOnce) {
        std::vector<std::unique_ptr<RawPeer>> strangers;
        for (int j = 0; j < atOnce; ++j) {
            strangers.push_back(std::make_unique<RawPeer>(served.url));
            strangers.back()->send("GET / HTTP/1.0\r\n\r\n");
        }
        for (const std::unique_ptr<RawPeer> &stranger : strangers)
            ASSERT_TRUE(stranger->closedByServer(served));
    }
    served.serveFor(1000);
    std::string logged = testing::internal::GetCapturedStderr();
    const std::string line = "did not speak the ZeroMQ protocol the composition takes (ZMTP 3 or later); it was closed.";
    size_t lines = occurrences(logged, line);
    EXPECT_GE(lines, 1u) << logged;
    EXPECT_LE(lines, 5u) << logged;
    EXPECT_EQ(lines + countedInLog(logged), (size_t)flood) << logged;
    EXPECT_LE(occurrences(logged, "\n"), 10u) << logged;
}

// A message of many parts just over the size that is allocated part by part is held in no
// more memory than it counts against the bounds (each part its size and 64 bytes), and is
// taken whole.
TEST(ControlServer, AMessageOfManyMiddleSizedPartsIsHeldAsItCounts)
{
    const size_t parts = 1000, size = 16 * 1024 + 1;
    std::string message = frame("", 1) + frame(number(16), 1);
    for (size_t i = 0; i < parts; ++i)
        message += frame(std::string(size, (char)('a' + i % 26)), i + 1 < parts ? 1 : 0);
    const size_t counted = (4 + QelControlFrameCost) + parts * (size + QelControlFrameCost);
    ASSERT_LE(counted, QelControlMessageMaximumSize);
    const std::string sent = opening("DEALER") + message.substr(0, message.size() - 1);
    Served served;
    RawPeer peer(served.url);
    Memory before = memory();
    peer.sendServed(served, sent);
    ASSERT_TRUE(peer.sentRead(served));
    Memory after = memory();
    size_t held = after.committed - std::min(before.committed, after.committed);
    EXPECT_LT(held, counted + 512 * 1024) << "a message counted as " << counted << " bytes held " << held;
    RecordProperty("heldBytes", std::to_string(held));
    RecordProperty("countedBytes", std::to_string(counted));
    peer.send(message.substr(message.size() - 1));
    std::optional<Frames> taken = served.next();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), parts + 1);
    for (size_t i = 0; i < parts; ++i)
        ASSERT_EQ((*taken)[i + 1], std::string(size, (char)('a' + i % 26))) << "part " << i;
}
