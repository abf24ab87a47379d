#include "runtime/QelControlServer.hh"

#include "base/QelTelemetry.hh"
#include "base/QelWireCalls.hh"
#include "platform/QelLog.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

const char *const sourceName = "QelControlServer";

// How much of a connection's bytes are read at once.
constexpr size_t chunkSize = 64 * 1024;

// ZMTP 3: a greeting of 64 bytes (a signature 0xFF, 8 bytes, 0x7F; the major and minor
// version; the mechanism's name in 20 bytes, the server flag and filler), then frames, each a
// flags byte (more parts follow, a long size, a command), a size of 1 byte or of 8
// (big-endian), and the body. A command's body is its name (a byte of its length, then the
// name), then what the command holds.
constexpr size_t greetingSize = 64;
constexpr size_t mechanismAt = 12;
constexpr size_t mechanismSize = 20;
constexpr uint8_t moreFlag = 0x01;
constexpr uint8_t longFlag = 0x02;
constexpr uint8_t commandFlag = 0x04;

// A connection is read no further while its request waits for its reply: one request of it in
// the program at a time, as the bound promises runners.
static_assert(QelControlRequestsInFlightMaximum == 1);

// How long the listener is left alone when descriptors have run short.
constexpr std::chrono::milliseconds shortageBackOff(100);

const char notZmtp[] = "Warning: A connection to the composition's control endpoint did not speak the ZeroMQ protocol "
                       "the composition takes (ZMTP 3 or later); it was closed.";

// The greeting of a peer of version 3.1 with the NULL mechanism, not the server (the signature's
// 8 bytes in the middle are what the socket library puts there, for peers of version 1).
std::string greeting()
{
    std::string bytes(greetingSize, '\0');
    bytes[0] = '\xff';
    bytes[8] = 1;
    bytes[9] = 0x7f;
    bytes[10] = 3;
    bytes[11] = 1;
    bytes.replace(mechanismAt, 4, "NULL");
    return bytes;
}

void appendHeader(std::vector<uint8_t> &out, uint8_t flags, uint64_t size)
{
    if (size <= UINT8_MAX) {
        out.push_back(flags);
        out.push_back((uint8_t)size);
        return;
    }
    out.push_back(flags | longFlag);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back((uint8_t)(size >> shift));
}

void appendFrame(std::vector<uint8_t> &out, uint8_t flags, const void *data, size_t size)
{
    appendHeader(out, flags, size);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void appendCommand(std::vector<uint8_t> &out, std::string_view name, std::string_view body)
{
    std::string bytes(1, (char)name.size());
    bytes.append(name).append(body);
    appendFrame(out, commandFlag, bytes.data(), bytes.size());
}

// A greeting and the handshake's READY command, which says this is a reply socket.
std::vector<uint8_t> opening()
{
    std::vector<uint8_t> bytes;
    std::string hello = greeting();
    bytes.insert(bytes.end(), hello.begin(), hello.end());
    const std::string_view type = "REP";
    std::string property = "\x0bSocket-Type";
    property += std::string{'\0', '\0', '\0', (char)type.size()};
    property += type;
    appendCommand(bytes, "READY", property);
    return bytes;
}

bool isShortage(int number)
{
    return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM;
}

bool isTransient(int number)
{
    return number == EAGAIN || number == EWOULDBLOCK;
}

}  // namespace

// One runner's connection: its bytes read as ZMTP 3 (the greeting, the handshake, then
// frames), the message being read, and what waits to be written to it.
class QelControlServer::Connection {
public:
    explicit Connection(int descriptor) : descriptor(descriptor), output(opening()) {}
    ~Connection()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    int descriptor;
    bool ended = false;  // the runner has closed its side, or the connection failed
    bool failed = false;  // must close now
    bool ready = false;  // a whole request (and its address) waits to be taken
    bool answering = false;  // its request was taken and waits for the reply
    QelWireMessage request;
    std::vector<std::string> address;  // of the request that is ready or taken
    std::vector<uint8_t> output;
    size_t outputAt = 0;
    std::vector<uint8_t> held;  // bytes read and not yet taken in
    size_t heldAt = 0;

