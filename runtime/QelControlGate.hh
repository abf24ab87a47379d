#pragma once

// The gate between the runner's connections to an "ipc://" control endpoint and the control
// socket that answers them.
//
// The socket library takes a message in whole before its reader sees any of it: a message of
// many large parts would be held in memory, at any size, before the composition could count
// it. So the runner's connections end at the gate, which passes each one's bytes on to the
// socket library over a connection of its own and reads the frame headers of the wire
// protocol (ZMTP 3) as they go by. A message that goes past the control message bounds
// (base/QelTelemetry.h) is cut short there: the frame that went past it and the rest of the
// message are read and dropped as they come, and what was passed on ends with a marker frame
// holding a secret of the gate's, which the control listener recognises (takeCut) and answers
// as a malformed request. What the socket library writes to the runner is passed on as it
// is. A connection that speaks another protocol, or sends a command frame larger than a part
// may be, is closed (and logged).
//
// The socket library listens for the gate's connections on a listening socket whose file is
// removed as soon as it is made: the gate reaches it through this process's descriptor of it
// (/proc/self/fd), so no other user's process can reach the control socket past the gate.
// Without /proc the file stays, owner-only in a folder only this user can enter, until the
// gate closes.
//
// A connection holds at most QelControlRequestsInFlightMaximum requests in the program at
// once: the gate counts the requests it has passed on (those the reply socket answers: the
// ones with the empty frame that ends the runner's address) and the replies the socket
// library writes back, and reads no more of the runner's bytes while that many are
// unanswered (the bytes of a read past the last of them wait in the gate). A runner may send
// any number back to back; the program holds no more than that many messages of the
// connection and their replies, and the gate's buffers (a read's worth of each way). The
// replies numbered 0 that have gone whole to a runner are counted too, so that the forced quit
// can wait for its own (awaitStopReplies).
//
// When descriptors run short, a new connection waits to be taken, and the listener is left out
// of the poll for 100 ms at a time, instead of being tried again at once and for ever.
//
// One thread of its own serves every connection; a connection costs nothing but its two
// descriptors while no bytes wait on it.

#include "runtime/QelRunnerEndpoint.hh"

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QelWireMessage;

class QelControlGate {
public:
    QelControlGate() = default;
    // Closes the gate at once if it is still open.
    ~QelControlGate();
    QelControlGate(const QelControlGate &) = delete;
    QelControlGate &operator=(const QelControlGate &) = delete;

    // Binds the socket library's socket to the "ipc://" endpoint through the gate, which
    // then takes the runner's connections at the endpoint's socket file (made and refused as
    // qelBindRunnerEndpoint makes and refuses it); false with errno set, leaving nothing
    // behind.
    bool open(void *socket, const char *url);
    // Takes no more connections and removes the socket file; the connections made go on.
    void stopAccepting();
    // Once the socket has closed: passes on what it still writes to the runner for at most
    // `milliseconds`, then closes every connection, ends the gate's thread and removes what
    // the gate made.
    void close(int milliseconds);

    // Whether the message is one the gate cut short: it then keeps only its type frame and
    // its refusal() says why.
    bool takeCut(QelWireMessage &message) const;

    // Waits until `count` replies numbered 0 (QelControlReplyCompositionStopping) have gone
    // whole to the runners' connections since the gate opened, for at most `milliseconds`;
    // whether they have. From any thread while the gate is open.
    bool awaitStopReplies(uint64_t count, int milliseconds);

private:
    struct Connection;
    void run();
    // Takes the connections that wait; false when descriptors ran short (some may still wait).
    bool acceptConnections(std::vector<Connection *> &connections);
    bool makeInnerListener(int &innerListener);
    // Wakes the gate's thread to look at `accepting` and `stopping` again.
    void wake();

    static constexpr size_t secretSize = 16;

    int listener = -1;  // at the endpoint's socket file; the gate's thread closes it
    QelRunnerEndpointFile file;
    std::mutex fileLock;
    std::string innerAddress;  // where the gate connects to the socket library's listener
    int innerName = -1;  // an O_PATH descriptor of its socket file
    std::string innerFolder;  // the folder of that file while the file stays
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> accepting{false};
    std::atomic<bool> stopping{false};
    std::chrono::steady_clock::time_point stopDeadline;  // written before `stopping`
    std::thread thread;
    uint8_t secret[secretSize] = {};
    std::mutex stopRepliesLock;
    std::condition_variable stopRepliesWrittenChanged;
    uint64_t stopRepliesWritten = 0;  // guarded by stopRepliesLock
};
