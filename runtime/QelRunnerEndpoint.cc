#include "runtime/QelRunnerEndpoint.hh"

#include "base/QelWireCalls.hh"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zmq.h>

namespace {

const char ipcPrefix[] = "ipc://";
const char inprocPrefix[] = "inproc://";

bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Whether a process is listening on the Unix socket file.
bool isListenedOn(const sockaddr_un &address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    // Connecting succeeds once the kernel queues the connection, so the listener need not accept
    // it for the probe to count.
    bool listening = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    return listening;
}

// Clears the path for a new socket file: nothing there, or a socket nobody listens on
// (removed). Anything else is refused.
bool clearPath(const std::string &path, const sockaddr_un &address)
{
    struct stat status;
    // lstat judges a symbolic link itself, not its target, so a link ends in the EEXIST refusal
    // below even when it points to a socket.
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        errno = EEXIST;
        return false;
    }
    if (isListenedOn(address)) {
        errno = EADDRINUSE;
        return false;
    }
    // ENOENT counts as success because the path is free either way, for instance when the file's
    // owner removed it after the lstat above.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The listening socket, owner-only, bound at the path; -1 with errno set.
int listenAt(const std::string &path, const sockaddr_un &address, QelRunnerEndpointFile &file)
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return -1;
    // The file bind makes takes the socket's mode, less the umask.
    if (fchmod(listener, S_IRUSR | S_IWUSR) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // close may overwrite errno, and the caller needs the reason that fchmod or bind gave.
        int number = errno;
        close(listener);
        errno = number;
        return -1;
    }
    // Without this identity `file` stays empty, and a later removal then does nothing.
    struct stat status;
    if (lstat(path.c_str(), &status) == 0)
        file = {path, status.st_dev, status.st_ino};
    // libzmq's own backlog for its listeners.
    if (listen(listener, 100) != 0) {
        int number = errno;
        close(listener);
        qelRemoveRunnerEndpointFile(file);
        errno = number;
        return -1;
    }
    return listener;
}

}  // namespace

bool qelRunnerEndpointAddress(const std::string &path, sockaddr_un &address)
{
    address = {};
    // The terminating NUL has to fit too: with Linux's 108-byte sun_path, a path of 107 characters
    // passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

const char *qelRunnerEndpointRefusal(const char *url)
{
    if (startsWith(url, inprocPrefix))
        return nullptr;
    if (!startsWith(url, ipcPrefix))
        return "a transport other than ipc:// and inproc://, which other users and other machines could reach";
    const char *path = url + strlen(ipcPrefix);
    if (path[0] == '@')
        return "an abstract ipc://@ name, which has no file permissions, so that any local user could reach it";
    if (path[0] == '\0' || strcmp(path, "*") == 0)
        return "an ipc:// endpoint without a socket path";
    return nullptr;
}

std::string qelRunnerEndpointPath(const char *url)
{
    if (!startsWith(url, ipcPrefix) || qelRunnerEndpointRefusal(url))
        return "";
    return url + strlen(ipcPrefix);
}

int qelListenAtRunnerEndpoint(const std::string &path, QelRunnerEndpointFile &file)
{
    file = {};
    sockaddr_un address;
    if (!qelRunnerEndpointAddress(path, address) || !clearPath(path, address))
        return -1;
    return listenAt(path, address, file);
}

bool qelBindRunnerEndpoint(void *socket, const char *url, QelRunnerEndpointFile &file)
{
    file = {};
    if (!socket) {
        errno = ENOTSOCK;
        return false;
    }
    std::string path = qelRunnerEndpointPath(url);
    if (path.empty())
        return qelRetryingInterruptedCall([&] { return zmq_bind(socket, url); }) == 0;

    int listener = qelListenAtRunnerEndpoint(path, file);
    if (listener < 0)
        return false;
    // libzmq neither removes nor makes the file.
    if (!qelBindOnListener(socket, url, listener)) {
        int number = errno;
        // libzmq takes the listener over only when the bind succeeds, so here it must still be
        // closed.
        close(listener);
        qelRemoveRunnerEndpointFile(file);
        errno = number;
        return false;
    }
    return true;
}

bool qelBindOnListener(void *socket, const char *url, int listener)
{
    int rc = zmq_setsockopt(socket, ZMQ_USE_FD, &listener, sizeof listener);
    if (rc == 0)
        rc = qelRetryingInterruptedCall([&] { return zmq_bind(socket, url); });
    int number = errno;
    int none = -1;
    zmq_setsockopt(socket, ZMQ_USE_FD, &none, sizeof none);
    errno = number;
    return rc == 0;
}

void qelRemoveRunnerEndpointFile(QelRunnerEndpointFile &file)
{
    struct stat status;
    // Device and inode together identify the file, so a socket that another program has since put
    // at this path is left in place.
    if (!file.path.empty() && lstat(file.path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_dev == file.device && status.st_ino == file.inode)
        unlink(file.path.c_str());
    file = {};
}
