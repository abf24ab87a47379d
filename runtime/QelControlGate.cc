#include "runtime/QelControlGate.hh"

#include "base/QelTelemetry.hh"
#include "base/QelWireCalls.hh"
#include "platform/QelLog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <zmq.h>

namespace {

const char *const sourceName = "QelControlGate";

// How much of a connection's bytes the gate reads at once.
constexpr size_t chunkSize = 64 * 1024;

// ZMTP 3: a greeting of 64 bytes (a signature 0xFF, 8 bytes, 0x7F; the major and minor
// version; the mechanism, the server flag and filler), then frames, each a flags byte (more
// parts follow, a long size, a command), a size of 1 byte or of 8 (big-endian), and the body.
constexpr size_t greetingSize = 64;
constexpr uint8_t moreFlag = 0x01;
constexpr uint8_t longFlag = 0x02;
constexpr uint8_t commandFlag = 0x04;

// The marker: the secret, the reason and the size of the frame that went past the bound.
constexpr size_t markerSize = 16 + 1 + 8;

// How long the listener is left alone when descriptors have run short.
constexpr std::chrono::milliseconds shortageBackOff(100);

// Bytes waiting to be written to a descriptor.
class Pending {
public:
    bool empty() const { return sent == bytes.size(); }
    void append(const uint8_t *data, size_t size) { bytes.insert(bytes.end(), data, data + size); }
    // Writes what it can; false on a failure other than a full socket.
    bool flush(int descriptor)
    {
        while (!empty()) {
            ssize_t written = qelRetryingInterruptedCall([&] {
                return (int)send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            });
            if (written > 0) {
                sent += (size_t)written;
                continue;
            }
            return written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        bytes.clear();
        sent = 0;
        if (bytes.capacity() > 2 * chunkSize)
            bytes.shrink_to_fit();
        return true;
    }

private:
    std::vector<uint8_t> bytes;
    size_t sent = 0;
};

// Reads ZMTP 3 as its bytes go by, in pieces: the greeting, then each frame's header and
// body. The reader (a class derived from this one) is given each piece: greeting(at, data,
// size) and frameStart(size) may refuse it (false: the connection must close), body(data,
// size) and frameEnd() take it, and takesMore() may stop the reading between two pieces.
template <typename Reader>
class FrameReader {
public:
    // Reads on from `data` until every byte is read (true, `size` 0), the reader refuses a
    // piece (false), or it takes no more for now (true, with `data` and `size` left at what it
    // has not read).
    bool read(const uint8_t *&data, size_t &size)
    {
        Reader &reader = static_cast<Reader &>(*this);
        while (size > 0 && reader.takesMore()) {
            size_t take = 0;
            switch (stage) {
            case Stage::Greeting:
                take = std::min(size, greetingSize - greetingRead);
                if (!reader.greeting(greetingRead, data, take))
                    return false;
                greetingRead += take;
                if (greetingRead == greetingSize)
                    stage = Stage::Header;
                break;
            case Stage::Header:
                if (headerRead == 0) {
                    header[0] = data[0];
                    headerSize = (header[0] & longFlag) ? 9 : 2;
                    headerRead = 1;
                    headerIn = data;
                    ++data;
                    --size;
                } else {
                    headerIn = nullptr;  // begun in an earlier read
                }
                take = std::min(size, headerSize - headerRead);
                memcpy(header + headerRead, data, take);
                headerRead += take;
                if (headerRead == headerSize) {
                    uint64_t frameSize = 0;
                    for (size_t i = 1; i < headerSize; ++i)
                        frameSize = (frameSize << 8) | header[i];
                    more = header[0] & moreFlag;
                    command = header[0] & commandFlag;
                    headerRead = 0;
                    if (!reader.frameStart(frameSize))
                        return false;
                    bodyLeft = frameSize;
                    stage = Stage::Body;
                    if (bodyLeft == 0)
                        endFrame(reader);
                }
                break;
            case Stage::Body:
                take = (size_t)std::min<uint64_t>(size, bodyLeft);
                reader.body(data, take);
                bodyLeft -= take;
                if (bodyLeft == 0)
                    endFrame(reader);
                break;
            }
            data += take;
            size -= take;
        }
        return true;
    }

protected:
    // The header of the frame being read (headerSize bytes), and what its flags say; headerIn
    // is where it stands in the bytes being read, or NULL when it came in two reads.
    uint8_t header[9] = {};
    const uint8_t *headerIn = nullptr;
    size_t headerSize = 0;
    bool more = false;
    bool command = false;
    bool lastOfMessage() const { return !command && !more; }

private:
    enum class Stage { Greeting, Header, Body };

