#include "runtime/QelControlServer.hh"

#include "base/QelTelemetry.hh"
#include "base/QelWireCalls.hh"
#include "platform/QelLog.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace {

typedef QelControlServer::Clock Clock;

const char *const sourceName = "QelControlServer";

// How much of a connection's bytes are read at once, at most.
constexpr size_t chunkSize = 64 * 1024;

// A frame of up to smallFrameSize bytes takes memory of its size at its first byte; a larger
// one takes address space of its size then, and commits it in steps of commitStep bytes as
// its bytes come. What one read can commit beyond what it read is so at most readSlack.
constexpr size_t smallFrameSize = 16 * 1024;
constexpr size_t commitStep = 16 * 1024;
constexpr size_t readSlack = std::max(smallFrameSize, commitStep);
static_assert(QelControlConnectionOwnSize > readSlack, "a connection can always read a request of its own");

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

// A connection's next message is read no further while its request waits for its reply: one
// request of it in the program at a time, as the bound promises runners.
static_assert(QelControlRequestsInFlightMaximum == 1);

// How long the listener is left alone when accepting has failed.
constexpr std::chrono::milliseconds acceptBackOff(100);

// The server's own PINGs to a runner whose PINGs it can't read: at half the runner's interval,
// within these bounds (and at defaultPingInterval before two of the runner's have come).
constexpr std::chrono::milliseconds shortestPingInterval(5);
constexpr std::chrono::milliseconds longestPingInterval(1000);
constexpr std::chrono::milliseconds defaultPingInterval(50);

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

size_t headerSize(uint64_t size)
{
    return size <= UINT8_MAX ? 2 : 9;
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

size_t roundUp(size_t size, size_t step)
{
    return (size + step - 1) / step * step;
}

long millisecondsUntil(Clock::time_point when, Clock::time_point now)
{
    if (when <= now)
        return 0;
    return (long)std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
}

void lowerTimeout(long &timeout, long milliseconds)
{
    timeout = timeout < 0 ? milliseconds : std::min(timeout, milliseconds);
}

// A frame's body as its bytes come: memory for it is taken at its first byte, never at its
// header; a small body takes its size, a large one its size as address space, committed in
// steps as the bytes fill it, so that a runner that declares a large frame and sends little
// of it makes the program hold little.
class FrameBody {
public:
    FrameBody() = default;
    FrameBody(FrameBody &&other) noexcept { *this = std::move(other); }
    FrameBody &operator=(FrameBody &&other) noexcept
    {
        if (this != &other) {
            reset();
            std::swap(declared, other.declared);
            std::swap(filled, other.filled);
            std::swap(bytes, other.bytes);
            std::swap(mapped, other.mapped);
            std::swap(committedBytes, other.committedBytes);
        }
        return *this;
    }
    ~FrameBody() { reset(); }

    void begin(uint64_t size)
    {
        reset();
        declared = (size_t)size;
    }
    // Appends bytes within the declared size; false when no memory could be had for them.
    bool append(const uint8_t *data, size_t count)
    {
        if (count == 0)
            return true;
        if (!bytes && !take())
            return false;
        if (mapped) {
            size_t needed = roundUp(filled + count, commitStep);
            if (needed > committedBytes) {
                needed = std::min(needed, mapped);
                if (mprotect(bytes + committedBytes, needed - committedBytes, PROT_READ | PROT_WRITE) != 0)
                    return false;
                committedBytes = needed;
            }
        }
        memcpy(bytes + filled, data, count);
        filled += count;
        return true;
    }
    const char *data() const { return reinterpret_cast<const char *>(bytes); }
    size_t size() const { return filled; }
    size_t committed() const { return committedBytes; }
    // Adds the body to `message` as its next frame, which takes its memory over.
    bool moveInto(QelWireMessage &message)
    {
        void (*release)(void *, void *) = mapped ? releaseMapped : releaseAllocated;
        void *hint = reinterpret_cast<void *>((uintptr_t)mapped);
        if (!message.adoptFrame(bytes, filled, release, hint))
            return false;
        bytes = nullptr;
        reset();
        return true;
    }
    void reset()
    {
        if (bytes)
            (mapped ? releaseMapped : releaseAllocated)(bytes, reinterpret_cast<void *>((uintptr_t)mapped));
        bytes = nullptr;
        declared = filled = mapped = committedBytes = 0;
    }

private:
    bool take()
    {
        if (declared <= smallFrameSize) {
            bytes = static_cast<uint8_t *>(malloc(declared));
            committedBytes = bytes ? declared : 0;
            return bytes != nullptr;
        }
        size_t length = roundUp(declared, (size_t)sysconf(_SC_PAGESIZE));
        void *area = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED)
            return false;
        bytes = static_cast<uint8_t *>(area);
        mapped = length;
        return true;
    }
    static void releaseAllocated(void *data, void *) { free(data); }
    static void releaseMapped(void *data, void *length) { munmap(data, (size_t)reinterpret_cast<uintptr_t>(length)); }

    size_t declared = 0;
    size_t filled = 0;
    uint8_t *bytes = nullptr;
    size_t mapped = 0;  // the length of its address space, or 0 when allocated
    size_t committedBytes = 0;
};

}  // namespace