    bool closable() const
    {
        return failed || (ended && !ready && !answering && held.empty() && !hasOutput());
    }
    bool hasOutput() const { return outputAt < output.size(); }
    // Whether its bytes are read now: none wait from before, it has no request in hand and its
    // reply has gone.
    bool reads() const { return !ended && !ready && !answering && held.empty() && !hasOutput(); }

    // Reads what the connection has into `chunk` and takes it in (what is left waits in
    // `held`).
    void receive(std::vector<uint8_t> &chunk)
    {
        ssize_t count = qelRetryingInterruptedCall(
            [&] { return (int)recv(descriptor, chunk.data(), chunk.size(), MSG_DONTWAIT); });
        if (count < 0 && isTransient(errno))
            return;
        if (count <= 0) {
            ended = true;
            return;
        }
        const uint8_t *data = chunk.data();
        size_t size = (size_t)count;
        if (!takeIn(data, size)) {
            failed = true;
            return;
        }
        if (size > 0) {
            held.assign(data, data + size);
            heldAt = 0;
        }
    }

    // Takes in the held bytes, up to the next request, once the last reply has gone whole (a
    // fault in what follows closes the connection, which must not lose that reply).
    void takeInHeld()
    {
        if (held.empty() || ready || answering || hasOutput())
            return;
        const uint8_t *data = held.data() + heldAt;
        size_t size = held.size() - heldAt;
        if (!takeIn(data, size)) {
            failed = true;
            return;
        }
        if (size == 0) {
            held = std::vector<uint8_t>();  // its memory too: an idle connection holds none
            heldAt = 0;
        } else {
            heldAt = (size_t)(data - held.data());
        }
    }

    // Writes what it can; a failure other than a full connection fails the connection.
    void flush()
    {
        while (hasOutput()) {
            ssize_t written = qelRetryingInterruptedCall([&] {
                return (int)send(descriptor, output.data() + outputAt, output.size() - outputAt,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
            });
            if (written > 0) {
                outputAt += (size_t)written;
                continue;
            }
            if (written < 0 && isTransient(errno))
                return;
            failed = ended = true;
            return;
        }
        output.clear();
        outputAt = 0;
        if (output.capacity() > 2 * chunkSize)
            output.shrink_to_fit();
    }

    // Appends a reply: the runner's address, the empty frame that ends it, then the reply's
    // frames.
    void appendReply(int32_t type, zmq_msg_t *parts, unsigned int partCount)
    {
        for (const std::string &frame : address)
            appendFrame(output, moreFlag, frame.data(), frame.size());
        appendHeader(output, moreFlag, 0);
        appendFrame(output, partCount > 0 ? moreFlag : 0, &type, sizeof type);
        for (unsigned int i = 0; i < partCount; ++i)
            appendFrame(output, i + 1 < partCount ? moreFlag : 0, zmq_msg_data(&parts[i]), zmq_msg_size(&parts[i]));
    }

private:
    enum class Stage { Greeting, Handshake, Messages };

    // Reads on from `data` until every byte is read (true, `size` 0), a request is whole
    // (true, with `data` and `size` left at what follows it), or the connection must close
    // (false).
    bool takeIn(const uint8_t *&data, size_t &size)
    {
        while (size > 0 && !ready) {
            size_t used;
            if (stage == Stage::Greeting) {
                used = std::min(size, greetingSize - greetingRead);
                if (!readGreeting(data, used))
                    return false;
            } else if (inBody) {
                used = (size_t)std::min<uint64_t>(size, bodyLeft);
                if (bodyTo) {
                    memcpy(bodyTo, data, used);
                    bodyTo += used;
                } else if (growing) {
                    growing->append(reinterpret_cast<const char *>(data), used);
                }
                bodyLeft -= used;
                if (bodyLeft == 0 && !endFrame())
                    return false;
            } else {
                used = 1;
                header[headerRead++] = data[0];
                if (headerRead == 1)
                    headerSize = (header[0] & longFlag) ? 9 : 2;
                if (headerRead == headerSize && !startFrame())
                    return false;
            }
            data += used;
            size -= used;
        }
        return true;
    }

    bool readGreeting(const uint8_t *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            size_t at = greetingRead + i;
            uint8_t byte = data[i];
            if ((at == 0 && byte != 0xFF) || (at == 9 && !(byte & 1)) || (at == 10 && byte < 3)) {
                QelLog(sourceName, __LINE__, "serve", "%s", notZmtp);
                return false;
            }
            greetingIn[at] = byte;
        }
        greetingRead += size;
        if (greetingRead < greetingSize)
            return true;
        // Only the NULL mechanism: its name, the rest of the field zeros.
        uint8_t null[mechanismSize] = {'N', 'U', 'L', 'L'};
        if (memcmp(greetingIn + mechanismAt, null, sizeof null) != 0) {
            QelLog(sourceName, __LINE__, "serve", "%s", notZmtp);
            return false;
        }
        stage = Stage::Handshake;
        return true;
    }

