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
// is closed without a word, as the socket library closes it. A connection that has not
// finished its handshake after the handshake interval (30 s, the socket library's default) is
// closed and logged.
//
// As a reply socket does, the server takes the frames of a message up to its first empty one
// as the runner's address, which goes back in front of the reply; a message without that
// empty frame is dropped unanswered. The connections are taken from in turn, one request at a
// time: while a connection's request waits for its reply, or its reply waits to be written, its
// next message is not taken in; what comes behind is read only within the connection's own
// room, up to readAheadSize bytes, so that its heartbeats are answered.
//
// Memory: what all the connections hold together is bounded (base/QelTelemetry.h), by a rule
// that can't deadlock. Each connection reads within QelControlConnectionOwnSize bytes of its own:
// what it has read, the message it reads or that waits, the reply being written to it. A
// message that needs more waits, unread, for a grant of QelControlMessageMaximumSize bytes out
// of QelControlSharedSize bytes common to all connections; grants go in the order connections
// asked, as grants come back. A connection with a grant reads its message to its end without
// waiting for anything but its runner's bytes, so that QelControlSharedSize /
// QelControlMessageMaximumSize messages at the bounds are always read to their ends, and a
// message is held in no more memory than it counts against the bounds (and a little once). The
// grant comes back when the request is answered, the message is refused, or the connection
// ends. A connection that holds shared room and makes no progress (sends nothing of its
// message, or reads nothing of its reply) for stallInterval while another waits for room is
// closed and logged, and so is the connection whose output has waited longest when replies
// left unread take the connections past the shared bytes (a reply is never dropped to keep the
// bound: it is taken whole). A connection whose runner has gone, whether or not it is being read,
// gives back its descriptor and everything it holds at once; only a whole request it sent is
// still taken (its reply has nowhere to go), as a reply socket of the socket library takes it.
// At most QelControlConnectionsMaximum connections are kept, and fewer when the process's limit
// on open descriptors is near; at that number, the oldest connection that has not finished its
// handshake is closed to take a new one, and otherwise the next waits, unaccepted, in the
// listening socket's queue until one ends.
//
// Heartbeats (ZMTP's PING and PONG) are answered in every state of a connection and of the
// listener: while the listener is away from its poll (running a request, or other work on the
// control queue) for more than keeperGrace, the server's keeper thread polls the connections
// in its place, reading and answering as the listener would, until the listener polls again.
// The PINGs behind a request that waits are read ahead and answered; while a connection's
// bytes can't be read at all (it waits for room, or what it sent behind its request fills its
// read-ahead), the server sends it PINGs of its own, at half the runner's interval once two of
// its PINGs have come, which are traffic to the runner's heartbeat as its PONGs would be. A
// PING's time to live is kept as the socket library keeps it: a connection that sends nothing
// for that long while it is read is closed. Only one PONG waits to be written at a time, as in
// the socket library, so that a runner that sends PINGs and reads nothing makes the program
// hold nothing for them.
//
// The log lines of the connections the server closes are limited: the first of each kind is
// logged at once, the like ones after it only as a count, logWindow later.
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

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zmq.h>

class QelWireMessage;

class QelControlServer {
public:
    typedef std::chrono::steady_clock Clock;

    struct Timings {
        // How long the listener may be away from its poll before the keeper polls in its place
        // (Clock::duration::max() for no keeper, as for a caller that serves without a pause,
        // such as a fuzzer that must see every move it makes).
        Clock::duration keeperGrace = std::chrono::milliseconds(2);
        // How long a connection may take to finish its handshake.
        Clock::duration handshakeInterval = std::chrono::seconds(30);
        // How long a connection that holds shared room may make no progress while another
        // waits for room.
        Clock::duration stallInterval = std::chrono::seconds(2);
        // How long after a closed connection's line the like ones are logged as a count.
        Clock::duration logWindow = std::chrono::seconds(5);
    };

    // How much of what comes behind a request that waits is read, to find its heartbeats.
    static constexpr size_t readAheadSize = 8 * 1024;

    QelControlServer() : QelControlServer(Timings()) {}
    explicit QelControlServer(const Timings &timings);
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

