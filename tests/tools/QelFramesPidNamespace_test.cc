// Two qel-frames runs that share one /dev/shm but not a pid namespace, as the containers of
// one pod do: each is the first process of a pid namespace of its own, so both runs and both
// programs have the same pids. Neither takes the other's surfaces for leftovers: both write
// all their frames and exit 0.

#include "tests/support/QelSmallShm.h"
#include "tests/tools/QelToolsTestSupport.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// What the process that waits for a run ends with when it can't make the pid namespace.
constexpr int kNoPidNamespace = 125;

// Starts qel-frames with `arguments` as the first process (pid 1) of a pid namespace of its
// own, with a mount namespace of its own for the /proc of that pid namespace (as a container
// has it: the sanitizers' leak check reads the process's threads there), in a user namespace
// of its own, where this user is root, when there is no privilege for them; its output in
// `log`. The process returned waits for it in this namespace and ends with its exit status
// (128 + N for signal N), or kNoPidNamespace.
pid_t startInPidNamespace(const std::vector<std::string> &arguments, const std::string &log)
{
    // The children make system calls only, up to the exec.
    std::vector<std::string> command = {std::string(QEL_BUILD_DIR) + "/bin/qel-frames"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = qeltest::argumentVector(command);
    qeltest::NamespaceEntry namespaces;
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0)
        return -1;
    pid_t waiter = fork();
    if (waiter == 0) {
        if (!namespaces.enter(CLONE_NEWPID | CLONE_NEWNS))
            _exit(kNoPidNamespace);
        pid_t first = fork();
        if (first == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(kNoPidNamespace);
            dup2(logFd, 1);
            dup2(logFd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        while (first > 0 && waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(first < 0 ? 126 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(logFd);
    return waiter;
}

// The exit status of the process once it has ended, or -1 when it has not within the time.
int waitFor(pid_t pid, double seconds)
{
    for (double waited = 0; waited < seconds; waited += 0.01) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (ended < 0 && errno != EINTR)
            return -1;
        usleep(10000);
    }
    return -1;
}

}  // namespace

// Run in a mount namespace of its own with a /dev/shm of its own (that no other test's scan
// for leftovers reaches) by the test below. The first run draws long enough for the second to
// start, draw all its frames and end while it still draws.
TEST(PidNamespaceChild, TwoRunsSharingDevShmBothEndWell)
{
    if (!qeltest::inSmallShm())
        GTEST_SKIP() << "runs in the child of FramesCommand.TwoRunsInPidNamespacesOfTheirOwnBothEndWell";
    qeltest::TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string logA = folder.path + "/a.log", logB = folder.path + "/b.log";
    pid_t a = startInPidNamespace({"--output", folder.path + "/a", "--frames", "3000", "--width", "64", "--height",
                                   "36"},
                                  logA);
    ASSERT_GT(a, 0);
    int status = -1;
    for (int wait = 0; wait < 6000 && qeltest::linesIn(logA) < 5; ++wait) {
        if ((status = waitFor(a, 0.01)) >= 0)
            break;
    }
    if (status == kNoPidNamespace)
        GTEST_SKIP() << "no pid namespace with its own /proc can be made here (neither the privilege nor a user "
                        "namespace)";
    ASSERT_EQ(status, -1) << "the first run ended before it drew 5 frames\n" << qeltest::fileText(logA);

    pid_t b = startInPidNamespace({"--output", folder.path + "/b", "--frames", "20", "--width", "64", "--height",
                                   "36"},
                                  logB);
    ASSERT_GT(b, 0);
    int statusB = waitFor(b, 120);
    bool overlapped = waitFor(a, 0) == -1;
    int statusA = waitFor(a, 600);
    if (statusA == -1)
        kill(a, SIGKILL);
    if (statusB == -1)
        kill(b, SIGKILL);
    std::string textA = qeltest::fileText(logA), textB = qeltest::fileText(logB);
    EXPECT_EQ(statusB, 0) << textB;
    EXPECT_EQ(statusA, 0) << textA;
    EXPECT_TRUE(overlapped) << "the first run ended before the second: nothing was shown\n" << textA;
    EXPECT_NE(textA.find("frame 3000/3000  64x36"), std::string::npos) << textA;
    EXPECT_NE(textB.find("frame 20/20  64x36"), std::string::npos) << textB;
}

TEST(FramesCommand, TwoRunsInPidNamespacesOfTheirOwnBothEndWell)
{
    qeltest::expectPassesWithSmallShm("PidNamespaceChild.TwoRunsSharingDevShmBothEndWell", 64 << 20);
}