    void endFrame(Reader &reader)
    {
        stage = Stage::Header;
        reader.frameEnd();
    }

    Stage stage = Stage::Greeting;
    size_t greetingRead = 0;
    size_t headerRead = 0;
    uint64_t bodyLeft = 0;
};

// Reads the runner's side of one connection and writes what the socket library is to get.
class RequestReader : public FrameReader<RequestReader> {
public:
    RequestReader(const uint8_t *secret, Pending &out) : secret(secret), out(out) {}

    // The messages passed on that the control socket will answer: those with the empty frame
    // that ends the runner's address (the reply socket drops any other), cut short or whole.
    uint64_t answerable() const { return answerableCount; }
    // Reading stops once `limit` such messages have been passed on.
    void limitTo(uint64_t limit) { answerableLimit = limit; }
    // Why the connection must close, when read() refused it.
    const std::string &problem() const { return refusal; }

    bool takesMore() const { return answerableCount < answerableLimit; }

    // Reads the runner's bytes on and writes what goes on to `out`.
    bool pass(const uint8_t *&data, size_t &size)
    {
        bool read = FrameReader::read(data, size);
        endRun();
        return read;
    }

    bool greeting(size_t at, const uint8_t *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i, ++at) {
            uint8_t byte = data[i];
            if ((at == 0 && byte != 0xFF) || (at == 9 && !(byte & 1)) || (at == 10 && byte < 3)) {
                refusal = "Warning: A connection to the composition's control endpoint did not speak the ZeroMQ "
                          "protocol the composition takes (ZMTP 3 or later); it was closed.";
                return false;
            }
        }
        passOn(data, size);
        return true;
    }

    bool frameStart(uint64_t size)
    {
        if (command) {
            if (size > QelControlPartMaximumSize) {
                char text[200];
                snprintf(text, sizeof text,
                         "Warning: A connection to the composition's control endpoint sent a command frame of %llu "
                         "bytes, more than the %zu bytes a part may hold; it was closed.",
                         (unsigned long long)size, QelControlPartMaximumSize);
                refusal = text;
                return false;
            }
            passing = true;
        } else if (dropping) {
            passing = false;
        } else {
            // The reply socket takes the frames up to the first empty one as the runner's
            // address, which goes back with the reply; that empty frame alone is not counted.
            bool delimiter = !delimiterSeen && size == 0 && more;
            delimiterSeen = delimiterSeen || delimiter;
            QelWireRefusal::Reason reason = delimiter ? QelWireRefusal::None : budget.take(size);
            if (reason == QelWireRefusal::None) {
                passing = true;
            } else {
                // The marker ends the message that the socket library gets.
                endRun();
                appendMarker(reason, size);
                if (delimiterSeen)
                    ++answerableCount;
                passing = false;
                dropping = true;
            }
        }
        if (passing && headerIn) {
            passOn(headerIn, headerSize);
        } else if (passing) {
            endRun();
            out.append(header, headerSize);
        }
        return true;
    }

    void body(const uint8_t *data, size_t size)
    {
        if (passing)
            passOn(data, size);
    }

    void frameEnd()
    {
        if (!lastOfMessage())
            return;
        if (!dropping && delimiterSeen)
            ++answerableCount;
        dropping = false;
        delimiterSeen = false;
        budget.reset();
    }

private:
    // What goes on is copied a run of the bytes being read at a time.
    void passOn(const uint8_t *data, size_t size)
    {
        if (data != runEnd) {
            endRun();
            runStart = data;
        }
        runEnd = data + size;
    }
    void endRun()
    {
        if (runStart != runEnd)
            out.append(runStart, (size_t)(runEnd - runStart));
        runStart = runEnd = nullptr;
    }

