/*
 * Exercises comparing, case changing, searching and splitting of texts, mostly through tables of
 * inputs and expected results. Positions start at 1 and count UTF-16 units, with 0 for no match.
 * Comparing and searching treat canonically equivalent and full-width or half-width forms as
 * equal, while splitting is literal. Case changes depend on a current locale that is shared state,
 * so a test that sets one does it through a scope object that resets it on exit.
 */
#include "type/list/QelList_QelInteger.h"
#include "type/QelReal.h"
#include "type/QelText.h"
#include "type/QelTextServices.hh"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <string>
#include <vector>

using qel::testing::take;

namespace {

const char eAcute[] = "\xC3\xA9";
const char eCombining[] = "e\xCC\x81";
const char grinning[] = "\xF0\x9F\x98\x80";
const char illFormed[] = "a\xC3(";

// Restores the environment's locale after a test that sets one.
struct LocaleScope {
    explicit LocaleScope(const char *identifier) { qel::text::setCurrentLocaleIdentifier(identifier); }
    // The identifier in force before is not saved, so scopes do not nest: leaving an inner one
    // also ends the outer one's locale.
    ~LocaleScope() { qel::text::setCurrentLocaleIdentifier(""); }
};

// Copies the pieces into a vector so that tables can compare them. A NULL array and an empty one
// both give an empty vector; isNull tells them apart.
std::vector<std::string> splitOf(const char *text, const char *separator, bool includeEmpty, bool *isNull = nullptr)
{
    // The odd starting value shows whether the split sets the count on failure too: if it stayed
    // at 99, the loop below would index a NULL array.
    size_t count = 99;
    QelText *pieces = QelText_split(text, separator, includeEmpty, &count);
    if (isNull)
        *isNull = !pieces;
    std::vector<std::string> result;
    for (size_t i = 0; i < count; ++i)
        result.push_back(*take(pieces[i]));
    // The array is a block of its own, freed apart from the pieces. For a failed split this is
    // free(NULL), which does nothing.
    free(pieces);
    return result;
}

using Pieces = std::vector<std::string>;

}  // namespace

TEST(TextCompare, EqualityIsNonLiteralAndWidthInsensitive)
{
    struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {nullptr, nullptr, true},
        {nullptr, "", false},
        {"", nullptr, false},
        {eAcute, eCombining, true},
        {"a", "A", false},
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\x91", "AB1", true},  // full-width ＡＢ１
        {"\xE3\x80\x80", " ", true},                              // ideographic space
        {"\xEF\xBD\xB6", "\xE3\x82\xAB", true},                   // half-width ｶ, カ
        {"\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAC", true},       // ｶﾞ, ガ
        {"\xE2\x91\xA0", "1", false},                             // ① is no width form
        {"abc", "abd", false},
        {illFormed, "a", false},
    };
    // Each pair is tried both ways round, since equality has to be symmetric even when one side is
    // NULL or ill-formed.
    for (auto &c : cases) {
        EXPECT_EQ(QelText_areEqual(c.a, c.b), c.equal) << (c.a ? c.a : "NULL") << " " << (c.b ? c.b : "NULL");
        EXPECT_EQ(QelText_areEqual(c.b, c.a), c.equal);
    }
    // A copy has the same bytes at another address. Ill-formed text equals nothing by content, so
    // only the identical pointer compares equal.
    std::string copy(illFormed);
    EXPECT_FALSE(QelText_areEqual(illFormed, copy.c_str()));
    EXPECT_TRUE(QelText_areEqual(illFormed, illFormed));  // the same pointer
}

