#pragma once

// Helpers for the value-type tests: taking ownership of returned texts and JSON values.

#include "platform/QelHeap.h"

#include <json-c/json.h>

#include <stdlib.h>

#include <optional>
#include <string>

namespace qel::testing {

// The bytes of a new registered text, which is then disposed of (retain, release);
// nullopt for NULL.
inline std::optional<std::string> take(const char *text)
{
    if (!text)
        return std::nullopt;
    std::string bytes(text);
    QelRetain(text);
    QelRelease(text);
    return bytes;
}

// The bytes of a new malloc text, which is then freed.
inline std::string takeMalloc(char *text)
{
    std::string bytes(text ? text : "(NULL)");
    free(text);
    return bytes;
}

// The compact JSON text of a new JSON value, which is then dropped.
inline std::string takeJson(json_object *json)
{
    std::string text = json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN);
    json_object_put(json);
    return text;
}

// Holds one reference on a heap value for the life of the scope.
template <typename T, void (*retain)(T), void (*release)(T)>
struct Held {
    explicit Held(T value = nullptr) : value(value) { retain(value); }
    ~Held() { release(value); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    T operator->() const { return value; }
    operator T() const { return value; }
    T value;
};

}  // namespace qel::testing
