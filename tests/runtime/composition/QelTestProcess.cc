#include "QelTestProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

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
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-process-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    directory = pattern;

    // The environment: this process's, with the given variables in place of their namesakes.
    std::vector<std::string> variables;
    for (char **variable = environ; *variable; ++variable) {
        std::string text = *variable;
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string &given : environment)
            replaced = replaced || given.substr(0, given.find('=')) == name;
        if (!replaced)
            variables.push_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());

    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::string outPath = directory + "/out";
    std::string errPath = directory + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    startTime = now();
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(std::string("posix_spawn failed: ") + strerror(error));
}

QelTestProcess::~QelTestProcess()
{
    if (!ended) {
        ::kill(pid, SIGKILL);
        reap(0);
    }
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

bool QelTestProcess::reap(int options)
{
    if (ended)
        return true;
    pid_t result = waitpid(pid, &waitStatus, options);
    if (result == pid) {
        ended = true;
        endTime = now();
    }
    return ended;
}

bool QelTestProcess::waitForLine(const std::string &line, double seconds)
{
    double deadline = now() + seconds;
    for (;;) {
        std::stringstream out(read(directory + "/out"));
        std::string written;
        while (std::getline(out, written))
            if (written == line)
                return true;
        if (now() > deadline || reap(WNOHANG))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool QelTestProcess::isRunning()
{
    return !reap(WNOHANG);
}

QelTestProcessResult QelTestProcess::wait(double seconds)
{
    QelTestProcessResult result;
    double deadline = now() + seconds;
    while (!reap(WNOHANG)) {
        if (now() > deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            reap(0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exited = WIFEXITED(waitStatus);
    result.status = result.exited ? WEXITSTATUS(waitStatus) : -1;
    result.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    result.seconds = endTime - startTime;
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
        for (const std::string &prefix : prefixes)
            drop = drop || line.compare(0, prefix.size(), prefix) == 0;
        if (!drop)
            kept.push_back(line);
    }
    return kept;
}
