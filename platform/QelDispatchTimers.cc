// Timers: one thread keeps the deadlines of timer sources and delayed blocks.

#include "platform/QelDispatch.hh"
#include "platform/QelDispatchClock.hh"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qel {

// Runs blocks at set times: one detached thread sleeps until the earliest entry of an ordered map
// is due, then passes the work to its dispatch queue. For a source, the path goes from loop() to
// fire(), which queues run(). The schedule is guarded by the timer thread's lock, the handlers and
// run state by the source's own mutex. A map entry and a queued run each hold a reference on the
// source. Cancelling removes the entry and holds the cancel handler back while an event run is
// queued or active.
class DispatchSource final : public DispatchObject {
public:
    explicit DispatchSource(DispatchQueue *queue) : queue(queue) { queue->retain(); }
    ~DispatchSource() override { queue->release(); }

    // Called by the timer thread at a deadline: queue one run unless one is pending.
    void fire();
    void cancel();

    DispatchQueue *const queue;
    std::atomic<bool> cancelled{false};

    // Guarded by the timer thread's lock.
    bool resumed = false;
    // True just while the map holds an entry for this source; `key` has a meaning only then.
    bool scheduled = false;
    std::pair<DispatchTime, uint64_t> key{};
    DispatchTime start = kDispatchTimeForever;
    // Zero or forever makes the timer fire once.
    uint64_t interval = kDispatchTimeForever;

    // Guarded by `mutex`.
    std::mutex mutex;
    DispatchBlock eventHandler;
    DispatchBlock cancelHandler;
    bool pendingRun = false;
    // A count, since on a global queue a second run can start while the first is still in its
    // handler.
    int running = 0;
    bool cancelHandlerQueued = false;

private:
    void run();
    bool takeCancelHandlerLocked(DispatchBlock &handler);
};

namespace {

class TimerThread {
public:
    static TimerThread &shared()
    {
        static TimerThread *timers = new TimerThread;  // used until the process ends
        return *timers;
    }

    void after(DispatchTime when, DispatchQueue *queue, DispatchBlock block)
    {
        queue->retain();
        std::lock_guard<std::mutex> lock(mutex);
        insertLocked(when, Entry{nullptr, queue, std::move(block)});
    }

    // Puts the source's next deadline in place of its current one, if it runs.
    void reschedule(DispatchSource *source, DispatchTime start, uint64_t interval)
    {
        std::lock_guard<std::mutex> lock(mutex);
        source->start = start;
        source->interval = interval;
        rescheduleLocked(source, start);
    }

    void resume(DispatchSource *source)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (source->resumed)
            return;
        source->resumed = true;
        rescheduleLocked(source, source->start);
    }

    void remove(DispatchSource *source)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!source->scheduled)
            return;
        entries.erase(source->key);
        source->scheduled = false;
        source->release();  // the caller still holds its own reference
    }

private:
    struct Entry {
        DispatchSource *source;  // a timer source (one reference held), or:
        DispatchQueue *queue;    // a delayed block's queue (one reference held)
        DispatchBlock block;
    };

    TimerThread()
    {
        std::thread([this] { loop(); }).detach();
    }

    std::pair<DispatchTime, uint64_t> insertLocked(DispatchTime when, Entry entry)
    {
        // The sequence number keeps keys unique, so entries with equal deadlines coexist and are
        // handled in the order they were inserted.
        auto key = std::make_pair(when, ++sequence);
        // Only a new earliest deadline has to wake the thread: asleep until 500, it must learn of
        // 300 but not of 700.
        bool first = entries.empty() || key < entries.begin()->first;
        entries.emplace(key, std::move(entry));
        if (first)
            condition.notify_one();
        return key;
    }

    void rescheduleLocked(DispatchSource *source, DispatchTime when)
    {
        bool hadEntry = source->scheduled;
        if (hadEntry) {
            entries.erase(source->key);
            source->scheduled = false;
        }
        // cancel() sets its flag before remove() takes this lock, so either the flag is seen here
        // or remove() finds the new entry. A replaced entry's reference passes to its successor,
        // hence the retain only when there was none.
        if (source->resumed && !source->cancelled.load() && when != kDispatchTimeForever) {
            if (!hadEntry)
                source->retain();
            source->key = insertLocked(when, Entry{source, nullptr, {}});
            source->scheduled = true;
        } else if (hadEntry) {
            source->release();  // the caller still holds its own reference
        }
    }

    void loop()
    {
        pthread_setname_np(pthread_self(), "qel.timers");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (entries.empty()) {
                condition.wait(lock);
                continue;
            }
            auto first = entries.begin();
            DispatchTime now = dispatchNow();
            if (first->first.first > now) {
                // After waking, the map is read afresh: an earlier entry may have arrived, or this
                // one may have been erased, leaving `first` invalid.
                condition.wait_until(lock, toTimePoint(first->first.first));
                continue;
            }
            DispatchTime when = first->first.first;
            Entry entry = std::move(first->second);
            entries.erase(first);
            if (entry.source) {
                DispatchSource *source = entry.source;
                source->scheduled = false;
                if (source->interval != kDispatchTimeForever && source->interval > 0 && !source->cancelled.load()) {
                    // Counting from the planned deadline keeps delays from adding up: due at 100
                    // with interval 50 and handled at 120, the next is 150. Handled at 270, 150
                    // has passed, so the next is 320.
                    DispatchTime next = when + source->interval;
                    if (next <= now)  // runs that were missed are merged into one
                        next = now + source->interval;
                    source->key = insertLocked(next, Entry{source, nullptr, {}});
                    source->scheduled = true;
                    source->retain();
                }
                // fire() takes the source's mutex and calls into its queue, so it runs without
                // this lock. The erased entry's reference now belongs to this thread and keeps the
                // source alive until fire() returns.
                lock.unlock();
                source->fire();
                source->release();
            } else {
                lock.unlock();
                entry.queue->async(std::move(entry.block));
                entry.queue->release();
            }
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::map<std::pair<DispatchTime, uint64_t>, Entry> entries;
    uint64_t sequence = 0;
};

}  // namespace