// One runner's connection: its bytes read as ZMTP 3 (the greeting, the handshake, then
// frames), the message being read, what waits to be written to it, and its heartbeats.
class QelControlServer::Connection {
public:
    Connection(int descriptor, Clock::time_point now)
        : descriptor(descriptor), output(opening()), lastTraffic(now), lastWritten(now)
    {
    }
    ~Connection()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    int descriptor;
    // Reads no more: the runner closed its side, or sent what can't be taken; the connection
    // closes once it owes the runner nothing.
    bool ended = false;
    bool failed = false;  // must close now
    bool ready = false;  // a whole request (and its address) waits to be taken
    bool answering = false;  // its request was taken and waits for the reply
    QelWireMessage request;
    size_t requestBytes = 0;  // of the request being read or ready
    size_t takenBytes = 0;  // of the request taken, until its reply
    std::vector<FrameBody> address;  // of the request that is ready or taken
    std::vector<uint8_t> output;
    size_t outputAt = 0;
    size_t replyEnd = 0;  // where the reply in `output` ends (0: none)
    std::vector<uint8_t> held;  // bytes read and not yet taken in
    size_t heldAt = 0;
    size_t drawn = 0;  // of the shared bytes
    // Heartbeats: the time to live the runner's last PING asked for, when its last PING came,
    // the interval between its last two, and when the server's own PING is due.
    Clock::duration timeToLive{0};
    Clock::time_point lastPing{};
    Clock::duration pingInterval{0};
    Clock::time_point nextOwnPing{};
    Clock::time_point lastTraffic;  // when its last byte came, while it was read
    bool polledToRead = false;  // whether the last poll made for it waited for its bytes
    Clock::time_point lastWritten;  // when a byte was last written to it (or it was opened)

    bool hasOutput() const { return outputAt < output.size(); }
    // Whether it owes the runner a reply: its request waits to be taken, waits for its reply,
    // or the reply waits to be written. Its next message is not read meanwhile.
    bool owesReply() const { return ready || answering || outputAt < replyEnd; }
    bool closable() const { return failed || (ended && !ready && !answering && !hasOutput()); }
    // Whether its bytes may be read now: none wait from before.
    bool reads() const { return !ended && !failed && held.empty(); }
    bool sendsHeartbeats() const { return lastPing != Clock::time_point{}; }
    // Whether a PING of the runner's may wait unread: its next message waits behind its
    // request, or it is read no further for want of room.
    bool pingsMayWaitUnread(bool polledToRead) const { return sendsHeartbeats() && !ended && !failed && !polledToRead; }

    // What it holds in memory.
    size_t holding() const
    {
        size_t bytes = held.capacity() + current.committed() + requestBytes + takenBytes + output.capacity();
        for (const FrameBody &frame : address)
            bytes += frame.committed();
        return bytes;
    }