TEST(TextCompare, Orders)
{
    // NULL sorts after a text, and is not less than itself, as a strict ordering requires.
    EXPECT_TRUE(QelText_isLessThan("a", nullptr));
    EXPECT_FALSE(QelText_isLessThan(nullptr, "a"));
    EXPECT_FALSE(QelText_isLessThan(nullptr, nullptr));
    // As text, 1 sorts before 9, so "10" comes first; the numeric comparison sees 10 and 9 and
    // reverses the result.
    EXPECT_TRUE(QelText_isLessThan("10", "9"));
    EXPECT_FALSE(QelText_isLessThanNumeric("10", "9"));
    EXPECT_TRUE(QelText_isLessThanNumeric("9", "10"));
    EXPECT_TRUE(QelText_isLessThanNumeric("-1", nullptr));
    // As plain text, x would sort after the quotation mark, so this result has to come from the
    // numeric values.
    EXPECT_TRUE(QelText_isLessThanNumeric("x", "\"2\""));
    EXPECT_TRUE(QelText_isLessThan("B", "a"));
    EXPECT_FALSE(QelText_isLessThanCaseInsensitive("B", "a"));
    EXPECT_TRUE(QelText_isLessThanCaseInsensitive("a", "B"));
    // Equivalent forms are unordered both ways, which keeps the ordering consistent with equality.
    EXPECT_FALSE(QelText_isLessThan(eAcute, eCombining));
    EXPECT_FALSE(QelText_isLessThan(eCombining, eAcute));
    // By its bytes this text, starting with a, would sort before b. Being ill-formed, it is less
    // than nothing and nothing is less than it.
    EXPECT_FALSE(QelText_isLessThan(illFormed, "b"));
    EXPECT_FALSE(QelText_isLessThan("b", illFormed));
    // Code point order: a character outside the Basic Multilingual Plane after U+FFFD.
    EXPECT_TRUE(QelText_isLessThan("\xEF\xBF\xBD", grinning));
}

// The kinds are 0 for equal, 1 for contains, 2 for begins with and 3 for ends with; 7 matches
// nothing, not even equal texts. An empty second text is found at the end of NULL, yet NULL and
// the empty text are not equal under kind 0.
TEST(TextCompare, MatchKinds)
{
    struct {
        const char *text1, *text2;
        int kind;
        bool caseSensitive, expected;
    } cases[] = {
        {"abc", "", 3, true, true},       {nullptr, "", 3, true, true},   {nullptr, nullptr, 2, true, true},
        {"abc", "", 1, true, true},       {"ab", "abc", 2, true, false},  {"abc", "ab", 2, true, true},
        {"abc", "bc", 3, true, true},     {"a", "abc", 3, true, false},   {"ABC", "abc", 0, false, true},
        {"ABC", "abc", 0, true, false},   {"xxABCxx", "abc", 1, false, true}, {"xxABCxx", "abc", 1, true, false},
        {"abc", "abc", 7, true, false},   {nullptr, nullptr, 0, true, true},  {nullptr, "", 0, false, false},
        {"caf\xC3\xA9", "\xC3\x89", 3, false, true},  // ends with É, case-insensitively
    };
    for (auto &c : cases)
        EXPECT_EQ(QelText_compare(c.text1, c.text2, QelTextMatchSpec{(QelTextMatchKind)c.kind, c.caseSensitive}),
                  c.expected)
            << (c.text1 ? c.text1 : "NULL") << " " << (c.text2 ? c.text2 : "NULL") << " kind " << c.kind;
}

TEST(ChangeCase, ByCaseStyle)
{
    // Some literals are split after a hex escape because a following a, b or e would be read as
    // another hex digit. The ß and İ rows change the length of the first sentence, so the start of
    // the next one has to be found despite the shift.
    struct {
        const char *text;
        int textCase;
        std::string expected;
    } cases[] = {
        {"hello world. how are you?", 3, "Hello world. How are you?"},
        {"HELLO. WORLD! yes? no", 3, "Hello. World! Yes? No"},
        {"\xC3\x9F" "a. \xC3\x9F" "b", 3, "Ssa. Ssb"},  // ß capitalises to two letters
        {"X. \xC4\xB0Y. Z", 3, "X. I\xCC\x87y. Z"},     // İ lowercases to two units
        {"", 3, ""},
        {"hello wORLD", 2, "Hello World"},
        {"stra\xC3\x9F" "e", 1, "STRASSE"},
        {"\xC3\x89T\xC3\x89", 0, "\xC3\xA9t\xC3\xA9"},
        {"MiXeD", 0, "mixed"},
        {"MiXeD", 9, "MiXeD"},
        {"MiXeD", -1, "MiXeD"},
        {illFormed, 1, ""},
    };
    // Case numbers 9 and -1 leave the text as it is, whereas ill-formed text becomes empty.
    for (auto &c : cases)
        EXPECT_EQ(take(QelText_changeCase(c.text, (QelTextCase)c.textCase)), c.expected) << c.text << " " << c.textCase;
    EXPECT_EQ(QelText_changeCase(nullptr, QelTextCase_UppercaseAll), nullptr);
}