    void appendMarker(QelWireRefusal::Reason reason, uint64_t size)
    {
        uint8_t frame[2 + markerSize] = {0, (uint8_t)markerSize};
        memcpy(frame + 2, secret, 16);
        frame[2 + 16] = reason;
        memcpy(frame + 2 + 17, &size, sizeof size);
        out.append(frame, sizeof frame);
    }

    const uint8_t *secret;
    Pending &out;
    const uint8_t *runStart = nullptr;  // the bytes passed on and not yet copied to `out`
    const uint8_t *runEnd = nullptr;
    std::string refusal;
    bool passing = true;  // the frame's body goes on
    bool dropping = false;  // the rest of a message cut short
    bool delimiterSeen = false;
    QelWireBudget budget;
    uint64_t answerableCount = 0;
    uint64_t answerableLimit = UINT64_MAX;
};

// Reads the socket library's side of one connection, which goes on to the runner as it is,
// and counts the replies in it: each is the runner's address up to its empty frame, then the
// reply number and the parts.
class ReplyReader : public FrameReader<ReplyReader> {
public:
    uint64_t replies() const { return replyCount; }
    // The replies numbered 0 (QelControlReplyCompositionStopping).
    uint64_t stopReplies() const { return stopReplyCount; }

    bool takesMore() const { return true; }
    bool greeting(size_t, const uint8_t *, size_t) { return true; }

    bool frameStart(uint64_t size)
    {
        if (command)
            return true;
        inNumber = delimiterSeen && !numberSeen;
        if (inNumber) {
            numberSeen = true;
            numberSize = size;
            numberRead = 0;
        }
        delimiterSeen = delimiterSeen || (size == 0 && more);
        return true;
    }

    void body(const uint8_t *data, size_t size)
    {
        if (!inNumber)
            return;
        size_t take = std::min(size, sizeof number - numberRead);
        memcpy(number + numberRead, data, take);
        numberRead += take;
    }

    void frameEnd()
    {
        if (inNumber) {
            int32_t value = -1;
            memcpy(&value, number, sizeof value);
            stopReply = numberSize == sizeof value && value == QelControlReplyCompositionStopping;
            inNumber = false;
        }
        if (!lastOfMessage())
            return;
        ++replyCount;
        if (stopReply)
            ++stopReplyCount;
        delimiterSeen = numberSeen = stopReply = false;
    }

private:
    bool delimiterSeen = false;
    bool numberSeen = false;
    bool inNumber = false;  // the frame being read is the reply number
    bool stopReply = false;
    uint8_t number[4] = {};
    uint64_t numberSize = 0;
    size_t numberRead = 0;
    uint64_t replyCount = 0;
    uint64_t stopReplyCount = 0;
};

// Whether `count` descriptors can be had now (each is made and closed again).
bool descriptorsFree(int count, int anyDescriptor)
{
    int made[4];
    int got = 0;
    while (got < count && got < 4 && (made[got] = fcntl(anyDescriptor, F_DUPFD_CLOEXEC, 0)) >= 0)
        ++got;
    for (int i = 0; i < got; ++i)
        ::close(made[i]);
    return got == count;
}

bool isShortage(int number)
{
    return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM;
}

void closeDescriptor(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

}  // namespace

struct QelControlGate::Connection {
    Connection(int runner, int inner, const uint8_t *secret) : runner(runner), inner(inner), requests(secret, toInner)
    {
    }
    ~Connection() { end(); }
    bool closed() const { return runner < 0; }
    void end()
    {
        closeDescriptor(runner);
        closeDescriptor(inner);
    }

    // The requests passed on whose replies have not come back from the socket library.
    uint64_t unanswered() const
    {
        uint64_t passed = requests.answerable(), answered = replies.replies();
        return passed > answered ? passed - answered : 0;
    }
    // Whether the runner's bytes are read now: none wait to be passed on, from the socket or
    // from before, and the connection has room for another request.
    bool readsRunner() const
    {
        return !runnerEnded && toInner.empty() && held.empty() && unanswered() < QelControlRequestsInFlightMaximum;
    }
    bool readsInner() const { return !innerEnded && toRunner.empty(); }