    // Reads at most `limit` bytes of what the connection has into `chunk` and takes them in
    // (what is left waits in `held`).
    void receive(std::vector<uint8_t> &chunk, size_t limit, Clock::time_point when)
    {
        size_t size = std::min(limit, chunk.size());
        ssize_t count = qelRetryingInterruptedCall(
            [&] { return (int)recv(descriptor, chunk.data(), size, MSG_DONTWAIT); });
        if (count < 0 && isTransient(errno))
            return;
        if (count <= 0) {
            ended = true;
            return;
        }
        now = lastTraffic = when;
        const uint8_t *data = chunk.data();
        size_t left = (size_t)count;
        if (!takeIn(data, left)) {
            end();
            return;
        }
        if (left > 0) {
            held.assign(data, data + left);
            heldAt = 0;
        }
    }

    // Takes in the held bytes, up to the next message while the connection owes a reply.
    void takeInHeld(Clock::time_point when)
    {
        if (held.empty() || ended || failed)
            return;
        now = when;
        const uint8_t *data = held.data() + heldAt;
        size_t size = held.size() - heldAt;
        if (!takeIn(data, size)) {
            end();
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
    void flush(Clock::time_point when)
    {
        while (hasOutput()) {
            ssize_t written = qelRetryingInterruptedCall([&] {
                return (int)send(descriptor, output.data() + outputAt, output.size() - outputAt,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
            });
            if (written > 0) {
                outputAt += (size_t)written;
                lastWritten = when;
                continue;
            }
            if (written < 0 && isTransient(errno))
                return;
            failed = ended = true;
            return;
        }
        dropOutput();
    }

    void dropOutput()
    {
        // An idle connection keeps only a little memory for the next PONG.
        if (output.capacity() > 4096)
            output = std::vector<uint8_t>();
        else
            output.clear();
        outputAt = replyEnd = 0;
    }

    // Appends a reply: the runner's address, the empty frame that ends it, then the reply's
    // frames, in memory of its size.
    void appendReply(int32_t type, zmq_msg_t *parts, unsigned int partCount)
    {
        size_t size = output.size() + 2 + 2 + sizeof type;
        for (const FrameBody &frame : address)
            size += headerSize(frame.size()) + frame.size();
        for (unsigned int i = 0; i < partCount; ++i)
            size += headerSize(zmq_msg_size(&parts[i])) + zmq_msg_size(&parts[i]);
        output.reserve(size);
        for (const FrameBody &frame : address)
            appendFrame(output, moreFlag, frame.data(), frame.size());
        appendHeader(output, moreFlag, 0);
        appendFrame(output, partCount > 0 ? moreFlag : 0, &type, sizeof type);
        for (unsigned int i = 0; i < partCount; ++i)
            appendFrame(output, i + 1 < partCount ? moreFlag : 0, zmq_msg_data(&parts[i]), zmq_msg_size(&parts[i]));
        replyEnd = output.size();
    }

    // A PING of the server's own, with no time to live and no context.
    void appendPing() { appendCommand(output, "PING", std::string_view("\0\0", 2)); }

    void forgetRequest()
    {
        address.clear();
        takenBytes = 0;
    }

private:
    enum class Stage { Greeting, Handshake, Messages };
    // Where the frame being read goes.
    enum class Target { Nowhere, Command, Address, Request };

    // Reads nothing more, and drops what it read and has not taken in.
    void end()
    {
        ended = true;
        held = std::vector<uint8_t>();
        heldAt = 0;
        current.reset();
    }

    // Reads on from `data` until every byte is read (true, `size` 0), the next message must
    // wait because the connection owes a reply (true, with `data` and `size` left at it), or
    // the connection must close (false).
    bool takeIn(const uint8_t *&data, size_t &size)
    {
        while (size > 0) {
            size_t used;
            if (stage == Stage::Greeting) {
                used = std::min(size, greetingSize - greetingRead);
                if (!readGreeting(data, used))
                    return false;
            } else if (inBody) {
                used = (size_t)std::min<uint64_t>(size, bodyLeft);
                if (target != Target::Nowhere && !current.append(data, used))
                    return false;
                bodyLeft -= used;
                if (bodyLeft == 0 && !endFrame())
                    return false;
            } else {
                if (headerRead == 0 && stage == Stage::Messages && !(data[0] & commandFlag) && owesReply())
                    return true;
                used = 1;
                header[headerRead++] = data[0];
                if (headerRead == 1)
                    headerBytes = (header[0] & longFlag) ? 9 : 2;
                if (headerRead == headerBytes && !startFrame())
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
        for (size_t i = 1; i < headerBytes; ++i)
            frameSize = (frameSize << 8) | header[i];
        headerRead = 0;
        more = header[0] & moreFlag;
        command = header[0] & commandFlag;
        bodyLeft = frameSize;
        target = Target::Nowhere;
        if (command) {
            if (frameSize > QelControlPartMaximumSize) {
                QelLog(sourceName, __LINE__, "serve",
                       "Warning: A connection to the composition's control endpoint sent a command frame of %llu "
                       "bytes, more than the %zu bytes a part may hold; it was closed.",
                       (unsigned long long)frameSize, QelControlPartMaximumSize);
                return false;
            }
            target = Target::Command;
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
                    requestBytes = request.frames() > 0 ? request.frameSize(0) + QelControlFrameCost : 0;
                    ready = true;
                } else {
                    address.clear();
                }
            } else {
                target = delimiterSeen ? Target::Request : Target::Address;
            }
        }
        current.begin(frameSize);
        inBody = bodyLeft > 0;
        return inBody || endFrame();
    }

    bool endFrame()
    {
        inBody = false;
        switch (target) {
        case Target::Nowhere: break;
        case Target::Command: {
            bool taken = takeCommand(std::string_view(current.data(), current.size()));
            current.reset();
            return taken;
        }
        case Target::Address: address.push_back(std::move(current)); break;
        case Target::Request:
            requestBytes += current.size() + QelControlFrameCost;
            if (!current.moveInto(request))
                return false;
            break;
        }
        if (more)
            return true;
        // The message's last frame. Without the runner's address it has no one to go back to.
        if (!dropping && delimiterSeen) {
            ready = true;
        } else if (!dropping) {
            address.clear();
            request.clear();
            requestBytes = 0;
        }
        dropping = false;
        delimiterSeen = false;
        budget.reset();
        return true;
    }

    bool takeCommand(std::string_view body)
    {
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
            // A heartbeat: PONG with the ping's context (what follows its time to live, in
            // tenths of a second).
            appendCommand(output, "PONG", rest.substr(2, 16));
            unsigned deciseconds = (uint8_t)rest[0] << 8 | (uint8_t)rest[1];
            timeToLive = std::chrono::milliseconds(100 * deciseconds);
            // PINGs read together (that waited unread) say nothing of the runner's interval.
            if (sendsHeartbeats() && now - lastPing >= std::chrono::milliseconds(1))
                pingInterval = now - lastPing;
            lastPing = now;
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
    Clock::time_point now;  // of the bytes being taken in
    // The frame being read: its header, what its flags say, where its body goes and the body.
    uint8_t header[9] = {};
    size_t headerRead = 0;
    size_t headerBytes = 0;
    bool more = false;
    bool command = false;
    bool inBody = false;
    uint64_t bodyLeft = 0;
    Target target = Target::Nowhere;
    FrameBody current;
    // The message being read.
    bool delimiterSeen = false;
    bool dropping = false;  // the rest of a message refused or without an address
    QelWireBudget budget;
};

QelControlServer::QelControlServer(Clock::duration keeperGrace) : keeperGrace(keeperGrace) {}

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
    bool keeping = keeperGrace != Clock::duration::max();
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int timer = keeping ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK) : -1;
    int listening = wake < 0 || (keeping && timer < 0) ? -1 : qelListenAtRunnerEndpoint(path, file);
    if (listening < 0) {
        int kept = errno;
        if (wake >= 0)
            ::close(wake);
        if (timer >= 0)
            ::close(timer);
        errno = kept;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        listener = listening;
        keeperWake = wake;
        keeperTimer = timer;
        chunk.resize(chunkSize);
        stopped = closing = false;
        // Until the listener first polls, it is away.
        listenerPolling = false;
        listenerAway = Clock::now();
        keeperTimerSet = true;
        setKeeperTimer(keeperGrace);
    }
    if (keeping) {
        try {
            keeper = std::thread([this] { keep(); });
        } catch (const std::system_error &failure) {
            close(0);
            errno = failure.code().value();
            return false;
        }
    }
    return true;
}

void QelControlServer::addPollItems(std::vector<zmq_pollitem_t> &items, long &timeout)
{
    std::lock_guard<std::mutex> guard(lock);
    listenerPolling = true;
    addPollItemsLocked(listenerPoll, items, timeout, Clock::now());
    // A request the keeper took in since the listener last looked for one is taken at once.
    for (const std::unique_ptr<Connection> &c : connections)
        if (c->ready && !c->failed)
            timeout = 0;
    if (keeperPolling)
        wakeKeeper();  // it steps back
}

void QelControlServer::serve(const zmq_pollitem_t *items)
{
    std::lock_guard<std::mutex> guard(lock);
    Clock::time_point now = Clock::now();
    listenerPolling = false;
    listenerAway = now;
    // The keeper's timer is set only when it is not set already: setting it each time made a
    // runner's requests back to back 5 microseconds slower each on a virtual machine. A timer
    // set at an earlier departure fires early, and the keeper then sets it for the time left.
    if (keeperTimer >= 0 && !keeperTimerSet.exchange(true))
        setKeeperTimer(keeperGrace);
    serveLocked(listenerPoll, items, now);
}

void QelControlServer::setKeeperTimer(Clock::duration after)
{
    if (keeperTimer < 0)
        return;
    itimerspec due = {};
    auto nanoseconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
    due.it_value.tv_sec = nanoseconds / 1000000000;
    due.it_value.tv_nsec = nanoseconds % 1000000000;
    timerfd_settime(keeperTimer, 0, &due, nullptr);
}

void QelControlServer::addPollItemsLocked(Poll &poll, std::vector<zmq_pollitem_t> &items, long &timeout,
                                          Clock::time_point now)
{
    poll.connections.clear();
    poll.listener = false;
    poll.generation = generation;
    if (stopped)
        return;
    if (backingOff) {
        backingOff = now < acceptAgain;
        if (backingOff)
            lowerTimeout(timeout, millisecondsUntil(acceptAgain, now));
    }
    if (listener >= 0 && !backingOff && connections.size() < QelControlConnectionsMaximum) {
        items.push_back({nullptr, listener, ZMQ_POLLIN, 0});
        poll.listener = true;
    }
    for (const std::unique_ptr<Connection> &c : connections) {
        bool in = c->reads() && readLimit(*c) > 0;
        bool out = c->hasOutput();
        // Its time to live runs only while it is read: from when it is read again.
        if (in && !c->polledToRead)
            c->lastTraffic = now;
        c->polledToRead = in;
        if (in && c->timeToLive.count() > 0)
            lowerTimeout(timeout, millisecondsUntil(c->lastTraffic + c->timeToLive, now));
        if (c->pingsMayWaitUnread(in) && !out) {
            if (c->nextOwnPing == Clock::time_point{})
                c->nextOwnPing = now;
            lowerTimeout(timeout, millisecondsUntil(c->nextOwnPing, now));
        } else {
            c->nextOwnPing = {};
        }
        // A connection the server wants nothing of is left out, so that its hang-up does not
        // wake the poll before the server can act on it.
        short events = (short)((in ? ZMQ_POLLIN : 0) | (out ? ZMQ_POLLOUT : 0));
        if (events == 0)
            continue;
        items.push_back({nullptr, c->descriptor, events, 0});
        poll.connections.push_back(c.get());
    }
}

void QelControlServer::serveLocked(Poll &poll, const zmq_pollitem_t *items, Clock::time_point now)
{
    if (stopped || poll.generation != generation) {
        poll.connections.clear();
        return;  // made before connections came or went: the next poll is made anew
    }
    size_t at = 0;
    if (poll.listener && (items[at++].revents & ZMQ_POLLIN))
        acceptConnections(now);
    for (Connection *c : poll.connections) {
        short events = items[at++].revents;
        if ((events & (ZMQ_POLLOUT | ZMQ_POLLERR)) && c->hasOutput())
            c->flush(now);
        if ((events & (ZMQ_POLLIN | ZMQ_POLLERR)) && c->reads()) {
            size_t limit = readLimit(*c);
            if (limit > 0)
                c->receive(chunk, limit, now);
        }
        c->takeInHeld(now);  // what waited behind a reply that has gone
        if (c->hasOutput())
            c->flush(now);  // a heartbeat's answer
        settle(*c);
    }
    poll.connections.clear();

    for (const std::unique_ptr<Connection> &c : connections) {
        // What waited behind a reply that went while this connection was not polled.
        if (!c->owesReply() && !c->held.empty()) {
            c->takeInHeld(now);
            settle(*c);
        }
        // The socket library drops a peer that sends nothing for its PING's time to live.
        if (c->polledToRead && c->timeToLive.count() > 0 && !c->failed && now - c->lastTraffic >= c->timeToLive)
            c->failed = true;
        if (c->nextOwnPing != Clock::time_point{} && now >= c->nextOwnPing && !c->hasOutput()) {
            c->appendPing();
            c->flush(now);
            Clock::duration interval = c->pingInterval.count() > 0 ? c->pingInterval / 2 : defaultPingInterval;
            interval = std::clamp<Clock::duration>(interval, shortestPingInterval, longestPingInterval);
            c->nextOwnPing = now + interval;
            settle(*c);
        }
    }
    sweep();
}

bool QelControlServer::take(QelWireMessage &request)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopped || connections.empty())
        return false;
    Clock::time_point now = Clock::now();
    if (answering) {
        answering->answering = false;  // taken and never answered: the reply socket would drop it too
        answering->forgetRequest();
        settle(*answering);
        answering = nullptr;
    }
    size_t count = connections.size();
    for (size_t i = 0; i < count; ++i) {
        Connection *c = connections[(turn + i) % count].get();
        c->takeInHeld(now);
        if (!c->ready || c->failed) {
            settle(*c);
            continue;
        }
        c->ready = false;
        c->answering = true;
        request.clear();
        request.swap(c->request);
        c->takenBytes = c->requestBytes;
        c->requestBytes = 0;
        answering = c;
        turn = (turn + i + 1) % count;
        return true;
    }
    sweep();
    return false;
}