TEST(ChangeCase, FollowsTheCurrentLocaleExceptForSevenBitLowercasing)
{
    LocaleScope turkish("tr_TR");
    EXPECT_EQ(qel::text::currentLocaleIdentifier(), "tr_TR");
    // 7-bit text is lowered byte by byte: a capital I becomes i.
    EXPECT_EQ(take(QelText_changeCase("I", QelTextCase_LowercaseAll)), "i");
    // Other text follows the locale: dotless ı, and a dotted capital İ.
    EXPECT_EQ(take(QelText_changeCase("I\xC3\x89", QelTextCase_LowercaseAll)), "\xC4\xB1\xC3\xA9");
    // The byte-by-byte shortcut covers lowercasing only, so even a 7-bit i is capitalised by the
    // Turkish rule.
    EXPECT_EQ(take(QelText_changeCase("i", QelTextCase_UppercaseAll)), "\xC4\xB0");
}

TEST(ChangeCase, CurrentLocaleComesFromTheEnvironmentUnlessSet)
{
    // The tests run with LC_ALL=C.UTF-8.
    EXPECT_EQ(qel::text::currentLocaleIdentifier(), "en_US_POSIX");
    {
        // The inner block ends the scope before the last check, which sees the environment's
        // locale again.
        LocaleScope german("de_DE");
        EXPECT_EQ(qel::text::currentLocaleIdentifier(), "de_DE");
        // The C library's locale stays "C": numbers keep their decimal point.
        take(QelText_changeCase("\xC3\x84pfel", QelTextCase_UppercaseFirstLetterSentence));
        // Passing nullptr only queries the C locale. With a German one, 0.5 would be printed with
        // a comma and 2.5 could be misread.
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
        EXPECT_EQ(qel::testing::takeMalloc(QelReal_getString(0.5)), "0.5");
        EXPECT_EQ(QelReal_makeFromString("\"2.5\""), 2.5);
    }
    EXPECT_EQ(qel::text::currentLocaleIdentifier(), "en_US_POSIX");
}

TEST(TextSearch, FindFirstAndLast)
{
    // A start of 0 acts like 1, and an empty pattern is found at 1 whatever the start. In the last
    // row the emoji takes units 2 and 3, so b is at 4.
    struct {
        const char *text, *pattern;
        uint64_t start, first;
    } cases[] = {
        {"aaa", "aa", 1, 1},  {"aaa", "aa", 2, 2},      {"aaa", "aa", 3, 0},  {"aaa", "aa", 0, 1},
        {"abc", "", 9, 1},    {nullptr, "", 1, 1},       {nullptr, "a", 1, 0}, {"ab", "abc", 1, 0},
        {"abcabc", "bc", 3, 5}, {"abc", "b", UINT64_MAX, 0},
        {"caf" "e\xCC\x81", eCombining, 1, 4},
        {"xyz\xEF\xBD\x81", "a", 1, 4},  // full-width ａ
        {(const char *)u8"a\U0001F600b", "b", 1, 4},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelText_findFirstOccurrence(c.text, c.pattern, c.start), c.first)
            << (c.text ? c.text : "NULL") << " " << c.pattern << " " << c.start;

    // The last empty match lies just past the end: 3 + 1 for "abc", and 0 + 1 for NULL.
    EXPECT_EQ(QelText_findLastOccurrence("abc", ""), 4u);
    EXPECT_EQ(QelText_findLastOccurrence(nullptr, ""), 1u);
    EXPECT_EQ(QelText_findLastOccurrence(nullptr, "a"), 0u);
    EXPECT_EQ(QelText_findLastOccurrence("abcabc", "bc"), 5u);
    EXPECT_EQ(QelText_findLastOccurrence("abc", "x"), 0u);
    EXPECT_EQ(QelText_findLastOccurrence("a", "abc"), 0u);
}

