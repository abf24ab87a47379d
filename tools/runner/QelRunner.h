#pragma once

// The runner's side of a composition process: starts the program with a control and a
// telemetry endpoint (ipc sockets in a folder only this user can enter), a runner pipe and
// this process's id; sends control requests, back to back if need be, and reads their replies
// in order with a time limit; subscribes to telemetry and reads it on the thread that asks
// for it.
//
// Messages use the system's wire framing: a 4-byte type frame, then one frame per part
// (texts with their NUL, "no text" as an empty part, 4-byte ints, 1-byte bools). The client
// frames them itself, apart from the library's framing, so that the black-box tests talk to
// the program as any runner would. The control socket is a dealer, which puts the empty
// delimiter frame that the program's reply socket expects before each request; so requests
// need not wait for the reply of the one before. A signal that interrupts a send, a receive
// or a wait (EINTR) drops nothing: the call is made again.
//
// Endpoints: the program accepts only `ipc://` paths and `inproc://` endpoints; it refuses
// abstract `ipc://@` names and every network transport (tcp, udp, pgm, ws, ...) at start,
// since any local user, or the network, could reach them.
//
// Nothing is left behind: the folder (`qel-runner-XXXXXX` in the temporary folder) goes with
// the runner, and a runner that was killed leaves one that the next runner removes (each
// holds a lock on a file in its own). When the program dies without unlinking its surfaces
// (killed), the runner removes the objects that name its pid as soon as it sees the end.
//
// The program's standard error, its log, is a pipe that a ProgramLog reads whole, and keeps
// within a bound.

