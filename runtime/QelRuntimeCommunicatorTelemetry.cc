// The runner link's telemetry: the senders, filtered by the runner's subscriptions, and the
// heartbeat. The connection and the control requests are in QelRuntimeCommunicator.cc.

#include "runtime/QelRuntimeCommunicator.hh"

#include "platform/QelLog.h"
#include "base/QelTelemetry.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <string_view>

namespace {

// Log lines name the runner link's class, as those of its other file do.
const char *const sourceName = "QelRuntimeCommunicator";

}  // namespace

// Which telemetry of one composition (and port) the runner asked for.
struct QelRuntimeCommunicator::Subscription {
    // Covers the composition's node, port and dropped-event messages, and port summaries too.
    bool all = false;
    // Covers the same messages as the full subscription, but port updates go out with an empty
    // summary.
    bool event = false;
    // Concerns one named port, and stays false when the lookup was made without a port.
    bool portData = false;
};

// ---------------------------------------------------------------------------------------
// Telemetry

namespace {

// Carries one send across to the telemetry queue. It lives on the sender's stack, which works
// because sendTelemetry waits until the queue has run it.
struct TelemetrySend {
    // Points at the communicator's atomic rather than holding its value, so that the socket is
    // read when the send runs, not when it was queued.
    std::atomic<void *> *socket;
    int32_t type;
    zmq_msg_t *parts;
    unsigned int partCount;
};

// Runs on the serial telemetry queue, where the socket is also closed, so the socket read here
// cannot be closed by that queue halfway through the send.
void sendOnTelemetryQueue(void *context)
{
    TelemetrySend *send = static_cast<TelemetrySend *>(context);
    qelMemoryBarrier();
    void *socket = *send->socket;
    // The socket may have gone between the sender's own check and its turn on the queue. The parts
    // belong to this send by now, so they are closed here or their memory would leak.
    if (!socket) {
        for (unsigned int i = 0; i < send->partCount; ++i)
            zmq_msg_close(&send->parts[i]);
        return;
    }
    qelSend("QelTelemetry", socket, send->type, send->parts, send->partCount, true, nullptr);
}

}  // namespace

// Takes over the parts whatever happens: they are closed at once without a socket, or handed to
// the queue. A caller must neither close nor reuse them afterwards.
void QelRuntimeCommunicator::sendTelemetry(int32_t type, zmq_msg_t *parts, unsigned int partCount)
{
    if (!zmqTelemetry) {
        for (unsigned int i = 0; i < partCount; ++i)
            zmq_msg_close(&parts[i]);
        return;
    }
    TelemetrySend send = {&zmqTelemetry, type, parts, partCount};
    // Waits for the send to finish, since both the struct and the parts array are on stacks that
    // unwind after this returns. Code already running on the telemetry queue must not come through
    // here, as it would wait for itself.
    qel::dispatchSyncF(telemetryQueue, &send, sendOnTelemetryQueue);
}

// Takes a snapshot of the three answers under one shared lock, so senders on several threads don't
// hold each other up and a request changing subscriptions waits only briefly. The answer can be
// outdated by the time a message goes out.
QelRuntimeCommunicator::Subscription QelRuntimeCommunicator::subscriptionOf(const char *compositionIdentifier,
                                                                            const char *portIdentifier)
{
    Subscription subscription;
    // A null composition is looked up as the empty name. The sets and the map compare with
    // std::less<>, so a view is enough and no std::string is built for each lookup.
    std::string_view composition = compositionIdentifier ? compositionIdentifier : "";
    std::shared_lock<std::shared_mutex> lock(subscriptionLock);
    subscription.all = allTelemetrySubscribers.count(composition) > 0;
    subscription.event = eventTelemetrySubscribers.count(composition) > 0;
    if (portIdentifier) {
        auto ports = portDataSubscriptions.find(composition);
        subscription.portData = ports != portDataSubscriptions.end() && ports->second.count(std::string_view(portIdentifier)) > 0;
    }
    return subscription;
}

// The execution telemetry of a node, started or finished: the composition and the node.
static void sendNodeExecution(QelRuntimeCommunicator &communicator, int32_t type,
                              const char *compositionIdentifier, const char *nodeIdentifier)
{
    zmq_msg_t parts[2];
    qelInitMessageWithString(&parts[0], compositionIdentifier);
    qelInitMessageWithString(&parts[1], nodeIdentifier);
    communicator.sendTelemetry(type, parts, 2);
}