bool QelControlServer::reply(int32_t type, zmq_msg_t *parts, unsigned int partCount, int waitMilliseconds)
{
    std::unique_lock<std::mutex> guard(lock);
    Connection *c = stopped ? nullptr : answering;
    answering = nullptr;
    if (c) {
        Clock::time_point now = Clock::now();
        c->answering = false;
        if (!c->failed) {
            c->appendReply(type, parts, partCount);
            c->flush(now);
        }
        c->forgetRequest();
        c->takeInHeld(now);  // with the reply gone whole, what waited behind it
        settle(*c);
        closeUnreadReplies(c);
        if (c->hasOutput()) {
            if (keeperPolling)
                wakeKeeper();  // to write the rest: it polls a connection without output only to read
            // The wait is made without the lock; the connection may be closed meanwhile, when
            // its descriptor is found gone.
            auto deadline = now + std::chrono::milliseconds(std::max(0, waitMilliseconds));
            int descriptor = c->descriptor;
            while (waitMilliseconds > 0) {
                long left = millisecondsUntil(deadline, Clock::now());
                if (!holds(c) || !c->hasOutput() || c->failed || left <= 0)
                    break;
                guard.unlock();
                pollfd item = {descriptor, POLLOUT, 0};
                int ready = qelRetryingInterruptedCall([&] { return ::poll(&item, 1, (int)left); });
                guard.lock();
                if (ready <= 0)
                    break;
                if (holds(c) && c->hasOutput())
                    c->flush(Clock::now());
            }
        }
    }
    guard.unlock();
    for (unsigned int i = 0; i < partCount; ++i)
        zmq_msg_close(&parts[i]);
    if (!c) {
        errno = EFSM;
        return false;
    }
    return true;
}

