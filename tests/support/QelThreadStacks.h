#pragma once

// The stacks of every thread of a running process, for the report of a test that finds it
// hanging: gdb attaches in batch mode and prints them. A note in their place when gdb is
// missing or can't attach (the process is gone, or tracing is not allowed).

#include <stdio.h>
#include <sys/types.h>

#include <string>

namespace qeltest {

inline std::string threadStacks(pid_t pid)
{
    std::string command = "timeout 60 gdb -nx -batch -p " + std::to_string(pid) +
                          " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
    FILE *gdb = popen(command.c_str(), "r");
    if (!gdb)
        return "(no thread stacks: gdb could not be started)";
    std::string stacks;
    char buffer[4096];
    for (size_t count; (count = fread(buffer, 1, sizeof buffer, gdb)) > 0;)
        stacks.append(buffer, count);
    int status = pclose(gdb);
    if (stacks.find("Thread ") == std::string::npos)
        return "(no thread stacks: gdb exited with status " + std::to_string(status) + ")\n" + stacks;
    return stacks;
}

}  // namespace qeltest
