// The runner link: its connection, the control requests and the runner-exit watch. The
// telemetry and the heartbeat are in QelRuntimeCommunicatorTelemetry.cc, the requests'
// decoding in base/QelControlRequest.cc.

#include "runtime/QelRuntimeCommunicator.hh"

#include "platform/QelApp.h"
#include "runtime/QelCompositionSymbol.hh"
#include "runtime/QelControlServer.hh"
#include "base/QelControlRequest.hh"
#include "platform/QelHeap.h"
#include "platform/QelLog.h"
#include "platform/QelLogInput.hh"
#include "runtime/QelNodeRegistry.hh"
#include "runtime/QelRunnerEndpoint.hh"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"
#include "base/QelTelemetry.hh"
#include "base/QelWireCalls.hh"
#include "platform/QelValueOrigin.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

using qel::control::decodeRequest;
using qel::control::inputTexts;
using qel::control::oneText;
using qel::control::outputTexts;
using qel::control::Request;
using qel::control::requestShapes;

namespace {

const char *const sourceName = "QelRuntimeCommunicator";
const char *const selfEndpoint = "inproc://qel-runtime-self";
// How long the end of the messaging context may hold up the process's end, and how long the
// control server's close may wait for what it still has to write to its runners.
const int contextEndMilliseconds = 1000;
const int serverEndMilliseconds = 200;
// How long the forced quit waits for its reply to go into a runner's full connection.
const int stopReplyMilliseconds = 100;
// How long the listener waits before it tries again a wait for a request that failed.
const int failedWaitRetryMilliseconds = 10;
// How much of a refused endpoint the start-up failure's text shows.
const size_t shownEndpointLength = 80;

// The start-up failure's line for an endpoint that is not taken, or "".
std::string endpointRefusal(const char *which, const char *url)
{
    const char *reason = qelRunnerEndpointRefusal(url);
    if (!reason)
        return "";
    return std::string("The composition couldn't start because its ") + which + " endpoint '" +
           qel::log::shown(url, shownEndpointLength) + "' is refused: it is " + reason +
           ". Give an ipc:// socket path or an inproc:// name.\n";
}

// Waits until the runner has gone (true) or the wake-up descriptor becomes readable (false).
// The runner pipe's mode is left as the runner set it; a read that would block means the
// runner is still there.
bool waitForRunnerExit(int runnerPipe, int wake)
{
    for (;;) {
        pollfd descriptors[2] = {{runnerPipe, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = poll(descriptors, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && descriptors[1].revents)
            return false;
        // The pipe has something to report (a byte, the end of file, an error), or the poll
        // failed: the read decides.
        char byte;
        ssize_t count = read(runnerPipe, &byte, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wakeOnly = {wake, POLLIN, 0};
            if (poll(&wakeOnly, 1, 10) > 0)
                return false;
            continue;
        }
        return true;
    }
}

void setLinger(void *socket, int milliseconds)
{
    zmq_setsockopt(socket, ZMQ_LINGER, &milliseconds, sizeof milliseconds);
}

void setLingerZero(void *socket)
{
    setLinger(socket, 0);
}

// How long the sockets to the runner may still hand over what they hold once closed:
// bounded, so that the context's end cannot wait for ever on a runner that does not read.
//
// Not 0, for two reasons. The control socket's last reply (reply 0 to a stop) is still on
// its way when the socket closes, and without linger it would be dropped. And libzmq 4.3
// aborts the process ("Resource temporarily unavailable (src/session_base.cpp:260)") when a
// socket closed without linger loses a peer whose connection is in the middle of a
// multipart message: the close ends the connection's pipe at once, and when the connection
// then fails the I/O thread cannot drop the rest of the message it has half written from
// the ended pipe. A runner that dies while telemetry streams does exactly that at the
// composition's stop. With a linger the pipe stays readable until its messages are gone,
// and the failure is handled.
constexpr int controlLingerMilliseconds = 1000;
constexpr int telemetryLingerMilliseconds = 100;

// The in-process self-wake sockets close without linger.
void closeSocket(void *socket, int lingerMilliseconds = 0)
{
    if (!socket)
        return;
    setLinger(socket, lingerMilliseconds);
    zmq_close(socket);
}

// Reply parts on the caller's stack for the common sizes.
class ReplyParts {
public:
    explicit ReplyParts(size_t count) : count(count)
    {
        if (count > inlineCount)
            extra.resize(count);
    }
    zmq_msg_t *data() { return count > inlineCount ? extra.data() : inlineParts; }
    unsigned int size() const { return (unsigned int)count; }

private:
    static constexpr size_t inlineCount = 8;
    size_t count;
    zmq_msg_t inlineParts[inlineCount];
    std::vector<zmq_msg_t> extra;
};

// Copies a text the caller owns into a part, then frees it.
void initWithOwnedText(zmq_msg_t *part, char *text)
{
    qelInitMessageWithString(part, text);
    free(text);
}

}  // namespace

QelRuntimeCommunicator::QelRuntimeCommunicator(QelRuntimePersistentState *persistentState)
    : persistentState(persistentState)
{
    controlQueue = qel::dispatchQueueCreate("org.qel.runtime.control");
    telemetryQueue = qel::dispatchQueueCreate("org.qel.runtime.telemetry");
    controlCanceledSemaphore = qel::dispatchSemaphoreCreate(0);
    telemetryCanceledSemaphore = qel::dispatchSemaphoreCreate(0);
}

QelRuntimeCommunicator::~QelRuntimeCommunicator()
{
    stopListeningForRunnerExit();
    qel::dispatchRelease(controlQueue);
    qel::dispatchRelease(telemetryQueue);
    qel::dispatchRelease(controlCanceledSemaphore);
    qel::dispatchRelease(telemetryCanceledSemaphore);
}

void QelRuntimeCommunicator::updateCompositionSymbols(void *handle)
{
    qelLookUpCompositionFunction(handle, "qelInstanceInit", qelInstanceInit);
    qelLookUpCompositionFunction(handle, "qelInstanceTriggerStart", qelInstanceTriggerStart);
    qelLookUpCompositionFunction(handle, "qelInstanceTriggerStop", qelInstanceTriggerStop);
    qelLookUpCompositionFunction(handle, "qelSetInputPortValue", qelSetInputPortValue);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortCount", getPublishedInputPortCount);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortCount", getPublishedOutputPortCount);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortNames", getPublishedInputPortNames);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortNames", getPublishedOutputPortNames);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortTypes", getPublishedInputPortTypes);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortTypes", getPublishedOutputPortTypes);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortDetails", getPublishedInputPortDetails);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortDetails", getPublishedOutputPortDetails);
    qelLookUpCompositionFunction(handle, "firePublishedInputPortEvent", firePublishedInputPortEvent);
    qelLookUpCompositionFunction(handle, "setPublishedInputPortValue", setPublishedInputPortValue);
    qelLookUpCompositionFunction(handle, "getPublishedInputPortValue", getPublishedInputPortValue);
    qelLookUpCompositionFunction(handle, "getPublishedOutputPortValue", getPublishedOutputPortValue);
}