bool QelControlServer::holds(const Connection *connection) const
{
    return std::any_of(connections.begin(), connections.end(),
                       [&](const std::unique_ptr<Connection> &c) { return c.get() == connection; });
}

void QelControlServer::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
}

void QelControlServer::close(int milliseconds)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = closing = true;
        if (keeperWake >= 0)
            wakeKeeper();
    }
    if (keeper.joinable())
        keeper.join();

    std::lock_guard<std::mutex> guard(lock);
    if (listener >= 0)
        ::close(listener);
    listener = -1;
    qelRemoveRunnerEndpointFile(file);
    answering = nullptr;
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::vector<pollfd> waiting;
        for (const std::unique_ptr<Connection> &c : connections)
            if (c->hasOutput() && !c->failed)
                waiting.push_back({c->descriptor, POLLOUT, 0});
        long left = millisecondsUntil(deadline, Clock::now());
        if (waiting.empty() || left <= 0)
            break;
        qelRetryingInterruptedCall([&] { return ::poll(waiting.data(), waiting.size(), (int)left); });
        for (const std::unique_ptr<Connection> &c : connections)
            if (c->hasOutput())
                c->flush(Clock::now());
    }
    connections.clear();
    ++generation;
    sharedUsed = 0;
    listenerPoll = Poll();
    if (keeperWake >= 0)
        ::close(keeperWake);
    keeperWake = -1;
    if (keeperTimer >= 0)
        ::close(keeperTimer);
    keeperTimer = -1;
}

