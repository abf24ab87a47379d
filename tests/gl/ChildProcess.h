#pragma once

// A test that needs a second process starts this test program again, running one test of its
// own, with two pipes between them:
//
//     TEST(Child, Publishes) {           // skipped unless started by the test below
//         int toParent, fromParent;
//         if (!gltest::childDescriptors("MY_CHILD_FDS", toParent, fromParent))
//             GTEST_SKIP();
//         ... write to toParent, then wait for the parent's word:
//         gltest::awaitParent(fromParent);
//     }
//     TEST(Parent, Reads) {
//         gltest::Child child = gltest::startChild("MY_CHILD_FDS", "Child.Publishes");
//         ... read child.fromChild (gltest::waitReadable first) ...
//         EXPECT_EQ(gltest::finishChild(child), 0);
//     }
//
// Everything the child needs is made before the fork: it only execs.

#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace gltest {

struct Child {
    pid_t pid = -1;
    int fromChild = -1;  // what the child writes
    int toChild = -1;    // the parent's word
};

// Starts /proc/self/exe with only `test` selected and `variable` naming the child's ends of the
// pipes; pid -1 when that fails.
inline Child startChild(const char *variable, const char *test)
{
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0)
        return {};
    std::string assignment =
        std::string(variable) + "=" + std::to_string(toParent[1]) + " " + std::to_string(toChild[0]);
    size_t nameLength = strlen(variable);
    std::vector<char *> environment;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, variable, nameLength) != 0 || (*e)[nameLength] != '=')
            environment.push_back(*e);
    environment.push_back(assignment.data());
    environment.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    char program[] = "/proc/self/exe";
    char *arguments[] = {program, filter.data(), nullptr};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        close(toParent[0]);
        close(toChild[1]);
        execve(program, arguments, environment.data());
        _exit(127);
    }
    close(toParent[1]);
    close(toChild[0]);
    child.fromChild = toParent[0];
    child.toChild = toChild[1];
    return child;
}

// Whether the child has written something within the time.
inline bool waitReadable(const Child &child, int milliseconds = 20000)
{
    pollfd wait = {child.fromChild, POLLIN, 0};
    return poll(&wait, 1, milliseconds) == 1;
}

// Gives the child the word to end, waits for it and returns its wait status.
inline int finishChild(Child &child)
{
    int status = -1;
    if (write(child.toChild, "g", 1) == 1 && waitpid(child.pid, &status, 0) != child.pid)
        status = -1;
    close(child.fromChild);
    close(child.toChild);
    return status;
}

// In the child: its ends of the pipes; false when this process is not such a child.
inline bool childDescriptors(const char *variable, int &toParent, int &fromParent)
{
    const char *descriptors = getenv(variable);
    return descriptors && sscanf(descriptors, "%d %d", &toParent, &fromParent) == 2;
}

// In the child: waits for the parent's word.
inline bool awaitParent(int fromParent)
{
    char go;
    return read(fromParent, &go, 1) == 1;
}

}  // namespace gltest
