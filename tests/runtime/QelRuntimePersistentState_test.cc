/*
 * Checks two things the persistent state keeps: the working directory, settled when the object is
 * built, and the list of callbacks that callFiniCallbacks runs. The callbacks take no argument, so
 * they report through the file-level `calls` and find their test's objects through `registering`
 * and `owner`. A test therefore has to set these, and empty `calls`, before the pass it wants to
 * look at.
 */
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string currentDirectory()
{
    return fs::current_path().string();
}

// The state hands out a malloc'd string that the caller must free, so it is copied first.
std::string workingDirectoryOf(QelRuntimePersistentState &state)
{
    char *text = state.getWorkingDirectory();
    std::string copy = text;
    free(text);
    return copy;
}

// Changes the current directory for the scope of the test.
struct InDirectory {
    // Initialised before the constructor's body runs, so it holds the directory from before the
    // change.
    fs::path previous = fs::current_path();
    explicit InDirectory(const fs::path &path) { fs::current_path(path); }
    ~InDirectory() { fs::current_path(previous); }
};

std::vector<std::string> calls;
QelRuntimePersistentState *registering = nullptr;
QelRuntimeState *owner = nullptr;

void first()
{
    calls.push_back("first");
}

void late()
{
    calls.push_back("late");
}

void second()
{
    calls.push_back("second");
    // Registering from a callback must not wait for the pass that runs it.
    if (registering) {
        registering->addFiniCallback(late);
        // Cleared so that `late` is registered once; otherwise a further pass would add it again.
        registering = nullptr;
    }
}

}  // namespace

TEST(PersistentState, WorkingDirectoryIsFixedAtConstruction)
{
    // The process id keeps test programs running at the same time out of each other's directories.
    fs::path base = fs::temp_directory_path() / ("qel-wd-" + std::to_string(getpid()));
    fs::create_directories(base / "elsewhere");
    // A path longer than 1,024 bytes still comes back whole.
    fs::path deep = base;
    // Six names of 200 characters and six separators add 1,206 bytes to the base path.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(200, (char)('a' + i));
    {
        InDirectory walk(base);
        fs::path relative;
        for (int i = 0; i < 6; ++i) {
            relative /= std::string(200, (char)('a' + i));
            fs::create_directory(relative);
        }
    }
    ASSERT_GT(deep.string().size(), 1024u);

    struct Case {
        const char *name;
        fs::path currentAtConstruction;
        const char *given;
        std::string expected;
    };
    const Case cases[] = {
        {"empty: the current directory", base, "", base.string()},
        {"a path: that path", base, "/given/path", "/given/path"},
        {"empty, in a long current directory", deep, "", deep.string()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InDirectory at(c.currentAtConstruction);
        // The expected texts are built from the temporary path. If the system reports that
        // directory under another name, as it may with a symbolic link, the test stops here
        // instead of blaming the state.
        ASSERT_EQ(currentDirectory(), c.currentAtConstruction.string());
        QelRuntimePersistentState state(c.given);
        // Moves away after construction, so a state that looked up the current directory only when
        // asked would answer "elsewhere".
        fs::current_path(base / "elsewhere");
        EXPECT_EQ(workingDirectoryOf(state), c.expected);
    }
    fs::remove_all(base);
}

TEST(PersistentState, FiniCallbacksRunInRegistrationOrderAtEveryPass)
{
    QelRuntimePersistentState state("");
    state.addFiniCallback(first);
    state.addFiniCallback(second);
    // The same function a second time: duplicates are kept and run at their own place in the
    // order.
    state.addFiniCallback(first);

    calls.clear();
    registering = &state;
    state.callFiniCallbacks();
    // `late` was added during this pass and is missing from it; it first runs in the next one.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first"}));

    // The list is kept, with what a callback added, for the next pass.
    calls.clear();
    state.callFiniCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "late"}));
}

TEST(PersistentState, CallbacksSeeTheOwnersCompositionState)
{
    QelRuntimeState runtimeState;
    owner = &runtimeState;
    QelRuntimePersistentState state("");
    state.runtimeState = &runtimeState;
    state.addFiniCallback([] {
        QelCompositionState *seen = qelGetCompositionStateFromThreadLocalStorage();
        calls.push_back(!seen ? "no state"
                              : std::string(seen->runtimeState == owner ? "owner" : "other") + " \"" +
                                    seen->compositionIdentifier + "\"");
    });
    calls.clear();
    state.callFiniCallbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"owner \"\""}));
    // The composition state is in thread-local storage only while the callbacks run, and is gone
    // from this thread afterwards.
    EXPECT_EQ(qelGetCompositionStateFromThreadLocalStorage(), nullptr);
}