TEST(TextSearch, FindOccurrences)
{
    // The optional keeps a NULL list apart from an empty one, because the two mean different
    // things here.
    auto positions = [](const char *text, const char *pattern) -> std::optional<std::vector<QelInteger>> {
        QelList_QelInteger list = QelText_findOccurrences(text, pattern);
        if (!list)
            return std::nullopt;
        EXPECT_EQ(qel::heap::referenceCount(list), 0);
        QelRetain(list);
        std::vector<QelInteger> v;
        // List indexes start at 1 and include the count itself.
        for (uint64_t i = 1; i <= QelListGetCount_QelInteger(list); ++i)
            v.push_back(QelListGetValue_QelInteger(list, i));
        QelRelease(list);
        return v;
    };
    using P = std::vector<QelInteger>;
    // Matches may overlap: after the one at 1, the search goes on at 2, not at 3.
    EXPECT_EQ(positions("aaa", "aa"), P({1, 2}));
    EXPECT_EQ(positions("abc", "x"), P());
    EXPECT_EQ(positions("abcbc", "bc"), P({2, 4}));
    // NULL stands for a search that cannot succeed: an empty pattern, an empty or NULL text, or a
    // pattern longer than the text. A possible pattern that is merely absent gives an empty list.
    EXPECT_EQ(positions("abc", ""), std::nullopt);
    EXPECT_EQ(positions("", "a"), std::nullopt);
    EXPECT_EQ(positions(nullptr, "a"), std::nullopt);
    EXPECT_EQ(positions("a", "ab"), std::nullopt);
}

TEST(TextSearch, Split)
{
    struct {
        const char *text, *separator;
        bool includeEmpty;
        Pieces expected;
    } cases[] = {
        {"a,,b", ",", false, {"a", "b"}},
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,", ",", true, {"a", ""}},
        {"a,", ",", false, {"a"}},
        {",", ",", true, {"", ""}},
        {",", ",", false, {}},
        {",a", ",", true, {"", "a"}},
        {"abc", "", false, {"a", "b", "c"}},
        {"abc", "x", true, {"abc"}},
        {"a--b--", "--", true, {"a", "b", ""}},
        {"", ",", true, {}},
        {"", "", true, {}},
        // An empty separator gives whole characters: the pair is one piece.
        {(const char *)u8"a\U0001F600b", "", false, {"a", grinning, "b"}},
        {(const char *)u8"x\U0001F600y\U0001F600", grinning, true, {"x", "y", ""}},
        // Literal: the decomposed é does not match the precomposed one.
        {"caf\xC3\xA9", eCombining, false, {"caf\xC3\xA9"}},
    };
    // With empty pieces kept, n separators give n + 1 pieces, so "a--b--" gives three. An empty
    // text is the exception: it gives no piece at all.
    for (auto &c : cases)
        EXPECT_EQ(splitOf(c.text, c.separator, c.includeEmpty), c.expected)
            << c.text << " at " << c.separator << (c.includeEmpty ? " with empty" : "");

    for (auto args : std::vector<std::pair<const char *, const char *>>{
             {nullptr, ","}, {"a,b", nullptr}, {illFormed, ","}, {"a,b", illFormed}}) {
        bool isNull = false;
        EXPECT_TRUE(splitOf(args.first, args.second, true, &isNull).empty());
        EXPECT_TRUE(isNull);
    }
}