// ---------------------------------------------------------------------------------------
// Opening and closing

void QelRuntimeCommunicator::openConnection(void *givenZmqContext, const char *controlUrl, const char *telemetryUrl,
                                            int givenRunnerPipe)
{
    runnerPipe = givenRunnerPipe;
    if (!controlUrl || !telemetryUrl)
        return;

    // Nothing is made for an endpoint that other users could reach.
    std::string refused = endpointRefusal("control", controlUrl) + endpointRefusal("telemetry", telemetryUrl);
    if (!refused.empty())
        throw std::runtime_error(refused);

    hasConnection = true;
    if (!zmqContext) {
        if (givenZmqContext) {
            zmqContext = givenZmqContext;
            ownsZmqContext = false;
        } else {
            zmqContext = zmq_ctx_new();
            zmq_ctx_set(zmqContext, ZMQ_IO_THREADS, 1);
            ownsZmqContext = true;
        }
    }
    runnerIsInAnotherProcess = strncmp(controlUrl, "inproc://", 9) != 0;

    // An "ipc://" control endpoint is served by the control listener itself; an "inproc://" one
    // by a reply socket.
    bool served = !qelRunnerEndpointPath(controlUrl).empty();
    void *control = served ? nullptr : zmq_socket(zmqContext, ZMQ_REP);
    void *telemetry = zmq_socket(zmqContext, ZMQ_PUB);

    std::string errors;
    bool controlBound;
    if (served) {
        controlServer = std::make_unique<QelControlServer>();
        controlBound = controlServer->open(controlUrl);
        if (!controlBound)
            controlServer.reset();
    } else {
        controlBound = qelBindRunnerEndpoint(control, controlUrl, controlFile);
    }
    if (!controlBound)
        errors += std::string("The composition couldn't start because it couldn't establish communication to be "
                              "controlled by the runner : ") +
                  zmq_strerror(errno) + "\n";

    void *selfReceive = zmq_socket(zmqContext, ZMQ_PAIR);
    if (selfReceive)
        setLingerZero(selfReceive);
    if (!selfReceive || qelRetryingInterruptedCall([&] { return zmq_bind(selfReceive, selfEndpoint); }) != 0)
        errors += std::string("Couldn't bind self-receive socket: ") + zmq_strerror(errno) + " " +
                  std::to_string(errno) + "\n";

    void *selfSend = zmq_socket(zmqContext, ZMQ_PAIR);
    if (selfSend)
        setLingerZero(selfSend);
    if (!selfSend || qelRetryingInterruptedCall([&] { return zmq_connect(selfSend, selfEndpoint); }) != 0)
        errors += std::string("Couldn't connect self-send socket: ") + zmq_strerror(errno) + " " +
                  std::to_string(errno) + "\n";

    if (!qelBindRunnerEndpoint(telemetry, telemetryUrl, telemetryFile))
        errors += std::string("The composition couldn't start because it couldn't establish communication to be "
                              "listened to by the runner : ") +
                  zmq_strerror(errno) + "\n";

    if (!errors.empty()) {
        closeSocket(control);
        closeSocket(selfSend);
        closeSocket(selfReceive);
        closeSocket(telemetry);
        controlServer.reset();
        qelRemoveRunnerEndpointFile(controlFile);
        qelRemoveRunnerEndpointFile(telemetryFile);
        throw std::runtime_error(errors);
    }

    zmqSelfReceive = selfReceive;
    {
        std::lock_guard<std::mutex> lock(selfSendLock);
        zmqSelfSend = selfSend;
    }
    zmqControl = control;
    zmqTelemetry = telemetry;
    controlOpen = true;
}

