/*
 * Compares the module details string of each value type in one table with a literal copy kept
 * here. A row holds the type's name, its moduleDetails symbol and the expected JSON text, and the
 * whole table goes to moduletest::expectModuleDetails in a single call, so the checks themselves
 * live in that helper and this code is only data. Rows share no state and don't build on one
 * another. A type whose title, description, keywords, version or dependencies change needs the
 * same change in its row, and a new type needs its header included above as well as a row.
 */
#include "type/QelBoolean.h"
#include "type/QelColor.h"
#include "type/QelImage.h"
#include "type/QelImageColorDepth.h"
#include "type/QelImageWrapMode.h"
#include "type/QelInteger.h"
#include "type/QelMesh.h"
#include "type/QelPoint2d.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"
#include "type/QelReal.h"
#include "type/QelText.h"
#include "type/QelTextCase.h"
#include "type/QelTime.h"
#include "type/QelTimeUnit.h"
#include "type/QelTransform.h"
#include "type/QelTransform2d.h"
#include "tests/support/QelModuleDetails.h"

#include <gtest/gtest.h>

// The module details of every value type; the lists' are checked with their names
// (tests/type/list), the image library's with it (tests/gl/library).
TEST(ModuleDetails, TextsAreExactAndParse)
{
    // Raw string literals keep the JSON's own quotes unescaped; the parentheses next to the outer
    // quotes are delimiters and not part of the text. Long rows are split into adjacent literals,
    // which the language joins with nothing in between, so the blank that separates two parts has
    // to stand inside one of them. In the QelImageWrapMode row the first piece ends in "when the
    // pixels " and the next starts with "requested", which gives "when the pixels requested".
    // Spacing is part of the expected text too: an empty keyword list is written with one blank
    // between its brackets.
    moduletest::expectModuleDetails({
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
        {"QelImage", QelImage__moduleDetails,
         R"({ "title" : "Image", "description" : "An image residing in GPU memory (GL Texture Object).", )"
         R"("keywords" : [ ], "version" : "1.0.0", "dependencies" : [ "QelBoolean", "QelColor", )"
         R"("QelImageColorDepth", "QelImageWrapMode", "QelPoint2d", "QelGlContext", "QelGlPool", )"
         R"("QelImageRenderer", "QelImageBlur", "QelImageMapColors", "CoreFoundation.framework", )"
         R"("IOSurface.framework" ] })"},
        {"QelImageColorDepth", QelImageColorDepth__moduleDetails,
         R"({ "title" : "Image Color Depth", "description" : "An image's color bit-depth", "keywords" : [ ], )"
         R"("version" : "1.0.0", "dependencies" : [ "QelList_QelImageColorDepth", "QelText", "QelGlPool" ] })"},
        {"QelImageWrapMode", QelImageWrapMode__moduleDetails,
         R"({ "title" : "Image Wrap Mode", "description" : "Controls what an image displays when the pixels )"
         R"(requested are out of range.", "keywords" : [ "overlap", "repeat", "clamp", "tile" ], )"
         R"("version" : "1.0.0", "dependencies" : [ "QelList_QelImageWrapMode" ] })"},
        {"QelTime", QelTime__moduleDetails,
         R"({ "title" : "Date-Time", "description" : "A date and time.", "keywords" : [ ], "version" : "1.0.0", "dependencies" : [ "QelText", "QelTimeUnit", "QelList_QelTime" ] })"},
        {"QelTimeUnit", QelTimeUnit__moduleDetails,
         R"({ "title" : "Time Unit", "description" : "A delineation of time.", "keywords" : [ ], "version" : "1.0.0", "dependencies" : [ "QelList_QelTimeUnit" ] })"},
    });
}
