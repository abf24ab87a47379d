#pragma once

#include "platform/QelDispatch.hh"

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

// Decides when the compiled composition's workers may run. A worker is a function and its
// argument that the composition hands over instead of dispatching it itself: a trigger
// worker carries one event from a trigger port into the composition, a chain worker
// executes one chain of nodes for that event. Every worker states the fewest and the most
// threads it can work with.
//
// The manager keeps a budget of 60 threads for the process and, per event and composition,
// a pool of the threads that event's trigger worker obtained. It admits trigger workers
// first come, first served while the budget allows, admits a chain worker only once every
// chain it depends on has given its threads back, and launches admitted workers on their
// dispatch queues. It creates no threads: the budget limits how many workers run at once.
//
// The waiting queue and the two scheduling flags are touched only on `workersWaitingSync`,
// the pools only on `threadPoolSync`; both queues only ever get synchronous work, which
// runs on the caller's thread.
class QelThreadManager {
public:
    static constexpr int kTotalThreads = 60;

    // One scheduled worker: made by the schedule calls, deleted once its function has
    // returned.
    struct Worker {
        qel::DispatchQueue *dispatchQueue = nullptr;
        void *workerContext = nullptr;
        qel::DispatchFunction workerFunction = nullptr;
        bool isTrigger = false;
        int minThreadsNeeded = 0;
        int maxThreadsNeeded = 0;
        uint64_t eventId = 0;
        uint64_t compositionHash = 0;
        int chainCount = -1;              // trigger: the chains its event runs; chain: -1
        uint64_t chainIndex = UINT64_MAX;  // chain: its number within the event
        uint64_t *upstreamChainIndices = nullptr;  // malloc'd, owned; freed on admission
        int upstreamChainIndicesCount = 0;
        bool refusalLogged = false;  // a refused second claim is reported once
        QelThreadManager *manager = nullptr;  // the one that launches it

        Worker() = default;
        // A chain worker until told otherwise, with the hash of the composition identifier.
        Worker(qel::DispatchQueue *dispatchQueue, void *workerContext, qel::DispatchFunction workerFunction,
               int minThreadsNeeded, int maxThreadsNeeded, uint64_t eventId, const char *compositionIdentifier);
        Worker(const Worker &) = delete;
        Worker &operator=(const Worker &) = delete;
        ~Worker();
    };

    // The workers waiting for threads, oldest first. Enqueue only links beyond the newest
    // node and only the scheduling pass unlinks, so a pass may walk the nodes between two
    // ends it noted without holding the queue's guard.
    class WorkerQueue {
    public:
        struct Node {
            Worker *queuedWorker;
            Node *older;  // enqueued just before
            Node *newer;  // enqueued just after
        };

        WorkerQueue() = default;
        WorkerQueue(const WorkerQueue &) = delete;
        WorkerQueue &operator=(const WorkerQueue &) = delete;
        ~WorkerQueue();  // frees the nodes and the workers still in them

        void enqueue(Worker *worker);
        // Unlinks the node from wherever it is and frees it (not its worker).
        void dequeue(Node *node);
        Node *getOldest() const { return oldest; }
        Node *getNewest() const { return newest; }
        // The node enqueued after `node`, or NULL once `node` is `stop`. Never reads past
        // `stop`, whose link an enqueue may be writing.
        static Node *getNextOldest(const Node *stop, const Node *node);
        size_t size() const { return count; }

    private:
        Node *newest = nullptr;
        Node *oldest = nullptr;
        size_t count = 0;
    };

    // A budget of threads and who holds them. The worker id is the event id in the
    // process-wide pool and the chain index in an event's pool.
    class ThreadPool {
    public:
        int totalThreads = 0;
        int threadsAvailable = 0;
        std::map<uint64_t, int> threadsClaimed;
        int totalWorkers = 0;  // while above 0, every return is recorded in completedWorkers
        std::set<uint64_t> completedWorkers;

        // Claims as many threads as are free, up to `maximum`, when at least `minimum` are
        // free. Refuses (claiming nothing) a negative maximum and a second claim under an id
        // that already holds threads, either of which would corrupt the budget.
        bool tryClaimThreads(int minimum, int maximum, uint64_t workerId, int &threadsClaimedOut);
        bool holdsClaim(uint64_t workerId) const { return threadsClaimed.count(workerId) != 0; }
        // Both throw std::logic_error when the worker holds nothing here.
        int getThreadsClaimed(uint64_t workerId) const;
        void returnThreads(uint64_t workerId);
        void setTotalThreads(int threads);
    };

    // Event id -> composition hash -> that event's pool in that composition.
    using ChainThreadPools = std::map<uint64_t, std::map<uint64_t, ThreadPool>>;

    QelThreadManager();
    // Frees the workers still queued without launching them. Scheduling should be disabled
    // first; a loop still running is stopped without draining the queue.
    ~QelThreadManager();
    QelThreadManager(const QelThreadManager &) = delete;
    QelThreadManager &operator=(const QelThreadManager &) = delete;

    // Starts the scheduling loop on the high-priority global queue (once: a second call
    // while it runs only keeps scheduling enabled).
    void enableSchedulingWorkers();
    // Ends the loop once every queued worker has been launched, and returns then. Without a
    // running loop it only marks scheduling disabled.
    void disableSchedulingWorkers();
    // Waits until no worker is queued or running (a launched worker runs until its function
    // returns, after it has given its threads back), no event pool exists and all threads
    // are back. Returns false when `timeout` (a deadline) passes first.
    bool waitUntilIdle(qel::DispatchTime timeout = qel::kDispatchTimeForever);

