#include "runtime/QelThreadManager.hh"

#include "platform/QelApp.hh"
#include "platform/QelLog.h"

#include <inttypes.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

const char *const kLogFile = "QelThreadManager";

// The line under which the raised-minimum warning has always been reported.
constexpr int kRaisedMinimumLogLine = 429;

// Runs `work` synchronously on `queue` (on the calling thread). The block holds a single
// reference, so it fits the block's inline storage and costs no allocation.
template <typename F>
void runSync(qel::DispatchQueue *queue, F &&work)
{
    qel::dispatchSync(queue, [&work] { work(); });
}

// Makes a range one that a claim can honour without corrupting the budget, and logs it: a
// maximum below the minimum, or below zero, becomes the minimum (at least zero). `subject`
// names the worker in the log line; it is called only for a range that is mended.
template <typename Subject>
void mendRange(const char *function, int &minimum, int &maximum, Subject subject)
{
    if (maximum >= 0 && minimum <= maximum)
        return;
    int threads = std::max(minimum, 0);
    QelLog(kLogFile, __LINE__, function,
           "Error: %s needs at least %d but at most %d threads; it is given at least and at most %d.",
           subject().c_str(), minimum, maximum, threads);
    minimum = threads;
    maximum = threads;
}

// A chain is never refused, since only it gives back its event's nodes and completes its
// event's pool.
void mendChainRange(const char *function, uint64_t chainIndex, uint64_t eventId, int &minimum, int &maximum)
{
    mendRange(function, minimum, maximum,
              [&] { return "Chain " + std::to_string(chainIndex) + " of event " + std::to_string(eventId); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Worker and WorkerQueue

QelThreadManager::Worker::Worker(qel::DispatchQueue *dispatchQueue, void *workerContext,
                                 qel::DispatchFunction workerFunction, int minThreadsNeeded, int maxThreadsNeeded,
                                 uint64_t eventId, const char *compositionIdentifier)
    : dispatchQueue(dispatchQueue),
      workerContext(workerContext),
      workerFunction(workerFunction),
      minThreadsNeeded(minThreadsNeeded),
      maxThreadsNeeded(maxThreadsNeeded),
      eventId(eventId),
      compositionHash(QelRuntimeUtilities::hash(compositionIdentifier))
{
}

QelThreadManager::Worker::~Worker()
{
    free(upstreamChainIndices);
}

QelThreadManager::WorkerQueue::~WorkerQueue()
{
    while (oldest) {
        Node *node = oldest;
        oldest = node->newer;
        delete node->queuedWorker;
        delete node;
    }
}

void QelThreadManager::WorkerQueue::enqueue(Worker *worker)
{
    Node *node = new Node{worker, newest, nullptr};
    if (newest)
        newest->newer = node;
    else
        oldest = node;
    newest = node;
    ++count;
}

void QelThreadManager::WorkerQueue::dequeue(Node *node)
{
    if (node->older)
        node->older->newer = node->newer;
    else
        oldest = node->newer;
    if (node->newer)
        node->newer->older = node->older;
    else
        newest = node->older;
    --count;
    delete node;
}

QelThreadManager::WorkerQueue::Node *QelThreadManager::WorkerQueue::getNextOldest(const Node *stop,
                                                                                   const Node *node)
{
    return node == stop ? nullptr : node->newer;
}

// ---------------------------------------------------------------------------------------
// ThreadPool

bool QelThreadManager::ThreadPool::tryClaimThreads(int minimum, int maximum, uint64_t workerId,
                                                   int &threadsClaimedOut)
{
    threadsClaimedOut = 0;
    if (maximum < 0 || holdsClaim(workerId))
        return false;
    if (threadsAvailable < minimum)
        return false;
    threadsClaimedOut = std::min(maximum, threadsAvailable);
    threadsAvailable -= threadsClaimedOut;
    threadsClaimed[workerId] = threadsClaimedOut;
    return true;
}

int QelThreadManager::ThreadPool::getThreadsClaimed(uint64_t workerId) const
{
    auto claim = threadsClaimed.find(workerId);
    if (claim == threadsClaimed.end())
        throw std::logic_error("Couldn't find worker in thread pool to get its claimed threads.");
    return claim->second;
}

void QelThreadManager::ThreadPool::returnThreads(uint64_t workerId)
{
    auto claim = threadsClaimed.find(workerId);
    if (claim == threadsClaimed.end())
        throw std::logic_error("Couldn't find worker in thread pool to return its threads.");
    threadsAvailable += claim->second;
    if (totalWorkers > 0)
        completedWorkers.insert(workerId);
    threadsClaimed.erase(claim);
}

void QelThreadManager::ThreadPool::setTotalThreads(int threads)
{
    totalThreads = threads;
    threadsAvailable = threads;
}

// ---------------------------------------------------------------------------------------
// Construction

QelThreadManager::QelThreadManager()
{
    workersThreadPool.setTotalThreads(kTotalThreads);
    workersWaitingSync =
        qel::dispatchQueueCreate("org.qel.runtime.workersWaiting", QelEventLoop_getDispatchInteractiveAttribute());
    threadPoolSync =
        qel::dispatchQueueCreate("org.qel.runtime.threadPool", QelEventLoop_getDispatchInteractiveAttribute());
    workersUpdated = qel::dispatchSemaphoreCreate(0);
    schedulingFinished = qel::dispatchSemaphoreCreate(0);
}

QelThreadManager::~QelThreadManager()
{
    {
        std::lock_guard<std::mutex> control(schedulingControl);
        if (loopRunning) {
            runSync(workersWaitingSync, [&] {
                mayMoreWorkersBeEnqueued = false;
                continueDequeuingWorkers = false;
            });
            qel::dispatchSemaphoreSignal(workersUpdated);
            qel::dispatchSemaphoreWait(schedulingFinished, qel::kDispatchTimeForever);
            loopRunning = false;
        }
    }
    qel::dispatchRelease(workersWaitingSync);
    qel::dispatchRelease(threadPoolSync);
    qel::dispatchRelease(workersUpdated);
    qel::dispatchRelease(schedulingFinished);
}

// ---------------------------------------------------------------------------------------
// Enabling and disabling

void QelThreadManager::enableSchedulingWorkers()
{
    std::lock_guard<std::mutex> control(schedulingControl);
    runSync(workersWaitingSync, [&] {
        mayMoreWorkersBeEnqueued = true;
        continueDequeuingWorkers = true;
    });
    if (!loopRunning) {
        loopRunning = true;
        qel::dispatchAsync(qel::dispatchGetGlobalQueue(qel::DispatchPriority::High), [this] { runSchedulingLoop(); });
    }
    passesOnChangingThread = true;
    // Workers queued while scheduling was off get their pass now.
    passAfterChange();
}

void QelThreadManager::disableSchedulingWorkers()
{
    std::lock_guard<std::mutex> control(schedulingControl);
    // From here on the loop takes every pass, so that it sees the queue run dry and ends.
    passesOnChangingThread = false;
    runSync(workersWaitingSync, [&] { mayMoreWorkersBeEnqueued = false; });
    qel::dispatchSemaphoreSignal(workersUpdated);
    if (loopRunning) {
        qel::dispatchSemaphoreWait(schedulingFinished, qel::kDispatchTimeForever);
        loopRunning = false;
    }
    runSync(threadPoolSync, [&] { workersThreadPool.completedWorkers.clear(); });
}

// ---------------------------------------------------------------------------------------
// The scheduling loop

void QelThreadManager::runSchedulingLoop()
{
    while (continueDequeuingWorkers)
        dequeueAndLaunchWorkers();
    qel::dispatchSemaphoreSignal(schedulingFinished);
}

void QelThreadManager::launchWorkers(const std::vector<Worker *> &workers)
{
    for (Worker *worker : workers) {
        runningWorkers.fetch_add(1);
        qel::dispatchAsyncF(worker->dispatchQueue, worker, runLaunchedWorker);
    }
}

void QelThreadManager::runLaunchedWorker(void *context)
{
    Worker *worker = static_cast<Worker *>(context);
    QelThreadManager *manager = worker->manager;
    worker->workerFunction(worker->workerContext);
    delete worker;
    std::lock_guard<std::mutex> lock(manager->idleMutex);
    if (manager->runningWorkers.fetch_sub(1) == 1)
        manager->idleChanged.notify_all();
}

void QelThreadManager::dequeueAndLaunchWorkers()
{
    while (continueDequeuingWorkers) {
        qel::dispatchSemaphoreWait(workersUpdated, qel::kDispatchTimeForever);
        // The pass sees every change signalled so far, so the signals already pending are
        // folded into it rather than each costing a pass of its own.
        while (qel::dispatchSemaphoreWait(workersUpdated, qel::kDispatchTimeNow) == 0) {
        }
        if (!continueDequeuingWorkers)
            break;  // stopped by the destructor
        std::unique_lock<std::mutex> pass(passMutex);
        if (admitAndLaunch(pass))
            break;
    }
}

std::vector<QelThreadManager::Worker *> QelThreadManager::admitWaitingWorkers()
{
    WorkerQueue::Node *oldest = nullptr;
    WorkerQueue::Node *newest = nullptr;
    runSync(workersWaitingSync, [&] {
        oldest = workersWaitingForThreads.getOldest();
        newest = workersWaitingForThreads.getNewest();
    });

    nodesToDequeue.clear();
    if (oldest)
        runSync(threadPoolSync, [&] { admitNodes(oldest, newest); });

    std::vector<Worker *> workersToLaunch;
    workersToLaunch.reserve(nodesToDequeue.size());
    runSync(workersWaitingSync, [&] {
        for (WorkerQueue::Node *node : nodesToDequeue) {
            workersToLaunch.push_back(node->queuedWorker);
            workersWaitingForThreads.dequeue(node);
        }
        if (!mayMoreWorkersBeEnqueued && workersWaitingForThreads.size() == 0)
            continueDequeuingWorkers = false;
    });
    nodesToDequeue.clear();
    return workersToLaunch;
}

void QelThreadManager::admitNodes(WorkerQueue::Node *oldest, WorkerQueue::Node *newest)
{
    bool triggerWorkerSkipped = false;
    for (WorkerQueue::Node *node = oldest; node; node = WorkerQueue::getNextOldest(newest, node)) {
        Worker *worker = node->queuedWorker;

        if (worker->isTrigger) {
            if (worker->minThreadsNeeded < 0 || worker->maxThreadsNeeded < 0) {
                // Claims nothing: its pool gets threads only from the parent's chain.
                chainThreadPools[worker->eventId][worker->compositionHash].totalWorkers = worker->chainCount;
                nodesToDequeue.push_back(node);
                continue;
            }
            if (triggerWorkerSkipped)
                continue;
            if (workersThreadPool.holdsClaim(worker->eventId)) {
                // Another trigger worker of this event still holds its threads: this one
                // waits for them to come back rather than overwrite that claim.
                if (!worker->refusalLogged) {
                    worker->refusalLogged = true;
                    QelLog(kLogFile, __LINE__, __func__,
                           "Error: A trigger worker for event %" PRIu64
                           " was scheduled while another one for that event holds threads; it waits for them.",
                           worker->eventId);
                }
                triggerWorkerSkipped = true;
                continue;
            }
            int claimed = 0;
            if (!workersThreadPool.tryClaimThreads(worker->minThreadsNeeded, worker->maxThreadsNeeded,
                                                   worker->eventId, claimed)) {
                triggerWorkerSkipped = true;
                continue;
            }
            ThreadPool &pool = chainThreadPools[worker->eventId][worker->compositionHash];
            pool.setTotalThreads(claimed);
            pool.totalWorkers = worker->chainCount;
            nodesToDequeue.push_back(node);
            continue;
        }

        ThreadPool *pool = findChainThreadPool(worker->eventId, worker->compositionHash);
        bool upstreamDone = true;
        for (int i = 0; i < worker->upstreamChainIndicesCount && upstreamDone; ++i)
            upstreamDone = pool && pool->completedWorkers.count(worker->upstreamChainIndices[i]) != 0;
        if (!upstreamDone)
            continue;
        if (!pool) {
            if (worker->minThreadsNeeded > 0)
                continue;  // an empty pool could not serve it
            pool = &chainThreadPools[worker->eventId][worker->compositionHash];
        }
        if (pool->holdsClaim(worker->chainIndex)) {
            if (!worker->refusalLogged) {
                worker->refusalLogged = true;
                QelLog(kLogFile, __LINE__, __func__,
                       "Error: Chain %" PRIu64 " of event %" PRIu64
                       " was scheduled while it still holds threads; it waits for them.",
                       worker->chainIndex, worker->eventId);
            }
            continue;
        }
        int claimed = 0;
        if (!pool->tryClaimThreads(worker->minThreadsNeeded, worker->maxThreadsNeeded, worker->chainIndex, claimed))
            continue;
        free(worker->upstreamChainIndices);
        worker->upstreamChainIndices = nullptr;
        nodesToDequeue.push_back(node);
    }
}

// ---------------------------------------------------------------------------------------
// Scheduling

void QelThreadManager::scheduleTriggerWorker(qel::DispatchQueue *dispatchQueue, void *workerContext,
                                             qel::DispatchFunction workerFunction, int minThreadsNeeded,
                                             int maxThreadsNeeded, uint64_t eventId,
                                             const char *compositionIdentifier, int chainCount)
{
    // A range with a negative end claims nothing. One whose minimum is above its maximum is
    // mended, not refused: the trigger function has entered the group of scheduled trigger
    // workers and claimed nodes for the event, which only the worker gives back, so a worker
    // that never ran would hold up every later trigger stop.
    if (minThreadsNeeded >= 0 && maxThreadsNeeded >= 0)
        mendRange(__func__, minThreadsNeeded, maxThreadsNeeded,
                  [&] { return "A trigger worker for event " + std::to_string(eventId); });
    if (minThreadsNeeded > kTotalThreads) {
        QelLog(kLogFile, kRaisedMinimumLogLine, __func__,
               "Warning: Couldn't allocate as many threads to a trigger worker as it requires.");
        minThreadsNeeded = kTotalThreads;
    }

    Worker *worker = new Worker{dispatchQueue, workerContext, workerFunction, minThreadsNeeded, maxThreadsNeeded,
                                eventId, compositionIdentifier};
    worker->isTrigger = true;
    worker->chainCount = chainCount;
    enqueueWorker(worker);
}

void QelThreadManager::scheduleChainWorker(qel::DispatchQueue *dispatchQueue, void *workerContext,
                                           qel::DispatchFunction workerFunction, int minThreadsNeeded,
                                           int maxThreadsNeeded, uint64_t eventId, const char *compositionIdentifier,
                                           uint64_t chainIndex, uint64_t *upstreamChainIndices,
                                           int upstreamChainIndicesCount)
{
    mendChainRange(__func__, chainIndex, eventId, minThreadsNeeded, maxThreadsNeeded);

    Worker *worker = new Worker{dispatchQueue, workerContext, workerFunction, minThreadsNeeded, maxThreadsNeeded,
                                eventId, compositionIdentifier};
    worker->chainIndex = chainIndex;
    worker->upstreamChainIndices = upstreamChainIndices;
    worker->upstreamChainIndicesCount = std::max(upstreamChainIndicesCount, 0);
    enqueueWorker(worker);
}

void QelThreadManager::enqueueWorker(Worker *worker)
{
    worker->manager = this;
    // Queued whether or not scheduling is enabled.
    runSync(workersWaitingSync, [&] { workersWaitingForThreads.enqueue(worker); });
    passAfterChange();
}

// ---------------------------------------------------------------------------------------
// Grants and returns

QelThreadManager::ThreadPool *QelThreadManager::findChainThreadPool(uint64_t eventId, uint64_t compositionHash)
{
    auto event = chainThreadPools.find(eventId);
    if (event == chainThreadPools.end())
        return nullptr;
    auto pool = event->second.find(compositionHash);
    return pool == event->second.end() ? nullptr : &pool->second;
}

void QelThreadManager::removeChainThreadPool(uint64_t eventId, uint64_t compositionHash)
{
    auto event = chainThreadPools.find(eventId);
    if (event != chainThreadPools.end()) {
        event->second.erase(compositionHash);
        if (!event->second.empty())
            return;
        chainThreadPools.erase(event);
    }
    // A trigger worker that claimed nothing (a subcomposition's) has nothing to give back.
    if (workersThreadPool.holdsClaim(eventId))
        workersThreadPool.returnThreads(eventId);
}

void QelThreadManager::grantThreadsToChain(int minThreadsNeeded, int maxThreadsNeeded, uint64_t eventId,
                                           const char *compositionIdentifier, uint64_t chainIndex)
{
    mendChainRange(__func__, chainIndex, eventId, minThreadsNeeded, maxThreadsNeeded);
    uint64_t compositionHash = QelRuntimeUtilities::hash(compositionIdentifier);
    bool alreadyClaimed = false;
    runSync(threadPoolSync, [&] {
        ThreadPool &pool = chainThreadPools[eventId][compositionHash];
        if (pool.holdsClaim(chainIndex)) {
            alreadyClaimed = true;
            return;
        }
        int claimed = 0;
        if (!pool.tryClaimThreads(minThreadsNeeded, maxThreadsNeeded, chainIndex, claimed))
            throw std::logic_error("Not enough threads available in the thread pool to execute the chain.");
    });
    if (alreadyClaimed) {
        QelLog(kLogFile, __LINE__, __func__,
               "Error: Refused to grant threads to chain %" PRIu64 " of event %" PRIu64 ", which already holds some.",
               chainIndex, eventId);
    }
    // A claim only takes threads away, so it cannot let a waiting worker start: waking the
    // scheduling loop for it would only cost a pass.
}

void QelThreadManager::grantThreadsToSubcomposition(uint64_t eventId, const char *compositionIdentifier,
                                                    uint64_t chainIndex, const char *subcompositionIdentifier)
{
    uint64_t compositionHash = QelRuntimeUtilities::hash(compositionIdentifier);
    uint64_t subcompositionHash = QelRuntimeUtilities::hash(subcompositionIdentifier);
    runSync(threadPoolSync, [&] {
        ThreadPool *pool = findChainThreadPool(eventId, compositionHash);
        if (!pool)
            throw std::logic_error("Couldn't find worker in thread pool to get its claimed threads.");
        int threads = pool->getThreadsClaimed(chainIndex);
        chainThreadPools[eventId][subcompositionHash].setTotalThreads(threads);
    });
    // The subcomposition's chain workers may be waiting for exactly these threads.
    passAfterChange();
}

void QelThreadManager::returnThreadsForTriggerWorker(uint64_t eventId, const char *compositionIdentifier)
{
    uint64_t compositionHash = QelRuntimeUtilities::hash(compositionIdentifier);
    returnThreads([&] { removeChainThreadPool(eventId, compositionHash); });
}

void QelThreadManager::returnThreadsForChainWorker(uint64_t eventId, const char *compositionIdentifier,
                                                   uint64_t chainIndex)
{
    uint64_t compositionHash = QelRuntimeUtilities::hash(compositionIdentifier);
    returnThreads([&] {
        ThreadPool *pool = findChainThreadPool(eventId, compositionHash);
        if (!pool)
            throw std::logic_error("Couldn't find worker in thread pool to return its threads.");
        pool->returnThreads(chainIndex);
        if ((int)pool->completedWorkers.size() == pool->totalWorkers)
            removeChainThreadPool(eventId, compositionHash);
    });
}

// Gives threads back: `change` runs on threadPoolSync; then waiting workers get their pass,
// and whoever waits for the manager to be idle is told.
template <typename Change>
void QelThreadManager::returnThreads(Change &&change)
{
    bool wakeIdleWaiters = false;
    runSync(threadPoolSync, [&] {
        change();
        wakeIdleWaiters = hasIdleWaiters();
    });
    passAfterChange();
    if (wakeIdleWaiters)
        notifyIdleWaiters();
}

bool QelThreadManager::admitAndLaunch(std::unique_lock<std::mutex> &pass)
{
    std::vector<Worker *> admitted = admitWaitingWorkers();
    if (admitted.empty()) {
        pass.unlock();
        return false;
    }
    // The launch lock is taken before the pass lock is given up: the next pass may run while
    // these workers are launched, but its own launches wait for them. The threads that are to
    // run them are woken once the launch lock is let go, so that the next launches do not
    // wait for these wake-ups (system calls) as well.
    qel::DispatchDeferredWakes wakes;
    std::lock_guard<std::mutex> launch(launchMutex);
    pass.unlock();
    launchWorkers(admitted);
    return true;
}

void QelThreadManager::passAfterChange()
{
    // While scheduling runs, the thread that made the change runs the pass itself when no
    // other pass is under way, and launches what it admits: no hand-over to the scheduling
    // loop (a thread wake-up) on the way of every launch. When another pass holds the lock,
    // that pass may have read the queue before this change, so the loop is woken for one
    // more pass, which sees it; so it is while scheduling is being disabled, when the loop
    // must see the queue run dry to end.
    //
    // A launch only queues the worker: it starts at once on a thread of its own queue,
    // never held back for the thread that made the change, whose caller may still have work
    // to do, or may wait for the very worker its change let start.
    bool wakeLoop = true;
    if (passesOnChangingThread) {
        std::unique_lock<std::mutex> pass(passMutex, std::try_to_lock);
        if (pass.owns_lock() && passesOnChangingThread) {
            admitAndLaunch(pass);
            wakeLoop = !passesOnChangingThread || !continueDequeuingWorkers;
        }
    }
    if (wakeLoop)
        qel::dispatchSemaphoreSignal(workersUpdated);
}

// ---------------------------------------------------------------------------------------
// Idleness and snapshots

bool QelThreadManager::isIdleLocked()
{
    return workersThreadPool.threadsAvailable == workersThreadPool.totalThreads &&
           workersThreadPool.threadsClaimed.empty() && chainThreadPools.empty() && runningWorkers.load() == 0;
}

bool QelThreadManager::isIdle()
{
    // The queue's guard is taken first and held across the pools' check (the one place
    // both are held, always in this order), so a worker admitted in between is seen.
    bool idle = false;
    runSync(workersWaitingSync, [&] {
        if (workersWaitingForThreads.size() == 0)
            runSync(threadPoolSync, [&] { idle = isIdleLocked(); });
    });
    return idle;
}

bool QelThreadManager::hasIdleWaiters()
{
    // Read on threadPoolSync, right after a change: a waiter counts itself before its check
    // takes that queue, so either its check sees the change or this read sees the waiter.
    return idleWaiters.load(std::memory_order_relaxed) != 0;
}

void QelThreadManager::notifyIdleWaiters()
{
    // A waiter holds idleMutex from its check until it waits, so this cannot slip between.
    std::lock_guard<std::mutex> lock(idleMutex);
    idleChanged.notify_all();
}

bool QelThreadManager::waitUntilIdle(qel::DispatchTime timeout)
{
    idleWaiters.fetch_add(1, std::memory_order_relaxed);
    bool idle;
    {
        std::unique_lock<std::mutex> lock(idleMutex);
        auto ready = [this] { return isIdle(); };
        if (timeout == qel::kDispatchTimeForever) {
            idleChanged.wait(lock, ready);
            idle = true;
        } else {
            auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds((int64_t)timeout));
            idle = idleChanged.wait_until(lock, deadline, ready);
        }
    }
    idleWaiters.fetch_sub(1, std::memory_order_relaxed);
    return idle;
}

QelThreadManager::ThreadPool QelThreadManager::getProcessThreadPool()
{
    ThreadPool copy;
    runSync(threadPoolSync, [&] { copy = workersThreadPool; });
    return copy;
}

std::optional<QelThreadManager::ThreadPool> QelThreadManager::getChainThreadPool(uint64_t eventId,
                                                                                 const char *compositionIdentifier)
{
    uint64_t compositionHash = QelRuntimeUtilities::hash(compositionIdentifier);
    std::optional<ThreadPool> copy;
    runSync(threadPoolSync, [&] {
        if (ThreadPool *pool = findChainThreadPool(eventId, compositionHash))
            copy = *pool;
    });
    return copy;
}

size_t QelThreadManager::getEventCount()
{
    size_t count = 0;
    runSync(threadPoolSync, [&] { count = chainThreadPools.size(); });
    return count;
}

size_t QelThreadManager::getWorkersWaitingCount()
{
    size_t count = 0;
    runSync(workersWaitingSync, [&] { count = workersWaitingForThreads.size(); });
    return count;
}