void QelRuntimeCommunicator::closeControlSocket()
{
    controlOpen = false;
    if (controlServer)
        controlServer->close(serverEndMilliseconds);
    void *control = zmqControl.exchange(nullptr);
    if (!control)
        return;
    closeSocket(control, controlLingerMilliseconds);
    qelRemoveRunnerEndpointFile(controlFile);
}

void QelRuntimeCommunicator::closeTelemetrySocket()
{
    void *telemetry = zmqTelemetry.exchange(nullptr);
    if (!telemetry)
        return;
    closeSocket(telemetry, telemetryLingerMilliseconds);
    qelRemoveRunnerEndpointFile(telemetryFile);
}

void QelRuntimeCommunicator::closeSelfSockets()
{
    {
        std::lock_guard<std::mutex> lock(selfSendLock);
        closeSocket(zmqSelfSend);
        zmqSelfSend = nullptr;
    }
    closeSocket(zmqSelfReceive);
    zmqSelfReceive = nullptr;
}

void QelRuntimeCommunicator::closeSockets()
{
    // Normally closed by the teardown hooks already; a socket left open would hold the
    // context's end for ever.
    {
        std::lock_guard<std::mutex> lock(controlSendLock);
        closeControlSocket();
    }
    closeTelemetrySocket();
    closeSelfSockets();
}

void QelRuntimeCommunicator::closeConnection()
{
    // The context goes also when the runner's exit has already cleared the connection.
    if (zmqContext) {
        closeSockets();
        if (ownsZmqContext && !qelTerminateContext(zmqContext, contextEndMilliseconds))
            QelLog(sourceName, __LINE__, __func__,
                   "Warning: The connection to the runner did not end within %d ms; it goes on ending in the "
                   "background.",
                   contextEndMilliseconds);
        zmqContext = nullptr;
        ownsZmqContext = false;
    }
    controlServer.reset();
    hasConnection = false;
}

bool QelRuntimeCommunicator::hasZmqConnection()
{
    return hasConnection;
}

qel::DispatchQueue *QelRuntimeCommunicator::getControlQueue()
{
    return controlQueue;
}

// ---------------------------------------------------------------------------------------
// Control

