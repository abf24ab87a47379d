/*
 * Converts a boolean port value to and from JSON and text. Strings are read through the JSON
 * reader, so both follow the same rules, and the value needs no reference counting.
 */
#include "type/QelBoolean.h"

#include "type/list/QelList_QelBoolean.h"
#include "type/QelTypeProtocol.hh"

#include <ctype.h>
#include <string.h>

const char *const QelBoolean__moduleDetails =
    "{ \"title\" : \"Boolean\", \"description\" : \"A boolean (true/false) value.\", "
    "\"keywords\" : [ \"true\", \"false\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelList_QelBoolean\" ] }";

QelBoolean QelBoolean_makeFromJson(json_object *json)
{
    if (json_object_is_type(json, json_type_string)) {
        // The cast keeps tolower() defined for bytes above 127. An empty string yields its NUL
        // here and falls through to json-c, which reads it as false; "0" is not empty, so it reads
        // as true.
        int first = tolower((unsigned char)json_object_get_string(json)[0]);
        if (first == 'n' || first == 'f')
            return false;
    }
    return json_object_get_boolean(json) ? 1 : 0;
}

json_object *QelBoolean_getJson(QelBoolean value)
{
    // Any nonzero value is written as true.
    return json_object_new_boolean(value != 0);
}

QelList_QelBoolean QelBoolean_getAllowedValues(void)
{
    QelList_QelBoolean list = QelListCreate_QelBoolean();
    QelListAppendValue_QelBoolean(list, false);
    QelListAppendValue_QelBoolean(list, true);
    return list;
}

char *QelBoolean_getSummary(QelBoolean value)
{
    return strdup(value ? "true" : "false");
}

QelBoolean QelBoolean_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelBoolean_makeFromJson);
}

char *QelBoolean_getString(QelBoolean value)
{
    return qel::type::stringFromJson(QelBoolean_getJson(value));
}

void QelBoolean_retain(QelBoolean)
{
}

void QelBoolean_release(QelBoolean)
{
}
