// Queues: the worker pool behind them, serial queues, the global queues and the main queue.

#include "platform/QelDispatch.hh"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace qel {

namespace {

// A unit of work: a function and its argument, or a block.
struct Task {
    DispatchFunction function = nullptr;
    void *context = nullptr;
    DispatchBlock block;

    void run()
    {
        if (function)
            function(context);
        else
            block();
    }
};

Task taskFor(DispatchBlock block)
{
    return Task{nullptr, nullptr, std::move(block)};
}

// ---------------------------------------------------------------------------------------
// The worker pool behind the global queues. It grows whenever work arrives and no idle
// thread is waiting for it, so a block that blocks never keeps another from starting;
// threads beyond a few that stay ready leave after a while without work.

class WorkerPool {
public:
    static WorkerPool &shared()
    {
        static WorkerPool *pool = new WorkerPool;  // used until the process ends
        return *pool;
    }

    void submit(DispatchPriority priority, Task task)
    {
        std::unique_lock<std::mutex> lock(mutex);
        queues[(int)priority].push_back(std::move(task));
        ++pending;
        if (!idle.empty()) {
            // Wake the thread that went idle last: its caches are the warmest. It is woken
            // once the lock is let go: woken under it, it would only wake to wait for the
            // lock, and wait for a second wake-up when this thread lets it go.
            Idle *worker = idle.back();
            idle.pop_back();
            worker->woken = true;
            worker->wakesInFlight.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            if (wakeDeferrals > 0)
                deferredWakes.push_back(worker);
            else
                wake(worker);
            return;
        }
        if (threads >= maxThreads)
            return;  // a busy thread takes it when it is done
        ++threads;
        lock.unlock();
        std::thread([this] { work(); }).detach();
    }

    // DispatchDeferredWakes: the calling thread's wake-ups wait until the outermost scope ends.
    static void deferWakes() { ++wakeDeferrals; }
    static void makeDeferredWakes()
    {
        if (--wakeDeferrals > 0)
            return;
        for (Idle *worker : deferredWakes)
            wake(worker);
        deferredWakes.clear();
    }

    // Whether work is waiting for a thread.
    bool hasPendingWork()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pending > 0;
    }

private:
    static constexpr size_t maxThreads = 2048;
    static constexpr size_t keptThreads = 8;
    static constexpr auto idleTimeout = std::chrono::seconds(10);

    struct Idle {
        std::condition_variable condition;
        bool woken = false;                  // under `mutex`
        std::atomic<int> wakesInFlight{0};   // submitters between the lock and the wake-up
    };

    static void wake(Idle *worker)
    {
        worker->condition.notify_one();
        worker->wakesInFlight.fetch_sub(1, std::memory_order_release);
    }

    static thread_local int wakeDeferrals;
    static thread_local std::vector<Idle *> deferredWakes;

    void work()
    {
        pthread_setname_np(pthread_self(), "qel.worker");
        Idle self;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (pending > 0) {
                Task task;
                for (auto &queue : queues)
                    if (!queue.empty()) {
                        task = std::move(queue.front());
                        queue.pop_front();
                        break;
                    }
                --pending;
                lock.unlock();
                task.run();
                task = Task();  // the block's captures go before the lock is taken
                lock.lock();
                continue;
            }
            self.woken = false;
            idle.push_back(&self);
            if (self.condition.wait_for(lock, idleTimeout, [&] { return self.woken; }))
                continue;
            // Timed out while still listed as idle. A submitter that woke this thread earlier
            // may not have reached `self` yet: then the thread stays.
            idle.erase(std::find(idle.begin(), idle.end(), &self));
            if (pending == 0 && threads > keptThreads && self.wakesInFlight.load(std::memory_order_acquire) == 0) {
                --threads;
                return;
            }
        }
    }

    std::mutex mutex;
    std::deque<Task> queues[3];  // by priority: high, default, low
    std::vector<Idle *> idle;    // idle threads, the most recent last
    size_t pending = 0;
    size_t threads = 0;
};

thread_local int WorkerPool::wakeDeferrals = 0;
thread_local std::vector<WorkerPool::Idle *> WorkerPool::deferredWakes;

thread_local const DispatchQueue *currentSerialQueue = nullptr;

struct CurrentQueueScope {
    const DispatchQueue *previous;
    explicit CurrentQueueScope(const DispatchQueue *queue) : previous(currentSerialQueue)
    {
        currentSerialQueue = queue;
    }
    ~CurrentQueueScope() { currentSerialQueue = previous; }
};

// Spins a little while `busy()` holds, for waits that are usually over within a few
// microseconds (a serial queue's sync block); returns whether it still holds. Spinning is
// far cheaper than putting the thread to sleep and waking it again.
template <typename Busy>
bool spinWhile(Busy busy)
{
    constexpr auto limit = std::chrono::microseconds(5);
    auto start = std::chrono::steady_clock::now();
    for (int i = 1;; ++i) {
        if (!busy())
            return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
        if (i % 16 == 0 && std::chrono::steady_clock::now() - start > limit)
            return busy();
    }
}