void QelRuntimeCommunicator::sendControlReply(int32_t reply, zmq_msg_t *parts, unsigned int partCount)
{
    std::lock_guard<std::mutex> lock(controlSendLock);
    if (reply == QelControlReplyCompositionStopping)
        stopRequestAnswerable = false;  // answered now: the forced quit has nothing left to answer
    void *control = zmqControl;
    if (controlOpen && controlServer) {
        sendReplyThroughServer(reply, parts, partCount, 0);
    } else if (controlOpen && control) {
        sendReplyOn(control, reply, parts, partCount, false);
    } else {
        for (unsigned int i = 0; i < partCount; ++i)
            zmq_msg_close(&parts[i]);
    }
}

void QelRuntimeCommunicator::sendReplyOn(void *control, int32_t reply, zmq_msg_t *parts, unsigned int partCount,
                                         bool nonBlocking)
{
    char *error = nullptr;
    qelSend("QelControl", control, reply, parts, partCount, nonBlocking, &error);
    if (error) {
        QelLog(sourceName, __LINE__, __func__, "%s", error);
        free(error);
    }
}

void QelRuntimeCommunicator::sendReplyThroughServer(int32_t reply, zmq_msg_t *parts, unsigned int partCount,
                                                    int waitMilliseconds)
{
    if (controlServer->reply(reply, parts, partCount, waitMilliseconds))
        return;
    char *error = qelSendFailure("QelControl", reply, errno);
    QelLog(sourceName, __LINE__, __func__, "%s", error);
    free(error);
}

void QelRuntimeCommunicator::sendCompositionStoppingAndCloseControl()
{
    std::lock_guard<std::mutex> lock(controlSendLock);
    if (!controlOpen.exchange(false))
        return;
    // Reply 0 goes only to a runner's stop request that waits for it: a stop the composition
    // ordered (or the runner's exit) has no one to answer, and the request that waits may be
    // another one, whose runner must not take reply 0 for its answer.
    bool answer = stopRequestAnswerable.exchange(false);
    // The process ends right after. The control server writes the reply straight into the
    // runner's connection, where the kill can't take it back, waiting a bounded moment when
    // that is full; then it answers nothing more (its descriptors go with the process).
    if (controlServer) {
        if (answer)
            sendReplyThroughServer(QelControlReplyCompositionStopping, nullptr, 0, stopReplyMilliseconds);
        controlServer->stop();
        return;
    }
    // The send does not block, and the socket keeps its default linger so that the I/O thread
    // can still hand the reply over.
    void *control = zmqControl.exchange(nullptr);
    if (!control)
        return;
    if (answer)
        sendReplyOn(control, QelControlReplyCompositionStopping, nullptr, 0, true);
    zmq_close(control);
}

void QelRuntimeCommunicator::startListeningForControl()
{
    if (!controlOpen || controlTimer)
        return;
    listenQueued = false;
    // The timer fires once, now: each listening step then queues the next behind whatever waits
    // on the control queue, so that the listener needs no tick of its own.
    qel::DispatchSource *timer = qel::dispatchSourceCreateTimer(controlQueue);
    qel::dispatchSourceSetTimer(timer, qel::dispatchWalltime(0), qel::kDispatchTimeForever, qel::kNsecPerMsec);
    qel::dispatchSourceSetEventHandler(timer, [this] { listen(); });
    qel::dispatchSourceSetCancelHandler(timer, [this] {
        persistentState->runtimeState->breakOutOfEventLoop();
        qel::dispatchSemaphoreSignal(controlCanceledSemaphore);
    });
    controlTimer = timer;
    qel::dispatchResume(timer);
}

void QelRuntimeCommunicator::stopListeningForControl()
{
    qel::DispatchSource *timer = controlTimer;
    if (!controlOpen || !timer)
        return;
    qel::dispatchSourceCancel(timer);
}

void QelRuntimeCommunicator::performOnControlQueue(qel::DispatchBlock block)
{
    qel::dispatchAsync(controlQueue, std::move(block));
    interruptListeningForControl();
}

void QelRuntimeCommunicator::interruptListeningForControl()
{
    std::lock_guard<std::mutex> lock(selfSendLock);
    if (!zmqSelfSend)
        return;
    zmq_msg_t part;
    qelInitMessageWithBool(&part, false);
    // A byte already waiting wakes the listener as well: a full pipe is no failure.
    if (qelSendFrame(&part, zmqSelfSend, ZMQ_DONTWAIT) < 0 && errno != EAGAIN)
        QelLog(sourceName, __LINE__, __func__, "Couldn't break: %s (%d)", zmq_strerror(errno), errno);
    zmq_msg_close(&part);
}

