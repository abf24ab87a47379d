// Semaphores and groups.

#include "platform/QelDispatch.hh"
#include "platform/QelDispatchClock.hh"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace qel {

// Two blocking primitives, each built on a mutex, a condition variable and a count: one lets a
// waiter through when the count is above zero and takes one from it, the other when the count is
// zero. Both waits return 0 on success and 1 on timeout. The group also stores blocks that are
// queued when its count drops to zero. The free functions are thin wrappers, while
// dispatchGroupAsync() ties an enter and a leave to one block.
class DispatchSemaphore final : public DispatchObject {
public:
    explicit DispatchSemaphore(long value) : value(value) {}

    long wait(DispatchTime timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (value > 0) {
            --value;
            return 0;
        }
        if (timeout == kDispatchTimeNow)
            return 1;
        ++waiters;
        // A wake-up does not reserve the count. With value 0 and one sleeper, signal() makes it 1,
        // a newcomer's wait() may take it back to 0, and the sleeper then finds the predicate
        // false and sleeps on.
        bool taken = waitUntil(condition, lock, timeout, [this] { return value > 0; });
        --waiters;
        if (!taken)
            return 1;
        --value;
        return 0;
    }

    // Returns 1 if a thread was waiting when the count went up, which does not mean that this
    // thread got it.
    long signal()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++value;
        if (waiters == 0)
            return 0;
        // The waiter is woken once the lock is let go: woken under it, it would only wake to
        // wait for the lock. The reference keeps the semaphore for the wake-up, since the
        // waiter may take the count and let the semaphore go before it.
        retain();
        lock.unlock();
        condition.notify_one();
        release();
        return 1;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    long value;
    long waiters = 0;
};

DispatchSemaphore *dispatchSemaphoreCreate(long value)
{
    // Zero is a valid start and makes the first wait() block; a negative one yields null.
    return value < 0 ? nullptr : new DispatchSemaphore(value);
}

long dispatchSemaphoreWait(DispatchSemaphore *semaphore, DispatchTime timeout)
{
    return semaphore->wait(timeout);
}

long dispatchSemaphoreSignal(DispatchSemaphore *semaphore)
{
    return semaphore->signal();
}

class DispatchGroup final : public DispatchObject {
public:
    void enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }

    void leave()
    {
        std::vector<std::pair<DispatchQueue *, DispatchBlock>> ready;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (count == 0)
                return;  // unbalanced leave: ignored
            if (--count > 0)
                return;
            condition.notify_all();
            // The swap empties the list, so a group that is used again does not queue these blocks
            // twice. They are queued after the lock is let go, so queue code never runs under it.
            ready.swap(notifications);
        }
        for (auto &[queue, block] : ready) {
            queue->async(std::move(block));
            queue->release();
        }
    }

    long wait(DispatchTime timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return waitUntil(condition, lock, timeout, [this] { return count == 0; }) ? 0 : 1;
    }

    void notify(DispatchQueue *queue, DispatchBlock block)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Tested under the lock that leave() counts down with: the block is either listed
            // before the swap or queued at once below. The reference keeps the queue alive until
            // leave() has used it.
            if (count > 0) {
                queue->retain();
                notifications.emplace_back(queue, std::move(block));
                return;
            }
        }
        queue->async(std::move(block));
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    long count = 0;
    std::vector<std::pair<DispatchQueue *, DispatchBlock>> notifications;
};

DispatchGroup *dispatchGroupCreate()
{
    return new DispatchGroup;
}

void dispatchGroupEnter(DispatchGroup *group)
{
    group->enter();
}

void dispatchGroupLeave(DispatchGroup *group)
{
    group->leave();
}

long dispatchGroupWait(DispatchGroup *group, DispatchTime timeout)
{
    return group->wait(timeout);
}

void dispatchGroupNotify(DispatchGroup *group, DispatchQueue *queue, DispatchBlock block)
{
    group->notify(queue, std::move(block));
}

void dispatchGroupAsync(DispatchGroup *group, DispatchQueue *queue, DispatchBlock block)
{
    // Entered before queueing, so a wait() right after this call cannot find zero while the block
    // has yet to run. The reference keeps the group alive until leave() returns, even if the
    // caller lets go of it at once.
    group->enter();
    group->retain();
    queue->async([group, block = std::move(block)] {
        block();
        group->leave();
        group->release();
    });
}

void dispatchRetain(DispatchSemaphore *semaphore)
{
    dispatchRetain(static_cast<DispatchObject *>(semaphore));
}
void dispatchRelease(DispatchSemaphore *semaphore)
{
    dispatchRelease(static_cast<DispatchObject *>(semaphore));
}
void dispatchRetain(DispatchGroup *group)
{
    dispatchRetain(static_cast<DispatchObject *>(group));
}
void dispatchRelease(DispatchGroup *group)
{
    dispatchRelease(static_cast<DispatchObject *>(group));
}

}  // namespace qel

// ---------------------------------------------------------------------------------------
// C names

long QelDispatchSemaphore_wait(QelDispatchSemaphore *semaphore, uint64_t timeout)
{
    return qel::dispatchSemaphoreWait(semaphore, timeout);
}

long QelDispatchSemaphore_signal(QelDispatchSemaphore *semaphore)
{
    return qel::dispatchSemaphoreSignal(semaphore);
}

void QelDispatchGroup_enter(QelDispatchGroup *group)
{
    qel::dispatchGroupEnter(group);
}

void QelDispatchGroup_leave(QelDispatchGroup *group)
{
    qel::dispatchGroupLeave(group);
}

long QelDispatchGroup_wait(QelDispatchGroup *group, uint64_t timeout)
{
    return qel::dispatchGroupWait(group, timeout);
}
