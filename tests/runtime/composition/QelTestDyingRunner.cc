// A runner that dies: starts the test composition (streaming telemetry), subscribes to all
// of it, and once the telemetry flows kills itself, so that the program loses its runner in
// the middle of the stream. Prints "program <pid> <folder>" first: the program's id, and the
// folder holding its standard output and error ("out", "err"), which the caller removes.
//
//   qel_test_dying_runner <program> [<messages before dying>]

#include "tools/runner/QelRunner.h"
#include "base/QelTelemetry.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    size_t threshold = argc > 2 ? strtoul(argv[2], nullptr, 10) : 50;

    qel::runner::Runner::Options options;
    options.program = argv[1];
    options.environment = {"QEL_TEST_COMPOSITION=stream"};
    // Never removed: the runner dies before its destructor could.
    auto *runner = new qel::runner::Runner(options);
    printf("program %d %s\n", (int)runner->pid(), runner->folder().c_str());
    fflush(stdout);

    runner->subscribe();
    runner->request(QelControlRequestSubscribeToAllTelemetry, {qel::runner::Part::text("")});
    runner->waitForTelemetry([&](const auto &messages) { return messages.size() >= threshold; }, 10);

    // Somewhere within the next messages, not always at the same point of one.
    std::random_device seed;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(seed)));
    kill(getpid(), SIGKILL);
    return 1;
}
