// Every list type's exported C names, found as the runtime and other libraries find them: by
// name, unmangled.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

// The template's names with the element type's name in place of T.
const char *const kOperations[] = {
    "QelListCreate_T",          "QelListCreateWithCount_T",  "QelListCopy_T",
    "QelListDestroy_T",         "QelListGetCount_T",         "QelListGetValue_T",
    "QelListGetData_T",         "QelListSetValue_T",         "QelListInsertValue_T",
    "QelListPrependValue_T",    "QelListAppendValue_T",      "QelListExchangeValues_T",
    "QelListShuffle_T",         "QelListReverse_T",          "QelListSubset_T",
    "QelListRemoveFirstValue_T", "QelListRemoveLastValue_T", "QelListRemoveAll_T",
    "QelListRemoveValue_T",     "QelList_T_makeFromJson",    "QelList_T_getJson",
    "QelList_T_getSummary",     "QelList_T_makeFromString",  "QelList_T_getString",
    "QelList_T_retain",         "QelList_T_release",
};
// Only where the element type has an order and an equality.
const char *const kComparisons[] = {"QelListSort_T", "QelListRemoveDuplicates_T", "QelList_T_areEqual",
                                    "QelList_T_isLessThan"};

// Puts the element type's name where the pattern has its T: "QelList_T_makeFromJson" with
// "QelReal" gives "QelList_QelReal_makeFromJson".
std::string named(const char *pattern, const std::string &type)
{
    std::string name = pattern;
    size_t at = name.rfind("_T");
    // Replaces the single character after the underscore, so the underscore stays. A pattern has
    // to contain "_T": without it rfind gives npos, at + 1 wraps to 0 and the first letter would
    // be replaced instead.
    return name.replace(at + 1, 1, type);
}

}  // namespace

TEST(ListNames, EveryListTypeExportsItsFunctionsAndModuleDetails)
{
    // A new list type needs a row here. compares decides whether the four comparison names must be
    // found or must be missing, and more holds names that only this one type exports.
    const struct {
        const char *type;
        bool compares;
        std::vector<std::string> more;
    } cases[] = {
        {"QelBoolean", true, {}},
        {"QelColor", true, {}},
        {"QelImage", true, {"QelList_QelImage_getInterprocessJson", "QelList_QelImage_getInterprocessString"}},
        {"QelImageColorDepth", false, {}},
        {"QelImageWrapMode", false, {}},
        {"QelInteger", true, {}},
        {"QelPoint2d", true, {}},
        {"QelPoint3d", true, {}},
        {"QelPoint4d", true, {}},
        {"QelReal", true, {}},
        {"QelText", true, {}},
        {"QelTextCase", false, {}},
        {"QelTime", true, {}},
        {"QelTimeUnit", true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> present, absent;
        for (const char *pattern : kOperations)
            present.push_back(named(pattern, c.type));
        // Names of a type without an order go to absent, so an operation exported by mistake fails
        // the test just as a missing one does.
        for (const char *pattern : kComparisons)
            (c.compares ? present : absent).push_back(named(pattern, c.type));
        present.insert(present.end(), c.more.begin(), c.more.end());
        for (const std::string &name : present)
            EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
        for (const std::string &name : absent)
            EXPECT_EQ(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;

        std::string details = std::string("QelList_") + c.type + "__moduleDetails";
        // dlsym gives the address of the exported variable, which is itself a pointer to the text;
        // hence the double pointer and the *text below.
        auto text = static_cast<const char *const *>(dlsym(RTLD_DEFAULT, details.c_str()));
        // An ASSERT, because the next statement dereferences the pointer. It ends the whole test,
        // so the types after this one go unchecked.
        ASSERT_NE(text, nullptr) << details;
        // The text is compared byte for byte, spaces included. For QelInteger the dependencies
        // name QelInteger twice, once as the fixed entry and once as the element type.
        EXPECT_EQ(std::string(*text), std::string("{ \"title\" : \"List of ") + c.type +
                                          " elements\", \"keywords\" : [ ], \"version\" : \"1.0.0\", "
                                          "\"dependencies\" : [ \"QelInteger\", \"" + c.type + "\" ] }");
    }
}
