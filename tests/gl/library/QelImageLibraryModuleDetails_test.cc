/*
 * Checks the title and dependency list that the image blur and colour mapping modules declare,
 * handing each module's details and the JSON expected of it to a shared helper.
 */
#include "library/QelImageBlur.h"
#include "library/QelImageMapColors.h"
#include "tests/support/QelModuleDetails.h"

#include <gtest/gtest.h>

TEST(ImageLibrary, ModuleDetails)
{
    moduletest::expectModuleDetails({
        // The blur's dependencies end with a comma, which json-c takes.
        {"QelImageBlur", QelImageBlur__moduleDetails,
         R"({ "title" : "QelImageBlur", "dependencies" : [ "QelImageRenderer", "QelInteger", "QelReal", ] })"},
        {"QelImageMapColors", QelImageMapColors__moduleDetails,
         R"({ "title" : "QelImageMapColors", "dependencies" : [ "QelImageRenderer" ] })"},
    });
}
