#pragma once

// What the 2D and 3D transforms' JSON and text forms share (C++ only).

#include <json-c/json.h>

#include <math.h>

#include <initializer_list>

namespace qel::transform {

// The tolerance of the identity tests: the float 0.00001, compared strictly in double.
inline constexpr double identityTolerance = (double)0.00001f;

inline bool isNear(double value, double target)
{
    return fabs(value - target) < identityTolerance;
}

inline constexpr const char *identityText = "identity";
inline constexpr const char *identitySummary = "identity transform (no change)";

// Reads elements 0 to count - 1 of the array member `key` into out (elements past the
// array's end read as 0). False, leaving out alone, when there is no such member or it
// is not an array: a member of the wrong kind counts as missing.
inline bool readFloats(json_object *json, const char *key, float *out, size_t count)
{
    json_object *member;
    if (!json_object_object_get_ex(json, key, &member) || !json_object_is_type(member, json_type_array))
        return false;
    for (size_t i = 0; i < count; ++i)
        out[i] = (float)json_object_get_double(json_object_array_get_idx(member, i));
    return true;
}

// Adds the member `key`: an array of the numbers, in order.
inline void addNumbers(json_object *json, const char *key, std::initializer_list<double> numbers)
{
    json_object *array = json_object_new_array();
    for (double n : numbers)
        json_object_array_add(array, json_object_new_double(n));
    json_object_object_add(json, key, array);
}

}  // namespace qel::transform