void QelControlServer::keep()
{
    pthread_setname_np(pthread_self(), "qel.control");
    std::vector<zmq_pollitem_t> items;
    Poll poll;
    for (;;) {
        bool woken = false;
        if (restKeeper(woken))
            keeperTimerSet = false;  // before the listener is looked at: a departure after it sets it again
        if (woken) {
            // A wake-up may be the close.
            std::lock_guard<std::mutex> guard(lock);
            if (closing)
                return;
        }
        // Without the lock: the timer fires mostly when the listener is long back in its poll.
        if (listenerPolling)
            continue;
        Clock::time_point due = listenerAway.load() + keeperGrace;
        Clock::time_point now = Clock::now();
        if (now < due) {
            // Set at an earlier departure: the keeper waits for the time left of this one.
            if (!keeperTimerSet.exchange(true))
                setKeeperTimer(due - now);
            continue;
        }
        // The listener has been away for longer than the grace: the keeper polls in its place
        // until it is back.
        std::unique_lock<std::mutex> guard(lock);
        while (!closing && !stopped && !listenerPolling) {
            Clock::time_point now = Clock::now();
            items.assign(1, {nullptr, keeperWake, ZMQ_POLLIN, 0});
            long timeout = -1;
            addPollItemsLocked(poll, items, timeout, now);
            keeperPolling = true;
            guard.unlock();
            qelPollSockets(items.data(), (int)items.size(), timeout);  // failed: no events
            guard.lock();
            keeperPolling = false;
            if (items[0].revents & ZMQ_POLLIN) {
                eventfd_t ignored;
                eventfd_read(keeperWake, &ignored);
            }
            if (!listenerPolling && !closing)
                serveLocked(poll, items.data() + 1, Clock::now());
        }
        if (closing)
            return;
    }
}

