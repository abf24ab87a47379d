#pragma once

#include "platform/QelDispatch.hh"
#include "runtime/QelRunnerEndpoint.hh"
#include "base/QelTelemetry.hh"

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <zmq.h>

class QelControlServer;
class QelRuntimePersistentState;

// The runner link of a composition process: the control channel (a reply socket that
// answers each of the runner's requests once), the telemetry channel (a publisher of node,
// port, error and CPU-use messages, filtered by the runner's subscriptions), the heartbeat,
// and the watch on the runner's pipe that stops the composition when the runner goes away.
//
// Without both endpoints no socket exists, and every hook that works on a socket, the
// listener or the heartbeat does nothing; the runner-exit watch works without them.
//
// Threads: requests run on the serial control queue, one at a time; every use of the
// telemetry socket (sending and closing) runs on the serial telemetry queue; the
// subscriptions are written by requests and read by senders on any thread under a lock.
class QelRuntimeCommunicator {
public:
    explicit QelRuntimeCommunicator(QelRuntimePersistentState *persistentState);
    // Stops the runner-exit watch if it still runs; closes no socket (the teardown hooks do).
    ~QelRuntimeCommunicator();
    QelRuntimeCommunicator(const QelRuntimeCommunicator &) = delete;
    QelRuntimeCommunicator &operator=(const QelRuntimeCommunicator &) = delete;

    // Finds the composition functions the control requests call; raises std::runtime_error
    // naming the first one that is missing.
    void updateCompositionSymbols(void *compositionBinaryHandle);

    // Stores the runner pipe (below 0: none). With both endpoints given, opens the sockets
    // (in the given messaging context, or in one of its own); raises std::runtime_error with
    // one line per socket that could not be bound or connected.
    //
    // Only endpoints that no other user can reach are taken: "ipc://" socket paths and
    // "inproc://" names; any other (a network transport, an abstract "ipc://@" name) fails
    // the start before any socket is made, with one line for each endpoint refused. An
    // "ipc://" endpoint's socket file is owner-only from its creation; a path where a
    // process listens, or where anything but a socket file stands, is refused and left alone
    // (QelRunnerEndpoint.hh). The files go when the sockets close, also after a failed start.
    //
    // A control message past the bounds of base/QelTelemetry.h is refused as it arrives
    // (counted by the control listener as it reads the frames: for an "ipc://" endpoint
    // straight from the runner's connections, QelControlServer.hh), logged and answered as
    // malformed.
    void openConnection(void *zmqContext, const char *controlUrl, const char *telemetryUrl, int runnerPipe);
    // Ends the messaging context if the link made it itself (a context given by an
    // in-process runner stays the runner's) and clears the connection.
    void closeConnection();
    bool hasZmqConnection();
    qel::DispatchQueue *getControlQueue();

    // Control reply 0 and the control socket closed: the forced quit's last words. At an
    // "ipc://" endpoint it returns once the reply is in its runner's connection, or after
    // 100 ms at most (a runner that reads nothing), so that the kill that follows loses none.
    void sendCompositionStoppingAndCloseControl();
    void startListeningForControl();
    void stopListeningForControl();
    // Wakes the control listener: the listening step that waits returns (its wake-up taken),
    // so that work queued on the control queue runs before the next step waits again.
    void interruptListeningForControl();
    // Queues the block on the control queue and wakes the listener, so that it runs soon
    // whether or not a request comes.
    void performOnControlQueue(qel::DispatchBlock block);
    void cleanUpControl();

    // With a runner pipe, watches it on a global queue: when the runner has gone (end of
    // file, a byte, an error other than would-block), the connection counts as gone and the
    // composition is stopped as if it had asked to be.
    void startListeningForRunnerExit();
    // Ends the watch (if it runs) and returns once it has, so that it never reaches a
    // runtime state that has been finished or destroyed.
    void stopListeningForRunnerExit();

