// Typed reads of parsed JSON values: 0, TARVIK_ERR_JSON_TYPE_INVALID (3001)
// or TARVIK_ERR_JSON_VALUE_NULL (3002). Stateless; any thread.
#ifndef TARVIK_COMMON_JSON_HELPER_H
#define TARVIK_COMMON_JSON_HELPER_H

#include <cstdint>
#include <string>

#include <json/value.h>

namespace tarvik {

class JsonHelper {
  public:
    // Numbers, or strings holding a whole decimal number in the signed
    // 32-bit range.
    static int GetInt(const Json::Value& value, int32_t* result);
    // As GetInt, but stores the 32 bits as unsigned: "-1" gives 4294967295.
    static int GetUInt(const Json::Value& value, uint32_t* result);
    static int GetString(const Json::Value& value, std::string* result);
    static int GetObject(const Json::Value& value, Json::Value* result);
    static int GetArray(const Json::Value& value, Json::Value* result);
    // The type tests of GetObject and GetArray without the copy, for values
    // read in place through const references.
    static int CheckObject(const Json::Value& value);
    static int CheckArray(const Json::Value& value);
};

}  // namespace tarvik

#endif  // TARVIK_COMMON_JSON_HELPER_H
