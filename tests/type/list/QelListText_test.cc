/*
 * Checks how lists of heap-allocated texts count references, and how lists of texts and of text
 * cases sort, read, write and summarise their elements. Held keeps one text alive under a
 * reference of its own, so that the references taken by lists can be counted from outside while
 * Texts objects create and destroy lists around it. A new list starts without a reference, so
 * Texts retains it at once and its destructor's release destroys it, which in turn releases the
 * elements. Expected counts therefore depend on the scopes in each test: closing a block is often
 * the step being tested.
 */
#include "type/list/QelList_QelReal.h"
#include "type/list/QelList_QelText.h"
#include "type/list/QelList_QelTextCase.h"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

using qel::heap::referenceCount;
using qel::testing::takeMalloc;

namespace {

// A registered text the test holds a reference to, for watching the list's references.
struct Held {
    QelText text;
    // The text is retained before any list sees it, so its count stays at 1 or more and can still
    // be read after the last list has let go of it.
    explicit Held(const char *bytes) : text(QelText_make(bytes)) { QelRetain(text); }
    ~Held() { QelRelease(text); }
    // References other than the test's own.
    long listReferences() const { return referenceCount(text) - 1; }
};

struct Texts {
    QelList_QelText list;
    Texts() : list(QelListCreate_QelText()) { QelRetain(list); }
    // Takes over a list just returned by a copy, subset, duplicate removal or parse. Such a list
    // has no owner yet, and this reference is what later frees it.
    explicit Texts(QelList_QelText made) : list(made) { QelRetain(list); }
    ~Texts() { QelRelease(list); }
    uint64_t count() const { return QelListGetCount_QelText(list); }
};

// Reads through the 1-based getter. NULL elements become "<NULL>" because a std::string can't be
// built from a null pointer.
std::vector<std::string> contents(QelList_QelText list)
{
    std::vector<std::string> v;
    for (uint64_t i = 1; i <= QelListGetCount_QelText(list); ++i) {
        QelText t = QelListGetValue_QelText(list, i);
        v.push_back(t ? t : "<NULL>");
    }
    return v;
}

using S = std::vector<std::string>;

}  // namespace

TEST(TextList, ElementsHoldOneReferenceOfTheList)
{
    Held a("a");
    {
        Texts l;
        QelListAppendValue_QelText(l.list, a.text);
        EXPECT_EQ(a.listReferences(), 1);
        {
            // The copy shares the text instead of duplicating its bytes, so the same pointer now
            // has two list references, and the copy's destruction at the end of the block takes
            // one back.
            Texts copy(QelListCopy_QelText(l.list));
            EXPECT_EQ(a.listReferences(), 2);
        }
        EXPECT_EQ(a.listReferences(), 1);
        // Reading, exchanging, reversing, sorting and shuffling take no reference.
        QelListAppendValue_QelText(l.list, "b");
        QelListGetValue_QelText(l.list, 1);
        QelListGetData_QelText(l.list);
        // The order goes from a, b to b, a here and back to a, b with the reverse. The shuffle
        // then leaves it unknown, which is why the position of a is looked up by pointer further
        // down.
        QelListExchangeValues_QelText(l.list, 1, 2);
        QelListReverse_QelText(l.list);
        QelListSort_QelText(l.list);
        QelListShuffle_QelText(l.list, 1);
        EXPECT_EQ(a.listReferences(), 1);
        // Setting an element to itself keeps it alive.
        uint64_t at = QelListGetValue_QelText(l.list, 1) == a.text ? 1 : 2;
        // The incoming text is retained and the outgoing one released. Here both are the same
        // text, so the count has to end where it began, at 1.
        QelListSetValue_QelText(l.list, a.text, at, false);
        EXPECT_EQ(a.listReferences(), 1);
    }
    // Destroying the list gives its reference back.
    EXPECT_EQ(a.listReferences(), 0);
}

TEST(TextList, EveryRemovalPathGivesTheReferenceBack)
{
    using Remove = void (*)(QelList_QelText);
    // Captureless lambdas convert to this plain function pointer, which gives removal functions
    // with different parameters one common shape.
    struct {
        const char *name;
        Remove remove;
    } paths[] = {
        {"first", [](QelList_QelText l) { QelListRemoveFirstValue_QelText(l); }},
        {"last", [](QelList_QelText l) { QelListRemoveLastValue_QelText(l); }},
        {"by index", [](QelList_QelText l) { QelListRemoveValue_QelText(l, 1); }},
        {"all", [](QelList_QelText l) { QelListRemoveAll_QelText(l); }},
        {"replaced", [](QelList_QelText l) { QelListSetValue_QelText(l, nullptr, 1, false); }},
    };
    for (auto &path : paths) {
        Held a("a");
        // The second list holds the same text throughout. It shows that a removal gives back one
        // reference, taking the count from 2 to 1, and leaves the other list's element usable.
        Texts l, other;
        QelListAppendValue_QelText(l.list, a.text);
        QelListAppendValue_QelText(other.list, a.text);
        EXPECT_EQ(a.listReferences(), 2) << path.name;
        path.remove(l.list);
        EXPECT_EQ(a.listReferences(), 1) << path.name;
        EXPECT_EQ(QelListGetValue_QelText(other.list, 1), a.text);
    }
    // Removing from the middle by index releases that element only.
    Held a("a"), b("b"), c("c");
    Texts l;
    for (QelText t : {a.text, b.text, c.text})
        QelListAppendValue_QelText(l.list, t);
    QelListRemoveValue_QelText(l.list, 2);
    EXPECT_EQ(contents(l.list), S({"a", "c"}));
    EXPECT_EQ(b.listReferences(), 0);
    EXPECT_EQ(a.listReferences(), 1);
    // Removal does not clamp its index as reading does. With two elements left, 0 and 3 are both
    // out of range and nothing is removed or released.
    QelListRemoveValue_QelText(l.list, 0);
    QelListRemoveValue_QelText(l.list, 3);
    EXPECT_EQ(a.listReferences(), 1);
}