void QelRuntimeCommunicator::cleanUpControl()
{
    qel::DispatchSource *timer = controlTimer;
    if (controlOpen || timer) {
        if (timer && !qel::dispatchSourceTestCancel(timer)) {
            qel::dispatchSourceCancel(timer);
            interruptListeningForControl();
        }
        if (timer)
            qel::dispatchSemaphoreWait(controlCanceledSemaphore, qel::kDispatchTimeForever);
        qel::dispatchSync(controlQueue, [this] {
            std::lock_guard<std::mutex> lock(controlSendLock);
            closeControlSocket();
        });
        qel::dispatchRelease(controlTimer.exchange(nullptr));
    }
    closeSelfSockets();
}

void QelRuntimeCommunicator::listen(bool afterRequest)
{
    qelMemoryBarrier();
    if (!controlOpen)
        return;
    // The message is within the bounds, or refused as it came (keeping its type frame).
    QelWireMessage message;
    Awaited awaited = controlServer ? awaitServedRequest(message) : receiveRequest(message, afterRequest);
    if (awaited == Awaited::Request) {
        if (message.refusal().reason != QelWireRefusal::None)
            refuseRequest(message);
        else
            handleRequest(message);
    }

    // The next step follows behind whatever waits on the control queue (work queued there
    // wakes the listener, so that it runs first). A wait that failed is tried again a little
    // later, not at once and for ever.
    qel::DispatchSource *timer = controlTimer;
    if (listenQueued || !timer || qel::dispatchSourceTestCancel(timer))
        return;
    listenQueued = true;
    auto next = [this, afterRequest = awaited == Awaited::Request] {
        listenQueued = false;
        qel::DispatchSource *timer = controlTimer;
        if (timer && !qel::dispatchSourceTestCancel(timer))
            listen(afterRequest);
    };
    if (awaited == Awaited::Failure)
        qel::dispatchAfter(qel::dispatchTime(qel::kDispatchTimeNow, (int64_t)failedWaitRetryMilliseconds * (int64_t)qel::kNsecPerMsec),
                           controlQueue, next);
    else
        qel::dispatchAsync(controlQueue, next);
}

void QelRuntimeCommunicator::takeWakeUps()
{
    zmq_msg_t part;
    zmq_msg_init(&part);
    while (qelReceiveFrame(&part, zmqSelfReceive, ZMQ_DONTWAIT) >= 0) {
    }
    zmq_msg_close(&part);
}

QelRuntimeCommunicator::Awaited QelRuntimeCommunicator::awaitServedRequest(QelWireMessage &message)
{
    // Requests that came back to back wait in the server already, and are taken without a poll.
    for (;;) {
        if (controlServer->take(message))
            return Awaited::Request;
        pollItems.assign(1, {zmqSelfReceive, 0, ZMQ_POLLIN, 0});
        long timeout = -1;
        controlServer->addPollItems(pollItems, timeout);
        int ready = qelPollSockets(pollItems.data(), (int)pollItems.size(), timeout);  // failed: no events
        controlServer->serve(pollItems.data() + 1);
        if (ready < 0)
            return Awaited::Failure;
        bool woken = pollItems[0].revents & ZMQ_POLLIN;
        if (woken)
            takeWakeUps();
        if (controlServer->take(message))
            return Awaited::Request;
        if (woken || !controlOpen)
            return Awaited::WakeUp;
    }
}

QelRuntimeCommunicator::Awaited QelRuntimeCommunicator::receiveRequest(QelWireMessage &message, bool afterRequest)
{
    void *control = zmqControl;
    if (!control)
        return Awaited::Failure;
    // A runner may send requests back to back: right after one, the next is often there
    // already, and is taken without the poll of both sockets (a dozen microseconds on the
    // way of every such request).
    if (!(afterRequest && qelHasMessageWaiting(control))) {
        zmq_pollitem_t items[2] = {{control, 0, ZMQ_POLLIN, 0}, {zmqSelfReceive, 0, ZMQ_POLLIN, 0}};
        if (qelPollSockets(items, 2, -1) < 0)
            return Awaited::Failure;
        if (items[1].revents & ZMQ_POLLIN)
            takeWakeUps();
        if (!(items[0].revents & ZMQ_POLLIN))
            return Awaited::WakeUp;
    }
    // An in-process runner's frames are counted as they are read.
    char *error = nullptr;
    bool received = message.receive(control, ZMQ_DONTWAIT, &error, true) || errno == EMSGSIZE;
    // Else nothing was taken off the socket: it still waits for a request.
    bool failed = !received && errno != EAGAIN;
    if (failed)
        QelLog(sourceName, __LINE__, "listen", "%s", error);
    free(error);
    return received ? Awaited::Request : failed ? Awaited::Failure : Awaited::WakeUp;
}

