// The control endpoint's liveness, from outside: what other connections do (send large
// requests at once, die in the middle of one, send PINGs and never read, never finish their
// handshake, only connect, speak another protocol) never keeps a runner that sends a legal
// request from its reply, and a connection that is gone gives back what it held.
//
// Every scenario runs against two targets in the same test: a reply socket of the socket
// library's own (qel_test_reply_socket, the reference) and the program (the test composition
// under its runner, or the composition's own program where an image is needed). The rule is
// the socket library's: whatever the reference answers, the program answers. The reference
// runs first, so that a scenario that is wrong shows as the reference's failure; the
// program's memory, descriptors and log are checked beside its answers.

#include "tools/runner/QelFrameSession.h"
#include "tools/runner/QelRunner.h"
#include "base/QelTelemetry.h"
#include "tests/runtime/composition/QelTestControlSocket.h"
#include "tests/runtime/composition/QelTestProcess.h"
#include "tests/support/QelResidentMemory.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelZmtpByHand.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using qel::runner::FrameSession;
using qel::runner::Message;
using qel::runner::Part;
using qel::runner::Runner;
namespace zmtp = qeltest::zmtp;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A request's number frame, which outlives the sends that do not copy their frames.
const std::string &numberFrame(int32_t number)
{
    static const std::string frames[] = {
        Part::integer(0).bytes,  Part::integer(9).bytes,  Part::integer(15).bytes,
        Part::integer(16).bytes, Part::integer(17).bytes,
    };
    for (const std::string &frame : frames)
        if (Part::integer(number).bytes == frame)
            return frame;
    throw std::logic_error("no frame for request " + std::to_string(number));
}

// The frames as "#16 1024B": a 4-byte frame as the number it holds, any other as its size;
// short enough for a failure message.
std::string describe(const std::vector<std::string> &frames)
{
    if (frames.empty())
        return "no reply";
    std::string text;
    for (const std::string &frame : frames) {
        if (!text.empty())
            text += ' ';
        int32_t number;
        if (frame.size() == 4) {
            memcpy(&number, frame.data(), 4);
            text += '#';
            text += std::to_string(number);
        } else {
            text += std::to_string(frame.size());
            text += 'B';
        }
    }
    return text;
}