TEST(TextList, InsertingRetainsAndNullListsRetainNothing)
{
    Held a("a");
    Texts l;
    // Index 5 on an empty list just appends, giving a. Prepending gives a, a, and setting index 4
    // then adds a NULL slot at 3, so three of the four slots hold a reference.
    QelListInsertValue_QelText(l.list, a.text, 5);
    QelListPrependValue_QelText(l.list, a.text);
    QelListSetValue_QelText(l.list, a.text, 4, true);  // grows with NULL slots between
    EXPECT_EQ(a.listReferences(), 3);
    EXPECT_EQ(contents(l.list), S({"a", "a", "<NULL>", "a"}));

    // With no list to release it later, a reference taken by one of these calls would never be
    // given back; the count has to stay at 3.
    QelListAppendValue_QelText(nullptr, a.text);
    QelListPrependValue_QelText(nullptr, a.text);
    QelListInsertValue_QelText(nullptr, a.text, 1);
    QelListSetValue_QelText(nullptr, a.text, 1, true);
    EXPECT_EQ(a.listReferences(), 3);

    // NULL is an element like any other.
    QelListAppendValue_QelText(l.list, nullptr);
    EXPECT_EQ(l.count(), 5u);
    EXPECT_EQ(QelListGetValue_QelText(l.list, 5), nullptr);
    EXPECT_EQ(QelListGetValue_QelText(nullptr, 1), nullptr);
    Texts empty;
    EXPECT_EQ(QelListGetValue_QelText(empty.list, 1), nullptr);
}

TEST(TextList, NewListsFromSubsetsAndDuplicateRemovalRetainTheirElements)
{
    Held a("a"), b("b");
    Texts l;
    // The casts give the braced list one element type, as a bare nullptr has a type of its own.
    for (QelText t : {a.text, b.text, a.text, (QelText) nullptr, (QelText) nullptr})
        QelListAppendValue_QelText(l.list, t);
    EXPECT_EQ(a.listReferences(), 2);
    {
        // The window of two elements starting at 1 is a, b. It adds one reference to each, so a
        // goes from 2 to 3 and b from 1 to 2.
        Texts subset(QelListSubset_QelText(l.list, 1, 2));
        EXPECT_EQ(contents(subset.list), S({"a", "b"}));
        EXPECT_EQ(a.listReferences(), 3);
        EXPECT_EQ(b.listReferences(), 2);
        // The first of equal elements is kept, and the two NULLs count as equal, so five elements
        // become three. The new list holds a once, raising its count from 3 to 4.
        Texts unique(QelListRemoveDuplicates_QelText(l.list));
        EXPECT_EQ(contents(unique.list), S({"a", "b", "<NULL>"}));
        EXPECT_EQ(a.listReferences(), 4);
    }
    EXPECT_EQ(a.listReferences(), 2);
    EXPECT_EQ(b.listReferences(), 1);

    // Canonically equivalent texts are duplicates.
    Texts forms(QelList_QelText_makeFromString("[\"\xC3\xA9\", \"e\xCC\x81\", \"E\"]"));
    // The first text is a single precomposed character, the second a plain e followed by a
    // combining accent. They differ in bytes but compare equal, and the form that came first
    // survives. The capital E is a different text.
    Texts unique(QelListRemoveDuplicates_QelText(forms.list));
    EXPECT_EQ(contents(unique.list), S({"\xC3\xA9", "E"}));
}

TEST(TextList, SortPutsNullLast)
{
    Texts l;
    // NULL is added first, so it can only end up last if the sort moves it.
    for (const char *t : {(const char *)nullptr, "b", "a"})
        QelListAppendValue_QelText(l.list, t ? QelText_make(t) : nullptr);
    QelListSort_QelText(l.list);
    EXPECT_EQ(contents(l.list), S({"a", "b", "<NULL>"}));

    // Both lists have two elements and share the first, so the second decides: "b" comes before
    // NULL, in line with the sort order.
    Texts ab(QelList_QelText_makeFromString(R"(["a", "b"])"));
    Texts abNull(QelList_QelText_makeFromString(R"(["a", null])"));
    EXPECT_TRUE(QelList_QelText_isLessThan(ab.list, abNull.list));
    EXPECT_FALSE(QelList_QelText_areEqual(ab.list, abNull.list));
    Texts ab2(QelList_QelText_makeFromString(R"(["a", "b"])"));
    EXPECT_TRUE(QelList_QelText_areEqual(ab.list, ab2.list));
}