    // Moves the bytes each way that the events (of the runner's descriptor and of the
    // socket library's) let through, and ends the connection when its time has come. Adds
    // the replies numbered 0 that have now gone to the runner whole to `stopRepliesWritten`.
    void serve(short runnerEvents, short innerEvents, std::vector<uint8_t> &chunk, uint64_t &stopRepliesWritten)
    {
        // The replies first: one that goes out makes room for the runner's next request.
        bool going = pass(inner, innerEvents, readsInner(), innerEnded, runner, toRunner, chunk,
                          [&](const uint8_t *data, size_t size) {
                              toRunner.append(data, size);
                              replies.read(data, size);
                              return true;
                          });
        if (toRunner.empty()) {
            stopRepliesWritten += replies.stopReplies() - stopRepliesCounted;
            stopRepliesCounted = replies.stopReplies();
        }
        // The runner's bytes that have come, then those that waited for room.
        going = going && pass(runner, runnerEvents, readsRunner(), runnerEnded, inner, toInner, chunk,
                              [&](const uint8_t *data, size_t size) { return passRequests(data, size); });
        if (going && toInner.empty() && !held.empty() && unanswered() < QelControlRequestsInFlightMaximum)
            going = passRequests(held.data() + heldFrom, held.size() - heldFrom) &&
                    (toInner.empty() || toInner.flush(inner));
        // The runner's end goes on to the socket library once what came before it has; the
        // socket library's end closes the connection once the runner has all of it.
        if (going && runnerEnded && toInner.empty() && held.empty() && !innerShut) {
            shutdown(inner, SHUT_WR);
            innerShut = true;
        }
        if (!going || (innerEnded && toRunner.empty()))
            end();
    }

    // Reads the runner's bytes on into toInner, up to the request that fills the connection;
    // what is left waits in `held` (which `data` may point into). False when the connection
    // must close.
    bool passRequests(const uint8_t *data, size_t size)
    {
        requests.limitTo(requests.answerable() + QelControlRequestsInFlightMaximum - unanswered());
        bool fromHeld = !held.empty();
        if (!requests.pass(data, size)) {
            QelLog(sourceName, __LINE__, "serve", "%s", requests.problem().c_str());
            return false;
        }
        if (size == 0) {
            if (fromHeld) {
                held = std::vector<uint8_t>();  // its memory too: an idle connection holds none
                heldFrom = 0;
            }
        } else if (fromHeld) {
            heldFrom = (size_t)(data - held.data());
        } else {
            held.assign(data, data + size);
            heldFrom = 0;
        }
        return true;
    }

    // One way: what waits on `from` (read when `reading`) goes to `take`, which puts it in
    // `pending`, and `pending` is written on to `to` as far as it can be. False when the
    // connection must end.
    template <typename Take>
    static bool pass(int from, short events, bool reading, bool &ended, int to, Pending &pending,
                     std::vector<uint8_t> &chunk, Take take)
    {
        if ((events & (POLLIN | POLLHUP | POLLERR)) && reading) {
            ssize_t count = qelRetryingInterruptedCall([&] { return (int)recv(from, chunk.data(), chunk.size(), 0); });
            if (count > 0 && !take(chunk.data(), (size_t)count))
                return false;
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
        }
        return pending.empty() || pending.flush(to);
    }