// A one-shot wake-up for a thread waiting its turn on a serial queue: either the queue
// (with its reference) is handed over, or the queue has become free and the waiter should
// try to take it again.
struct Handoff {
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> ready{false};
    bool handedOver = false;

    void signal(bool queueHandedOver)
    {
        std::lock_guard<std::mutex> lock(mutex);
        handedOver = queueHandedOver;
        ready.store(true, std::memory_order_release);
        condition.notify_one();
    }
    void wait()
    {
        if (!spinWhile([this] { return !ready.load(std::memory_order_acquire); }))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return ready.load(std::memory_order_acquire); });
    }
    ~Handoff()
    {
        // The signaller may still hold the lock right after setting `ready`.
        std::lock_guard<std::mutex> lock(mutex);
    }
};

// ---------------------------------------------------------------------------------------
// Serial queues. `active` says that someone owns the queue: a drain on the worker pool
// or a thread running a sync block. The owner holds one reference on the queue. Queued
// blocks and the sync callers behind them run strictly in order; sync callers that wait
// only for other sync blocks take the queue like a lock, first come when it is free.

class SerialQueue final : public DispatchQueue {
public:
    SerialQueue(const char *label, DispatchPriority priority) : DispatchQueue(label), priority(priority) {}

    void async(DispatchBlock block) override { enqueue(taskFor(std::move(block))); }
    void asyncF(void *context, DispatchFunction function) override { enqueue(Task{function, context, {}}); }

    void enqueue(Task task)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Sync callers already waiting keep their place ahead of this block.
        for (Handoff *waiter : syncWaiters)
            items.push_back(Item{Task{}, waiter});
        syncWaiters.clear();
        items.push_back(Item{std::move(task), nullptr});
        if (active)
            return;
        setActive(true);
        lock.unlock();
        retain();
        scheduleDrain();
    }

    void sync(DispatchBlock block) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (active && items.empty()) {
            // Only another sync block (or a drain's last block) runs: it is likely to be over
            // soon, and taking the queue then is far cheaper than a hand-over.
            lock.unlock();
            spinWhile([this] { return owned.load(std::memory_order_relaxed); });
            lock.lock();
        }
        for (bool retrying = false;; retrying = true) {
            if (!active) {
                setActive(true);
                lock.unlock();
                retain();
                break;
            }
            Handoff handoff;
            if (!items.empty()) {
                // Behind queued blocks: the queue is handed over once they have run.
                items.push_back(Item{Task{}, &handoff});
            } else if (retrying) {
                syncWaiters.push_front(&handoff);  // lost the race for a free queue
            } else {
                syncWaiters.push_back(&handoff);
            }
            lock.unlock();
            handoff.wait();
            if (handoff.handedOver)
                break;
            // Only sync blocks were contending: the queue was set free for whoever runs
            // first, so no one waits for a sleeping thread to wake. Try again.
            lock.lock();
        }
        struct Resume {
            SerialQueue *queue;
            ~Resume() { queue->resumeAfterOwner(); }
        } resume{this};
        CurrentQueueScope scope(this);
        block();
    }

private:
    struct Item {
        Task task;
        Handoff *handoff;  // a sync caller waiting for its turn
    };

    void scheduleDrain() { WorkerPool::shared().submit(priority, Task{drainEntry, this, {}}); }

    static void drainEntry(void *context) { static_cast<SerialQueue *>(context)->drain(); }

    void drain()
    {
        CurrentQueueScope scope(this);
        for (int ran = 0;; ++ran) {
            std::unique_lock<std::mutex> lock(mutex);
            if (items.empty()) {
                setFree(lock);
                return;
            }
            if (ran > 0 && ran % 64 == 0 && WorkerPool::shared().hasPendingWork()) {
                // Let other work on the pool run; this queue keeps its place.
                lock.unlock();
                scheduleDrain();
                return;
            }
            Item item = std::move(items.front());
            items.pop_front();
            lock.unlock();
            if (item.handoff) {
                item.handoff->signal(true);
                return;
            }
            item.task.run();
        }
    }

    void resumeAfterOwner()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (items.empty()) {
            setFree(lock);
            return;
        }
        if (Handoff *handoff = items.front().handoff) {
            // The next in line is a sync caller: hand the queue (and its reference) straight
            // over rather than through a drain on the worker pool.
            items.pop_front();
            lock.unlock();
            handoff->signal(true);
            return;
        }
        lock.unlock();
        scheduleDrain();
    }

    // With nothing queued: frees the queue, wakes one waiting sync caller to take it (unless
    // a running thread is first) and gives up the owner's reference.
    void setFree(std::unique_lock<std::mutex> &lock)
    {
        setActive(false);
        Handoff *waiter = nullptr;
        if (!syncWaiters.empty()) {
            waiter = syncWaiters.front();
            syncWaiters.pop_front();
        }
        lock.unlock();
        if (waiter)
            waiter->signal(false);
        release();
    }

    // Under `mutex`; `owned` mirrors `active` for spinning callers, which read it unlocked.
    void setActive(bool value)
    {
        active = value;
        owned.store(value, std::memory_order_relaxed);
    }

    const DispatchPriority priority;
    std::mutex mutex;
    std::deque<Item> items;
    std::deque<Handoff *> syncWaiters;  // sync callers waiting while only sync blocks ran
    bool active = false;
    std::atomic<bool> owned{false};
};