    // The header is whole: where the frame's body goes.
    bool startFrame()
    {
        uint64_t frameSize = 0;
        for (size_t i = 1; i < headerSize; ++i)
            frameSize = (frameSize << 8) | header[i];
        headerRead = 0;
        more = header[0] & moreFlag;
        command = header[0] & commandFlag;
        bodyLeft = frameSize;
        bodyTo = nullptr;
        growing = nullptr;
        if (command) {
            if (frameSize > QelControlPartMaximumSize) {
                QelLog(sourceName, __LINE__, "serve",
                       "Warning: A connection to the composition's control endpoint sent a command frame of %llu "
                       "bytes, more than the %zu bytes a part may hold; it was closed.",
                       (unsigned long long)frameSize, QelControlPartMaximumSize);
                return false;
            }
            commandBody.clear();
            growing = &commandBody;
        } else if (stage != Stage::Messages) {
            return false;  // a message before the handshake
        } else if (!dropping) {
            bool delimiter = !delimiterSeen && frameSize == 0 && more;
            QelWireRefusal::Reason reason = delimiter ? QelWireRefusal::None : budget.take(frameSize);
            if (delimiter) {
                delimiterSeen = true;
            } else if (reason != QelWireRefusal::None) {
                // Refused here: with the runner's address whole, it is answered now; the rest
                // of it goes unread.
                dropping = true;
                if (delimiterSeen) {
                    request.refuse({reason, frameSize});
                    ready = true;
                } else {
                    address.clear();
                }
            } else if (!delimiterSeen) {
                address.emplace_back();
                growing = &address.back();
            } else {
                void *bytes = nullptr;
                if (!request.addFrame((size_t)frameSize, bytes))
                    return false;
                bodyTo = static_cast<uint8_t *>(bytes);
            }
        }
        inBody = bodyLeft > 0;
        return inBody || endFrame();
    }

    bool endFrame()
    {
        inBody = false;
        if (command)
            return takeCommand();
        if (more)
            return true;
        // The message's last frame. Without the runner's address it has no one to go back to.
        if (!dropping && delimiterSeen)
            ready = true;
        else if (!dropping)
            address.clear(), request.clear();
        dropping = false;
        delimiterSeen = false;
        budget.reset();
        return true;
    }

    bool takeCommand()
    {
        std::string body;
        body.swap(commandBody);
        size_t nameSize = body.empty() ? 0 : (uint8_t)body[0];
        if (body.empty() || 1 + nameSize > body.size())
            return false;
        std::string_view name(body.data() + 1, nameSize);
        std::string_view rest(body.data() + 1 + nameSize, body.size() - 1 - nameSize);
        if (stage == Stage::Handshake) {
            if (name != "READY" || !peerTalksToReplies(rest))
                return false;
            stage = Stage::Messages;
        } else if (name == "PING" && rest.size() >= 2) {
            // A heartbeat: PONG with the ping's context (what follows its time to live).
            appendCommand(output, "PONG", rest.substr(2, 16));
        }
        return true;
    }

