/*
 * Fixes how the typed JSON getters convert values and which code they return when they refuse one.
 * The integer getters also read decimal strings, so their tests are tables of an input, the
 * expected code and the expected number. The string, object and array getters are checked call by
 * call. A null value has its own code throughout, separate from that for a wrong type.
 */
#include <gtest/gtest.h>

#include "common/json_helper.h"
#include "tarvik_errcode.h"

namespace tarvik {
namespace {

struct IntCase {
    Json::Value value;
    int code;
    int32_t stored;  // checked only when code is 0
};

TEST(JsonHelperTest, GetIntReadsNumbersAndWholeDecimalStrings) {
    // Leading blanks are accepted but anything after the digits is not, so "  42" gives 42 while
    // "42 " is refused. Strings just past either end of the 32-bit range are refused rather than
    // clamped, and so is a number too large for int32_t.
    const IntCase cases[] = {
        {Json::Value(5), 0, 5},
        {Json::Value(-7), 0, -7},
        {Json::Value("42"), 0, 42},
        {Json::Value("  42"), 0, 42},
        {Json::Value("-2147483648"), 0, INT32_MIN},
        {Json::Value("2147483647"), 0, INT32_MAX},
        {Json::Value("42 "), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value("42a"), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(""), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value("abc"), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value("2147483648"), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value("-2147483649"), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value("99999999999999999999"), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(true), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(Json::arrayValue), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(4294967295u), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(), TARVIK_ERR_JSON_VALUE_NULL, 0},
    };
    for (const auto& c : cases) {
        int32_t out = 0;
        EXPECT_EQ(JsonHelper::GetInt(c.value, &out), c.code) << c.value.toStyledString();
        // On a refusal only the code is compared; the output is left unchecked.
        if (c.code == 0) {
            EXPECT_EQ(out, c.stored);
        }
    }
}

TEST(JsonHelperTest, GetUIntSharesTheSignedStringRange) {
    struct Case {
        Json::Value value;
        int code;
        uint32_t stored;
    };
    // Strings go through the signed range first: "-1" is accepted and wraps to 4294967295, while
    // the string "4294967295" is refused as above INT32_MAX. As a JSON number, 4294967295 is
    // accepted and -1 is refused.
    const Case cases[] = {
        {Json::Value("-1"), 0, 4294967295u},
        {Json::Value("80"), 0, 80},
        {Json::Value("4294967295"), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(4294967295u), 0, 4294967295u},
        {Json::Value(-1), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(1.5), TARVIK_ERR_JSON_TYPE_INVALID, 0},
        {Json::Value(), TARVIK_ERR_JSON_VALUE_NULL, 0},
    };
    for (const auto& c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(JsonHelper::GetUInt(c.value, &out), c.code) << c.value.toStyledString();
        if (c.code == 0) {
            EXPECT_EQ(out, c.stored);
        }
    }
}

TEST(JsonHelperTest, TypedGettersTestNullBeforeType) {
    std::string s;
    Json::Value v;
    EXPECT_EQ(JsonHelper::GetString(Json::Value(3), &s), TARVIK_ERR_JSON_TYPE_INVALID);
    EXPECT_EQ(JsonHelper::GetString(Json::Value(), &s), TARVIK_ERR_JSON_VALUE_NULL);
    EXPECT_EQ(JsonHelper::GetString(Json::Value("x"), &s), 0);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(JsonHelper::GetObject(Json::Value(Json::arrayValue), &v),
              TARVIK_ERR_JSON_TYPE_INVALID);
    EXPECT_EQ(JsonHelper::GetObject(Json::Value(), &v), TARVIK_ERR_JSON_VALUE_NULL);
    Json::Value object(Json::objectValue);
    object["k"] = 1;
    EXPECT_EQ(JsonHelper::GetObject(object, &v), 0);
    EXPECT_EQ(v, object);
    EXPECT_EQ(JsonHelper::GetArray(Json::Value(), &v), TARVIK_ERR_JSON_VALUE_NULL);
    // The object serves again as the wrong type here, while null above gets the null code.
    EXPECT_EQ(JsonHelper::GetArray(object, &v), TARVIK_ERR_JSON_TYPE_INVALID);
    Json::Value array(Json::arrayValue);
    array.append("a");
    EXPECT_EQ(JsonHelper::GetArray(array, &v), 0);
    EXPECT_EQ(v, array);
}

}  // namespace
}  // namespace tarvik