#include "tools/runner/QelChildProcess.h"
#include "tools/runner/QelProgramLog.h"

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::runner {

// One part of a message, as its bytes.
struct Part {
    std::string bytes;

    static Part text(const std::string &text) { return {text + std::string(1, '\0')}; }
    static Part noText() { return {}; }
    static Part integer(int32_t value);
    static Part boolean(bool value) { return {std::string(1, value ? '\1' : '\0')}; }
    static Part raw(std::string bytes) { return {std::move(bytes)}; }

    bool isNoText() const { return bytes.empty(); }
    // The text without its NUL (nullopt for no text or a part without a NUL at its end).
    std::optional<std::string> asText() const;
    int32_t asInt() const;         // 0 unless 4 bytes
    bool asBool() const;           // false unless 1 byte
    uint64_t asUInt64() const;     // 0 unless 8 bytes
};

struct Message {
    int32_t type = 0;
    std::vector<Part> parts;
    // The parts read as texts ("" for no text), for comparisons in one line.
    std::vector<std::string> texts() const;
};

class Runner {
public:
    struct Options {
        std::string program;                    // path of the composition's program
        std::vector<std::string> arguments;     // further command-line arguments
        std::vector<std::string> environment;   // NAME=value, in place of this process's
        bool captureOutput = true;              // standard output into a file, standard error into the log
        bool withRunnerPipe = true;
        // Endpoints to use in place of the private ones (for a second program on the same
        // endpoints): ipc paths or inproc endpoints.
        std::string controlEndpoint;
        std::string telemetryEndpoint;
        // A descriptor that, once readable, ends every wait for a reply or for telemetry at
        // once, as if nothing came (a command's signal, on an eventfd); -1 for none.
        int cancelDescriptor = -1;
        // How many descriptors must be free below the limit on open files for a start (0: it
        // is not looked at, so that a start may run out of them on its way).
        size_t leastFreeDescriptors = kLeastFreeDescriptors;
    };

    // The longest path an ipc socket may have (the 108 bytes of sun_path, less its NUL).
    static constexpr size_t kLongestSocketPath = 107;
    // How many descriptors a start takes to be free below the limit on open files
    // (RLIMIT_NOFILE): the runner holds some twenty at most (its messaging context and
    // sockets, the program's log and process, the files and surfaces being read and written),
    // and so does the program it starts, which inherits the limit and every descriptor of this
    // process that is not close-on-exec (GL, its messaging context and sockets, the pool's
    // surfaces): with room to spare. Fewer, and libzmq would end the process that runs out.
    static constexpr size_t kLeastFreeDescriptors = 48;

    // Why a start would be refused before anything is made: the private sockets' paths in the
    // temporary folder (TMPDIR) would be longer than kLongestSocketPath, or fewer than
    // `leastFreeDescriptors` descriptors are free below the limit on open files. Empty when
    // there is nothing against it.
    static std::string startProblem(const Options &options);
    // Starts the program; throws std::runtime_error when it cannot (leaving nothing of what it
    // made behind), and before anything is made for a startProblem().
    explicit Runner(Options options);
    // Ends the program if it still runs (SIGKILL) and removes the private folder.
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Sends a request and waits for its reply; nullopt when none came in time (the control
    // socket is then made again, so that the next request can go out). Replies of requests
    // sent before it and not collected are dropped. The program refuses a request past its
    // bounds as it arrives, logs why and answers it as malformed: a frame (the type or a part)
    // of more than 8 MiB (QelControlPartMaximumSize in base/QelTelemetry.h), or frames of more
    // than 16 MiB in all (QelControlMessageMaximumSize), each counting 64 bytes beyond its
    // size (QelControlFrameCost).
    std::optional<Message> request(int32_t type, const std::vector<Part> &parts = {}, double seconds = 10);
    // The same with the message's frames as given (the first one need not be a type).
    std::optional<Message> requestFrames(const std::vector<std::string> &frames, double seconds = 10);

    // Sends a request without waiting for its reply. The program answers requests one by one
    // in the order they came, so several may be sent back to back and their replies
    // collected afterwards, each round trip overlapping the others. False when it could not
    // be sent (the control socket is then made again, and requests not collected dropped).
    bool send(int32_t type, const std::vector<Part> &parts = {});
    bool sendFrames(const std::vector<std::string> &frames);
    // The reply of the oldest request sent and not collected yet; nullopt when there is none,
    // or when it does not come in time (then every request not collected is dropped, and the
    // control socket made again).
    std::optional<Message> collect(double seconds = 10);
    // How many requests wait to be collected.
    size_t pendingReplies() const { return pending; }

    // Telemetry: a subscriber to everything. What arrives waits in the subscriber until a
    // call below reads it, on the calling thread (no telemetry is dropped meanwhile); the
    // calls may come from any thread, one at a time.
    void subscribe();
    void closeSubscriber();
    std::vector<Message> telemetry();
    void clearTelemetry();
    // Waits until the collected telemetry satisfies the predicate, reading it as it arrives.
    bool waitForTelemetry(const std::function<bool(const std::vector<Message> &)> &predicate, double seconds = 10);

    // Requests and waits for telemetry end as soon as the program does (the client watches
    // its process): then this tells how it ended.
    std::optional<ProgramExit> programExit();
    // Why a request got no reply: "the program exited (signal 9)"; while it runs, "the wait
    // for the program's reply ran out after 10 s" (the time waited), or "the wait was
    // cancelled".
    std::string silence();
    // Why a wait for `what` (for example "its image") that lasted `seconds` (as scaled) ended
    // without it: how the program ended, "the wait was cancelled", or "the wait for WHAT ran
    // out after N s".
    std::string waitRanOut(const char *what, double seconds);
    // Whether the cancel descriptor is readable.
    bool cancelled() const;

    // The runner pipe's write end closes: to the program the runner has gone.
    void closeRunnerPipe();
    // Sends the program a signal, unless it has ended; from any thread.
    void signalProgram(int signal);
    pid_t pid() const { return process->pid(); }
    bool isRunning();
    // Waits for the program's end (killing it after `seconds`).
    ProgramExit wait(double seconds = 15);
    // What the program has written to its standard output, and to its standard error (its log)
    // so far; once it has ended, the whole log, waited for while a process it left behind
    // holds its standard error still (ProgramLog::kEndSeconds at most). Of a log longer than
    // ProgramLog keeps, its start and its end (see QelProgramLog.h). Empty without
    // captureOutput.
    std::string standardOutput() const;
    std::string standardError() const;
    // The log's last `most` bytes alone (at most ProgramLog::kTailBytes), waited for in the
    // same way; `more` tells whether any came before them.
    std::string standardErrorEnd(size_t most, bool &more) const;

    const std::string &controlEndpoint() const { return control; }
    const std::string &telemetryEndpoint() const { return telemetryUrl; }
    const std::string &folder() const { return directory; }

    // The name of a runner's folder begins so; it holds a file of this name, locked while the
    // runner lives.
    static constexpr const char *kFolderPrefix = "qel-runner-";
    static constexpr const char *kLockName = "lock";
    // Removes the runners' folders in `temporary` that are this user's and whose lock nobody
    // holds (their runners were killed); the number removed. Each runner does it as it starts.
    static size_t removeLeftoverFolders(const std::filesystem::path &temporary);

private:
    // The start after the folder is made: its lock, the messaging context and control socket,
    // the runner pipe and the program; throws when a step fails.
    void start(const Options &options);
    // Ends the program if it still runs and lets go of all the runner made (the folder last).
    void release();
    void removeFolder();
    // The lock file before it takes its name.
    static constexpr const char *kUnnamedLockName = "lock.new";
    // Makes the control socket anew; requests not collected are dropped.
    void openControl();
    // Whether the socket has a message to read within the time; false at once when the
    // program ends.
    bool awaitReadable(void *socket, long milliseconds);
    // Reads what the subscriber has received into `received`, at most `most` messages;
    // whether that many were read (more may wait). Call with telemetryMutex held.
    bool readArrivedTelemetry(size_t most);
    void readArrivedTelemetry();
    static constexpr size_t kTelemetryBatch = 256;
    std::string readFile(const std::string &name) const;

    std::string directory;
    int lockDescriptor = -1;
    std::string control;
    std::string telemetryUrl;
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<ProgramLog> programLog;  // with captureOutput
    int runnerPipeWrite = -1;
    bool capture = true;

    int cancel = -1;
    void *context = nullptr;
    void *controlSocket = nullptr;
    size_t pending = 0;  // requests sent whose replies are not collected
    double lastWaitSeconds = 0;  // how long the last reply that did not come was waited for
    // Once the program has ended: until when what it sent before may still arrive (0 while it
    // runs). The telemetry and the control waits may be on two threads.
    std::atomic<double> drainUntil{0};

    std::mutex telemetryMutex;
    void *subscriber = nullptr;  // guarded by telemetryMutex
    std::vector<Message> received;  // guarded by telemetryMutex
};

}  // namespace qel::runner