    int runner;
    int inner;
    Pending toInner;
    Pending toRunner;
    std::vector<uint8_t> held;  // the runner's bytes read and not passed on yet
    size_t heldFrom = 0;
    bool runnerEnded = false;  // nothing more comes from the runner
    bool innerEnded = false;  // nothing more comes from the socket library
    bool innerShut = false;  // the socket library has been told so
    RequestReader requests;
    ReplyReader replies;
    uint64_t stopRepliesCounted = 0;  // of replies.stopReplies(), those added to the gate's count
};

QelControlGate::~QelControlGate()
{
    close(0);
}

bool QelControlGate::makeInnerListener(int &innerListener)
{
    innerListener = -1;
    std::vector<std::string> places;
    if (const char *temporary = getenv("TMPDIR"); temporary && *temporary)
        places.push_back(temporary);
    places.push_back("/tmp");
    int failure = 0;
    for (const std::string &place : places) {
        std::string folder = place + "/qel-gate-XXXXXX";
        if (!mkdtemp(folder.data())) {
            failure = errno;
            continue;
        }
        std::string path = folder + "/control";
        QelRunnerEndpointFile made;
        int descriptor = qelListenAtRunnerEndpoint(path, made);
        if (descriptor >= 0) {
            // Reached through this process's descriptor of the file, the file can go now.
            innerName = ::open(path.c_str(), O_PATH | O_CLOEXEC);
            std::string byDescriptor = "/proc/self/fd/" + std::to_string(innerName);
            struct stat reached;
            if (innerName >= 0 && stat(byDescriptor.c_str(), &reached) == 0 && reached.st_dev == made.device &&
                reached.st_ino == made.inode) {
                qelRemoveRunnerEndpointFile(made);
                rmdir(folder.c_str());
                innerAddress = byDescriptor;
            } else {
                closeDescriptor(innerName);
                innerAddress = path;
                innerFolder = folder;
            }
            innerListener = descriptor;
            return true;
        }
        failure = errno;  // the listener and its file are gone
        rmdir(folder.c_str());
    }
    errno = failure;
    return false;
}

bool QelControlGate::open(void *socket, const char *url)
{
    std::string path = qelRunnerEndpointPath(url);
    if (!socket || path.empty() || listener >= 0) {
        errno = socket ? EINVAL : ENOTSOCK;
        return false;
    }
    int innerListener = -1;
    int wakePipe[2] = {-1, -1};
    bool made = getrandom(secret, sizeof secret, 0) == (ssize_t)sizeof secret &&
                pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
                (listener = qelListenAtRunnerEndpoint(path, file)) >= 0 && makeInnerListener(innerListener);
    wakeRead = wakePipe[0];
    wakeWrite = wakePipe[1];
    // The socket library takes the listening socket over and closes it with its socket.
    made = made && qelBindOnListener(socket, url, innerListener);
    if (!made) {
        int number = errno;
        closeDescriptor(innerListener);
        close(0);
        errno = number;
        return false;
    }
    accepting = true;
    stopping = false;
    thread = std::thread([this] { run(); });
    return true;
}

void QelControlGate::stopAccepting()
{
    if (accepting.exchange(false) && wakeWrite >= 0)
        wake();
    std::lock_guard<std::mutex> lock(fileLock);
    qelRemoveRunnerEndpointFile(file);
}

void QelControlGate::close(int milliseconds)
{
    accepting = false;
    if (thread.joinable()) {
        stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        stopping = true;
        wake();
        thread.join();
    }
    closeDescriptor(listener);
    {
        std::lock_guard<std::mutex> lock(fileLock);
        qelRemoveRunnerEndpointFile(file);
    }
    closeDescriptor(innerName);
    if (!innerFolder.empty()) {
        unlink((innerFolder + "/control").c_str());
        rmdir(innerFolder.c_str());
        innerFolder.clear();
    }
    innerAddress.clear();
    closeDescriptor(wakeRead);
    closeDescriptor(wakeWrite);
}

void QelControlGate::wake()
{
    char byte = 0;
    qelRetryingInterruptedCall([&] { return (int)write(wakeWrite, &byte, 1); });
}

bool QelControlGate::takeCut(QelWireMessage &message) const
{
    size_t last = message.frames();
    if (last == 0 || message.frameSize(--last) != markerSize ||
        memcmp(message.frameData(last), secret, sizeof secret) != 0)
        return false;
    const uint8_t *marker = static_cast<const uint8_t *>(message.frameData(last));
    QelWireRefusal refusal;
    refusal.reason = marker[16] == QelWireRefusal::PartTooLarge ? QelWireRefusal::PartTooLarge
                                                                 : QelWireRefusal::MessageTooLarge;
    memcpy(&refusal.frameSize, marker + 17, sizeof refusal.frameSize);
    if (last == 0)
        message.clear();  // cut at its first frame: there is no type
    message.refuse(refusal);
    return true;
}

bool QelControlGate::awaitStopReplies(uint64_t count, int milliseconds)
{
    std::unique_lock<std::mutex> lock(stopRepliesLock);
    return stopRepliesWrittenChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                              [&] { return stopRepliesWritten >= count; });
}

