// Drives the test composition in-process through a sequence given on the command line, the
// way a runner and the program's main would, recording each step ("> step") among the
// composition's own records.
//
// Runs:   start | start-paused  <steps>  end
//   qelInitInProcess (reusing the state the last qelFini handed back), then the steps on a
//   thread of their own while the main thread runs the event loop; the run ends when the
//   steps are done and the composition has stopped, and qelFini follows.
// Steps within a run:
//   pause | unpause                      as the runner's requests
//   stop                                 qelStopComposition
//   stop-many:N                          qelStopComposition from N threads at once
//   runner-stop:T[:replaced][:last]      the runner's stop with timeout T
//   disable-termination | enable-termination
//   ids                                  8 threads take event ids: "ids <first> <last> <verdict>"
//   requests-past-bound                  as an in-process runner: request 9 in a message
//                                        past the control message bounds, request 9, and the
//                                        stop (request 0, timeout 5); "reply <number>: <parts>"
//                                        for each
//   close-runner-pipe | sleep:MS
// Steps between runs (main thread):
//   runner-pipe                          the next runs watch a pipe whose write end this holds
//   inproc-runner                        the next runs have in-process endpoints, in a
//                                        messaging context this driver makes
//   continue-if-runner-dies | runner-pid-self
//   fini                                 qelFini again: "fini state" or "fini none"
//   destroy                              qelFiniRuntimeState
//   probe                                what the entry points answer without a state
//   close-runner-pipe | sleep:MS

#include "platform/QelApp.h"
#include "base/QelTelemetry.h"
#include "runtime/QelRuntime.h"
#include "runtime/QelRuntimeEntryPoints.h"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "tests/runtime/composition/QelTestRecord.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

namespace {

int runnerPipe[2] = {-1, -1};
void *runnerContext = nullptr;
const char *const controlEndpoint = "inproc://qel-test-control";
const char *const telemetryEndpoint = "inproc://qel-test-telemetry";
bool continueIfRunnerDies = false;
int runnerPid = 0;

// "name:a:b" -> {"name", "a", "b"}
std::vector<std::string> split(const std::string &step)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        size_t end = step.find(':', begin);
        parts.push_back(step.substr(begin, end - begin));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

void takeEventIds()
{
    const int threadCount = 8;
    const int idsPerThread = 5000;
    QelCompositionState *state = qelCreateCompositionState(qelRuntimeState, "Top");
    std::vector<std::vector<uint64_t>> taken(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < idsPerThread; ++i)
                taken[t].push_back(qelGetNextEventId(state));
        });
    for (std::thread &thread : threads)
        thread.join();
    qelFreeCompositionState(state);

    bool increasing = true;
    std::vector<uint64_t> all;
    for (const std::vector<uint64_t> &ids : taken) {
        increasing = increasing && std::is_sorted(ids.begin(), ids.end()) &&
                     std::adjacent_find(ids.begin(), ids.end()) == ids.end();
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    bool unique = std::adjacent_find(all.begin(), all.end()) == all.end();
    qelTestRecord("ids " + std::to_string(all.front()) + " " + std::to_string(all.back()) + " " +
                  (!unique ? "repeated" : !increasing ? "unordered" : "unique"));
}

// Sends the frames on the in-process runner's request socket and records the reply.
void requestInProcess(void *socket, const std::vector<std::string> &frames)
{
    for (size_t i = 0; i < frames.size(); ++i)
        zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    std::string reply = "reply";
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    for (bool first = true;; first = false) {
        if (zmq_msg_recv(&frame, socket, 0) < 0)
            break;
        std::string bytes(static_cast<const char *>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        if (first) {
            int32_t number = 0;
            memcpy(&number, bytes.data(), std::min(bytes.size(), sizeof number));
            reply += ' ';
            reply += std::to_string(number);
            reply += ':';
        } else {
            reply += ' ';
            reply += bytes.empty() ? "(none)" : bytes.c_str();
        }
        if (!zmq_msg_more(&frame))
            break;
    }
    zmq_msg_close(&frame);
    qelTestRecord(reply);
}

bool runCommonStep(const std::vector<std::string> &step)
{
    if (step[0] == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(atol(step.at(1).c_str())));
    } else if (step[0] == "close-runner-pipe") {
        close(runnerPipe[1]);
        runnerPipe[1] = -1;
    } else {
        return false;
    }
    return true;
}

