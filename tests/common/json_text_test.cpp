/*
 * Checks that JSON parsing reports bad input through its return value and that the two writers
 * produce exact texts.
 */
#include <gtest/gtest.h>

#include "common/json_text.h"

namespace tarvik {
namespace {

TEST(JsonTextTest, DeepNestingIsARefusalNotAnException) {
    // With its closing brackets the text is well formed, so depth alone causes the refusal.
    const std::string deep(5000, '[');
    Json::Value value;
    EXPECT_FALSE(JsonText::Parse(deep + std::string(5000, ']'), &value));
    EXPECT_FALSE(JsonText::Parse("{\"a\":", &value));
    EXPECT_TRUE(JsonText::Parse("{\"a\":[1,2]}", &value));
    EXPECT_EQ(value["a"][1].asInt(), 2);
}

TEST(JsonTextTest, WritersGiveTheStyledAndCompactForms) {
    Json::Value value(Json::objectValue);
    value["ips"].append("1.1.1.1");
    value["ips"].append("2.2.2.2");
    value["n"] = 3;
    EXPECT_EQ(JsonText::Styled(value),
              "{\n   \"ips\" : [ \"1.1.1.1\", \"2.2.2.2\" ],\n   \"n\" : 3\n}\n");
    // The compact form also ends with a newline.
    EXPECT_EQ(JsonText::Compact(value), "{\"ips\":[\"1.1.1.1\",\"2.2.2.2\"],\"n\":3}\n");
}

}  // namespace
}  // namespace tarvik