void QelRuntimeCommunicator::refuseRequest(const QelWireMessage &message)
{
    std::string size = message.refusal().describe();
    if (message.hasType()) {
        QelLog(sourceName, __LINE__, __func__,
               "Error: The runner sent control request %d in a message %s; it was refused, and the rest of it "
               "dropped unread.",
               message.type(), size.c_str());
        answerMalformedRequest(message.type());
    } else {
        QelLog(sourceName, __LINE__, __func__,
               "Error: The runner sent a control message %s; it was refused, and the rest of it dropped unread.",
               size.c_str());
        sendControlReply(QelControlReplyMalformedRequest, nullptr, 0);
    }
}

void QelRuntimeCommunicator::answerMalformedRequest(int32_t number)
{
    // Answered all the same, with parts of the usual shape, so the channel goes on.
    if (number < 0 || number > QelControlRequestLast) {
        sendControlReply(number, nullptr, 0);
        return;
    }
    size_t count = 0;
    switch (requestShapes[number].replyTexts) {
    case oneText: count = 1; break;
    case inputTexts: count = (size_t)std::max(0, getPublishedInputPortCount()); break;
    case outputTexts: count = (size_t)std::max(0, getPublishedOutputPortCount()); break;
    }
    ReplyParts parts(count);
    for (size_t i = 0; i < count; ++i)
        qelInitMessageWithString(&parts.data()[i], nullptr);
    sendControlReply(number, parts.data(), parts.size());
}

