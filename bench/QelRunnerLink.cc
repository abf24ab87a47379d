// The runner link against bare libzmq on the same ipc transport:
//   - a control request (request 9, the published input names) answered by the runtime's
//     control listener, against a plain reply socket answering the same four frames; both
//     back to back and one at a time (with a pause before each, so the listener waits in
//     its poll as it does between a runner's requests);
//   - input-port telemetry sent through the runtime (subscription check, parts, the
//     telemetry queue), against the same five frames sent on a plain publisher.

#include "platform/QelExport.h"
#include "runtime/QelRuntimeCommunicator.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "base/QelTelemetry.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// These three arrays are parallel: index i gives the name, type and details of one port, so "time"
// at index 1 goes with "QelReal". Their length must stay equal to what getPublishedInputPortCount
// returns and to the 3 in RawLink's server loop, which sends the same names.
const char *inputNames[] = {"height", "time", "width"};
const char *inputTypes[] = {"QelInteger", "QelReal", "QelInteger"};
const char *inputDetails[] = {"{}", "{}", "{}"};

std::string temporaryFolder()
{
    // mkdtemp writes the unique suffix over the X characters in place and returns a pointer into
    // pattern's own buffer; the returned string copies it before pattern goes away. The caller has
    // to remove the folder, as both links' destructors do.
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-bench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

// Receives one whole message (every frame).
void receiveAll(void *socket)
{
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    // One frame object serves the whole message: each receive releases the content it held before,
    // so a single close after the last is enough. Reading to the last frame also matters for a
    // request socket, which may send again only once the reply has been taken.
    do
        zmq_msg_recv(&frame, socket, 0);
    while (zmq_msg_more(&frame));
    zmq_msg_close(&frame);
}

// A request socket must alternate between sending and receiving, so each call has to be followed
// by a receiveAll on the same socket before the next one.
void sendRequest9(void *socket)
{
    int32_t type = QelControlRequestGetPublishedInputPortNames;
    zmq_send(socket, &type, sizeof type, 0);
}

// A runner's request socket, and a subscriber that drains the telemetry on a thread.
struct Peer {
    // Members are initialised in the order they are declared, and the sockets are made from the
    // context, so it must stay ahead of them.
    void *context = zmq_ctx_new();
    void *request = zmq_socket(context, ZMQ_REQ);
    void *subscriber = zmq_socket(context, ZMQ_SUB);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread drain;

    Peer(const std::string &control, const std::string &telemetry)
    {
        zmq_connect(request, control.c_str());
        zmq_setsockopt(subscriber, ZMQ_SUBSCRIBE, "", 0);
        zmq_connect(subscriber, telemetry.c_str());
        // A ZeroMQ socket may be used by only one thread at a time. From here until the join,
        // subscriber belongs to the drain thread, so it has to be set up and connected before the
        // thread starts.
        drain = std::thread([this] {
            zmq_pollitem_t item = {subscriber, 0, ZMQ_POLLIN, 0};
            while (!stop) {
                // The 20 ms limit lets the loop look at stop again when no telemetry arrives;
                // without it the destructor could wait in join for a message that never comes.
                if (zmq_poll(&item, 1, 20) <= 0)
                    continue;
                receiveAll(subscriber);
                ++received;
            }
        });
    }
    // The join comes first, as it gives subscriber back to this thread. Linger 0 drops what is
    // still unsent, and both sockets are closed before zmq_ctx_term, which would otherwise block.
    ~Peer()
    {
        stop = true;
        drain.join();
        int linger = 0;
        zmq_setsockopt(request, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(subscriber, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(request);
        zmq_close(subscriber);
        zmq_ctx_term(context);
    }
};

// A plain reply socket that answers every request with the four frames of request 9's
// reply, and a plain publisher.
struct RawLink {
    // The endpoints are built from folder, so it must be declared before them. A new folder for
    // each link keeps the socket files of successive benchmarks apart.
    std::string folder = temporaryFolder();
    std::string control = "ipc://" + folder + "/control";
    std::string telemetry = "ipc://" + folder + "/telemetry";
    void *context = zmq_ctx_new();
    void *reply = zmq_socket(context, ZMQ_REP);
    void *publisher = zmq_socket(context, ZMQ_PUB);
    std::thread server;

    RawLink()
    {
        zmq_bind(reply, control.c_str());
        zmq_bind(publisher, telemetry.c_str());
        server = std::thread([this] {
            for (;;) {
                zmq_msg_t frame;
                zmq_msg_init(&frame);
                // A single receive takes the whole request, because sendRequest9 sends just one
                // frame. A request of several frames would need a loop here before the reply could
                // be sent.
                if (zmq_msg_recv(&frame, reply, 0) < 0) {
                    zmq_msg_close(&frame);
                    return;  // the context ends
                }
                zmq_msg_close(&frame);
                zmq_msg_t parts[3];
                for (int i = 0; i < 3; ++i)
                    qelInitMessageWithString(&parts[i], inputNames[i]);
                qelSend("Raw", reply, QelControlRequestGetPublishedInputPortNames, parts, 3, false, nullptr);
            }
        });
    }
    // The server thread sits in a receive on reply, so that socket cannot be closed yet.
    // zmq_ctx_shutdown makes the blocked receive fail, the thread returns, and after the join this
    // thread may close reply. zmq_ctx_term comes last because it waits until both sockets are
    // closed.
    ~RawLink()
    {
        int linger = 0;
        zmq_setsockopt(publisher, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(publisher);
        zmq_ctx_shutdown(context);
        server.join();
        zmq_setsockopt(reply, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(reply);
        zmq_ctx_term(context);
        std::filesystem::remove_all(folder);
    }
};

// The runtime's runner link, listening in this process, with the composition functions
// below.
struct RuntimeLink {
    std::string folder = temporaryFolder();
    std::string control = "ipc://" + folder + "/control";
    std::string telemetry = "ipc://" + folder + "/telemetry";
    QelRuntimeState runtimeState;
    QelRuntimePersistentState *persistentState = new QelRuntimePersistentState("");
    // Read out of persistentState, so it must be declared after it; the destructor deletes
    // persistentState alone.
    QelRuntimeCommunicator *communicator = persistentState->communicator;

    RuntimeLink()
    {
        persistentState->runtimeState = &runtimeState;
        // With a null name dlopen gives a handle on the running program itself, so lookups find
        // the stub functions at the end of this file. They are handed over before the control
        // listener starts, so that no request arrives ahead of them.
        communicator->updateCompositionSymbols(dlopen(nullptr, RTLD_LAZY));
        communicator->openConnection(nullptr, control.c_str(), telemetry.c_str(), -1);
        communicator->startListeningForControl();
        // The name must stay the one that BM_Telemetry_Runtime sends for, since the runtime checks
        // subscriptions before it sends.
        communicator->subscribeToAllTelemetry("Top");
    }
    // The communicator is shut down while persistentState, through which it was reached, still
    // exists. runtimeState is a member and so outlives the delete.
    ~RuntimeLink()
    {
        communicator->stopSendingAndCleanUpHeartbeat();
        communicator->cleanUpControl();
        communicator->closeConnection();
        delete persistentState;
        std::filesystem::remove_all(folder);
    }
};

template <typename Link>
void roundTripsBackToBack(benchmark::State &state)
{
    Link link;
    // Declared after link, so it is destroyed first: the requesting side is gone before the
    // answering side is torn down.
    Peer peer(link.control, link.telemetry);
    for (auto _ : state) {
        sendRequest9(peer.request);
        receiveAll(peer.request);
    }
}

template <typename Link>
void roundTripsOneAtATime(benchmark::State &state)
{
    Link link;
    Peer peer(link.control, link.telemetry);
    for (auto _ : state) {
        // The pause lies before the first clock reading, so it is not part of the reported time.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto start = std::chrono::steady_clock::now();
        sendRequest9(peer.request);
        receiveAll(peer.request);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_Request9_Raw_BackToBack(benchmark::State &state)
{
    roundTripsBackToBack<RawLink>(state);
}
void BM_Request9_Runtime_BackToBack(benchmark::State &state)
{
    roundTripsBackToBack<RuntimeLink>(state);
}
void BM_Request9_Raw_OneAtATime(benchmark::State &state)
{
    roundTripsOneAtATime<RawLink>(state);
}
void BM_Request9_Runtime_OneAtATime(benchmark::State &state)
{
    roundTripsOneAtATime<RuntimeLink>(state);
}

void BM_Telemetry_Raw(benchmark::State &state)
{
    RawLink link;
    Peer peer(link.control, link.telemetry);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the subscription arrives
    // Only building and sending are timed; nothing waits for the peer. A publisher drops messages
    // for a subscriber whose queue is full instead of blocking, so a slow drain does not stall
    // this loop.
    for (auto _ : state) {
        zmq_msg_t parts[5];
        qelInitMessageWithString(&parts[0], "Top");
        qelInitMessageWithString(&parts[1], "Node__in");
        qelInitMessageWithBool(&parts[2], true);
        qelInitMessageWithBool(&parts[3], true);
        qelInitMessageWithString(&parts[4], "summary");
        qelSend("Raw", link.publisher, QelTelemetryInputPortsUpdated, parts, 5, true, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Telemetry_Runtime(benchmark::State &state)
{
    RuntimeLink link;
    Peer peer(link.control, link.telemetry);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto _ : state)
        link.communicator->sendInputPortsUpdated("Top", "Node__in", true, true, "summary");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Request9_Raw_BackToBack);
BENCHMARK(BM_Request9_Runtime_BackToBack);
// The manual time leaves out the 2 ms pauses, so the count is fixed: 300 iterations pause for
// about 0.6 s. Left to reach 0.5 s of measured time at, say, 100 µs each, the run would take 5,000
// iterations and 10 s of pauses.
BENCHMARK(BM_Request9_Raw_OneAtATime)->UseManualTime()->Iterations(300);
BENCHMARK(BM_Request9_Runtime_OneAtATime)->UseManualTime()->Iterations(300);
BENCHMARK(BM_Telemetry_Raw);
BENCHMARK(BM_Telemetry_Runtime);

// The composition functions the runner link looks up in the program.
QEL_C_BEGIN
void qelInstanceInit(void) {}
void qelInstanceTriggerStart(void) {}
void qelInstanceTriggerStop(void) {}
void qelSetInputPortValue(const char *, const char *) {}
// Must match the length of the three input arrays, as the getters below return bare pointers
// without a length.
int getPublishedInputPortCount(void)
{
    return 3;
}
// With a count of 0 there is nothing to read from the output getters, which therefore return null.
int getPublishedOutputPortCount(void)
{
    return 0;
}
const char **getPublishedInputPortNames(void)
{
    return inputNames;
}
const char **getPublishedOutputPortNames(void)
{
    return nullptr;
}
const char **getPublishedInputPortTypes(void)
{
    return inputTypes;
}
const char **getPublishedOutputPortTypes(void)
{
    return nullptr;
}
const char **getPublishedInputPortDetails(void)
{
    return inputDetails;
}
const char **getPublishedOutputPortDetails(void)
{
    return nullptr;
}
void firePublishedInputPortEvent(const char *const *, uint32_t) {}
void setPublishedInputPortValue(const char *, const char *) {}
char *getPublishedInputPortValue(const char *, bool)
{
    return nullptr;
}
char *getPublishedOutputPortValue(const char *, bool)
{
    return nullptr;
}
QEL_C_END

BENCHMARK_MAIN();
