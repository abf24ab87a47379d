/*
 * Maps the four letter-case values to and from their JSON keys and gives their descriptions, with
 * one table behind both directions. A row's index is the enum value, so the rows must keep the
 * enum's order. The string functions go through the JSON ones, and retain and release do nothing
 * because the value is a plain integer.
 */
#include "type/QelTextCase.h"

#include "type/list/QelList_QelTextCase.h"
#include "type/QelTypeProtocol.hh"

#include <string.h>

const char *const QelTextCase__moduleDetails =
    "{ \"title\" : \"Text Case\", \"description\" : \"Describes text casing styles.\", \"keywords\" : [ ], "
    "\"version\" : \"1.0.0\", \"dependencies\" : [ \"QelList_QelTextCase\" ] }";

namespace {

struct Form {
    const char *key;
    const char *summary;
};

const Form forms[] = {
    {"lower", "Lowercase all"},
    {"upper", "Uppercase all"},
    {"word", "Uppercase first letter of each word"},
    {"sentence", "Uppercase first letter of each sentence"},
};

const Form &formOf(QelTextCase value)
{
    // Integers outside the enum can arrive here: -1 and 7 both take row 3, so the index stays
    // inside the table.
    return forms[value >= 0 && value <= 2 ? value : 3];
}

}  // namespace

QelTextCase QelTextCase_makeFromJson(json_object *json)
{
    return (QelTextCase)qel::type::valueOfKey(forms, json, QelTextCase_UppercaseFirstLetterSentence);
}

json_object *QelTextCase_getJson(QelTextCase value)
{
    return json_object_new_string(formOf(value).key);
}

char *QelTextCase_getSummary(QelTextCase value)
{
    return strdup(formOf(value).summary);
}

QelList_QelTextCase QelTextCase_getAllowedValues(void)
{
    QelList_QelTextCase list = QelListCreate_QelTextCase();
    for (int value = 0; value <= 3; ++value)
        QelListAppendValue_QelTextCase(list, (QelTextCase)value);
    return list;
}

QelTextCase QelTextCase_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelTextCase_makeFromJson);
}

char *QelTextCase_getString(QelTextCase value)
{
    return qel::type::stringFromJson(QelTextCase_getJson(value));
}

void QelTextCase_retain(QelTextCase)
{
}

void QelTextCase_release(QelTextCase)
{
}
