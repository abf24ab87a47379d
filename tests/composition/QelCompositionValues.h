#pragma once

// Reading port values' JSON texts in the composition's tests.

#include <json-c/json.h>

#include <string>

namespace qozs::testing {

// The number a JSON text holds; NaN for any other text.
inline double number(const std::string &text)
{
    json_object *json = json_tokener_parse(text.c_str());
    bool isNumber = json_object_is_type(json, json_type_int) || json_object_is_type(json, json_type_double);
    double value = isNumber ? json_object_get_double(json) : __builtin_nan("");
    json_object_put(json);
    return value;
}

}  // namespace qozs::testing
