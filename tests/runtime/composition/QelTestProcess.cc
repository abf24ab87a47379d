/*
 * Starts a program as a child process with its output going to two files in a fresh temporary
 * folder, and reads those files back from the start whenever output is wanted. The constructor
 * makes the folder and launches the child, waitForLine polls the output file while the program
 * runs, and wait collects the exit state and both texts once it has ended. The destructor stops
 * the child and then deletes the folder, so results are copied out as strings.
 */
#include "tests/runtime/composition/QelTestProcess.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

std::string qelTestProgram(const std::string &name)
{
    return std::string(QEL_BUILD_DIR) + "/bin/" + name;
}

std::vector<std::string> QelTestProcessResult::lines() const
{
    std::vector<std::string> result;
    std::stringstream stream(out);
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

QelTestProcess::QelTestProcess(const std::vector<std::string> &arguments, const std::vector<std::string> &environment)
{
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string and
    // holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-process-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    process = std::make_unique<qel::runner::ChildProcess>(qel::runner::ChildProcess::Options{
        arguments, environment, directory + "/out", directory + "/err", {}});
}

QelTestProcess::~QelTestProcess()
{
    process.reset();  // killed if it still runs
    // With an error_code the removal reports failure instead of throwing, which in a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

std::string QelTestProcess::read(const std::string &path) const
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool QelTestProcess::waitForLine(const std::string &line, double seconds)
{
    double deadline = qel::runner::monotonicSeconds() + seconds;
    for (;;) {
        std::stringstream out(read(directory + "/out"));
        std::string written;
        while (std::getline(out, written))
            if (written == line)
                return true;
        // Checked after the read, so output is looked at once even when `seconds` is 0.
        if (qel::runner::monotonicSeconds() > deadline || !process->isRunning())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool QelTestProcess::isRunning()
{
    return process->isRunning();
}

QelTestProcessResult QelTestProcess::wait(double seconds)
{
    QelTestProcessResult result;
    qel::runner::ProgramExit exit = process->wait(seconds);
    result.timedOut = exit.timedOut;
    result.exited = exit.exited;
    result.status = exit.status;
    result.signal = exit.signal;
    result.seconds = process->seconds();
    result.out = read(directory + "/out");
    result.err = read(directory + "/err");
    return result;
}

QelTestProcessResult qelTestRun(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                                double seconds)
{
    QelTestProcess process(arguments, environment);
    return process.wait(seconds);
}

std::vector<std::string> qelTestWithout(const std::vector<std::string> &lines, const std::vector<std::string> &prefixes)
{
    std::vector<std::string> kept;
    for (const std::string &line : lines) {
        bool drop = false;
        // compare clamps to the line's length: "ab" does not match the prefix "abc", while an
        // empty prefix matches every line.
        for (const std::string &prefix : prefixes)
            drop = drop || line.compare(0, prefix.size(), prefix) == 0;
        if (!drop)
            kept.push_back(line);
    }
    return kept;
}