void QelRuntimeCommunicator::handleRequest(const QelWireMessage &message)
{
    if (!message.hasType()) {
        QelLog(sourceName, __LINE__, __func__,
               "Error: The runner sent a control message whose first frame is not a 4-byte request number; it was "
               "ignored.");
        sendControlReply(QelControlReplyMalformedRequest, nullptr, 0);
        return;
    }

    Request request;
    const char *reason = nullptr;
    if (!decodeRequest(message, request, reason)) {
        QelLog(sourceName, __LINE__, __func__,
               "Error: The runner sent a malformed control request %d (%s); it was ignored.", request.number,
               reason);
        answerMalformedRequest(request.number);
        return;
    }

    QelRuntimeState *runtimeState = persistentState->runtimeState;
    QelNodeRegistry *registry = persistentState->nodeRegistry;
    QelCompositionState compositionState = {runtimeState, ""};
    // The state of the composition a request names ("" standing for the top level).
    std::string named;
    auto nameComposition = [&](const char *identifier) {
        named = registry->defaultToTopLevelCompositionIdentifier(identifier);
        compositionState.compositionIdentifier = named.c_str();
        return named.c_str();
    };
    const char *const *texts = request.texts;

    switch (request.number) {
    case QelControlRequestStopComposition:
        stopRequestAnswerable = true;  // the forced quit's reply 0 goes to this request
        runtimeState->stopCompositionAsOrderedByRunner(request.flags[0], request.integer, request.flags[1]);
        sendControlReply(QelControlReplyCompositionStopping, nullptr, 0);
        return;
    case QelControlRequestPauseComposition:
        runtimeState->pauseComposition();
        break;
    case QelControlRequestUnpauseComposition:
        runtimeState->unpauseComposition();
        break;
    case QelControlRequestSetInputPortValue: {
        nameComposition(texts[0]);
        QelValuesFromAnotherProcessScope origin(runnerIsInAnotherProcess);
        registry->setPortValue(&compositionState, texts[1], texts[2]);
        break;
    }
    case QelControlRequestGetInputPortValue:
    case QelControlRequestGetOutputPortValue: {
        nameComposition(texts[0]);
        zmq_msg_t part;
        initWithOwnedText(&part, registry->getPortValue(&compositionState, texts[1], request.flags[0]));
        sendControlReply(request.number, &part, 1);
        return;
    }
    case QelControlRequestGetInputPortSummary:
    case QelControlRequestGetOutputPortSummary: {
        nameComposition(texts[0]);
        zmq_msg_t part;
        initWithOwnedText(&part, registry->getPortSummary(&compositionState, texts[1]));
        sendControlReply(request.number, &part, 1);
        return;
    }
    case QelControlRequestFireTriggerPortEvent:
        nameComposition(texts[0]);
        registry->fireTriggerPortEvent(&compositionState, texts[1]);
        break;
    case QelControlRequestGetPublishedInputPortNames:
    case QelControlRequestGetPublishedOutputPortNames:
    case QelControlRequestGetPublishedInputPortTypes:
    case QelControlRequestGetPublishedInputPortDetails:
    case QelControlRequestGetPublishedOutputPortTypes:
    case QelControlRequestGetPublishedOutputPortDetails: {
        bool inputs = requestShapes[request.number].replyTexts == inputTexts;
        int count = inputs ? getPublishedInputPortCount() : getPublishedOutputPortCount();
        size_t n = (size_t)std::max(0, count);
        char **texts = nullptr;
        char **types = nullptr;
        switch (request.number) {
        case QelControlRequestGetPublishedInputPortNames: texts = getPublishedInputPortNames(); break;
        case QelControlRequestGetPublishedOutputPortNames: texts = getPublishedOutputPortNames(); break;
        case QelControlRequestGetPublishedInputPortTypes: texts = getPublishedInputPortTypes(); break;
        case QelControlRequestGetPublishedOutputPortTypes: texts = getPublishedOutputPortTypes(); break;
        case QelControlRequestGetPublishedOutputPortDetails: texts = getPublishedOutputPortDetails(); break;
        case QelControlRequestGetPublishedInputPortDetails:
            types = getPublishedInputPortTypes();
            texts = getPublishedInputPortDetails();
            break;
        }
        ReplyParts parts(n);
        for (size_t i = 0; i < n; ++i) {
            const char *text = texts ? texts[i] : nullptr;
            char *merged = types && types[i] && text ? mergeEnumDetails(types[i], text) : nullptr;
            if (merged)
                initWithOwnedText(&parts.data()[i], merged);
            else
                qelInitMessageWithString(&parts.data()[i], text);
        }
        sendControlReply(request.number, parts.data(), parts.size());
        return;
    }
    case QelControlRequestFirePublishedInputPortEvent:
        firePublishedInputPortEvent(request.list.data(), (uint32_t)request.list.size());
        break;
    case QelControlRequestSetPublishedInputPortValue: {
        qelAddCompositionStateToThreadLocalStorage(&compositionState);
        {
            QelValuesFromAnotherProcessScope origin(runnerIsInAnotherProcess);
            for (size_t i = 0; i + 1 < request.list.size(); i += 2)
                setPublishedInputPortValue(request.list[i], request.list[i + 1]);
        }
        sendControlReply(request.number, nullptr, 0);
        qelRemoveCompositionStateFromThreadLocalStorage();
        return;
    }
    case QelControlRequestGetPublishedInputPortValue:
    case QelControlRequestGetPublishedOutputPortValue: {
        qelAddCompositionStateToThreadLocalStorage(&compositionState);
        bool inputs = request.number == QelControlRequestGetPublishedInputPortValue;
        zmq_msg_t part;
        initWithOwnedText(&part, inputs ? getPublishedInputPortValue(texts[0], request.flags[0])
                                        : getPublishedOutputPortValue(texts[0], request.flags[0]));
        sendControlReply(request.number, &part, 1);
        qelRemoveCompositionStateFromThreadLocalStorage();
        return;
    }
    case QelControlRequestSlowHeartbeat:
        slowHeartbeat();
        break;
    case QelControlRequestSubscribeToInputPortTelemetry:
    case QelControlRequestSubscribeToOutputPortTelemetry: {
        subscribeToPortDataTelemetry(nameComposition(texts[0]), texts[1]);
        zmq_msg_t part;
        initWithOwnedText(&part, registry->getPortSummary(&compositionState, texts[1]));
        sendControlReply(request.number, &part, 1);
        return;
    }
    case QelControlRequestUnsubscribeFromInputPortTelemetry:
    case QelControlRequestUnsubscribeFromOutputPortTelemetry:
        unsubscribeFromPortDataTelemetry(nameComposition(texts[0]), texts[1]);
        break;
    case QelControlRequestSubscribeToEventTelemetry:
        subscribeToEventTelemetry(nameComposition(texts[0]));
        break;
    case QelControlRequestUnsubscribeFromEventTelemetry:
        unsubscribeFromEventTelemetry(nameComposition(texts[0]));
        break;
    case QelControlRequestSubscribeToAllTelemetry:
        subscribeToAllTelemetry(nameComposition(texts[0]));
        break;
    case QelControlRequestUnsubscribeFromAllTelemetry:
        unsubscribeFromAllTelemetry(nameComposition(texts[0]));
        break;
    }
    sendControlReply(request.number, nullptr, 0);
}

