#pragma once

// A test that needs a second process starts this test program again (through the runner
// client's child process), running one test of its own, with two pipes between them:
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
//         ... read child.fromChild (gltest::waitReadable or gltest::readWord first) ...
//         qel::runner::ProgramExit exit = gltest::finishChild(child);
//     }

#include "tools/runner/QelChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace gltest {

struct Child {
    std::unique_ptr<qel::runner::ChildProcess> process;
    pid_t pid = -1;
    int fromChild = -1;  // what the child writes
    int toChild = -1;    // the parent's word
};

// Starts /proc/self/exe with only `test` selected and `variable` naming the child's ends of the
// pipes (its descriptors 3 and 4); pid -1 when that fails.
inline Child startChild(const char *variable, const char *test)
{
    int toParent[2], toChild[2];
    if (pipe2(toParent, O_CLOEXEC) != 0)
        return {};
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        close(toParent[0]);
        close(toParent[1]);
        return {};
    }
    // The child gets this process's environment (its sanitizer options and suppressions among
    // them) with `variable` added.
    Child child;
    try {
        child.process = std::make_unique<qel::runner::ChildProcess>(qel::runner::ChildProcess::Options{
            {"/proc/self/exe", std::string("--gtest_filter=") + test},
            {std::string(variable) + "=3 4"},
            "",
            "",
            {{toParent[1], 3}, {toChild[0], 4}}});
        child.pid = child.process->pid();
    } catch (const std::exception &) {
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

// Reads the 4-byte word the child writes first (an id, a length), waiting for it as
// waitReadable does; false when none came whole.
inline bool readWord(const Child &child, uint32_t &word, int milliseconds = 20000)
{
    return waitReadable(child, milliseconds) && read(child.fromChild, &word, sizeof word) == (ssize_t)sizeof word;
}

// Gives the child the word to end and waits for it (killing it after 60 s).
inline qel::runner::ProgramExit finishChild(Child &child)
{
    qel::runner::ProgramExit exit;
    if (write(child.toChild, "g", 1) == 1 && child.process)
        exit = child.process->wait(60);
    close(child.fromChild);
    close(child.toChild);
    return exit;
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