    // Whether the READY command's properties (each a name of a byte's length, a value of a
    // 4-byte length) are well formed and name a socket type that talks to a reply socket.
    static bool peerTalksToReplies(std::string_view properties)
    {
        bool fits = false;
        while (!properties.empty()) {
            size_t nameSize = (uint8_t)properties[0];
            if (properties.size() < 1 + nameSize + 4)
                return false;
            std::string_view name = properties.substr(1, nameSize);
            const uint8_t *length = reinterpret_cast<const uint8_t *>(properties.data() + 1 + nameSize);
            uint64_t valueSize = (uint64_t)length[0] << 24 | length[1] << 16 | length[2] << 8 | length[3];
            if (properties.size() - 1 - nameSize - 4 < valueSize)
                return false;
            std::string_view value = properties.substr(1 + nameSize + 4, (size_t)valueSize);
            if (name.size() == 11 && strncasecmp(name.data(), "Socket-Type", 11) == 0)
                fits = value == "REQ" || value == "DEALER";
            properties.remove_prefix(1 + nameSize + 4 + (size_t)valueSize);
        }
        return fits;
    }

    Stage stage = Stage::Greeting;
    uint8_t greetingIn[greetingSize] = {};
    size_t greetingRead = 0;
    // The frame being read: its header, what its flags say, and where the rest of its body
    // goes: into a request frame made at its size, appended to a text that grows as the bytes
    // come (a command or an address frame: a header alone commits no memory), or nowhere (both
    // NULL).
    uint8_t header[9] = {};
    size_t headerRead = 0;
    size_t headerSize = 0;
    bool more = false;
    bool command = false;
    bool inBody = false;
    uint64_t bodyLeft = 0;
    uint8_t *bodyTo = nullptr;
    std::string *growing = nullptr;
    std::string commandBody;
    // The message being read.
    bool delimiterSeen = false;
    bool dropping = false;  // the rest of a message refused or without an address
    QelWireBudget budget;
};

QelControlServer::QelControlServer() = default;

QelControlServer::~QelControlServer()
{
    close(0);
}

bool QelControlServer::open(const char *url)
{
    std::string path = qelRunnerEndpointPath(url);
    if (path.empty() || listener >= 0) {
        errno = EINVAL;
        return false;
    }
    listener = qelListenAtRunnerEndpoint(path, file);
    if (listener < 0)
        return false;
    chunk.resize(chunkSize);
    stopped = false;
    return true;
}

void QelControlServer::addPollItems(std::vector<zmq_pollitem_t> &items, long &timeout)
{
    std::lock_guard<std::mutex> guard(lock);
    polled.clear();
    listenerPolled = false;
    if (stopped)
        return;
    if (backingOff) {
        // The clock is read only while there is a time to wait for.
        auto now = std::chrono::steady_clock::now();
        backingOff = now < acceptAgain;
        if (backingOff) {
            long left = (long)std::chrono::ceil<std::chrono::milliseconds>(acceptAgain - now).count();
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
    }
    if (listener >= 0 && !backingOff) {
        items.push_back({nullptr, listener, ZMQ_POLLIN, 0});
        listenerPolled = true;
    }
    for (const std::unique_ptr<Connection> &c : connections) {
        // A connection the server wants nothing of is left out, so that its hang-up does not
        // wake the listener before the server can act on it.
        short events = (short)((c->reads() ? ZMQ_POLLIN : 0) | (c->hasOutput() ? ZMQ_POLLOUT : 0));
        if (events == 0)
            continue;
        items.push_back({nullptr, c->descriptor, events, 0});
        polled.push_back(c.get());
    }
}

void QelControlServer::serve(const zmq_pollitem_t *items)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopped)
        return;
    size_t at = 0;
    if (listenerPolled && (items[at++].revents & ZMQ_POLLIN) && !acceptConnections()) {
        backingOff = true;
        acceptAgain = std::chrono::steady_clock::now() + shortageBackOff;
    }
    for (Connection *c : polled) {
        short events = items[at++].revents;
        if ((events & (ZMQ_POLLOUT | ZMQ_POLLERR)) && c->hasOutput())
            c->flush();
        if ((events & (ZMQ_POLLIN | ZMQ_POLLERR)) && c->reads()) {
            c->receive(chunk);
            if (c->hasOutput())
                c->flush();  // a heartbeat's answer
        }
    }
    polled.clear();
    sweep();
}

