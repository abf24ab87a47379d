#pragma once

// The resident memory of a process, for tests that watch it stay flat.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qeltest {

// VmRSS of the process in kB; -1 once it is gone.
inline long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace qeltest
