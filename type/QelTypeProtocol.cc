/*
 * Turns JSON values into text the caller frees.
 */
#include "type/QelTypeProtocol.hh"

#include <string.h>

namespace qel::type {

char *stringFromJson(json_object *json)
{
    char *text = strdup(json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN));
    // Must follow the strdup, since json owns the serialised text.
    json_object_put(json);
    return text;
}

}  // namespace qel::type