char *QelRuntimeCommunicator::mergeEnumDetails(std::string typeName, const char *details)
{
    // The type's values travel as integers of at most 8 bytes (see the header).
    typedef void *(*GetAllowedValues)(void);
    typedef json_object *(*GetJson)(uint64_t value);
    typedef char *(*GetSummary)(uint64_t value);
    typedef uint64_t (*GetCount)(void *list);
    typedef uint64_t (*GetValue)(void *list, uint64_t index);

    auto find = [](const std::string &name) { return dlsym(RTLD_DEFAULT, name.c_str()); };
    void *allowedValues = find(typeName + "_getAllowedValues");
    void *json = allowedValues ? find(typeName + "_getJson") : nullptr;
    void *summary = json ? find(typeName + "_getSummary") : nullptr;
    void *count = summary ? find("QelListGetCount_" + typeName) : nullptr;
    void *value = count ? find("QelListGetValue_" + typeName) : nullptr;
    if (!value || !details)
        return nullptr;

    json_object *parsed = json_tokener_parse(details);
    if (!parsed)
        return nullptr;
    // Only an object can take the menu.
    if (!json_object_is_type(parsed, json_type_object)) {
        json_object_put(parsed);
        return nullptr;
    }

    void *list = reinterpret_cast<GetAllowedValues>(allowedValues)();
    QelRetain(list);
    uint64_t n = reinterpret_cast<GetCount>(count)(list);
    json_object *menuItems = json_object_new_array();
    for (uint64_t i = 1; i <= n; ++i) {
        uint64_t item = reinterpret_cast<GetValue>(value)(list, i);
        json_object *itemJson = reinterpret_cast<GetJson>(json)(item);
        if (itemJson && json_object_is_type(itemJson, json_type_string)) {
            json_object *menuItem = json_object_new_object();
            json_object_object_add(menuItem, "value", json_object_new_string(json_object_get_string(itemJson)));
            char *itemSummary = reinterpret_cast<GetSummary>(summary)(item);
            json_object_object_add(menuItem, "name", json_object_new_string(itemSummary ? itemSummary : ""));
            free(itemSummary);
            json_object_array_add(menuItems, menuItem);
        }
        json_object_put(itemJson);
    }
    QelRelease(list);

    if (json_object_array_length(menuItems) > 0)
        json_object_object_add(parsed, "menuItems", menuItems);
    else
        json_object_put(menuItems);
    char *merged = strdup(json_object_to_json_string(parsed));
    json_object_put(parsed);
    return merged;
}

// ---------------------------------------------------------------------------------------
// Runner-exit watch

void QelRuntimeCommunicator::startListeningForRunnerExit()
{
    if (runnerPipe < 0 || runnerExitWatchEnded)
        return;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        QelLog(sourceName, __LINE__, __func__, "Couldn't watch for the runner's exit: %s", strerror(errno));
        return;
    }
    runnerExitWakeRead = wake[0];
    runnerExitWakeWrite = wake[1];
    runnerExitWatchEnded = qel::dispatchSemaphoreCreate(0);

    int pipe = runnerPipe;
    qel::DispatchSemaphore *ended = runnerExitWatchEnded;
    qel::dispatchAsync(qel::dispatchGetGlobalQueue(qel::DispatchPriority::Default), [this, pipe, wake, ended] {
        if (waitForRunnerExit(pipe, wake[0])) {
            hasConnection = false;
            persistentState->runtimeState->stopCompositionAsOrderedByComposition();
        }
        qel::dispatchSemaphoreSignal(ended);
    });
}

void QelRuntimeCommunicator::stopListeningForRunnerExit()
{
    if (!runnerExitWatchEnded)
        return;
    char byte = 0;
    while (write(runnerExitWakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    qel::dispatchSemaphoreWait(runnerExitWatchEnded, qel::kDispatchTimeForever);
    qel::dispatchRelease(runnerExitWatchEnded);
    runnerExitWatchEnded = nullptr;
    close(runnerExitWakeRead);
    close(runnerExitWakeWrite);
    runnerExitWakeRead = runnerExitWakeWrite = -1;
}