    // Adds a "menuItems" array of {"value", "name"} objects, one per allowed value of the
    // type whose JSON form is a string, to the details (a JSON object text). NULL when the
    // type lacks one of the functions it needs or the details are no JSON object; else a
    // new text the caller frees. The type's values must be integers of at most 8 bytes (the
    // enumerations and booleans, the types that have allowed values).
    static char *mergeEnumDetails(std::string typeName, const char *details);

    // Telemetry. Every sender decides from the subscriptions first and builds nothing when
    // nothing goes out; summaries may be NULL. The parts given to sendTelemetry are consumed.
    void sendTelemetry(int32_t type, zmq_msg_t *parts, unsigned int partCount);
    void sendNodeExecutionStarted(const char *compositionIdentifier, const char *nodeIdentifier);
    void sendNodeExecutionFinished(const char *compositionIdentifier, const char *nodeIdentifier);
    void sendInputPortsUpdated(const char *compositionIdentifier, const char *portIdentifier, bool event, bool data,
                               const char *summary);
    void sendOutputPortsUpdated(const char *compositionIdentifier, const char *portIdentifier, bool event, bool data,
                                const char *summary);
    void sendPublishedOutputPortsUpdated(const char *portName, bool data, const char *summary);
    void sendEventDropped(const char *compositionIdentifier, const char *portIdentifier);
    void sendError(const char *message);
    void sendStopRequested();

    bool isSubscribedToAllTelemetry(const char *compositionIdentifier);
    bool isSubscribedToEventTelemetry(const char *compositionIdentifier);
    bool isSubscribedToPortDataTelemetry(const char *compositionIdentifier, const char *portIdentifier);
    bool shouldSendPortDataTelemetry(const char *compositionIdentifier, const char *portIdentifier);
    void subscribeToPortDataTelemetry(const char *compositionIdentifier, const char *portIdentifier);
    void unsubscribeFromPortDataTelemetry(const char *compositionIdentifier, const char *portIdentifier);
    void subscribeToEventTelemetry(const char *compositionIdentifier);
    void unsubscribeFromEventTelemetry(const char *compositionIdentifier);
    void subscribeToAllTelemetry(const char *compositionIdentifier);
    void unsubscribeFromAllTelemetry(const char *compositionIdentifier);

    // The heartbeat: telemetry 0 with the process's CPU times, every millisecond until the
    // runner slows it to every 500 ms.
    void startSendingHeartbeat();
    void slowHeartbeat();
    void stopSendingAndCleanUpHeartbeat();

private:
    struct Subscription;

    // One listening step: waits for a request or a wake-up, answers one request, and queues
    // the next step. Right after a request (`afterRequest`), one that is already waiting is
    // taken without a poll.
    void listen(bool afterRequest = false);
    // How the step's wait for a request ended.
    enum class Awaited { Request, WakeUp, Failure };
    // The step's wait for a request, from the control server or from the reply socket.
    Awaited awaitServedRequest(QelWireMessage &message);
    Awaited receiveRequest(QelWireMessage &message, bool afterRequest);
    // Takes the wake-ups that wait on the self-receive socket.
    void takeWakeUps();
    void handleRequest(const QelWireMessage &message);
    // Logs a message refused for its size and answers it as malformed.
    void refuseRequest(const QelWireMessage &message);
    // The reply to a malformed request: its number, with parts of the usual shape.
    void answerMalformedRequest(int32_t number);
    void sendControlReply(int32_t reply, zmq_msg_t *parts, unsigned int partCount);
    // Sends a reply on the control socket, or through the control server (with controlSendLock
    // held), logging a failure.
    void sendReplyOn(void *control, int32_t reply, zmq_msg_t *parts, unsigned int partCount, bool nonBlocking);
    void sendReplyThroughServer(int32_t reply, zmq_msg_t *parts, unsigned int partCount, int waitMilliseconds);
    void closeSockets();
    void closeControlSocket();
    void closeTelemetrySocket();
    void closeSelfSockets();
    void sendPortTelemetry(int32_t type, const char *compositionIdentifier, const char *portIdentifier, bool event,
                           bool data, const char *summary);
    void sendHeartbeat();
    Subscription subscriptionOf(const char *compositionIdentifier, const char *portIdentifier);

