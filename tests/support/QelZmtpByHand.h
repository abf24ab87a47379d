#pragma once

// ZMTP 3 written by hand, for tests that speak to a control endpoint below the socket library:
// frames, a greeting, READY's properties and commands, the opening a peer of a socket type
// sends, and a connection to an "ipc://" endpoint.

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace qeltest::zmtp {

// A frame's flags: more frames follow, and the frame is a command. (A long size is chosen by
// the body's size.)
constexpr uint8_t kMore = 1;
constexpr uint8_t kCommand = 4;

// A frame: its flags, a size of 1 byte (up to 255) or of 8 (big-endian), and the body.
inline std::string frame(const std::string &body, uint8_t flags)
{
    bool large = body.size() > 255;
    std::string bytes(1, (char)(flags | (large ? 2 : 0)));
    for (int shift = large ? 56 : 0; shift >= 0; shift -= 8)
        bytes += (char)(body.size() >> shift);
    return bytes + body;
}

// A greeting of the major version, with the mechanism's name, as a client's.
inline std::string greeting(uint8_t major, const std::string &mechanism)
{
    std::string bytes(64, '\0');
    bytes[0] = '\xff';
    bytes[9] = '\x7f';
    bytes[10] = (char)major;
    bytes.replace(12, mechanism.size(), mechanism);
    return bytes;
}

// A property of READY: its name's length and name, its value's length (4 bytes) and value.
inline std::string property(const std::string &name, const std::string &value)
{
    return std::string(1, (char)name.size()) + name + std::string(3, '\0') + (char)value.size() + value;
}

inline std::string command(const std::string &name, const std::string &body)
{
    return frame(std::string(1, (char)name.size()) + name + body, kCommand);
}

// What a peer of the socket type ("REQ", "DEALER") sends first: a greeting of version 3 with
// the NULL mechanism, then READY.
inline std::string opening(const std::string &socketType)
{
    return greeting(3, "NULL") + command("READY", property("Socket-Type", socketType));
}

// A connection to the "ipc://" endpoint (a stream socket, with the socket type's flags added,
// such as SOCK_NONBLOCK); -1 when it can't be made.
inline int connectTo(const std::string &url, int flags = 0)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    url.substr(6).copy(address.sun_path, sizeof address.sun_path - 1);
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (connection >= 0 && connect(connection, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(connection);
        return -1;
    }
    return connection;
}

}  // namespace qeltest::zmtp
