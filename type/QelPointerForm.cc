/*
 * Keeps one mutex-guarded table from record addresses to their kinds and uses it to turn a JSON
 * address back into a record. Booking and removal maintain the table; recordOfPointerForm takes
 * the member out of the JSON object, and recordAtPointer checks its address against the table. An
 * address is only a lookup key here: nothing in this code dereferences it.
 */
#include "type/QelPointerForm.hh"

#include "platform/QelLog.h"
#include "platform/QelValueOrigin.h"

#include <stdint.h>

#include <mutex>
#include <unordered_map>

namespace {

const char *const kSource = "QelPointerForm";

struct Kind {
    const char *noun;              // "an image": for the address message
    const char *fromAnotherProcess;  // the whole message for values of another process
};

// Indexed by the value of PointerKind, so the rows must keep the order of the enum: Image 0,
// Shader 1, Mesh 2.
const Kind kinds[] = {
    {"an image", "Error: An image from another process can't be read by its address; send its interprocess form."},
    {"a shader", "Error: A shader from another process can't be read by its address."},
    {"a mesh", "Error: A mesh from another process can't be read by its address."},
};

const Kind &kindOf(qel::type::PointerKind kind)
{
    return kinds[(int)kind];
}

struct LiveRecords {
    std::mutex lock;
    std::unordered_map<const void *, qel::type::PointerKind> records;
};

LiveRecords &liveRecords()
{
    static LiveRecords *live = new LiveRecords;  // outlives records freed at exit
    return *live;
}

}  // namespace

namespace qel::type {

void addLiveRecord(PointerKind kind, const void *record)
{
    if (!record)
        return;
    LiveRecords &live = liveRecords();
    std::lock_guard<std::mutex> guard(live.lock);
    // An address booked again takes the new kind instead of gaining a second entry.
    live.records[record] = kind;
}

void removeLiveRecord(PointerKind kind, const void *record)
{
    LiveRecords &live = liveRecords();
    std::lock_guard<std::mutex> guard(live.lock);
    auto found = live.records.find(record);
    // Removal under another kind than the booked one, or of an unknown address, leaves the table
    // as it is.
    if (found != live.records.end() && found->second == kind)
        live.records.erase(found);
}

bool isLiveRecord(PointerKind kind, const void *address)
{
    LiveRecords &live = liveRecords();
    std::lock_guard<std::mutex> guard(live.lock);
    auto found = live.records.find(address);
    return found != live.records.end() && found->second == kind;
}

json_object *pointerJson(const void *record)
{
    if (!record)
        return nullptr;
    json_object *json = json_object_new_object();
    json_object_object_add(json, "pointer", json_object_new_int64((int64_t)(intptr_t)record));
    return json;
}

void *recordAtPointer(PointerKind kind, json_object *pointer, const char *function)
{
    // json-c gives 0 for a JSON null and for text that is no number, so these end as no record,
    // without a message.
    int64_t address = json_object_get_int64(pointer);
    if (address == 0)
        return nullptr;  // no record, from whichever process
    if (qelAreValuesFromAnotherProcess()) {  // marked by the runner link
        QelLog(kSource, __LINE__, function, "%s", kindOf(kind).fromAnotherProcess);
        return nullptr;
    }
    if (!isLiveRecord(kind, (const void *)(intptr_t)address)) {
        QelLog(kSource, __LINE__, function, "Error: %lld is not the address of %s.", (long long)address,
               kindOf(kind).noun);
        return nullptr;
    }
    return (void *)(intptr_t)address;
}

void *recordOfPointerForm(PointerKind kind, json_object *json, const char *function, bool &found)
{
    json_object *pointer = nullptr;
    // A member whose value is JSON null still counts as found; its address then reads as 0 and the
    // result is null.
    found = json_object_is_type(json, json_type_object) && json_object_object_get_ex(json, "pointer", &pointer);
    return found ? recordAtPointer(kind, pointer, function) : nullptr;
}

}  // namespace qel::type
