/*
 * Checks lists whose elements are small structs of floats: points in two, three and four
 * dimensions, and colours. Most lists are parsed from JSON, owned by a Held for the scope, and
 * then examined either through the raw data pointer, as a flat float array, or through summaries
 * and counts. The raw view matters because code that reads the storage directly depends on there
 * being no padding. The other tests show that sorting, duplicate removal and text forms follow
 * each element type's own rules, which differ between 2D and 3D points.
 */
#include "type/list/QelList_QelColor.h"
#include "type/list/QelList_QelPoint2d.h"
#include "type/list/QelList_QelPoint3d.h"
#include "type/list/QelList_QelPoint4d.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

using qel::testing::takeMalloc;

namespace {

// Holds one reference on a new list for the test's scope.
template <class L>
struct Held {
    L list;
    explicit Held(L made) : list(made) { QelRetain(list); }
    ~Held() { QelRelease(list); }
};

}  // namespace

// Shaders and meshes read the elements straight from the data: components back to back.
TEST(PointList, ElementsLieBackToBack)
{
    // The three elements use the three accepted spellings of a point: a string with commas, an
    // array and an object.
    Held<QelList_QelPoint3d> l(QelList_QelPoint3d_makeFromString(R"(["1, 2, 3", [4, 5, 6], {"x": 7, "y": 8, "z": 9}])"));
    ASSERT_EQ(QelListGetCount_QelPoint3d(l.list), 3u);
    const float *data = reinterpret_cast<const float *>(QelListGetData_QelPoint3d(l.list));
    // Float i has to equal i + 1 across element borders. If each point were padded to four floats,
    // data[3] would be padding instead of the 4 that starts the second point.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(data[i], i + 1);

    Held<QelList_QelPoint2d> p2(QelList_QelPoint2d_makeFromString(R"([[1, 2], [3, 4]])"));
    const float *d2 = reinterpret_cast<const float *>(QelListGetData_QelPoint2d(p2.list));
    EXPECT_EQ(std::vector<float>(d2, d2 + 4), std::vector<float>({1, 2, 3, 4}));
    Held<QelList_QelPoint4d> p4(QelList_QelPoint4d_makeFromString(R"([[1, 2, 3, 4], "5, 6, 7, 8"])"));
    const float *d4 = reinterpret_cast<const float *>(QelListGetData_QelPoint4d(p4.list));
    EXPECT_EQ(std::vector<float>(d4, d4 + 8), std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PointList, FormsUseTheElementProtocol)
{
    QelPoint2d none = QelListGetValue_QelPoint2d(nullptr, 1);
    EXPECT_TRUE(none.x == 0 && none.y == 0);
    Held<QelList_QelPoint2d> l(QelListCreate_QelPoint2d());
    QelListAppendValue_QelPoint2d(l.list, QelPoint2d_make(1, NAN));
    QelListAppendValue_QelPoint2d(l.list, QelPoint2d_make(0.5f, 2));
    // JSON has no NaN number, so it is written as the string "nan". The JSON keeps ".0" on whole
    // numbers, while the summary below shows them bare.
    EXPECT_EQ(takeMalloc(QelList_QelPoint2d_getString(l.list)), R"([{"x":1.0,"y":"nan"},{"x":0.5,"y":2.0}])");
    EXPECT_EQ(takeMalloc(QelList_QelPoint2d_getSummary(l.list)),
              "List containing 2 items: <ul><li>1, nan</li><li>0.5, 2</li></ul>");
}

// Sorting and duplicate removal use the element comparisons: the 2D tolerance is strict,
// the 3D one keeps equal infinities equal.
TEST(PointList, SortAndDuplicatesUseTheElementComparisons)
{
    Held<QelList_QelPoint2d> l(QelList_QelPoint2d_makeFromString(R"([[2, 0], [1, 5], [1, 2], [1, 2.000001]])"));
    QelListSort_QelPoint2d(l.list);
    // Points are ordered by x and then by y. The two elements shown as "1, 2" are 2 and 2.000001
    // in y, which the summary's rounding hides.
    EXPECT_EQ(takeMalloc(QelList_QelPoint2d_getSummary(l.list)),
              "List containing 4 items: <ul><li>1, 2</li><li>1, 2</li><li>1, 5</li><li>2, 0</li></ul>");
    Held<QelList_QelPoint2d> unique(QelListRemoveDuplicates_QelPoint2d(l.list));
    // The two points that differ by 0.000001 in y count as duplicates, so four elements become
    // three.
    EXPECT_EQ(QelListGetCount_QelPoint2d(unique.list), 3u);

    // 1e999 is beyond the range of a double and is read as infinity. The 3D comparison calls the
    // two points equal and keeps one; the 2D comparison below does not, and keeps both.
    Held<QelList_QelPoint3d> inf(QelList_QelPoint3d_makeFromString(R"([[1e999, 0, 0], [1e999, 0, 0]])"));
    Held<QelList_QelPoint3d> oneInf(QelListRemoveDuplicates_QelPoint3d(inf.list));
    EXPECT_EQ(QelListGetCount_QelPoint3d(oneInf.list), 1u);
    Held<QelList_QelPoint2d> inf2(QelList_QelPoint2d_makeFromString(R"([["inf", 0], ["inf", 0]])"));
    Held<QelList_QelPoint2d> bothInf(QelListRemoveDuplicates_QelPoint2d(inf2.list));
    EXPECT_EQ(QelListGetCount_QelPoint2d(bothInf.list), 2u);
}

// The runner finds a published input's list functions by name.
TEST(ValueList, CountAndValueAreFoundByName)
{
    for (const char *type : {"QelPoint2d", "QelPoint3d", "QelPoint4d"}) {
        SCOPED_TRACE(type);
        EXPECT_NE(dlsym(RTLD_DEFAULT, (std::string("QelListGetCount_") + type).c_str()), nullptr);
        EXPECT_NE(dlsym(RTLD_DEFAULT, (std::string("QelListGetValue_") + type).c_str()), nullptr);
    }
}

TEST(ColorList, ValuesDefaultsAndSummary)
{
    QelColor none = QelListGetValue_QelColor(nullptr, 1);
    EXPECT_TRUE(none.r == 0 && none.g == 0 && none.b == 0 && none.a == 0);
    // Components left out get defaults: alpha becomes 1 for the array without it, and red and
    // green become 0 for the object. The twelve floats checked below show the filled-in values.
    Held<QelList_QelColor> l(QelList_QelColor_makeFromString(R"(["#ff0000", [0, 1, 0], {"b": 1, "a": 0.5}])"));
    ASSERT_EQ(QelListGetCount_QelColor(l.list), 3u);
    // Past the end gives the last colour (the gradient strip relies on it).
    QelColor last = QelListGetValue_QelColor(l.list, 99);
    EXPECT_TRUE(last.b == 1 && last.a == 0.5f);
    const float *data = reinterpret_cast<const float *>(QelListGetData_QelColor(l.list));
    EXPECT_EQ(std::vector<float>(data, data + 12), std::vector<float>({1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0.5f}));

    // A copy is independent of the original.
    Held<QelList_QelColor> copy(QelListCopy_QelColor(l.list));
    // Writes straight into the copy's storage through the data pointer. If the two lists shared
    // storage, the original's red would change from 1 as well.
    QelListGetData_QelColor(copy.list)[0].r = 0.25f;
    EXPECT_EQ(QelListGetValue_QelColor(l.list, 1).r, 1);

    // Every colour summary passes the 400-byte budget: only the first colour is listed.
    std::string summary = takeMalloc(QelList_QelColor_getSummary(l.list));
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the string.
    EXPECT_EQ(summary.rfind("List containing 3 items: <ul><li><style>", 0), 0u) << summary;
    EXPECT_NE(summary.find("#ff0000"), std::string::npos);
    EXPECT_EQ(summary.find("#00ff00"), std::string::npos);
    // The closing part is 17 bytes long: 4 for the opening item tag, 3 for the ellipsis in UTF-8,
    // and 5 for each of the two closing tags.
    EXPECT_EQ(summary.substr(summary.size() - 17), "<li>\xE2\x80\xA6</li></ul>");

    // Blue was last and has red and green at 0, so it moves to the front.
    QelListSort_QelColor(l.list);
    EXPECT_EQ(QelListGetValue_QelColor(l.list, 1).b, 1);
    EXPECT_NE(dlsym(RTLD_DEFAULT, "QelListGetValue_QelColor"), nullptr);
}