    std::atomic<bool> hasConnection{false};
    void *zmqContext = nullptr;
    bool ownsZmqContext = false;
    // The control channel: a reply socket at an "inproc://" endpoint, or the control server at
    // an "ipc://" one (made by openConnection, closed with the control socket and deleted by
    // closeConnection; the control queue uses it in between). Open until the control socket
    // closes or the forced quit has given its reply.
    std::atomic<bool> controlOpen{false};
    std::atomic<void *> zmqControl{nullptr};
    std::unique_ptr<QelControlServer> controlServer;
    std::vector<zmq_pollitem_t> pollItems;  // the listener's, on the control queue
    void *zmqSelfReceive = nullptr;
    QelRunnerEndpointFile controlFile;
    QelRunnerEndpointFile telemetryFile;
    void *zmqSelfSend = nullptr;  // guarded by selfSendLock
    std::atomic<void *> zmqTelemetry{nullptr};
    qel::DispatchQueue *controlQueue;
    qel::DispatchQueue *telemetryQueue;
    std::atomic<qel::DispatchSource *> controlTimer{nullptr};
    qel::DispatchSource *telemetryTimer = nullptr;  // guarded by heartbeatLock
    qel::DispatchSemaphore *controlCanceledSemaphore;
    qel::DispatchSemaphore *telemetryCanceledSemaphore;
    int runnerPipe = -1;

    // The runner's values come from another process unless its control endpoint is
    // in-process.
    bool runnerIsInAnotherProcess = true;
    // A listening step is queued behind the work that waits on the control queue (only on
    // the control queue).
    bool listenQueued = false;
    // Reply sends and the forced quit's close of the control socket.
    std::mutex controlSendLock;
    // A runner's stop request (0) runs and waits for its reply: the forced quit answers it.
    std::atomic<bool> stopRequestAnswerable{false};
    std::mutex selfSendLock;
    std::mutex heartbeatLock;
    // Held from reading the CPU times to sending them, so beats go out in order.
    std::mutex heartbeatBeatLock;

    std::shared_mutex subscriptionLock;
    std::set<std::string, std::less<>> allTelemetrySubscribers;
    std::set<std::string, std::less<>> eventTelemetrySubscribers;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> portDataSubscriptions;
    // Adds the composition to one of the two sets of subscribers, or takes it out.
    void changeSubscription(std::set<std::string, std::less<>> &subscribers, const char *compositionIdentifier,
                            bool subscribe);

    QelRuntimePersistentState *persistentState;

    void (*qelInstanceInit)(void) = nullptr;
    void (*qelInstanceTriggerStart)(void) = nullptr;
    void (*qelInstanceTriggerStop)(void) = nullptr;
    void (*qelSetInputPortValue)(const char *portIdentifier, const char *valueAsJson) = nullptr;
    int (*getPublishedInputPortCount)(void) = nullptr;
    int (*getPublishedOutputPortCount)(void) = nullptr;
    char **(*getPublishedInputPortNames)(void) = nullptr;
    char **(*getPublishedOutputPortNames)(void) = nullptr;
    char **(*getPublishedInputPortTypes)(void) = nullptr;
    char **(*getPublishedOutputPortTypes)(void) = nullptr;
    char **(*getPublishedInputPortDetails)(void) = nullptr;
    char **(*getPublishedOutputPortDetails)(void) = nullptr;
    void (*firePublishedInputPortEvent)(const char *const *names, uint32_t count) = nullptr;
    void (*setPublishedInputPortValue)(const char *name, const char *valueAsJson) = nullptr;
    char *(*getPublishedInputPortValue)(const char *name, bool interprocess) = nullptr;
    char *(*getPublishedOutputPortValue)(const char *name, bool interprocess) = nullptr;

    // The runner-exit watch: the pipe whose byte wakes it, and the semaphore it signals when
    // it has ended. Touched by the thread that starts and stops the watch.
    int runnerExitWakeRead = -1;
    int runnerExitWakeWrite = -1;
    qel::DispatchSemaphore *runnerExitWatchEnded = nullptr;
};