bool QelControlGate::acceptConnections(std::vector<Connection *> &connections)
{
    for (;;) {
        // A connection takes three descriptors: the runner's, the gate's to the control
        // socket, and the control socket's own end of that one, which the socket library
        // must get (it ends the process when it can't). While they can't be had, the
        // connection waits to be taken.
        if (!descriptorsFree(3, wakeRead))
            return false;
        int runner = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (runner < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // EAGAIN once every waiting connection is taken.
            return !isShortage(errno);
        }
        sockaddr_un address;
        int inner = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool connected = inner >= 0 && qelRunnerEndpointAddress(innerAddress, address) &&
                         qelRetryingInterruptedCall([&] {
                             return connect(inner, reinterpret_cast<const sockaddr *>(&address), sizeof address);
                         }) == 0 &&
                         fcntl(inner, F_SETFL, O_NONBLOCK) == 0;
        if (!connected) {
            int number = errno;
            QelLog(sourceName, __LINE__, __func__,
                   "Warning: A runner's connection to the control endpoint could not be passed on to the control "
                   "socket (%s); it was closed.",
                   strerror(number));
            closeDescriptor(inner);
            ::close(runner);
            if (isShortage(number))
                return false;
            continue;
        }
        connections.push_back(new Connection(runner, inner, secret));
    }
}

void QelControlGate::run()
{
    std::vector<Connection *> connections;
    std::vector<pollfd> descriptors;
    std::vector<uint8_t> chunk(chunkSize);
    // While descriptors are short, the listener is left out of the poll until acceptAgain.
    bool backingOff = false;
    std::chrono::steady_clock::time_point acceptAgain;

    for (;;) {
        if (!accepting)
            closeDescriptor(listener);
        // The clock is read only when there is a time to wait for.
        bool ending = stopping;
        auto now = ending || backingOff ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        int timeout = -1;
        auto waitAtMost = [&](std::chrono::steady_clock::time_point until) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            timeout = timeout < 0 ? (int)left : std::min(timeout, (int)left);
        };
        if (ending) {
            if (connections.empty() || now >= stopDeadline)
                break;
            waitAtMost(stopDeadline);
        }
        backingOff = backingOff && now < acceptAgain;
        bool listening = listener >= 0 && !backingOff;
        if (listener >= 0 && backingOff)
            waitAtMost(acceptAgain);

        descriptors.clear();
        descriptors.push_back({wakeRead, POLLIN, 0});
        descriptors.push_back({listening ? listener : -1, POLLIN, 0});  // -1: left out
        for (Connection *c : connections) {
            short runnerEvents = (short)((c->readsRunner() ? POLLIN : 0) | (!c->toRunner.empty() ? POLLOUT : 0));
            short innerEvents = (short)((c->readsInner() ? POLLIN : 0) | (!c->toInner.empty() ? POLLOUT : 0));
            // A descriptor the gate wants nothing of is left out, so that its hang-up does not
            // wake the gate before the gate can act on it.
            descriptors.push_back({runnerEvents ? c->runner : -1, runnerEvents, 0});
            descriptors.push_back({innerEvents ? c->inner : -1, innerEvents, 0});
        }
        if (poll(descriptors.data(), descriptors.size(), timeout) < 0)
            continue;  // a signal (or a shortage that the next round may not have)

        if (descriptors[0].revents) {
            char bytes[64];
            while (read(wakeRead, bytes, sizeof bytes) > 0) {
            }
        }
        size_t served = connections.size();
        if (descriptors[1].revents && accepting && !acceptConnections(connections)) {
            backingOff = true;
            acceptAgain = std::chrono::steady_clock::now() + shortageBackOff;
        }

        uint64_t stopReplies = 0;
        for (size_t i = 0; i < served; ++i)
            connections[i]->serve(descriptors[2 + 2 * i].revents, descriptors[3 + 2 * i].revents, chunk, stopReplies);
        if (stopReplies > 0) {
            std::lock_guard<std::mutex> lock(stopRepliesLock);
            stopRepliesWritten += stopReplies;
            stopRepliesWrittenChanged.notify_all();
        }

        auto closed = std::remove_if(connections.begin(), connections.end(), [](Connection *c) {
            if (!c->closed())
                return false;
            delete c;
            return true;
        });
        connections.erase(closed, connections.end());
    }

    for (Connection *c : connections)
        delete c;
    closeDescriptor(listener);
}
