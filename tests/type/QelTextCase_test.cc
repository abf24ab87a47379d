/*
 * Checks how the four text cases are read from JSON and written back as JSON, as a string and as a
 * summary. Reading and writing share one fallback: input that is not an exact key and a number
 * outside the enumeration both end up as the sentence case. A new case would need a row in the
 * tables and a place in the expected list of allowed values.
 */
#include "type/list/QelList_QelTextCase.h"
#include "type/QelTextCase.h"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

using qel::testing::takeJson;
using qel::testing::takeMalloc;

TEST(TextCase, ReadsOnlyTheExactKeys)
{
    struct {
        const char *json;
        QelTextCase expected;
    } cases[] = {
        {R"("lower")", QelTextCase_LowercaseAll},
        {R"("upper")", QelTextCase_UppercaseAll},
        {R"("word")", QelTextCase_UppercaseFirstLetterWord},
        {R"("sentence")", QelTextCase_UppercaseFirstLetterSentence},
        {R"("Lower")", QelTextCase_UppercaseFirstLetterSentence},
        {R"("Lowercase all")", QelTextCase_UppercaseFirstLetterSentence},
        {"null", QelTextCase_UppercaseFirstLetterSentence},
        {"0", QelTextCase_UppercaseFirstLetterSentence},
        {"not json", QelTextCase_UppercaseFirstLetterSentence},
    };
    // The bare 0 falls back although 0 is the number of the lowercase value: the quoted key is
    // read, not the number.
    for (auto &c : cases)
        EXPECT_EQ(QelTextCase_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelTextCase_makeFromJson(nullptr), QelTextCase_UppercaseFirstLetterSentence);
}

TEST(TextCase, TextForms)
{
    struct {
        int value;
        const char *string, *summary;
    } cases[] = {
        {0, R"("lower")", "Lowercase all"},
        {1, R"("upper")", "Uppercase all"},
        {2, R"("word")", "Uppercase first letter of each word"},
        {3, R"("sentence")", "Uppercase first letter of each sentence"},
        {7, R"("sentence")", "Uppercase first letter of each sentence"},
        {-1, R"("sentence")", "Uppercase first letter of each sentence"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(takeMalloc(QelTextCase_getString((QelTextCase)c.value)), c.string) << c.value;
        EXPECT_EQ(takeMalloc(QelTextCase_getSummary((QelTextCase)c.value)), c.summary) << c.value;
    }
    EXPECT_EQ(takeJson(QelTextCase_getJson((QelTextCase)7)), R"("sentence")");
}

TEST(TextCase, AllowedValuesAreTheFourInOrder)
{
    QelList_QelTextCase allowed = QelTextCase_getAllowedValues();
    // The list arrives with a count of 0, so it is retained before use and the release at the end
    // balances that.
    EXPECT_EQ(qel::heap::referenceCount(allowed), 0);
    QelRetain(allowed);
    EXPECT_EQ(takeMalloc(QelList_QelTextCase_getString(allowed)), R"(["lower","upper","word","sentence"])");
    QelRelease(allowed);
}