// ---------------------------------------------------------------------------------------
// Global queues: blocks go straight to the worker pool.

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue(const char *label, DispatchPriority priority) : DispatchQueue(label), priority(priority)
    {
        immortal = true;
    }
    void async(DispatchBlock block) override { WorkerPool::shared().submit(priority, taskFor(std::move(block))); }
    void asyncF(void *context, DispatchFunction function) override
    {
        WorkerPool::shared().submit(priority, Task{function, context, {}});
    }
    void sync(DispatchBlock block) override { block(); }

private:
    const DispatchPriority priority;
};

// ---------------------------------------------------------------------------------------
// The main queue: run by the host event loop on the main thread.

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue("main-thread") { immortal = true; }

    void async(DispatchBlock block) override { enqueue(taskFor(std::move(block))); }
    void asyncF(void *context, DispatchFunction function) override { enqueue(Task{function, context, {}}); }

    void enqueue(Task task)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(task));
        condition.notify_all();
    }

    void sync(DispatchBlock block) override
    {
        if (dispatchIsMainThread()) {
            block();
            return;
        }
        Handoff done;
        async([&] {
            struct Signal {
                Handoff &done;
                ~Signal() { done.signal(true); }
            } signal{done};
            block();
        });
        done.wait();
    }

    size_t drain(bool wait)
    {
        size_t count;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (wait) {
                condition.wait(lock, [this] { return !items.empty() || woken; });
                woken = false;
            }
            count = items.size();
        }
        size_t ran = 0;
        CurrentQueueScope scope(this);
        for (; ran < count; ++ran) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (items.empty())
                    break;
                task = std::move(items.front());
                items.pop_front();
            }
            task.run();
        }
        return ran;
    }

    void wake()
    {
        std::lock_guard<std::mutex> lock(mutex);
        woken = true;
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<Task> items;
    bool woken = false;
};

MainQueue &mainQueue()
{
    static MainQueue *queue = new MainQueue;
    return *queue;
}

GlobalQueue &globalQueue(DispatchPriority priority)
{
    static GlobalQueue *queues[3] = {
        new GlobalQueue("global.high", DispatchPriority::High),
        new GlobalQueue("global.default", DispatchPriority::Default),
        new GlobalQueue("global.low", DispatchPriority::Low),
    };
    return *queues[(int)priority];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The queue functions

DispatchQueue::DispatchQueue(const char *label) : labelText(strdup(label ? label : "")) {}

DispatchQueue::~DispatchQueue()
{
    free(labelText);
}

DispatchQueue *dispatchQueueCreate(const char *label, DispatchQueueAttribute attribute)
{
    return new SerialQueue(label, attribute == DispatchQueueAttribute::SerialInteractive ? DispatchPriority::High
                                                                                         : DispatchPriority::Default);
}

DispatchQueue *dispatchGetGlobalQueue(DispatchPriority priority)
{
    return &globalQueue(priority);
}

DispatchQueue *dispatchGetMainQueue()
{
    return &mainQueue();
}

const char *dispatchCurrentQueueLabel()
{
    return currentSerialQueue ? currentSerialQueue->label() : "";
}

bool dispatchIsCurrentQueue(const DispatchQueue *queue)
{
    return queue && currentSerialQueue == queue;
}

void dispatchAsync(DispatchQueue *queue, DispatchBlock block)
{
    queue->async(std::move(block));
}

void dispatchAsyncF(DispatchQueue *queue, void *context, DispatchFunction function)
{
    queue->asyncF(context, function);
}

DispatchDeferredWakes::DispatchDeferredWakes()
{
    WorkerPool::deferWakes();
}

DispatchDeferredWakes::~DispatchDeferredWakes()
{
    WorkerPool::makeDeferredWakes();
}

void dispatchSync(DispatchQueue *queue, DispatchBlock block)
{
    queue->sync(std::move(block));
}

void dispatchSyncF(DispatchQueue *queue, void *context, DispatchFunction function)
{
    queue->sync([=] { function(context); });
}

bool dispatchIsMainThread()
{
    return (pid_t)syscall(SYS_gettid) == getpid();
}

namespace dispatchmain {

size_t drain(bool wait)
{
    return mainQueue().drain(wait);
}

void wake()
{
    mainQueue().wake();
}

}  // namespace dispatchmain

}  // namespace qel

// ---------------------------------------------------------------------------------------
// C names

QelDispatchQueue *QelDispatch_getGlobalQueue(QelDispatchPriority priority)
{
    return qel::dispatchGetGlobalQueue(priority);
}

void QelDispatch_syncF(QelDispatchQueue *queue, void *context, void (*function)(void *))
{
    qel::dispatchSyncF(queue, context, function);
}
