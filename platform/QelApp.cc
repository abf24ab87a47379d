/*
 * Connects the host program to the dispatch layer and the runtime. The event loop calls drain or
 * wake the main queue, and fini callbacks go through one process-wide atomic hook to whichever
 * registrar is installed. Each thread keeps its own stack of composition states, whose top tells
 * that hook which composition a callback belongs to, so every add needs a matching remove on the
 * same thread. The records passed between threads are plain malloc blocks, and running out of
 * memory for one aborts the process.
 */
#include "platform/QelApp.hh"
#include "platform/QelDispatch.hh"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {
// The runtime's registration of fini callbacks; none in a process without a runtime.
std::atomic<QelCompositionFiniCallbackRegistrar> finiCallbackRegistrar{nullptr};
}  // namespace

void QelEventLoop_processEvent(int dontWait)
{
    qel::dispatchmain::drain(dontWait == 0);
}

void QelEventLoop_break(void)
{
    qel::dispatchmain::wake();
}

bool QelEventLoop_mayBeTerminated(void)
{
    return true;
}

void QelEventLoop_installSignalHandlers(void)
{
    // Writes to a closed pipe or socket report EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

void QelEventLoop_disableAppNap(void) {}

qel::DispatchQueueAttribute QelEventLoop_getDispatchInteractiveAttribute()
{
    return qel::DispatchQueueAttribute::SerialInteractive;
}

const char *QelApp_getQelFrameworkPath(void)
{
    // Worked out once, on the first call, and kept for the life of the process, so the returned
    // pointer stays valid. An empty result is kept too: a licence folder that appears later is not
    // noticed.
    static const std::string path = [] {
        char executable[PATH_MAX + 1];
        ssize_t n = readlink("/proc/self/exe", executable, PATH_MAX);
        if (n <= 0)
            return std::string();
        // readlink writes no terminator. The buffer has one byte more than the limit passed, so n
        // == PATH_MAX still indexes inside it.
        executable[n] = 0;
        std::string folder(executable);
        // Cuts from the last slash on: "/opt/qel/bin/tool" becomes "/opt/qel/bin".
        folder.erase(folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
        struct stat info;
        std::string licenses = folder + "/" QEL_LICENSE_FOLDER;
        if (stat(licenses.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return std::string();
        return folder;
    }();
    return path.c_str();
}

const char *QelApp_getQelRunnerFrameworkPath(void)
{
    return "";
}

void QelAddCompositionFiniCallback(void (*function)(void))
{
    // The acquire load pairs with the exchange that installs the registrar, so what the installing
    // thread wrote before it is visible here. The state passed on is null when this thread's stack
    // is empty.
    if (QelCompositionFiniCallbackRegistrar registrar = finiCallbackRegistrar.load(std::memory_order_acquire))
        registrar(qelGetCompositionStateFromThreadLocalStorage(), function);
    else
        QelLog("QelApp", __LINE__, __func__, "Error: There is no runtime to register a fini callback with.");
}

QelCompositionFiniCallbackRegistrar QelApp_setCompositionFiniCallbackRegistrar(
    QelCompositionFiniCallbackRegistrar registrar)
{
    return finiCallbackRegistrar.exchange(registrar, std::memory_order_acq_rel);
}

QelCompositionState *qelCreateCompositionState(QelRuntimeState *runtimeState, const char *compositionIdentifier)
{
    const char *identifier = compositionIdentifier ? compositionIdentifier : "";
    size_t length = strlen(identifier);
    // The extra byte holds the terminator: "main" takes the record's size plus 5 bytes.
    void *block = malloc(sizeof(QelCompositionState) + length + 1);
    if (!block)
        abort();
    QelCompositionState *state = static_cast<QelCompositionState *>(block);
    char *copy = static_cast<char *>(block) + sizeof(QelCompositionState);
    memcpy(copy, identifier, length + 1);
    state->runtimeState = runtimeState;
    state->compositionIdentifier = copy;
    return state;
}

void qelFreeCompositionState(QelCompositionState *compositionState)
{
    free(compositionState);
}

namespace {
// Holds borrowed pointers: removing a state does not free it.
thread_local std::vector<QelCompositionState *> compositionStateSlot;
}

void qelAddCompositionStateToThreadLocalStorage(QelCompositionState *compositionState)
{
    compositionStateSlot.push_back(compositionState);
}

void qelRemoveCompositionStateFromThreadLocalStorage(void)
{
    if (!compositionStateSlot.empty())
        compositionStateSlot.pop_back();
}

QelCompositionState *qelGetCompositionStateFromThreadLocalStorage(void)
{
    return compositionStateSlot.empty() ? nullptr : compositionStateSlot.back();
}

TriggerWorkerContext *qelCreateTriggerWorkerContext(QelCompositionState *compositionState, void *triggerData,
                                                    uint64_t *eventIdPtr)
{
    TriggerWorkerContext *context = static_cast<TriggerWorkerContext *>(malloc(sizeof(TriggerWorkerContext)));
    if (!context)
        abort();
    *context = TriggerWorkerContext{compositionState, triggerData, eventIdPtr};
    return context;
}

void qelFreeTriggerWorkerContext(TriggerWorkerContext *context)
{
    if (!context)
        return;
    // Must come from malloc or be null. The composition state and trigger data are left alone.
    free(context->eventIdPtr);
    free(context);
}

PublishedInputWorkerContext *qelCreatePublishedInputWorkerContext(QelCompositionState *compositionState,
                                                                  const char *portIdentifier,
                                                                  const char *valueAsString,
                                                                  bool isCompositionRunning)
{
    PublishedInputWorkerContext *context =
        static_cast<PublishedInputWorkerContext *>(malloc(sizeof(PublishedInputWorkerContext)));
    if (!context)
        abort();
    *context = PublishedInputWorkerContext{compositionState, portIdentifier, valueAsString, isCompositionRunning};
    return context;
}

uint64_t QelRuntimeUtilities::hash(const char *text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    // Bytes are read as unsigned so that 0xE9 is mixed in as 0xE9, not sign-extended to 64 bits,
    // which would change the hash of non-ASCII text.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return h;
}
