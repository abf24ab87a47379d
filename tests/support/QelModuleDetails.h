#pragma once

// The check of modules' `__moduleDetails` texts that the type, list and library tests share:
// each text is exactly the expected one and parses as a JSON object.

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace moduletest {

struct ModuleDetails {
    std::string module;
    const char *text;
    std::string expected;
};

inline void expectModuleDetails(const std::vector<ModuleDetails> &modules)
{
    for (const ModuleDetails &m : modules) {
        SCOPED_TRACE(m.module);
        ASSERT_NE(m.text, nullptr);
        EXPECT_EQ(std::string(m.text), m.expected);
        json_object *json = json_tokener_parse(m.text);
        EXPECT_TRUE(json_object_is_type(json, json_type_object));
        json_object_put(json);
    }
}

}  // namespace moduletest
