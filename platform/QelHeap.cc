/*
 * Keeps a table, keyed by address, of the reference count, destroy function and place of
 * registration of each registered block; nothing is stored in the blocks themselves. Registration
 * adds an entry with count 0, retain raises the count, and the release that takes an ordinary
 * block from 1 to 0 removes the entry and then runs its destroy function. Retain, release and
 * registration lock just the shard their pointer hashes to, while the report and the live count
 * visit the shards one after another.
 */
#include "platform/QelHeap.hh"

#include "platform/QelLog.h"

#include <stdint.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// The texts are kept as pointers, not copied, so they must outlive the entry; the registration
// macros pass string literals and __func__, which do.
struct Entry {
    long count;
    void (*destroy)(void *);
    bool singleton;
    const char *file;
    unsigned int line;
    const char *function;
    const char *variable;
};

// The table is split into shards by pointer so that unrelated blocks rarely share a lock.
constexpr size_t shardCount = 64;

// The alignment keeps the locks of two shards off the same 64-byte cache line.
struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<const void *, Entry> entries;
};

Shard *shards()
{
    static Shard *table = new Shard[shardCount];  // never destroyed: used until exit
    return table;
}

// Drops the low four address bits, which are equal for blocks aligned to 16 bytes, and keeps the
// top bits of the 64-bit product: 64 - 58 = 6 bits, so 0 to 63. The shift and shardCount must
// change together.
Shard &shardFor(const void *pointer)
{
    uintptr_t p = (uintptr_t)pointer;
    return shards()[((p >> 4) * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

int QelRegisterF(void *pointer, void (*destroy)(void *), const char *file, unsigned int line,
                 const char *function, const char *variable)
{
    if (!pointer)
        return 0;
    Shard &shard = shardFor(pointer);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // try_emplace leaves an existing entry as it was, so the message can name the earlier
    // registration before the new one replaces it. Replacing also resets the count to 0 and clears
    // the singleton mark.
    auto [it, inserted] =
        shard.entries.try_emplace(pointer, Entry{0, destroy, false, file, line, function, variable});
    if (!inserted) {
        QelLog("QelHeap", __LINE__, __func__,
               "Error: %p is already registered (by %s:%u %s %s); registered again by %s:%u %s %s.",
               pointer, it->second.file ? it->second.file : "", it->second.line,
               it->second.function ? it->second.function : "", it->second.variable ? it->second.variable : "",
               file ? file : "", line, function ? function : "", variable ? variable : "");
        it->second = Entry{0, destroy, false, file, line, function, variable};
    }
    return 0;
}

int QelRegisterSingletonF(const void *pointer, const char *file, unsigned int line, const char *function,
                          const char *variable)
{
    if (!pointer)
        return 0;
    Shard &shard = shardFor(pointer);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.entries.find(pointer);
    // A block registered earlier keeps its count and destroy function.
    if (it != shard.entries.end())
        it->second.singleton = true;
    else
        shard.entries.emplace(pointer, Entry{0, nullptr, true, file, line, function, variable});
    return 0;
}

int QelRetain(const void *pointer)
{
    if (!pointer)
        return 0;
    Shard &shard = shardFor(pointer);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.entries.find(pointer);
        if (it != shard.entries.end())
            return (int)++it->second.count;
    }
    QelLog("QelHeap", __LINE__, __func__, "Error: Couldn't retain %p: it isn't registered.", pointer);
    return 0;
}

// Returns the count that is left. From 2 it returns 1; from 1 the entry goes and the destroy
// function runs; at 0 the entry stays as it is and an error is logged.
int QelRelease(const void *pointer)
{
    if (!pointer)
        return 0;
    Shard &shard = shardFor(pointer);
    void (*destroy)(void *) = nullptr;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.entries.find(pointer);
        if (it != shard.entries.end()) {
            registered = true;
            Entry &entry = it->second;
            if (entry.singleton) {
                if (entry.count > 0)
                    --entry.count;
                return (int)entry.count;
            }
            if (entry.count > 1)
                return (int)--entry.count;
            if (entry.count == 1) {
                // The function is copied first because erase invalidates entry. The entry must go
                // before the block is freed: another thread could then be given the same address
                // and register it.
                destroy = entry.destroy;
                shard.entries.erase(it);
                if (!destroy)
                    return 0;
                // The destroy function runs below, outside the lock: it may release
                // other blocks.
            }
        }
    }
    if (destroy) {
        destroy(const_cast<void *>(pointer));
        return 0;
    }
    if (registered)
        QelLog("QelHeap", __LINE__, __func__, "Error: Couldn't release %p: it holds no reference.", pointer);
    else
        QelLog("QelHeap", __LINE__, __func__, "Error: Couldn't release %p: it isn't registered.", pointer);
    return 0;
}

// Copies the entries first, so that no shard is locked while the lines are logged. With 130 live
// blocks it lists 100 and ends with "and 30 more".
void QelHeap_report(void)
{
    struct Live {
        const void *pointer;
        Entry entry;
    };
    std::vector<Live> live;
    for (size_t i = 0; i < shardCount; ++i) {
        std::lock_guard<std::mutex> lock(shards()[i].mutex);
        for (const auto &[pointer, entry] : shards()[i].entries)
            if (!entry.singleton)
                live.push_back({pointer, entry});
    }
    QelLog("QelHeap", __LINE__, __func__, "%zu live heap block%s.", live.size(), live.size() == 1 ? "" : "s");
    const size_t listed = 100;
    for (size_t i = 0; i < live.size() && i < listed; ++i) {
        const Entry &e = live[i].entry;
        QelLog("QelHeap", __LINE__, __func__, "  %p  count %ld  %s:%u  %s  %s", live[i].pointer, e.count,
               e.file ? e.file : "(unknown)", e.line, e.function ? e.function : "", e.variable ? e.variable : "");
    }
    if (live.size() > listed)
        QelLog("QelHeap", __LINE__, __func__, "  … and %zu more.", live.size() - listed);
}

namespace qel::heap {

// 0 means registered but not yet retained, which differs from -1.
long referenceCount(const void *pointer)
{
    Shard &shard = shardFor(pointer);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.entries.find(pointer);
    return it == shard.entries.end() ? -1 : it->second.count;
}

// Counts blocks that hold no reference too. As the shards are locked in turn, registrations and
// releases on other threads meanwhile may or may not be included.
size_t liveCount()
{
    size_t n = 0;
    for (size_t i = 0; i < shardCount; ++i) {
        std::lock_guard<std::mutex> lock(shards()[i].mutex);
        for (const auto &entry : shards()[i].entries)
            if (!entry.second.singleton)
                ++n;
    }
    return n;
}

}  // namespace qel::heap
