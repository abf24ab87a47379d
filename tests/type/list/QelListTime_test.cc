/*
 * Checks lists of times and of time units: exact comparison of times, the defaults for missing or
 * unreadable elements, sorting by length of unit, and the text forms. A single Held template owns
 * either kind of list, retaining it on construction and releasing it at the end of the scope, and
 * picks the matching append function at compile time. Results are compared as raw values for
 * times, and as JSON or summary text for units.
 */
#include "type/list/QelList_QelTime.h"
#include "type/list/QelList_QelTimeUnit.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <math.h>

#include <string>
#include <vector>

using qel::testing::takeMalloc;

namespace {

template <class List, class Element>
struct Held {
    List list;
    Held(List made, std::initializer_list<Element> values = {}) : list(made)
    {
        // Retained before the values go in, so the list has its owner from the start. Lists
        // returned by other functions are handed in the same way, without initial values.
        QelRetain(list);
        for (Element v : values)
            append(v);
    }
    ~Held() { QelRelease(list); }
    void append(Element v)
    {
        // Only the branch for the actual element type is instantiated. With an ordinary if, both
        // calls would have to compile for both kinds of list.
        if constexpr (std::is_same_v<Element, QelTime>)
            QelListAppendValue_QelTime(list, v);
        else
            QelListAppendValue_QelTimeUnit(list, v);
    }
};
using Times = Held<QelList_QelTime, QelTime>;
using Units = Held<QelList_QelTimeUnit, QelTimeUnit>;

std::vector<QelTime> valuesOf(QelList_QelTime list)
{
    // Reads the elements directly from the list's storage, as one contiguous block, instead of
    // through the clamping getter.
    QelTime *data = QelListGetData_QelTime(list);
    return std::vector<QelTime>(data, data + QelListGetCount_QelTime(list));
}

}  // namespace

TEST(TimeList, ElementsCompareExactly)
{
    EXPECT_EQ(QelListGetValue_QelTime(nullptr, 1), 0);
    Times empty(QelListCreate_QelTime());
    EXPECT_EQ(QelListGetValue_QelTime(empty.list, 3), 0);

    // A microsecond's difference keeps 10.000001 as an element of its own. Lists of reals, in
    // contrast, treat values this close as duplicates.
    Times times(QelListCreate_QelTime(), {10, 10, 10.000001, 10});
    Times unique(QelListRemoveDuplicates_QelTime(times.list));
    EXPECT_EQ(valuesOf(unique.list), std::vector<QelTime>({10, 10.000001}));

    Times unsorted(QelListCreate_QelTime(), {3, -978307200.5, 2, 1e9});
    QelListSort_QelTime(unsorted.list);
    EXPECT_EQ(valuesOf(unsorted.list), std::vector<QelTime>({-978307200.5, 2, 3, 1e9}));

    Times a(QelListCreate_QelTime(), {0}), b(QelListCreate_QelTime(), {0.000001});
    EXPECT_FALSE(QelList_QelTime_areEqual(a.list, b.list));
    EXPECT_TRUE(QelList_QelTime_isLessThan(a.list, b.list));
    // NaN is not equal to itself, so two lists that each hold one NaN are not equal either.
    Times nan1(QelListCreate_QelTime(), {NAN}), nan2(QelListCreate_QelTime(), {NAN});
    EXPECT_FALSE(QelList_QelTime_areEqual(nan1.list, nan2.list));
}