bool QelControlServer::restKeeper(bool &woken)
{
    pollfd waits[2] = {{keeperTimer, POLLIN, 0}, {keeperWake, POLLIN, 0}};
    if (qelRetryingInterruptedCall([&] { return ::poll(waits, 2, -1); }) < 0) {
        std::this_thread::sleep_for(keeperGrace);  // then it looks at the listener anyway
        woken = true;
        return false;
    }
    if (waits[1].revents & POLLIN) {
        eventfd_t ignored;
        eventfd_read(keeperWake, &ignored);
        woken = true;
    }
    uint64_t expirations;
    return (waits[0].revents & POLLIN) && read(keeperTimer, &expirations, sizeof expirations) == sizeof expirations;
}

void QelControlServer::wakeKeeper()
{
    eventfd_write(keeperWake, 1);
}

void QelControlServer::acceptConnections(Clock::time_point now)
{
    while (connections.size() < QelControlConnectionsMaximum) {
        int runner = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (runner < 0) {
            int failure = errno;
            if (failure == EINTR || failure == ECONNABORTED)
                continue;
            if (isTransient(failure))
                return;  // every waiting connection is taken
            // Descriptors ran short, or something else failed: the connection waits, and the
            // listener is looked at again in a while. A shortage passes without a word.
            backingOff = true;
            acceptAgain = now + acceptBackOff;
            if (!isShortage(failure) && failure != acceptFailureLogged)
                QelLog(sourceName, __LINE__, "serve",
                       "Warning: The composition couldn't take a runner's connection to its control endpoint: %s. "
                       "It tries again every %lld ms.",
                       strerror(failure), (long long)acceptBackOff.count());
            acceptFailureLogged = failure;
            return;
        }
        acceptFailureLogged = 0;
        connections.push_back(std::make_unique<Connection>(runner, now));
        ++generation;
        Connection &c = *connections.back();
        c.flush(now);  // the greeting and the handshake
        settle(c);
    }
}

