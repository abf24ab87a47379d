/*
 * Compares the module description texts of the value types, character by character, with the
 * copies kept in a table, then parses each one as JSON. The test walks that table, so covering a
 * further type takes one more row.
 */
#include "type/QelColor.h"
#include "type/QelMesh.h"
#include "type/QelPoint2d.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"
#include "type/QelTransform.h"
#include "type/QelTransform2d.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

namespace {

// One row: the name shown when a check fails, the text the module provides, and the text it has to
// equal.
struct Case {
    const char *name;
    const char *details;
    const char *expected;
};

// Because the comparison is exact, the spacing, the order of the members and the order of the
// dependencies all matter. A change to a module's description or dependencies needs the same edit
// here.
const Case cases[] = {
    {"QelColor", QelColor__moduleDetails,
     R"({ "title" : "Color", "description" : "A color, with component values specifying red, green, blue, and alpha (opacity).", "keywords" : [ "rgba" ], "version" : "1.0.0", "dependencies" : [ "QelList_QelColor", "QelReal", "QelText" ] })"},
    {"QelMesh", QelMesh__moduleDetails,
     R"({ "title" : "Mesh", "description" : "A 3D shape represented by a set of vertices with associated normals and other per-vertex data.", "keywords" : [ "mesh", "vertex" ], "version" : "1.0.0", "dependencies" : [ "QelPoint2d", "QelPoint3d", "QelPoint4d", "QelList_QelPoint2d", "QelList_QelPoint3d", "QelText", "QelTransform", "QelGlContext", "QelGlPool" ] })"},
    {"QelPoint2d", QelPoint2d__moduleDetails,
     R"({ "title" : "2D Point", "description" : "A floating-point 2-dimensional Cartesian spatial location.", "keywords" : [ "coordinate" ], "version" : "1.0.0", "dependencies" : [ "QelReal", "QelText" ] })"},
    {"QelPoint3d", QelPoint3d__moduleDetails,
     R"({ "title" : "3D Point", "description" : "A floating-point 3-dimensional Cartesian spatial location.", "keywords" : [ "coordinate" ], "version" : "1.0.0", "dependencies" : [ "QelBoolean", "QelReal", "QelText" ] })"},
    {"QelPoint4d", QelPoint4d__moduleDetails,
     R"({ "title" : "4D Point", "description" : "A floating-point 4-dimensional Cartesian spatial location.", "keywords" : [ "coordinate" ], "version" : "1.0.0", "dependencies" : [ "QelReal", "QelText" ] })"},
    {"QelTransform", QelTransform__moduleDetails,
     R"({ "title" : "3D Transform", "description" : "A 3D transformation (scale, rotation, translation).", "keywords" : [ ], "version" : "1.0.0", "dependencies" : [ "QelInteger", "QelPoint3d", "QelPoint4d", "QelText", "QelTransform2d" ] })"},
    {"QelTransform2d", QelTransform2d__moduleDetails,
     R"({ "title" : "2D Transform", "description" : "A 2D transformation (scale, rotation, translation).", "keywords" : [ ], "version" : "1.0.0", "dependencies" : [ "QelPoint2d", "QelReal", "QelText" ] })"},
};

}  // namespace

TEST(ValueModuleDetails, TextsAreExactAndParse)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compares characters, not pointers, and reports a null text as a failure.
        EXPECT_STREQ(c.details, c.expected);
        // The parser returns null for malformed text. Null is not of object type, so the next
        // check fails, and being an EXPECT it still lets the loop release the value and go on to
        // the remaining rows.
        json_object *json = json_tokener_parse(c.details);
        EXPECT_TRUE(json_object_is_type(json, json_type_object));
        json_object_put(json);
    }
}