    // The most connections kept (QelControlConnectionsMaximum, or fewer to keep descriptors for
    // the rest of the process under its limit); set by open().
    size_t connectionsMaximum() const { return maximum; }

private:
    class Connection;
    class Reporter;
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
    // What is due by time on every connection: handshakes that took too long, times to live,
    // stalls while others wait, the server's own PINGs, and the counts of the lines not logged.
    void keepTime(Clock::time_point now);
    // The keeper thread's loop.
    void keep();
    // The keeper's wait for its timer (true when it fired) or its wake-up (`woken`, as the
    // close does).
    bool restKeeper(bool &woken);
    // Sets the keeper's timer to fire `after` from now.
    void setKeeperTimer(Clock::duration after);
    void wakeKeeper();
    // Takes the connections that wait, until none does, the connections are at their maximum
    // with none to close for a new one, or accepting fails (then the listener is left out of
    // the poll for a while).
    void acceptConnections(Clock::time_point now);
    // The connection that has not finished its handshake and has waited longest, if any.
    Connection *oldestUnready() const;
    // Whether the connection with the number is still one of the server's (not closed meanwhile).
    bool holds(uint64_t serial) const;
    // Removes the connections that have closed, but the one whose request waits for a reply.
    void sweep();
    // Brings the shared bytes the connection draws on up to date with what it holds, gives
    // the grants that room allows, and closes what the bounds close.
    void settle(Connection &connection, Clock::time_point now);
    // Gives grants to the connections that wait, in their order, while the shared bytes allow.
    void grant(Clock::time_point now);
    // Closes connections with output left unread, those whose output waited longest first,
    // until the connections hold no more than the shared bytes (`keep` is never closed).
    void closeUnreadOutput(Connection *keep);
    // Whether a connection waits for room (that no grant could be given it).
    bool othersWait() const { return !waiting.empty(); }
    // Since when a connection that last moved at `moved` has made no progress while others
    // waited.
    Clock::time_point stalledSince(Clock::time_point moved) const { return std::max(moved, waitingSince); }

    const Timings timings;
    // The server's state is under `lock`. The keeper takes it again after each of its polls,
    // and a poll ends at once while a connection is always readable (a runner that sends PINGs
    // without end): a thread that waits for the lock meanwhile (the listener with a reply, or
    // back for its poll) would seldom win it from the keeper, which holds it for all but the
    // poll. So every other thread counts itself in `othersWaiting` until it has the lock, and
    // the keeper, before it takes the lock, waits without it until none is counted. This can't
    // deadlock: the keeper waits only while it holds no lock, and a counted thread waits only
    // for the lock, which a thread other than the keeper holds only for a bounded step. Each
    // waiting thread gets the lock at the latest after one more step of the keeper's.
    std::mutex lock;
    std::atomic<int> othersWaiting = 0;
    // The lock, taken by a thread other than the keeper.
    std::unique_lock<std::mutex> enter();
    void enter(std::unique_lock<std::mutex> &guard);
    // The lock, taken by the keeper once no other thread waits for it.
    void enterAsKeeper(std::unique_lock<std::mutex> &guard);
    bool stopped = false;
    bool closing = false;
    int listener = -1;
    size_t maximum = 0;
    QelRunnerEndpointFile file;
    std::vector<std::unique_ptr<Connection>> connections;
    uint64_t generation = 0;
    uint64_t nextSerial = 1;
    // The listener's poll, whether it is in it, and when it last left it.
    Poll listenerPoll;
    // How the keeper learns that the listener is away, without a call from the listener on its
    // way to a reply. Three atomics, read by the keeper without the server's lock:
    //  - listenerPolling: true from addPollItems() until serve();
    //  - listenerAway: when the listener last left its poll;
    //  - keeperTimerSet: whether the keeper's timer is armed.
    // The listener, leaving its poll, writes listenerPolling (false) and listenerAway first,
    // then exchanges keeperTimerSet for true and arms the timer for keeperGrace if it was not
    // set. The keeper, when the timer fires, stores false in keeperTimerSet first, then reads
    // listenerPolling and listenerAway: if the listener is away but the grace is not over (an
    // earlier departure armed the timer), it exchanges keeperTimerSet for true and arms the
    // timer for the time left if it was not set; once the grace is over, it polls in the
    // listener's place. As the atomics are sequentially consistent, either the listener's
    // exchange comes after the keeper's store (the listener arms the timer) or the keeper's
    // reads come after the listener's writes (the keeper sees the departure and arms it or
    // polls): a departure never goes without a timer, and the timer is set once a departure at
    // most (a syscall saved on the way of every request).
    std::atomic<bool> listenerPolling = false;
    std::atomic<Clock::time_point> listenerAway;
    std::atomic<bool> keeperTimerSet = false;
    // The keeper: its thread, whether it polls, the descriptor that wakes it, and its timer.
    std::thread keeper;
    bool keeperPolling = false;
    int keeperWake = -1;
    int keeperTimer = -1;
    // The connection whose request waits for a reply, and the one whose turn is next.
    Connection *answering = nullptr;
    size_t turn = 0;
    // The connections that wait for a grant, in the order they asked, and since when one has.
    std::deque<Connection *> waiting;
    Clock::time_point waitingSince;
    // While accepting fails, the listener is left out of the poll until acceptAgain; the
    // failure last logged (0 since a connection was taken).
    bool backingOff = false;
    Clock::time_point acceptAgain;
    int acceptFailureLogged = 0;
    // The shared bytes the connections draw on now: their grants and what they hold beyond
    // their own room and grant.
    size_t sharedUsed = 0;
    // The bytes of a read, shared by the connections (a connection keeps what it could not
    // take yet).
    std::vector<uint8_t> chunk;
    std::unique_ptr<Reporter> reporter;
};
