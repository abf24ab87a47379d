#pragma once

// Runs a program of the build as a subprocess (through the runner client's child process):
// standard input from /dev/null, standard output and error into files, and extra environment
// variables.

#include "tools/runner/QelChildProcess.h"

#include <memory>
#include <string>
#include <vector>

// The path of a program built next to the tests.
std::string qelTestProgram(const std::string &name);

struct QelTestProcessResult {
    bool exited = false;  // ended by exit (code in `status`)
    int status = -1;
    int signal = 0;  // the signal that ended it, if one did
    bool timedOut = false;
    double seconds = 0;
    std::string out;
    std::string err;
    // Standard output split into lines.
    std::vector<std::string> lines() const;
};

class QelTestProcess {
public:
    // Starts the program. Descriptors of this process that are not close-on-exec stay open
    // in it.
    QelTestProcess(const std::vector<std::string> &arguments, const std::vector<std::string> &environment = {});
    ~QelTestProcess();
    QelTestProcess(const QelTestProcess &) = delete;
    QelTestProcess &operator=(const QelTestProcess &) = delete;

    // Waits (up to `seconds`) until standard output holds the line.
    bool waitForLine(const std::string &line, double seconds = 10);
    bool isRunning();
    // Waits for the end (killing the program after `seconds`).
    QelTestProcessResult wait(double seconds = 15);

private:
    std::string read(const std::string &path) const;

    std::string directory;
    std::unique_ptr<qel::runner::ChildProcess> process;
};

// Runs the program to its end.
QelTestProcessResult qelTestRun(const std::vector<std::string> &arguments,
                                const std::vector<std::string> &environment = {}, double seconds = 15);

// Lines of `lines` that begin with one of the prefixes are dropped.
std::vector<std::string> qelTestWithout(const std::vector<std::string> &lines, const std::vector<std::string> &prefixes);