// The program log's lines.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A log line's message: what follows the place ("[time] file:line function()  message").
std::string messageOf(const std::string &line)
{
    size_t at = line.find(")  ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

// A log line's time, the seconds since the program started.
double timeOf(const std::string &line)
{
    return line.size() > 1 && line[0] == '[' ? strtod(line.c_str() + 1, nullptr) : -1;
}

// ---------------------------------------------------------------------------------------
// The two targets.

enum class Kind { Reference, Program };

const char *nameOf(Kind kind)
{
    return kind == Kind::Reference ? "the reference (a reply socket of the socket library's)" : "the program";
}

Runner::Options testComposition()
{
    Runner::Options options;
    options.program = qelTestProgram("qel_test_composition");
    return options;
}

// The composition's own program, which renders.
Runner::Options realProgram()
{
    Runner::Options options;
    options.program = qelTestProgram("SorvanePnTvnm");
    return options;
}

// A target listening at its control endpoint: the reference in a private folder, or the
// program under a runner (which makes its own private endpoints). Both are answering when it
// is made.
class Target {
public:
    explicit Target(Kind kind, const Runner::Options &options = testComposition()) : kind(kind)
    {
        if (kind == Kind::Program) {
            program = std::make_unique<Runner>(options);
            if (!program->request(QelControlRequestGetPublishedInputPortNames))
                throw std::runtime_error("the program does not answer: " + program->silence());
            url = program->controlEndpoint();
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-reply-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        url = "ipc://" + folder + "/control";
        reference = std::make_unique<QelTestProcess>(
            std::vector<std::string>{qelTestProgram("qel_test_reply_socket"), url});
        if (!reference->waitForLine("bound")) {
            std::string err = reference->wait(1).err;
            reference.reset();
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            throw std::runtime_error("the reference did not bind " + url + ": " + err);
        }
    }
    ~Target()
    {
        program.reset();
        reference.reset();
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    const Kind kind;
    bool isProgram() const { return kind == Kind::Program; }
    const std::string &endpoint() const { return url; }
    Runner &runner() { return *program; }
    pid_t pid() const { return program ? program->pid() : -1; }
    std::string log() const { return program ? program->standardError() : std::string(); }

    // Stops it as a runner does (request 0), and checks that it ended with status 0.
    void stop();

private:
    std::unique_ptr<Runner> program;
    std::unique_ptr<QelTestProcess> reference;
    std::string folder;
    std::string url;
};

// The number of descriptors the process has open; -1 once it is gone.
int openDescriptors(pid_t pid)
{
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
}

// The number of descriptors the process has open once the number has stayed the same for
// 300 ms (at most 5 s): a program answers requests before its start has made all it keeps open
// (the watch of its runner's pipe is made last).
int settledDescriptors(pid_t pid)
{
    int count = openDescriptors(pid);
    for (auto since = Clock::now(), until = since + std::chrono::seconds(5);
         Clock::now() < until && Clock::now() - since < std::chrono::milliseconds(300);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int now = openDescriptors(pid);
        if (now != count) {
            count = now;
            since = Clock::now();
        }
    }
    return count;
}

// Request 9, the published input names: a request of a few bytes that every target answers.
bool answersASmallRequest(const std::string &endpoint, long milliseconds = 10000, int type = ZMQ_DEALER)
{
    ControlSocket control(endpoint, {type});
    const std::string &number = numberFrame(QelControlRequestGetPublishedInputPortNames);
    if (!control.send({number}))
        return false;
    std::vector<std::string> reply = control.receive(milliseconds);
    return !reply.empty() && reply[0] == number;
}

void Target::stop()
{
    if (program) {
        std::optional<Message> reply = program->request(QelControlRequestStopComposition,
                                                        {Part::integer(5), Part::boolean(false), Part::boolean(true)});
        EXPECT_TRUE(reply && reply->type == 0) << "the stop got no reply: " << program->silence();
        qel::runner::ProgramExit exit = program->wait();
        EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
        EXPECT_EQ(exit.status, 0) << "The program's log:\n" << log();
        return;
    }
    ControlSocket control(url, {ZMQ_REQ});
    const std::string &number = numberFrame(QelControlRequestStopComposition);
    ASSERT_TRUE(control.send({number}));
    EXPECT_EQ(control.receive(10000), std::vector<std::string>{number});
    QelTestProcessResult result = reference->wait(10);
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
}

// ---------------------------------------------------------------------------------------
// Connections written by hand (ZMTP below the socket library).

// A connection to the endpoint that does not block; -1 when it can't be made.
int connectRaw(const std::string &endpoint)
{
    return zmtp::connectTo(endpoint, SOCK_NONBLOCK);
}

// Writes the bytes until they are all gone, the deadline passes, `stop` is set or the peer
// closes (then `closed` is set); how many went.
size_t sendUntil(int connection, const char *data, size_t size, Clock::time_point deadline,
                 const std::atomic<bool> *stop = nullptr, bool *closed = nullptr)
{
    size_t sent = 0;
    while (sent < size && Clock::now() < deadline && !(stop && *stop)) {
        ssize_t written = send(connection, data + sent, size - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += (size_t)written;
        } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd item = {connection, POLLOUT, 0};
            poll(&item, 1, 10);
        } else {
            if (closed)
                *closed = true;
            break;
        }
    }
    return sent;
}

// A peer written by hand on a connection that does not block. Its handshake is a socket of
// the socket library's: the greeting, then READY once the target's greeting and READY have
// come. (A reply socket of the library's closes a peer whose READY and first frames come before
// it has sent its own READY: it takes the frames behind READY for more of the handshake.)
class HandPeer {
public:
    explicit HandPeer(int connection) : connection(connection) {}

    // The handshake of a socket of the type ("DEALER"); false when it does not end before the
    // deadline.
    bool handshake(const std::string &socketType, Clock::time_point deadline)
    {
        const std::string greeting = zmtp::greeting(3, "NULL");
        if (sendUntil(connection, greeting.data(), greeting.size(), deadline) != greeting.size() ||
            !fill(64, deadline))
            return false;
        buffer.erase(0, 64);
        std::optional<std::pair<uint8_t, std::string>> ready = frame(deadline);
        if (!ready || !(ready->first & zmtp::kCommand) || ready->second.compare(0, 6, "\5READY") != 0)
            return false;
        const std::string command = zmtp::command("READY", zmtp::property("Socket-Type", socketType));
        return sendUntil(connection, command.data(), command.size(), deadline) == command.size();
    }

    // The frames of the target's next message, its commands (PING, PONG) skipped; none when it
    // does not come whole before the deadline, or the target closes.
    std::optional<std::vector<std::string>> next(Clock::time_point deadline)
    {
        std::vector<std::string> frames;
        for (;;) {
            std::optional<std::pair<uint8_t, std::string>> next = frame(deadline);
            if (!next)
                return std::nullopt;
            if (next->first & zmtp::kCommand)
                continue;
            frames.push_back(std::move(next->second));
            if (!(next->first & zmtp::kMore))
                return frames;
        }
    }

private:
    // The next frame's flags and body.
    std::optional<std::pair<uint8_t, std::string>> frame(Clock::time_point deadline)
    {
        if (!fill(2, deadline))
            return std::nullopt;
        uint8_t flags = (uint8_t)buffer[0];
        size_t header = (flags & 2) ? 9 : 2;
        if (!fill(header, deadline))
            return std::nullopt;
        uint64_t size = 0;
        for (size_t i = 1; i < header; ++i)
            size = (size << 8) | (uint8_t)buffer[i];
        if (!fill(header + size, deadline))
            return std::nullopt;
        std::string body = buffer.substr(header, size);
        buffer.erase(0, header + size);
        return std::pair{flags, std::move(body)};
    }

    bool fill(size_t count, Clock::time_point deadline)
    {
        while (buffer.size() < count) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd item = {connection, POLLIN, 0};
            if (poll(&item, 1, (int)std::min(left, 100L)) <= 0)
                continue;
            char chunk[65536];
            ssize_t got = recv(connection, chunk, sizeof chunk, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (got > 0)
                buffer.append(chunk, (size_t)got);
        }
        return true;
    }

    int connection;
    std::string buffer;
};

// A connection to the endpoint written by hand, its handshake done; -1 (with a failure added)
// when it can't be made.
int handshaken(const std::string &endpoint, const char *what)
{
    int connection = connectRaw(endpoint);
    if (connection < 0) {
        ADD_FAILURE() << what << " could not connect: " << strerror(errno);
        return -1;
    }
    if (!HandPeer(connection).handshake("DEALER", Clock::now() + std::chrono::seconds(10))) {
        ADD_FAILURE() << what << ": the handshake did not end";
        close(connection);
        return -1;
    }
    return connection;
}

// The bytes the connection's peer has not read yet (what its socket buffer holds of ours).
int unreadBytes(int connection)
{
    int queued = -1;
    return ioctl(connection, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// A PING of ZMTP 3.1: time to live 0, no context.
const std::string ping = zmtp::command("PING", std::string(2, '\0'));

// ---------------------------------------------------------------------------------------
// Large requests: request 16 of two texts of 8 MiB - 1 KiB each, a name that is no published
// input and a value, inside every bound (16 MiB less 2 KiB, with the frames' costs); the
// program sets nothing, and both targets reply with the request's number alone.

const size_t kLargePart = QelControlPartMaximumSize - 1024;

const std::string &largeName()
{
    static const std::string name = std::string(kLargePart - 1, 'n') + '\0';
    return name;
}

const std::string &largeValue()
{
    static const std::string value = std::string(kLargePart - 1, 'v') + '\0';
    return value;
}

std::vector<std::string_view> largeRequest()
{
    return {numberFrame(QelControlRequestSetPublishedInputPortValue), largeName(), largeValue()};
}

// The same request written by hand, behind a dealer's delimiter.
const std::string &largeRequestByHand()
{
    static const std::string bytes =
        zmtp::frame("", zmtp::kMore) +
        zmtp::frame(numberFrame(QelControlRequestSetPublishedInputPortValue), zmtp::kMore) +
        zmtp::frame(largeName(), zmtp::kMore) + zmtp::frame(largeValue(), 0);
    return bytes;
}

// How long a live runner waits for its reply: generous, since the expected time is a few seconds
// for all of them on a machine with two loaded cores.
constexpr long kLargeReplyMilliseconds = 30000;

struct CrowdCase {
    int live;     // libzmq dealers, each sending one large request at once
    int dying;    // connections written by hand that send 12 MiB of it at the same moment, and close
    bool pinger;  // a connection that sends PINGs all along and never reads
};

std::string crowdName(const testing::TestParamInfo<CrowdCase> &info)
{
    std::string name = "Live" + std::to_string(info.param.live);
    if (info.param.dying)
        name += "Dying" + std::to_string(info.param.dying);
    if (info.param.pinger)
        name += "AndAPingerThatNeverReads";
    return name;
}

void PrintTo(const CrowdCase &c, std::ostream *out)
{
    *out << crowdName(testing::TestParamInfo<CrowdCase>(c, 0));
}

class ControlLivenessCrowd : public testing::TestWithParam<CrowdCase> {};

struct CrowdResult {
    std::vector<std::vector<std::string>> replies;  // each live runner's
    double secondsToAnswerAll = 0;                  // from the moment they sent to the last reply
    Clock::time_point allClosed;                    // when the last connection of the scenario closed
    std::vector<size_t> dyingSent;                  // what each dying runner sent before it closed
    size_t pingsSent = 0;
    double secondsPingedFirst = 0;                  // before the others sent
    bool pingerClosed = false;                      // by the target
};

CrowdResult runCrowd(const std::string &endpoint, const CrowdCase &c)
{
    CrowdResult result;
    result.replies.resize((size_t)c.live);
    std::vector<std::unique_ptr<ControlSocket>> live;
    for (int i = 0; i < c.live; ++i)
        live.push_back(std::make_unique<ControlSocket>(endpoint));
    std::vector<int> dying;
    for (int i = 0; i < c.dying; ++i)
        dying.push_back(handshaken(endpoint, "a dying runner"));
    int pinger = c.pinger ? handshaken(endpoint, "the pinger") : -1;

    result.dyingSent.resize((size_t)c.dying);
    std::latch go(1);
    Clock::time_point sent;
    std::vector<double> answeredAfter((size_t)c.live, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.live; ++i)
        threads.emplace_back([&, i] {
            go.wait();
            if (!live[i]->sendConst(largeRequest()))
                return;
            result.replies[i] = live[i]->receive(kLargeReplyMilliseconds);
            answeredAfter[i] = secondsSince(sent);
        });
    const std::string &bytes = largeRequestByHand();
    const size_t dyingSize = 12 * 1024 * 1024;
    for (int i = 0; i < c.dying; ++i)
        threads.emplace_back([&, i] {
            go.wait();
            // Dies mid-message: after 12 MiB of its 16, or after a second if it can't send that.
            result.dyingSent[i] = sendUntil(dying[i], bytes.data(), dyingSize, Clock::now() + std::chrono::seconds(1));
            close(dying[i]);
        });
    std::atomic<bool> stopPinging = false;
    std::atomic<size_t> pingsSent = 0;
    std::atomic<bool> pingerClosed = false;
    std::thread pinging;
    if (pinger >= 0)
        pinging = std::thread([&] {
            std::string pings;
            while (pings.size() + ping.size() <= 65536)
                pings += ping;
            size_t at = 0;  // the PINGs go out back to back, a write taking what the socket takes
            for (bool closed = false; !stopPinging && !closed;) {
                size_t went = sendUntil(pinger, pings.data() + at, pings.size() - at,
                                        Clock::now() + std::chrono::milliseconds(50), &stopPinging, &closed);
                at = (at + went) % pings.size();
                pingsSent += went;
                pingerClosed = closed;
            }
        });
    // The PINGs go first, until the target takes no more of them for a while (it holds back
    // what it can't answer), 64 MiB of them have gone, or the target closed the connection.
    if (pinger >= 0) {
        size_t last = 0;
        auto moved = Clock::now(), first = moved;
        for (auto until = Clock::now() + std::chrono::seconds(3);
             Clock::now() < until && pingsSent < 64 * 1024 * 1024 && !pingerClosed &&
             Clock::now() - moved < std::chrono::milliseconds(300);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (pingsSent != last) {
                last = pingsSent;
                moved = Clock::now();
            }
        }
        result.secondsPingedFirst = secondsSince(first);
    }

    sent = Clock::now();
    go.count_down();
    for (std::thread &thread : threads)
        thread.join();
    for (double seconds : answeredAfter)
        result.secondsToAnswerAll = std::max(result.secondsToAnswerAll, seconds);
    stopPinging = true;
    if (pinging.joinable())
        pinging.join();
    result.pingsSent = pingsSent;
    result.pingerClosed = pingerClosed;
    if (pinger >= 0)
        close(pinger);
    live.clear();
    result.allClosed = Clock::now();
    return result;
}

}  // namespace

// N runners that send one large request each at the same moment (beside runners that die in
// the middle of one, or one that sends PINGs and never reads its PONGs) are all answered; once
// they have all closed the program is back to the descriptors it had before them within a
// second, its peak grew by no more than what all connections may hold together, and a large
// request after them is answered too.
TEST_P(ControlLivenessCrowd, EveryLiveRunnerIsAnsweredAndAllIsGivenBack)
{
    const CrowdCase c = GetParam();
    const std::string expected = describe({numberFrame(QelControlRequestSetPublishedInputPortValue)});
    for (Kind kind : {Kind::Reference, Kind::Program}) {
        SCOPED_TRACE(nameOf(kind));
        Target target(kind);
        int descriptorsBefore = target.isProgram() ? settledDescriptors(target.pid()) : 0;
        long residentBefore = target.isProgram() ? qeltest::residentKilobytes(target.pid()) : 0;

        CrowdResult result = runCrowd(target.endpoint(), c);
        int answered = 0;
        for (int i = 0; i < c.live; ++i) {
            EXPECT_EQ(describe(result.replies[i]), expected) << "live runner " << i;
            answered += describe(result.replies[i]) == expected;
        }
        EXPECT_EQ(answered, c.live) << answered << " of " << c.live << " live runners answered";
        std::string prefix = target.isProgram() ? "" : "reference";
        RecordProperty(prefix + "answered", std::to_string(answered) + " of " + std::to_string(c.live));
        if (c.dying) {
            auto [least, most] = std::minmax_element(result.dyingSent.begin(), result.dyingSent.end());
            RecordProperty(prefix + "dyingSentKilobytes",
                           std::to_string(*least / 1024) + " to " + std::to_string(*most / 1024));
        }
        if (c.pinger) {
            RecordProperty(prefix + "pingKilobytesSent", std::to_string(result.pingsSent / 1024));
            RecordProperty(prefix + "secondsPingedFirst", std::to_string(result.secondsPingedFirst));
            RecordProperty(prefix + "pingerClosed", result.pingerClosed ? "yes" : "no");
        }
        if (answered == c.live)
            RecordProperty(prefix + "secondsToAnswerAll", std::to_string(result.secondsToAnswerAll));

        if (target.isProgram()) {
            // Every connection of the scenario has closed: its descriptors come back at once.
            const double within = qeltest::kSanitized ? 3 : 1;
            int descriptors = openDescriptors(target.pid());
            while (descriptors != descriptorsBefore && secondsSince(result.allClosed) < within) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                descriptors = openDescriptors(target.pid());
            }
            EXPECT_EQ(descriptors, descriptorsBefore)
                << "the program held " << descriptors - descriptorsBefore << " more descriptors " << within
                << " s after the connections closed";
            long grown = qeltest::peakResidentKilobytes(target.pid()) - residentBefore;
            RecordProperty("peakGrowthKilobytes", std::to_string(grown));
            if (!qeltest::kSanitized) {  // the sanitizers' own memory grows with what the program touches
                EXPECT_LT(grown, 160 * 1024L) << "the program's peak grew by " << grown << " kB";
            }
        }

        // What the scenario held is free again: a large request is answered.
        ControlSocket after(target.endpoint());
        ASSERT_TRUE(after.sendConst(largeRequest()));
        EXPECT_EQ(describe(after.receive(kLargeReplyMilliseconds)), expected) << "a large request after the scenario";
        target.stop();
        if (kind == Kind::Reference) {
            ASSERT_FALSE(HasFailure()) << "the reference failed: the scenario itself is wrong";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ControlLivenessCrowd,
                         testing::Values(CrowdCase{1, 0, false}, CrowdCase{2, 0, false}, CrowdCase{5, 0, false},
                                         CrowdCase{8, 0, false}, CrowdCase{16, 0, false}, CrowdCase{1, 6, false},
                                         CrowdCase{5, 3, false}, CrowdCase{8, 4, false}, CrowdCase{2, 0, true}),
                         crowdName);

namespace {

struct HeartbeatCase {
    int interval;  // ZMQ_HEARTBEAT_IVL, ms
    int timeout;   // ZMQ_HEARTBEAT_TIMEOUT, ms
    int behind;    // requests 17 sent right behind the slow one
};

std::string heartbeatName(const testing::TestParamInfo<HeartbeatCase> &info)
{
    return "Every" + std::to_string(info.param.interval) + "msTimeout" + std::to_string(info.param.timeout) + "ms" +
           std::to_string(info.param.behind) + "Behind";
}

void PrintTo(const HeartbeatCase &c, std::ostream *out)
{
    *out << heartbeatName(testing::TestParamInfo<HeartbeatCase>(c, 0));
}

class ControlLivenessHeartbeats : public testing::TestWithParam<HeartbeatCase> {};

}  // namespace

// A dealer with heartbeats that sends, at once after it connects, a request that holds the
// control queue for 300 ms and requests right behind it: every reply comes, in order, and its
// connection is never dropped for a heartbeat that went unanswered.
TEST_P(ControlLivenessHeartbeats, RequestsBehindASlowReplyLoseNoReply)
{
    const HeartbeatCase c = GetParam();
    const std::string count = Part::integer(1).bytes, sleep = Part::text("sleep:300").bytes;
    const std::string plain = Part::boolean(false).bytes, time = Part::text("time").bytes;
    const std::string &fire = numberFrame(QelControlRequestFirePublishedInputPortEvent);
    const std::string &get = numberFrame(QelControlRequestGetPublishedInputPortValue);
    for (Kind kind : {Kind::Reference, Kind::Program}) {
        SCOPED_TRACE(nameOf(kind));
        Target target(kind);
        ControlSocket control(target.endpoint(), {ZMQ_DEALER, c.interval, c.timeout});
        ASSERT_TRUE(control.send({fire, count, sleep}));
        for (int i = 0; i < c.behind; ++i)
            ASSERT_TRUE(control.send({get, plain, time}));
        std::vector<std::string> numbers;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((int)numbers.size() < 1 + c.behind && Clock::now() < deadline) {
            std::vector<std::string> reply = control.receive(100);
            if (!reply.empty())
                numbers.push_back(reply[0]);
        }
        std::vector<std::string> expected(1, fire);
        expected.resize(1 + (size_t)c.behind, get);
        EXPECT_EQ(numbers.size(), expected.size()) << numbers.size() << " of " << expected.size() << " replies";
        EXPECT_EQ(describe(numbers), describe(expected));
        EXPECT_EQ(control.disconnects(), 0) << "the runner's connection was dropped";
        target.stop();
        if (kind == Kind::Reference) {
            ASSERT_FALSE(HasFailure()) << "the reference failed: the scenario itself is wrong";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ControlLivenessHeartbeats,
                         testing::Values(HeartbeatCase{100, 150, 1}, HeartbeatCase{100, 150, 20},
                                         HeartbeatCase{10, 30, 1}, HeartbeatCase{10, 30, 20}),
                         heartbeatName);

// Connections that never finish their handshake (one sends nothing, one its greeting alone,
// one its greeting and half of its READY) are closed after the socket library's handshake
// interval (ZMQ_HANDSHAKE_IVL, 30 s by default): not long before it, and soon after. Both
// targets' connections are made at once, so that the wait is had once.
TEST(ControlLiveness, UnfinishedHandshakesAreClosedAfterThirtySeconds)
{
    Target reference(Kind::Reference);
    Target program(Kind::Program);
    const std::string greeting = zmtp::greeting(3, "NULL");
    const std::string ready = zmtp::command("READY", zmtp::property("Socket-Type", "DEALER"));
    const struct {
        const char *tag;
        const char *what;
        std::string bytes;
    } sends[] = {
        {"Nothing", "a connection that sends nothing", ""},
        {"Greeting", "a connection that sends its greeting alone", greeting},
        {"HalfReady", "a connection that sends its greeting and half of its READY",
         greeting + ready.substr(0, ready.size() / 2)},
    };
    struct Pending {
        Target *target;
        const char *tag;
        const char *what;
        int connection;
        Clock::time_point opened;
        std::optional<double> closedAfter;
    };
    std::vector<Pending> pending;
    for (Target *target : {&reference, &program})
        for (const auto &unfinished : sends) {
            const std::string &bytes = unfinished.bytes;
            int connection = connectRaw(target->endpoint());
            ASSERT_GE(connection, 0) << strerror(errno);
            Clock::time_point opened = Clock::now();
            ASSERT_EQ(sendUntil(connection, bytes.data(), bytes.size(), opened + std::chrono::seconds(5)), bytes.size());
            pending.push_back({target, unfinished.tag, unfinished.what, connection, opened, std::nullopt});
        }

    // What each target sends (its greeting) is read and dropped; the end of the file, or a
    // reset, is the close.
    auto deadline = Clock::now() + std::chrono::seconds(35);
    for (size_t open = pending.size(); open > 0 && Clock::now() < deadline;) {
        std::vector<pollfd> items;
        std::vector<Pending *> of;
        for (Pending &p : pending)
            if (!p.closedAfter) {
                items.push_back({p.connection, POLLIN, 0});
                of.push_back(&p);
            }
        if (poll(items.data(), items.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < items.size(); ++i) {
            if (!items[i].revents)
                continue;
            char chunk[4096];
            ssize_t got = recv(items[i].fd, chunk, sizeof chunk, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                of[i]->closedAfter = secondsSince(of[i]->opened);
                close(of[i]->connection);
                --open;
            }
        }
    }

    for (Target *target : {&reference, &program}) {
        SCOPED_TRACE(nameOf(target->kind));
        for (Pending &p : pending) {
            if (p.target != target)
                continue;
            if (!p.closedAfter) {
                ADD_FAILURE() << p.what << " was still open after 35 s";
                close(p.connection);
                continue;
            }
            EXPECT_GE(*p.closedAfter, 29.0) << p.what << " was closed after " << *p.closedAfter << " s";
            EXPECT_LE(*p.closedAfter, 33.0) << p.what << " was closed after " << *p.closedAfter << " s";
            RecordProperty(std::string(target->isProgram() ? "" : "reference") + "closedAfterSeconds" + p.tag,
                           std::to_string(*p.closedAfter));
        }
        EXPECT_TRUE(answersASmallRequest(target->endpoint()));
        target->stop();
        if (!target->isProgram()) {
            ASSERT_FALSE(HasFailure()) << "the reference failed: the scenario itself is wrong";
        }
    }
}

namespace {

// This process's soft limit on open files, set for a scope and put back at its end.
class OpenFilesLimit {
public:
    OpenFilesLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~OpenFilesLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    rlim_t hard() const { return saved.rlim_max; }
    bool set(rlim_t soft)
    {
        rlimit limit = saved;
        limit.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }

private:
    rlimit saved;
};

// One frame through the published inputs: set, fire, the published output, and request 18's
// interprocess form of the image ({"ioSurface":...}); else what came in its place.
std::string frame(FrameSession &session, const FrameSession::Inputs &inputs)
{
    if (!session.set(inputs) || !session.fire())
        return "no reply to the set or the fire";
    std::optional<std::string> summary = session.waitForOutput();
    if (!summary)
        return "no published output";
    std::optional<std::string> image = session.readOutput();
    if (!image)
        return "no reply to request 18";
    return *image + " (summary " + *summary + ")";
}

bool isImage(const std::string &frame)
{
    return frame.rfind("{\"ioSurface\":", 0) == 0;
}

// Connections of this process's, closed at the end of the scope.
struct Connections {
    std::vector<int> open;
    ~Connections()
    {
        for (int connection : open)
            close(connection);
    }
};

}  // namespace

// 1,100 connections that connect and send nothing, to a program whose limit on open files is
// 1024: a new runner is answered within 10 s, and the runner that started the program still
// gets a frame (its image, drawn on a surface that takes descriptors of the program's). The
// reference, with this process's raised limit, answers the new runner.
TEST(ControlLiveness, ARunnerIsAnsweredWhileManyConnectionsOnlyConnect)
{
    const int connections = 1100;
    OpenFilesLimit limit;
    if (limit.hard() < 1300)
        GTEST_SKIP() << "the hard limit on open files (" << limit.hard() << ") is below 1300";
    const rlim_t raised = std::min<rlim_t>(limit.hard(), 4096);
    ASSERT_TRUE(limit.set(raised)) << strerror(errno);

    for (Kind kind : {Kind::Reference, Kind::Program}) {
        SCOPED_TRACE(nameOf(kind));
        std::unique_ptr<Target> target;
        std::unique_ptr<FrameSession> session;
        if (kind == Kind::Program) {
            // The program inherits the limit at its start, and keeps it (its hard limit too).
            ASSERT_TRUE(limit.set(1024)) << strerror(errno);
            target = std::make_unique<Target>(kind, realProgram());
            ASSERT_TRUE(limit.set(raised)) << strerror(errno);
            const rlimit pinned = {1024, 1024};
            ASSERT_EQ(prlimit(target->pid(), RLIMIT_NOFILE, &pinned, nullptr), 0) << strerror(errno);
            // Subscribed (and the heartbeat slowed), and a first frame drawn (the GL context and
            // the surfaces' pool made), before the connections come.
            session = std::make_unique<FrameSession>(target->runner());
            std::string image = frame(*session, {64, 48, 1.0});
            ASSERT_TRUE(isImage(image)) << "the first frame: " << image;
        } else {
            target = std::make_unique<Target>(kind);
        }

        // Each connects, waiting while the listening socket's queue is full.
        Connections made;
        std::vector<int> &open = made.open;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while ((int)open.size() < connections && Clock::now() < deadline) {
            int connection = connectRaw(target->endpoint());
            if (connection >= 0)
                open.push_back(connection);
            else if (errno == EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                break;
        }
        EXPECT_EQ((int)open.size(), connections) << "connections made: " << strerror(errno);
        RecordProperty(std::string(target->isProgram() ? "" : "reference") + "connectionsMade",
                       std::to_string(open.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        auto asked = Clock::now();
        EXPECT_TRUE(answersASmallRequest(target->endpoint(), 10000, ZMQ_REQ))
            << "a new runner got no reply in 10 s with " << open.size() << " connections open";
        RecordProperty(std::string(target->isProgram() ? "" : "reference") + "newRunnerSeconds",
                       std::to_string(secondsSince(asked)));

        if (target->isProgram()) {
            std::string image = frame(*session, {300, 256, 2.0});
            EXPECT_TRUE(isImage(image)) << "the frame with the connections open: " << image;
            // The program's own work took every descriptor it needed.
            for (const std::string &line : linesOf(target->log()))
                EXPECT_EQ(line.find("Too many open files"), std::string::npos) << line;
            if (HasFailure())
                std::cerr << "The program's log:\n" << target->log().substr(0, 8000);
        }
        for (int connection : open)
            close(connection);
        open.clear();
        EXPECT_TRUE(answersASmallRequest(target->endpoint()));
        session.reset();
        target->stop();
        if (kind == Kind::Reference) {
            ASSERT_FALSE(HasFailure()) << "the reference failed: the scenario itself is wrong";
        }
    }
}

// A message inside the bound of many parts just over 16 KiB each (1000 parts of 16 KiB + 1
// byte), sent but for its last byte, holds no more than it counts against the bound (each frame
// its size and 64 bytes) and a little; its last byte brings the reply, and the memory goes back.
TEST(ControlLiveness, AMessageOfManyPartsJustOver16KiBHoldsWhatItCounts)
{
    const int parts = 1000;
    const std::string part = std::string(16 * 1024, 'p') + '\0';  // a text, 16 KiB + 1 byte with its NUL
    const std::string &number = numberFrame(QelControlRequestSetPublishedInputPortValue);
    std::string message = zmtp::frame("", zmtp::kMore) + zmtp::frame(number, zmtp::kMore);
    for (int i = 0; i < parts; ++i)
        message += zmtp::frame(part, i + 1 < parts ? zmtp::kMore : 0);
    const size_t counted = (number.size() + QelControlFrameCost) + parts * (part.size() + QelControlFrameCost);
    ASSERT_LT(counted, QelControlMessageMaximumSize);

    for (Kind kind : {Kind::Reference, Kind::Program}) {
        SCOPED_TRACE(nameOf(kind));
        Target target(kind);
        long before = target.isProgram() ? qeltest::residentKilobytes(target.pid()) : 0;
        int connection = connectRaw(target.endpoint());
        ASSERT_GE(connection, 0) << strerror(errno);
        HandPeer peer(connection);
        auto deadline = Clock::now() + std::chrono::seconds(20);
        ASSERT_TRUE(peer.handshake("DEALER", deadline));
        ASSERT_EQ(sendUntil(connection, message.data(), message.size() - 1, deadline), message.size() - 1);
        // Until the target has read all of it.
        while (unreadBytes(connection) > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(unreadBytes(connection), 0) << "the target did not read the message up to its last byte";

        if (target.isProgram()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            long grown = qeltest::residentKilobytes(target.pid()) - before;
            RecordProperty("heldKilobytes", std::to_string(grown));
            RecordProperty("countedKilobytes", std::to_string(counted / 1024));
            if (!qeltest::kSanitized) {
                EXPECT_LE(grown, (long)(counted / 1024) + 1536)
                    << "the program holds " << grown << " kB for a message that counts " << counted / 1024 << " kB";
            }
        }

        ASSERT_EQ(sendUntil(connection, &message.back(), 1, Clock::now() + std::chrono::seconds(5)), 1u);
        std::optional<std::vector<std::string>> reply = peer.next(Clock::now() + std::chrono::seconds(10));
        EXPECT_TRUE(reply && *reply == (std::vector<std::string>{"", number}))
            << (reply ? describe(*reply) : std::string("no reply"));
        close(connection);

        if (target.isProgram() && !qeltest::kSanitized) {
            long back = qeltest::residentKilobytes(target.pid()) - before;
            for (auto until = Clock::now() + std::chrono::seconds(2); back > 4096 && Clock::now() < until;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                back = qeltest::residentKilobytes(target.pid()) - before;
            }
            EXPECT_LE(back, 4096) << "the program still holds " << back << " kB after the reply";
        }
        EXPECT_TRUE(answersASmallRequest(target.endpoint()));
        target.stop();
        if (kind == Kind::Reference) {
            ASSERT_FALSE(HasFailure()) << "the reference failed: the scenario itself is wrong";
        }
    }
}

// 10,000 connections in quick succession that speak no ZeroMQ and close: the log grows by a
// few lines, not 10,000: the first is the warning of one such connection, as before, and a
// count of the like ones follows within about five seconds; every connection is counted once.
// A runner is answered after the flood.
TEST(ControlLiveness, AFloodOfBadConnectionsCostsTheLogAFewLines)
{
    const int flood = 10000;
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    const std::string warning = "Warning: A connection to the composition's control endpoint did not speak the ZeroMQ "
                                "protocol the composition takes (ZMTP 3 or later); it was closed.";
    const std::regex countLine("Warning: ([0-9]+) more connections to the composition's control endpoint were "
                               "closed in the last 5 seconds");
    for (Kind kind : {Kind::Reference, Kind::Program}) {
        SCOPED_TRACE(nameOf(kind));
        Target target(kind);
        size_t logged = linesOf(target.log()).size();

        // Each sends its bytes and ends its side, then waits for the target to close the
        // connection (64 wait at a time): so the target reads the bytes of each, whatever it does
        // first, and none is taken for a runner that only closed its connection.
        auto started = Clock::now();
        int made = 0;
        std::vector<int> waiting;
        for (auto deadline = started + std::chrono::seconds(120);
             (made < flood || !waiting.empty()) && Clock::now() < deadline;) {
            while (made < flood && waiting.size() < 64) {
                int connection = connectRaw(target.endpoint());
                if (connection < 0) {
                    ASSERT_EQ(errno, EAGAIN) << strerror(errno);  // the listening socket's queue is full
                    break;
                }
                send(connection, request, sizeof request - 1, MSG_NOSIGNAL);
                shutdown(connection, SHUT_WR);
                waiting.push_back(connection);
                ++made;
            }
            std::vector<pollfd> items;
            for (int connection : waiting)
                items.push_back({connection, POLLIN, 0});
            poll(items.data(), items.size(), 10);
            waiting.clear();
            for (const pollfd &item : items) {
                char chunk[4096];
                ssize_t got = item.revents ? recv(item.fd, chunk, sizeof chunk, 0) : -1;
                while (got > 0)
                    got = recv(item.fd, chunk, sizeof chunk, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR && item.revents))
                    close(item.fd);
                else
                    waiting.push_back(item.fd);
            }
        }
        for (int connection : waiting)
            close(connection);
        EXPECT_TRUE(waiting.empty()) << waiting.size() << " connections were still open after 120 s";
        ASSERT_EQ(made, flood);
        RecordProperty(std::string(target.isProgram() ? "" : "reference") + "floodSeconds",
                       std::to_string(secondsSince(started)));

        if (target.isProgram()) {
            // Until every connection is accounted for, or well past the count's five seconds.
            std::vector<std::string> lines;
            long full = 0, counted = 0;
            std::optional<double> firstFull, firstCount;
            for (auto until = Clock::now() + std::chrono::seconds(qeltest::kSanitized ? 30 : 12);;) {
                std::vector<std::string> all = linesOf(target.log());
                lines.assign(all.begin() + (long)std::min(logged, all.size()), all.end());
                full = counted = 0;
                firstFull = firstCount = std::nullopt;
                for (const std::string &line : lines) {
                    std::string message = messageOf(line);
                    std::smatch match;
                    if (message == warning) {
                        ++full;
                        if (!firstFull)
                            firstFull = timeOf(line);
                    } else if (std::regex_search(message, match, countLine)) {
                        counted += std::stol(match[1]);
                        if (!firstCount)
                            firstCount = timeOf(line);
                    }
                }
                if (full + counted >= flood || Clock::now() > until)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            RecordProperty("logLines", std::to_string(lines.size()));
            EXPECT_LE(lines.size(), 10u) << "the flood logged " << lines.size() << " lines; the first: "
                                         << (lines.empty() ? std::string("none") : lines.front());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(messageOf(lines.front()), warning) << lines.front();
            EXPECT_TRUE(firstCount) << "no count of the like connections came";
            if (firstFull && firstCount) {
                EXPECT_LE(*firstCount - *firstFull, 6.0) << "the count came " << *firstCount - *firstFull
                                                         << " s after the first warning";
            }
            EXPECT_EQ(full + counted, flood) << full << " warnings and " << counted << " counted";
        }
        EXPECT_TRUE(answersASmallRequest(target.endpoint()));
        target.stop();
        if (kind == Kind::Reference) {
            ASSERT_FALSE(HasFailure()) << "the reference failed: the scenario itself is wrong";
        }
    }
}