void QelRuntimeCommunicator::sendNodeExecutionStarted(const char *compositionIdentifier, const char *nodeIdentifier)
{
    // This check comes before the lookup so that a composition without a telemetry socket pays for
    // neither the lock nor the messages.
    if (!zmqTelemetry)
        return;
    Subscription subscription = subscriptionOf(compositionIdentifier, nullptr);
    if (subscription.all || subscription.event)
        sendNodeExecution(*this, QelTelemetryNodeExecutionStarted, compositionIdentifier, nodeIdentifier);
}

void QelRuntimeCommunicator::sendNodeExecutionFinished(const char *compositionIdentifier, const char *nodeIdentifier)
{
    if (!zmqTelemetry)
        return;
    Subscription subscription = subscriptionOf(compositionIdentifier, nullptr);
    if (subscription.all || subscription.event)
        sendNodeExecution(*this, QelTelemetryNodeExecutionFinished, compositionIdentifier, nodeIdentifier);
}

// Sends one port update if at least one of the three subscriptions matches. The message has five
// parts in each case, so its shape does not depend on who subscribed.
void QelRuntimeCommunicator::sendPortTelemetry(int32_t type, const char *compositionIdentifier,
                                               const char *portIdentifier, bool event, bool data, const char *summary)
{
    if (!zmqTelemetry)
        return;
    Subscription subscription = subscriptionOf(compositionIdentifier, portIdentifier);
    if (!subscription.all && !subscription.event && !subscription.portData)
        return;
    zmq_msg_t parts[5];
    qelInitMessageWithString(&parts[0], compositionIdentifier);
    qelInitMessageWithString(&parts[1], portIdentifier);
    qelInitMessageWithBool(&parts[2], event);
    qelInitMessageWithBool(&parts[3], data);
    // The summary is port data, so an event subscription alone does not reveal it. With a summary
    // of "3", an event-only subscriber gets "", while a full or port-data subscriber gets "3". A
    // null summary also becomes "".
    qelInitMessageWithString(&parts[4], summary && (subscription.all || subscription.portData) ? summary : "");
    sendTelemetry(type, parts, 5);
}

void QelRuntimeCommunicator::sendInputPortsUpdated(const char *compositionIdentifier, const char *portIdentifier,
                                                   bool event, bool data, const char *summary)
{
    sendPortTelemetry(QelTelemetryInputPortsUpdated, compositionIdentifier, portIdentifier, event, data, summary);
}

void QelRuntimeCommunicator::sendOutputPortsUpdated(const char *compositionIdentifier, const char *portIdentifier,
                                                    bool event, bool data, const char *summary)
{
    sendPortTelemetry(QelTelemetryOutputPortsUpdated, compositionIdentifier, portIdentifier, event, data, summary);
}

// Consults no subscription: an open telemetry socket is enough for the message to go out.
void QelRuntimeCommunicator::sendPublishedOutputPortsUpdated(const char *portName, bool data, const char *summary)
{
    if (!zmqTelemetry)
        return;
    zmq_msg_t parts[3];
    qelInitMessageWithString(&parts[0], portName);
    qelInitMessageWithBool(&parts[1], data);
    qelInitMessageWithString(&parts[2], summary ? summary : "");
    sendTelemetry(QelTelemetryPublishedOutputPortsUpdated, parts, 3);
}

void QelRuntimeCommunicator::sendEventDropped(const char *compositionIdentifier, const char *portIdentifier)
{
    if (!zmqTelemetry)
        return;
    Subscription subscription = subscriptionOf(compositionIdentifier, portIdentifier);
    // A port-data subscription for this very port is enough to be told of its dropped events, even
    // without an event subscription.
    if (!subscription.all && !subscription.event && !subscription.portData)
        return;
    zmq_msg_t parts[2];
    qelInitMessageWithString(&parts[0], compositionIdentifier);
    qelInitMessageWithString(&parts[1], portIdentifier);
    sendTelemetry(QelTelemetryEventDropped, parts, 2);
}

