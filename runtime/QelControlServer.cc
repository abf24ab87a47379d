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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace {

typedef QelControlServer::Clock Clock;

const char *const sourceName = "QelControlServer";

// How much of a connection's bytes are read at once, at most.
constexpr size_t chunkSize = 64 * 1024;

// A message's bytes are kept in a buffer of its own (one for its frames, one for the runner's
// address): up to smallBufferSize bytes in allocated memory, beyond that in address space
// reserved for the largest message and committed in steps of commitStep bytes as they come.
// What a read can commit beyond what it read is so at most readSlack.
constexpr size_t smallBufferSize = 16 * 1024;
constexpr size_t commitStep = 16 * 1024;
constexpr size_t readSlack = std::max(smallBufferSize, commitStep);

// What a connection holds beyond the bytes a message counts against the bounds, at most: the
// slack of its two buffers, what it read ahead, and its greeting and heartbeats in its output.
constexpr size_t outputSlack = 1024;
constexpr size_t messageSlack = 2 * readSlack + QelControlServer::readAheadSize + readSlack + outputSlack;
// A connection with a grant holds any message within the bounds in its grant and its own room:
// so it never waits for more room, and a grant always comes back.
constexpr size_t grantSize = QelControlMessageMaximumSize;
static_assert(QelControlConnectionOwnSize + grantSize >= QelControlMessageMaximumSize + messageSlack,
              "a connection with a grant reads any message within the bounds to its end");
// A message as large as this is always read in its connection's own room, without a grant.
constexpr size_t alwaysReadSize =
    QelControlConnectionOwnSize - readSlack - QelControlServer::readAheadSize - outputSlack - commitStep;
static_assert(alwaysReadSize >= 16 * 1024, "a connection reads a small request alone");
static_assert(QelControlSharedSize >= grantSize, "a message at the bounds can be read");

// A connection's next message is not taken in while its request waits for its reply: one
// request of it in the program at a time, as the bound promises runners.
static_assert(QelControlRequestsInFlightMaximum == 1);

// How long the listener is left alone when accepting has failed.
constexpr std::chrono::milliseconds acceptBackOff(100);
// How many connections that have not finished their handshake are closed at most in one go
// to take new ones, when the connections are at their maximum.
constexpr int replacedAtOnce = 16;
// How many descriptors the server leaves to the rest of the process, at most half its limit.
constexpr size_t descriptorsLeft = 128;

// The server's own PINGs to a runner whose bytes it can't read: at half the runner's interval,
// within these bounds (and at defaultPingInterval before two of the runner's have come).
constexpr std::chrono::milliseconds shortestPingInterval(5);
constexpr std::chrono::milliseconds longestPingInterval(1000);
constexpr std::chrono::milliseconds defaultPingInterval(50);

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

// A frame's header into `header`; its size.
size_t encodeHeader(uint8_t (&header)[9], uint8_t flags, uint64_t size)
{
    size_t count = headerSize(size);
    if (count == 2) {
        header[0] = flags;
        header[1] = (uint8_t)size;
    } else {
        header[0] = flags | longFlag;
        for (int i = 0; i < 8; ++i)
            header[1 + i] = (uint8_t)(size >> (56 - 8 * i));
    }
    return count;
}

void appendHeader(std::vector<uint8_t> &out, uint8_t flags, uint64_t size)
{
    uint8_t header[9];
    size_t count = encodeHeader(header, flags, size);
    out.insert(out.end(), header, header + count);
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

void lowerDeadline(Clock::time_point &deadline, Clock::time_point when)
{
    deadline = std::min(deadline, when);
}

// Bytes appended as they come, in memory that grows with them: allocated while small, and
// beyond smallBufferSize in address space reserved for a whole message and committed in steps,
// so that what it holds is its bytes and at most readSlack more. A failed allocation fails the
// append, never the process.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { clear(); }

    uint8_t *data() { return bytes; }
    size_t size() const { return filled; }
    // The memory it holds.
    size_t held() const { return capacity; }
    // What it would hold with `count` bytes more.
    size_t heldWith(size_t count) const
    {
        size_t needed = filled + count;
        if (needed <= capacity)
            return capacity;
        if (needed <= smallBufferSize)
            return std::min(smallBufferSize, std::max(needed, 2 * capacity));
        return roundUp(needed, commitStep);
    }
    bool append(const void *data, size_t count)
    {
        if (count == 0)
            return true;
        if (filled + count > reservedSize())
            return false;
        if (filled + count > capacity && !grow(heldWith(count)))
            return false;
        memcpy(bytes + filled, data, count);
        filled += count;
        return true;
    }
    // Hands its memory over: `release(storage, hint)` frees it. It holds nothing afterwards.
    void handOver(void *&storage, void (*&release)(void *, void *), void *&hint)
    {
        storage = bytes;
        release = mapped ? releaseMapped : releaseAllocated;
        hint = reinterpret_cast<void *>((uintptr_t)reservedSize());
        forget();
    }
    void clear()
    {
        if (bytes)
            (mapped ? releaseMapped : releaseAllocated)(bytes, reinterpret_cast<void *>((uintptr_t)reservedSize()));
        forget();
    }

private:
    static size_t reservedSize() { return roundUp(QelControlMessageMaximumSize, commitStep); }

    bool grow(size_t wanted)
    {
        if (wanted <= smallBufferSize) {
            void *larger = realloc(bytes, wanted);
            if (!larger)
                return false;
            bytes = static_cast<uint8_t *>(larger);
            capacity = wanted;
            return true;
        }
        if (!mapped) {
            void *area = mmap(nullptr, reservedSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (area == MAP_FAILED)
                return false;
            if (mprotect(area, wanted, PROT_READ | PROT_WRITE) != 0) {
                munmap(area, reservedSize());
                return false;
            }
            if (filled > 0)
                memcpy(area, bytes, filled);
            free(bytes);
            bytes = static_cast<uint8_t *>(area);
            mapped = true;
            capacity = wanted;
            return true;
        }
        if (mprotect(bytes + capacity, wanted - capacity, PROT_READ | PROT_WRITE) != 0)
            return false;
        capacity = wanted;
        return true;
    }
    void forget()
    {
        bytes = nullptr;
        filled = capacity = 0;
        mapped = false;
    }
    static void releaseAllocated(void *data, void *) { free(data); }
    static void releaseMapped(void *data, void *length) { munmap(data, (size_t)reinterpret_cast<uintptr_t>(length)); }

    uint8_t *bytes = nullptr;
    size_t filled = 0;
    size_t capacity = 0;  // allocated, or committed of the reserved address space
    bool mapped = false;
};

// A command frame's body as it comes, keeping no more of it than it needs: its name; for a
// PING its time to live and context (at most 16 bytes); for a READY whether its properties
// (each a name of a byte's length, then a value of a 4-byte length) are well formed and the
// socket type they name.
class CommandReader {
public:
    void begin(uint64_t size)
    {
        *this = CommandReader();
        declared = size;
    }
    void take(const uint8_t *data, size_t count)
    {
        for (size_t i = 0; i < count; ++i, ++at) {
            uint8_t byte = data[i];
            if (at == 0) {
                nameSize = byte;
            } else if (at <= nameSize) {
                name[at - 1] = (char)byte;
            } else {
                uint64_t rest = at - 1 - nameSize;
                if (rest < sizeof after)
                    after[rest] = byte;
                takeProperty(byte);
            }
        }
    }
    // Whether the name is whole (a body that ends within its name is no command).
    bool wellFormed() const { return declared > 0 && declared >= 1 + (uint64_t)nameSize; }
    std::string_view commandName() const { return {name, nameSize}; }
    // What follows the name (its first bytes), and how much follows.
    uint64_t restSize() const { return declared - 1 - nameSize; }
    const uint8_t *rest() const { return after; }
    // Whether READY's properties are well formed and name a socket that talks to a reply socket.
    bool talksToReplies() const { return propertyStage == Stage::NameSize && fits; }

private:
    enum class Stage { NameSize, Name, ValueSize, Value };
    void takeProperty(uint8_t byte)
    {
        switch (propertyStage) {
        case Stage::NameSize:
            propertyNameSize = byte;
            propertyNameAt = 0;
            propertyStage = byte > 0 ? Stage::Name : Stage::ValueSize;
            valueSizeAt = 0;
            valueSize = 0;
            break;
        case Stage::Name:
            propertyName[propertyNameAt++] = (char)byte;
            if (propertyNameAt == propertyNameSize)
                propertyStage = Stage::ValueSize;
            break;
        case Stage::ValueSize:
            valueSize = valueSize << 8 | byte;
            if (++valueSizeAt == 4)
                startValue();
            break;
        case Stage::Value:
            if (valueAt < sizeof value)
                value[valueAt] = (char)byte;
            if (++valueAt == valueSize)
                endValue();
            break;
        }
    }
    void startValue()
    {
        valueAt = 0;
        propertyStage = Stage::Value;
        if (valueSize == 0)
            endValue();
    }
    void endValue()
    {
        propertyStage = Stage::NameSize;
        if (propertyNameSize == 11 && strncasecmp(propertyName, "Socket-Type", 11) == 0) {
            std::string_view type(value, (size_t)std::min<uint64_t>(valueSize, sizeof value));
            fits = valueSize <= sizeof value && (type == "REQ" || type == "DEALER");
        }
    }

    uint64_t declared = 0;
    uint64_t at = 0;
    uint8_t nameSize = 0;
    char name[255] = {};
    uint8_t after[18] = {};  // a PING's time to live and context
    Stage propertyStage = Stage::NameSize;
    uint8_t propertyNameSize = 0;
    uint8_t propertyNameAt = 0;
    char propertyName[255] = {};
    int valueSizeAt = 0;
    uint64_t valueSize = 0;
    uint64_t valueAt = 0;
    char value[16] = {};
    bool fits = false;
};

// The kinds of closed connections that are logged, and the lines of two of them.
enum class Closure { NotZmtp, LargeCommand, Handshake, Replaced, Stalled, Unread, NoMemory, Kinds };
const char notZmtpLine[] = "Warning: A connection to the composition's control endpoint did not speak the "
                           "ZeroMQ protocol the composition takes (ZMTP 3 or later); it was closed.";
const char noMemoryLine[] = "Warning: A runner's connection to the composition's control endpoint was closed: "
                            "there was no memory for what it sent.";

}  // namespace

// The lines of closed connections, no more of each kind than one and then a count in a window.
class QelControlServer::Reporter {
public:
    explicit Reporter(Clock::duration window) : window(window) {}

    // Logs the line, or counts it when one of its kind was logged less than the window ago.
    void closed(Closure kind, Clock::time_point now, const char *line)
    {
        Kind &k = kinds[(int)kind];
        if (now < k.windowEnd) {
            ++k.unlogged;
            return;
        }
        QelLog(sourceName, __LINE__, "serve", "%s", line);
        k.windowEnd = now + window;
        k.unlogged = 0;
    }
    // Logs the counts whose window has ended.
    void flush(Clock::time_point now)
    {
        for (int i = 0; i < (int)Closure::Kinds; ++i) {
            Kind &k = kinds[i];
            if (k.unlogged == 0 || now < k.windowEnd)
                continue;
            QelLog(sourceName, __LINE__, "serve",
                   "Warning: %zu more connections to the composition's control endpoint were closed in the last %g "
                   "seconds for the same reason (%s).",
                   k.unlogged, std::chrono::duration<double>(window).count(), reasons[i]);
            k.unlogged = 0;
        }
    }
    // When the next count is due (Clock::time_point::max() for none).
    Clock::time_point due() const
    {
        Clock::time_point next = Clock::time_point::max();
        for (const Kind &k : kinds)
            if (k.unlogged > 0)
                next = std::min(next, k.windowEnd);
        return next;
    }

private:
    struct Kind {
        Clock::time_point windowEnd{};
        size_t unlogged = 0;
    };
    static constexpr const char *reasons[(int)Closure::Kinds] = {
        "they did not speak the ZeroMQ protocol the composition takes",
        "they sent a command frame larger than a part may be",
        "they did not finish the ZeroMQ handshake in time",
        "they had not finished the ZeroMQ handshake when the connections were at their most",
        "they held room for a message and sent nothing of it while others waited",
        "they left what was written to them unread while others waited",
        "there was no memory for what they sent",
    };
    const Clock::duration window;
    Kind kinds[(int)Closure::Kinds];
};

// One runner's connection: its bytes read as ZMTP 3 (the greeting, the handshake, then
// frames), the message being read, what waits to be written to it, and its heartbeats.
//
// Its state, and the moves between them:
//
//   Greeting ──(greeting of ZMTP 3, NULL)──> Handshake ──(READY of a request or dealer)──> Idle
//   Idle ──(a message's first frame)──> Reading
//   Reading ──(last frame, with the runner's address)──> Ready
//   Reading ──(last frame without an address)──> Idle        (dropped unanswered)
//   Reading ──(past a bound)──> Ready                          (refused; the rest is skipped)
//   Reading ──(needs more than its own room)──> Waiting ──(its turn: a grant)──> Admitted
//   Admitted ──(last frame, or past a bound)──> Ready (or Idle without an address)
//   Ready ──take()──> Answering ──reply()──> Replying ──(reply written)──> Idle
//                                      └──(written at once)──> Idle
//   any ──(a fault, a time out, the bounds, the server's close)──> Closed
//   any ──(its runner has gone)──> Closed, but Ready and Answering stay, without a descriptor:
//       the request is still taken, and its reply dropped; then Closed.
//
// A grant is held from Admitted until the request is answered (or refused, or closed).
class QelControlServer::Connection {
public:
    enum class State { Greeting, Handshake, Idle, Reading, Waiting, Admitted, Ready, Answering, Replying, Closed };

    Connection(uint64_t serial, int descriptor, Clock::time_point now)
        : serial(serial), descriptor(descriptor), openedAt(now), quietSince(now), lastWritten(now)
    {
        output = opening();
    }
    ~Connection() { closeDescriptor(); }

    const uint64_t serial;
    int descriptor;  // -1 once its runner has gone
    State state = State::Greeting;
    const Clock::time_point openedAt;
    bool granted = false;
    bool queued = false;  // in the server's queue of connections that wait for a grant
    size_t drawn = 0;  // of the shared bytes: its grant and what it holds beyond its room
    size_t takenBytes = 0;  // of the request taken, until its reply
    // Heartbeats: the time to live the runner's last PING asked for, when its last PING came,
    // how many came, the interval between its last two, and when the server's own PING is due.
    Clock::duration timeToLive{0};
    Clock::time_point lastPing{};
    int pings = 0;
    Clock::duration pingInterval{0};
    Clock::time_point nextOwnPing{};
    // When it was last heard from while it was read (or since it is read again), whether the
    // last poll made for it waited for its bytes, when a byte was last written to it (or it was
    // opened), and when it last moved while it held a grant.
    Clock::time_point quietSince;
    bool wasRead = false;
    Clock::time_point lastWritten;
    Clock::time_point lastMoved{};

    bool open() const { return state != State::Closed; }
    bool present() const { return open() && descriptor >= 0; }
    bool handshaking() const { return state == State::Greeting || state == State::Handshake; }
    bool owesReply() const { return state == State::Ready || state == State::Answering || state == State::Replying; }
    bool hasOutput() const { return outputAt < output.size(); }
    // Whether it may be read now: it is there, waits for no grant, and has room.
    bool reads() const { return present() && state != State::Waiting && readLimit() > 0; }
    // Whether the server's own PINGs keep its runner's heartbeat while its bytes can't be read.
    bool wantsOwnPings() const { return present() && !handshaking() && !reads(); }

    // What it holds in memory.
    size_t holding() const
    {
        return held.capacity() + envelope.held() + body.held() +
               frames.capacity() * sizeof(QelWireMessage::PackedFrame) + takenBytes + output.capacity();
    }
    // What it may hold: its own room, and its grant.
    size_t allowance() const { return QelControlConnectionOwnSize + (granted ? grantSize : 0); }
    // What it holds beyond that (a reply taken whole).
    size_t overdrawn() const { return holding() > allowance() ? holding() - allowance() : 0; }

    // How many bytes may be read now: what its room allows with a read's slack, and while it
    // owes a reply, what is left of its read-ahead.
    size_t readLimit() const
    {
        size_t have = holding(), room = allowance();
        if (have >= room)
            return 0;
        if (owesReply()) {
            size_t ahead = held.size() < readAheadSize ? readAheadSize - held.size() : 0;
            return std::min({room - have, ahead, chunkSize});
        }
        return room - have > readSlack ? std::min(room - have - readSlack, chunkSize) : 0;
    }

    // Reads at most `limit` bytes of what the connection has into `chunk` and takes them in
    // (what is left waits in `held`). False when its runner has gone.
    bool receive(std::vector<uint8_t> &chunk, size_t limit, Clock::time_point now, Reporter &reporter)
    {
        size_t size = std::min(limit, chunk.size());
        ssize_t count = qelRetryingInterruptedCall(
            [&] { return (int)recv(descriptor, chunk.data(), size, MSG_DONTWAIT); });
        if (count < 0 && isTransient(errno))
            return true;
        if (count <= 0)
            return false;
        quietSince = now;
        if (state == State::Admitted)
            lastMoved = now;
        const uint8_t *data = chunk.data();
        size_t left = (size_t)count;
        if (held.empty() && !takeIn(data, left, now, reporter))
            return true;  // closed
        if (left > 0)
            hold(data, left);
        scanHeld(now);
        return true;
    }

    // Takes in the held bytes, as far as the state lets it.
    void takeInHeld(Clock::time_point now, Reporter &reporter)
    {
        if ((held.empty() && !headerPending()) || !present() || state == State::Waiting ||
            (owesReply() && atMessageStart()))
            return;
        const uint8_t *data = held.data();
        size_t size = held.size();
        if (!takeIn(data, size, now, reporter))
            return;
        if (size == 0) {
            held = std::vector<uint8_t>();  // its memory too: an idle connection holds none
            scanned = 0;
        } else {
            size_t used = held.size() - size;
            held.erase(held.begin(), held.begin() + (ptrdiff_t)used);
            scanned = used < scanned ? scanned - used : 0;
        }
    }

    // Writes what it can. False when its runner has gone.
    bool flush(Clock::time_point now)
    {
        while (hasOutput()) {
            ssize_t written = qelRetryingInterruptedCall([&] {
                return (int)send(descriptor, output.data() + outputAt, output.size() - outputAt,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
            });
            if (written > 0) {
                outputAt += (size_t)written;
                lastWritten = now;
                if (state == State::Replying && outputAt >= replyEnd)
                    state = State::Idle;
                continue;
            }
            if (written < 0 && isTransient(errno))
                return true;
            return false;
        }
        dropOutput();
        if (state == State::Replying)
            state = State::Idle;
        return true;
    }

    // Its runner has gone: its descriptor and what it held go at once; a request that is whole
    // is still taken (and its reply dropped).
    void gone()
    {
        closeDescriptor();
        held = std::vector<uint8_t>();
        scanned = 0;
        dropOutput();
        if (state == State::Ready || state == State::Answering)
            return;
        close();
    }

    void close()
    {
        closeDescriptor();
        state = State::Closed;
        held = std::vector<uint8_t>();
        scanned = 0;
        dropOutput();
        envelope.clear();
        body.clear();
        frames = std::vector<QelWireMessage::PackedFrame>();
        takenBytes = 0;
        granted = false;
    }

    // Moves the request that is ready into `request`; the connection waits for its reply then.
    void giveRequest(QelWireMessage &request)
    {
        takenBytes = body.held() + frames.capacity() * sizeof(QelWireMessage::PackedFrame);
        void *storage;
        void (*release)(void *, void *);
        void *hint;
        body.handOver(storage, release, hint);
        request.adoptPacked(storage, release, hint, std::move(frames));
        if (refusal.reason != QelWireRefusal::None)
            request.refuse(refusal);  // only its type frame, if that came within the bounds
        frames = std::vector<QelWireMessage::PackedFrame>();
        refusal = {};
        state = State::Answering;
    }

    // The reply to the request taken: the runner's address, the empty frame that ends it, then
    // the reply's frames, in memory of their size. Dropped when the runner has gone.
    void appendReply(int32_t type, zmq_msg_t *parts, unsigned int partCount, Clock::time_point now)
    {
        takenBytes = 0;
        granted = false;
        if (descriptor < 0) {
            close();
            return;
        }
        size_t size = output.size() + envelope.size() + 2 + 2 + sizeof type;
        for (unsigned int i = 0; i < partCount; ++i)
            size += headerSize(zmq_msg_size(&parts[i])) + zmq_msg_size(&parts[i]);
        output.reserve(size);
        output.insert(output.end(), envelope.data(), envelope.data() + envelope.size());
        envelope.clear();
        appendHeader(output, moreFlag, 0);
        appendFrame(output, partCount > 0 ? moreFlag : 0, &type, sizeof type);
        for (unsigned int i = 0; i < partCount; ++i)
            appendFrame(output, i + 1 < partCount ? moreFlag : 0, zmq_msg_data(&parts[i]), zmq_msg_size(&parts[i]));
        replyEnd = output.size();
        state = State::Replying;
        if (!flush(now))
            gone();
    }

    // The request taken is dropped unanswered (the listener took another).
    void forgetRequest()
    {
        takenBytes = 0;
        granted = false;
        envelope.clear();
        state = descriptor < 0 ? State::Closed : State::Idle;
        if (state == State::Closed)
            close();
    }

    // A PING of the server's own, with no time to live and no context.
    void appendPing() { appendCommand(output, "PING", std::string_view("\0\0", 2)); }

    // A message that its room lets it read no further waits for a grant.
    void askForRoom()
    {
        if (state == State::Reading && present() && readLimit() == 0)
            state = State::Waiting;
    }

    void grant(Clock::time_point now)
    {
        granted = true;
        queued = false;
        lastMoved = now;
        state = State::Admitted;
    }

    // The unwritten bytes of its output.
    size_t unwritten() const { return output.size() - outputAt; }

private:
    // Where the frame being read goes, and where in its message the connection is.
    enum class Target { Nowhere, Command, Envelope, Body };
    // Start: no frame of a message yet; Envelope: in the runner's address; Body: past the empty
    // frame that ends it; Skipped: the rest of a message refused, or without an address.
    enum class Part { Start, Envelope, Body, Skipped };

    void closeDescriptor()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

    void dropOutput()
    {
        // An idle connection keeps only a little memory for the next PONG.
        if (output.capacity() > 4096)
            output = std::vector<uint8_t>();
        else
            output.clear();
        outputAt = replyEnd = pongEnd = 0;
    }

    void hold(const uint8_t *data, size_t count)
    {
        held.reserve(held.size() + count);  // no more than it holds: its room counts it
        held.insert(held.end(), data, data + count);
    }

    bool atMessageStart() const
    {
        return !handshaking() && headerRead == 0 && bodyLeft == 0 && part == Part::Start;
    }

    bool roomFor(size_t more) const { return state == State::Admitted || holding() + more <= allowance(); }

    // Reads on from `data` until every byte is read (`size` 0), or the state stops it (the next
    // message while a reply is owed, or the room for a grant), with `data` and `size` left at
    // the rest. False when the connection closed.
    bool takeIn(const uint8_t *&data, size_t &size, Clock::time_point now, Reporter &reporter)
    {
        for (;;) {
            if (headerPending()) {
                Started started = startFrame(now, reporter);
                if (started == Started::Closed || !open())
                    return false;
                if (started == Started::NeedsRoom)
                    return needRoom();
                continue;
            }
            if (size == 0)
                return true;
            size_t used;
            if (state == State::Greeting) {
                used = std::min(size, greetingSize - greetingRead);
                if (!readGreeting(data, used, now, reporter))
                    return false;
            } else if (bodyLeft > 0) {
                used = (size_t)std::min<uint64_t>(size, bodyLeft);
                switch (target) {
                case Target::Nowhere: break;
                case Target::Command: command.take(data, used); break;
                case Target::Envelope:
                case Target::Body: {
                    Buffer &buffer = target == Target::Body ? body : envelope;
                    if (!roomFor(buffer.heldWith(used) - buffer.held()))
                        return needRoom();
                    if (!buffer.append(data, used))
                        return noMemory(now, reporter);
                    break;
                }
                }
                bodyLeft -= used;
                if (bodyLeft == 0 && !endFrame(now, reporter))
                    return false;
            } else {
                // Behind a request that waits, nothing is taken in: the heartbeats there are
                // answered where they wait (scanHeld), and a fault there closes the connection
                // only once the reply has gone.
                if (headerRead == 0 && atMessageStart() && owesReply())
                    return true;
                if (headerRead == 0 && state == State::Waiting)
                    return true;
                used = 1;
                header[headerRead++] = data[0];
                if (headerRead == 1)
                    headerBytes = (header[0] & longFlag) ? 9 : 2;
            }
            data += used;
            size -= used;
            if (!open())
                return false;
        }
    }

    // A frame's header is whole and waits to be taken (for room, when it is kept).
    bool headerPending() const { return headerRead > 0 && headerRead == headerBytes; }

    // The message needs more room than its own: it waits for a grant (true: the bytes wait).
    bool needRoom()
    {
        if (state == State::Reading)
            state = State::Waiting;
        return true;
    }

    // Closes the connection and logs why (false, for the reader that stops).
    bool closeFor(Closure kind, const char *line, Clock::time_point now, Reporter &reporter)
    {
        reporter.closed(kind, now, line);
        close();
        return false;
    }
    bool noMemory(Clock::time_point now, Reporter &reporter)
    {
        return closeFor(Closure::NoMemory, noMemoryLine, now, reporter);
    }
    bool notZmtp(Clock::time_point now, Reporter &reporter)
    {
        return closeFor(Closure::NotZmtp, notZmtpLine, now, reporter);
    }

    bool readGreeting(const uint8_t *data, size_t size, Clock::time_point now, Reporter &reporter)
    {
        for (size_t i = 0; i < size; ++i) {
            size_t at = greetingRead + i;
            uint8_t byte = data[i];
            if ((at == 0 && byte != 0xFF) || (at == 9 && !(byte & 1)) || (at == 10 && byte < 3))
                return notZmtp(now, reporter);
            greetingIn[at] = byte;
        }
        greetingRead += size;
        if (greetingRead < greetingSize)
            return true;
        // Only the NULL mechanism: its name, the rest of the field zeros.
        uint8_t null[mechanismSize] = {'N', 'U', 'L', 'L'};
        if (memcmp(greetingIn + mechanismAt, null, sizeof null) != 0)
            return notZmtp(now, reporter);
        state = State::Handshake;
        return true;
    }

    enum class Started { Read, NeedsRoom, Closed };

    // The header is whole: where the frame's body goes.
    Started startFrame(Clock::time_point now, Reporter &reporter)
    {
        uint64_t frameSize = 0;
        for (size_t i = 1; i < headerBytes; ++i)
            frameSize = (frameSize << 8) | header[i];
        bool frameMore = header[0] & moreFlag;
        target = Target::Nowhere;
        if (header[0] & commandFlag) {
            if (frameSize > QelControlPartMaximumSize) {
                char line[256];
                snprintf(line, sizeof line,
                         "Warning: A connection to the composition's control endpoint sent a command frame of %llu "
                         "bytes, more than the %zu bytes a part may hold; it was closed.",
                         (unsigned long long)frameSize, QelControlPartMaximumSize);
                closeFor(Closure::LargeCommand, line, now, reporter);
                return Started::Closed;
            }
            target = Target::Command;
            command.begin(frameSize);
        } else if (handshaking()) {
            close();  // a message before the handshake
            return Started::Closed;
        } else if ((part == Part::Start || part == Part::Envelope) && frameSize == 0 && frameMore) {
            begin();
            part = Part::Body;  // the empty frame that ends the runner's address
        } else if (part != Part::Skipped) {
            begin();
            bool toBody = part == Part::Body;
            // Room for the frame's place (and, in the address, its header) before its bytes.
            size_t place = toBody ? (frames.size() == frames.capacity() ? std::max<size_t>(frames.capacity(), 4) : 0) *
                                        sizeof(QelWireMessage::PackedFrame)
                                  : envelope.heldWith(headerSize(frameSize)) - envelope.held();
            if (!roomFor(place))
                return Started::NeedsRoom;  // the header waits, whole
            QelWireRefusal::Reason reason = budget.take(frameSize);
            if (reason != QelWireRefusal::None) {
                if (!refuse(reason, frameSize, now, reporter))
                    return Started::Closed;
            } else if (toBody) {
                frames.push_back({(uint32_t)body.size(), (uint32_t)frameSize});
                target = Target::Body;
            } else {
                uint8_t bytes[9];
                if (!envelope.append(bytes, encodeHeader(bytes, moreFlag, frameSize))) {
                    noMemory(now, reporter);
                    return Started::Closed;
                }
                target = Target::Envelope;
            }
        }
        headerRead = 0;
        more = frameMore;
        bodyLeft = frameSize;
        if (bodyLeft == 0 && !endFrame(now, reporter))
            return Started::Closed;
        return Started::Read;
    }

    // A message's frame has come (its first, when the connection was idle).
    void begin()
    {
        if (part == Part::Start)
            part = Part::Envelope;
        if (state == State::Idle)
            state = State::Reading;
    }

    // Refused at this frame: with the runner's address whole, it is answered now, keeping only
    // its type frame (a grant it has stays until the answer); the rest of it is skipped as it
    // comes. False when the connection closed.
    bool refuse(QelWireRefusal::Reason reason, uint64_t frameSize, Clock::time_point now, Reporter &reporter)
    {
        bool addressed = part == Part::Body;
        part = Part::Skipped;
        if (!addressed) {
            envelope.clear();
            return true;
        }
        refusal = {reason, frameSize};
        if (frames.size() > 1 || (!frames.empty() && frames[0].offset != 0)) {
            std::string type(reinterpret_cast<const char *>(body.data()) + frames[0].offset, frames[0].size);
            body.clear();
            if (!body.append(type.data(), type.size()))
                return noMemory(now, reporter);
            frames.assign(1, {0, frames[0].size});
        } else if (frames.empty()) {
            body.clear();
        }
        state = State::Ready;
        return true;
    }

    bool endFrame(Clock::time_point now, Reporter &reporter)
    {
        if (target == Target::Command)
            return takeCommand(now);
        if (more)
            return true;
        // The message's last frame. Without the runner's address it has no one to go back to.
        if (part == Part::Body) {
            state = State::Ready;
        } else if (!owesReply()) {
            // Without an address (kept, or refused before it was whole): dropped unanswered.
            envelope.clear();
            frames.clear();
            body.clear();
            granted = false;
            state = State::Idle;
        }
        part = Part::Start;
        budget.reset();
        (void)reporter;
        return true;
    }

    bool takeCommand(Clock::time_point now)
    {
        if (!command.wellFormed()) {
            close();
            return false;
        }
        std::string_view name = command.commandName();
        if (state == State::Handshake) {
            if (name != "READY" || !command.talksToReplies()) {
                close();
                return false;
            }
            state = State::Idle;
        } else if (name == "PING" && command.restSize() >= 2) {
            answerPing(command.rest(), (size_t)std::min<uint64_t>(command.restSize(), 18), now);
        }
        return true;
    }

    // A heartbeat: PONG with the ping's context (what follows its time to live, in tenths of a
    // second), unless a PONG waits to be written already.
    void answerPing(const uint8_t *rest, size_t size, Clock::time_point now)
    {
        if (pongEnd <= outputAt) {
            appendCommand(output, "PONG", std::string_view(reinterpret_cast<const char *>(rest) + 2, size - 2));
            pongEnd = output.size();
        }
        unsigned deciseconds = (unsigned)rest[0] << 8 | rest[1];
        timeToLive = std::chrono::milliseconds(100 * deciseconds);
        // PINGs read together (that waited unread) say nothing of the runner's interval.
        if (pings > 0 && now - lastPing >= std::chrono::milliseconds(1))
            pingInterval = now - lastPing;
        lastPing = now;
        ++pings;
    }

    // Answers the PINGs in what waits behind a request, and takes them out: the frames there
    // are walked from the first byte of the next message, and a command that is whole and
    // well formed is read in their place. It stops at a frame that has not come whole.
    void scanHeld(Clock::time_point now)
    {
        if (!owesReply())
            return;
        while (scanned + 2 <= held.size()) {
            uint8_t flags = held[scanned];
            size_t header = (flags & longFlag) ? 9 : 2;
            if (scanned + header > held.size())
                return;
            uint64_t size = 0;
            for (size_t i = 1; i < header; ++i)
                size = size << 8 | held[scanned + i];
            if (size > held.size() - scanned - header)
                return;
            size_t end = scanned + header + (size_t)size;
            const uint8_t *bytes = held.data() + scanned + header;
            if ((flags & commandFlag) && size >= 1 && 1 + (uint64_t)bytes[0] <= size) {
                std::string_view name(reinterpret_cast<const char *>(bytes + 1), bytes[0]);
                size_t restAt = 1 + bytes[0];
                if (name == "PING" && size - restAt >= 2) {
                    answerPing(bytes + restAt, (size_t)std::min<uint64_t>(size - restAt, 18), now);
                    held.erase(held.begin() + (ptrdiff_t)scanned, held.begin() + (ptrdiff_t)end);
                    continue;
                }
                if (name == "PONG") {
                    held.erase(held.begin() + (ptrdiff_t)scanned, held.begin() + (ptrdiff_t)end);
                    continue;
                }
            }
            scanned = end;
        }
    }

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The bytes read and not yet taken in, and how far they were walked for heartbeats.
    std::vector<uint8_t> held;
    size_t scanned = 0;
    // What waits to be written: where the reply in it ends (0: none), and where a PONG in it
    // ends (it waits to be written while that is past outputAt).
    std::vector<uint8_t> output;
    size_t outputAt = 0;
    size_t replyEnd = 0;
    size_t pongEnd = 0;
    // The greeting.
    uint8_t greetingIn[greetingSize] = {};
    size_t greetingRead = 0;
    // The frame being read: its header, whether more frames follow it, where its body goes.
    uint8_t header[9] = {};
    size_t headerRead = 0;
    size_t headerBytes = 0;
    bool more = false;
    uint64_t bodyLeft = 0;
    Target target = Target::Nowhere;
    CommandReader command;
    // The message being read: where in it the connection is, the bytes it counts, the runner's
    // address as its frames go back (headers and bodies), and its frames and their places.
    Part part = Part::Start;
    QelWireBudget budget;
    Buffer envelope;
    Buffer body;
    std::vector<QelWireMessage::PackedFrame> frames;
    QelWireRefusal refusal;
};

QelControlServer::QelControlServer(const Timings &timings)
    : timings(timings), reporter(std::make_unique<Reporter>(timings.logWindow))
{
}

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
    bool keeping = timings.keeperGrace != Clock::duration::max();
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
    // The connections leave descriptors to the rest of the process under its limit.
    rlimit limit = {};
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? (size_t)limit.rlim_cur
                             : SIZE_MAX;
    size_t left = std::min(descriptorsLeft, descriptors / 2);
    {
        std::unique_lock<std::mutex> guard = enter();
        listener = listening;
        maximum = std::clamp<size_t>(descriptors - left, 1, QelControlConnectionsMaximum);
        keeperWake = wake;
        keeperTimer = timer;
        chunk.resize(chunkSize);
        stopped = closing = false;
        // Until the listener first polls, it is away.
        listenerPolling = false;
        listenerAway = Clock::now();
        keeperTimerSet = true;
        setKeeperTimer(timings.keeperGrace);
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
    std::unique_lock<std::mutex> guard = enter();
    listenerPolling = true;
    addPollItemsLocked(listenerPoll, items, timeout, Clock::now());
    // A request the keeper took in since the listener last looked for one is taken at once.
    for (const std::unique_ptr<Connection> &c : connections)
        if (c->state == Connection::State::Ready)
            timeout = 0;
    if (keeperPolling)
        wakeKeeper();  // it steps back
}

void QelControlServer::serve(const zmq_pollitem_t *items)
{
    std::unique_lock<std::mutex> guard = enter();
    Clock::time_point now = Clock::now();
    listenerPolling = false;
    listenerAway = now;
    // The keeper's timer is set only when it is not set already (see keeperTimerSet).
    if (keeperTimer >= 0 && !keeperTimerSet.exchange(true))
        setKeeperTimer(timings.keeperGrace);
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
    if (listener >= 0 && !backingOff && (connections.size() < maximum || oldestUnready())) {
        items.push_back({nullptr, listener, ZMQ_POLLIN, 0});
        poll.listener = true;
    }
    Clock::time_point due = reporter->due();
    for (const std::unique_ptr<Connection> &c : connections) {
        if (!c->present())
            continue;
        bool in = c->reads();
        bool out = c->hasOutput();
        // Its time to live runs only while it is read: from when it is read again.
        if (in && !c->wasRead)
            c->quietSince = now;
        c->wasRead = in;
        if (in && c->timeToLive.count() > 0)
            lowerDeadline(due, c->quietSince + c->timeToLive);
        if (c->handshaking())
            lowerDeadline(due, c->openedAt + timings.handshakeInterval);
        if (c->wantsOwnPings() && !out) {
            if (c->nextOwnPing == Clock::time_point{})
                c->nextOwnPing = now;
            lowerDeadline(due, c->nextOwnPing);
        } else {
            c->nextOwnPing = {};
        }
        if (othersWait()) {
            if (c->state == Connection::State::Admitted)
                lowerDeadline(due, stalledSince(c->lastMoved) + timings.stallInterval);
            if (c->overdrawn() > 0)
                lowerDeadline(due, stalledSince(c->lastWritten) + timings.stallInterval);
        }
        // Every connection is polled, also one the server wants nothing of now, so that its
        // runner's going is seen at once.
        short events = (short)((in ? ZMQ_POLLIN : 0) | (out ? ZMQ_POLLOUT : 0));
        items.push_back({nullptr, c->descriptor, events, 0});
        poll.connections.push_back(c.get());
    }
    if (due != Clock::time_point::max())
        lowerTimeout(timeout, millisecondsUntil(due, now));
}

void QelControlServer::serveLocked(Poll &poll, const zmq_pollitem_t *items, Clock::time_point now)
{
    if (stopped || poll.generation != generation) {
        poll.connections.clear();
        return;  // made before connections came or went: the next poll is made anew
    }
    size_t at = 0;
    bool accept = poll.listener && (items[at++].revents & ZMQ_POLLIN);
    for (Connection *c : poll.connections) {
        short events = items[at++].revents;
        try {
            bool there = true;
            if (events & ZMQ_POLLIN) {
                size_t limit = c->reads() ? c->readLimit() : 0;
                if (limit > 0)
                    there = c->receive(chunk, limit, now, *reporter);
            }
            if (there && c->present() && c->hasOutput() && (events & (ZMQ_POLLOUT | ZMQ_POLLERR)))
                there = c->flush(now);
            // A hang-up or an error where nothing is read: its runner has gone.
            if (there && (events & ZMQ_POLLERR) && !(events & ZMQ_POLLIN))
                there = false;
            if (!there)
                c->gone();
            if (c->present()) {
                c->takeInHeld(now, *reporter);  // what waited behind a reply that has gone
                if (c->present() && c->hasOutput() && !c->flush(now))
                    c->gone();  // a heartbeat's answer
            }
        } catch (const std::bad_alloc &) {
            reporter->closed(Closure::NoMemory, now, noMemoryLine);
            c->close();
        }
        settle(*c, now);
    }
    poll.connections.clear();
    keepTime(now);
    sweep();
    if (accept)
        acceptConnections(now);
}

void QelControlServer::keepTime(Clock::time_point now)
{
    bool wait = othersWait();
    for (const std::unique_ptr<Connection> &c : connections) {
        if (!c->present())
            continue;
        Connection &k = *c;
        // What waited behind a reply that went while this connection was not polled.
        if (!k.owesReply())
            k.takeInHeld(now, *reporter);
        if (k.handshaking() && now - k.openedAt >= timings.handshakeInterval) {
            char line[200];
            snprintf(line, sizeof line,
                     "Warning: A connection to the composition's control endpoint did not finish the ZeroMQ handshake "
                     "in %g seconds; it was closed.",
                     std::chrono::duration<double>(timings.handshakeInterval).count());
            reporter->closed(Closure::Handshake, now, line);
            k.close();
        } else if (k.wasRead && k.timeToLive.count() > 0 && now - k.quietSince >= k.timeToLive) {
            k.close();  // the socket library drops a peer that sends nothing for its PING's time to live
        } else if (wait && k.state == Connection::State::Admitted &&
                   now - stalledSince(k.lastMoved) >= timings.stallInterval) {
            char line[300];
            snprintf(line, sizeof line,
                     "Warning: A runner's connection to the composition's control endpoint was closed: it held room "
                     "for a message and sent nothing of it for %g seconds while other connections waited for room.",
                     std::chrono::duration<double>(timings.stallInterval).count());
            reporter->closed(Closure::Stalled, now, line);
            k.close();
        } else if (wait && k.overdrawn() > 0 && now - stalledSince(k.lastWritten) >= timings.stallInterval) {
            char line[300];
            snprintf(line, sizeof line,
                     "Warning: A runner's connection to the composition's control endpoint was closed with %zu bytes "
                     "written to it unread for %g seconds while other connections waited for room.",
                     k.unwritten(), std::chrono::duration<double>(timings.stallInterval).count());
            reporter->closed(Closure::Unread, now, line);
            k.close();
        } else if (k.nextOwnPing != Clock::time_point{} && now >= k.nextOwnPing && !k.hasOutput() &&
                   k.wantsOwnPings()) {
            try {
                k.appendPing();
            } catch (const std::bad_alloc &) {
                k.close();
            }
            if (k.present() && !k.flush(now))
                k.gone();
            Clock::duration interval = Clock::duration(defaultPingInterval);
            if (k.pings >= 2 && k.pingInterval.count() > 0)
                interval = k.pingInterval / 2;
            interval = std::clamp<Clock::duration>(interval, shortestPingInterval, longestPingInterval);
            k.nextOwnPing = now + interval;
        }
        settle(k, now);
    }
    reporter->flush(now);
}

bool QelControlServer::take(QelWireMessage &request)
{
    std::unique_lock<std::mutex> guard = enter();
    if (stopped || connections.empty())
        return false;
    Clock::time_point now = Clock::now();
    if (answering) {
        answering->forgetRequest();  // taken and never answered: the reply socket would drop it too
        settle(*answering, now);
        answering = nullptr;
    }
    size_t count = connections.size();
    for (size_t i = 0; i < count; ++i) {
        Connection *c = connections[(turn + i) % count].get();
        if (c->present() && !c->owesReply())
            c->takeInHeld(now, *reporter);
        if (c->state != Connection::State::Ready) {
            settle(*c, now);
            continue;
        }
        try {
            c->giveRequest(request);
        } catch (const std::bad_alloc &) {
            reporter->closed(Closure::NoMemory, now, noMemoryLine);
            c->close();
            settle(*c, now);
            continue;
        }
        answering = c;
        turn = (turn + i + 1) % count;
        settle(*c, now);
        return true;
    }
    sweep();
    return false;
}

bool QelControlServer::reply(int32_t type, zmq_msg_t *parts, unsigned int partCount, int waitMilliseconds)
{
    std::unique_lock<std::mutex> guard = enter();
    Connection *c = stopped ? nullptr : answering;
    answering = nullptr;
    if (c) {
        Clock::time_point now = Clock::now();
        try {
            c->appendReply(type, parts, partCount, now);
        } catch (const std::bad_alloc &) {
            reporter->closed(Closure::NoMemory, now,
                             "Warning: A runner's connection to the composition's control endpoint was closed: there "
                             "was no memory for its reply.");
            c->close();
        }
        if (c->present())
            c->takeInHeld(now, *reporter);  // with the reply gone whole, what waited behind it
        settle(*c, now);
        closeUnreadOutput(c);
        if (c->present() && c->hasOutput()) {
            if (keeperPolling)
                wakeKeeper();  // to write the rest: it polls a connection without output only to read
            // The wait is made without the lock; the connection may be closed meanwhile, when
            // its number is found gone.
            auto deadline = now + std::chrono::milliseconds(std::max(0, waitMilliseconds));
            uint64_t serial = c->serial;
            int descriptor = c->descriptor;
            while (waitMilliseconds > 0) {
                long left = millisecondsUntil(deadline, Clock::now());
                if (!holds(serial) || !c->present() || !c->hasOutput() || left <= 0)
                    break;
                guard.unlock();
                pollfd item = {descriptor, POLLOUT, 0};
                int ready = qelRetryingInterruptedCall([&] { return ::poll(&item, 1, (int)left); });
                enter(guard);
                if (ready <= 0)
                    break;
                if (holds(serial) && c->present() && c->hasOutput()) {
                    if (!c->flush(Clock::now()))
                        c->gone();
                    settle(*c, Clock::now());
                }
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

bool QelControlServer::holds(uint64_t serial) const
{
    return std::any_of(connections.begin(), connections.end(),
                       [&](const std::unique_ptr<Connection> &c) { return c->serial == serial; });
}

void QelControlServer::stop()
{
    std::unique_lock<std::mutex> guard = enter();
    stopped = true;
}

void QelControlServer::close(int milliseconds)
{
    {
        std::unique_lock<std::mutex> guard = enter();
        stopped = closing = true;
        if (keeperWake >= 0)
            wakeKeeper();
    }
    if (keeper.joinable())
        keeper.join();

    std::unique_lock<std::mutex> guard = enter();
    if (listener >= 0)
        ::close(listener);
    listener = -1;
    qelRemoveRunnerEndpointFile(file);
    answering = nullptr;
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::vector<pollfd> waiting;
        for (const std::unique_ptr<Connection> &c : connections)
            if (c->present() && c->hasOutput())
                waiting.push_back({c->descriptor, POLLOUT, 0});
        long left = millisecondsUntil(deadline, Clock::now());
        if (waiting.empty() || left <= 0)
            break;
        qelRetryingInterruptedCall([&] { return ::poll(waiting.data(), waiting.size(), (int)left); });
        for (const std::unique_ptr<Connection> &c : connections)
            if (c->present() && c->hasOutput() && !c->flush(Clock::now()))
                c->gone();
    }
    connections.clear();
    waiting.clear();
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

std::unique_lock<std::mutex> QelControlServer::enter()
{
    std::unique_lock<std::mutex> guard(lock, std::defer_lock);
    enter(guard);
    return guard;
}

void QelControlServer::enter(std::unique_lock<std::mutex> &guard)
{
    othersWaiting.fetch_add(1);
    guard.lock();
    if (othersWaiting.fetch_sub(1) == 1)
        othersWaiting.notify_all();
}

void QelControlServer::enterAsKeeper(std::unique_lock<std::mutex> &guard)
{
    for (int waiting = othersWaiting.load(); waiting > 0; waiting = othersWaiting.load())
        othersWaiting.wait(waiting);
    guard.lock();
}

void QelControlServer::keep()
{
    pthread_setname_np(pthread_self(), "qel.control");
    std::vector<zmq_pollitem_t> items;
    Poll poll;
    for (;;) {
        bool woken = false;
        if (restKeeper(woken))
            keeperTimerSet = false;  // before the listener is looked at (see keeperTimerSet)
        if (woken) {
            // A wake-up may be the close.
            std::unique_lock<std::mutex> guard(lock, std::defer_lock);
            enterAsKeeper(guard);
            if (closing)
                return;
        }
        // Without the lock: the timer fires mostly when the listener is long back in its poll.
        if (listenerPolling)
            continue;
        Clock::time_point due = listenerAway.load() + timings.keeperGrace;
        Clock::time_point now = Clock::now();
        if (now < due) {
            // Set at an earlier departure: the keeper waits for the time left of this one.
            if (!keeperTimerSet.exchange(true))
                setKeeperTimer(due - now);
            continue;
        }
        // The listener has been away for longer than the grace: the keeper polls in its place
        // until it is back.
        std::unique_lock<std::mutex> guard(lock, std::defer_lock);
        enterAsKeeper(guard);
        while (!closing && !stopped && !listenerPolling) {
            try {
                items.assign(1, {nullptr, keeperWake, ZMQ_POLLIN, 0});
                long timeout = -1;
                addPollItemsLocked(poll, items, timeout, Clock::now());
                keeperPolling = true;
                guard.unlock();
                qelPollSockets(items.data(), (int)items.size(), timeout);  // failed: no events
                enterAsKeeper(guard);
                keeperPolling = false;
                if (items[0].revents & ZMQ_POLLIN) {
                    eventfd_t ignored;
                    eventfd_read(keeperWake, &ignored);
                }
                if (!listenerPolling && !closing)
                    serveLocked(poll, items.data() + 1, Clock::now());
            } catch (const std::bad_alloc &) {
                // No memory for the poll's items: the keeper rests a while and looks again.
                if (!guard.owns_lock())
                    enterAsKeeper(guard);
                keeperPolling = false;
                poll.connections.clear();
                guard.unlock();
                std::this_thread::sleep_for(timings.keeperGrace);
                enterAsKeeper(guard);
            }
        }
        if (closing)
            return;
    }
}

bool QelControlServer::restKeeper(bool &woken)
{
    pollfd waits[2] = {{keeperTimer, POLLIN, 0}, {keeperWake, POLLIN, 0}};
    if (qelRetryingInterruptedCall([&] { return ::poll(waits, 2, -1); }) < 0) {
        std::this_thread::sleep_for(timings.keeperGrace);  // then it looks at the listener anyway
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

QelControlServer::Connection *QelControlServer::oldestUnready() const
{
    Connection *oldest = nullptr;
    for (const std::unique_ptr<Connection> &c : connections)
        if (c->present() && c->handshaking() && (!oldest || c->openedAt < oldest->openedAt))
            oldest = c.get();
    return oldest;
}

void QelControlServer::acceptConnections(Clock::time_point now)
{
    int replaced = 0;
    for (;;) {
        bool full = connections.size() >= maximum;
        if (full && (replaced == replacedAtOnce || !oldestUnready()))
            return;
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
        if (full) {
            // The oldest connection that has not finished its handshake makes room for it.
            char line[300];
            snprintf(line, sizeof line,
                     "Warning: A connection to the composition's control endpoint that had not finished the ZeroMQ "
                     "handshake was closed to take a new one: the connections were at their most (%zu).",
                     maximum);
            reporter->closed(Closure::Replaced, now, line);
            oldestUnready()->close();
            sweep();
            ++replaced;
        }
        try {
            connections.reserve(connections.size() + 1);
            connections.push_back(std::make_unique<Connection>(nextSerial++, runner, now));
        } catch (const std::bad_alloc &) {
            ::close(runner);
            reporter->closed(Closure::NoMemory, now,
                             "Warning: A runner's connection to the composition's control endpoint was closed: there "
                             "was no memory for it.");
            return;
        }
        ++generation;
        Connection &c = *connections.back();
        if (!c.flush(now))  // the greeting and the handshake
            c.gone();
        settle(c, now);
    }
}

void QelControlServer::sweep()
{
    // The queue lets go of closed connections first: the removal below frees them as it moves
    // the kept ones over them.
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](Connection *c) { return !c->open(); }),
                  waiting.end());
    auto closed = std::remove_if(connections.begin(), connections.end(), [&](const std::unique_ptr<Connection> &c) {
        if (c.get() == answering || c->open())
            return false;
        sharedUsed -= std::min(sharedUsed, c->drawn);
        return true;
    });
    if (closed == connections.end())
        return;
    connections.erase(closed, connections.end());
    ++generation;
    turn = connections.empty() ? 0 : turn % connections.size();
}

void QelControlServer::settle(Connection &c, Clock::time_point now)
{
    c.askForRoom();
    if (c.state == Connection::State::Waiting && !c.queued) {
        if (waiting.empty())
            waitingSince = now;
        c.queued = true;
        waiting.push_back(&c);
    }
    size_t drawn = c.open() ? (c.granted ? grantSize : 0) + c.overdrawn() : 0;
    sharedUsed = sharedUsed - std::min(sharedUsed, c.drawn) + drawn;
    c.drawn = drawn;
    grant(now);
}

void QelControlServer::grant(Clock::time_point now)
{
    while (!waiting.empty()) {
        Connection *c = waiting.front();
        if (c->state != Connection::State::Waiting || !c->present()) {
            waiting.pop_front();
            c->queued = false;
            continue;
        }
        if (sharedUsed + grantSize > QelControlSharedSize)
            return;
        waiting.pop_front();
        c->grant(now);
        c->drawn += grantSize;
        sharedUsed += grantSize;
        // What it read while it waited is taken in now; the rest comes with the next poll.
        try {
            c->takeInHeld(now, *reporter);
        } catch (const std::bad_alloc &) {
            c->close();
        }
        size_t drawn = c->open() ? (c->granted ? grantSize : 0) + c->overdrawn() : 0;
        sharedUsed = sharedUsed - std::min(sharedUsed, c->drawn) + drawn;
        c->drawn = drawn;
    }
}

void QelControlServer::closeUnreadOutput(Connection *keep)
{
    while (sharedUsed > QelControlSharedSize) {
        Connection *oldest = nullptr;
        for (const std::unique_ptr<Connection> &c : connections) {
            if (c.get() == keep || !c->present() || c->overdrawn() == 0 || !c->hasOutput())
                continue;
            if (!oldest || c->lastWritten < oldest->lastWritten)
                oldest = c.get();
        }
        if (!oldest)
            return;
        char line[300];
        snprintf(line, sizeof line,
                 "Warning: A runner's connection to the composition's control endpoint was closed with %zu bytes of "
                 "its reply unread: the connections held more than the %zu bytes they may share.",
                 oldest->unwritten(), QelControlSharedSize);
        reporter->closed(Closure::Unread, Clock::now(), line);
        oldest->close();
        settle(*oldest, Clock::now());  // all it drew goes with it
    }
}