void QelControlServer::sweep()
{
    size_t before = connections.size();
    auto closed = std::remove_if(connections.begin(), connections.end(), [&](const std::unique_ptr<Connection> &c) {
        if (c.get() == answering || !c->closable())
            return false;
        sharedUsed -= std::min(sharedUsed, c->drawn);
        return true;
    });
    connections.erase(closed, connections.end());
    if (connections.size() != before) {
        ++generation;
        turn = connections.empty() ? 0 : turn % connections.size();
    }
}

size_t QelControlServer::readLimit(const Connection &c) const
{
    size_t holding = c.holding();
    size_t own = holding < QelControlConnectionOwnSize ? QelControlConnectionOwnSize - holding : 0;
    size_t shared = sharedUsed < QelControlSharedSize ? QelControlSharedSize - sharedUsed : 0;
    size_t room = own + shared;
    return room > readSlack ? std::min(room - readSlack, chunk.size()) : 0;
}

void QelControlServer::settle(Connection &c)
{
    size_t holding = c.failed ? 0 : c.holding();
    size_t drawn = holding > QelControlConnectionOwnSize ? holding - QelControlConnectionOwnSize : 0;
    sharedUsed = sharedUsed - std::min(sharedUsed, c.drawn) + drawn;
    c.drawn = drawn;
}

void QelControlServer::closeUnreadReplies(Connection *keep)
{
    while (sharedUsed > QelControlSharedSize) {
        Connection *oldest = nullptr;
        for (const std::unique_ptr<Connection> &c : connections) {
            if (c.get() == keep || c->failed || c->drawn == 0 || !c->hasOutput())
                continue;
            if (!oldest || c->lastWritten < oldest->lastWritten)
                oldest = c.get();
        }
        if (!oldest)
            return;
        QelLog(sourceName, __LINE__, "reply",
               "Warning: A runner's connection to the composition's control endpoint was closed with %zu bytes of "
               "its reply unread: the connections held more than the %zu bytes they may share.",
               oldest->output.size() - oldest->outputAt, QelControlSharedSize);
        oldest->failed = true;
        oldest->dropOutput();
        settle(*oldest);  // all it drew goes with it
    }
}