void QelRuntimeCommunicator::sendError(const char *message)
{
    // Besides the socket, this needs the connection flag, which goes false when the runner has
    // gone although the socket may still be open.
    if (!zmqTelemetry || !hasConnection)
        return;
    zmq_msg_t part;
    qelInitMessageWithString(&part, message);
    sendTelemetry(QelTelemetryError, &part, 1);
}

void QelRuntimeCommunicator::sendStopRequested()
{
    // The message is its type alone. With a count of 0 the null parts pointer is never read by the
    // loops that close parts.
    sendTelemetry(QelTelemetryStopRequested, nullptr, 0);
}

bool QelRuntimeCommunicator::isSubscribedToAllTelemetry(const char *compositionIdentifier)
{
    return subscriptionOf(compositionIdentifier, nullptr).all;
}

bool QelRuntimeCommunicator::isSubscribedToEventTelemetry(const char *compositionIdentifier)
{
    return subscriptionOf(compositionIdentifier, nullptr).event;
}

// Tells only whether this port was subscribed to by name; a full subscription to the composition
// does not count here, as it does in shouldSendPortDataTelemetry.
bool QelRuntimeCommunicator::isSubscribedToPortDataTelemetry(const char *compositionIdentifier,
                                                             const char *portIdentifier)
{
    return subscriptionOf(compositionIdentifier, portIdentifier).portData;
}

// Uses the same condition under which sendPortTelemetry passes a summary on, so a false answer
// means that a summary built for this port would be replaced by "".
bool QelRuntimeCommunicator::shouldSendPortDataTelemetry(const char *compositionIdentifier,
                                                         const char *portIdentifier)
{
    Subscription subscription = subscriptionOf(compositionIdentifier, portIdentifier);
    return subscription.all || subscription.portData;
}

void QelRuntimeCommunicator::subscribeToPortDataTelemetry(const char *compositionIdentifier,
                                                          const char *portIdentifier)
{
    std::unique_lock<std::shared_mutex> lock(subscriptionLock);
    // The first port of a composition creates its set, and subscribing to a port twice leaves one
    // entry, so a single unsubscribe undoes both. Neither identifier may be null, as both become
    // std::string keys.
    portDataSubscriptions[compositionIdentifier].insert(portIdentifier);
}

void QelRuntimeCommunicator::unsubscribeFromPortDataTelemetry(const char *compositionIdentifier,
                                                              const char *portIdentifier)
{
    std::unique_lock<std::shared_mutex> lock(subscriptionLock);
    auto ports = portDataSubscriptions.find(std::string_view(compositionIdentifier));
    if (ports == portDataSubscriptions.end())
        return;
    auto port = ports->second.find(std::string_view(portIdentifier));
    if (port == ports->second.end())
        return;
    ports->second.erase(port);
    // Drops a composition along with its last port, so the map holds no empty sets: with ports "a"
    // and "b", removing "a" keeps the entry and removing "b" erases it.
    if (ports->second.empty())
        portDataSubscriptions.erase(ports);
}

void QelRuntimeCommunicator::changeSubscription(std::set<std::string, std::less<>> &subscribers,
                                                const char *compositionIdentifier, bool subscribe)
{
    std::unique_lock<std::shared_mutex> lock(subscriptionLock);
    if (subscribe) {
        subscribers.insert(compositionIdentifier);
        return;
    }
    // Removing a composition that never subscribed changes nothing.
    auto found = subscribers.find(std::string_view(compositionIdentifier));
    if (found != subscribers.end())
        subscribers.erase(found);
}

void QelRuntimeCommunicator::subscribeToEventTelemetry(const char *compositionIdentifier)
{
    changeSubscription(eventTelemetrySubscribers, compositionIdentifier, true);
}

void QelRuntimeCommunicator::unsubscribeFromEventTelemetry(const char *compositionIdentifier)
{
    changeSubscription(eventTelemetrySubscribers, compositionIdentifier, false);
}

void QelRuntimeCommunicator::subscribeToAllTelemetry(const char *compositionIdentifier)
{
    changeSubscription(allTelemetrySubscribers, compositionIdentifier, true);
}

void QelRuntimeCommunicator::unsubscribeFromAllTelemetry(const char *compositionIdentifier)
{
    changeSubscription(allTelemetrySubscribers, compositionIdentifier, false);
}

// ---------------------------------------------------------------------------------------
// Heartbeat