void runStepInRun(const std::string &text)
{
    std::vector<std::string> step = split(text);
    QelRuntimeState *state = qelRuntimeState;
    if (runCommonStep(step))
        return;
    if (step[0] == "pause") {
        state->pauseComposition();
    } else if (step[0] == "unpause") {
        state->unpauseComposition();
    } else if (step[0] == "stop") {
        qelStopComposition(nullptr);
    } else if (step[0] == "stop-many") {
        std::vector<std::thread> threads;
        for (long i = atol(step.at(1).c_str()); i > 0; --i)
            threads.emplace_back([] { qelStopComposition(nullptr); });
        for (std::thread &thread : threads)
            thread.join();
    } else if (step[0] == "runner-stop") {
        bool replaced = std::find(step.begin(), step.end(), "replaced") != step.end();
        bool last = std::find(step.begin(), step.end(), "last") != step.end();
        state->stopCompositionAsOrderedByRunner(replaced, atoi(step.at(1).c_str()), last);
    } else if (step[0] == "disable-termination") {
        qelDisableTermination(nullptr);
    } else if (step[0] == "enable-termination") {
        qelEnableTermination(nullptr);
    } else if (step[0] == "ids") {
        takeEventIds();
    } else if (step[0] == "requests-past-bound") {
        void *socket = zmq_socket(runnerContext, ZMQ_REQ);
        zmq_connect(socket, controlEndpoint);
        int32_t type = QelControlRequestGetPublishedInputPortNames;
        std::string number(reinterpret_cast<const char *>(&type), sizeof type);
        std::string part(QelControlPartMaximumSize, 'x');
        requestInProcess(socket, {number, part, part});
        requestInProcess(socket, {number});
        int32_t stop[2] = {QelControlRequestStopComposition, 5};
        requestInProcess(socket, {std::string(reinterpret_cast<const char *>(&stop[0]), 4),
                                  std::string(reinterpret_cast<const char *>(&stop[1]), 4), std::string(1, '\0'),
                                  std::string(1, '\0')});
        zmq_close(socket);
    } else {
        qelTestRecord("unknown step " + text);
        exit(2);
    }
}

void runStepBetweenRuns(const std::string &text, QelRuntimeState *&previous)
{
    std::vector<std::string> step = split(text);
    if (runCommonStep(step))
        return;
    if (step[0] == "runner-pipe") {
        if (runnerPipe[0] < 0 && pipe(runnerPipe) != 0)
            exit(2);
    } else if (step[0] == "continue-if-runner-dies") {
        continueIfRunnerDies = true;
    } else if (step[0] == "inproc-runner") {
        if (!runnerContext)
            runnerContext = zmq_ctx_new();
    } else if (step[0] == "runner-pid-self") {
        runnerPid = getpid();
    } else if (step[0] == "fini") {
        qelTestRecord(qelFini() ? "fini state" : "fini none");
    } else if (step[0] == "destroy") {
        qelFiniRuntimeState(previous);
        previous = nullptr;
    } else if (step[0] == "probe") {
        char *directory = qelGetWorkingDirectory(nullptr);
        char current[4096];
        bool isCurrent = getcwd(current, sizeof current) && strcmp(directory, current) == 0;
        free(directory);
        qelTestRecord("probe runnerPid " + std::to_string(qelGetRunnerPid(nullptr)) + ", stopped " +
                      (qelIsCurrentCompositionStopped() ? "yes" : "no") + ", working directory " +
                      (isCurrent ? "current" : "other"));
    } else {
        qelTestRecord("unknown step " + text);
        exit(2);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    void *handle = dlopen(nullptr, RTLD_LAZY);
    QelRuntimeState *previous = nullptr;

    int i = 1;
    while (i < argc) {
        std::string token = argv[i++];
        qelTestRecord("> " + token);
        if (token != "start" && token != "start-paused") {
            runStepBetweenRuns(token, previous);
            continue;
        }

        std::vector<std::string> steps;
        while (i < argc && strcmp(argv[i], "end") != 0)
            steps.push_back(argv[i++]);
        if (i < argc)
            ++i;

        qelInitInProcess(runnerContext, runnerContext ? controlEndpoint : nullptr,
                         runnerContext ? telemetryEndpoint : nullptr, token == "start-paused", runnerPid,
                         runnerPipe[0], continueIfRunnerDies, "", handle, previous, false);
        if (qelDidCurrentCompositionFailToStart()) {
            qelTestRecord("start failed");
            return 1;
        }

        // The main loop ends once the steps are done (a runner's request returns before its
        // listener lets the loop end) and the composition has stopped.
        std::atomic<bool> stepsDone{false};
        std::thread stepper([&] {
            for (const std::string &step : steps) {
                qelTestRecord("> " + step);
                runStepInRun(step);
            }
            stepsDone = true;
            QelEventLoop_break();
        });
        while (!stepsDone || !qelIsCurrentCompositionStopped())
            QelEventLoop_processEvent(0);
        stepper.join();
        qelTestRecord("> end");
        previous = qelFini();
    }

    if (runnerContext)
        zmq_ctx_term(runnerContext);
    dlclose(handle);
    return 0;
}
