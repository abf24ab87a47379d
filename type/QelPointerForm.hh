#pragma once

// The in-process JSON form {"pointer": address} that images, shaders and meshes share, and the
// one guard that decides whether such an address may be read (C++ only, for the types).
//
// A record of these types is booked as live from its making to its freeing. The form names a
// record only when the address is that of a live record of the same type, and never while the
// thread reads values that a runner in another process sent (QelValueOrigin.h): an address from
// another process means nothing here, and reading it would read whatever lies there.

#include <json-c/json.h>

namespace qel::type {

// The types whose values travel by the address of their record.
enum class PointerKind { Image, Shader, Mesh };

// Books a record as live (at its making) or as gone (at its freeing). Thread-safe.
void addLiveRecord(PointerKind kind, const void *record);
void removeLiveRecord(PointerKind kind, const void *record);

// Whether the address is that of a live record of the kind.
bool isLiveRecord(PointerKind kind, const void *address);

// {"pointer": address} of the record; NULL for NULL.
json_object *pointerJson(const void *record);

// The record that the JSON value of a "pointer" member names, with no reference added: NULL
// for the address 0 (no message, also from another process: it names no record anywhere), for
// other addresses from another process and for an address that is not a live record of the
// kind (both logged with the function's name).
void *recordAtPointer(PointerKind kind, json_object *pointer, const char *function);

// recordAtPointer of the "pointer" member of a JSON object; `found` tells whether the object
// has one (NULL otherwise, and for JSON that is no object).
void *recordOfPointerForm(PointerKind kind, json_object *json, const char *function, bool &found);

}  // namespace qel::type