TEST(TimeList, JsonAndSummary)
{
    // A number inside a string is accepted, while null and "x" turn into 0 and keep their places.
    // Whole numbers are written back with ".0".
    Times read(QelList_QelTime_makeFromString(R"([1.5, "2.5", null, "x", -3])"));
    EXPECT_EQ(valuesOf(read.list), std::vector<QelTime>({1.5, 2.5, 0, 0, -3}));
    EXPECT_EQ(takeMalloc(QelList_QelTime_getString(read.list)), "[1.5,2.5,0.0,0.0,-3.0]");

    // Every time's summary is 22 bytes: twenty times pass the 400-byte budget at the
    // nineteenth, nineteen do not.
    std::string item = "<li>2001-01-01 00:00:00.00</li>", nineteen;
    for (int i = 0; i < 19; ++i)
        nineteen += item;
    Times times(QelListCreate_QelTime());
    for (int i = 0; i < 19; ++i)
        times.append(0);
    EXPECT_EQ(takeMalloc(QelList_QelTime_getSummary(times.list)),
              "List containing 19 items: <ul>" + nineteen + "</ul>");
    // Eighteen summaries make 396 bytes, still within 400, and the nineteenth makes 418. With
    // nineteen elements nothing is left out and there is no ellipsis; the twentieth is the first
    // to be replaced by one.
    times.append(0);
    EXPECT_EQ(takeMalloc(QelList_QelTime_getSummary(times.list)),
              "List containing 20 items: <ul>" + nineteen + "<li>\xE2\x80\xA6</li></ul>");
    Times unknown(QelListCreate_QelTime(), {NAN});
    EXPECT_EQ(takeMalloc(QelList_QelTime_getSummary(unknown.list)),
              "List containing 1 item: <ul><li>(unknown)</li></ul>");
}

TEST(TimeUnitList, SortsShortestFirstAndReadsOnlyKeys)
{
    Units units(QelListCreate_QelTimeUnit());
    // Appends the fourteen units by their enumeration numbers, 0 to 13. The expected string lists
    // fourteen keys, so none is lost or merged by the sort, and the Monday week precedes the
    // Sunday week.
    for (int unit = 0; unit <= 13; ++unit)
        units.append((QelTimeUnit)unit);
    QelListSort_QelTimeUnit(units.list);
    EXPECT_EQ(takeMalloc(QelList_QelTimeUnit_getString(units.list)),
              R"(["second","minute","quarter-hour","half-hour","hour","day","week-monday","week-sunday",)"
              R"("month","quarter","year","decade","century","millennium"])");

    // The raw string needs its own delimiter x because the display text inside contains a
    // parenthesis followed by a quote, which would otherwise end it.
    Units read(QelList_QelTimeUnit_makeFromString(R"x(["week-sunday", "Week (Monday–Sunday)", 13, "day", "day"])x"));
    // Neither the display text nor the number 13 is read as a key, so both become the default,
    // millennium.
    EXPECT_EQ(takeMalloc(QelList_QelTimeUnit_getString(read.list)),
              R"(["week-sunday","millennium","millennium","day","day"])");
    // The second millennium and the second day are dropped, leaving three elements in the order of
    // their first appearance.
    Units unique(QelListRemoveDuplicates_QelTimeUnit(read.list));
    EXPECT_EQ(takeMalloc(QelList_QelTimeUnit_getSummary(unique.list)),
              "List containing 3 items: <ul><li>Week (Sunday\u2013Saturday)</li><li>Millennium</li><li>Day</li></ul>");

    EXPECT_EQ(QelListGetValue_QelTimeUnit(nullptr, 1), QelTimeUnit_Millennium);
    Units grown(QelListCreate_QelTimeUnit());
    // Growing to index 2 fills slot 1 with millennium, the same value that reading from a NULL
    // list gives.
    QelListSetValue_QelTimeUnit(grown.list, QelTimeUnit_Second, 2, true);
    EXPECT_EQ(takeMalloc(QelList_QelTimeUnit_getString(grown.list)), R"(["millennium","second"])");
}

TEST(TimeListNames, LookupsByNameFindTheExportedFunctions)
{
    // Besides the list functions, these names cover the element types' own functions and the
    // module details of both lists.
    for (const char *name :
         {"QelListGetCount_QelTime", "QelListGetValue_QelTime", "QelListSort_QelTime", "QelList_QelTime_isLessThan",
          "QelListGetCount_QelTimeUnit", "QelListGetValue_QelTimeUnit", "QelListRemoveDuplicates_QelTimeUnit",
          "QelList_QelTimeUnit_areEqual", "QelList_QelTime__moduleDetails", "QelList_QelTimeUnit__moduleDetails",
          "QelTime_getJson", "QelTime_getSummary", "QelTime_areEqual", "QelTime__moduleDetails", "QelUnixTimeOffset",
          "QelTimeUnit_getAllowedValues", "QelTimeUnit_getJson", "QelTimeUnit_getSummary", "QelTimeUnit_isLessThan",
          "QelTime_round", "QelTime_formatWithLocale", "QelTime_makeFromUnknownFormat"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}
