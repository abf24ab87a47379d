#include "runtime/QelRuntime.h"

#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeResolver.hh"
#include "runtime/QelRuntimeState.hh"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

QelRuntimeState *qelRuntimeState = nullptr;
pthread_t QelApp_mainThread;

namespace {

// The process's current runtime state; qelRuntimeState mirrors it for the generated code.
std::atomic<QelRuntimeState *> runtimeState{nullptr};

std::atomic<bool> startFailed{false};

const char *const usageText =
    "Usage: %s [options]\n"
    "Options:\n"
    "  --help                                   Display this information.\n"
    "  --qel-licenses                           Display license information.\n";

const char *const noLicenseText = "(No license information found.)";

// Composes the licence folder in `folder` (size bytes, NUL included): the package's licence
// folder (QEL_LICENSE_FOLDER, relative to the program's or else the runner's folder); "" when
// neither folder is known or the path would not fit.
void getLicenseFolder(char *folder, size_t size)
{
    folder[0] = 0;
    const char *frameworkPath = QelApp_getQelFrameworkPath();
    if (!frameworkPath || !frameworkPath[0])
        frameworkPath = QelApp_getQelRunnerFrameworkPath();
    if (!frameworkPath || !frameworkPath[0])
        return;
    int length = snprintf(folder, size, "%s/%s", frameworkPath, QEL_LICENSE_FOLDER);
    if (length < 0 || (size_t)length >= size)
        folder[0] = 0;  // a cut path would name another folder: treat it as missing
}

void printLicenses()
{
    puts("This composition may include software licensed under the following terms:\n");

    char folder[1024];
    getLicenseFolder(folder, sizeof folder);
    if (!folder[0] || access(folder, F_OK) != 0) {
        puts(noLicenseText);
        return;
    }

    bool printed = false;
    if (DIR *directory = opendir(folder)) {
        while (struct dirent *entry = readdir(directory)) {
            if (entry->d_name[0] == '.')
                continue;
            printf("=== %s =====================================================\n\n", entry->d_name);
            std::string path = std::string(folder) + "/" + entry->d_name;
            int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file >= 0) {
                char buffer[1024];
                ssize_t count;
                while ((count = read(file, buffer, sizeof buffer)) > 0)
                    fwrite(buffer, 1, (size_t)count, stdout);
                close(file);
            }
            puts("\n\n");
            printed = true;
        }
        closedir(directory);
    }
    if (!printed)
        puts(noLicenseText);
}

enum Option {
    OptionHelp,
    OptionControl,
    OptionTelemetry,
    OptionPause,
    OptionLoader,
    OptionRunnerPipe,
    OptionContinueIfRunnerDies,
    OptionLicenses,
    OptionRunnerPid,
    OptionCount
};

