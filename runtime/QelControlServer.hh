#pragma once

// The program's end of the runner's connections to an "ipc://" control endpoint: the control
// listener reads their requests and writes the replies itself, speaking the socket library's
// wire protocol (ZMTP 3.1 with the NULL mechanism) as a reply socket does.
//
// The socket library takes a message in whole before its reader sees any of it, so a message
// of many large parts would be held in memory, at any size, before the composition could
// count it; and each message would cross two more threads (the socket library's and the one
// that bounded its bytes) before the listener had it. Here the listener's own poll waits on
// the connections, and the frames are counted against the control message bounds
// (base/QelTelemetry.h) as they are read: a message that goes past one is refused at the
// frame that went past it (take() gives it with its refusal, keeping only its type frame),
// and the rest of it is read and dropped as it comes. A connection that speaks another
// protocol, or sends a command frame larger than a part may be, is closed (and logged); one
// from a socket that can't talk to a reply socket (anything but a request or dealer socket)
// is closed without a word, as the socket library closes it.
//
// As a reply socket does, the server takes the frames of a message up to its first empty one
// as the runner's address, which goes back in front of the reply; a message without that
// empty frame is dropped unanswered. The connections are taken from in turn, one request at a
// time: a connection's next message is read no further than its first byte while its request
// waits for a reply or while its reply waits to be written, so that one connection never makes
// the program hold more than one request (within the bounds), its reply and one read's bytes
// of what comes behind them, however many requests a runner sends back to back and whether or
// not it reads the replies.
//
// Memory comes as the bytes do: a frame's header takes none, and a large frame's body is
// committed as it fills. What all the connections hold together is bounded (base/QelTelemetry.h):
// each holds QelControlConnectionOwnSize bytes of its own, and draws on QelControlSharedSize bytes
// common to all beyond that; a connection that would pass what is left is read no further
// until room frees. A reply is never dropped to keep that bound: it is taken whole, and when
// the replies that their runners leave unread take the connections past the shared bytes, the
// connections whose replies have waited longest without a byte being read are closed (and
// logged) until they are back within them. At most QelControlConnectionsMaximum connections
// are kept; the next waits, unaccepted, in the listening socket's queue until one ends.
//
// Heartbeats (ZMTP's PING and PONG) are answered in every state of a connection and of the
// listener: while the listener is away from its poll (running a request, or other work on the
// control queue) for more than keeperGrace, the server's keeper thread polls the connections
// in its place, reading and answering as the listener would, until the listener polls again.
// A PING that comes behind a request the connection may not read yet (a runner that sends
// requests back to back) can't be read; so while a connection that sends heartbeats waits like
// that, the server sends it PINGs of its own at half the runner's interval, which are traffic
// to the runner's heartbeat as its PONGs would be. A PING's time to live is kept as the socket
// library keeps it: a connection that sends nothing for that long while it is read is closed.
//
// While descriptors run short, or accepting fails otherwise (which is logged once), a new
// connection waits to be taken, and the listener is left out of the poll for 100 ms at a time,
// instead of being tried again at once and for ever.
//
// Threads: the control listener polls, serves, takes and replies on the control queue; the
// keeper serves on its own thread while the listener is away; the forced quit may reply and
// stop from another thread meanwhile. Every call takes the server's lock, which no call holds
// while it polls.

#include "runtime/QelRunnerEndpoint.hh"

#include <stdint.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zmq.h>

class QelWireMessage;

class QelControlServer {
public:
    typedef std::chrono::steady_clock Clock;

    // How long the listener may be away from its poll before the keeper polls in its place.
    static constexpr std::chrono::milliseconds defaultKeeperGrace{2};

    // `keeperGrace`: the keeper's wait (Clock::duration::max() for no keeper, as for a caller
    // that serves without a pause, such as a fuzzer that must see every move it makes).
    explicit QelControlServer(Clock::duration keeperGrace = defaultKeeperGrace);
    // Closes the server at once if it is still open.
    ~QelControlServer();
    QelControlServer(const QelControlServer &) = delete;
    QelControlServer &operator=(const QelControlServer &) = delete;

    // Listens at the "ipc://" endpoint's socket file (made and refused as qelBindRunnerEndpoint
    // makes and refuses it) and starts the keeper; false with errno set, leaving nothing behind.
    bool open(const char *url);

