#include "tools/runner/QelRunner.h"

#include "base/QelTelemetry.hh"
#include "platform/surface/QelIoSurfaceObject.hh"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <zmq.h>

namespace qel::runner {

namespace {

void setLingerZero(void *socket)
{
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    // The program binds its endpoints a moment after it starts: try again soon.
    int reconnect = 5;
    zmq_setsockopt(socket, ZMQ_RECONNECT_IVL, &reconnect, sizeof reconnect);
}

// The runner's sockets only send single frames (subscriptions) or small requests, so a
// close without linger never finds one of them in the middle of a message.
void closeSocket(void *&socket)
{
    if (!socket)
        return;
    setLingerZero(socket);
    zmq_close(socket);
    socket = nullptr;
}

// The client's own framing, apart from the library's on purpose: a fault in the library's
// framing can't hide behind the same fault here. Every call that a signal handler may
// interrupt (EINTR: a signal such as SIGCHLD, caught without SA_RESTART) is made again, so
// that a signal drops no frame and fails no request.

// One frame, sent again when a signal interrupts the send.
bool sendFrame(void *socket, const std::string &frame, int flags)
{
    int sent;
    do
        sent = zmq_send(socket, frame.data(), frame.size(), flags);
    while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

// The empty delimiter, as a request socket would put it (the reply socket strips it and puts
// it before its reply), then the frames.
bool sendMessage(void *socket, const std::vector<std::string> &frames)
{
    if (!sendFrame(socket, std::string(), frames.empty() ? 0 : ZMQ_SNDMORE))
        return false;
    for (size_t i = 0; i < frames.size(); ++i)
        if (!sendFrame(socket, frames[i], i + 1 < frames.size() ? ZMQ_SNDMORE : 0))
            return false;
    return true;
}

// Every frame of the next message: false when none waits (flags ZMQ_DONTWAIT; errno EAGAIN)
// or the socket fails. The frames after the first come with it, so only the first can be
// missing.
bool receiveFrames(void *socket, int flags, std::vector<std::string> &frames)
{
    frames.clear();
    for (bool more = true; more;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        int received;
        do
            received = zmq_msg_recv(&frame, socket, frames.empty() ? flags : 0);
        while (received < 0 && errno == EINTR);
        if (received < 0) {
            int error = errno;
            zmq_msg_close(&frame);
            errno = error;
            return false;
        }
        frames.emplace_back(static_cast<const char *>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        more = zmq_msg_more(&frame);
        zmq_msg_close(&frame);
    }
    return true;
}

// A message from its frames, from `first` on: a 4-byte type (0 for a frame of another size),
// then the parts.
Message toMessage(std::vector<std::string> &frames, size_t first)
{
    Message message;
    if (frames.size() > first && frames[first].size() == sizeof message.type)
        memcpy(&message.type, frames[first].data(), sizeof message.type);
    for (size_t i = first + 1; i < frames.size(); ++i)
        message.parts.push_back(Part::raw(std::move(frames[i])));
    return message;
}

// zmq_poll, made again for the time left when a signal interrupts it; its result.
int pollFor(zmq_pollitem_t *items, int count, long milliseconds)
{
    double deadline = monotonicSeconds() + milliseconds / 1000.0;
    for (;;) {
        int result = zmq_poll(items, count, milliseconds);
        if (result >= 0 || errno != EINTR)
            return result;
        milliseconds = std::max(0L, (long)ceil((deadline - monotonicSeconds()) * 1000));
    }
}

std::string typeFrame(int32_t type)
{
    return std::string(reinterpret_cast<const char *>(&type), sizeof type);
}

}  // namespace

Part Part::integer(int32_t value)
{
    return {typeFrame(value)};
}

std::optional<std::string> Part::asText() const
{
    if (bytes.empty() || bytes.back() != '\0')
        return std::nullopt;
    return bytes.substr(0, bytes.size() - 1);
}

int32_t Part::asInt() const
{
    int32_t value = 0;
    if (bytes.size() == sizeof value)
        memcpy(&value, bytes.data(), sizeof value);
    return value;
}

bool Part::asBool() const
{
    return bytes.size() == 1 && bytes[0] != 0;
}

uint64_t Part::asUInt64() const
{
    uint64_t value = 0;
    if (bytes.size() == sizeof value)
        memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::vector<std::string> Message::texts() const
{
    std::vector<std::string> result;
    for (const Part &part : parts)
        result.push_back(part.asText().value_or(""));
    return result;
}

std::string Runner::startProblem(const Options &options)
{
    std::filesystem::path temporary = std::filesystem::temp_directory_path();
    // The program can't bind a socket whose path is longer than sun_path holds.
    size_t longest = (temporary / (kFolderPrefix + std::string("XXXXXX")) / "telemetry").string().size();
    if ((options.controlEndpoint.empty() || options.telemetryEndpoint.empty()) && longest > kLongestSocketPath)
        return "the temporary folder " + temporary.string() +
               " (TMPDIR) is too long for the runner's sockets: their paths would take " + std::to_string(longest) +
               " bytes, and at most " + std::to_string(kLongestSocketPath) + " fit; set TMPDIR to a shorter folder";
    // Checked before libzmq opens anything: it ends the process when it runs out of
    // descriptors of its own, and the program inherits the limit and the descriptors taken.
    // The free numbers are counted (up to as many as are needed), not the limit alone: a
    // process may have inherited many descriptors below it.
    rlimit limit;
    size_t needed = options.leastFreeDescriptors, free = 0;
    if (needed == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "";
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd <= (rlim_t)INT_MAX && free < needed; ++fd)
        if (fcntl((int)fd, F_GETFD) < 0 && errno == EBADF)
            ++free;
    if (free < needed)
        return "too few descriptors are free below the limit on open files (ulimit -n, " +
               std::to_string(limit.rlim_cur) + "): " + std::to_string(free) +
               ", and the runner and the program it starts need " + std::to_string(needed);
    return "";
}

Runner::Runner(Options options) : capture(options.captureOutput), cancel(options.cancelDescriptor)
{
    std::string problem = startProblem(options);
    if (!problem.empty())
        throw std::runtime_error(problem);
    std::filesystem::path temporary = std::filesystem::temp_directory_path();
    std::string pattern = (temporary / (kFolderPrefix + std::string("XXXXXX"))).string();
    removeLeftoverFolders(temporary);
    if (!mkdtemp(pattern.data()))  // made for this user alone (mode 0700)
        throw std::runtime_error(std::string("Couldn't make the runner's folder: ") + strerror(errno));
    directory = pattern;
    // A start that fails on the way takes along all it made: the folder with its lock, the
    // messaging context and its socket, the runner pipe.
    try {
        start(options);
    } catch (...) {
        release();
        throw;
    }
}

void Runner::start(const Options &options)
{
    // Held while this runner lives: the next runner removes the folder of one that is gone. It
    // is locked before it takes its name, so that no runner finds it unlocked meanwhile.
    std::string lockPath = directory + "/" + kLockName, unnamed = directory + "/" + kUnnamedLockName;
    lockDescriptor = open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lockDescriptor < 0 || flock(lockDescriptor, LOCK_EX | LOCK_NB) != 0 ||
        rename(unnamed.c_str(), lockPath.c_str()) != 0)
        throw std::runtime_error(std::string("Couldn't make the runner's folder: ") + strerror(errno));
    control = options.controlEndpoint.empty() ? "ipc://" + directory + "/control" : options.controlEndpoint;
    telemetryUrl = options.telemetryEndpoint.empty() ? "ipc://" + directory + "/telemetry" : options.telemetryEndpoint;

    context = zmq_ctx_new();
    openControl();

    std::vector<std::string> arguments = {options.program, "--qel-control", control, "--qel-telemetry",
                                          telemetryUrl, "--qel-runner-pid", std::to_string(getpid())};

    ChildProcess::Options spawn;
    // The pipe's read end is the program's alone once it has started.
    struct ReadEnd {
        int fd = -1;
        ~ReadEnd()
        {
            if (fd >= 0)
                close(fd);
        }
    } pipeRead;
    if (options.withRunnerPipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("Couldn't make the runner pipe: ") + strerror(errno));
        pipeRead.fd = ends[0];
        runnerPipeWrite = ends[1];
        spawn.descriptors.push_back({pipeRead.fd, 3});  // the read end is the program's descriptor 3
        arguments.push_back("--qel-runner-pipe");
        arguments.push_back("3");
    }
    // The program holds the folder's lock as well: its sockets and output files stay while it
    // runs, also when this runner has died before it.
    spawn.descriptors.push_back({lockDescriptor, options.withRunnerPipe ? 4 : 3});
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    spawn.arguments = arguments;
    spawn.environment = options.environment;
    // A program that is killed leaves its surfaces, which nobody holds once it has ended: they
    // go with it (and any other leftover with them), waited for up to a second while the
    // kernel still lets go of them.
    auto removeSurfaces = [](pid_t program) { qel::surface::removeObjects(program, 1.0); };
    // The program's standard error is a pipe that the log reads whole into its file (see
    // QelProgramLog.h); its standard output a file.
    if (capture) {
        spawn.standardOutput = directory + "/out";
        programLog = std::make_unique<ProgramLog>(directory + "/err");
        spawn.descriptors.push_back({programLog->writeEnd(), 2});
    }
    process = std::make_unique<ChildProcess>(spawn, removeSurfaces);
    if (programLog)
        programLog->closeWriteEnd();
}

Runner::~Runner()
{
    release();
}

void Runner::release()
{
    closeSubscriber();
    closeSocket(controlSocket);
    try {
        if (context)
            qelTerminateContext(context, 1000);
    } catch (const std::exception &) {  // no thread for it: the context is left to the process's end
    }
    context = nullptr;
    process.reset();  // killed if it still runs
    programLog.reset();
    if (runnerPipeWrite >= 0)
        close(runnerPipeWrite);
    runnerPipeWrite = -1;
    removeFolder();
    if (lockDescriptor >= 0)
        close(lockDescriptor);
    lockDescriptor = -1;
}

void Runner::removeFolder()
{
    if (directory.empty())
        return;
    // What a runner's folder holds goes by name, which takes no descriptor (a start may fail for
    // want of one); anything else there with a listing of the folder.
    for (const char *name : {kLockName, kUnnamedLockName, "out", "err", "control", "telemetry"})
        unlink((directory + "/" + name).c_str());
    if (rmdir(directory.c_str()) != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

size_t Runner::removeLeftoverFolders(const std::filesystem::path &temporary)
{
    size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(temporary, error), end; !error && entry != end;
         entry.increment(error)) {
        std::string name = entry->path().filename();
        if (name.size() != strlen(kFolderPrefix) + 6 || name.rfind(kFolderPrefix, 0) != 0)
            continue;
        // This user's folder (not a link to one), whose lock nobody holds: its runner is gone.
        // A folder without a lock is one being made, or none of a runner's.
        int folder = open(entry->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat status;
        int lock = -1;
        if (fstat(folder, &status) == 0 && status.st_uid == geteuid())
            lock = openat(folder, kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        if (lock < 0)
            continue;
        if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            if (std::filesystem::remove_all(entry->path(), ignored) > 0)
                ++removed;
        }
        close(lock);
    }
    return removed;
}

void Runner::signalProgram(int signal)
{
    process->kill(signal);
}

void Runner::openControl()
{
    closeSocket(controlSocket);
    pending = 0;
    controlSocket = zmq_socket(context, ZMQ_DEALER);
    setLingerZero(controlSocket);
    zmq_connect(controlSocket, control.c_str());
}

std::optional<Message> Runner::request(int32_t type, const std::vector<Part> &parts, double seconds)
{
    std::vector<std::string> frames = {typeFrame(type)};
    for (const Part &part : parts)
        frames.push_back(part.bytes);
    return requestFrames(frames, seconds);
}

std::optional<Message> Runner::requestFrames(const std::vector<std::string> &frames, double seconds)
{
    while (pending > 0)
        if (!collect(seconds))
            break;
    if (!sendFrames(frames))
        return std::nullopt;
    return collect(seconds);
}

bool Runner::send(int32_t type, const std::vector<Part> &parts)
{
    std::vector<std::string> frames = {typeFrame(type)};
    for (const Part &part : parts)
        frames.push_back(part.bytes);
    return sendFrames(frames);
}

bool Runner::sendFrames(const std::vector<std::string> &frames)
{
    if (!sendMessage(controlSocket, frames)) {
        openControl();
        return false;
    }
    ++pending;
    return true;
}

bool Runner::awaitReadable(void *socket, long milliseconds)
{
    // The program's process descriptor beside the socket: a program that dies ends the wait
    // at once. Without one, the wait goes in slices, and the program is looked at after each.
    // The cancel descriptor, when there is one, ends it at once as well.
    const long kSliceMilliseconds = 100;
    int watch = process->descriptor();
    double deadline = monotonicSeconds() + milliseconds / 1000.0 * waitScale();
    for (;;) {
        long left = std::max(0L, (long)ceil((deadline - monotonicSeconds()) * 1000));
        zmq_pollitem_t items[3] = {{socket, 0, ZMQ_POLLIN, 0}};
        int count = 1, watchAt = -1, cancelAt = -1;
        if (watch >= 0)
            items[watchAt = count++] = {nullptr, watch, ZMQ_POLLIN, 0};
        if (cancel >= 0)
            items[cancelAt = count++] = {nullptr, cancel, ZMQ_POLLIN, 0};
        pollFor(items, count, watch >= 0 ? left : std::min(left, kSliceMilliseconds));
        if (items[0].revents & ZMQ_POLLIN)
            return true;
        if (cancelAt >= 0 && (items[cancelAt].revents & ZMQ_POLLIN))
            return false;
        if ((watchAt >= 0 && (items[watchAt].revents & ZMQ_POLLIN)) || !process->isRunning()) {
            // What the program sent before it ended may still be on its way through this
            // process's messaging thread: it gets a moment from when the end was seen, after
            // which no wait waits any more.
            const double kDrainSeconds = 0.15;
            double now = monotonicSeconds(), until = 0;
            drainUntil.compare_exchange_strong(until, now + kDrainSeconds);
            long drain = (long)ceil((drainUntil.load() - now) * 1000);
            zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
            return drain > 0 && pollFor(&item, 1, std::min(drain, left)) == 1 && (item.revents & ZMQ_POLLIN);
        }
        if (left == 0)
            return false;
    }
}

std::optional<ProgramExit> Runner::programExit()
{
    return process->exit();
}

std::string Runner::silence()
{
    if (lastWaitSeconds <= 0 && !process->exit() && !cancelled())
        return "the program does not answer";
    return waitRanOut("the program's reply", lastWaitSeconds);
}

std::string Runner::waitRanOut(const char *what, double seconds)
{
    std::optional<ProgramExit> exit = process->exit();
    if (exit)
        return describe(*exit);
    if (cancelled())
        return "the wait was cancelled";
    char text[128];
    snprintf(text, sizeof text, "the wait for %s ran out after %g s", what, seconds);
    return text;
}

bool Runner::cancelled() const
{
    pollfd item = {cancel, POLLIN, 0};
    return cancel >= 0 && poll(&item, 1, 0) == 1;
}

std::optional<Message> Runner::collect(double seconds)
{
    lastWaitSeconds = 0;
    if (pending == 0)
        return std::nullopt;
    // A reply that has come already (that of a request sent back to back with a later one)
    // is read without a poll. A reply is the delimiter, then the reply's own frames.
    std::vector<std::string> frames;
    bool received = receiveFrames(controlSocket, ZMQ_DONTWAIT, frames);
    if (!received && errno == EAGAIN) {
        if (awaitReadable(controlSocket, (long)(seconds * 1000)))
            received = receiveFrames(controlSocket, ZMQ_DONTWAIT, frames);
        else
            lastWaitSeconds = seconds * waitScale();
    }
    if (!received || frames.size() < 2 || !frames[0].empty()) {
        openControl();  // a reply that comes later must not pass for the next one's
        return std::nullopt;
    }
    --pending;
    return toMessage(frames, 1);
}

void Runner::subscribe()
{
    closeSubscriber();
    std::lock_guard<std::mutex> lock(telemetryMutex);
    subscriber = zmq_socket(context, ZMQ_SUB);
    setLingerZero(subscriber);
    // Telemetry waits in the subscriber until it is read: it must never be dropped there.
    int unlimited = 0;
    zmq_setsockopt(subscriber, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    zmq_setsockopt(subscriber, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(subscriber, telemetryUrl.c_str());
}

void Runner::closeSubscriber()
{
    std::lock_guard<std::mutex> lock(telemetryMutex);
    closeSocket(subscriber);
}

bool Runner::readArrivedTelemetry(size_t most)
{
    if (!subscriber)
        return false;
    std::vector<std::string> frames;
    for (size_t read = 0; read < most; ++read)
        if (!receiveFrames(subscriber, ZMQ_DONTWAIT, frames))
            return false;
        else
            received.push_back(toMessage(frames, 0));
    return true;
}

// What has arrived by now, up to a bound: a program may send faster than it is read.
void Runner::readArrivedTelemetry()
{
    for (int batch = 0; batch < 64 && readArrivedTelemetry(kTelemetryBatch); ++batch) {
    }
}

std::vector<Message> Runner::telemetry()
{
    std::lock_guard<std::mutex> lock(telemetryMutex);
    readArrivedTelemetry();
    return received;
}

void Runner::clearTelemetry()
{
    std::lock_guard<std::mutex> lock(telemetryMutex);
    readArrivedTelemetry();
    received.clear();
}

bool Runner::waitForTelemetry(const std::function<bool(const std::vector<Message> &)> &predicate, double seconds)
{
    double deadline = monotonicSeconds() + seconds * waitScale();
    std::unique_lock<std::mutex> lock(telemetryMutex);
    bool ended = false;
    for (;;) {
        // A batch at a time, the predicate asked after each: telemetry may stream faster
        // than it is read.
        bool more = readArrivedTelemetry(kTelemetryBatch);
        if (predicate(received))
            return true;
        if (more)
            continue;
        double left = deadline - monotonicSeconds();
        if (left <= 0 || !subscriber || ended || cancelled())
            return false;
        // The wait ends as soon as a message arrives, or the program ends (what it sent
        // before is read once more). It holds the lock, so that no other thread reads the
        // subscriber meanwhile; a slice at most, so that others get a turn.
        const long kSliceMilliseconds = 20;
        long slice = std::min(kSliceMilliseconds, (long)ceil(left * 1000));
        if (!awaitReadable(subscriber, slice)) {
            ended = !process->isRunning();
            lock.unlock();
            lock.lock();
        }
    }
}

void Runner::closeRunnerPipe()
{
    if (runnerPipeWrite >= 0)
        close(runnerPipeWrite);
    runnerPipeWrite = -1;
}

bool Runner::isRunning()
{
    return process->isRunning();
}

ProgramExit Runner::wait(double seconds)
{
    return process->wait(seconds);
}

std::string Runner::readFile(const std::string &name) const
{
    std::ifstream file(directory + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Runner::standardOutput() const
{
    return readFile("out");
}

std::string Runner::standardError() const
{
    return programLog ? programLog->text(!process->isRunning()) : std::string();
}

std::string Runner::standardErrorEnd(size_t most, bool &more) const
{
    more = false;
    return programLog ? programLog->end(!process->isRunning(), most, more) : std::string();
}

}  // namespace qel::runner
