/*
 * Checks the behaviour that lists share, mainly through lists of reals: index rules, growth,
 * insertion and removal, copies and subsets, ordering, comparison, text forms and lifetime. Reals
 * owns a list for a scope, while take() consumes a list returned by a call: it copies the values
 * out and lets the list be destroyed. The table-driven tests build a fresh list for each case, so
 * cases don't affect one another. The summary's byte limit needs elements of exact sizes, so one
 * test instantiates the list template itself with an element type made for that purpose.
 */
#include "type/list/QelList.hh"
#include "type/list/QelList_QelBoolean.h"
#include "type/list/QelList_QelInteger.h"
#include "type/list/QelList_QelReal.h"
#include "platform/QelLog.hh"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

using qel::testing::takeJson;
using qel::testing::takeMalloc;

namespace {

// A list the test holds a reference to, released at the end of the scope.
struct Reals {
    QelList_QelReal list;
    explicit Reals(std::vector<QelReal> values = {}) : list(QelListCreate_QelReal())
    {
        // A new list has a reference count of 0; this takes the first reference, which the
        // destructor gives back.
        QelRetain(list);
        for (QelReal v : values)
            QelListAppendValue_QelReal(list, v);
    }
    ~Reals() { QelRelease(list); }
    // Collects the elements one at a time through the 1-based getter, while valuesOf() below reads
    // the storage directly. Between them the tests cover both ways of access.
    std::vector<QelReal> values() const
    {
        std::vector<QelReal> v;
        for (uint64_t i = 1; i <= QelListGetCount_QelReal(list); ++i)
            v.push_back(QelListGetValue_QelReal(list, i));
        return v;
    }
};

std::vector<QelReal> valuesOf(QelList_QelReal list)
{
    // An empty list gives a NULL data pointer and a count of 0, so both ends of the range are NULL
    // and the vector is empty.
    std::vector<QelReal> v(QelListGetData_QelReal(list), QelListGetData_QelReal(list) + QelListGetCount_QelReal(list));
    return v;
}

// The elements of a new list, which is then disposed of; isNull for NULL.
struct Taken {
    // Kept apart from the values because NULL and an empty list are different results: a subset
    // without elements is NULL, whereas a copy of an empty list is an empty list.
    bool isNull;
    std::vector<QelReal> values;
};
Taken take(QelList_QelReal list)
{
    if (!list)
        return {true, {}};
    // The retain lifts the count from 0 to 1 so that the release can bring it back to 0 and
    // destroy the list. The values have to be copied in between, and the list must not be used
    // after the call.
    QelRetain(list);
    Taken t{false, valuesOf(list)};
    QelRelease(list);
    return t;
}

using V = std::vector<QelReal>;

}  // namespace

TEST(List, NullAndEmptyListsReadAsEmpty)
{
    EXPECT_EQ(QelListGetCount_QelReal(nullptr), 0u);
    EXPECT_EQ(QelListGetValue_QelReal(nullptr, 1), 0.0);
    EXPECT_EQ(QelListGetData_QelReal(nullptr), nullptr);
    Reals empty;
    EXPECT_EQ(QelListGetValue_QelReal(empty.list, 1), 0.0);
    // An empty list has no storage to point to, so callers have to go by the count and not assume
    // a valid pointer.
    EXPECT_EQ(QelListGetData_QelReal(empty.list), nullptr);
    EXPECT_EQ(qel::heap::referenceCount(empty.list), 1);

    // Changing operations ignore NULL; making operations give NULL for it.
    QelListAppendValue_QelReal(nullptr, 1);
    QelListPrependValue_QelReal(nullptr, 1);
    QelListInsertValue_QelReal(nullptr, 1, 1);
    QelListSetValue_QelReal(nullptr, 1, 1, true);
    QelListExchangeValues_QelReal(nullptr, 1, 2);
    QelListRemoveFirstValue_QelReal(nullptr);
    QelListRemoveLastValue_QelReal(nullptr);
    QelListRemoveValue_QelReal(nullptr, 1);
    QelListRemoveAll_QelReal(nullptr);
    QelListSort_QelReal(nullptr);
    QelListShuffle_QelReal(nullptr, 1);
    QelListReverse_QelReal(nullptr);
    EXPECT_EQ(QelListCopy_QelReal(nullptr), nullptr);
    EXPECT_EQ(QelListSubset_QelReal(nullptr, 1, 1), nullptr);
    EXPECT_EQ(QelListRemoveDuplicates_QelReal(nullptr), nullptr);
    // For these two operations an empty source counts like NULL: there would be no elements in the
    // result, so no list is made.
    EXPECT_EQ(QelListSubset_QelReal(empty.list, 1, 1), nullptr);
    EXPECT_EQ(QelListRemoveDuplicates_QelReal(empty.list), nullptr);
    // Removing from, or exchanging within, an empty list does nothing. A count that went below 0
    // here would wrap to a huge unsigned number.
    QelListRemoveFirstValue_QelReal(empty.list);
    QelListRemoveLastValue_QelReal(empty.list);
    QelListRemoveAll_QelReal(empty.list);
    QelListExchangeValues_QelReal(empty.list, 1, 2);
    EXPECT_EQ(QelListGetCount_QelReal(empty.list), 0u);
}