const struct option options[] = {
    {"help", no_argument, nullptr, 0},
    {"qel-control", required_argument, nullptr, 0},
    {"qel-telemetry", required_argument, nullptr, 0},
    {"qel-pause", no_argument, nullptr, 0},
    {"qel-loader", required_argument, nullptr, 0},
    {"qel-runner-pipe", required_argument, nullptr, 0},
    {"qel-continue-if-runner-dies", no_argument, nullptr, 0},
    {"qel-licenses", no_argument, nullptr, 0},
    {"qel-runner-pid", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void qelInit(int argc, char **argv)
{
    // Arguments the host's launcher adds ("-psn_...") are dropped before parsing; seeing one
    // asks for the host application's own start-up.
    char **arguments = static_cast<char **>(calloc((size_t)(argc > 0 ? argc : 0) + 1, sizeof(char *)));
    int argumentCount = 0;
    bool doAppInit = false;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "-psn_", 5) == 0)
            doAppInit = true;
        else
            arguments[argumentCount++] = argv[i];
    }

    bool help = false;
    bool licenses = false;
    bool isPaused = false;
    bool continueIfRunnerDies = false;
    char *controlUrl = nullptr;
    char *telemetryUrl = nullptr;
    int runnerPipe = -1;
    int runnerPid = 0;

    optind = 0;  // a full rescan, also when the process parsed options before
    for (;;) {
        int index = -1;
        int result = getopt_long(argumentCount, arguments, "", options, &index);
        if (result == -1)
            break;
        if (result == '?' || index < 0 || index >= OptionCount)
            continue;
        switch (index) {
            case OptionHelp:
                help = true;
                break;
            case OptionControl:
                free(controlUrl);
                controlUrl = strdup(optarg);
                break;
            case OptionTelemetry:
                free(telemetryUrl);
                telemetryUrl = strdup(optarg);
                break;
            case OptionPause:
                isPaused = true;
                break;
            case OptionLoader:
                break;
            case OptionRunnerPipe:
                runnerPipe = atoi(optarg);
                break;
            case OptionContinueIfRunnerDies:
                continueIfRunnerDies = true;
                break;
            case OptionLicenses:
                licenses = true;
                break;
            case OptionRunnerPid:
                runnerPid = atoi(optarg);
                break;
        }
    }
    free(arguments);

    if (help) {
        printf(usageText, argc > 0 && argv[0] ? argv[0] : "");
        free(controlUrl);
        free(telemetryUrl);
        exit(0);
    }
    if (licenses) {
        printLicenses();
        free(controlUrl);
        free(telemetryUrl);
        exit(0);
    }

    // A runner pipe that is not open would be taken for one as soon as the program opens a
    // descriptor of its own under that number (the messaging context's first, a socket or the
    // watch's own pipe), and the runner's exit would go unseen. Nothing before this point
    // holds a descriptor of the program's own (the loader's and the C library's are closed
    // again), so the number is looked at now. Any open descriptor is taken: what it reads
    // decides, as for a pipe.
    if (runnerPipe >= 0 && !continueIfRunnerDies && fcntl(runnerPipe, F_GETFD) < 0) {
        QelLog("QelRuntime", __LINE__, __func__,
               "The composition couldn't start because its runner pipe (--qel-runner-pipe %d) is not an open "
               "descriptor: %s.",
               runnerPipe, strerror(errno));
        startFailed = true;
        free(controlUrl);
        free(telemetryUrl);
        return;
    }

    // A position-independent executable cannot be opened by its path: the handle of the
    // program itself (linked with its symbols exported) finds the composition's names.
    void *handle = dlopen(nullptr, RTLD_LAZY);
    if (!handle) {
        QelLog("QelRuntime", __LINE__, __func__,
               "The composition couldn't be started because a handle to the executable couldn't be obtained : %s",
               dlerror());
        startFailed = true;
        free(controlUrl);
        free(telemetryUrl);
        return;
    }

    qelInitInProcess(nullptr, controlUrl, telemetryUrl, isPaused, runnerPid, runnerPipe, continueIfRunnerDies, "",
                     handle, nullptr, doAppInit);

    dlclose(handle);
    free(controlUrl);
    free(telemetryUrl);
}

void qelInitInProcess(void *zmqContext, const char *controlUrl, const char *telemetryUrl, bool isPaused,
                      int runnerPid, int runnerPipe, bool continueIfRunnerDies, const char *workingDirectory,
                      void *compositionBinaryHandle, QelRuntimeState *previousRuntimeState, bool doAppInit)
{
    QelRuntimeState *state = previousRuntimeState ? previousRuntimeState : new QelRuntimeState();
    runtimeState = state;
    qelRuntimeState = state;

    QelCompositionState *compositionState = qelCreateCompositionState(state, "");
    qelAddCompositionStateToThreadLocalStorage(compositionState);

    try {
        state->init(zmqContext, controlUrl, telemetryUrl, isPaused, runnerPid, runnerPipe, continueIfRunnerDies,
                    workingDirectory ? workingDirectory : "", compositionBinaryHandle);
    } catch (std::runtime_error &e) {
        QelLog("QelRuntime", __LINE__, __func__, "%s", e.what());
        startFailed = true;
        qelRemoveCompositionStateFromThreadLocalStorage();
        qelFreeCompositionState(compositionState);
        return;
    }
    startFailed = false;

    if (doAppInit) {
        typedef void (*AppInit)(void);
        if (AppInit appInit = reinterpret_cast<AppInit>(dlsym(RTLD_DEFAULT, "QelApp_init")))
            appInit();
    }

    state->startComposition();

    // A stop the composition asked for while it was starting (or in an earlier run) is
    // issued now that the start is complete.
    if (state->persistentState->isStopRequested())
        state->stopCompositionAsOrderedByComposition();

    qelRemoveCompositionStateFromThreadLocalStorage();
    qelFreeCompositionState(compositionState);
}

bool qelDidCurrentCompositionFailToStart(void)
{
    return startFailed;
}

QelRuntimeState *qelFini(void)
{
    QelRuntimeState *state = runtimeState;
    if (!state)
        return nullptr;
    state->fini();
    return state;
}

void qelFiniRuntimeState(QelRuntimeState *state)
{
    if (!state)
        return;
    QelRuntimeState *expected = state;
    if (runtimeState.compare_exchange_strong(expected, nullptr))
        qelRuntimeState = nullptr;
    delete state;
}

bool qelIsCurrentCompositionStopped(void)
{
    QelRuntimeState *state = runtimeState;
    return state ? state->isStopped() : true;
}

QelRuntimeState *qelGetProcessRuntimeState()
{
    return runtimeState.load();
}
