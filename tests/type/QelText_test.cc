/*
 * Tests the basic text operations: making, validating, converting, cutting, editing and describing
 * texts. Positions start at 1 and lengths count UTF-16 units although the bytes are UTF-8, so many
 * cases place a cut inside a character that takes two units. The tables also pin down what each
 * function does with NULL and ill-formed input, which differs between them: some give NULL, some a
 * new empty text, and some hand back the very pointer they were given. Where that matters, the
 * tests compare pointers and not contents.
 */
#include "type/QelText.h"
#include "type/QelTextServices.hh"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using qel::testing::take;
using qel::testing::takeMalloc;

namespace {

const char eAcute[] = "\xC3\xA9";         // é, precomposed
const char eCombining[] = "e\xCC\x81";    // e + U+0301
const char grinning[] = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const char illFormed[] = "a\xC3(";

std::string repeat(const std::string &piece, size_t times)
{
    std::string s;
    for (size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

}  // namespace

TEST(Text, MakersRegisterNewTextsWithNoReference)
{
    // NULL gives a new empty text here, not NULL.
    QelText empty = QelText_make(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(qel::heap::referenceCount(empty), 0);
    take(empty);

    QelText copy = QelText_make("abc");
    EXPECT_EQ(qel::heap::referenceCount(copy), 0);
    EXPECT_EQ(take(copy), "abc");
}

TEST(Text, MakeWithMaxLengthStopsAtTheEndOfTheBytes)
{
    // Exactly-sized heap buffers, so that a read past their end is caught by the address
    // sanitizer.
    char *unterminated = (char *)malloc(2);
    // Only the two letters are copied, without a terminating NUL, so the maximum length alone has
    // to stop the reading.
    memcpy(unterminated, "ab", 2);
    EXPECT_EQ(take(QelText_makeWithMaxLength(unterminated, 2)), "ab");
    EXPECT_EQ(take(QelText_makeWithMaxLength(unterminated, 1)), "a");
    free(unterminated);

    char *shorter = strdup("ab");
    // Here the block is three bytes with its NUL, so the NUL has to stop the reading before the
    // larger maximum does. Whichever limit comes first wins.
    EXPECT_EQ(take(QelText_makeWithMaxLength(shorter, 10)), "ab");
    EXPECT_EQ(take(QelText_makeWithMaxLength(shorter, 3)), "ab");
    free(shorter);

    EXPECT_EQ(take(QelText_makeWithMaxLength(nullptr, 4)), "");
    EXPECT_EQ(take(QelText_makeWithMaxLength("abc", 0)), "");
}

TEST(Text, MakeFromDataChecksTheBytes)
{
    // Unlike the maker with a maximum length, this one answers NULL for no bytes, a NULL pointer
    // or ill-formed bytes, so a caller can tell failure from an empty text.
    EXPECT_EQ(take(QelText_makeFromData("abc", 0)), std::nullopt);
    EXPECT_EQ(take(QelText_makeFromData(nullptr, 3)), std::nullopt);
    EXPECT_EQ(take(QelText_makeFromData("\xC3\x28", 2)), std::nullopt);
    EXPECT_EQ(take(QelText_makeFromData("abcdef", 3)), "abc");
}

TEST(Text, IsValidUtf8Cases)
{
    // The check rejects only bytes that nothing appended could repair. C3 must be followed by a
    // continuation byte and 28 is not one, but a lone C3 may still be completed.
    EXPECT_FALSE(QelText_isValidUtf8("\xC3\x28", 2));
    EXPECT_TRUE(QelText_isValidUtf8("\xC3", 1));       // cut short at the end passes
    EXPECT_TRUE(QelText_isValidUtf8("\xC3\x28", 1));   // the size ends the check
    EXPECT_TRUE(QelText_isValidUtf8("a\0\xFF", 3));    // so does a NUL
    // Decoded naively, ED A0 80 would be U+D800, C0 AF would be the slash 2F in two bytes, and F4
    // 90 80 80 would be U+110000, one past the last code point.
    EXPECT_FALSE(QelText_isValidUtf8("\xED\xA0\x80", 3));  // a surrogate
    EXPECT_FALSE(QelText_isValidUtf8("\xC0\xAF", 2));      // an overlong form
    EXPECT_FALSE(QelText_isValidUtf8("\xF4\x90\x80\x80", 4));  // above U+10FFFF
    EXPECT_TRUE(QelText_isValidUtf8(grinning, 4));
}

TEST(Text, IsValidUtf8AgreesWithStrictDecodingOnEveryShortSequence)
{
    // Boundary bytes of every UTF-8 byte class. A sequence passes when it has no
    // ill-formed prefix: it converts strictly as it is, or it is a valid beginning that
    // some continuation bytes complete.
    const unsigned char bytes[] = {0x01, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                   0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const size_t n = sizeof bytes;
    // The text is passed without a size and ends at its first zero byte, so the table above holds
    // no zero: sequences containing one would be judged on their beginning only.
    auto strictlyValid = [](const std::string &s) { return qel::text::isWellFormed(s.c_str()); };
    // Tries the sequence as it is, then with one, two and three more bytes. Three are enough,
    // since the longest UTF-8 form has four bytes and its first is already there.
    auto validPrefix = [&](const std::string &s) {
        if (strictlyValid(s))
            return true;
        // These three values can complete every valid beginning. E0 needs at least A0 next and F0
        // at least 90, while ED allows at most 9F and F4 at most 8F, which 80 satisfies. For
        // example, 41 41 F0 is completed by 90 80 80.
        const char tails[] = {'\x80', '\x90', '\xA0'};
        for (char a : tails) {
            if (strictlyValid(s + a))
                return true;
            for (char b : tails) {
                if (strictlyValid(s + a + b))
                    return true;
                for (char c : tails)
                    if (strictlyValid(s + a + b + c))
                        return true;
            }
        }
        return false;
    };
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t k = 0; k < n; ++k) {
                // The casts are needed because braces do not allow narrowing from unsigned char to
                // char.
                std::string s{(char)bytes[i], (char)bytes[j], (char)bytes[k]};
                // ASSERT stops at the first mismatch; the loops run through 25 * 25 * 25 = 15625
                // sequences, and a broken check could otherwise flood the log.
                ASSERT_EQ(QelText_isValidUtf8(s.data(), 3), validPrefix(s))
                    << std::hex << (int)bytes[i] << " " << (int)bytes[j] << " " << (int)bytes[k];
            }
}

TEST(Text, LengthsCountUtf16Units)
{
    // The two forms of é look alike but have lengths 1 and 2, as nothing is normalised before
    // counting. Ill-formed text counts as 0, so a length of 0 does not prove that there are no
    // bytes.
    struct {
        const char *text;
        size_t length;
    } cases[] = {
        {eAcute, 1}, {eCombining, 2}, {grinning, 2}, {illFormed, 0}, {"\xED\xA0\x80", 0}, {nullptr, 0}, {"", 0},
        {"abc", 3},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelText_length(c.text), c.length) << (c.text ? c.text : "NULL");
    EXPECT_EQ(QelText_byteCount(grinning), 4u);
    EXPECT_EQ(QelText_byteCount(nullptr), 0u);
    EXPECT_TRUE(QelText_isEmpty(nullptr));
    EXPECT_TRUE(QelText_isEmpty(""));
    EXPECT_FALSE(QelText_isEmpty(" "));
    // NULL passes as 7-bit, like an empty text, and 7F is the highest byte that still does.
    EXPECT_TRUE(QelText_isASCII7(nullptr));
    EXPECT_TRUE(QelText_isASCII7("abc\x7F"));
    EXPECT_FALSE(QelText_isASCII7(eAcute));
}

TEST(Text, Conversions)
{
    EXPECT_EQ(take(QelText_makeFromMacRoman("\x8E\xDB")), "\xC3\xA9\xE2\x82\xAC");  // é€
    EXPECT_EQ(take(QelText_makeFromMacRoman(nullptr)), std::nullopt);

    const uint32_t values[] = {0x48, 0x1F600};
    EXPECT_EQ(take(QelText_makeFromUtf32(values, 2)), std::string("H") + grinning);
    // One bad value empties the whole result: the valid 41 before the surrogate is not kept.
    const uint32_t surrogate[] = {0x41, 0xD800};
    EXPECT_EQ(take(QelText_makeFromUtf32(surrogate, 2)), "");
    const uint32_t tooLarge[] = {0x110000};
    EXPECT_EQ(take(QelText_makeFromUtf32(tooLarge, 1)), "");
    EXPECT_EQ(take(QelText_makeFromUtf32(values, 0)), "");

    // Starting from 99 shows that the count is really written, here and in the failing calls
    // below, where it must become 0.
    size_t count = 99;
    // The temporary string lives until the end of this statement, so its bytes remain valid during
    // the call.
    uint32_t *back = QelText_getUtf32Values((std::string("H") + grinning).c_str(), &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(back[0], 0x48u);
    EXPECT_EQ(back[1], 0x1F600u);
    free(back);
    for (const char *none : {(const char *)nullptr, "", (const char *)illFormed}) {
        count = 99;
        EXPECT_EQ(QelText_getUtf32Values(none, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
}

TEST(Text, FormatMeasuresThenFormatsEveryArgument)
{
    // The result has 3014 characters. The arguments after the long one would come out wrong if
    // measuring the length had used up the argument list.
    std::string longText(3000, 'x');
    std::string expected = longText + " 42 -7 2.5 end";
    EXPECT_EQ(takeMalloc(QelText_format("%s %d %lld %g %s", longText.c_str(), 42, -7ll, 2.5, "end")), expected);
    EXPECT_EQ(takeMalloc(QelText_format("%s", "")), "");
}

TEST(Text, Substring)
{
    // The units are a at 1, the pair at 2 and 3, and b at 4.
    const std::string mixed = std::string("a") + grinning + "b";  // units: a, pair, b
    // The range is start up to start + count, clipped to the text afterwards: start 0 with count 3
    // covers 0, 1 and 2, which leaves "ab". The sum has to be formed in more than 32 bits, as 2 +
    // INT32_MAX would overflow. For the mixed text, start 2 with count 1 cuts before units 2 and
    // 3; the second cut moves back to 2, so nothing is left.
    struct {
        std::string text;
        int32_t start, count;
        std::string expected;
    } cases[] = {
        {"abcdef", 0, 3, "ab"},
        {"abcdef", 5, 10, "ef"},
        {"abcdef", 7, 1, ""},
        {"abcdef", 2, 0, ""},
        {"abcdef", 2, -1, ""},
        {"abcdef", -5, 3, ""},
        {"abcdef", INT32_MIN, INT32_MAX, ""},
        {"abcdef", 2, INT32_MAX, "bcdef"},
        {"abcdef", INT32_MAX, INT32_MAX, ""},
        {illFormed, 1, 2, ""},
        // A cut inside a surrogate pair moves before the character: the pieces of a text
        // cut anywhere join up to the text again.
        {mixed, 1, 2, "a"},
        {mixed, 3, 2, std::string(grinning) + "b"},
        {mixed, 2, 2, grinning},
        {mixed, 2, 1, ""},
        {mixed, 3, 1, grinning},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(QelText_substring(c.text.c_str(), c.start, c.count)), c.expected)
            << c.text << " " << c.start << " " << c.count;
    EXPECT_EQ(take(QelText_substring(nullptr, 1, 1)), "");
}

TEST(Text, AppendSkipsNullAndInvalidTexts)
{
    // The ill-formed entry is dropped whole, including its valid first letter, and the entries
    // after it are still appended.
    QelText texts[] = {"a", nullptr, illFormed, eAcute, ""};
    EXPECT_EQ(take(QelText_append(texts, 5)), std::string("a") + eAcute);
    EXPECT_EQ(take(QelText_append(texts, 0)), "");
    EXPECT_EQ(take(QelText_append(nullptr, 3)), "");
}

TEST(Text, TruncateWithEllipsis)
{
    // The limit counts the kept units only; the ellipsis comes on top, so a limit of 0 still gives
    // one. The side names where the ellipsis goes, which means that Start keeps the end of the
    // text.
    const char *text = "abcdef";
    EXPECT_EQ(take(QelText_truncateWithEllipsis(text, 3, QelTextEllipsisSide_End)), "abc\xE2\x80\xA6");
    // The literal is split because d, e and f are hex digits and would otherwise extend the escape
    // before them.
    EXPECT_EQ(take(QelText_truncateWithEllipsis(text, 3, QelTextEllipsisSide_Start)), "\xE2\x80\xA6"
                                                                                       "def");
    EXPECT_EQ(take(QelText_truncateWithEllipsis(text, 0, QelTextEllipsisSide_End)), "\xE2\x80\xA6");
    // No cut: the text itself.
    EXPECT_EQ(QelText_truncateWithEllipsis(text, 6, QelTextEllipsisSide_End), text);
    // A negative limit means no limit, not an empty result.
    EXPECT_EQ(QelText_truncateWithEllipsis(text, -1, QelTextEllipsisSide_Start), text);
    EXPECT_EQ(take(QelText_truncateWithEllipsis(nullptr, 3, QelTextEllipsisSide_End)), "");

    // A cut inside a surrogate pair drops the character, so the kept text stays within
    // the limit and remains valid UTF-8.
    std::string pairs = std::string(grinning) + grinning;  // 4 units
    // The cut after unit 3 falls inside the second character and moves back, which keeps 2 units.
    EXPECT_EQ(take(QelText_truncateWithEllipsis(pairs.c_str(), 3, QelTextEllipsisSide_End)),
              std::string(grinning) + "\xE2\x80\xA6");
    // Keeping the last 3 units would start inside the first character. This cut moves forward
    // instead, where a substring would move it back and exceed the limit.
    EXPECT_EQ(take(QelText_truncateWithEllipsis(pairs.c_str(), 3, QelTextEllipsisSide_Start)),
              std::string("\xE2\x80\xA6") + grinning);
}

TEST(Text, InsertCases)
{
    const std::string mixed = std::string("a") + grinning + "b";
    // The text is inserted before the given position, which is clamped to the range from 1 to
    // length + 1. For "abc", 0 and -9 act like 1, and INT32_MAX acts like 4.
    struct {
        std::string text;
        int32_t position;
        std::string expected;
    } cases[] = {
        {"abc", 1, "Xabc"}, {"abc", 2, "aXbc"}, {"abc", 3, "abXc"}, {"abc", 4, "abcX"},
        {"abc", 0, "Xabc"}, {"abc", -9, "Xabc"}, {"abc", INT32_MAX, "abcX"}, {"", 1, "X"},
        {mixed, 3, std::string("aX") + grinning + "b"},  // inside the pair: before it
        {mixed, 4, std::string("a") + grinning + "Xb"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(QelText_insert(c.text.c_str(), c.position, "X")), c.expected) << c.text << " " << c.position;
    // With one side NULL, the other comes back as the same pointer, so a caller must not assume
    // that the result is a new text.
    const char *text = "abc";
    EXPECT_EQ(QelText_insert(text, 2, nullptr), text);
    const char *insertion = "X";
    EXPECT_EQ(QelText_insert(nullptr, 2, insertion), insertion);
    EXPECT_EQ(take(QelText_insert("abc", 2, illFormed)), "abc");
}

TEST(Text, RemoveAtCases)
{
    const std::string mixed = std::string("a") + grinning + "b";
    // The range is clipped as for a substring: start -1 with count 3 covers -1, 0 and 1, so only
    // the first letter goes. In the last row the start moves from 3 back to 2, and the whole pair
    // is removed together with b.
    struct {
        std::string text;
        int32_t start, count;
        std::string expected;
    } cases[] = {
        {"abcdef", 0, 2, "bcdef"},
        {"abcdef", 2, 2, "adef"},
        {"abcdef", 5, 10, "abcd"},
        {"abcdef", 7, 1, "abcdef"},
        {"abcdef", 2, 0, "abcdef"},
        {"abcdef", -1, 3, "bcdef"},
        {"abcdef", 3, INT32_MAX, "ab"},
        {"abcdef", INT32_MIN, INT32_MAX, "abcdef"},
        {mixed, 2, 2, "ab"},
        {mixed, 2, 1, mixed},  // half a character: the cuts meet before it
        {mixed, 3, 2, "a"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(QelText_removeAt(c.text.c_str(), c.start, c.count)), c.expected)
            << c.text << " " << c.start << " " << c.count;
    // Nothing to remove gives a new copy, also of NULL.
    const char *text = "abc";
    QelText copy = QelText_removeAt(text, 9, 1);
    EXPECT_NE(copy, text);
    EXPECT_EQ(take(copy), "abc");
    EXPECT_EQ(take(QelText_removeAt(nullptr, 1, 1)), "");
}

TEST(Text, ReplaceMatchesCanonicallyEquivalentForms)
{
    // Matches are taken from the left and do not overlap: "aaa" gives "Xa", as the second pair
    // would reuse a replaced letter. A NULL replacement deletes the matches, and an empty search
    // text changes nothing. A plain e does not match within é, which would split a character.
    struct {
        std::string text, find;
        const char *replacement;
        std::string expected;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"a-b-c", "-", nullptr, "abc"},
        {"aaa", "aa", "X", "Xa"},
        {"abc", "", "X", "abc"},
        {"abc", "B", "X", "abc"},  // case-sensitive
        {std::string("caf") + eAcute, eCombining, "e", "cafe"},
        {std::string("caf") + eCombining, eAcute, "E", "cafE"},
        {std::string("caf") + eAcute + "!", "e", "X", std::string("caf") + eAcute + "!"},  // inside a character
        {std::string(grinning) + "x" + grinning, grinning, "-", "-x-"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(QelText_replace(c.text.c_str(), c.find.c_str(), c.replacement)), c.expected) << c.text;
    // A NULL or ill-formed search text and an ill-formed replacement leave the text alone and
    // return the same pointer, not a copy.
    const char *text = "abc";
    EXPECT_EQ(QelText_replace(text, nullptr, "X"), text);
    EXPECT_EQ(QelText_replace(text, illFormed, "X"), text);
    EXPECT_EQ(QelText_replace(text, "b", illFormed), text);
    EXPECT_EQ(QelText_replace(nullptr, "b", "X"), nullptr);
}

TEST(Text, TrimRemovesAsciiWhiteSpaceOnly)
{
    // The last row has no-break spaces, U+00A0, at both ends, and they stay. Spaces between words
    // stay too.
    struct {
        const char *text;
        std::string expected;
    } cases[] = {
        {" \t\n ", ""}, {"", ""}, {"  a b \r\n", "a b"}, {"x", "x"}, {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(QelText_trim(c.text)), c.expected) << c.text;
    EXPECT_EQ(QelText_trim(nullptr), nullptr);
}

TEST(Text, JsonAndStringForms)
{
    EXPECT_EQ(take(QelText_makeFromString(R"("a\"b")")), "a\"b");
    // Valid JSON is not enough: a number is not turned into its digits, only a JSON string gives a
    // text.
    EXPECT_EQ(take(QelText_makeFromString("42")), std::nullopt);
    EXPECT_EQ(take(QelText_makeFromString("not json")), std::nullopt);
    EXPECT_EQ(take(QelText_makeFromString(nullptr)), std::nullopt);
    EXPECT_EQ(take(QelText_makeFromJson(nullptr)), std::nullopt);
    // The string form writes NULL as the JSON word null, while the JSON form at the end of this
    // test is itself NULL.
    EXPECT_EQ(takeMalloc(QelText_getString(nullptr)), "null");
    EXPECT_EQ(takeMalloc(QelText_getString("a\"b/c")), R"("a\"b\/c")");
    EXPECT_EQ(takeMalloc(QelText_getString(eAcute)), std::string("\"") + eAcute + "\"");
    EXPECT_EQ(QelText_getJson(nullptr), nullptr);
}

TEST(Text, Summary)
{
    // NULL and an empty text share one visible placeholder, so a summary cannot tell them apart.
    EXPECT_EQ(takeMalloc(QelText_getSummary(nullptr)), "<code>&#0;</code>");
    EXPECT_EQ(takeMalloc(QelText_getSummary("")), "<code>&#0;</code>");
    // The greater-than sign is left as it is. In the next case an entity already in the text is
    // escaped again, so that it shows literally.
    EXPECT_EQ(takeMalloc(QelText_getSummary("a&<b>")), "<code>a&amp;&lt;b></code>");
    EXPECT_EQ(takeMalloc(QelText_getSummary("&lt;")), "<code>&amp;lt;</code>");

    // The limit is 1024 units: a text of exactly that length is shown whole, and one more brings
    // the ellipsis.
    std::string exact(1024, 'x');
    EXPECT_EQ(takeMalloc(QelText_getSummary(exact.c_str())), "<code>" + exact + "</code>");
    std::string longer(1025, 'x');
    EXPECT_EQ(takeMalloc(QelText_getSummary(longer.c_str())), "<code>" + exact + "\xE2\x80\xA6</code>");
    // The cut is made before escaping, counting the text's own characters.
    std::string ampersands(1100, '&');
    // Each ampersand becomes five characters, so 5120 are written for the 1024 kept. Cutting after
    // escaping would keep far fewer and could break an entity.
    EXPECT_EQ(takeMalloc(QelText_getSummary(ampersands.c_str())),
              "<code>" + repeat("&amp;", 1024) + "\xE2\x80\xA6</code>");
    // A cut inside a surrogate pair drops the character rather than break it.
    std::string pairAtTheCut = std::string(1023, 'x') + grinning;
    // This text has 1023 + 2 = 1025 units, so the limit falls between the halves of the emoji and
    // only 1023 units remain.
    EXPECT_EQ(takeMalloc(QelText_getSummary(pairAtTheCut.c_str())),
              "<code>" + std::string(1023, 'x') + "\xE2\x80\xA6</code>");
}