bool QelControlServer::take(QelWireMessage &request)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopped || connections.empty())
        return false;
    if (answering) {
        answering->answering = false;  // taken and never answered: the reply socket would drop it too
        answering->address.clear();
        answering = nullptr;
    }
    size_t count = connections.size();
    for (size_t i = 0; i < count; ++i) {
        Connection *c = connections[(turn + i) % count].get();
        c->takeInHeld();
        if (!c->ready || c->failed)
            continue;
        c->ready = false;
        c->answering = true;
        request.clear();
        request.swap(c->request);
        answering = c;
        turn = (turn + i + 1) % count;
        return true;
    }
    sweep();
    return false;
}

bool QelControlServer::reply(int32_t type, zmq_msg_t *parts, unsigned int partCount, int waitMilliseconds)
{
    std::lock_guard<std::mutex> guard(lock);
    Connection *c = stopped ? nullptr : answering;
    answering = nullptr;
    if (c) {
        c->answering = false;
        if (!c->failed) {
            c->appendReply(type, parts, partCount);
            c->flush();
        }
        c->address.clear();
        if (waitMilliseconds > 0 && c->hasOutput()) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
            while (c->hasOutput() && !c->failed) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd item = {c->descriptor, POLLOUT, 0};
                if (left.count() <= 0 || qelRetryingInterruptedCall([&] { return poll(&item, 1, (int)left.count()); }) <= 0)
                    break;
                c->flush();
            }
        }
    }
    for (unsigned int i = 0; i < partCount; ++i)
        zmq_msg_close(&parts[i]);
    if (!c) {
        errno = EFSM;
        return false;
    }
    return true;
}

void QelControlServer::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
}

void QelControlServer::close(int milliseconds)
{
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    if (listener >= 0)
        ::close(listener);
    listener = -1;
    qelRemoveRunnerEndpointFile(file);
    answering = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::vector<pollfd> waiting;
        for (const std::unique_ptr<Connection> &c : connections)
            if (c->hasOutput() && !c->failed)
                waiting.push_back({c->descriptor, POLLOUT, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (waiting.empty() || left.count() <= 0)
            break;
        qelRetryingInterruptedCall([&] { return poll(waiting.data(), waiting.size(), (int)left.count()); });
        for (const std::unique_ptr<Connection> &c : connections)
            if (c->hasOutput())
                c->flush();
    }
    connections.clear();
    polled.clear();
}

bool QelControlServer::acceptConnections()
{
    for (;;) {
        int runner = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (runner < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // EAGAIN once every waiting connection is taken.
            return !isShortage(errno);
        }
        connections.push_back(std::make_unique<Connection>(runner));
        connections.back()->flush();  // the greeting and the handshake
    }
}

void QelControlServer::sweep()
{
    size_t before = connections.size();
    auto closed = std::remove_if(connections.begin(), connections.end(), [&](const std::unique_ptr<Connection> &c) {
        return c.get() != answering && c->closable();
    });
    connections.erase(closed, connections.end());
    if (connections.size() != before)
        turn = connections.empty() ? 0 : turn % connections.size();
}
