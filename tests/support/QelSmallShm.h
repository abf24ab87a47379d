#pragma once

// One test of this program run again in a child process whose /dev/shm is a small tmpfs of its
// own: a private mount namespace (and, without root, a user namespace that maps this user to
// itself), so that the test can fill /dev/shm without touching the machine's.
//
//     TEST(SmallShmChild, Works) {                  // skipped unless started by the test below
//         if (!qeltest::inSmallShm())
//             GTEST_SKIP() << "runs in the child of SmallShm.Works";
//         ... /dev/shm holds 4 MiB ...
//     }
//     TEST(SmallShm, Works) {
//         qeltest::expectPassesWithSmallShm("SmallShmChild.Works", 4 << 20);
//     }
//
// In the child, a qeltest::ShmFiller takes all the room left in /dev/shm while it lives.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace qeltest {

inline constexpr const char kSmallShmVariable[] = "QEL_SMALL_SHM_CHILD";

// Whether this process is the child that runWithSmallShm started.
inline bool inSmallShm()
{
    return getenv(kSmallShmVariable) != nullptr;
}

struct SmallShmRun {
    std::string skipReason;  // why no such child could be had; empty when it ran
    bool passed = false;     // it ran the one test, which passed
    std::string output;      // what it wrote
};

// Runs `test` (a full name for --gtest_filter) in a child whose /dev/shm is a tmpfs of `bytes`.
inline SmallShmRun runWithSmallShm(const char *test, size_t bytes, int timeoutSeconds = 240)
{
    SmallShmRun run;
    // Everything the child needs is made before the fork: between fork and exec it makes
    // system calls only.
    std::string filter = std::string("--gtest_filter=") + test;
    char *const arguments[] = {const_cast<char *>("/proc/self/exe"), filter.data(), nullptr};
    std::vector<std::string> variables;
    for (char **variable = environ; *variable; ++variable)
        variables.push_back(*variable);
    variables.push_back(std::string(kSmallShmVariable) + "=1");
    std::vector<char *> environment;
    for (std::string &variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    bool root = geteuid() == 0;

    int output[2], setup[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return {std::string("no pipe: ") + strerror(errno), false, ""};
    if (pipe2(setup, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return {std::string("no pipe: ") + strerror(errno), false, ""};
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The step that failed and its errno go to the parent; a successful exec closes the
        // pipe instead.
        auto fail = [&](int step) {
            int report[2] = {step, errno};
            (void)!write(setup[1], report, sizeof report);
            _exit(125);
        };
        auto writeFile = [&](const char *path, const std::string &text) {
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            bool written = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
            if (fd >= 0)
                close(fd);
            return written;
        };
        if (!root || unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                fail(0);
            if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap) ||
                !writeFile("/proc/self/gid_map", gidMap))
                fail(1);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail(2);
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            fail(3);
        if (dup2(output[1], 1) < 0 || dup2(output[1], 2) < 0)
            fail(4);
        execve(arguments[0], arguments, environment.data());
        fail(5);
    }
    close(output[1]);
    close(setup[1]);
    if (pid < 0) {
        close(output[0]);
        close(setup[0]);
        return {std::string("no child: ") + strerror(errno), false, ""};
    }
    int report[2] = {-1, 0};
    bool setUp = read(setup[0], report, sizeof report) != (ssize_t)sizeof report;
    close(setup[0]);
    if (!setUp) {
        static const char *const steps[] = {"make a user and mount namespace", "map this user into the namespace",
                                            "make the mounts private", "mount a small tmpfs on /dev/shm",
                                            "redirect the output", "start the test program"};
        close(output[0]);
        waitpid(pid, nullptr, 0);
        int step = report[0] >= 0 && report[0] < 6 ? report[0] : 5;
        run.skipReason = std::string("this machine lets no test ") + steps[step] + " (" + strerror(report[1]) + ")";
        return run;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[65536];
    for (;;) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd wait = {output[0], POLLIN, 0};
        if (left <= 0 || poll(&wait, 1, (int)left) <= 0) {
            kill(pid, SIGKILL);
            run.output += "\n(killed: no end within " + std::to_string(timeoutSeconds) + " s)";
            break;
        }
        ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.output.append(buffer, (size_t)got);
    }
    close(output[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (WIFSIGNALED(status))
        run.output += "\n(the child was ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    else
        run.output += "\n(the child exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
    return run;
}

// What is left of /dev/shm, in bytes (0 when that can't be told).
inline size_t shmRoomLeft()
{
    struct statvfs status;
    return statvfs("/dev/shm", &status) == 0 ? (size_t)status.f_bavail * status.f_frsize : 0;
}

// A shared-memory object of this test that holds all the room left in /dev/shm while it lives
// (or until remove()).
class ShmFiller {
public:
    ShmFiller() : name("/qel-test-filler-" + std::to_string(getpid()) + "-" + std::to_string(++count))
    {
        size_t bytes = shmRoomLeft();
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) {
            int error = posix_fallocate(fd, 0, (off_t)bytes);
            EXPECT_EQ(error, 0) << strerror(error);
            full = error == 0;
            close(fd);
        }
    }
    ShmFiller(const ShmFiller &) = delete;
    ShmFiller &operator=(const ShmFiller &) = delete;
    ~ShmFiller() { remove(); }

    // Whether the object was made and holds the room.
    bool filled() const { return full; }
    // Gives the room back.
    void remove() { shm_unlink(name.c_str()); }

private:
    std::string name;
    bool full = false;
    static inline int count = 0;
};

// The test of a parent: runs the child test, passes when it passes, and is skipped (with the
// reason) where no such child can be had or the child skipped itself.
inline void expectPassesWithSmallShm(const char *test, size_t bytes)
{
    SmallShmRun run = runWithSmallShm(test, bytes);
    if (!run.skipReason.empty())
        GTEST_SKIP() << run.skipReason;
    if (!run.passed && run.output.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << "the child skipped:\n" << run.output;
    EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace qeltest
