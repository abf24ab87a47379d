// Every list type's module description names its element type (the library's exports of the
// list functions themselves are checked in tests/exports).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

TEST(ListModuleDetails, EveryListTypeDescribesItselfWithItsElementType)
{
    const char *const types[] = {"QelBoolean", "QelColor",   "QelImage",    "QelImageColorDepth", "QelImageWrapMode",
                                 "QelInteger", "QelPoint2d", "QelPoint3d",  "QelPoint4d",         "QelReal",
                                 "QelText",    "QelTextCase", "QelTime",    "QelTimeUnit"};
    for (const char *type : types) {
        SCOPED_TRACE(type);
        std::string details = std::string("QelList_") + type + "__moduleDetails";
        auto text = static_cast<const char *const *>(dlsym(RTLD_DEFAULT, details.c_str()));
        ASSERT_NE(text, nullptr) << details;
        EXPECT_EQ(std::string(*text), std::string("{ \"title\" : \"List of ") + type +
                                          " elements\", \"keywords\" : [ ], \"version\" : \"1.0.0\", "
                                          "\"dependencies\" : [ \"QelInteger\", \"" + type + "\" ] }");
    }
}
