// The runner link's endpoints: only kinds that no other user can reach are taken; and against
// what stands at their paths, a socket file is the only thing a start may replace, and only
// when nobody listens on it; the files it makes are the user's alone, whatever the umask, and
// none outlives the link or a start that failed.

#include "runtime/QelRuntimeCommunicator.hh"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// A listening Unix socket at a path (closed: a stale socket file stays behind).
class UnixListener {
public:
    explicit UnixListener(const std::string &path)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(descriptor, 1), 0);
    }
    ~UnixListener() { close(); }
    void close()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

private:
    int descriptor = -1;
};

// What stands at the path: "none", "socket 600", "folder", or "file" and its text.
std::string whatIsAt(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return "none";
    if (S_ISDIR(status.st_mode))
        return "folder";
    if (S_ISSOCK(status.st_mode)) {
        std::ostringstream text;
        text << "socket " << std::oct << (status.st_mode & 07777);
        return text.str();
    }
    std::ifstream file(path);
    return "file " + std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

TEST(RunnerEndpoint, OnlyASocketFileNobodyListensOnIsReplaced)
{
    // Under umask 0 a file made the usual way would be open to everyone.
    mode_t umaskBefore = umask(0);
    const std::string refusedControl =
        "The composition couldn't start because it couldn't establish communication to be controlled by the runner : ";
    const std::string refusedTelemetry =
        "The composition couldn't start because it couldn't establish communication to be listened to by the runner : ";
    std::unique_ptr<UnixListener> listener;
    struct Case {
        const char *name;
        const char *where;  // the endpoint whose path is prepared
        std::function<void(const std::string &)> prepare;
        std::string error;  // "" for a start
        std::string before;  // what stands at the prepared path then, and after the link closes
    } cases[] = {
        {"nothing", "control", [](const std::string &) {}, "", "none"},
        {"a regular file", "control", [](const std::string &path) { std::ofstream(path) << "notes"; },
         refusedControl + "File exists", "file notes"},
        {"a folder", "control", [](const std::string &path) { std::filesystem::create_directory(path); },
         refusedControl + "Is a directory", "folder"},
        {"a stale socket", "control", [](const std::string &path) { UnixListener(path).close(); }, "",
         "socket 777"},
        {"a live socket", "control",
         [&](const std::string &path) { listener = std::make_unique<UnixListener>(path); },
         refusedControl + "Address already in use", "socket 777"},
        {"a regular file at the second endpoint", "telemetry",
         [](const std::string &path) { std::ofstream(path) << "notes"; }, refusedTelemetry + "File exists",
         "file notes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char folderTemplate[] = "/tmp/qel-endpoint-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        const std::string folder = folderTemplate;
        const std::string prepared = folder + "/" + c.where;
        const std::string other = folder + "/" + (std::string(c.where) == "control" ? "telemetry" : "control");
        c.prepare(prepared);
        ASSERT_EQ(whatIsAt(prepared), c.before);

        QelRuntimeCommunicator link(nullptr);
        std::string error;
        try {
            link.openConnection(nullptr, ("ipc://" + folder + "/control").c_str(),
                                ("ipc://" + folder + "/telemetry").c_str(), -1);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(whatIsAt(prepared), "socket 600");
            EXPECT_EQ(whatIsAt(other), "socket 600");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(whatIsAt(prepared), c.before);
            EXPECT_EQ(whatIsAt(other), "none");  // bound, then removed with the failed start
        }
        link.closeConnection();
        EXPECT_EQ(whatIsAt(prepared), c.error.empty() ? "none" : c.before);
        EXPECT_EQ(whatIsAt(other), "none");

        listener.reset();
        std::filesystem::remove_all(folder);
    }
    umask(umaskBefore);
}

// Endpoints by kind: those that other users could reach (every network transport, an
// abstract ipc://@ name) and an ipc:// endpoint without a path fail the start with a line
// each, before anything is bound; ipc:// paths and inproc:// names are taken as before.
TEST(RunnerEndpoint, OnlyEndpointsNoOtherUserCanReachAreTaken)
{
    char folderTemplate[] = "/tmp/qel-endpoint-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string path = "ipc://" + folder + "/control";
    const std::string network = "a transport other than ipc:// and inproc://, which other users and other machines "
                                "could reach";
    const std::string abstract = "an abstract ipc://@ name, which has no file permissions, so that any local user "
                                 "could reach it";
    const std::string noPath = "an ipc:// endpoint without a socket path";
    const std::string longName = "tcp://" + std::string(200, 'h') + ":5555";
    struct Case {
        std::string control;
        std::string telemetry;
        std::string controlReason;  // "" when taken
        std::string telemetryReason;
    } cases[] = {
        {"tcp://127.0.0.1:0", "inproc://qel-endpoint-telemetry", network, ""},
        {"tcp://*:5555", "tcp://[::1]:5556", network, network},
        {"udp://127.0.0.1:5555", "inproc://t", network, ""},
        {"pgm://eth0;239.192.1.1:5555", "inproc://t", network, ""},
        {"epgm://eth0;239.192.1.1:5555", "inproc://t", network, ""},
        {"ws://127.0.0.1:5555", "inproc://t", network, ""},
        {"wss://127.0.0.1:5555", "inproc://t", network, ""},
        {"norm://127.0.0.1:5555", "inproc://t", network, ""},
        {"vmci://1:5555", "inproc://t", network, ""},
        {"tipc://{5560,0,0}", "inproc://t", network, ""},
        {"IPC://" + folder + "/control", "inproc://t", network, ""},
        {"no transport at all", "inproc://t", network, ""},
        {longName, "inproc://t", network, ""},
        {"ipc://@qel-endpoint-abstract", "inproc://t", abstract, ""},
        {path, "ipc://@qel-endpoint-abstract", "", abstract},
        {"ipc://*", "inproc://t", noPath, ""},
        {"ipc://", "inproc://t", noPath, ""},
        {path, "inproc://qel-endpoint-telemetry", "", ""},
        {"inproc://qel-endpoint-control", "inproc://qel-endpoint-telemetry", "", ""},
        {"inproc://qel-endpoint-control", "ipc://" + folder + "/telemetry", "", ""},
    };
    auto line = [](const char *which, const std::string &url, const std::string &reason) {
        std::string shown = url.size() <= 80 ? url : url.substr(0, 80) + "... (" + std::to_string(url.size()) + " bytes)";
        return std::string("The composition couldn't start because its ") + which + " endpoint '" + shown +
               "' is refused: it is " + reason + ". Give an ipc:// socket path or an inproc:// name.\n";
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control + " " + c.telemetry);
        QelRuntimeCommunicator link(nullptr);
        std::string error;
        try {
            link.openConnection(nullptr, c.control.c_str(), c.telemetry.c_str(), -1);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        std::string expected;
        if (!c.controlReason.empty())
            expected += line("control", c.control, c.controlReason);
        if (!c.telemetryReason.empty())
            expected += line("telemetry", c.telemetry, c.telemetryReason);
        EXPECT_EQ(error, expected);
        EXPECT_EQ(link.hasZmqConnection(), expected.empty());
        if (!expected.empty()) {
            // Nothing was made: no socket file, and nobody listens at the abstract name.
            EXPECT_TRUE(std::filesystem::is_empty(folder));
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const char name[] = "qel-endpoint-abstract";
            memcpy(address.sun_path + 1, name, sizeof name - 1);
            int probe = socket(AF_UNIX, SOCK_STREAM, 0);
            EXPECT_NE(connect(probe, reinterpret_cast<sockaddr *>(&address),
                              offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1),
                      0);
            ::close(probe);
        }
        link.closeConnection();
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
    std::filesystem::remove_all(folder);
}