TEST(TextList, JsonKeepsNullElements)
{
    // The number 3 is not turned into the text "3". It becomes a NULL element, as null does, and
    // both are written back as null.
    Texts l(QelList_QelText_makeFromString(R"(["a", null, 3, "b"])"));
    EXPECT_EQ(contents(l.list), S({"a", "<NULL>", "<NULL>", "b"}));
    // The list holds the only reference to the texts it made.
    EXPECT_EQ(referenceCount(QelListGetValue_QelText(l.list, 1)), 1);
    EXPECT_EQ(takeMalloc(QelList_QelText_getString(l.list)), R"(["a",null,null,"b"])");
}

TEST(TextList, SummaryLimitsByBytes)
{
    // A text's summary is its text inside <code></code>, 13 bytes more.
    std::string t287(287, 'x'), t137(137, 'y');
    Texts l;
    // The summaries are 287 + 13 = 300 and 137 + 13 = 150 bytes. The total of 450 exceeds 400 only
    // once the second is in, so both are shown and "z" gives way to the ellipsis.
    for (const std::string &t : {t287, t137, std::string("z")})
        QelListAppendValue_QelText(l.list, QelText_make(t.c_str()));
    EXPECT_EQ(takeMalloc(QelList_QelText_getSummary(l.list)),
              "List containing 3 items: <ul><li><code>" + t287 + "</code></li><li><code>" + t137 +
                  "</code></li><li>\xE2\x80\xA6</li></ul>");
    // A single long element passes the budget by itself.
    std::string long500(500, 'x');
    // 500 + 13 = 513 bytes exceed the budget at the first element. That element is still shown
    // whole, never cut, and the NULL after it becomes the ellipsis.
    Texts two;
    QelListAppendValue_QelText(two.list, QelText_make(long500.c_str()));
    QelListAppendValue_QelText(two.list, nullptr);
    EXPECT_EQ(takeMalloc(QelList_QelText_getSummary(two.list)),
              "List containing 2 items: <ul><li><code>" + long500 + "</code></li><li>\xE2\x80\xA6</li></ul>");
    Texts nulls(QelList_QelText_makeFromString("[null]"));
    EXPECT_EQ(takeMalloc(QelList_QelText_getSummary(nulls.list)),
              "List containing 1 item: <ul><li><code>&#0;</code></li></ul>");
}

TEST(TextCaseList, DefaultIsSentenceWhileGrownSlotsAreLower)
{
    QelList_QelTextCase l = QelListCreate_QelTextCase();
    QelRetain(l);
    // Reading from an empty or NULL list gives the type's default. The slots that growing adds are
    // filled with a different value, as the next string shows.
    EXPECT_EQ(QelListGetValue_QelTextCase(l, 1), QelTextCase_UppercaseFirstLetterSentence);
    EXPECT_EQ(QelListGetValue_QelTextCase(nullptr, 1), QelTextCase_UppercaseFirstLetterSentence);
    QelListSetValue_QelTextCase(l, QelTextCase_UppercaseAll, 3, true);
    EXPECT_EQ(takeMalloc(QelList_QelTextCase_getString(l)), R"(["lower","lower","upper"])");
    QelRelease(l);

    // Only the JSON keys are read back, never the display texts.
    QelList_QelTextCase read = QelList_QelTextCase_makeFromString(R"(["word", "Uppercase all", 1])");
    QelRetain(read);
    // "Uppercase all" is a display text and 1 is a number. Neither is a known key, so both fall
    // back to the sentence default rather than being dropped, and the list keeps its length.
    EXPECT_EQ(takeMalloc(QelList_QelTextCase_getString(read)), R"(["word","sentence","sentence"])");
    EXPECT_EQ(takeMalloc(QelList_QelTextCase_getSummary(read)),
              "List containing 3 items: <ul><li>Uppercase first letter of each word</li><li>Uppercase first "
              "letter of each sentence</li><li>Uppercase first letter of each sentence</li></ul>");
    QelRelease(read);
}

TEST(ListNames, LookupsByNameFindTheExportedFunctions)
{
    // The names cover functions of several list types, the module details variable and the element
    // types' own functions.
    for (const char *name : {"QelListGetCount_QelReal", "QelListGetValue_QelReal", "QelListGetCount_QelTextCase",
                             "QelListGetValue_QelText", "QelListSort_QelText", "QelList_QelBoolean__moduleDetails",
                             "QelTextCase_getAllowedValues", "QelText_getSummary", "QelReal_getJson"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    // Text cases have no order: their list lacks the comparison-based operations; and the
    // scalar comparisons are inline only.
    for (const char *name : {"QelListSort_QelTextCase", "QelListRemoveDuplicates_QelTextCase",
                             "QelList_QelTextCase_areEqual", "QelList_QelTextCase_isLessThan", "QelBoolean_areEqual",
                             "QelReal_isLessThan"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}
