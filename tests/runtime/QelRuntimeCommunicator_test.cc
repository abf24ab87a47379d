// Menu items merged into published-port details, from the types' own functions found by
// name in the process.

#include "runtime/QelRuntimeCommunicator.hh"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> merge(const char *type, const char *details)
{
    char *merged = QelRuntimeCommunicator::mergeEnumDetails(type, details);
    if (!merged)
        return std::nullopt;
    std::string text = merged;
    free(merged);
    return text;
}

}  // namespace

TEST(MergeEnumDetails, MenuItemsComeFromTheAllowedValuesWhoseJsonIsText)
{
    std::optional<std::string> textCase = merge("QelTextCase", "{\"default\":\"word\"}");
    ASSERT_TRUE(textCase);
    EXPECT_EQ(textCase->find("{ \"default\": \"word\", \"menuItems\": [ { \"value\": \"lower\", \"name\": \""), 0u)
        << *textCase;
    size_t lower = textCase->find("\"lower\"");
    size_t upper = textCase->find("\"upper\"");
    size_t word = textCase->find("\"value\": \"word\"");
    size_t sentence = textCase->find("\"sentence\"");
    EXPECT_LT(lower, upper);
    EXPECT_LT(upper, word);
    EXPECT_LT(word, sentence);
    EXPECT_NE(sentence, std::string::npos);

    // Booleans' allowed values are JSON booleans: no menu, the details printed again.
    EXPECT_EQ(merge("QelBoolean", "{\"a\":1}"), "{ \"a\": 1 }");

    // A type without the functions, details that are no JSON object: nothing.
    EXPECT_EQ(merge("QelInteger", "{}"), std::nullopt);
    EXPECT_EQ(merge("QelNoSuchType", "{}"), std::nullopt);
    EXPECT_EQ(merge("QelTextCase", "{"), std::nullopt);
    EXPECT_EQ(merge("QelTextCase", "[1]"), std::nullopt);
    EXPECT_EQ(merge("QelTextCase", nullptr), std::nullopt);
}
