#pragma once

// The runner's side of a composition process: starts the program with a control and a
// telemetry endpoint (ipc sockets in a folder only this user can enter), a runner pipe and
// this process's id; sends control requests and reads their replies with a time limit;
// subscribes to telemetry and collects it on a thread of its own.
//
// Messages use the system's wire framing: a 4-byte type frame, then one frame per part
// (texts with their NUL, "no text" as an empty part, 4-byte ints, 1-byte bools).

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

struct ProgramExit {
    bool exited = false;  // ended by exit, with `status`
    int status = -1;
    int signal = 0;       // the signal that ended it
    bool timedOut = false;
};

class Runner {
public:
    struct Options {
        std::string program;                    // path of the composition's program
        std::vector<std::string> arguments;     // further command-line arguments
        std::vector<std::string> environment;   // NAME=value, in place of this process's
        bool captureOutput = true;              // standard output and error into files
        bool withRunnerPipe = true;
        // Endpoints to use in place of the private ones (for a second program on the same
        // endpoints).
        std::string controlEndpoint;
        std::string telemetryEndpoint;
    };

    // Starts the program; throws std::runtime_error when it cannot.
    explicit Runner(Options options);
    // Ends the program if it still runs (SIGKILL) and removes the private folder.
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Sends a request and waits for its reply; nullopt when none came in time (the control
    // socket is then made again, so that the next request can go out).
    std::optional<Message> request(int32_t type, const std::vector<Part> &parts = {}, double seconds = 10);
    // The same with the message's frames as given (the first one need not be a type).
    std::optional<Message> requestFrames(const std::vector<std::string> &frames, double seconds = 10);

    // Telemetry: a subscriber to everything, read on a collector thread.
    void subscribe();
    void closeSubscriber();
    std::vector<Message> telemetry();
    void clearTelemetry();
    // Waits until the collected telemetry satisfies the predicate.
    bool waitForTelemetry(const std::function<bool(const std::vector<Message> &)> &predicate, double seconds = 10);

    // The runner pipe's write end closes: to the program the runner has gone.
    void closeRunnerPipe();
    pid_t pid() const { return child; }
    bool isRunning();
    // Waits for the program's end (killing it after `seconds`).
    ProgramExit wait(double seconds = 15);
    std::string standardOutput() const;
    std::string standardError() const;

    const std::string &controlEndpoint() const { return control; }
    const std::string &telemetryEndpoint() const { return telemetryUrl; }
    const std::string &folder() const { return directory; }

private:
    void openControl();
    void collect();
    bool reap(int options);
    std::string readFile(const std::string &name) const;

    std::string directory;
    std::string control;
    std::string telemetryUrl;
    pid_t child = -1;
    int waitStatus = 0;
    bool ended = false;
    int runnerPipeWrite = -1;
    bool capture = true;

    void *context = nullptr;
    void *controlSocket = nullptr;

    std::mutex telemetryMutex;
    std::condition_variable telemetryArrived;
    std::vector<Message> received;
    bool collecting = false;  // a collector thread runs (this thread's view)
    std::thread collector;
    bool stopCollecting = false;  // guarded by telemetryMutex
};

}  // namespace qel::runner
