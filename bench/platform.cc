// The dispatch layer and the heap against plain std::thread / std::mutex equivalents.
//
//   build/bench_platform --benchmark_min_time=0.5

#include "platform/QelDispatch.hh"
#include "platform/QelHeap.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace qel;

namespace {

// A one-shot completion flag, the same for both sides of each comparison.
struct Done {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    // Notifying under the lock matters because Done lives on the waiting function's stack: the
    // waiter cannot leave wait(), and so cannot destroy the condition, before notify_one has been
    // called.
    void signal()
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        condition.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate catches a signal given before the wait began. Clearing the flag afterwards
        // readies it for the next round; two signals without a wait between them would count as
        // one.
        condition.wait(lock, [this] { return done; });
        done = false;
    }
};

// Plain equivalent of a queue: worker threads taking std::function blocks from a
// mutex-guarded deque.
class PlainWorkers {
public:
    explicit PlainWorkers(int count)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] { run(); });
    }
    // Setting stopping under the lock keeps a worker from missing the wake-up between testing the
    // condition and going to sleep. Blocks still queued are run before the workers return.
    ~PlainWorkers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        condition.notify_all();
        for (auto &t : threads)
            t.join();
    }
    void post(std::function<void()> block)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(std::move(block));
        }
        // The lock is already released here, so the woken worker does not run straight into a held
        // mutex.
        condition.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            condition.wait(lock, [this] { return stopping || !blocks.empty(); });
            // The wait ends with an empty deque only when stopping is set, so this is the sole way
            // out.
            if (blocks.empty())
                return;
            auto block = std::move(blocks.front());
            blocks.pop_front();
            // The lock is held except while a block runs, so that other workers can take blocks
            // and post() can add them meanwhile.
            lock.unlock();
            block();
            lock.lock();
        }
    }
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> blocks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// Just one block is under way at a time, so this measures the hand-over there and back. Both sides
// go through the same std::function wrapper, and waiting each time ensures that the block's
// reference to done is finished with before the function returns.
void roundTrips(benchmark::State &state, const std::function<void(std::function<void()>)> &post)
{
    Done done;
    for (auto _ : state) {
        post([&] { done.signal(); });
        done.wait();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SerialQueueAsyncRoundTrip(benchmark::State &state)
{
    DispatchQueue *queue = dispatchQueueCreate("bench.serial");
    roundTrips(state, [&](std::function<void()> block) { dispatchAsync(queue, std::move(block)); });
    dispatchRelease(queue);
}
BENCHMARK(BM_SerialQueueAsyncRoundTrip);

void BM_PlainOneThreadRoundTrip(benchmark::State &state)
{
    PlainWorkers worker(1);
    roundTrips(state, [&](std::function<void()> block) { worker.post(std::move(block)); });
}
BENCHMARK(BM_PlainOneThreadRoundTrip);

void BM_GlobalQueueAsyncRoundTrip(benchmark::State &state)
{
    // The global queue is fetched, not created, so unlike the serial queue it is not released.
    DispatchQueue *queue = dispatchGetGlobalQueue(DispatchPriority::Default);
    roundTrips(state, [&](std::function<void()> block) { dispatchAsync(queue, std::move(block)); });
}
BENCHMARK(BM_GlobalQueueAsyncRoundTrip);

void BM_PlainThreadPoolRoundTrip(benchmark::State &state)
{
    PlainWorkers pool((int)std::thread::hardware_concurrency());
    roundTrips(state, [&](std::function<void()> block) { pool.post(std::move(block)); });
}
BENCHMARK(BM_PlainThreadPoolRoundTrip);

// Throughput: a burst of 1,000 blocks, then wait for the last.
void burst(benchmark::State &state, const std::function<void(std::function<void()>)> &post)
{
    Done done;
    for (auto _ : state) {
        for (int i = 0; i < 999; ++i)
            post([] {});
        // The last block stands for all 1,000 (999 empty ones and this) only because the serial
        // queue and the single worker run blocks in order. With several workers it could finish
        // while earlier ones were still running.
        post([&] { done.signal(); });
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_SerialQueueAsyncBurst(benchmark::State &state)
{
    DispatchQueue *queue = dispatchQueueCreate("bench.burst");
    burst(state, [&](std::function<void()> block) { dispatchAsync(queue, std::move(block)); });
    dispatchRelease(queue);
}
BENCHMARK(BM_SerialQueueAsyncBurst);

void BM_PlainOneThreadBurst(benchmark::State &state)
{
    PlainWorkers worker(1);
    burst(state, [&](std::function<void()> block) { worker.post(std::move(block)); });
}
BENCHMARK(BM_PlainOneThreadBurst);

// Reference counting: a retain/release pair on one block, from one thread and from eight.
struct Counted {
    long count = 0;
    std::mutex mutex;
};

void *sharedBlock()
{
    // Initialisation of a function's static runs once even when eight threads arrive together. The
    // retain has no matching release, so the pairs in the benchmark loop cannot bring the count to
    // zero and free the block.
    static void *block = [] {
        void *b = malloc(16);
        QelRegister(b, free);
        QelRetain(b);
        return b;
    }();
    return block;
}

void BM_HeapRetainRelease(benchmark::State &state)
{
    // Each thread its own block (the common case), or all threads one block.
    void *block = sharedBlock();
    void *own = nullptr;
    if (state.range(0) == 0) {
        // This first retain keeps the block alive through the loop, whose pairs take the count up
        // by one and back; the release after the loop gives it up.
        own = malloc(16);
        QelRegister(own, free);
        QelRetain(own);
        block = own;
    }
    for (auto _ : state) {
        QelRetain(block);
        QelRelease(block);
    }
    if (own)
        QelRelease(own);
    state.SetItemsProcessed(state.iterations());
}
// Two arguments and two thread counts make four runs. With shared at 1 and eight threads, all of
// them contend for one count.
BENCHMARK(BM_HeapRetainRelease)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);

void BM_PlainMutexCountPair(benchmark::State &state)
{
    static Counted shared;
    Counted own;
    // shared is static and so common to all threads, while own belongs to the one call that each
    // thread makes.
    Counted &c = state.range(0) ? shared : own;
    for (auto _ : state) {
        {
            // Counting up and down take the lock separately, to match a retain and a release as
            // two operations; one scope around both would halve the locking.
            std::lock_guard<std::mutex> lock(c.mutex);
            ++c.count;
        }
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            --c.count;
        }
    }
    benchmark::DoNotOptimize(c.count);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMutexCountPair)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
