#pragma once

// Helpers shared by the port types' protocol functions (C++ only).

#include <json-c/json.h>

#include <float.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace qel::type {

// The protocol's _makeFromString: parses the text as JSON, reads the result with the
// type's _makeFromJson (NULL when the text is no JSON, which gives the type's default)
// and drops the parsed object. A NULL text reads as no JSON.
template <class Value>
Value makeFromString(const char *text, Value (*makeFromJson)(json_object *))
{
    json_object *json = text ? json_tokener_parse(text) : nullptr;
    Value value = makeFromJson(json);
    json_object_put(json);
    return value;
}

// The protocol's _getString: the compact JSON text (no formatting flags) of a JSON value
// that this call takes over and drops, as a new malloc text; "null" for NULL.
char *stringFromJson(json_object *json);

// The protocol types' min and max: the value that is better than every one before it,
// starting from `start` (the type's extreme), and its 1-based position (the first on
// ties; 1 when none beats the start); 0 at index 0 for no values.
template <class Value, class Better>
Value extremeOf(const Value *values, uint64_t count, uint64_t *outIndex, Value start, Better better)
{
    if (count == 0) {
        if (outIndex)
            *outIndex = 0;
        return 0;
    }
    Value running = start;
    uint64_t index = 1;
    for (uint64_t i = 0; i < count; ++i)
        if (better(values[i], running)) {
            running = values[i];
            index = i + 1;
        }
    if (outIndex)
        *outIndex = index;
    return running;
}

// Enumerated types keep their forms in a table indexed by value, each form with its JSON
// `key`. The form of a value; values outside the table have the default value's form.
template <class Form, size_t count>
const Form &formOf(const Form (&forms)[count], int32_t value, int32_t defaultValue)
{
    return forms[value >= 0 && (size_t)value < count ? value : defaultValue];
}

// The value whose key a JSON string holds exactly; any other JSON value, or NULL, gives the
// default value.
template <class Form, size_t count>
int32_t valueOfKey(const Form (&forms)[count], json_object *json, int32_t defaultValue)
{
    if (json_object_is_type(json, json_type_string)) {
        const char *key = json_object_get_string(json);
        for (size_t value = 0; value < count; ++value)
            if (strcmp(key, forms[value].key) == 0)
                return (int32_t)value;
    }
    return defaultValue;
}

}  // namespace qel::type

namespace qel::type {

// A double as the "%g"-style formats of texts and summaries should see it: NaN of either
// sign prints as "nan" (glibc prints a NaN with its sign bit set as "-nan").
inline double printable(double value)
{
    return value != value ? __builtin_fabs(value) : value;
}

// A float from a double (a point's component, a uniform): a finite double beyond the float
// range, which has no float value, becomes the largest float of its sign instead of an
// undefined conversion; infinities and NaN stay what they are.
inline float floatOf(double value)
{
    if (value > FLT_MAX && value <= DBL_MAX)
        return FLT_MAX;
    if (value < -FLT_MAX && value >= -DBL_MAX)
        return -FLT_MAX;
    return (float)value;
}

}  // namespace qel::type
