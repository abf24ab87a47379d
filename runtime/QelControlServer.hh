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
// time: a connection is read no further while its request waits for a reply or while its
// reply waits to be written, so that one connection never makes the program hold more than
// one request (within the bounds), its reply and one read's bytes (64 KiB) of what comes
// behind them, however many requests a runner sends back to back and whether or not it reads
// the replies.
//
// While descriptors run short, a new connection waits to be taken, and the listener is left
// out of the poll for 100 ms at a time, instead of being tried again at once and for ever.
//
// Threads: the control listener polls, serves, takes and replies on the control queue; the
// forced quit may reply and stop from another thread meanwhile. Every call takes the server's
// lock, which no call holds while the listener polls.

#include "runtime/QelRunnerEndpoint.hh"

#include <stdint.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <zmq.h>

class QelWireMessage;

class QelControlServer {
public:
    QelControlServer();
    // Closes the server at once if it is still open.
    ~QelControlServer();
    QelControlServer(const QelControlServer &) = delete;
    QelControlServer &operator=(const QelControlServer &) = delete;

    // Listens at the "ipc://" endpoint's socket file (made and refused as qelBindRunnerEndpoint
    // makes and refuses it); false with errno set, leaving nothing behind.
    bool open(const char *url);

    // For the listener's poll: adds what the server waits on now to `items`, and lowers
    // `timeout` (milliseconds, -1 for none) to when it must look again.
    void addPollItems(std::vector<zmq_pollitem_t> &items, long &timeout);
    // After the poll, given the items from the first that addPollItems added: takes the new
    // connections and moves the bytes that the events let through.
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

    // Takes the connections that wait; false when descriptors ran short (some may still wait).
    bool acceptConnections();
    // Removes the connections that have ended, but the one whose request waits for a reply.
    void sweep();

    std::mutex lock;
    bool stopped = false;
    int listener = -1;
    QelRunnerEndpointFile file;
    std::vector<std::unique_ptr<Connection>> connections;
    // The connections the last addPollItems gave items for, in their order, and whether it
    // gave one for the listener (first).
    std::vector<Connection *> polled;
    bool listenerPolled = false;
    // The connection whose request waits for a reply, and the one whose turn is next.
    Connection *answering = nullptr;
    size_t turn = 0;
    // While descriptors are short, the listener is left out of the poll until acceptAgain.
    bool backingOff = false;
    std::chrono::steady_clock::time_point acceptAgain;
    // The bytes of a read, shared by the connections (a connection keeps what it could not
    // take yet).
    std::vector<uint8_t> chunk;
};