    // For the listener's poll: adds what the server waits on now to `items`, and lowers
    // `timeout` (milliseconds, -1 for none) to when it must look again. The listener is
    // polling from then until serve().
    void addPollItems(std::vector<zmq_pollitem_t> &items, long &timeout);
    // After the poll (also a poll that failed: then with no events), given the items from the
    // first that addPollItems added: takes the new connections and moves the bytes that the
    // events let through.
    void serve(const zmq_pollitem_t *items);
    // Takes the next whole request that has come (refused or not) into `request`; false when
    // none waits. The request taken is answered by the next reply().
    bool take(QelWireMessage &request);
    // Sends the reply to the request taken last, back to its runner's connection (the parts
    // are closed in any case); the reply to a runner that has gone is dropped. False with
    // errno EFSM when no request waits for a reply. With `waitMilliseconds`, waits up to that
    // long for the reply to have gone whole into the connection.
    bool reply(int32_t type, zmq_msg_t *parts, unsigned int partCount, int waitMilliseconds = 0);
    // Takes no more connections or requests and answers none; the connections stay open.
    void stop();
    // Writes what still waits to be written for at most `milliseconds`, then closes every
    // connection and the listener and removes the socket file.
    void close(int milliseconds);

private:
    class Connection;
    // One poll's items: the connections they are for, in their order, whether the first is the
    // listener's, and the connections' generation they were made in (items of an older one
    // are not served).
    struct Poll {
        std::vector<Connection *> connections;
        bool listener = false;
        uint64_t generation = 0;
    };

    void addPollItemsLocked(Poll &poll, std::vector<zmq_pollitem_t> &items, long &timeout, Clock::time_point now);
    void serveLocked(Poll &poll, const zmq_pollitem_t *items, Clock::time_point now);
    // The keeper thread's loop.
    void keep();
    // The keeper's wait for its timer (true when it fired) or its wake-up (`woken`, as the
    // close does).
    bool restKeeper(bool &woken);
    // Sets the keeper's timer to fire `after` from now.
    void setKeeperTimer(Clock::duration after);
    void wakeKeeper();
    // Takes the connections that wait, until none does, the connections are at their maximum,
    // or accepting fails (then the listener is left out of the poll for a while).
    void acceptConnections(Clock::time_point now);
    // Whether the connection is still one of the server's (not closed meanwhile).
    bool holds(const Connection *connection) const;
    // Removes the connections that have ended, but the one whose request waits for a reply.
    void sweep();
    // How many bytes the connection may read now.
    size_t readLimit(const Connection &connection) const;
    // Brings the shared bytes the connection draws on up to date with what it holds.
    void settle(Connection &connection);
    // Closes connections with unread replies, those that waited longest first, until the
    // connections hold no more than the shared bytes (`keep` is never closed).
    void closeUnreadReplies(Connection *keep);

    const Clock::duration keeperGrace;
    std::mutex lock;
    bool stopped = false;
    bool closing = false;
    int listener = -1;
    QelRunnerEndpointFile file;
    std::vector<std::unique_ptr<Connection>> connections;
    uint64_t generation = 0;
    // The listener's poll, whether it is in it, and when it last left it (written under the
    // lock, read by the keeper without it too).
    Poll listenerPoll;
    std::atomic<bool> listenerPolling = false;
    std::atomic<Clock::time_point> listenerAway;
    // The keeper: its thread, whether it polls, the descriptor that wakes it, and its timer and
    // whether that is set. The listener sets the timer to keeperGrace when it leaves its poll
    // (unless it is set), the keeper to the time left when it fires early; the keeper sleeps
    // until it fires, so that the listener never has to wake it on its way to a reply.
    std::thread keeper;
    bool keeperPolling = false;
    int keeperWake = -1;
    int keeperTimer = -1;
    std::atomic<bool> keeperTimerSet = false;
    // The connection whose request waits for a reply, and the one whose turn is next.
    Connection *answering = nullptr;
    size_t turn = 0;
    // While accepting fails, the listener is left out of the poll until acceptAgain; the
    // failure last logged (0 since a connection was taken).
    bool backingOff = false;
    Clock::time_point acceptAgain;
    int acceptFailureLogged = 0;
    // The shared bytes the connections draw on now.
    size_t sharedUsed = 0;
    // The bytes of a read, shared by the connections (a connection keeps what it could not
    // take yet).
    std::vector<uint8_t> chunk;
};