    void scheduleTriggerWorker(qel::DispatchQueue *dispatchQueue, void *workerContext,
                               qel::DispatchFunction workerFunction, int minThreadsNeeded, int maxThreadsNeeded,
                               uint64_t eventId, const char *compositionIdentifier, int chainCount);
    // Takes over `upstreamChainIndices` (malloc'd). A range no claim can honour (a maximum
    // below the minimum or below zero) is logged and mended to exactly the minimum (at least
    // zero), here and in grantThreadsToChain: a chain that never ran would keep its event's
    // nodes and pool for ever.
    void scheduleChainWorker(qel::DispatchQueue *dispatchQueue, void *workerContext,
                             qel::DispatchFunction workerFunction, int minThreadsNeeded, int maxThreadsNeeded,
                             uint64_t eventId, const char *compositionIdentifier, uint64_t chainIndex,
                             uint64_t *upstreamChainIndices, int upstreamChainIndicesCount);
    void grantThreadsToChain(int minThreadsNeeded, int maxThreadsNeeded, uint64_t eventId,
                             const char *compositionIdentifier, uint64_t chainIndex);
    void grantThreadsToSubcomposition(uint64_t eventId, const char *compositionIdentifier, uint64_t chainIndex,
                                      const char *subcompositionIdentifier);
    // The workers that returned threads let start are launched before these return.
    void returnThreadsForTriggerWorker(uint64_t eventId, const char *compositionIdentifier);
    void returnThreadsForChainWorker(uint64_t eventId, const char *compositionIdentifier, uint64_t chainIndex);

    // One dequeue pass: admits the waiting workers that the budget allows, unlinks them from
    // the queue and hands them over in pass order, for the caller to launch (and delete) in
    // that order. The next pass may run while they are launched, but its launches wait on
    // launchMutex until these are done (see admitAndLaunch).
    // The scheduling loop runs it after every wake-up; with scheduling off, a caller may run
    // it itself to drive admission step by step.
    std::vector<Worker *> admitWaitingWorkers();

    // Snapshots, each taken on its guarding queue.
    ThreadPool getProcessThreadPool();
    std::optional<ThreadPool> getChainThreadPool(uint64_t eventId, const char *compositionIdentifier);
    size_t getEventCount();
    size_t getWorkersWaitingCount();
    bool isIdle();

private:
    // The dequeue pass proper, on threadPoolSync: walks the nodes from `oldest` to `newest`
    // and appends the admitted ones to nodesToDequeue.
    void admitNodes(WorkerQueue::Node *oldest, WorkerQueue::Node *newest);
    void enqueueWorker(Worker *worker);
    // The scheduling loop's turn: waits for changes until a pass admits workers, and
    // launches them.
    void dequeueAndLaunchWorkers();
    void runSchedulingLoop();
    ThreadPool *findChainThreadPool(uint64_t eventId, uint64_t compositionHash);
    // Removes the event's pool in one composition; once the event has no pools left, gives
    // its trigger worker's claim (if it made one) back to the process-wide pool.
    void removeChainThreadPool(uint64_t eventId, uint64_t compositionHash);
    // After a change that may let waiting workers start: runs the dequeue pass on this
    // thread and launches what it admits, or wakes the loop for it.
    void passAfterChange();
    // Runs a dequeue pass under `pass` (held on passMutex), gives the lock up and launches
    // what the pass admitted; says whether it admitted any worker. Launches keep pass order
    // (see launchMutex).
    bool admitAndLaunch(std::unique_lock<std::mutex> &pass);
    // Launches the workers in order, each counted as running until its function returns.
    void launchWorkers(const std::vector<Worker *> &workers);
    // What a launch runs: the worker's function; then the worker is deleted and no longer
    // counted. The count drops under idleMutex, the last touch of the manager, so that a
    // waiter for idleness (who may then end the manager) sees it only after that.
    static void runLaunchedWorker(void *worker);
    bool hasIdleWaiters();  // on threadPoolSync
    void notifyIdleWaiters();
    template <typename Change>
    void returnThreads(Change &&change);
    bool isIdleLocked();

    WorkerQueue workersWaitingForThreads;
    ThreadPool workersThreadPool;
    ChainThreadPools chainThreadPools;
    qel::DispatchQueue *workersWaitingSync;
    qel::DispatchQueue *threadPoolSync;
    qel::DispatchSemaphore *workersUpdated;
    qel::DispatchSemaphore *schedulingFinished;
    std::atomic<bool> mayMoreWorkersBeEnqueued{false};
    std::atomic<bool> continueDequeuingWorkers{false};
    std::vector<WorkerQueue::Node *> nodesToDequeue;

    // One dequeue pass at a time, by the scheduling loop or by the thread whose change may
    // let workers start (see passAfterChange); guards nodesToDequeue.
    std::mutex passMutex;
    // Held while the workers of one pass are launched, and taken before that pass gives up
    // passMutex: workers reach their queues in the order they were admitted (trigger workers
    // of one trigger start in the order they were scheduled), whichever threads run the
    // passes. Launching never blocks, so neither lock is held for long.
    std::mutex launchMutex;
    // Passes run on the changing thread while scheduling is enabled and not being disabled.
    std::atomic<bool> passesOnChangingThread{false};

    // Enable and disable run one at a time; `loopRunning` says a loop was started and has
    // not yet been waited for.
    std::mutex schedulingControl;
    bool loopRunning = false;

    // Callers of waitUntilIdle wait here; returns notify them.
    std::mutex idleMutex;
    std::condition_variable idleChanged;
    std::atomic<int> idleWaiters{0};
    // Workers launched whose functions have not returned.
    std::atomic<int> runningWorkers{0};
};
