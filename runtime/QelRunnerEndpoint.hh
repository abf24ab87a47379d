#pragma once

// Binding the runner link's sockets to their endpoints.
//
// An "ipc://" endpoint names a socket file, and the link is careful with what stands at that
// path: a socket file that nobody listens on any more (a program's leftover) is replaced; a
// socket that a process listens on is refused ("Address already in use"), so that a second
// program cannot take over the first one's runner; anything else (a regular file, a folder, a
// link) is refused and left as it is. The socket file is owner-only from the moment it exists:
// the socket is given the mode before it is bound, and the file takes it (less the umask), so
// nobody else can reach it in between, and the process's umask is neither relied on nor
// changed (it is shared by every thread). The link removes the file when it closes the
// socket.
//
// Only endpoints that no other user can reach are taken: "ipc://" socket paths (owner-only
// files, above) and "inproc://" names (within the messaging context, which an in-process
// runner hands over). An abstract "ipc://@name" has no file permissions, so any local user
// could connect to it, and a network transport (tcp, udp, pgm, epgm, ws, wss, norm, vmci,
// tipc, ...) is open to other users and machines; neither is ever bound, nor is an "ipc://"
// endpoint without a path (the wildcard "ipc://*" names no file a runner could find).

#include <sys/types.h>

#include <string>

// Why the endpoint is refused, a phrase for the start-up failure's text; NULL when it is
// taken.
const char *qelRunnerEndpointRefusal(const char *url);

// The socket file of an "ipc://" endpoint, "" for any other endpoint.
std::string qelRunnerEndpointPath(const char *url);

struct sockaddr_un;
// The Unix socket address of a path; false with errno ENAMETOOLONG when it does not fit.
bool qelRunnerEndpointAddress(const std::string &path, sockaddr_un &address);

// The socket file a bind made: its path (empty when the bind made none) and its identity,
// so that only that file is removed.
struct QelRunnerEndpointFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Binds the libzmq socket to the endpoint (one that qelRunnerEndpointRefusal takes); on
// failure answers false with errno set (EEXIST, EISDIR or EADDRINUSE for a path that is
// refused) and leaves no file of its own behind.
bool qelBindRunnerEndpoint(void *socket, const char *url, QelRunnerEndpointFile &file);
// A listening socket (non-blocking, close-on-exec) at the socket file of an "ipc://" path,
// made as the bind above makes it; -1 with errno set.
int qelListenAtRunnerEndpoint(const std::string &path, QelRunnerEndpointFile &file);
// Binds the libzmq socket to the endpoint on `listener`, a listening socket that libzmq then
// takes over (and closes with its own socket); the socket's ZMQ_USE_FD is set back to none,
// so that a later bind makes its own. False with errno set, `listener` still the caller's.
bool qelBindOnListener(void *socket, const char *url, int listener);
// Removes the socket file if the one at its path is still the one the bind made; clears
// `file` either way.
void qelRemoveRunnerEndpointFile(QelRunnerEndpointFile &file);
