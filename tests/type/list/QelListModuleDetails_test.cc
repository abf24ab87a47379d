// Every list type's module description names its element type (the library's exports of the
// list functions themselves are checked in tests/exports).

#include "tests/support/QelModuleDetails.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

// Builds the expected description from the type name, so a new list type needs one more entry in
// the array.
TEST(ListModuleDetails, EveryListTypeDescribesItselfWithItsElementType)
{
    const char *const types[] = {"QelBoolean", "QelColor",   "QelImage",    "QelImageColorDepth", "QelImageWrapMode",
                                 "QelInteger", "QelPoint2d", "QelPoint3d",  "QelPoint4d",         "QelReal",
                                 "QelText",    "QelTextCase", "QelTime",    "QelTimeUnit"};
    std::vector<moduletest::ModuleDetails> details;
    for (const char *type : types) {
        std::string module = std::string("QelList_") + type;
        // The symbol is a pointer variable, and dlsym returns its address, so one more dereference
        // gives the text. For QelReal the name looked up is QelList_QelReal__moduleDetails.
        auto text = static_cast<const char *const *>(dlsym(RTLD_DEFAULT, (module + "__moduleDetails").c_str()));
        // A symbol that is not found is recorded as a null text and not dereferenced, leaving the
        // comparison below to deal with it.
        details.push_back({module, text ? *text : nullptr,
                           std::string("{ \"title\" : \"List of ") + type +
                               " elements\", \"keywords\" : [ ], \"version\" : \"1.0.0\", "
                               "\"dependencies\" : [ \"QelInteger\", \"" + type + "\" ] }"});
    }
    moduletest::expectModuleDetails(details);
}