TEST(List, GetValueClampsTheIndex)
{
    Reals l({10, 20, 30});
    struct {
        // Indexes start at 1. Both 0 and 1 give the first element, and anything beyond 3 gives the
        // last, up to the largest 64-bit value.
        uint64_t index;
        QelReal expected;
    } cases[] = {{0, 10}, {1, 10}, {2, 20}, {3, 30}, {4, 30}, {99, 30}, {UINT64_MAX, 30}};
    for (auto &c : cases)
        EXPECT_EQ(QelListGetValue_QelReal(l.list, c.index), c.expected) << c.index;
}

TEST(List, SetValueReplacesOrGrows)
{
    // The value set is always 7. Without expand, an index beyond the end is clamped, so 7 on three
    // elements replaces the 30. With expand the list grows to seven elements and slots 4 to 6
    // become 0. An empty list without expand has no element to replace and stays empty. Index 0
    // counts as 1.
    struct {
        V start;
        uint64_t index;
        bool expand;
        V expected;
    } cases[] = {
        {{}, 4, false, {}},
        {{}, 4, true, {0, 0, 0, 7}},
        {{}, 0, true, {7}},
        {{10, 20, 30}, 7, false, {10, 20, 7}},
        {{10, 20, 30}, 7, true, {10, 20, 30, 0, 0, 0, 7}},
        {{10, 20, 30}, 0, false, {7, 20, 30}},
        {{10, 20, 30}, 2, true, {10, 7, 30}},
        {{10, 20, 30}, 4, true, {10, 20, 30, 7}},
    };
    for (auto &c : cases) {
        Reals l(c.start);
        QelListSetValue_QelReal(l.list, 7, c.index, c.expand);
        EXPECT_EQ(l.values(), c.expected) << c.index << (c.expand ? " expand" : "");
    }
}

TEST(List, GrowthBeyondWhatAListCanHoldIsANoOpWithALogLine)
{
    // Collects the log lines written from here on, so that the test can count them and check which
    // source they name.
    qel::log::Capture capture;
    Reals l({1, 2});
    QelListSetValue_QelReal(l.list, 7, UINT64_MAX, true);
    // Even at four bytes an element, 2^62 elements would take 2^64 bytes, which a 64-bit size
    // can't hold and would wrap to 0. The limit has to be checked before the size is multiplied
    // out.
    QelListSetValue_QelReal(l.list, 7, 1ull << 62, true);
    EXPECT_EQ(l.values(), V({1, 2}));
    EXPECT_EQ(capture.lines().size(), 2u);
    for (auto &line : capture.lines())
        EXPECT_EQ(line.file, "QelList_QelReal");

    // Clears the two lines from the failed growth, so that the count of 1 below belongs to the
    // creation alone.
    capture.clear();
    QelList_QelReal huge = QelListCreateWithCount_QelReal(1ull << 62, 1);
    EXPECT_EQ(QelListGetCount_QelReal(huge), 0u);
    EXPECT_EQ(capture.lines().size(), 1u);
    QelRetain(huge);
    QelRelease(huge);
}

TEST(List, CreateWithCountFillsWithTheValue)
{
    Taken t = take(QelListCreateWithCount_QelReal(3, 2.5));
    EXPECT_EQ(t.values, V({2.5, 2.5, 2.5}));
    // A count of 0 gives an empty list and not NULL, which is why isNull is checked along with the
    // values.
    t = take(QelListCreateWithCount_QelReal(0, 2.5));
    EXPECT_FALSE(t.isNull);
    EXPECT_TRUE(t.values.empty());
}

