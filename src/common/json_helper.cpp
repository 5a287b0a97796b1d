/*
 * Turns parsed JSON values into int32, uint32, string, object or array results and reports a
 * status code. Null is tested before the type, so a null value gets a code of its own. Integers
 * may also come from strings, through ConvertNumericString; GetObject and GetArray rely on
 * CheckObject and CheckArray and copy the value once the test passes.
 */
#include "common/json_helper.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/assert_log.h"
#include "tarvik_errcode.h"

namespace tarvik {

namespace {

// Converts a numeric string the way strtol reads it, limited to the signed
// 32-bit range on every platform (long is 64 bits wide on some).
int ConvertNumericString(const Json::Value& value, int32_t* result) {
    const std::string text = value.asString();
    const char* begin = text.c_str();
    char* end = nullptr;
    const int saved_errno = errno;
    // Cleared because strtol sets errno on overflow but does not reset it on success; an old
    // ERANGE would make a good number look out of range.
    errno = 0;
    const long converted = std::strtol(begin, &end, 10);
    // Where long has 64 bits, "2147483648" converts without ERANGE and the comparison catches it;
    // where long has 32 bits, ERANGE does.
    const bool range_error = errno == ERANGE || converted > INT32_MAX || converted < INT32_MIN;
    if (errno == 0) {
        errno = saved_errno;
    }
    *result = static_cast<int32_t>(converted);
    // Refuses text without a number, such as "abc", or with a rest, such as "12ab". By then
    // *result is already written (12 for the latter), so callers must go by the code.
    if (range_error || end == begin || *end != '\0') {
        return TARVIK_ERR_JSON_TYPE_INVALID;
    }
    return TARVIK_ERR_NO_ERRNO;
}

}  // namespace

int JsonHelper::GetInt(const Json::Value& value, int32_t* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    if (value.isNull()) {
        return TARVIK_ERR_JSON_VALUE_NULL;
    }
    if (value.isInt()) {
        *result = value.asInt();
        return TARVIK_ERR_NO_ERRNO;
    }
    if (value.isString()) {
        return ConvertNumericString(value, result);
    }
    return TARVIK_ERR_JSON_TYPE_INVALID;
}

int JsonHelper::GetUInt(const Json::Value& value, uint32_t* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    if (value.isNull()) {
        return TARVIK_ERR_JSON_VALUE_NULL;
    }
    if (value.isUInt()) {
        *result = value.asUInt();
        return TARVIK_ERR_NO_ERRNO;
    }
    // Strings keep the signed limit: the number 3000000000 is accepted above, but the string
    // "3000000000" gives 3001.
    if (value.isString()) {
        int32_t converted = 0;
        const int code = ConvertNumericString(value, &converted);
        *result = static_cast<uint32_t>(converted);
        return code;
    }
    return TARVIK_ERR_JSON_TYPE_INVALID;
}

int JsonHelper::GetString(const Json::Value& value, std::string* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    if (value.isNull()) {
        return TARVIK_ERR_JSON_VALUE_NULL;
    }
    // asString would also turn a number or bool into text, so the type is tested first.
    if (!value.isString()) {
        return TARVIK_ERR_JSON_TYPE_INVALID;
    }
    *result = value.asString();
    return TARVIK_ERR_NO_ERRNO;
}

int JsonHelper::GetObject(const Json::Value& value, Json::Value* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    const int code = CheckObject(value);
    if (code == TARVIK_ERR_NO_ERRNO) {
        *result = value;
    }
    return code;
}

int JsonHelper::GetArray(const Json::Value& value, Json::Value* result) {
    TARVIK_ASSERT_NO_FORMAT(result != nullptr);
    const int code = CheckArray(value);
    if (code == TARVIK_ERR_NO_ERRNO) {
        *result = value;
    }
    return code;
}

int JsonHelper::CheckObject(const Json::Value& value) {
    if (value.isNull()) {
        return TARVIK_ERR_JSON_VALUE_NULL;
    }
    return value.isObject() ? TARVIK_ERR_NO_ERRNO : TARVIK_ERR_JSON_TYPE_INVALID;
}

int JsonHelper::CheckArray(const Json::Value& value) {
    if (value.isNull()) {
        return TARVIK_ERR_JSON_VALUE_NULL;
    }
    return value.isArray() ? TARVIK_ERR_NO_ERRNO : TARVIK_ERR_JSON_TYPE_INVALID;
}

}  // namespace tarvik