void DispatchSource::fire()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled.load() || pendingRun)
            return;
        pendingRun = true;
    }
    // Owned by the queued run, which gives it up at the end of run().
    retain();
    queue->async([this] { run(); });
}

// Hands out the cancel handler at most once, and not while an event run is queued or counted as
// running; run() asks again at its end. True with an empty `handler` means that none was set.
bool DispatchSource::takeCancelHandlerLocked(DispatchBlock &handler)
{
    if (!cancelled.load() || running > 0 || pendingRun || cancelHandlerQueued)
        return false;
    cancelHandlerQueued = true;
    handler = std::move(cancelHandler);
    eventHandler = nullptr;
    return true;
}

void DispatchSource::run()
{
    DispatchBlock handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared before the handler starts, so a deadline that passes during a long handler
        // queues one more run.
        pendingRun = false;
        if (!cancelled.load()) {
            ++running;
            // Copied because later runs need it too, and called without the lock so that it can
            // cancel its own source or replace its handler.
            handler = eventHandler;
        }
    }
    if (handler)
        handler();
    DispatchBlock onCancel;
    bool runCancelHandler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (handler)
            --running;
        // If the handler called cancel(), that call found `running` above zero and left the cancel
        // handler to this one.
        runCancelHandler = takeCancelHandlerLocked(onCancel);
    }
    if (runCancelHandler && onCancel)
        onCancel();
    release();
}

void DispatchSource::cancel()
{
    if (cancelled.exchange(true))
        return;
    TimerThread::shared().remove(this);
    DispatchBlock onCancel;
    bool runCancelHandler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        runCancelHandler = takeCancelHandlerLocked(onCancel);
    }
    if (runCancelHandler) {
        if (!onCancel)
            return;
        // The cancel handler goes through the queue whichever thread cancels, and this reference
        // lasts until it has returned.
        retain();
        queue->async([this, onCancel = std::move(onCancel)] {
            onCancel();
            release();
        });
    }
}

DispatchSource *dispatchSourceCreateTimer(DispatchQueue *queue)
{
    return new DispatchSource(queue);
}

void dispatchSourceSetTimer(DispatchSource *source, DispatchTime start, uint64_t interval, uint64_t)
{
    // The "now" constant becomes a real time here, because later deadlines are found by adding the
    // interval to the start.
    TimerThread::shared().reschedule(source, start == kDispatchTimeNow ? dispatchNow() : start, interval);
}

void dispatchSourceSetEventHandler(DispatchSource *source, DispatchBlock handler)
{
    std::lock_guard<std::mutex> lock(source->mutex);
    source->eventHandler = std::move(handler);
}

void dispatchSourceSetCancelHandler(DispatchSource *source, DispatchBlock handler)
{
    std::lock_guard<std::mutex> lock(source->mutex);
    source->cancelHandler = std::move(handler);
}

void dispatchResume(DispatchSource *source)
{
    TimerThread::shared().resume(source);
}

void dispatchSourceCancel(DispatchSource *source)
{
    source->cancel();
}

bool dispatchSourceTestCancel(DispatchSource *source)
{
    return source->cancelled.load();
}

void dispatchAfter(DispatchTime when, DispatchQueue *queue, DispatchBlock block)
{
    // A block due at "forever" is dropped without running and takes no place in the map.
    if (when == kDispatchTimeForever)
        return;
    TimerThread::shared().after(when == kDispatchTimeNow ? dispatchNow() : when, queue, std::move(block));
}

void dispatchRetain(DispatchSource *source)
{
    dispatchRetain(static_cast<DispatchObject *>(source));
}
void dispatchRelease(DispatchSource *source)
{
    dispatchRelease(static_cast<DispatchObject *>(source));
}

}  // namespace qel