TEST(List, InsertPrependAppend)
{
    // The value 9 goes in front of the element at the index: at 3, {1, 2, 3} becomes {1, 2, 9, 3}.
    // Index 0 acts like 1, and an index past the end appends. UINT64_MAX is there because adding 1
    // to it would wrap to 0.
    struct {
        V start;
        uint64_t index;
        V expected;
    } cases[] = {
        {{1, 2, 3}, 0, {9, 1, 2, 3}}, {{1, 2, 3}, 1, {9, 1, 2, 3}},  {{1, 2, 3}, 3, {1, 2, 9, 3}},
        {{1, 2, 3}, 4, {1, 2, 3, 9}}, {{1, 2, 3}, 40, {1, 2, 3, 9}}, {{}, 5, {9}},
        {{1, 2, 3}, UINT64_MAX, {1, 2, 3, 9}},
    };
    for (auto &c : cases) {
        Reals l(c.start);
        QelListInsertValue_QelReal(l.list, 9, c.index);
        EXPECT_EQ(l.values(), c.expected) << c.index;
    }
    Reals l({2});
    QelListPrependValue_QelReal(l.list, 1);
    QelListAppendValue_QelReal(l.list, 3);
    EXPECT_EQ(l.values(), V({1, 2, 3}));
    // Many appends keep the elements contiguous and in order.
    Reals many;
    // A thousand appends force the storage to grow, and the raw reads below then show that the
    // earlier elements came through.
    for (int i = 0; i < 1000; ++i)
        QelListAppendValue_QelReal(many.list, i);
    ASSERT_EQ(QelListGetCount_QelReal(many.list), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(QelListGetData_QelReal(many.list)[i], i);
}

TEST(List, ExchangeAndRemove)
{
    Reals l({1, 2, 3});
    // Exchanging clamps both indexes, so 0 and 99 mean the first and the last element.
    QelListExchangeValues_QelReal(l.list, 0, 99);
    EXPECT_EQ(l.values(), V({3, 2, 1}));
    QelListExchangeValues_QelReal(l.list, 2, 2);
    EXPECT_EQ(l.values(), V({3, 2, 1}));

    // Unlike reading, setting and exchanging, removal ignores an index outside 1 to 3. Clamping
    // would delete an element the caller did not name.
    struct {
        uint64_t index;
        V expected;
    } removals[] = {{0, {1, 2, 3}}, {4, {1, 2, 3}}, {2, {1, 3}}, {1, {2, 3}}, {3, {1, 2}}};
    for (auto &c : removals) {
        Reals r({1, 2, 3});
        QelListRemoveValue_QelReal(r.list, c.index);
        EXPECT_EQ(r.values(), c.expected) << c.index;
    }
    Reals r({1, 2, 3});
    QelListRemoveFirstValue_QelReal(r.list);
    EXPECT_EQ(r.values(), V({2, 3}));
    QelListRemoveLastValue_QelReal(r.list);
    EXPECT_EQ(r.values(), V({2}));
    QelListAppendValue_QelReal(r.list, 5);
    QelListRemoveAll_QelReal(r.list);
    EXPECT_EQ(QelListGetCount_QelReal(r.list), 0u);
    QelListAppendValue_QelReal(r.list, 6);  // the emptied list stays usable
    EXPECT_EQ(r.values(), V({6}));
}

TEST(List, CopyIsIndependent)
{
    Reals l({1, 2});
    Taken t = take(QelListCopy_QelReal(l.list));
    EXPECT_EQ(t.values, V({1, 2}));
    Reals empty;
    t = take(QelListCopy_QelReal(empty.list));
    EXPECT_FALSE(t.isNull);
    EXPECT_TRUE(t.values.empty());

    QelList_QelReal copy = QelListCopy_QelReal(l.list);
    // Copies come back without a reference. The caller has to retain one to keep it, and the
    // matching release frees it.
    EXPECT_EQ(qel::heap::referenceCount(copy), 0);
    QelRetain(copy);
    // Changing the copy must not reach the original, whose values are checked while both lists
    // still exist.
    QelListSetValue_QelReal(copy, 9, 1, false);
    EXPECT_EQ(l.values(), V({1, 2}));
    QelRelease(copy);
}

TEST(List, SubsetWindows)
{
    Reals l({1, 2, 3, 4, 5});
    struct {
        // The window covers positions start to start + length - 1, and only the part within 1 to 5
        // is returned. Start 0 with length 3 covers 0, 1 and 2 and gives {1, 2}; start -1 with
        // length 3 gives {1}; start -1 with length 2 ends at 0 and gives NULL. The extreme values
        // need care because 3 + INT64_MAX overflows a signed 64-bit integer, yet has to give
        // everything from 3 on.
        int64_t start, length;
        bool isNull;
        V expected;
    } cases[] = {
        {2, 3, false, {2, 3, 4}},
        {0, 3, false, {1, 2}},
        {-1, 3, false, {1}},
        {-1, 2, true, {}},
        {4, 10, false, {4, 5}},
        {6, 1, true, {}},
        {2, 0, true, {}},
        {2, -3, true, {}},
        {1, INT64_MAX, false, {1, 2, 3, 4, 5}},
        {INT64_MAX, INT64_MAX, true, {}},
        {INT64_MIN, INT64_MAX, true, {}},
        {INT64_MIN, INT64_MIN, true, {}},
        {3, INT64_MAX, false, {3, 4, 5}},
    };
    for (auto &c : cases) {
        Taken t = take(QelListSubset_QelReal(l.list, c.start, c.length));
        EXPECT_EQ(t.isNull, c.isNull) << c.start << " " << c.length;
        EXPECT_EQ(t.values, c.expected) << c.start << " " << c.length;
    }
}

TEST(List, ReverseAndSort)
{
    // With an odd count the middle element stays where it is; with an even count every element
    // moves.
    Reals odd({1, 2, 3});
    QelListReverse_QelReal(odd.list);
    EXPECT_EQ(odd.values(), V({3, 2, 1}));
    Reals even({1, 2, 3, 4});
    QelListReverse_QelReal(even.list);
    EXPECT_EQ(even.values(), V({4, 3, 2, 1}));

    Reals unsorted({3, 1, 2});
    QelListSort_QelReal(unsorted.list);
    EXPECT_EQ(unsorted.values(), V({1, 2, 3}));
    Reals one({5});
    QelListSort_QelReal(one.list);
    EXPECT_EQ(one.values(), V({5}));

    // NaN breaks the order's strictness; the sort still keeps every element.
    Reals withNaN;
    // Each i divisible by 3 gives NaN, that is 0, 3 and so on up to 198, which makes the 67
    // counted below. The other values run downwards, so the sort has real work to do.
    for (int i = 0; i < 200; ++i)
        QelListAppendValue_QelReal(withNaN.list, i % 3 ? (QelReal)(200 - i) : NAN);
    QelListSort_QelReal(withNaN.list);
    ASSERT_EQ(QelListGetCount_QelReal(withNaN.list), 200u);
    int nans = 0;
    for (QelReal v : withNaN.values())
        nans += isnan(v);
    EXPECT_EQ(nans, 67);
}

TEST(List, ShuffleAmounts)
{
    V start{1, 2, 3, 4, 5};
    // Zero, negative and NaN amounts must leave the order untouched. NaN is worth its own case
    // because every ordered comparison with it is false.
    for (double amount : {0.0, -1.0, (double)NAN}) {
        Reals l(start);
        QelListShuffle_QelReal(l.list, amount);
        EXPECT_EQ(l.values(), start) << amount;
    }
    Reals one({7});
    QelListShuffle_QelReal(one.list, 1);
    EXPECT_EQ(one.values(), V({7}));

    // Partial and full shuffles (amounts above 1 count as 1) only move elements.
    for (double amount : {0.5, 1.0, 5.0}) {
        Reals l(start);
        QelListShuffle_QelReal(l.list, amount);
        V shuffled = l.values();
        // The outcome is random, so only the contents can be checked: once sorted, the shuffled
        // values must be the starting ones again, with none lost or doubled.
        std::sort(shuffled.begin(), shuffled.end());
        EXPECT_EQ(shuffled, start) << amount;
    }
    // A full shuffle reaches every arrangement's first element.
    std::vector<int> firsts(6, 0);
    // Each round starts from the same order and counts which value lands first; slot 0 of the
    // counters stays unused. If the five values are equally likely, the chance that a given one
    // never comes first in 300 rounds is 0.8^300, about 10^-29, so a failure is not bad luck.
    for (int i = 0; i < 300; ++i) {
        Reals l(start);
        QelListShuffle_QelReal(l.list, 1);
        firsts[(int)QelListGetValue_QelReal(l.list, 1)]++;
    }
    for (int v = 1; v <= 5; ++v)
        EXPECT_GT(firsts[v], 0) << v;
}

TEST(List, RemoveDuplicatesUsesTheTolerantEquality)
{
    // In the second case 0.000008 is dropped as equal to 0. Then 0.000016 is compared with the
    // kept 0, not with the dropped value it is just as close to as 0 was, and so it stays.
    struct {
        V values;
        V expected;
    } cases[] = {
        {{1, 2, 1, 3, 2}, {1, 2, 3}},
        {{0, 0.000008, 0.000016}, {0, 0.000016}},
        {{5}, {5}},
    };
    for (auto &c : cases) {
        Reals l(c.values);
        EXPECT_EQ(take(QelListRemoveDuplicates_QelReal(l.list)).values, c.expected);
        // Duplicate removal builds a new list; the source keeps all its elements.
        EXPECT_EQ(l.values(), c.values);
    }
    // NaN equals nothing, itself included, so both elements remain.
    Reals nans({NAN, NAN});
    EXPECT_EQ(take(QelListRemoveDuplicates_QelReal(nans.list)).values.size(), 2u);
}

TEST(List, ListComparison)
{
    Reals empty, one({1}), nearlyOne({1.000001}), oneTwo({1, 2}), oneThree({1, 3}), five({5});
    EXPECT_TRUE(QelList_QelReal_areEqual(nullptr, nullptr));
    EXPECT_FALSE(QelList_QelReal_areEqual(nullptr, empty.list));
    EXPECT_TRUE(QelList_QelReal_areEqual(one.list, nearlyOne.list));
    EXPECT_FALSE(QelList_QelReal_areEqual(oneTwo.list, one.list));
    EXPECT_FALSE(QelList_QelReal_areEqual(oneTwo.list, oneThree.list));

    // NULL sorts before an empty list and is not equal to it, though both read as having no
    // elements.
    EXPECT_TRUE(QelList_QelReal_isLessThan(nullptr, empty.list));
    EXPECT_FALSE(QelList_QelReal_isLessThan(empty.list, nullptr));
    EXPECT_FALSE(QelList_QelReal_isLessThan(nullptr, nullptr));
    // Length is compared before the elements: {5} is less than {1, 2} although 5 is greater than
    // 1.
    EXPECT_TRUE(QelList_QelReal_isLessThan(five.list, oneTwo.list));
    EXPECT_TRUE(QelList_QelReal_isLessThan(oneTwo.list, oneThree.list));
    EXPECT_FALSE(QelList_QelReal_isLessThan(oneThree.list, oneTwo.list));
    // The order is exact while equality is tolerant. So 1 is less than 1.000001 here, even though
    // areEqual above accepts the same two lists as equal.
    EXPECT_TRUE(QelList_QelReal_isLessThan(one.list, nearlyOne.list));
    EXPECT_FALSE(QelList_QelReal_isLessThan(oneTwo.list, oneTwo.list));
}

TEST(List, JsonAndTextForms)
{
    // Input that is missing, malformed or not a JSON array gives an empty list, never NULL, so the
    // result can be used without a check.
    for (const char *notAnArray : {(const char *)nullptr, "", "not json", "{\"a\":1}", "3", "null", "\"x\""}) {
        QelList_QelReal l = QelList_QelReal_makeFromString(notAnArray);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(QelListGetCount_QelReal(l), 0u);
        // The list starts at 0 references, so this pair is what destroys it.
        QelRetain(l);
        QelRelease(l);
    }
    QelList_QelReal made = QelList_QelReal_makeFromJson(nullptr);
    ASSERT_NE(made, nullptr);
    take(made);

    // Only the count is checked here, because the NaN read from "nan" would make a comparison of
    // the values fail.
    EXPECT_EQ(take(QelList_QelReal_makeFromString(R"([1, 2.5, "3", "nan", null, [4]])")).values.size(), 6u);
    Taken t = take(QelList_QelReal_makeFromString(R"([1, 2.5, "3", "x", null, [4]])"));
    // A number in a string is read, while "x", null and the nested array each become 0. Unreadable
    // elements keep their places, so the later ones don't shift.
    EXPECT_EQ(t.values, V({1, 2.5, 3, 0, 0, 0}));

    EXPECT_EQ(takeJson(QelList_QelReal_getJson(nullptr)), "[]");
    EXPECT_EQ(takeMalloc(QelList_QelReal_getString(nullptr)), "[]");
    Reals l({1, 2.5, NAN, -INFINITY});
    // JSON has no numbers for NaN and infinity, so they are written as strings.
    EXPECT_EQ(takeMalloc(QelList_QelReal_getString(l.list)), R"([1.0,2.5,"nan","-inf"])");
}

TEST(List, Summaries)
{
    EXPECT_EQ(takeMalloc(QelList_QelReal_getSummary(nullptr)), "(empty list)");
    Reals empty;
    EXPECT_EQ(takeMalloc(QelList_QelReal_getSummary(empty.list)), "(empty list)");
    Reals two({1, 2.5});
    EXPECT_EQ(takeMalloc(QelList_QelReal_getSummary(two.list)),
              "List containing 2 items: <ul><li>1</li><li>2.5</li></ul>");
    Reals one({7});
    EXPECT_EQ(takeMalloc(QelList_QelReal_getSummary(one.list)), "List containing 1 item: <ul><li>7</li></ul>");

    std::string twenty;
    Reals many;
    // The numbers 1 to 20 add up to only 31 bytes of summary, far below the byte limit. What ends
    // the listing here is the limit of twenty items.
    for (int i = 1; i <= 25; ++i) {
        QelListAppendValue_QelReal(many.list, i);
        if (i <= 20)
            twenty += "<li>" + std::to_string(i) + "</li>";
    }
    EXPECT_EQ(takeMalloc(QelList_QelReal_getSummary(many.list)),
              "List containing 25 items: <ul>" + twenty + "<li>\xE2\x80\xA6</li></ul>");
    // Each removal at 21 moves the next element into that place, so five of them take away 21 to
    // 25. Exactly twenty are left and the ellipsis has to go.
    QelListRemoveValue_QelReal(many.list, 21);
    QelListRemoveValue_QelReal(many.list, 21);
    QelListRemoveValue_QelReal(many.list, 21);
    QelListRemoveValue_QelReal(many.list, 21);
    QelListRemoveValue_QelReal(many.list, 21);
    EXPECT_EQ(takeMalloc(QelList_QelReal_getSummary(many.list)), "List containing 20 items: <ul>" + twenty + "</ul>");
}

namespace {

// An element whose summary is `value` bytes: spaces for negative values, 'x' otherwise.
QelInteger sizedFromJson(json_object *json) { return QelInteger_makeFromJson(json); }
json_object *sizedGetJson(QelInteger value) { return QelInteger_getJson(value); }
char *sizedSummary(QelInteger value)
{
    // The sign only selects the character and the absolute value the length: -3 gives three
    // spaces, and 0 an empty string. strdup allocates with malloc, as takeMalloc() expects of the
    // strings it is given.
    return strdup(std::string((size_t)llabs(value), value < 0 ? ' ' : 'x').c_str());
}
// Combines the three functions above into the protocol that the list template uses for its
// elements. They are plain integers without reference counts, hence isHeap is false.
struct SizedTraits : qel::list::ElementProtocol<QelInteger, sizedFromJson, sizedGetJson, sizedSummary> {
    static constexpr bool isHeap = false;
};
// The template takes these names from its handle type, so a handle for a new list type has to
// define them as well.
struct SizedHandle : qel::list::Record<QelInteger> {
    static constexpr const char *sourceName = "SizedList";
    static constexpr const char *createName = "create";
    static constexpr const char *createWithCountName = "createWithCount";
    static constexpr const char *copyName = "copy";
    static constexpr const char *subsetName = "subset";
    static constexpr const char *removeDuplicatesName = "removeDuplicates";
};
using Sized = qel::list::List<SizedTraits, SizedHandle>;

// Builds a list with one element for each requested size, takes its summary and destroys the list
// before returning.
std::string sizedSummaryOf(std::vector<QelInteger> sizes)
{
    SizedHandle *list = Sized::create();
    QelRetain(list);
    for (QelInteger s : sizes)
        Sized::appendValue(list, s);
    std::string summary = takeMalloc(Sized::getSummary(list));
    QelRelease(list);
    return summary;
}

}  // namespace

TEST(List, SummaryStopsAfterTheItemThatPassesFourHundredBytes)
{
    // In the last case the sizes add up to 3 + 0 + 398 = 401. The blanks' own bytes are what carry
    // the total past 400: with 398 alone, the final item would still have been shown.
    std::string x300(300, 'x'), x150(150, 'x'), x100(100, 'x');
    // 300 + 150 passes 400 only after the second item: the third is left out.
    EXPECT_EQ(sizedSummaryOf({300, 150, 1}),
              "List containing 3 items: <ul><li>" + x300 + "</li><li>" + x150 + "</li><li>\xE2\x80\xA6</li></ul>");
    // Exactly 400 still lets the next item in.
    EXPECT_EQ(sizedSummaryOf({300, 100, 1}),
              "List containing 3 items: <ul><li>" + x300 + "</li><li>" + x100 + "</li><li>x</li></ul>");
    // Blank summaries are shown as a non-breaking space and still count their bytes.
    EXPECT_EQ(sizedSummaryOf({-3, 0, 398, 1}),
              "List containing 4 items: <ul><li>&nbsp;</li><li>&nbsp;</li><li>" + std::string(398, 'x') +
                  "</li><li>\xE2\x80\xA6</li></ul>");
}

TEST(List, BooleanAndIntegerElements)
{
    QelList_QelBoolean booleans = QelList_QelBoolean_makeFromString("[true, false, true]");
    QelRetain(booleans);
    // False sorts before true.
    QelListSort_QelBoolean(booleans);
    EXPECT_EQ(takeMalloc(QelList_QelBoolean_getString(booleans)), "[false,true,true]");
    EXPECT_EQ(takeMalloc(QelList_QelBoolean_getSummary(booleans)),
              "List containing 3 items: <ul><li>false</li><li>true</li><li>true</li></ul>");
    QelListAppendValue_QelBoolean(booleans, 2);  // stored as handed in
    // The element comes back as 2 and is not reduced to true or false.
    EXPECT_EQ(QelListGetValue_QelBoolean(booleans, 4), 2u);
    QelRelease(booleans);

    QelList_QelBoolean mixed = QelList_QelBoolean_makeFromString("[false, true, false, true]");
    // Works on a list nobody has retained yet. The source keeps its count of 0 and stays valid, so
    // both can be retained afterwards.
    QelList_QelBoolean unique = QelListRemoveDuplicates_QelBoolean(mixed);
    QelRetain(mixed);
    QelRetain(unique);
    EXPECT_EQ(takeMalloc(QelList_QelBoolean_getString(unique)), "[false,true]");
    QelRelease(unique);
    QelRelease(mixed);

    QelList_QelInteger integers = QelList_QelInteger_makeFromString("[3, -1, 2]");
    QelList_QelInteger nine = QelList_QelInteger_makeFromString("[9]");
    QelList_QelInteger zeros = QelList_QelInteger_makeFromString("[0, 0]");
    for (auto l : {integers, nine, zeros})
        QelRetain(l);
    QelListSort_QelInteger(integers);
    EXPECT_EQ(takeMalloc(QelList_QelInteger_getString(integers)), "[-1,2,3]");
    // As with reals, the shorter list is less, although 9 is greater than 0.
    EXPECT_TRUE(QelList_QelInteger_isLessThan(nine, zeros));
    EXPECT_FALSE(QelList_QelInteger_areEqual(nine, zeros));
    EXPECT_EQ(QelListGetValue_QelInteger(nullptr, 1), 0);
    for (auto l : {integers, nine, zeros})
        QelRelease(l);
}

TEST(List, DestroyRunsAtTheLastRelease)
{
    // The number of live heap objects before the test. Comparing against it shows that the list
    // was really freed, whatever else is alive in the process.
    size_t before = qel::heap::liveCount();
    QelList_QelReal l = QelListCreate_QelReal();
    QelList_QelReal_retain(l);
    QelList_QelReal_retain(l);
    // Two retains and one release leave a count of 1, so the list must still exist. Only the next
    // release destroys it.
    QelList_QelReal_release(l);
    EXPECT_EQ(qel::heap::referenceCount(l), 1);
    QelList_QelReal_release(l);
    EXPECT_EQ(qel::heap::liveCount(), before);
    // Both calls have to accept NULL and do nothing.
    QelList_QelReal_retain(nullptr);
    QelList_QelReal_release(nullptr);
}
