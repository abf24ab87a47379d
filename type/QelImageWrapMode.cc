/*
 * Maps wrap modes to their JSON keys and summaries, and keys back to modes, through one table
 * indexed by the enumeration value. Reading falls back to the none mode, while the key and summary
 * lookups go through formOf, which has a blank entry for values outside the table.
 */
#include "type/QelImageWrapMode.h"

#include "type/list/QelList_QelImageWrapMode.h"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <string.h>

const char *const QelImageWrapMode__moduleDetails =
    "{ \"title\" : \"Image Wrap Mode\", \"description\" : \"Controls what an image displays when the pixels "
    "requested are out of range.\", \"keywords\" : [ \"overlap\", \"repeat\", \"clamp\", \"tile\" ], "
    "\"version\" : \"1.0.0\", \"dependencies\" : [ \"QelList_QelImageWrapMode\" ] }";

namespace {

struct Form {
    const char *key;
    const char *summary;
};

// Rows follow the enumeration order, because formOf uses the value as the index.
const Form forms[] = {
    {"none", "None"},
    {"clamp", "Clamp Edge"},
    {"repeat", "Repeat"},
    {"mirror", "Mirror Repeat"},
};
const int formCount = sizeof forms / sizeof forms[0];

const Form outside = {"", ""};

// Both ends are checked before indexing, so a value such as -1 or 4 gets the blank entry instead
// of reading outside the table.
const Form &formOf(QelImageWrapMode value)
{
    return value >= 0 && value < formCount ? forms[value] : outside;
}

}  // namespace

QelImageWrapMode QelImageWrapMode_makeFromJson(json_object *json)
{
    return (QelImageWrapMode)qel::type::valueOfKey(forms, json, QelImageWrapMode_None);
}

json_object *QelImageWrapMode_getJson(QelImageWrapMode value)
{
    return json_object_new_string(formOf(value).key);
}

char *QelImageWrapMode_getSummary(QelImageWrapMode value)
{
    // Copied to the heap because the table's text is constant and the caller receives a writable
    // string.
    return strdup(formOf(value).summary);
}

QelList_QelImageWrapMode QelImageWrapMode_getAllowedValues(void)
{
    QelList_QelImageWrapMode list = QelListCreate_QelImageWrapMode();
    for (int value = 0; value < formCount; ++value)
        QelListAppendValue_QelImageWrapMode(list, (QelImageWrapMode)value);
    return list;
}

QelImageWrapMode QelImageWrapMode_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelImageWrapMode_makeFromJson);
}

char *QelImageWrapMode_getString(QelImageWrapMode value)
{
    return qel::type::stringFromJson(QelImageWrapMode_getJson(value));
}

void QelImageWrapMode_retain(QelImageWrapMode)
{
}

void QelImageWrapMode_release(QelImageWrapMode)
{
}