void QelRuntimeCommunicator::sendHeartbeat()
{
    // Taken before the CPU times are read and held until the send returns. Otherwise a later beat
    // could overtake an earlier one, and the runner would see the CPU times go backwards.
    std::lock_guard<std::mutex> lock(heartbeatBeatLock);
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        QelLog(sourceName, __LINE__, __func__,
               "The composition couldn't get the information to send for QelTelemetryStats : %s", strerror(errno));
        return;
    }
    // Microseconds, widened to 64 bits before the multiplication: 2 s and 500000 µs give 2500000.
    uint64_t user = (uint64_t)usage.ru_utime.tv_sec * 1000000 + (uint64_t)usage.ru_utime.tv_usec;
    uint64_t system = (uint64_t)usage.ru_stime.tv_sec * 1000000 + (uint64_t)usage.ru_stime.tv_usec;
    zmq_msg_t parts[2];
    zmq_msg_init_size(&parts[0], sizeof user);
    // Copied as the raw 8 bytes in the machine's own byte order, so the receiver must read them
    // the same way.
    memcpy(zmq_msg_data(&parts[0]), &user, sizeof user);
    zmq_msg_init_size(&parts[1], sizeof system);
    memcpy(zmq_msg_data(&parts[1]), &system, sizeof system);
    sendTelemetry(QelTelemetryStats, parts, 2);
}

void QelRuntimeCommunicator::startSendingHeartbeat()
{
    if (!zmqTelemetry)
        return;
    std::lock_guard<std::mutex> lock(heartbeatLock);
    // A second start keeps the running timer, since stopping cancels and releases just the one
    // stored here.
    if (telemetryTimer)
        return;
    // The handler may be queued again while a run is still going on the global queue; the
    // beat lock keeps the beats in order.
    telemetryTimer = qel::dispatchSourceCreateTimer(qel::dispatchGetGlobalQueue(qel::DispatchPriority::High));
    qel::dispatchSourceSetTimer(telemetryTimer, qel::dispatchWalltime(0), qel::kNsecPerMsec, qel::kNsecPerMsec);
    qel::dispatchSourceSetEventHandler(telemetryTimer, [this] { sendHeartbeat(); });
    // Pairs with the wait in stopSendingAndCleanUpHeartbeat, which blocks for good unless
    // cancelling leads to this signal.
    qel::dispatchSourceSetCancelHandler(telemetryTimer,
                                        [this] { qel::dispatchSemaphoreSignal(telemetryCanceledSemaphore); });
    // Comes last, so that both handlers and the interval are in place before the timer can fire.
    qel::dispatchResume(telemetryTimer);
}

void QelRuntimeCommunicator::slowHeartbeat()
{
    // Re-arms the existing timer under the lock, so it cannot be released meanwhile. The handlers
    // stay as they are, and without a timer nothing happens.
    std::lock_guard<std::mutex> lock(heartbeatLock);
    if (telemetryTimer)
        qel::dispatchSourceSetTimer(telemetryTimer, qel::dispatchWalltime(0), 500 * qel::kNsecPerMsec,
                                    10 * qel::kNsecPerMsec);
}

// The order matters: cancel the timer, wait for its cancel handler, close the socket on the
// telemetry queue, then release the timer.
void QelRuntimeCommunicator::stopSendingAndCleanUpHeartbeat()
{
    if (!zmqTelemetry)
        return;
    qel::DispatchSource *timer;
    {
        std::lock_guard<std::mutex> lock(heartbeatLock);
        // Only the pointer is copied under the lock, so that slowHeartbeat is not blocked during
        // the wait below. The field stays set meanwhile, which keeps startSendingHeartbeat from
        // making a second timer.
        timer = telemetryTimer;
    }
    if (timer) {
        qel::dispatchSourceCancel(timer);
        qel::dispatchSemaphoreWait(telemetryCanceledSemaphore, qel::kDispatchTimeForever);
    }
    // Queued behind the sends already waiting on the serial queue, so those still find the socket
    // open.
    qel::dispatchSync(telemetryQueue, [this] { closeTelemetrySocket(); });
    // Release and reset happen under one lock, so slowHeartbeat sees either a live timer or none.
    std::lock_guard<std::mutex> lock(heartbeatLock);
    qel::dispatchRelease(telemetryTimer);
    telemetryTimer = nullptr;
}
