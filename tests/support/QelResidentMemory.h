#pragma once

// The resident memory of a process, for tests that watch it stay flat, and the CPU time it
// has used, for tests of work that must stay small whatever the machine's load.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qeltest {

// A kB figure of the process's status ("VmRSS:"); -1 once it is gone.
inline long statusKilobytes(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return -1;
}

// VmRSS of the process in kB; -1 once it is gone.
inline long residentKilobytes(pid_t pid)
{
    return statusKilobytes(pid, "VmRSS:");
}

// VmHWM, the most resident memory the process has held so far, in kB; -1 once it is gone.
inline long peakResidentKilobytes(pid_t pid)
{
    return statusKilobytes(pid, "VmHWM:");
}

// The CPU time of the process (user and system, all its threads) in seconds; -1 once it is
// gone.
inline double cpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t name = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field)  // from the state up to utime, the 14th
        fields >> skipped;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

}  // namespace qeltest
