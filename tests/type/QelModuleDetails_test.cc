#include "type/QelBoolean.h"
#include "type/QelInteger.h"
#include "type/QelReal.h"
#include "type/QelText.h"
#include "type/QelTextCase.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

namespace {

struct Case {
    const char *name;
    const char *details;
    const char *expected;
};

const Case cases[] = {
    {"QelBoolean", QelBoolean__moduleDetails,
     R"({ "title" : "Boolean", "description" : "A boolean (true/false) value.", "keywords" : [ "true", "false" ], "version" : "1.0.0", "dependencies" : [ "QelList_QelBoolean" ] })"},
    {"QelInteger", QelInteger__moduleDetails,
     R"({ "title" : "Integer", "description" : "A signed 64-bit integer.", "keywords" : [ "number", "signed" ], "version" : "1.0.0" })"},
    {"QelReal", QelReal__moduleDetails,
     R"({ "title" : "Real", "description" : "A floating-point number.", "keywords" : [ "double", "float", "number" ], "version" : "1.0.0", "dependencies" : [ "QelList_QelReal", "QelInteger", "QelText" ] })"},
    {"QelText", QelText__moduleDetails,
     R"({ "title" : "Text", "description" : "A Unicode (UTF-8) text string.", "keywords" : [ "char *", "character" ], "version" : "1.0.0", "dependencies" : [ "Carbon.framework", "QelInteger", "QelReal", "QelTextCase", "QelList_QelInteger" ] })"},
    {"QelTextCase", QelTextCase__moduleDetails,
     R"({ "title" : "Text Case", "description" : "Describes text casing styles.", "keywords" : [ ], "version" : "1.0.0", "dependencies" : [ "QelList_QelTextCase" ] })"},
};

}  // namespace

TEST(ModuleDetails, TextsAreExactAndParse)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.details, c.expected);
        json_object *json = json_tokener_parse(c.details);
        EXPECT_TRUE(json_object_is_type(json, json_type_object));
        json_object_put(json);
    }
}
