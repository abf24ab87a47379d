// Start, pause, unpause and stop sequences run in-process by the sequence driver, with the
// exact order of the calls the composition gets.

#include "tests/runtime/composition/QelTestProcess.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>

namespace {

// Checks the order of the lifecycle calls a composition gets by running a driver program once per
// sequence and comparing the lines it records with a fixed list. Each table entry holds the
// driver's arguments, the lines expected back and, where needed, a behaviour for the composition,
// a signal that ends the process and text to find or not find in the error output. The expected
// lists are joined from shared fragments, so editing a fragment changes every entry that uses it.
// The parameterised test at the end runs each entry as a case with its own driver process, so no
// runtime state passes between entries.
typedef std::vector<std::string> Lines;

// Joins the parts in order and keeps duplicates. For example {"> start"}, started and {"> end"}
// give five lines, because started holds three.
Lines concat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The "@main" suffix is part of the comparison: setup has to run on the process's main thread, and
// the calls listed without the suffix have to run off it.
const Lines started = {"qelSetup@main", "qelInstanceInit", "qelInstanceTriggerStart"};
// The composition registers A, B and A again, once per process, yet the whole list is expected at
// each ordinary stop. The repeated A shows that a callback registered twice runs twice.
const Lines finiCallbacks = {"finiCallbackA", "finiCallbackB", "finiCallbackA"};
// Built while the globals are initialised, in order of definition, so the fragments it joins have
// to stay above it, as it has to stay above the table.
const Lines stop = concat({{"qelInstanceTriggerStop", "qelInstanceFini"}, finiCallbacks, {"qelCleanup"}});
// A composition that is being replaced is finalised and cleaned up, but its fini callbacks do not
// run.
const Lines replacedStop = {"qelInstanceTriggerStop", "qelInstanceFini", "qelCleanup"};
// For a composition started paused and never unpaused: qelInstanceInit has not run, so
// qelInstanceFini must not appear, while the trigger stop, the callbacks and the cleanup still do.
const Lines stopUninitialised = concat({{"qelInstanceTriggerStop"}, finiCallbacks, {"qelCleanup"}});
const std::string probe = "probe runnerPid -1, stopped yes, working directory current";
// Required in the error output of a last stop with timeout 5 and required to be absent with
// timeout -1.
const std::string heapReport = "live heap block";

// Entries are filled by position and most stop after the expected lines. One that needs errHas
// also has to give the behaviour and the signal before it, as in "", 0.
struct Sequence {
    // Also becomes the test's name, so two entries must still differ once punctuation and spaces
    // are replaced.
    const char *name;
    Lines steps;
    // Includes the "> step" line the driver records before it carries out each step, which shows
    // the step a call belongs to.
    Lines expected;
    std::string behaviour = "";  // QEL_TEST_COMPOSITION
    // 0: the driver exits with 0. Else the signal that ends it during the stop; how far the
    // stop got by then is not fixed, so the calls after the last expected line are not
    // compared, only checked not to be the end of the stop.
    int signal = 0;
    std::string errHas = "";
    std::string errLacks = "";
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Sequence; without it a failure would print the struct's raw bytes.
void PrintTo(const Sequence &sequence, std::ostream *stream)
{
    *stream << sequence.name;
}

}  // namespace

// Some entries depend on numbers. The ids step takes 5000 ids on each of 8 threads, so the first
// run ends at 40000 and the second, on the reused state, goes on from 40001. The sleep of 3000 ms
// in the last entry outlasts the 2 second timeout armed in the run before, so a forced quit still
// pending would strike during the second run. Entries that expect SIGKILL make qelInstanceFini
// hang, as the stop could otherwise finish first.
const Sequence sequences[] = {
    {"started, stopped", {"start", "stop", "end"}, concat({{"> start"}, started, {"> stop"}, stop, {"> end"}})},
    {"started paused, stopped",
     {"start-paused", "stop", "end"},
     concat({{"> start-paused", "qelSetup@main", "> stop"}, stopUninitialised, {"> end"}})},
    {"started paused, unpaused twice",
     {"start-paused", "unpause", "unpause", "stop", "end"},
     concat({{"> start-paused", "qelSetup@main", "> unpause", "qelInstanceInit", "qelInstanceTriggerStart",
              "> unpause", "qelInstanceTriggerStart", "> stop"},
             stop,
             {"> end"}})},
    {"paused, stopped",
     {"start", "pause", "stop", "end"},
     concat({{"> start"}, started, {"> pause", "qelInstanceTriggerStop", "> stop"}, stop, {"> end"}})},
    {"paused, unpaused, stopped",
     {"start", "pause", "unpause", "stop", "end"},
     concat({{"> start"},
             started,
             {"> pause", "qelInstanceTriggerStop", "> unpause", "qelInstanceTriggerStart", "> stop"},
             stop,
             {"> end"}})},
    {"stopped from eight threads at once",
     {"start", "stop-many:8", "end"},
     concat({{"> start"}, started, {"> stop-many:8"}, stop, {"> end"}})},
    {"runner's stop of a composition being replaced",
     {"start", "runner-stop:-1:replaced", "end"},
     concat({{"> start"}, started, {"> runner-stop:-1:replaced"}, replacedStop, {"> end"}})},
    {"runner's stop, last in the process",
     {"start", "runner-stop:5:last", "end"},
     concat({{"> start"}, started, {"> runner-stop:5:last"}, stop, {"QelImageTextCache_fini", "> end"}}),
     "",
     0,
     heapReport},
    {"an in-process runner's message past the control message bounds is refused",
     {"inproc-runner", "start", "requests-past-bound", "end"},
     concat({{"> inproc-runner", "> start"},
             started,
             {"> requests-past-bound", "reply 9: (none) (none) (none)", "reply 9: height time width"},
             stop,
             {"reply 0:", "> end"}}),
     "",
     0,
     "Error: The runner sent control request 9 in a message of more than 16777216 bytes"},
    {"runner's stop without a timeout",
     {"start", "runner-stop:-1:last", "end"},
     concat({{"> start"}, started, {"> runner-stop:-1:last"}, stop, {"> end"}}),
     "",
     0,
     "",
     heapReport},
    {"a second stop does nothing and arms no forced quit",
     {"start", "runner-stop:-1", "runner-stop:0", "sleep:300", "end"},
     concat({{"> start"}, started, {"> runner-stop:-1"}, stop, {"> runner-stop:0", "> sleep:300", "> end"}})},
    {"a reused state runs the fini callbacks at each stop",
     {"start", "runner-stop:-1", "end", "start-paused", "stop", "end"},
     concat({{"> start"},
             started,
             {"> runner-stop:-1"},
             stop,
             {"> end", "> start-paused", "qelSetup@main", "> stop"},
             stopUninitialised,
             {"> end"}})},
    {"the composition's stop request outlives its run: the next start stops at once",
     {"start", "stop", "end", "start-paused", "end"},
     concat({{"> start"}, started, {"> stop"}, stop, {"> end", "> start-paused", "qelSetup@main"}, stopUninitialised,
             {"> end"}})},
    {"event ids across 8 threads and a reuse",
     {"start", "ids", "runner-stop:-1", "end", "start", "ids", "stop", "end"},
     concat({{"> start"},
             started,
             {"> ids", "ids 1 40000 unique", "> runner-stop:-1"},
             stop,
             {"> end", "> start"},
             started,
             {"> ids", "ids 40001 80000 unique", "> stop"},
             stop,
             {"> end"}})},
    {"no state yet", {"probe"}, {"> probe", probe}},
    {"qelFini twice, and after the state is gone",
     {"start", "stop", "end", "fini", "fini", "destroy", "fini", "probe"},
     concat({{"> start"},
             started,
             {"> stop"},
             stop,
             {"> end", "> fini", "fini state", "> fini", "fini state", "> destroy", "> fini", "fini none",
              "> probe", probe}})},
    {"the runner's exit stops the composition",
     {"runner-pipe", "start", "close-runner-pipe", "end"},
     concat({{"> runner-pipe", "> start"}, started, {"> close-runner-pipe"}, stop, {"> end"}})},
    {"the runner's exit after the state is gone reaches nothing",
     {"runner-pipe", "start", "stop", "end", "destroy", "close-runner-pipe", "sleep:200"},
     concat({{"> runner-pipe", "> start"},
             started,
             {"> stop"},
             stop,
             {"> end", "> destroy", "> close-runner-pipe", "> sleep:200"}})},
    {"continuing if the runner dies",
     {"runner-pipe", "continue-if-runner-dies", "start", "close-runner-pipe", "sleep:300", "stop", "end"},
     concat({{"> runner-pipe", "> continue-if-runner-dies", "> start"},
             started,
             {"> close-runner-pipe", "> sleep:300", "> stop"},
             stop,
             {"> end"}})},
    {"a forced quit due at once ends a hanging stop",
     {"start", "runner-stop:0", "end"},
     concat({{"> start"}, started, {"> runner-stop:0"}}),
     "hang-instance-fini",
     SIGKILL,
     "Warning: Waited 0 seconds for the composition to cleanly shut down"},
    {"no forced quit when the runner is this process",
     {"runner-pid-self", "start", "runner-stop:0", "end"},
     concat({{"> runner-pid-self", "> start"}, started, {"> runner-stop:0"}, stop, {"> end"}}),
     "hang-instance-fini:1500",
     0,
     "",
     "force-quitting"},
    {"the termination count never goes below 0",
     {"start", "enable-termination", "disable-termination", "enable-termination", "runner-stop:0", "end"},
     concat({{"> start"},
             started,
             {"> enable-termination", "> disable-termination", "> enable-termination", "> runner-stop:0"}}),
     "hang-instance-fini",
     SIGKILL},
    {"a forced quit due after the state is gone does nothing",
     {"start", "runner-stop:1", "end", "destroy", "sleep:1500"},
     concat({{"> start"}, started, {"> runner-stop:1"}, stop, {"> end", "> destroy", "> sleep:1500"}})},
    {"a forced quit armed in one run spares the next",
     {"start", "runner-stop:2", "end", "start", "sleep:3000", "stop", "end"},
     concat({{"> start"},
             started,
             {"> runner-stop:2"},
             stop,
             {"> end", "> start"},
             started,
             {"> sleep:3000", "> stop"},
             stop,
             {"> end"}})},
};

class Sequences : public ::testing::TestWithParam<Sequence> {};

// One test per sequence, named by it.
std::string sequenceName(const ::testing::TestParamInfo<Sequence> &info)
{
    std::string name;
    // googletest accepts only letters, digits and underscores here, so "paused, stopped" becomes
    // "paused__stopped". The cast is needed because isalnum is undefined for negative char values.
    for (const char *c = info.param.name; *c; ++c)
        name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}

TEST_P(Sequences, CallOrder)
{
    const Sequence &sequence = GetParam();
    Lines arguments = concat({{qelTestProgram("qel_test_composition_sequence")}, sequence.steps});
    // The composition reads its behaviour from the environment, as the driver's arguments are all
    // steps.
    QelTestProcessResult result = qelTestRun(arguments, {"QEL_TEST_COMPOSITION=" + sequence.behaviour});
    Lines lines = result.lines();
    if (sequence.signal) {
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, sequence.signal);
        // The kill can land before or after the first calls of the stop. With five expected lines
        // and seven recorded, indexes 5 and 6 are checked here; a fini callback or qelCleanup
        // among them would mean the stop got past the hang. The size test also keeps the resize
        // below from padding a short result with empty lines.
        if (lines.size() > sequence.expected.size()) {
            for (size_t i = sequence.expected.size(); i < lines.size(); ++i)
                EXPECT_TRUE(lines[i] == "qelInstanceTriggerStop" || lines[i] == "qelInstanceFini") << lines[i];
            lines.resize(sequence.expected.size());
        }
    } else {
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // Serves both kinds of ending: after a signal the extra lines are already cut off, while
    // missing ones still fail.
    EXPECT_EQ(lines, sequence.expected);
    if (!sequence.errHas.empty()) {
        EXPECT_NE(result.err.find(sequence.errHas), std::string::npos) << result.err;
    }
    // An empty string is found at position 0 of any text, so without this guard each entry that
    // leaves errLacks out would fail.
    if (!sequence.errLacks.empty()) {
        EXPECT_EQ(result.err.find(sequence.errLacks), std::string::npos) << result.err;
    }
}

// Gives names such as Runtime/Sequences.CallOrder/started__stopped, which a test filter can
// select.
INSTANTIATE_TEST_SUITE_P(Runtime, Sequences, ::testing::ValuesIn(sequences), sequenceName);
